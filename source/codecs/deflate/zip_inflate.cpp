#include "codecs/deflate/zip_inflate.h"

#include <cstddef>
#include <cstring>

#include "codecs/decoder.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/memory/memory_manager_interface.h"
#include "runtime/host/scan_monitor.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/gen_cache.h"

namespace {

const u16 kInvalidExtra = kHuffmanInvalid;

// Length codes 257-287 (286 and 287 never valid).
const u16 kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                             35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const u16 kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                              3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kInvalidExtra, kInvalidExtra};
const u16 kLengthBase64[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3, 0,  0};
const u16 kLengthExtra64[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, kInvalidExtra, kInvalidExtra};
const u16 kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                               49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                               2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const u16 kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kInvalidExtra, kInvalidExtra};
const u16 kDistanceExtra64[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// One load and one store: the piece is read whole before it is written.
template <u32 N>
inline void CopyPiece(u8* to, const u8* from) {
    u8 piece[N];
    memcpy(piece, from, N);
    memcpy(to, piece, N);
}

// A match copied in pieces of N bytes, the last one ending at the match's end
// and covering some bytes again (length >= N). With the source at least N
// bytes behind the target, or clear of it, every byte read is final, so this
// is the byte-wise copy's result.
template <u32 N>
inline void CopyInPieces(u8* to, const u8* from, u32 length) {
    for (u32 k = 0; k + N < length; k += N) CopyPiece<N>(to + k, from + k);
    CopyPiece<N>(to + length - N, from + length - N);
}

// A match copied byte by byte, as it is defined: an overlapping one repeats
// its own output.
inline void CopyBytewise(u8* to, const u8* from, u32 length) {
    for (u32 k = 0; k < length; ++k) to[k] = from[k];
}

// A match whose source is clear of its target or at least 8 bytes behind
// it: every byte a piece reads is final.
inline void CopyApart(u8* to, const u8* from, u32 length) {
    if (length <= 8) {
        if (length >= 4) {
            CopyPiece<4>(to, from);
            CopyPiece<4>(to + length - 4, from + length - 4);
        } else {
            CopyPiece<2>(to, from);
            CopyPiece<2>(to + length - 2, from + length - 2);
        }
    } else if (length <= 16) {
        CopyPiece<8>(to, from);
        CopyPiece<8>(to + length - 8, from + length - 8);
    } else if (length >= 32 && (from + length <= to || to + length <= from)) {
        memcpy(to, from, length);
    } else {
        CopyInPieces<8>(to, from, length);
    }
}

// A match whose source lies behind its target in the window, unwrapped
// (distance at most the bytes before the target).
inline void CopyBehind(u8* to, u32 distance, u32 length) {
    const u8* from = to - distance;
    if (distance >= 8) {
        CopyApart(to, from, length);
    } else if (distance == 1) {
        // A run of the byte before.
        memset(to, *from, length);
    } else if (distance >= 4 && length >= 4) {
        CopyInPieces<4>(to, from, length);
    } else {
        CopyBytewise(to, from, length);
    }
}

// A table entry as one little-endian word: its low byte is the code's
// length, the next its operation, the top half its value.
static_assert(offsetof(HuffmanEntry, bits) == 0 && offsetof(HuffmanEntry, op) == 1 &&
                  offsetof(HuffmanEntry, value) == 2,
              "HuffmanEntry word layout");
inline u32 EntryWord(const HuffmanEntry* table, u32 index) {
    u32 word;
    memcpy(&word, table + index, sizeof(word));
    return word;
}
inline u32 EntryOp(u32 word) { return (word >> 8) & 0xFF; }

// The distance table of a block whose distance code is empty: any length
// code fails at its distance.
const HuffmanEntry kNoDistances[1] = {{0, kHuffmanInvalid, 0}};

// The first level of a block's literal/length table.
const u32 kLiteralRootBits = 10;

// Set by tests: decoders made while it is true run the loop a 32-bit build
// runs, on a 64-bit build too.
bool g_narrowLoop = false;

const u8 kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

const u8 kOpEnd = 31;
const u8 kOpLiteral = 32;
const u8 kOpLinkLast = 48;

// Stored pieces at least this long are read from the input's source straight
// into the window rather than through the input's buffer.
const u32 kStoredReadPast = 1024;

// Block results.
const u32 kOk = 0;
const u32 kFail = 1;

}  // namespace

void InflateUseNarrowLoop(bool narrow) { g_narrowLoop = narrow; }

ZIPInflate::ZIPInflate(EngineContext* context, void* opaque, InputBuffer* input, GenCache* genCache,
                       IScanMonitor* monitor, u32 multiStream, u32 deflate64, CFileCache* fileCache)
    : m_context(context), m_opaque(opaque), m_input(input), m_genCache(genCache), m_fileCache(fileCache),
      m_monitor(monitor) {
    InitState(multiStream, deflate64);
}

ZIPInflate::ZIPInflate(void* opaque, InputBuffer* input, GenCache* genCache, IScanMonitor* monitor, u32 multiStream,
                       u32 deflate64, CFileCache* fileCache)
    : m_context(nullptr), m_opaque(opaque), m_input(input), m_genCache(genCache), m_fileCache(fileCache),
      m_monitor(monitor) {
    InitState(multiStream, deflate64);
}

void ZIPInflate::InitState(u32 multiStream, u32 deflate64) {
    storedLengthTolerance = 0;
    exchangeBlockTypes = 0;
    m_out = nullptr;
    m_state = nullptr;
    m_position = nullptr;
    m_window = nullptr;
    m_fill = 0;
    m_written = 0;
    m_windowFromManager = 0;
    m_bits = m_bitCount = m_phantom = 0;
    m_narrowLoop = g_narrowLoop ? 1 : 0;
    m_fixedLiterals = m_fixedDistances = m_dynamicLiterals = m_dynamicDistances = nullptr;
    m_fixedLiteralBits = m_fixedDistanceBits = m_dynamicLiteralBits = m_dynamicDistanceBits = 0;
    m_multiStream = multiStream ? 1 : 0;
    m_deflate64 = deflate64 ? 1 : 0;
    m_valid = 0;
    m_exhausted = 0;
    m_strikes = 0;
    m_stopped = 0;
    m_lastBlock = 0;
    m_blockType = 0;
    m_error = 0;
    m_flushIndex = m_copyLength = m_copySource = m_storedRemaining = 0;
    m_directAt = nullptr;
    m_staleAt = nullptr;
    m_whole = nullptr;
    m_endFlushes = m_huffmanFlushes = m_storedFlushes = 0;
    if (m_deflate64) {
        m_lengthBase = kLengthBase64;
        m_lengthExtra = kLengthExtra64;
        m_distanceExtra = kDistanceExtra64;
        m_distanceCodes = 32;
        m_windowSize = 65536;
        if (m_context && m_context->memoryManager) {
            m_window = static_cast<u8*>(m_context->memoryManager->Allocate(m_windowSize));
            m_windowFromManager = 1;
        } else {
            m_window = static_cast<u8*>(EngineAlloc(m_windowSize));
        }
    } else {
        m_lengthBase = kLengthBase;
        m_lengthExtra = kLengthExtra;
        m_distanceExtra = kDistanceExtra;
        m_distanceCodes = 30;
        m_windowSize = 32768;
        m_window = static_cast<u8*>(EngineAllocOpaque(m_opaque, m_windowSize));
    }
    if (m_window) {
        memset(m_window, 0, m_windowSize);
        m_valid = 1;
    }
}

ZIPInflate::~ZIPInflate() {
    FreeAllTables();
    if (!m_window) return;
    if (m_windowFromManager)
        m_context->memoryManager->Free(m_window);
    else if (m_deflate64)
        EngineFree(m_window);
    else
        EngineFreeOpaque(m_opaque, m_window);
}

void ZIPInflate::FreeAllTables() {
    FreeHuffmanTable(&m_fixedLiterals);
    FreeHuffmanTable(&m_fixedDistances);
    FreeDynamicTables();
}

void ZIPInflate::FreeDynamicTables() {
    FreeHuffmanTable(&m_dynamicLiterals);
    FreeHuffmanTable(&m_dynamicDistances);
}

u32 ZIPInflate::NextByte() {
    if (m_exhausted) return 0;
    u32 value = 0;
    if (m_input && m_input->ReadValue(&value, 1)) return value & 0xFF;
    if (++m_strikes >= 3) m_exhausted = 1;
    return 0;
}

// Header and stored-block bits, a byte at a time. A byte the input does not
// have reads as zeros and is remembered as such.
bool ZIPInflate::NeedHeaderBits(u32 count) {
    while (m_bitCount < count) {
        u32 value = 0;
        bool real = !m_exhausted && m_input && m_input->ReadValue(&value, 1);
        if (!real) {
            NextByte();  // counts the strike
            value = 0;
            m_phantom += 8;
        }
        m_bits |= static_cast<uintptr_t>(value & 0xFF) << m_bitCount;
        m_bitCount += 8;
    }
    return true;
}

u32 ZIPInflate::TakeBits(u32 count) {
    NeedHeaderBits(count);
    u32 value = static_cast<u32>(m_bits) & ((1u << count) - 1);
    m_bits >>= count;
    m_bitCount -= count;
    return value;
}

// Sixteen more bits for the Huffman loop; past the input's end they are zeros.
void ZIPInflate::FillUnit() {
    InputBuffer* in = m_input;
    if (in && in->index + 2 < in->fill) {
        m_bits |= static_cast<uintptr_t>(in->buffer[in->index] | (in->buffer[in->index + 1] << 8)) << m_bitCount;
        in->index += 2;
        m_bitCount += 16;
        return;
    }
    for (int half = 0; half < 2; ++half) {
        u32 value = 0;
        if (!m_exhausted && in && in->ReadValue(&value, 1)) {
            m_bits |= static_cast<uintptr_t>(value & 0xFF) << m_bitCount;
        } else {
            m_phantom += 8;
        }
        m_bitCount += 8;
    }
}

bool ZIPInflate::InputRemains() {
    if (m_bitCount >= m_phantom + 8) return true;
    if (m_exhausted || !m_input) return false;
    InputBuffer* in = m_input;
    if (in->index < in->fill) return true;
    if (!in->source) return false;
    u64 end = in->start + in->size;
    if (end < in->start) end = ~static_cast<u64>(0);
    return in->source->position < end;
}

void ZIPInflate::StoreWindow(const u8* data, u32 length) {
    if (m_genCache)
        m_genCache->Insert(LowWord(*m_position), length, data);
    else if (m_fileCache)
        m_fileCache->StoreBlock(*m_position, data, length);
}

// Hands the window from the flush index on to the caller. True when the
// caller's window filled up: the decoder pauses, and the next call delivers
// the rest before it decodes on. Otherwise the whole window has gone out and
// it starts again empty.
bool ZIPInflate::Deliver() {
    m_out->Put(m_window, m_fill, &m_flushIndex, m_position);
    if (m_out->full) return true;
    if (m_fill > m_written) m_written = m_fill;
    m_fill = 0;
    m_flushIndex = 0;
    return false;
}

// What a full window's flush does before it delivers the window (whose bytes
// are at data): the tick, the cache's copy, the count and, every tenth time,
// the monitor's stop test. False when the monitor asked to stop.
bool ZIPInflate::StoreAndCount(u32 tick, u32* counter, const u8* data) {
    if (m_context) DecoderTick(m_context, tick);
    StoreWindow(data, m_fill);
    ++*counter;
    return *counter % 10 != 0 || !m_monitor || !m_monitor->PeriodicStop();
}

// Kept out of line: inlined into the Huffman loop it costs that loop registers.
__attribute__((noinline)) ZIPInflate::FlushResult ZIPInflate::FlushInBlock(u32 tick, u32* counter) {
    if (!StoreAndCount(tick, counter, m_window)) {
        m_stopped = 1;
        return FLUSH_STOPPED;
    }
    if (Deliver()) return FLUSH_PAUSED;
    return FLUSH_DONE;
}

// A window the decoder starts empty lands whole in the caller's window, with
// nothing skipped before it, at the caller's fill: stored bytes can be read
// straight to where its flush would copy them.
bool ZIPInflate::CanFillInPlace() const {
    const OutputBuffer* out = m_out;
    return m_fill == 0 && m_flushIndex == 0 && out->window && out->filled <= out->windowLength &&
           out->windowLength - out->filled >= m_windowSize && *m_position == out->windowStart + out->filled;
}

// The flush of a window filled in the caller's window: what Deliver's Put
// does, without the copy. The window's bytes then stay there as its older
// positions.
ZIPInflate::FlushResult ZIPInflate::FlushInPlace() {
    if (!StoreAndCount(TICK_INFLATE_STORED_FLUSH, &m_storedFlushes, m_directAt)) {
        m_stopped = 1;
        return FLUSH_STOPPED;
    }
    OutputBuffer* out = m_out;
    out->filled += m_fill;
    *m_position += m_fill;
    out->position = *m_position;
    m_staleAt = m_directAt;
    m_directAt = nullptr;
    // Every position of the window is written when the bytes come back.
    m_written = m_windowSize;
    if (out->position >= out->windowStart + out->windowLength) {
        out->full = 1;
        m_flushIndex = m_fill;
        return FLUSH_PAUSED;
    }
    m_fill = 0;
    return FLUSH_DONE;
}

// Copies the window's bytes held in the caller's window back into it, but
// for the `overwritten` positions from the fill on (at 0 after a paused
// flush), which the current stored block writes before anything reads them.
void ZIPInflate::SettleWindow(u32 overwritten) {
    if (!m_directAt && !m_staleAt) return;
    u32 fill = m_fill;
    if (m_directAt) {
        memcpy(m_window, m_directAt, fill);
        m_directAt = nullptr;
    } else if (fill == m_windowSize) {
        fill = 0;  // flushed and paused: the next byte goes to position 0
    }
    if (m_staleAt) {
        u32 from = fill + (overwritten < m_windowSize - fill ? overwritten : m_windowSize - fill);
        memcpy(m_window + from, m_staleAt + from, m_windowSize - from);
        m_staleAt = nullptr;
    }
}

u32 ZIPInflate::Decode32(u16* state, OutputBuffer* window, u32* position) {
    u64 wide = *position;
    u32 result = Decode(state, window, &wide);
    *position = LowWord(wide);
    return result;
}

// Decode's body, inlined into it: its returns are Decode's way out.
__attribute__((always_inline)) inline u32 ZIPInflate::Run(u16* state, OutputBuffer* window, u64* position) {
    if (m_monitor && m_monitor->QuickStop()) return 0;
    m_state = state;
    m_out = window;
    m_position = position;
    const u32 length = window->windowLength;
    bool resuming = false;
    bool resumedAfterEnd = false;

    switch (*state) {
        case INFLATE_STATE_END_FLUSH:
            resumedAfterEnd = m_flushIndex >= m_fill;
            // The rest of the end-of-stream flush is delivered even after a
            // failure at a block's start: those bytes were decoded, and
            // refusing them would make the output depend on window sizes.
            goto deliver_end;
        case INFLATE_STATE_ENDED:
            // Nothing follows the stream's last block, whatever bytes come
            // after it: a caller whose window filled exactly at the end asks
            // again and must get no more than one whose window did not. A
            // new stream starts from state 0 (a reset).
            return length;
        case INFLATE_STATE_DYNAMIC:
        case INFLATE_STATE_FIXED:
            return 0;  // the stream failed inside a block's loop
        case INFLATE_STATE_STORED_FLUSH:
        case INFLATE_STATE_DYNAMIC_AFTER_LITERAL:
        case INFLATE_STATE_DYNAMIC_IN_COPY:
        case INFLATE_STATE_FIXED_AFTER_LITERAL:
        case INFLATE_STATE_FIXED_IN_COPY:
            if (m_exhausted || m_error) return 0;
            resuming = true;
            goto run_block;
        default:
            // A new stream at the input's current position, on a clean
            // window: a damaged stream whose distances reach before its
            // start reads zeros there, never a previous run's bytes, so a
            // stream decodes alike however often it is restarted. Only the
            // positions written since the window was last zeroed are zeroed
            // again, and the fixed tables stay: a run of short streams costs
            // what their bytes do.
            if (m_fill > m_written) m_written = m_fill;
            memset(m_window, 0, m_written);
            m_written = 0;
            m_directAt = nullptr;
            m_staleAt = nullptr;
            FreeDynamicTables();
            m_bits = m_bitCount = m_phantom = 0;
            m_fill = 0;
            m_flushIndex = 0;
            m_error = 0;
            m_exhausted = 0;
            m_strikes = 0;
            m_stopped = 0;
            *state = INFLATE_STATE_BEGIN;
            break;
    }

    for (;;) {
        {
            u32 header = TakeBits(3);
            if (m_phantom > m_bitCount) {
                // The input ended where a block should start: what the
                // window holds goes out as at any other end.
                m_error = kFail;
                m_exhausted = 1;
                if (m_fill == 0) return 0;
                break;
            }
            m_lastBlock = static_cast<u8>(header & 1);
            m_blockType = static_cast<u8>(header >> 1);
            if (exchangeBlockTypes && (m_blockType == 1 || m_blockType == 2)) m_blockType ^= 3;
        }
    run_block : {
        u32 result;
        if (m_blockType != 0) SettleWindow(0);
        switch (m_blockType) {
            case 0:
                result = InflateStored(resuming);
                break;
            case 1:
                result = InflateFixed(resuming);
                break;
            case 2:
                result = InflateDynamic(resuming);
                break;
            default:
                result = kFail;  // block type 3 does not exist
                break;
        }
        resuming = false;
        if (result != kOk) {
            m_error = result;
            m_exhausted = 1;
            // A Huffman block that failed in its loop (a code that does not
            // exist, or the input's end) ends the stream as a failure at a
            // block's start does: every byte decoded before the fault goes
            // out. A stop request delivers nothing more.
            if (!m_stopped && (*state == INFLATE_STATE_DYNAMIC || *state == INFLATE_STATE_FIXED))
                *state = INFLATE_STATE_BEGIN;
        }
    }
        if (*state != INFLATE_STATE_BEGIN) return length;  // paused, or stopped inside a block's loop
        if (m_multiStream && m_lastBlock) {
            FreeDynamicTables();
            u32 drop = m_bitCount % 8;
            m_bits >>= drop;
            m_bitCount -= drop;
            if (m_phantom > m_bitCount) m_phantom = m_bitCount;
        }
        if (m_error) break;
        if (!m_lastBlock) continue;
        if (m_multiStream && InputRemains()) continue;
        break;
    }

    // The end of the stream: the window's filled part.
    SettleWindow(0);
    if (m_monitor && m_monitor->QuickStop()) return 0;
    if (m_fill > 0) {
        if (m_context) DecoderTick(m_context, TICK_INFLATE_STORED_FLUSH);
        StoreWindow(m_window, m_fill);
        ++m_endFlushes;
        if (m_endFlushes % 10 == 0 && m_monitor && m_monitor->PeriodicStop()) return 0;
    }
deliver_end:
    Deliver();
    if (m_flushIndex < m_fill && m_out->full) {
        *state = INFLATE_STATE_END_FLUSH;
        return length;
    }
    if (m_error) {
        // A failed stream stays ended: a further call must not start a new
        // stream on the bytes after the failure, or a caller whose window
        // happened to fill exactly would get more output than one whose
        // window did not.
        *state = INFLATE_STATE_END_FLUSH;
        return resumedAfterEnd ? 0 : length;
    }
    *state = INFLATE_STATE_ENDED;
    return length;
}

// The caller's window is the caller's again once Decode returns: the
// decoder's window bytes held there come back into the window here, whatever
// way the call ends. A stored block paused at its flush writes the positions
// it still has to fill before anything reads them.
u32 ZIPInflate::Decode(u16* state, OutputBuffer* window, u64* position) {
    const u32 result = Run(state, window, position);
    SettleWindow(*state == INFLATE_STATE_STORED_FLUSH ? m_storedRemaining : 0);
    return result;
}

// Reads up to n bytes from the input's source straight into `to`, past its
// buffer, which must be empty; answers the count (0 at the input's end).
u32 ZIPInflate::ReadPastBuffer(u8* to, u32 n) {
    InputBuffer* in = m_input;
    if (m_exhausted || !in || !in->source || in->index < in->fill) return 0;
    CInputHandler* source = in->source;
    u64 end = in->start + in->size;
    if (end < in->start) end = ~static_cast<u64>(0);
    if (source->position >= end) return 0;
    u64 want = end - source->position;
    if (want > n) want = n;
    u64 got = source->Read(to, want);
    in->index = 0;
    in->fill = 0;
    return static_cast<u32>(got < want ? got : want);
}

// Stored bytes go into the window and wait there for the flush, as decoded
// bytes do: a stream that fails later goes out up to its fault, whatever the
// caller's window sizes. While a whole
// window fits in the caller's, they are read straight to where the flush
// would copy them and count as delivered only at that flush.
u32 ZIPInflate::InflateStored(bool resuming) {
    if (resuming) {
        if (Deliver()) return kOk;  // still paused
        // Running again: a failure from here on ends the stream with the
        // end flush, as it does in a block that never paused, so the bytes
        // delivered do not depend on the caller's window sizes.
        *m_state = INFLATE_STATE_BEGIN;
    } else {
        u32 drop = m_bitCount % 8;
        m_bits >>= drop;
        m_bitCount -= drop;
        if (m_phantom > m_bitCount) return kFail;
        u32 len = TakeBits(16);
        NeedHeaderBits(16);
        u32 nlen = static_cast<u32>(m_bits) & 0xFFFF;
        if (m_phantom > m_bitCount - 16) return kFail;
        if (nlen == (~len & 0xFFFF)) {
            m_bits >>= 16;
            m_bitCount -= 16;
        } else if (storedLengthTolerance != 1) {
            return kFail;
        }
        m_storedRemaining = len;
    }
    while (m_storedRemaining > 0) {
        if (!m_directAt) {
            if (CanFillInPlace())
                m_directAt = m_out->window + m_out->filled;
            else if (m_staleAt)
                SettleWindow(m_storedRemaining);
        }
        u8* const to = m_directAt ? m_directAt : m_window;
        u32 room = m_windowSize - m_fill;
        if (m_bitCount >= 8) {
            if (m_phantom > m_bitCount - 8) return kFail;
            to[m_fill++] = static_cast<u8>(m_bits);
            m_bits >>= 8;
            m_bitCount -= 8;
            --m_storedRemaining;
        } else {
            InputBuffer* in = m_input;
            u32 want = room < m_storedRemaining ? room : m_storedRemaining;
            u32 value = 0;
            u32 n = 0;
            if (in && in->index < in->fill) {
                // Straight from the input's buffer.
                n = in->fill - in->index;
                if (n > want) n = want;
                memcpy(to + m_fill, in->buffer + in->index, n);
                in->index += n;
            } else if (want >= kStoredReadPast) {
                n = ReadPastBuffer(to + m_fill, want);
            }
            if (n) {
                m_fill += n;
                m_storedRemaining -= n;
            } else if (!m_exhausted && in && in->ReadValue(&value, 1)) {
                to[m_fill++] = static_cast<u8>(value);
                --m_storedRemaining;
            } else {
                return kFail;  // the input ended inside the block
            }
        }
        if (m_fill == m_windowSize) {
            FlushResult flushed = m_directAt ? FlushInPlace()
                                             : FlushInBlock(TICK_INFLATE_STORED_FLUSH, &m_storedFlushes);
            if (flushed == FLUSH_STOPPED) return kFail;
            if (flushed == FLUSH_PAUSED) {
                *m_state = INFLATE_STATE_STORED_FLUSH;
                return kOk;
            }
        }
    }
    *m_state = INFLATE_STATE_BEGIN;
    return kOk;
}

u32 ZIPInflate::InflateFixed(bool resuming) {
    if (!resuming && !m_fixedLiterals) {
        u32 lengths[288];
        for (u32 i = 0; i < 144; ++i) lengths[i] = 8;
        for (u32 i = 144; i < 256; ++i) lengths[i] = 9;
        for (u32 i = 256; i < 280; ++i) lengths[i] = 7;
        for (u32 i = 280; i < 288; ++i) lengths[i] = 8;
        m_fixedLiteralBits = 7;
        u32 result = BuildHuffmanTable(lengths, 288, 257, m_lengthBase, m_lengthExtra, &m_fixedLiterals,
                                       &m_fixedLiteralBits, kInflateHuffmanOps);
        if (result != HUFFMAN_OK) {
            FreeHuffmanTable(&m_fixedLiterals);
            return result;
        }
        for (u32 i = 0; i < m_distanceCodes; ++i) lengths[i] = 5;
        m_fixedDistanceBits = 5;
        result = BuildHuffmanTable(lengths, m_distanceCodes, 0, kDistanceBase, m_distanceExtra, &m_fixedDistances,
                                   &m_fixedDistanceBits, kInflateHuffmanOps);
        if (result > HUFFMAN_INCOMPLETE) {
            FreeHuffmanTable(&m_fixedLiterals);
            FreeHuffmanTable(&m_fixedDistances);
            return result;
        }
    }
    if (!resuming) *m_state = INFLATE_STATE_FIXED;
    u32 result = InflateCodes(m_fixedLiterals->Entries(), m_fixedDistances ? m_fixedDistances->Entries() : nullptr,
                              m_fixedLiteralBits, m_fixedDistanceBits, resuming);
    return result ? kFail : kOk;
}

u32 ZIPInflate::InflateDynamic(bool resuming) {
    if (!resuming) {
        FreeHuffmanTable(&m_dynamicLiterals);
        FreeHuffmanTable(&m_dynamicDistances);
        u32 literalCount = TakeBits(5) + 257;
        u32 distanceCount = TakeBits(5) + 1;
        u32 codeLengthCount = TakeBits(4) + 4;
        if (literalCount > 286 || distanceCount > m_distanceCodes) return kFail;
        u32 lengths[286 + 32];
        for (u32 i = 0; i < 19; ++i) lengths[i] = 0;
        for (u32 i = 0; i < codeLengthCount; ++i) lengths[kCodeLengthOrder[i]] = TakeBits(3);
        if (m_phantom > m_bitCount) return kFail;
        HuffmanTable* codeLengths = nullptr;
        u32 codeBits = 7;
        u32 result = BuildHuffmanTable(lengths, 19, 19, nullptr, nullptr, &codeLengths, &codeBits, kInflateHuffmanOps);
        if (result != HUFFMAN_OK || codeBits == 0) {
            FreeHuffmanTable(&codeLengths);
            return result > HUFFMAN_INCOMPLETE ? result : kFail;
        }
        const HuffmanEntry* table = codeLengths->Entries();
        u32 mask = (1u << codeBits) - 1;
        u32 total = literalCount + distanceCount;
        u32 previous = 0;
        for (u32 i = 0; i < total;) {
            NeedHeaderBits(codeBits);
            HuffmanEntry e = table[static_cast<u32>(m_bits) & mask];
            if (e.op != kOpLiteral) {
                FreeHuffmanTable(&codeLengths);
                return kFail;
            }
            m_bits >>= e.bits;
            m_bitCount -= e.bits;
            u32 symbol = e.value;
            u32 repeat = 0, value = 0;
            if (symbol < 16) {
                lengths[i++] = previous = symbol;
                continue;
            }
            if (symbol == 16) {
                repeat = 3 + TakeBits(2);
                value = previous;
            } else if (symbol == 17) {
                repeat = 3 + TakeBits(3);
                previous = 0;
            } else {
                repeat = 11 + TakeBits(7);
                previous = 0;
            }
            if (i + repeat > total) {
                FreeHuffmanTable(&codeLengths);
                return kFail;
            }
            while (repeat--) lengths[i++] = value;
        }
        FreeHuffmanTable(&codeLengths);
        if (m_phantom > m_bitCount) return kFail;

        m_dynamicLiteralBits = kLiteralRootBits;
        result = BuildHuffmanTable(lengths, literalCount, 257, m_lengthBase, m_lengthExtra, &m_dynamicLiterals,
                                   &m_dynamicLiteralBits, kInflateHuffmanOps);
        if (result != HUFFMAN_OK || m_dynamicLiteralBits == 0) {
            FreeHuffmanTable(&m_dynamicLiterals);
            return result > HUFFMAN_INCOMPLETE ? result : kFail;
        }
        m_dynamicDistanceBits = 6;
        result = BuildHuffmanTable(lengths + literalCount, distanceCount, 0, kDistanceBase, m_distanceExtra,
                                   &m_dynamicDistances, &m_dynamicDistanceBits, kInflateHuffmanOps);
        // An empty distance code is taken even where the block has length
        // codes: a block that uses none of them decodes, and one that does
        // fails at that length, as the format's reference decoder has it.
        if (result >= HUFFMAN_INCOMPLETE) {
            FreeHuffmanTable(&m_dynamicLiterals);
            FreeHuffmanTable(&m_dynamicDistances);
            return result > HUFFMAN_INCOMPLETE ? result : kFail;
        }
        *m_state = INFLATE_STATE_DYNAMIC;
    }
    u32 result = InflateCodes(m_dynamicLiterals->Entries(),
                              m_dynamicDistances ? m_dynamicDistances->Entries() : nullptr, m_dynamicLiteralBits,
                              m_dynamicDistanceBits, resuming);
    if (*m_state == INFLATE_STATE_BEGIN) {
        FreeHuffmanTable(&m_dynamicLiterals);
        FreeHuffmanTable(&m_dynamicDistances);
    }
    return result ? kFail : kOk;
}

// Copies the pending match into the window, flushing it when it fills.
// Answers 0 when done, 1 when paused, 2 on a stop.
u32 ZIPInflate::CopyMatch(u16 running) {
    const u32 wrap = m_windowSize - 1;
    while (m_copyLength > 0) {
        u32 n = m_copyLength;
        if (n > m_windowSize - m_fill) n = m_windowSize - m_fill;
        if (n > m_windowSize - m_copySource) n = m_windowSize - m_copySource;
        u8* to = m_window + m_fill;
        const u8* from = m_window + m_copySource;
        if (m_copySource + n <= m_fill || m_fill + n <= m_copySource) {
            memcpy(to, from, n);
        } else {
            CopyBytewise(to, from, n);
        }
        m_fill += n;
        m_copySource = (m_copySource + n) & wrap;
        m_copyLength -= n;
        if (m_fill == m_windowSize) {
            FlushResult flushed = FlushInBlock(TICK_INFLATE_HUFFMAN_FLUSH, &m_huffmanFlushes);
            if (flushed == FLUSH_STOPPED) return 2;
            if (flushed == FLUSH_PAUSED) {
                *m_state = static_cast<u16>(running + 2);
                return 1;
            }
        }
    }
    return 0;
}

u32 ZIPInflate::InflateCodes(const HuffmanEntry* literals, const HuffmanEntry* distances, u32 literalBits,
                             u32 distanceBits, bool resuming) {
    const u16 running = (*m_state >= INFLATE_STATE_FIXED) ? INFLATE_STATE_FIXED : INFLATE_STATE_DYNAMIC;
    if (resuming) {
        u16 paused = *m_state;
        if (Deliver()) return kOk;  // still paused
        *m_state = running;
        if (paused == running + 2) {
            u32 copied = CopyMatch(running);
            if (copied == 1) return kOk;
            if (copied == 2) return kFail;
        }
        *m_state = running;
    }
    if (!m_input) return kFail;
    if (!distances) {
        distances = kNoDistances;
        distanceBits = 0;
    }
    if (sizeof(uintptr_t) >= 8 && !m_narrowLoop)
        return DecodeCodes<uintptr_t>(literals, distances, literalBits, distanceBits, running);
    return DecodeCodes<u32>(literals, distances, literalBits, distanceBits, running);
}

// The bit buffer is a Word: a refill loads a whole Word and counts at least
// kWordBits - 8 bits of it (56 with 64 bits, 24 with 32).
template <typename Word>
u32 ZIPInflate::DecodeCodes(const HuffmanEntry* literals, const HuffmanEntry* distances, u32 literalBits,
                            u32 distanceBits, const u16 running) {
    const u32 kWordBits = sizeof(Word) * 8;
    const bool kNarrow = kWordBits < 64;
    const u32 literalMask = (1u << literalBits) - 1;
    const u32 distanceMask = (1u << distanceBits) - 1;
    const u32 wrap = m_windowSize - 1;
    u8* const window = m_window;
    const u32 windowSize = m_windowSize;
    InputBuffer* const in = m_input;

    // The loop works on local copies; they go back to the members around
    // every call that reads or changes them. A word-wide refill leaves part
    // of the next input byte above the counted bits; the members keep only
    // the counted ones, since the other readers take input bytes straight
    // from the input (a stored block) or OR them in. Codes read into the zeros past
    // the input's end are caught before anything leaves the window (at a
    // flush, the block's end or a failure): the window then keeps only the
    // codes before the first that took such a bit. The members never hold more than a Word's bits
    // here: the header reads add whole bytes below 32 bits, only this loop's
    // own Word refills go past that, and a decoder runs one loop for its life.
    Word bits = static_cast<Word>(m_bits);
    u32 count = m_bitCount;
    u32 phantom = m_phantom;
    // The window position as a pointer: one register less than a base and
    // an index, which a 32-bit build feels.
    u8* out = window + m_fill;
    // Where the codes read wholly from the input end: the careful path
    // moves it at each code's start while no zero past the input's end has
    // been taken (the fast path never reaches those zeros). A member, not a
    // local: kept in a register it would cost the fast path one.
    m_whole = out;
    u8* const windowEnd = window + windowSize;
    const u8* const buffer = in->buffer;
    const u8* next = buffer + in->index;
    const u8* limit = buffer + in->fill;  // refills stop two bytes short of it
    // The fast path runs while the window has room for two literals and a
    // longest match, and the input buffer holds more bytes than a step's
    // refills (each reading a word) can read: the two ends it checks once
    // a step.
    const u32 kFastRoom = 2 + 258;
    const u32 kRefills = kNarrow ? 5 : 3;
    const u32 kFastInput = kRefills * sizeof(Word) + 8;
    u8* const fastOutEnd = windowEnd - kFastRoom;
    const u8* fastInputEnd = in->fill >= kFastInput ? limit - kFastInput + 1 : buffer;

#define SAVE_STATE()           \
    do {                       \
        m_bits = bits & ((static_cast<Word>(1) << count) - 1); \
        m_bitCount = count;    \
        m_phantom = phantom;   \
        m_fill = static_cast<u32>(out - window); \
        in->index = static_cast<u32>(next - buffer); \
    } while (0)
#define LOAD_STATE()           \
    do {                       \
        bits = static_cast<Word>(m_bits); \
        count = m_bitCount;    \
        phantom = m_phantom;   \
        out = window + m_fill; \
        next = buffer + in->index; \
        limit = buffer + in->fill; \
        fastInputEnd = in->fill >= kFastInput ? limit - kFastInput + 1 : buffer; \
    } while (0)
    // Away from the buffer's end a refill is one unaligned (little-endian)
    // load of a word: with fewer than 16 bits left (n is at most 16), whole
    // bytes bring the count to 56-63 (24-31 with a 32-bit word). The bytes
    // taken are counted, so reading ahead changes nothing the caller sees (see
    // UnusedInputBytes).
#define NEED(n)                                                                          \
    do {                                                                                 \
        if (count >= (n)) break;                                                         \
        if (__builtin_expect(next + sizeof(Word) < limit, 1)) {                          \
            Word word;                                                                   \
            memcpy(&word, next, sizeof(word));                                           \
            bits |= word << count;                                                       \
            next += (kWordBits - 1 - count) >> 3;                                        \
            count |= kWordBits - 8;                                                      \
            break;                                                                       \
        }                                                                                \
        while (count < (n)) {                                                            \
            if (next + 2 < limit) {                                                      \
                bits |= static_cast<Word>(next[0] | (next[1] << 8)) << count;            \
                next += 2;                                                               \
                count += 16;                                                             \
            } else {                                                                     \
                SAVE_STATE();                                                            \
                FillUnit();                                                              \
                LOAD_STATE();                                                            \
            }                                                                            \
        }                                                                                \
    } while (0)
#define DROP(n)       \
    do {              \
        bits >>= (n); \
        count -= (n); \
    } while (0)
#define FAIL()                                                          \
    do {                                                                \
        if (phantom > count) {                                          \
            /* The positions written past the whole codes are zeroed */ \
            /* again at a restart, as every written position is. */     \
            const u32 reached = static_cast<u32>(out - window);         \
            if (reached > m_written) m_written = reached;               \
            out = m_whole;                                              \
        }                                                               \
        SAVE_STATE();                                                   \
        return kFail;                                                   \
    } while (0)
    // A code that does not exist in the fast path, which reads no zero past
    // the input's end: every code before it is whole.
#define FAIL_FAST()    \
    do {               \
        SAVE_STATE();  \
        return kFail;  \
    } while (0)
#define FLUSH_OR_RETURN(pausedState)                                                                   \
    do {                                                                                               \
        if (phantom > count) FAIL();                                                                   \
        SAVE_STATE();                                                                                  \
        FlushResult flushed = FlushInBlock(TICK_INFLATE_HUFFMAN_FLUSH, &m_huffmanFlushes);             \
        if (flushed == FLUSH_STOPPED) return kFail;                                                    \
        if (flushed == FLUSH_PAUSED) {                                                                 \
            *m_state = static_cast<u16>(pausedState);                                                  \
            return kOk;                                                                                \
        }                                                                                              \
        LOAD_STATE();                                                                                  \
        m_whole = out;                                                                                 \
    } while (0)

    // The fast path: while the window has room for two literals and a
    // longest match and the input buffer holds more bytes than the step's
    // refills can read, a step needs no test for either end. A refill brings
    // 56-63 bits with one load on a 64-bit word: enough for three literals
    // of up to 15 bits or a length and its distance with their extra bits
    // (15 + 5 + 15 + 14). A 32-bit word brings 24-31 bits: two first-level
    // literals (of at most 10 bits each), or a length code with its extra
    // bits, and a refill before the distance and, where its extra bits are
    // not there yet, another before them. Ends of blocks, damaged codes and
    // Deflate64's lengths with 16 extra bits are left to the careful path
    // after it, which decodes the same code again; near either end it does
    // the whole work. A match whose source wraps round the window's end is
    // copied by the same code as there.
#define REFILL_WORD()                                          \
    do {                                                       \
        Word word;                                             \
        memcpy(&word, next, sizeof(word));                     \
        bits |= word << count;                                 \
        next += (kWordBits - 1 - count) >> 3;                  \
        count |= kWordBits - 8;                                \
    } while (0)
    // A match copied in the fast path when its source lies behind it, or
    // wraps round the window's end, stops there and lies clear of it; the
    // rest goes to the copy below. A block, not a statement: its continue
    // goes round the decode loop.
#define COPY_FAST()                                                                  \
    {                                                                                \
        const u32 behind = static_cast<u32>(out - window);                           \
        if (distance <= behind) {                                                    \
            CopyBehind(out, distance, length);                                       \
            out += length;                                                           \
            continue;                                                                \
        }                                                                            \
        if (behind + length <= distance && length <= windowSize - distance) {        \
            CopyApart(out, out + (windowSize - distance), length);                   \
            out += length;                                                           \
            continue;                                                                \
        }                                                                            \
        goto copy;                                                                   \
    }
    for (;;) {
        u32 length;
        u32 distance;
        if (out < fastOutEnd && next < fastInputEnd) {
            REFILL_WORD();
            u32 word = EntryWord(literals, static_cast<u32>(bits) & literalMask);
            if (EntryOp(word) == kOpLiteral) {
                DROP(static_cast<u8>(word));
                *out++ = static_cast<u8>(word >> 16);
                word = EntryWord(literals, static_cast<u32>(bits) & literalMask);
                if (EntryOp(word) == kOpLiteral) {
                    DROP(static_cast<u8>(word));
                    *out++ = static_cast<u8>(word >> 16);
                    if (kNarrow) continue;
                    word = EntryWord(literals, static_cast<u32>(bits) & literalMask);
                    if (EntryOp(word) == kOpLiteral) {
                        DROP(static_cast<u8>(word));
                        *out++ = static_cast<u8>(word >> 16);
                        continue;
                    }
                }
                REFILL_WORD();
            }
            // A length of deflate's and its distance (a Deflate64 length
            // with 16 extra bits is left to the careful path). The entries
            // are split from whole words on a 64-bit build and read field by
            // field on a 32-bit build: the same steps, but the 32-bit build
            // keeps its output pointer in a register only with the fields.
            if (kNarrow) {
                HuffmanEntry e;
                memcpy(&e, &word, sizeof(e));
                if (__builtin_expect(e.op > 5, 0) && e.op > kOpLiteral && e.op <= kOpLinkLast) {
                    e = literals[e.value + ((static_cast<u32>(bits) >> e.bits) & ((1u << (e.op - kOpLiteral)) - 1))];
                    if (e.op == kOpLiteral) {
                        DROP(e.bits);
                        *out++ = static_cast<u8>(e.value);
                        continue;
                    }
                }
                if (e.op <= 5) {
                    DROP(e.bits);
                    length = e.value + (static_cast<u32>(bits) & ((1u << e.op) - 1));
                    DROP(e.op);
                    REFILL_WORD();
                    HuffmanEntry d = distances[static_cast<u32>(bits) & distanceMask];
                    if (__builtin_expect(d.op > 16, 0)) {
                        if (d.op > kOpLiteral && d.op <= kOpLinkLast)
                            d = distances[d.value +
                                          ((static_cast<u32>(bits) >> d.bits) & ((1u << (d.op - kOpLiteral)) - 1))];
                        if (d.op > 16) FAIL_FAST();
                    }
                    DROP(d.bits);
                    if (d.op > count) REFILL_WORD();
                    distance = d.value + (static_cast<u32>(bits) & ((1u << d.op) - 1));
                    DROP(d.op);
                    COPY_FAST()
                }
            } else {
                u32 op = EntryOp(word);
                if (__builtin_expect(op > 5, 0) && op > kOpLiteral && op <= kOpLinkLast) {
                    word = EntryWord(literals, (word >> 16) + ((static_cast<u32>(bits) >> static_cast<u8>(word)) &
                                                               ((1u << (op - kOpLiteral)) - 1)));
                    op = EntryOp(word);
                    if (op == kOpLiteral) {
                        DROP(static_cast<u8>(word));
                        *out++ = static_cast<u8>(word >> 16);
                        continue;
                    }
                }
                if (op <= 5) {
                    DROP(static_cast<u8>(word));
                    length = (word >> 16) + (static_cast<u32>(bits) & ((1u << op) - 1));
                    DROP(op);
                    word = EntryWord(distances, static_cast<u32>(bits) & distanceMask);
                    op = EntryOp(word);
                    if (__builtin_expect(op > 16, 0)) {
                        if (op > kOpLiteral && op <= kOpLinkLast) {
                            word = EntryWord(distances, (word >> 16) + ((static_cast<u32>(bits) >> static_cast<u8>(word)) &
                                                                        ((1u << (op - kOpLiteral)) - 1)));
                            op = EntryOp(word);
                        }
                        if (op > 16) FAIL_FAST();
                    }
                    DROP(static_cast<u8>(word));
                    distance = (word >> 16) + (static_cast<u32>(bits) & ((1u << op) - 1));
                    DROP(op);
                    COPY_FAST()
                }
            }
        }
        {
            if (phantom <= count) m_whole = out;
            NEED(15);
            HuffmanEntry e = literals[static_cast<u32>(bits) & literalMask];
            if (__builtin_expect(e.op == kOpLiteral, 1)) {
                DROP(e.bits);
                *out++ = static_cast<u8>(e.value);
                if (__builtin_expect(out == windowEnd, 0)) FLUSH_OR_RETURN(running + 1);
                continue;
            }
            if (e.op > kOpLiteral && e.op <= kOpLinkLast) {
                e = literals[e.value + ((static_cast<u32>(bits) >> e.bits) & ((1u << (e.op - kOpLiteral)) - 1))];
                if (e.op == kOpLiteral) {
                    DROP(e.bits);
                    *out++ = static_cast<u8>(e.value);
                    if (out == windowEnd) FLUSH_OR_RETURN(running + 1);
                    continue;
                }
            }
            if (e.op == kOpEnd) {
                DROP(e.bits);
                if (phantom > count) FAIL();
                SAVE_STATE();
                *m_state = INFLATE_STATE_BEGIN;
                return kOk;
            }
            if (e.op > 16) FAIL();
            DROP(e.bits);
            length = e.value;
            if (e.op) {
                NEED(e.op);
                length += static_cast<u32>(bits) & ((1u << e.op) - 1);
                DROP(e.op);
            }
            NEED(15);
            HuffmanEntry d = distances[static_cast<u32>(bits) & distanceMask];
            if (d.op > kOpLiteral && d.op <= kOpLinkLast)
                d = distances[d.value + ((static_cast<u32>(bits) >> d.bits) & ((1u << (d.op - kOpLiteral)) - 1))];
            if (d.op > 16) FAIL();
            DROP(d.bits);
            distance = d.value;
            if (d.op) {
                NEED(d.op);
                distance += static_cast<u32>(bits) & ((1u << d.op) - 1);
                DROP(d.op);
            }
        }
    copy:
        const u32 fill = static_cast<u32>(out - window);
        u32 source = (fill - distance) & wrap;
        if (length <= windowSize - fill && source + length <= windowSize) {
            u8* to = out;
            const u8* from = window + source;
            if (distance <= fill) {
                CopyBehind(to, distance, length);
            } else if (fill + length <= source) {
                // Wrapped, and clear of the target.
                memcpy(to, from, length);
            } else {
                CopyBytewise(to, from, length);
            }
            out += length;
            if (out == windowEnd) {
                m_copyLength = 0;
                FLUSH_OR_RETURN(running + 2);
            }
        } else {
            if (phantom > count) FAIL();
            SAVE_STATE();
            m_copyLength = length;
            m_copySource = source;
            u32 copied = CopyMatch(running);
            if (copied == 1) return kOk;
            if (copied == 2) return kFail;
            LOAD_STATE();
            m_whole = out;
        }
    }
#undef FLUSH_OR_RETURN
#undef COPY_FAST
#undef REFILL_WORD
#undef FAIL_FAST
#undef FAIL
#undef DROP
#undef NEED
#undef LOAD_STATE
#undef SAVE_STATE
}
