// Inflate (deflate streams, RFC 1951) and its Deflate64 variant, resumable at
// every window flush: output goes through the decoder's own sliding window,
// which is handed to the caller's OutputBuffer each time it fills and once
// more at the stream's end. A full caller window pauses the decoder exactly
// there; the next call continues with the bytes not yet delivered. A stream
// that fails (a code or block type that does not exist, the input's end)
// ends as zlib's inflate ends it: every byte decoded before the fault goes
// out, and the state is left other than INFLATE_STATE_ENDED.
#pragma once

#include <cstdint>

#include "codecs/deflate/huffman_table.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

struct EngineContext;
class InputBuffer;
class OutputBuffer;
class GenCache;
class CFileCache;
class IScanMonitor;

// Resume states of ZIPInflate::Decode.
enum InflateState : u16 {
    INFLATE_STATE_BEGIN = 0,
    // The stream closed its last block and every byte was delivered.
    INFLATE_STATE_ENDED = 1,
    INFLATE_STATE_END_FLUSH = 2,
    INFLATE_STATE_STORED_FLUSH = 11,
    INFLATE_STATE_DYNAMIC = 20,
    INFLATE_STATE_DYNAMIC_AFTER_LITERAL = 21,
    INFLATE_STATE_DYNAMIC_IN_COPY = 22,
    INFLATE_STATE_FIXED = 30,
    INFLATE_STATE_FIXED_AFTER_LITERAL = 31,
    INFLATE_STATE_FIXED_IN_COPY = 32,
};

// Tests of a 64-bit build: true makes every decoder made from then on run the
// decode loop of a 32-bit build (a 32-bit bit buffer), false restores the
// build's own. A decoder keeps the loop it was made with.
void InflateUseNarrowLoop(bool narrow);

class ZIPInflate : public MemoryBase {
public:
    ZIPInflate(EngineContext* context, void* opaque, InputBuffer* input, GenCache* genCache, IScanMonitor* monitor,
               u32 multiStream, u32 deflate64, CFileCache* fileCache);
    ZIPInflate(void* opaque, InputBuffer* input, GenCache* genCache, IScanMonitor* monitor, u32 multiStream,
               u32 deflate64, CFileCache* fileCache);
    ~ZIPInflate() override;
    ZIPInflate(const ZIPInflate&) = delete;
    ZIPInflate& operator=(const ZIPInflate&) = delete;

    // Continues the stream; answers the window's length, or 0 when the
    // monitor asked to stop or the stream had already failed.
    u32 Decode(u16* state, OutputBuffer* window, u64* position);
    u32 Decode32(u16* state, OutputBuffer* window, u32* position);

    bool IsValid() const { return m_valid != 0; }
    // The stream stopped at a fault of its own (a code or block type that
    // does not exist, the input's end before its last block ended), not at
    // its end or a stop request; cleared when a new stream begins.
    bool Failed() const { return m_error != 0 && !m_stopped; }
    // Whole input bytes the decoder has taken from its input but not used
    // (read ahead into its bit buffer): after a stream's end, the input's
    // next offset less these is the first byte after the stream.
    u32 UnusedInputBytes() const { return m_bitCount > m_phantom ? (m_bitCount - m_phantom) / 8 : 0; }

    // Set by the creator after construction; the tolerance is in force only
    // at 1.
    u8 storedLengthTolerance;
    u8 exchangeBlockTypes;

private:
    enum FlushResult { FLUSH_DONE, FLUSH_PAUSED, FLUSH_STOPPED };

    u32 Run(u16* state, OutputBuffer* window, u64* position);
    void InitState(u32 multiStream, u32 deflate64);
    void FreeAllTables();
    void FreeDynamicTables();
    u32 NextByte();
    bool NeedHeaderBits(u32 count);
    u32 TakeBits(u32 count);
    void FillUnit();
    bool InputRemains();
    u32 ReadPastBuffer(u8* to, u32 n);
    void StoreWindow(const u8* data, u32 length);
    bool StoreAndCount(u32 tick, u32* counter, const u8* data);
    FlushResult FlushInBlock(u32 tick, u32* counter);
    bool Deliver();
    bool CanFillInPlace() const;
    FlushResult FlushInPlace();
    void SettleWindow(u32 overwritten);
    u32 InflateStored(bool resuming);
    u32 InflateFixed(bool resuming);
    u32 InflateDynamic(bool resuming);
    u32 InflateCodes(const HuffmanEntry* literals, const HuffmanEntry* distances, u32 literalBits,
                     u32 distanceBits, bool resuming);
    template <typename Word>
    u32 DecodeCodes(const HuffmanEntry* literals, const HuffmanEntry* distances, u32 literalBits, u32 distanceBits,
                    u16 running);
    u32 CopyMatch(u16 running);

    EngineContext* m_context;
    void* m_opaque;
    InputBuffer* m_input;
    OutputBuffer* m_out;
    u16* m_state;
    u64* m_position;

    u8* m_window;
    u32 m_windowSize;
    u32 m_fill;
    // The window's positions below this (or below the fill) may hold bytes
    // written since it was last zeroed; those from there on are zeros.
    u32 m_written;
    u8 m_windowFromManager;
    u32 m_distanceCodes;
    const u16* m_lengthBase;
    const u16* m_lengthExtra;
    const u16* m_distanceExtra;

    // The bit buffer is a machine word: on a 64-bit build one refill serves
    // several codes. A 32-bit decode loop keeps at most 31 bits in it.
    uintptr_t m_bits;
    u32 m_bitCount;
    u32 m_phantom;  // zero bits standing in for input past its end (the top of the buffer)
    u8 m_narrowLoop;  // the 32-bit decode loop on a 64-bit build, fixed when the decoder is made

    // The fixed tables are built at the first fixed block and kept for the
    // decoder's life: streams after it reuse them.
    HuffmanTable* m_fixedLiterals;
    HuffmanTable* m_fixedDistances;
    u32 m_fixedLiteralBits;
    u32 m_fixedDistanceBits;
    HuffmanTable* m_dynamicLiterals;
    HuffmanTable* m_dynamicDistances;
    u32 m_dynamicLiteralBits;
    u32 m_dynamicDistanceBits;

    u8 m_multiStream;
    u8 m_deflate64;
    u8 m_valid;
    u8 m_exhausted;
    u8 m_strikes;
    u8 m_stopped;  // the monitor stopped a flush inside a block
    u8 m_lastBlock;
    u8 m_blockType;
    u32 m_error;

    // How much of the window has gone to the caller: 0 except while a flush
    // is paused on a full caller window (see Deliver).
    u32 m_flushIndex;
    u32 m_copyLength;
    u32 m_copySource;
    u32 m_storedRemaining;
    // Stored bytes go straight into the caller's window while a whole window
    // of the decoder's fits there: positions [0, fill) of the window being
    // filled are then at m_directAt, and after such a flush the window's
    // older positions (from the fill on) are at m_staleAt. Both point into
    // the current call's OutputBuffer and are brought back into the window
    // (SettleWindow) before anything else reads it, and in one place for
    // every return: on Decode's way out.
    u8* m_directAt;
    const u8* m_staleAt;
    // In a Huffman block's loop: the end of the codes decoded wholly from
    // the input (not from the zeros that stand in past its end).
    u8* m_whole;

    GenCache* m_genCache;
    CFileCache* m_fileCache;
    IScanMonitor* m_monitor;
    u32 m_endFlushes;
    u32 m_huffmanFlushes;
    u32 m_storedFlushes;
};
