// Decoder of ZIP methods 2 to 5 (reduce, compression factors 1 to 4): bytes
// coded through follower sets of the previous byte, then a run/copy layer
// introduced by the escape byte 144. Delivers window by window and pauses
// when the caller's window is full.
#pragma once

#include "codecs/zip_legacy/zip_legacy_window.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CFileCache;
class GenCache;
class InputBuffer;
class OutputBuffer;
struct EngineContext;

class ZIPReduce : public MemoryBase {
public:
    enum { kMaxFollowers = 63 };

    // The engine context may be null (no progress ticks). Nothing can fail.
    ZIPReduce(EngineContext* context, InputBuffer* input, u32 method, GenCache* genCache,
              CFileCache* fileCache);
    ~ZIPReduce() override {}

    // Continues the stream at *state (0 begins one at the input's current
    // position) into the window; *position counts the bytes handed to
    // windows. Answers the window's length.
    u32 Decode(u16* state, OutputBuffer* window, u32* position);

    bool IsValid() const { return true; }

private:
    enum ResumeState : u16 {
        kAfterLiteral = 1,  // also after an escaped 144
        kInCopy = 3,
        kFinalFlush = 4,
    };

    void Unreduce(u32 method);
    // Reads the 256 follower sets; false when they run past the input's end.
    bool LoadFollowers();
    // Ensures n bits (n <= 8) in the bit buffer; false past the input's end.
    bool Need(u32 n);
    u32 Take(u32 n) {
        u32 value = m_bitBuffer & ((1u << n) - 1);
        m_bitBuffer >>= n;
        m_bitCount -= n;
        return value;
    }
    // The next byte of the follower-set layer in the context of the previous
    // one, from the caller's bit buffer; false past the input's end.
    __attribute__((always_inline)) inline bool NextByte(u32 previous, u32& buffer, u32& count, u32* byte);
    // The byte coded at the bottom of `bits` after `previous`, and the bits
    // it takes (8 to 9 for a literal, 2 to 7 for a set's index).
    __attribute__((always_inline)) inline u32 Symbol(u32 previous, u32 bits, u32* take) const {
        const u32 shape = m_shape[previous];
        const u32 flag = shape & 1;
        const bool literal = ((~flag | bits) & 1) != 0;
        const u32 literalByte = (bits >> flag) & 0xFF;
        const u32 follower = m_followers[previous][(bits >> 1) & kMaxFollowers];
        *take = literal ? (shape >> 8) & 0xFF : shape >> 16;
        return literal ? literalByte : follower;
    }
    // Flushes the work window; false when the decoder pauses.
    bool Flush(u16 resumeState);

    EngineContext* m_context;
    InputBuffer* m_input;
    u32 m_method;

    u8 m_window[legacyzip::kWindowSize];
    u32 m_fill;
    bool m_unflushed;

    // Each set repeated to fill its 64 bytes, an index past the set's end
    // reading 0 in every copy: the next six bits pick the byte whatever the
    // set's index width.
    u8 m_followers[256][kMaxFollowers + 1];
    // Per set: bit 0 set when the set is not empty (a literal then comes
    // after a 1 bit), bits 8-15 a literal's bits, bits 16-23 an index's.
    u32 m_shape[256];

    u32 m_bitBuffer;
    u32 m_bitCount;

    u32 m_previous;
    u32 m_expansion;  // 0 plain, 1 after the escape, 2 length byte next, 3 distance byte next
    u32 m_v;
    u32 m_length;
    u32 m_copyLeft;
    u32 m_copyDistance;
    i32 m_remaining;
    bool m_openEnded;
    u32 m_factor;

    u16* m_state;
    legacyzip::WindowSink m_sink;
};
