/*
 * Decodes ZIP's implode method into a sliding window that is handed to the output sink whenever it
 * fills. Decode either starts a stream, reading the code length lists and building the Huffman
 * tables, or resumes one, and then runs one of four instances of Body. When the sink pauses, the
 * caller's state word says where to go on, while the window, tables, bit buffer and unfinished
 * match wait in the members. State 0 means that no stream is under way, and the tables are freed
 * then.
 */
#include "codecs/zip_legacy/zip_explode.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

// A saved state is a base plus a digit: 22 is the 4 KB variant with a literal tree, paused inside
// a match. Bases must stay multiples of 10, because Decode splits the number with / 10 and % 10.
enum : u16 {
    kStateLiteral8K = 10,
    kStateLiteral4K = 20,
    kStateRaw8K = 30,
    kStateRaw4K = 40,
    // Added to a variant's base: where it paused.
    kAfterLiteral = 1,
    kInCopy = 2,
    kFinalFlush = 3,
};

enum : u8 { kOpBase = 0, kOpExtra8 = 8, kOpEnd = 15, kOpLiteral = 16 };

// Base values of the 64 length codes (from 2 or 3) and of the 64 distance
// codes (4 KB or 8 KB spacing); only length code 63 has extra bits.
struct BaseTables {
    u16 length2[64];
    u16 length3[64];
    u16 distance4K[64];
    u16 distance8K[64];
    u16 lengthExtra[64];
    u16 distanceExtra[64];
    BaseTables() {
        // With 4 KB spacing, distance code 5 has base 321 and its 6 low bits reach 384. With 8 KB
        // spacing, code 63 has base 8065 and 7 low bits reach 8192. Length code 63 with its extra
        // byte reaches 65 + 255 = 320, or 321 from the other table.
        for (u32 code = 0; code < 64; ++code) {
            length2[code] = static_cast<u16>(code + 2);
            length3[code] = static_cast<u16>(code + 3);
            distance4K[code] = static_cast<u16>(1 + 64 * code);
            distance8K[code] = static_cast<u16>(1 + 128 * code);
            lengthExtra[code] = code == 63 ? kOpExtra8 : kOpBase;
            distanceExtra[code] = kOpBase;
        }
    }
};
const BaseTables kBases;

}  // namespace

const HuffmanOps kExplodeHuffmanOps = {kOpEnd, kOpLiteral, kOpLiteral};

ZIPExplode::ZIPExplode(EngineContext* context, void* opaque, InputBuffer* input, u32 flags,
                       GenCache* genCache, CFileCache* fileCache)
    : m_context(context), m_opaque(opaque), m_input(input), m_flags(flags), m_fill(0),
      m_unflushed(true), m_remaining(0), m_openEnded(false), m_literalTable(nullptr),
      m_lengthTable(nullptr), m_distanceTable(nullptr), m_literalBits(0), m_lengthBits(0),
      m_distanceBits(0), m_bits{0, 0, 0, 0, false}, m_copyLeft(0), m_copyDistance(0),
      m_state(nullptr) {
    memset(m_window, 0, sizeof(m_window));
    memset(m_lengths, 0, sizeof(m_lengths));
    m_sink.Bind(context, genCache, fileCache);
}

// A stream dropped while paused still holds its tables.
ZIPExplode::~ZIPExplode() { FreeTables(); }

void ZIPExplode::FreeCodeTable(HuffmanTable** table) { FreeHuffmanTable(table); }

void ZIPExplode::FreeTables() {
    FreeCodeTable(&m_literalTable);
    FreeCodeTable(&m_lengthTable);
    FreeCodeTable(&m_distanceTable);
}

// Expands a run-length list into one code length per symbol. In each byte the high four bits are
// the repeat count less one and the low four the length less one: 0x23 gives three symbols of
// length 4.
u32 ZIPExplode::ReadCodeLengths(u32* lengths, u32 expected) {
    u32 pairs;
    // A missing count byte or pair byte reads as 0xFF: the list overflows
    // or the code built from it is incomplete.
    if (!legacyzip::NextInputByte(m_input, &pairs)) pairs = 0xFF;
    ++pairs;
    u32 filled = 0;
    for (u32 i = 0; i < pairs; ++i) {
        u32 pair;
        if (!legacyzip::NextInputByte(m_input, &pair)) pair = 0xFF;
        u32 count = (pair >> 4) + 1;
        u32 length = (pair & 15) + 1;
        // Tested before the writes, so filled never passes expected and the subtraction cannot
        // wrap.
        if (count > expected - filled) return EXPLODE_BAD_LENGTH_LIST;
        for (u32 k = 0; k < count; ++k) lengths[filled++] = length;
    }
    // A list that ends early is refused like one that runs over.
    return filled == expected ? EXPLODE_OK : EXPLODE_BAD_LENGTH_LIST;
}

u32 ZIPExplode::BuildCodeTable(const u32* lengths, u32 count, u32 simple, const u16* base, const u16* extra,
                               HuffmanTable** table, u32* bits) {
    u32 result = BuildHuffmanTable(lengths, count, simple, base, extra, table, bits, kExplodeHuffmanOps);
    // Any nonzero result counts as failure, and a table built part way is released with it.
    if (result) FreeCodeTable(table);
    return result;
}

bool ZIPExplode::Flush(u16 resumeState, u32 tick) {
    *m_state = resumeState;
    // The resume state is stored before the sink is called, so a pause needs no more bookkeeping.
    // m_fill is left alone then, because ContinueFlush needs the same count.
    if (!m_sink.BeginFlush(tick, m_window, m_fill)) return false;
    m_fill = 0;
    // Until the first flush, the window bytes past the fill are not output of this stream;
    // CopyMatch is told which case holds.
    m_unflushed = false;
    return true;
}

// Reads the lists in stream order: literals if the flag asks for them, then lengths, then
// distances. The bit counts set beforehand are the table sizes asked for, and the builder gets
// their addresses.
u32 ZIPExplode::StartStream() {
    FreeTables();
    const u64 limit = m_sink.window->limit;
    m_lengthBits = 7;
    m_distanceBits = limit > 200000 ? 8 : 7;
    // The low 32 bits of the limit are the count to produce; one that reads
    // negative stands for an open-ended size: decode until the input ends.
    m_remaining = static_cast<i32>(static_cast<u32>(limit));
    m_openEnded = m_remaining < 0;
    const bool eightK = (m_flags & EXPLODE_8K_DISTANCES) != 0;
    u32 result;
    if (m_flags & EXPLODE_LITERAL_TREE) {
        m_literalBits = 9;
        result = ReadCodeLengths(m_lengths, 256);
        if (!result) result = BuildCodeTable(m_lengths, 256, 256, nullptr, nullptr, &m_literalTable, &m_literalBits);
        if (result) {
            // No tables may outlive a failed start, or a later Decode could take the stream for a
            // resumable one.
            FreeTables();
            return result;
        }
    }
    result = ReadCodeLengths(m_lengths, 64);
    // The shortest match is 3 bytes with a literal tree and 2 without, so the flag picks the
    // length bases.
    if (!result)
        result = BuildCodeTable(m_lengths, 64, 0, (m_flags & EXPLODE_LITERAL_TREE) ? kBases.length3 : kBases.length2,
                                kBases.lengthExtra, &m_lengthTable, &m_lengthBits);
    if (!result) result = ReadCodeLengths(m_lengths, 64);
    if (!result)
        result = BuildCodeTable(m_lengths, 64, 0, eightK ? kBases.distance8K : kBases.distance4K,
                                kBases.distanceExtra, &m_distanceTable, &m_distanceBits);
    if (result) FreeTables();
    return result;
}

// Returns the nonzero result of a failed start, else the window's length, whether the stream
// paused or ended.
u32 ZIPExplode::Decode(u16* state, OutputBuffer* window, u32* position) {
    m_state = state;
    m_sink.window = window;
    m_sink.position = position;
    u16 variant = static_cast<u16>(*state / 10 * 10);
    u16 digit = static_cast<u16>(*state % 10);
    // A state that does not fit, or one whose tables are gone, starts the stream afresh. The body
    // is chosen from m_flags and not from the state, so the state has to be one this object
    // stored.
    bool resuming = digit >= kAfterLiteral && digit <= kFinalFlush && variant >= kStateLiteral8K &&
                    variant <= kStateRaw4K && m_lengthTable && m_distanceTable;
    if (!resuming) {
        *state = 0;
        u32 result = StartStream();
        if (result) return result;
        // The length lists were read as whole bytes straight from the input, so the bit buffer
        // starts empty right after them.
        m_bits = Bits{0, 0, 0, 0, false};
        m_copyLeft = 0;
        m_fill = 0;
        m_unflushed = true;
    }
    const bool literalTree = (m_flags & EXPLODE_LITERAL_TREE) != 0;
    const bool eightK = (m_flags & EXPLODE_8K_DISTANCES) != 0;
    if (literalTree && eightK)
        DecodeLiteral8K();
    else if (literalTree)
        DecodeLiteral4K();
    else if (eightK)
        DecodeRaw8K();
    else
        DecodeRaw4K();
    // A paused stream keeps its tables for the next call.
    if (*state == 0) FreeTables();
    return window->windowLength;
}

void ZIPExplode::DecodeLiteral8K() { Body<true, true>(); }
void ZIPExplode::DecodeLiteral4K() { Body<true, false>(); }
void ZIPExplode::DecodeRaw8K() { Body<false, true>(); }
void ZIPExplode::DecodeRaw4K() { Body<false, false>(); }

// One decode loop for the four variants, with the differences fixed by the template arguments.
// Each pass finishes a pending match or decodes one literal or match. Bad codes and the end of the
// input leave the loop like a normal end, so what was decoded before them is still flushed.
template <bool kLiteralTree, bool k8K>
void ZIPExplode::Body() {
    const u16 base = kLiteralTree ? (k8K ? kStateLiteral8K : kStateLiteral4K) : (k8K ? kStateRaw8K : kStateRaw4K);
    const u32 tick = kLiteralTree ? (k8K ? TICK_IMPLODE_LITERAL_8K : TICK_IMPLODE_LITERAL_4K)
                                  : (k8K ? TICK_IMPLODE_PLAIN_8K : TICK_IMPLODE_PLAIN_4K);
    const u32 lowBits = k8K ? 7 : 6;
    const u32 literalBits = m_literalBits;
    const u32 lengthBits = m_lengthBits;
    const u32 distanceBits = m_distanceBits;
    const HuffmanEntry* const literals = kLiteralTree ? m_literalTable->Entries() : nullptr;
    const HuffmanEntry* const lengths = m_lengthTable->Entries();
    const HuffmanEntry* const distances = m_distanceTable->Entries();

    if (*m_state) {
        u16 digit = static_cast<u16>(*m_state - base);
        // The window handed over before the pause has to be gone before decoding overwrites it. If
        // the sink pauses again, the state is unchanged and the next call comes back here.
        if (!m_sink.ContinueFlush(m_window, m_fill)) return;
        m_fill = 0;
        m_unflushed = false;
        // Decoding had already finished, so only the last bytes were owed.
        if (digit == kFinalFlush) {
            *m_state = 0;
            return;
        }
        *m_state = 0;
    }

    // The loop works on local copies that the window writes cannot alias;
    // they go back to the members around every call that uses them.
    Bits bits = m_bits;
    InputBuffer* const input = m_input;
    u8* const work = m_window;
    u32 fill = m_fill;
    i32 remaining = m_remaining;
    const bool openEnded = m_openEnded;
    u32 copyLeft = m_copyLeft;
    u32 copyDistance = m_copyDistance;
    bool paused = false;
    // A full window goes to the caller, to resume at `where`; false when
    // that paused the stream.
    auto flushFull = [&](u16 where) -> bool {
        m_fill = fill;
        if (!Flush(static_cast<u16>(base + where), tick)) {
            paused = true;
            return false;
        }
        fill = m_fill;
        return true;
    };
    for (;;) {
        // Serves both a match cut by a pause and one set up at the bottom of the loop. CopyMatch
        // may copy less than asked, so the rest waits for another pass, after the flush if the
        // window is full.
        if (copyLeft) {
            u32 done = legacyzip::CopyMatch(work, &fill, m_unflushed, copyDistance, copyLeft);
            copyLeft -= done;
            if (fill == legacyzip::kWindowSize && !flushFull(kInCopy)) break;
            if (copyLeft) continue;
        }
        // The count can go below zero, since a match is subtracted whole.
        if (!openEnded && remaining <= 0) break;
        bits.Refill(input);
        const u32 isLiteral = static_cast<u32>(bits.buffer) & 1;
        bits.Drop(1);
        if (isLiteral) {
            u32 byte;
            if (kLiteralTree) {
                const HuffmanEntry* entry = bits.Decode(literals, literalBits);
                if (entry->op != kOpLiteral) break;
                byte = entry->value;
            } else {
                byte = static_cast<u32>(bits.buffer) & 0xFF;
                bits.Drop(8);
            }
            // Tested before the byte is stored, so bits taken from beyond the input never become
            // output.
            if (bits.PastEnd()) break;
            work[fill++] = static_cast<u8>(byte);
            if (!openEnded) --remaining;
            if (fill == legacyzip::kWindowSize && !flushFull(kAfterLiteral)) break;
            continue;
        }
        // The low distance bits come first, then the distance code, then the length code. With 4
        // KB spacing, low bits 5 and distance code 2 give 129 + 5 = 134.
        const u32 low = static_cast<u32>(bits.buffer) & ((1u << lowBits) - 1);
        bits.Drop(lowBits);
        bits.Refill(input);
        const HuffmanEntry* distance = bits.Decode(distances, distanceBits);
        if (distance->op != kOpBase) break;
        bits.Refill(input);
        const HuffmanEntry* length = bits.Decode(lengths, lengthBits);
        if (length->op != kOpBase && length->op != kOpExtra8) break;
        u32 copyLength = length->value;
        if (length->op == kOpExtra8) {
            copyLength += static_cast<u32>(bits.buffer) & 0xFF;
            bits.Drop(8);
        }
        if (bits.PastEnd()) break;
        const u32 from = distance->value + low;
        if (!openEnded) remaining -= static_cast<i32>(copyLength);
        // The 8 spare bytes hold the overshoot of the word copy. A match of 10 at fill 100 from
        // distance 20 writes bytes 100 to 115 but moves fill to 110.
        if (from <= fill && fill + copyLength + 8 <= legacyzip::kWindowSize) {
            // Inside the window's bytes so far, ending short of its end: a
            // plain forward copy, by words where they cannot overlap (the few
            // bytes written past the copy's end are rewritten before any
            // read: the longest distance is far below the window's size).
            u8* out = work + fill;
            const u8* source = out - from;
            fill += copyLength;
            if (from >= 8) {
                u8* const end = work + fill;
                do {
                    u64 word;
                    memcpy(&word, source, 8);
                    memcpy(out, &word, 8);
                    out += 8;
                    source += 8;
                } while (out < end);
            } else {
                // A distance below 8 overlaps its own output and must go byte by byte: distance 1
                // repeats the last byte.
                for (u32 i = 0; i < copyLength; ++i) out[i] = source[i];
            }
            continue;
        }
        // The match reaches back past the window's start or ends too near its end; the top of the
        // loop copies it in parts.
        copyDistance = from;
        copyLeft = copyLength;
    }
    // Read-ahead goes back to the input on a pause as well as at the end, before the bit buffer is
    // saved, so that the two agree.
    bits.GiveBack(input);
    m_bits = bits;
    m_remaining = remaining;
    m_copyLeft = copyLeft;
    m_copyDistance = copyDistance;
    // Flush has already stored the state and left m_fill for ContinueFlush.
    if (paused) return;
    m_fill = fill;
    // A pause here keeps the final-flush digit, so the next call delivers the rest without
    // decoding again.
    if (!Flush(base + kFinalFlush, tick)) return;
    *m_state = 0;
}
