// A scripted RAR decoder for the solid-group tests of the RAR directory. The
// first packed byte of a member is its id, the second, when nonzero, ends the
// member after that many times 16 bytes. Byte o of a member is
// (id * 31 + o + h) & 0xFF, where h counts the bytes the decoder produced since
// the last non-solid member started: a member decoded without the members
// before it in its group comes out different.
#pragma once

#include <map>

#include "formats/rar/rar_decode.h"

namespace testhost {

class ScriptedRARDecode : public RARDecode {
public:
    // Counts of the live decoders and of the members each id was started.
    static int s_live;
    static std::map<u32, u32> s_starts;
    static u32 s_restarts;
    static void ResetCounts();
    // The maker the directory calls (every unpack version, every dictionary).
    static RARDecode* Make(u32 unpackVersion, u32 dictionarySize, EngineContext* context);

    ScriptedRARDecode() { ++s_live; }
    ~ScriptedRARDecode() override { --s_live; }

    bool IsReady() override { return true; }
    void Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache, u32* outputPosition,
                u32 unpackedSize, bool solid) override;
    void Decode15(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache, u32* outputPosition,
                  u32 unpackedSize, bool solid) override {
        Decode(state, input, output, cache, outputPosition, unpackedSize, solid);
    }
    bool SetRestartPoint(bool solid) override {
        m_restartHistory = solid ? m_history : 0;
        m_hasRestart = true;
        return true;
    }
    bool Restart() override {
        if (!m_hasRestart) return false;
        m_history = m_restartHistory;
        ++s_restarts;
        return true;
    }

    // The byte a member of `id` holds at `offset` after `history` bytes.
    static u8 Expected(u32 id, u32 offset, u32 history) { return static_cast<u8>(id * 31 + offset + history); }

private:
    u32 m_history = 0;      // bytes since the group's start, before the member
    u32 m_memberStart = 0;
    u32 m_id = 0;
    u32 m_end = 0;
    u32 m_restartHistory = 0;
    bool m_hasRestart = false;
};

}  // namespace testhost
