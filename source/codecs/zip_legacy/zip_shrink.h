// Decoder of ZIP method 1 (shrink): dynamic LZW with codes of 9 to 13 bits,
// code 256 escaping to a width increase or a partial clear of the table's
// leaves. Decodes until the input ends; delivers window by window and pauses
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

class ZIPShrunk : public MemoryBase {
public:
    enum { kTableSize = 8192, kStackSize = 8192, kFirstFree = 257, kMaxCodeSize = 13 };

    // The engine context may be null (no progress ticks). Nothing can fail.
    ZIPShrunk(EngineContext* context, InputBuffer* input, GenCache* genCache, CFileCache* fileCache);
    ~ZIPShrunk() override {}

    // Continues the stream at *state (0 begins one at the input's current
    // position). Answers 0 when a corrupt code chain ended the stream, else
    // the window's length.
    u32 Decode(u16* state, OutputBuffer* window, u32* position);

    bool IsValid() const { return true; }

private:
    enum ResumeState : u16 {
        kAfterFirstByte = 1,
        kFinalFlush = 2,
        kInString = 4,
    };
    enum Result { kDone, kPaused, kCorrupt };

    Result Unshrink();
    // Frees every entry that no other entry uses as its prefix.
    void PartialClear();
    // The stream's first code (the decoding loop reads the others itself);
    // false at the input's end.
    bool ReadCode(u32* code);
    // Writes the stack's string to the output buffer; false when it paused.
    bool WriteString();
    bool Flush(u16 resumeState);

    EngineContext* m_context;
    InputBuffer* m_input;

    i16 m_prefix[kTableSize];  // -1: free
    u8 m_suffix[kTableSize];
    // Bytes of an entry's string while its chain is known sound (a literal,
    // or an entry made from a sound entry still in use; a partial clear
    // keeps every prefix of the entries it keeps, so such chains never
    // change); 0 for a free entry and where only the stack walk knows the
    // answer.
    u16 m_length[kTableSize];
    // After a partial clear (m_listed), the free entries from the lowest
    // up, then kTableSize; the next free code is m_freeCodes[m_freeTaken].
    // Before one, the free entries are all those above the next free code.
    u16 m_freeCodes[kTableSize];
    u32 m_freeTaken;
    bool m_listed;
    u8 m_stack[kStackSize + 16];  // 16 spare bytes: short strings are copied as 16-byte pieces
    u32 m_stackTop;  // the string is m_stack[m_stackTop .. kStackSize)

    u8 m_output[legacyzip::kWindowSize + 16];  // 16 spare bytes: short strings are written as 16-byte pieces
    u32 m_outputFill;

    u32 m_codeSize;
    u32 m_nextFree;
    u32 m_previous;
    u32 m_lastFirst;
    u32 m_code;

    u32 m_bitBuffer;
    u32 m_bitCount;

    u16* m_state;
    legacyzip::WindowSink m_sink;
};
