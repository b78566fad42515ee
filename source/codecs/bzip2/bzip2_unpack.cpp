/*
 * Decodes bzip2 data on demand from an input handler into the caller's buffer. Read refills the
 * handle's input buffer and runs Decompress, which alternates between DecodeBlock, which turns the
 * bit stream into a block and links it for the inverse transform, and RunOutput, which walks those
 * links and expands the final run lengths. Everything that outlives a call sits in
 * BZIP2DecodeState, so either stage can stop at an empty input or a full output and go on later.
 * Open comes first, Close gives the memory back, and ResetStream readies the same handle for
 * another stream.
 */
#include "codecs/bzip2/bzip2_unpack.h"

#include <cstdint>
#include <cstring>

#include "codecs/bzip2/bzip2_tables.h"
#include "codecs/decoder.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/input_handler.h"

namespace {

const u32 kMaxGroups = 6;
// 256 byte values at most, plus two: symbols 0 and 1 are run digits, 2 to 256 stand for list
// places 1 to 255, and 257 ends the block.
const u32 kMaxAlpha = 258;
// A selector serves 50 symbols, so the largest block of 900,000 bytes needs about 900,000 / 50 =
// 18,000 of them; the list has room for two more.
const u32 kMaxSelectors = 18002;
const u32 kMaxCodeLength = 20;
// Codes of up to 10 bits are resolved by one lookup in 1,024 entries; longer ones fall back to the
// walk over the limits.
const u32 kFastBits = 10;
const u16 kFastLong = 0xFFFE;  // code longer than the fast table's bits
const u16 kFastBad = 0xFFFF;   // code that leads out of the symbol list

// PHASE_IDLE is entered at the end of a stream; from then on Decompress answers a sequence error
// until RestartDecoder sets PHASE_DECODE again.
enum Phase : u32 { PHASE_DECODE = 0, PHASE_OUTPUT = 1, PHASE_IDLE = 2 };

// Internal results of the block reader besides the statuses.
enum BlockResult : i32 { NEED_INPUT = 0, BLOCK_READY = 1, STREAM_END = 2, END_OF_BLOCK = 3, GO_SLOW = 4 };

// Resume points of the block reader: one per bit read.
enum Resume : u32 {
    R_STREAM_START = 0,
    R_SIG_B, R_SIG_Z, R_SIG_H, R_SIG_DIGIT,
    // DecodeBlock leaves this point behind after each finished block, so its next call goes
    // straight to the next block's marker without expecting a signature.
    R_BLOCK_START,
    R_MAGIC_1, R_MAGIC_2, R_MAGIC_3, R_MAGIC_4, R_MAGIC_5, R_MAGIC_6,
    R_BLOCK_CRC, R_RANDOMISED, R_ORIGIN, R_INUSE16, R_INUSE_ROW,
    R_GROUPS, R_SELECTORS, R_SELECTOR_BIT,
    R_LENGTH_START, R_LENGTH_BIT_1, R_LENGTH_BIT_2,
    R_SYMBOL_FIRST, R_SYMBOL_BIT,
    R_END_2, R_END_3, R_END_4, R_END_5, R_END_6, R_END_CRC,
};

// Decoding tables of one Huffman code. A prefix of length l is a complete code once it is not
// above limit[l]; prefix minus base[l] then indexes perm. MakeDecodeTables fills them for each
// block.
struct HuffmanGroup {
    i32 limit[kMaxCodeLength + 2];  // largest code of each length, as the canonical walk sees it
    i32 base[kMaxCodeLength + 2];   // code minus base = index into perm
    u16 perm[kMaxAlpha];            // symbols by code order
    u16 fast[1u << kFastBits];      // (length << 9) | symbol, kFastLong or kFastBad
    u32 minLength;
    u32 maxLength;
};

}  // namespace

// The whole decoder state, allocated as one zeroed piece by InitDecoder. The block buffers at its
// end are separate allocations owned by it and released by EndDecoder.
struct BZIP2DecodeState {
    u32 phase;
    u32 resume;
    // Only the low bitCount bits are still to be read; whatever stands above them was consumed
    // already, and readers must mask it off.
    u64 bits;
    u32 bitCount;
    u32 mode;
    u8 small;
    u8 randomised;
    u8 runActive;
    u32 blockSize100k;
    u32 buffersFor100k;  // block size the buffers were allocated for (0: none)
    u32 blockNumber;
    u32 storedBlockCrc;
    u32 computedBlockCrc;
    u32 storedCombinedCrc;
    u32 computedCombinedCrc;
    i32 origin;
    u8 inUse[256];
    u8 seqToUnseq[256];
    u32 inUseCount;
    u32 inUse16;
    u8 selectorMtf[kMaxSelectors];
    u8 selector[kMaxSelectors];
    u32 selectorCount;
    u32 groupCount;
    u8 lengths[kMaxGroups][kMaxAlpha];
    HuffmanGroup groups[kMaxGroups];
    u8 mtf[256];  // byte values, most recent first
    // How often each byte value occurs in the block. The counts add up to blockLength, which
    // FinishBlockTables needs to give every position a link of its own.
    i32 unzftab[256];
    i32 cftab[257];
    // Saved locals of the block reader.
    u32 value;
    // The loop counters i, j and t live here and not on the stack because the block reader returns
    // from inside those loops when the input runs dry and later jumps back in.
    u32 i;
    u32 j;
    u32 t;
    u32 alphaSize;
    u32 current;
    u32 nextGroup;
    u32 groupPosition;
    const HuffmanGroup* group;
    u32 codeLength;
    i32 code;
    u32 runLength;
    u32 runWeight;
    u32 blockLength;
    u32 blockMax;
    // Output stage.
    u32 tPos;
    // Bytes fetched from the block so far, counting the one waiting in k0. It starts at 1, so the
    // block is used up when it reaches blockLength + 1.
    u32 used;
    // Copies of outByte still owed to the output; above zero between calls when a run did not fit
    // in the caller's buffer.
    u32 outLength;
    u8 outByte;
    // The byte fetched last but not yet emitted; it must be compared with its successor to detect
    // a run.
    u32 k0;
    i32 randomToGo;
    u32 randomIndex;
    // Block buffers: tt (normal memory) or ll16 + ll4 (small memory).
    u32* tt;
    // Links of 20 bits, split into 16 and 4: two and a half bytes an entry against four in tt. 20
    // bits reach 1,048,575, enough for the 900,000 positions of the largest block.
    u16* ll16;
    u8* ll4;
};

namespace {

// The product is formed in 64 bits, so a large count and size cannot wrap into a small allocation;
// non-positive arguments and totals above 0x7FFFFFFF give null.
void* AllocAdapter(void*, i32 count, i32 size) {
    u64 bytes = static_cast<u64>(static_cast<u32>(count)) * static_cast<u32>(size);
    if (count <= 0 || size <= 0 || bytes > 0x7FFFFFFFu) return nullptr;
    return EngineAlloc(static_cast<u32>(bytes));
}

void FreeAdapter(void*, void* block) { EngineFree(block); }

// Counts one consumed byte in the split 64-bit total, carrying into the high half when the low
// half wraps to zero.
inline void CountIn(BZIP2Stream* z) {
    if (++z->totalInLow == 0) ++z->totalInHigh;
}

// Takes n (1..32) bits, most significant first; false when the input ran dry
// (the bits gathered so far stay buffered).
inline bool GetBits(BZIP2Stream* z, BZIP2DecodeState* s, u32 n, u32* out) {
    // Whole bytes are added until n bits are there. With n at most 32, no more than 31 + 8 = 39
    // bits are held here, well inside the 64-bit buffer.
    while (s->bitCount < n) {
        // Nothing is taken off bitCount on this path, so the same request can be repeated once
        // more input has arrived.
        if (z->availIn == 0) return false;
        s->bits = (s->bits << 8) | *z->nextIn++;
        --z->availIn;
        CountIn(z);
        s->bitCount += 8;
    }
    *out = static_cast<u32>((s->bits >> (s->bitCount - n)) & ((static_cast<u64>(1) << n) - 1));
    s->bitCount -= n;
    return true;
}

// Stores a link of up to 20 bits; a larger value would spill into the neighbour's half byte. Odd
// entries use the upper half of their shared byte: for i = 5 and 0x2ABCD, ll16[5] becomes 0xABCD
// and the upper half of ll4[2] becomes 2.
inline void SetLL(BZIP2DecodeState* s, u32 i, u32 value) {
    s->ll16[i] = static_cast<u16>(value & 0xFFFF);
    u8 high = static_cast<u8>(value >> 16);
    if (i & 1)
        s->ll4[i >> 1] = static_cast<u8>((s->ll4[i >> 1] & 0x0F) | (high << 4));
    else
        s->ll4[i >> 1] = static_cast<u8>((s->ll4[i >> 1] & 0xF0) | high);
}

// The shift (i << 2) & 4 is 4 for an odd entry and 0 for an even one, matching the halves SetLL
// writes.
inline u32 GetLL(const BZIP2DecodeState* s, u32 i) {
    return s->ll16[i] | ((static_cast<u32>(s->ll4[i >> 1] >> ((i << 2) & 4)) & 0x0F) << 16);
}

// Gives the bit to flip in the next byte of a randomised block, so it must be called exactly once
// per byte, in output order. A distance of 5 yields 0, 0, 0, 1, 0 before the next distance is
// loaded: the flip comes when the count has dropped to 1.
inline u32 RandomMask(BZIP2DecodeState* s) {
    if (s->randomToGo == 0) {
        s->randomToGo = kBZIP2RandomDistances[s->randomIndex];
        // The table has 512 entries; the mask wraps the index back to the first.
        s->randomIndex = (s->randomIndex + 1) & 511;
    }
    --s->randomToGo;
    return s->randomToGo == 1 ? 1 : 0;
}

// Moves list[n] to the front, the entries before it one place back. Up to 16
// places go by machine words, each shifted a byte and its low byte taken
// from the word below (the moved entry for the first).
inline u8 MoveToFront(u8* list, u32 n) {
    // Saved before anything moves, since the shift overwrites this place.
    const u8 unit = list[n];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Below 16 the word path touches only the first 16 bytes of the list, because it rewrites
    // whole words and not just the n + 1 bytes concerned.
    if (n < 16) {
        using Word = uintptr_t;
        const u32 kWord = sizeof(Word);
        u32 top = n / kWord;
        u8* at = list + top * kWord;
        Word word;
        memcpy(&word, at, kWord);
        // The words are handled from the top down, so the byte just below is read before its own
        // word is shifted.
        Word below = top ? at[-1] : unit;
        // The bytes above n stay.
        const Word kept = (~static_cast<Word>(0) << 8) << (8 * (n % kWord));
        // With n = 10 and 8-byte words, top is 1 and kept covers list[11] to list[15], which stay;
        // list[8] to list[10] receive their lower neighbours. The mask is built with two shifts
        // because a single one by 64 bits, due when n is the last byte of a word, would be
        // undefined.
        word = (((word << 8) | below) & ~kept) | (word & kept);
        memcpy(at, &word, kWord);
        while (top-- > 0) {
            at -= kWord;
            memcpy(&word, at, kWord);
            below = top ? at[-1] : unit;
            word = (word << 8) | below;
            memcpy(at, &word, kWord);
        }
        return unit;
    }
#endif
    // Used for the farther places, and for every place on hosts that are not little-endian, where
    // a shift would move the bytes the other way.
    memmove(list + 1, list, n);
    list[0] = unit;
    return unit;
}

}  // namespace

// A resume point: remember where we are, then read; without input, return
// and come back to the same read.
#define BZ_NEED(label, dest, n)                             \
    s->resume = label;                                      \
    [[fallthrough]];                                        \
    case label:                                             \
        if (!GetBits(z, s, (n), &(dest))) return NEED_INPUT;

// Creates a handle over `input`, which it keeps but does not own. The preset bytes, for example
// ones the caller has already read from the input, are decoded before anything is fetched from it.
// On failure the result is null and the reason is in `status`, which may itself be null.
BZIP2ReadHandle* BZIP2Unpack::Open(i32* status, CInputHandler* input, i32 verbosity, u32 small, const u8* preset,
                                   i32 presetCount) {
    i32 dummy;
    if (!status) status = &dummy;
    *status = BZIP2_OK;
    if (!input || small > 1 || (!preset && presetCount != 0) || presetCount < 0 ||
        presetCount > BZIP2ReadHandle::kInputSize) {
        *status = BZIP2_PARAM_ERROR;
        return nullptr;
    }
    BZIP2ReadHandle* handle = static_cast<BZIP2ReadHandle*>(EngineAlloc(sizeof(BZIP2ReadHandle)));
    if (!handle) {
        *status = BZIP2_MEM_ERROR;
        return nullptr;
    }
    // The zeroes matter: they leave the handle neither writing nor initialised, with no decoder
    // state and no earlier failure recorded.
    memset(handle, 0, sizeof(*handle));
    handle->input = input;
    if (presetCount > 0) memcpy(handle->buffer, preset, static_cast<size_t>(presetCount));
    handle->bufferCount = presetCount;
    handle->stream.allocate = AllocAdapter;
    handle->stream.release = FreeAdapter;
    // The verbosity travels as the allocator's opaque pointer, which both adapters ignore.
    handle->stream.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(verbosity));
    // The allocation hooks must be set by now, as the decoder state is allocated through them.
    i32 result = InitDecoder(&handle->stream, verbosity, small);
    if (result != BZIP2_OK) {
        EngineFree(handle);
        *status = result;
        return nullptr;
    }
    handle->stream.nextIn = handle->buffer;
    handle->stream.availIn = static_cast<u32>(presetCount);
    handle->initialised = 1;
    return handle;
}

// Allocates the state and fixes its mode from m_mode. The block buffers are not allocated here,
// because their size is only known once the stream's signature has been read.
i32 BZIP2Unpack::InitDecoder(BZIP2Stream* stream, i32 verbosity, u32 small) {
    if (!stream || verbosity < 0 || verbosity > 4 || small > 1) return BZIP2_PARAM_ERROR;
    BZIP2DecodeState* s =
        static_cast<BZIP2DecodeState*>(stream->allocate(stream->opaque, sizeof(BZIP2DecodeState), 1));
    if (!s) return BZIP2_MEM_ERROR;
    // Null buffers and a zero buffersFor100k are what AllocateBlockBuffers and EndDecoder rely on
    // to tell that nothing has been allocated yet.
    memset(s, 0, sizeof(*s));
    s->small = static_cast<u8>(small);
    s->mode = m_mode;
    stream->state = s;
    RestartDecoder(stream);
    return BZIP2_OK;
}

// Puts the state at the start of a stream. Block buffers and their recorded size are kept on
// purpose, so a following stream of the same or a smaller block size reuses them.
void BZIP2Unpack::RestartDecoder(BZIP2Stream* stream) {
    BZIP2DecodeState* s = stream->state;
    stream->totalInLow = stream->totalInHigh = 0;
    stream->totalOutLow = stream->totalOutHigh = 0;
    s->phase = PHASE_DECODE;
    s->resume = R_STREAM_START;
    // Bits left over from the previous stream are dropped with the rest; they would otherwise be
    // read as the new signature.
    s->bits = 0;
    s->bitCount = 0;
    s->blockNumber = 0;
    s->storedCombinedCrc = 0;
    s->computedCombinedCrc = 0;
}

// Releases each buffer that exists, then the state itself, whose pointer is cleared so that a
// second call does nothing.
void BZIP2Unpack::EndDecoder(BZIP2Stream* stream) {
    BZIP2DecodeState* s = stream->state;
    if (!s) return;
    if (s->tt) stream->release(stream->opaque, s->tt);
    if (s->ll16) stream->release(stream->opaque, s->ll16);
    if (s->ll4) stream->release(stream->opaque, s->ll4);
    stream->release(stream->opaque, s);
    stream->state = nullptr;
}

bool BZIP2Unpack::AllocateBlockBuffers(BZIP2Stream* stream) {
    BZIP2DecodeState* s = stream->state;
    // Larger buffers serve smaller blocks too, so only growth reallocates.
    if (s->buffersFor100k >= s->blockSize100k) return true;
    // A later stream (after a reset) may declare a larger block than the
    // buffers hold: they grow, never overflow.
    if (s->tt) stream->release(stream->opaque, s->tt);
    if (s->ll16) stream->release(stream->opaque, s->ll16);
    if (s->ll4) stream->release(stream->opaque, s->ll4);
    s->tt = nullptr;
    s->ll16 = nullptr;
    s->ll4 = nullptr;
    // Cleared before the new allocations: if one fails, the next attempt starts over instead of
    // trusting buffers that are not there, and EndDecoder still releases the one that succeeded.
    s->buffersFor100k = 0;
    // A block size of 9 gives 900,000 entries: 3,600,000 bytes for tt, or 1,800,000 for ll16 plus
    // 450,000 for ll4.
    i32 entries = static_cast<i32>(100000 * s->blockSize100k);
    if (s->small) {
        s->ll16 = static_cast<u16*>(stream->allocate(stream->opaque, entries, sizeof(u16)));
        s->ll4 = static_cast<u8*>(stream->allocate(stream->opaque, (entries + 1) / 2, 1));
        if (!s->ll16 || !s->ll4) return false;
    } else {
        s->tt = static_cast<u32*>(stream->allocate(stream->opaque, entries, sizeof(u32)));
        if (!s->tt) return false;
    }
    s->buffersFor100k = s->blockSize100k;
    return true;
}

// Lists the byte values in use in ascending order. If only 97 and 99 occur, seqToUnseq starts with
// 97, 99 and inUseCount is 2; DecodeBlock takes this list as the initial move-to-front order.
void BZIP2Unpack::MakeSymbolMap(BZIP2DecodeState* s) {
    s->inUseCount = 0;
    for (u32 i = 0; i < 256; ++i)
        if (s->inUse[i]) s->seqToUnseq[s->inUseCount++] = static_cast<u8>(i);
}

// Builds the tables of one group from its code lengths, each of which must be within 1 to 20.
// Lengths 2, 1, 3, 3 for symbols 0 to 3 give perm = 1, 0, 2, 3, limits 0, 2, 7 and bases 0, 1, 4
// for lengths 1 to 3. The code 110 is 6: above limit[1] and limit[2] as 1 and 3, within limit[3],
// and 6 - 4 = 2 leads to perm[2], symbol 2.
void BZIP2Unpack::MakeDecodeTables(BZIP2DecodeState* s, u32 groupIndex) {
    HuffmanGroup* g = &s->groups[groupIndex];
    const u8* length = s->lengths[groupIndex];
    u32 alphaSize = s->alphaSize;
    u32 minLength = 32, maxLength = 0;
    for (u32 i = 0; i < alphaSize; ++i) {
        if (length[i] > maxLength) maxLength = length[i];
        if (length[i] < minLength) minLength = length[i];
    }
    g->minLength = minLength;
    g->maxLength = maxLength;

    // Canonical codes: by length, then by symbol.
    u32 p = 0;
    for (u32 l = minLength; l <= maxLength; ++l)
        for (u32 i = 0; i < alphaSize; ++i)
            if (length[i] == l) g->perm[p++] = static_cast<u16>(i);
    for (; p < kMaxAlpha; ++p) g->perm[p] = 0;

    i32 below[kMaxCodeLength + 3] = {};  // symbols shorter than each length
    // Counted one place up, so that after the running sum below[l] holds the symbols shorter than
    // l and below[l + 1] - below[l] those of length l.
    for (u32 i = 0; i < alphaSize; ++i) ++below[length[i] + 1];
    for (u32 l = 1; l < kMaxCodeLength + 3; ++l) below[l] += below[l - 1];
    for (u32 l = 0; l < kMaxCodeLength + 2; ++l) {
        g->limit[l] = 0;
        g->base[l] = 0;
    }
    i32 code = 0;
    // `code` is the first code of length l on entry; adding the number of codes of that length
    // gives one past the last. A length without codes gets a limit just under its first code, so
    // the walk passes over it.
    for (u32 l = minLength; l <= maxLength; ++l) {
        code += below[l + 1] - below[l];
        g->limit[l] = code - 1;
        g->base[l] = (l == minLength ? 0 : ((g->limit[l - 1] + 1) << 1)) - below[l];
        code <<= 1;
    }

    // The fast table: the same walk as the bit-by-bit decoder, over every
    // value of the first kFastBits bits.
    for (u32 v = 0; v < (1u << kFastBits); ++v) {
        u16 entry = kFastLong;
        for (u32 l = minLength; l <= kFastBits; ++l) {
            // In the example above, v = 1101010101 in binary has the prefixes 1, 3 and 6; the
            // third matches, and the entry becomes (3 << 9) | 2 = 1538. All 128 values starting
            // with 110 get this entry. The largest possible entry, (10 << 9) | 257 = 5377, stays
            // far below the two special marks.
            i32 prefix = static_cast<i32>(v >> (kFastBits - l));
            if (prefix <= g->limit[l]) {
                i32 index = prefix - g->base[l];
                entry = (index < 0 || static_cast<u32>(index) >= alphaSize)
                            ? kFastBad
                            : static_cast<u16>((l << 9) | g->perm[index]);
                break;
            }
        }
        g->fast[v] = entry;
    }
}

// Finds the byte value whose range of sorted positions holds `position`, halving 256 values eight
// times. The result satisfies cumulative[low] <= position < cumulative[low + 1], so values that do
// not occur are skipped: with starts 0, 3 and 5 for three neighbouring values, position 3 gives
// the second.
u32 BZIP2Unpack::FindCumulative(u32 position, const i32* cumulative) {
    u32 low = 0, high = 256;
    do {
        u32 middle = (low + high) >> 1;
        if (static_cast<i32>(position) >= cumulative[middle])
            low = middle;
        else
            high = middle;
    } while (high - low != 1);
    return low;
}

// One symbol of the block's symbol stream: run lengths, move-to-front and the
// block's bytes.
i32 BZIP2Unpack::TakeSymbol(BZIP2DecodeState* s, u32 symbol) {
    // Run digits carry weights 1, 2, 4 and so on; symbol 0 adds the weight once and symbol 1
    // twice. The digits 0, 1 make 1 + 4 = 5, and 1, 0 make 2 + 2 = 4.
    if (symbol <= 1) {
        if (!s->runActive) {
            s->runActive = 1;
            s->runLength = 0;
            s->runWeight = 1;
        }
        // Allows 21 digits at most, which keeps runLength at or below 4,194,302, far from
        // overflowing.
        if (s->runWeight >= 2 * 1024 * 1024) return BZIP2_DATA_ERROR;
        s->runLength += s->runWeight << symbol;
        s->runWeight <<= 1;
        return 0;
    }
    // The first symbol that is not a digit closes the run. It is written before that symbol is
    // looked at, since the block end may follow a run directly.
    if (s->runActive) {
        s->runActive = 0;
        u8 byte = s->mtf[0];
        u32 run = s->runLength;
        if (static_cast<u64>(s->blockLength) + run > s->blockMax) return BZIP2_DATA_ERROR;
        s->unzftab[byte] += static_cast<i32>(run);
        // In the small layout just ll16 is filled here; ll4 receives its contents when
        // FinishBlockTables stores the links.
        if (s->small) {
            u16* out = s->ll16 + s->blockLength;
            for (u32 k = 0; k < run; ++k) out[k] = byte;
        } else {
            u32* out = s->tt + s->blockLength;
            for (u32 k = 0; k < run; ++k) out[k] = byte;
        }
        s->blockLength += run;
    }
    if (symbol == s->alphaSize - 1) return END_OF_BLOCK;
    if (s->blockLength >= s->blockMax) return BZIP2_DATA_ERROR;
    // Symbol 2 means list place 1: a repeat of the front byte, place 0, is expressed by run digits
    // instead.
    u8 byte = MoveToFront(s->mtf, symbol - 1);
    ++s->unzftab[byte];
    if (s->small)
        s->ll16[s->blockLength++] = byte;
    else
        s->tt[s->blockLength++] = byte;
    return 0;
}

// Decodes symbols while at least 20 bits can be had without pausing; hands
// the rest to the bit-by-bit reader. The bit buffer is a machine word, refilled
// by one load of a word's bytes while that many remain; the run, move-to-front
// and block state stay in locals until the loop ends.
template <bool kSmall>
i32 BZIP2Unpack::DecodeSymbolsFast(BZIP2Stream* z) {
    using Word = uintptr_t;
    const u32 kWordBits = sizeof(Word) * 8;
    BZIP2DecodeState* s = z->state;
    // On a 32-bit host the 64-bit bit buffer may hold more than a word; narrowing it would lose
    // bits, so the bit-by-bit reader uses some up first.
    if (s->bitCount > kWordBits) return GO_SLOW;
    Word bits = static_cast<Word>(s->bits);
    u32 count = s->bitCount;
    const u8* in = z->nextIn;
    u32 avail = z->availIn;
    const HuffmanGroup* g = s->group;
    u32 groupLeft = s->groupPosition;
    u32 nextGroup = s->nextGroup;
    const u32 selectorCount = s->selectorCount;
    const u32 alphaSize = s->alphaSize;
    u32 length = s->blockLength;
    const u32 blockMax = s->blockMax;
    bool run = s->runActive != 0;
    u32 runLength = s->runLength;
    u32 runWeight = s->runWeight;
    u8* const mtf = s->mtf;
    i32* const counts = s->unzftab;
    u32* const tt = s->tt;
    u16* const ll16 = s->ll16;
    i32 result = GO_SLOW;
    for (;;) {
        // With 20 bits at hand the longest code fits, so nothing below this refill has to check
        // for input.
        if (count < kMaxCodeLength) {
            if (avail >= sizeof(Word)) {
                // Whole bytes up to a word: 24 or more bits (56 or more on a
                // 64-bit host).
                u32 take = (kWordBits - 1 - count) >> 3;
                // The load reads a full word but only `take` bytes of it count as consumed, which
                // is why a whole word must be available. With 19 bits held on a 64-bit host, take
                // is (63 - 19) >> 3 = 5, giving 59 bits. It lies between 1 and 7 there, so neither
                // shift reaches the word's width.
                Word next;
                memcpy(&next, in, sizeof(Word));
                next = sizeof(Word) == 8 ? static_cast<Word>(__builtin_bswap64(next))
                                         : static_cast<Word>(__builtin_bswap32(static_cast<u32>(next)));
                bits = (bits << (take * 8)) | (next >> (kWordBits - take * 8));
                in += take;
                avail -= take;
                count += take * 8;
            } else {
                while (count <= kWordBits - 8 && avail) {
                    bits = (bits << 8) | *in++;
                    --avail;
                    count += 8;
                }
                // Leaves with GO_SLOW before any selector or group count is touched, so the
                // bit-by-bit reader finds no half-taken symbol.
                if (count < kMaxCodeLength) break;
            }
        }
        // Each selector names the table for the next 50 symbols; running out of selectors before
        // the block end is a data error.
        if (groupLeft == 0) {
            if (nextGroup >= selectorCount) {
                result = BZIP2_DATA_ERROR;
                break;
            }
            g = &s->groups[s->selector[nextGroup++]];
            groupLeft = 50;
        }
        --groupLeft;
        // The next 20 bits without consuming them; the mask removes old bits above. The top 10 of
        // them index the fast table.
        u32 peek = static_cast<u32>(bits >> (count - kMaxCodeLength)) & ((1u << kMaxCodeLength) - 1);
        u16 entry = g->fast[peek >> (kMaxCodeLength - kFastBits)];
        u32 codeLength, symbol;
        if (entry < kFastLong) {
            codeLength = entry >> 9;
            symbol = entry & 511;
        } else if (entry == kFastBad) {
            result = BZIP2_DATA_ERROR;
            break;
        } else {
            // The fast table has already ruled out lengths up to 10, so the walk starts at 11, or
            // at the shortest code if that is longer.
            u32 l = g->minLength > kFastBits ? g->minLength : kFastBits + 1;
            for (; l <= kMaxCodeLength; ++l) {
                i32 prefix = static_cast<i32>(peek >> (kMaxCodeLength - l));
                if (prefix <= g->limit[l]) break;
            }
            if (l > kMaxCodeLength) {
                result = BZIP2_DATA_ERROR;
                break;
            }
            i32 index = static_cast<i32>(peek >> (kMaxCodeLength - l)) - g->base[l];
            if (index < 0 || static_cast<u32>(index) >= alphaSize) {
                result = BZIP2_DATA_ERROR;
                break;
            }
            codeLength = l;
            symbol = g->perm[index];
        }
        // Only now are bits consumed, and just as many as the code had; codeLength is at most 20,
        // so count cannot fall below zero.
        count -= codeLength;

        // The symbol: a run digit, the block end, or a move-to-front index.
        if (symbol <= 1) {
            if (!run) {
                run = true;
                runLength = 0;
                runWeight = 1;
            }
            if (runWeight >= 2 * 1024 * 1024) {
                result = BZIP2_DATA_ERROR;
                break;
            }
            runLength += runWeight << symbol;
            runWeight <<= 1;
            continue;
        }
        if (run) {
            run = false;
            const u8 byte = mtf[0];
            if (static_cast<u64>(length) + runLength > blockMax) {
                result = BZIP2_DATA_ERROR;
                break;
            }
            counts[byte] += static_cast<i32>(runLength);
            if (kSmall) {
                for (u32 k = 0; k < runLength; ++k) ll16[length + k] = byte;
            } else {
                for (u32 k = 0; k < runLength; ++k) tt[length + k] = byte;
            }
            length += runLength;
        }
        if (symbol == alphaSize - 1) {
            result = END_OF_BLOCK;
            break;
        }
        if (length >= blockMax) {
            result = BZIP2_DATA_ERROR;
            break;
        }
        const u8 byte = MoveToFront(mtf, symbol - 1);
        ++counts[byte];
        if (kSmall)
            ll16[length++] = byte;
        else
            tt[length++] = byte;
    }
    // Reached on every way out of the loop: the locals go back to the state and the stream, so the
    // bit-by-bit reader goes on at exactly this bit. The byte total is advanced by what was taken
    // from the input, including bits that are still buffered.
    u64 total = (static_cast<u64>(z->totalInHigh) << 32 | z->totalInLow) + (z->availIn - avail);
    z->totalInLow = static_cast<u32>(total);
    z->totalInHigh = static_cast<u32>(total >> 32);
    z->nextIn = in;
    z->availIn = avail;
    s->bits = bits;
    s->bitCount = count;
    s->group = g;
    s->groupPosition = groupLeft;
    s->nextGroup = nextGroup;
    s->blockLength = length;
    s->runActive = run ? 1 : 0;
    s->runLength = runLength;
    s->runWeight = runWeight;
    return result;
}

// Prepares a complete block for output by linking each position to the one that follows it in the
// original text, then fetches the first byte into k0. In the normal layout, the bytes n n b a a a
// with origin 3 get starts 0, 3 and 4 for a, b and n; following the links from tt[3] visits
// entries 2, 5, 1, 4, 0, 3 and spells b a n a n a.
i32 BZIP2Unpack::FinishBlockTables(BZIP2DecodeState* s) {
    i32 n = static_cast<i32>(s->blockLength);
    // DecodeBlock could only hold the origin against the declared block size; the real length is
    // known now. An empty block always fails here.
    if (s->origin < 0 || s->origin >= n) return BZIP2_DATA_ERROR;
    for (u32 i = 0; i < 256; ++i)
        if (s->unzftab[i] < 0 || s->unzftab[i] > n) return BZIP2_DATA_ERROR;
    s->cftab[0] = 0;
    for (u32 i = 1; i <= 256; ++i) {
        s->cftab[i] = s->cftab[i - 1] + s->unzftab[i - 1];
        if (s->cftab[i] < 0 || s->cftab[i] > n) return BZIP2_DATA_ERROR;
    }
    // A working copy that advances as positions are handed out; cftab itself must stay unchanged
    // for FindCumulative.
    i32 next[256];
    memcpy(next, s->cftab, sizeof(next));
    s->randomToGo = 0;
    s->randomIndex = 0;
    s->outLength = 0;
    // All ones is the CRC's start value; Decompress inverts the result before comparing it.
    s->computedBlockCrc = 0xFFFFFFFFu;
    if (s->small) {
        for (i32 i = 0; i < n; ++i) {
            u8 unit = static_cast<u8>(s->ll16[i]);
            SetLL(s, static_cast<u32>(i), static_cast<u32>(next[unit]++));
        }
        // Turn the backward links of the origin's cycle into forward ones.
        u32 i = static_cast<u32>(s->origin);
        u32 j = GetLL(s, i);
        // Reverses the links in place, one step at a time. Every position was given a distinct
        // target, so the walk is a cycle and must come back to the origin, where it ends.
        do {
            u32 following = GetLL(s, j);
            SetLL(s, j, i);
            i = j;
            j = following;
        } while (i != static_cast<u32>(s->origin));
        s->tPos = static_cast<u32>(s->origin);
        s->k0 = FindCumulative(s->tPos, s->cftab);
        s->tPos = GetLL(s, s->tPos);
    } else {
        u32* tt = s->tt;
        for (i32 i = 0; i < n; ++i) {
            // Masked because an earlier step may already have put a link in the upper 24 bits of
            // this entry; the byte stays in the low 8.
            u8 unit = static_cast<u8>(tt[i] & 0xFF);
            tt[next[unit]++] |= static_cast<u32>(i) << 8;
        }
        // The entry at the origin only says where the text starts. The entry it points to holds
        // the first byte and the link to the second.
        s->tPos = tt[s->origin] >> 8;
        s->tPos = tt[s->tPos];
        s->k0 = s->tPos & 0xFF;
        s->tPos >>= 8;
    }
    // The first byte draws from the random sequence like the later ones in BZ_FETCH; leaving it
    // out would shift every flip by one.
    if (s->randomised) s->k0 ^= RandomMask(s);
    s->used = 1;
    return 0;
}

// Reads one block, or the end of the stream, as a resumable routine: each BZ_NEED records its own
// case label, so after NEED_INPUT the next call jumps back to the same read. Any value needed
// across a BZ_NEED must therefore be kept in the state; locals are confined to scopes without a
// read.
i32 BZIP2Unpack::DecodeBlock(BZIP2Stream* z) {
    BZIP2DecodeState* s = z->state;
    switch (s->resume) {
        case R_STREAM_START:
            if (s->mode == BZIP2_MODE_STANDARD) {
                BZ_NEED(R_SIG_B, s->value, 8)
                if (s->value != 'B') return BZIP2_DATA_ERROR_MAGIC;
                BZ_NEED(R_SIG_Z, s->value, 8)
                if (s->value != 'Z') return BZIP2_DATA_ERROR_MAGIC;
                BZ_NEED(R_SIG_H, s->value, 8)
                if (s->value != 'h') return BZIP2_DATA_ERROR_MAGIC;
                BZ_NEED(R_SIG_DIGIT, s->value, 8)
                if (s->value < '1' || s->value > '9') return BZIP2_DATA_ERROR_MAGIC;
                s->blockSize100k = s->value - '0';
            } else {
                // The other modes have no signature that declares a size, so the largest is
                // assumed.
                s->blockSize100k = 9;
            }
            if (!AllocateBlockBuffers(z)) return BZIP2_MEM_ERROR;
            [[fallthrough]];
        case R_BLOCK_START:
            BZ_NEED(R_MAGIC_1, s->value, 8)
            if (s->value == 0x17) {
                // Outside the standard mode this single byte ends the stream. No checksum follows,
                // and the zero stored here matches the combined value, which is left at zero in
                // these modes.
                if (s->mode != BZIP2_MODE_STANDARD) {
                    s->storedCombinedCrc = 0;
                    return STREAM_END;
                }
                goto stream_end;
            }
            if (s->value != 0x31) return BZIP2_DATA_ERROR;
            ++s->blockNumber;
            s->storedBlockCrc = 0;
            if (s->mode == BZIP2_MODE_STANDARD) {
                BZ_NEED(R_MAGIC_2, s->value, 8)
                if (s->value != 0x41) return BZIP2_DATA_ERROR;
                BZ_NEED(R_MAGIC_3, s->value, 8)
                if (s->value != 0x59) return BZIP2_DATA_ERROR;
                BZ_NEED(R_MAGIC_4, s->value, 8)
                if (s->value != 0x26) return BZIP2_DATA_ERROR;
                BZ_NEED(R_MAGIC_5, s->value, 8)
                if (s->value != 0x53) return BZIP2_DATA_ERROR;
                BZ_NEED(R_MAGIC_6, s->value, 8)
                if (s->value != 0x59) return BZIP2_DATA_ERROR;
                BZ_NEED(R_BLOCK_CRC, s->storedBlockCrc, 32)
            }
            s->randomised = 0;
            if (s->mode != BZIP2_MODE_HEADERLESS) {
                BZ_NEED(R_RANDOMISED, s->value, 1)
                s->randomised = static_cast<u8>(s->value);
            }
            BZ_NEED(R_ORIGIN, s->value, 24)
            s->origin = static_cast<i32>(s->value);
            // A first, rough bound; FinishBlockTables checks the origin against the actual length.
            if (s->value > 10 + 100000 * s->blockSize100k) return BZIP2_DATA_ERROR;
            BZ_NEED(R_INUSE16, s->inUse16, 16)
            memset(s->inUse, 0, sizeof(s->inUse));
            // The map has two levels: each bit of inUse16 tells whether a row of 16 byte values
            // follows, and rows without a bit take no space in the stream.
            for (s->i = 0; s->i < 16; ++s->i) {
                if (s->inUse16 & (0x8000u >> s->i)) {
                    BZ_NEED(R_INUSE_ROW, s->value, 16)
                    for (u32 j = 0; j < 16; ++j)
                        if (s->value & (0x8000u >> j)) s->inUse[s->i * 16 + j] = 1;
                }
            }
            MakeSymbolMap(s);
            if (s->inUseCount == 0) return BZIP2_DATA_ERROR;
            // The two extra symbols are the second run digit and the block end; the first digit
            // takes the place of list position 0.
            s->alphaSize = s->inUseCount + 2;
            BZ_NEED(R_GROUPS, s->groupCount, 3)
            if (s->groupCount < 2 || s->groupCount > kMaxGroups) return BZIP2_DATA_ERROR;
            BZ_NEED(R_SELECTORS, s->selectorCount, 15)
            if (s->selectorCount < 1) return BZIP2_DATA_ERROR;
            for (s->i = 0; s->i < s->selectorCount; ++s->i) {
                s->j = 0;
                for (;;) {
                    BZ_NEED(R_SELECTOR_BIT, s->value, 1)
                    if (s->value == 0) break;
                    // The selector is a count of one bits ended by a zero. Holding it below
                    // groupCount keeps the lookup in `order` further down inside the list.
                    if (++s->j >= s->groupCount) return BZIP2_DATA_ERROR;
                }
                // Selectors past the list's room are read and dropped.
                if (s->i < kMaxSelectors) s->selectorMtf[s->i] = static_cast<u8>(s->j);
            }
            if (s->selectorCount > kMaxSelectors) s->selectorCount = kMaxSelectors;
            {
                // Undoes the move-to-front coding of the selectors: the coded values 1, 1, 0 give
                // the tables 1, 0, 0, as table 1 first moves ahead of 0 and then 0 returns to the
                // front.
                u8 order[kMaxGroups] = {0, 1, 2, 3, 4, 5};
                for (u32 i = 0; i < s->selectorCount; ++i) {
                    u32 v = s->selectorMtf[i];
                    u8 chosen = order[v];
                    for (; v > 0; --v) order[v] = order[v - 1];
                    order[0] = chosen;
                    s->selector[i] = chosen;
                }
            }
            for (s->t = 0; s->t < s->groupCount; ++s->t) {
                // Lengths are coded as differences from the previous symbol: 0 accepts the current
                // length, 10 raises it by one and 11 lowers it. Starting at 5, the bits 1 0 0 give
                // the first symbol length 6, and one more 0 gives the second the same.
                BZ_NEED(R_LENGTH_START, s->current, 5)
                for (s->i = 0; s->i < s->alphaSize; ++s->i) {
                    for (;;) {
                        // Tested before every further bit, so each stored length is within 1 to
                        // 20, as the arrays in MakeDecodeTables need.
                        if (s->current < 1 || s->current > kMaxCodeLength) return BZIP2_DATA_ERROR;
                        BZ_NEED(R_LENGTH_BIT_1, s->value, 1)
                        if (s->value == 0) break;
                        BZ_NEED(R_LENGTH_BIT_2, s->value, 1)
                        if (s->value == 0)
                            ++s->current;
                        else
                            --s->current;
                    }
                    s->lengths[s->t][s->i] = static_cast<u8>(s->current);
                }
            }
            for (u32 t = 0; t < s->groupCount; ++t) MakeDecodeTables(s, t);

            memcpy(s->mtf, s->seqToUnseq, sizeof(s->mtf));
            memset(s->unzftab, 0, sizeof(s->unzftab));
            s->blockLength = 0;
            s->blockMax = 100000 * s->blockSize100k;
            s->nextGroup = 0;
            s->groupPosition = 0;
            s->runActive = 0;
            for (;;) {
                {
                    // Tried again after each symbol taken bit by bit, so decoding returns to the
                    // quick loop as soon as new input has arrived.
                    i32 fast = s->small ? DecodeSymbolsFast<true>(z) : DecodeSymbolsFast<false>(z);
                    if (fast < 0) return fast;
                    if (fast == END_OF_BLOCK) break;
                }
                // Fewer than 20 bits at hand: one symbol bit by bit.
                if (s->groupPosition == 0) {
                    if (s->nextGroup >= s->selectorCount) return BZIP2_DATA_ERROR;
                    s->group = &s->groups[s->selector[s->nextGroup++]];
                    s->groupPosition = 50;
                }
                --s->groupPosition;
                s->codeLength = s->group->minLength;
                BZ_NEED(R_SYMBOL_FIRST, s->value, s->codeLength)
                s->code = static_cast<i32>(s->value);
                for (;;) {
                    // Must come before the limit is consulted: it ends codes that match no length,
                    // and keeps the index inside the table.
                    if (s->codeLength > kMaxCodeLength) return BZIP2_DATA_ERROR;
                    if (s->code <= s->group->limit[s->codeLength]) break;
                    BZ_NEED(R_SYMBOL_BIT, s->value, 1)
                    s->code = (s->code << 1) | static_cast<i32>(s->value);
                    ++s->codeLength;
                }
                {
                    i32 index = s->code - s->group->base[s->codeLength];
                    if (index < 0 || static_cast<u32>(index) >= s->alphaSize) return BZIP2_DATA_ERROR;
                    i32 taken = TakeSymbol(s, s->group->perm[index]);
                    if (taken < 0) return taken;
                    if (taken == END_OF_BLOCK) break;
                }
            }
            {
                i32 finished = FinishBlockTables(s);
                if (finished < 0) return finished;
            }
            // Set before returning so that the next call, made once this block has been written
            // out, starts at the following block.
            s->resume = R_BLOCK_START;
            return BLOCK_READY;

        stream_end:
            BZ_NEED(R_END_2, s->value, 8)
            if (s->value != 0x72) return BZIP2_DATA_ERROR;
            BZ_NEED(R_END_3, s->value, 8)
            if (s->value != 0x45) return BZIP2_DATA_ERROR;
            BZ_NEED(R_END_4, s->value, 8)
            if (s->value != 0x38) return BZIP2_DATA_ERROR;
            BZ_NEED(R_END_5, s->value, 8)
            if (s->value != 0x50) return BZIP2_DATA_ERROR;
            BZ_NEED(R_END_6, s->value, 8)
            if (s->value != 0x90) return BZIP2_DATA_ERROR;
            BZ_NEED(R_END_CRC, s->storedCombinedCrc, 32)
            return STREAM_END;
        default:
            break;
    }
    return BZIP2_DATA_ERROR;
}

#undef BZ_NEED

// The final run-length stage over the inverse transform: runs of four equal
// bytes are followed by a repeat count. The next byte comes from tt in the
// normal layout, from the cumulative counts and the packed links in the
// small-memory one. The block CRC is taken over the bytes written, once per
// call.
template <bool kSmall, bool kRandom, bool kTick>
i32 BZIP2Unpack::RunLengthOutput(BZIP2Stream* z) {
    BZIP2DecodeState* s = z->state;
    const u32* tt = kSmall ? nullptr : s->tt;
    u32 outLength = s->outLength;
    u8 outByte = s->outByte;
    u32 k0 = s->k0;
    u32 used = s->used;
    u32 tPos = s->tPos;
    // One more than the block's bytes, because `used` also counts the fetch that runs ahead of the
    // output.
    const u32 end = s->blockLength + 1;
    u8* const start = z->nextOut;
    u8* out = start;
    u8* const limit = start + z->availOut;
    i32 result = 0;

// Steps to the next byte of the text. The two layouts link differently: in the small one the byte
// is found from the position before the link is followed, in the normal one the link is followed
// first and the entry holds both the byte and the next link.
#define BZ_FETCH(k)                                               \
    do {                                                          \
        if (kTick) DecoderTick(m_context, TICK_BZIP2_OUTPUT);     \
        if (kSmall) {                                             \
            k = FindCumulative(tPos, s->cftab);                   \
            tPos = GetLL(s, tPos);                                \
        } else {                                                  \
            tPos = tt[tPos];                                      \
            k = tPos & 0xFF;                                      \
            tPos >>= 8;                                           \
        }                                                         \
        if (kRandom) k ^= RandomMask(s);                          \
        ++used;                                                   \
    } while (0)

    for (;;) {
        // Writes the pending group, or as much as fits; the remainder stays in outLength and is
        // continued by the next call.
        if (outLength > 0) {
            if (out == limit) break;
            u32 room = static_cast<u32>(limit - out);
            u32 n = outLength < room ? outLength : room;
            if (kTick)
                for (u32 k = 0; k < n; ++k) DecoderTick(m_context, TICK_BZIP2_OUTPUT);
            memset(out, outByte, n);
            out += n;
            outLength -= n;
            if (outLength > 0) break;
        }
        if (!kTick) {
            // Room for the longest group (a run of 259 bytes) and five more
            // bytes of the block at hand: no pause can fall inside a group.
            while (limit - out >= 259 && used + 6 <= end) {
                u32 k1;
                *out++ = static_cast<u8>(k0);
                BZ_FETCH(k1);
                if (k1 != k0) {
                    k0 = k1;
                    continue;
                }
                *out++ = static_cast<u8>(k0);
                BZ_FETCH(k1);
                if (k1 != k0) {
                    k0 = k1;
                    continue;
                }
                *out++ = static_cast<u8>(k0);
                BZ_FETCH(k1);
                if (k1 != k0) {
                    k0 = k1;
                    continue;
                }
                // Three equal bytes are out and the fourth has been seen, so this fetch is the
                // repeat count. A count of 3 writes 3 + 1 = 4 more, seven in all; the largest,
                // 255, makes the 259 bytes the loop asked room for.
                BZ_FETCH(k1);
                memset(out, static_cast<int>(k0), k1 + 1);
                out += k1 + 1;
                BZ_FETCH(k0);
            }
        }
        if (used >= end) {
            // Happens when the block ends in four equal bytes with no count after them: the
            // fetches for the count and the next byte then run past the end.
            if (used > end) result = BZIP2_DATA_ERROR;
            break;
        }
        if (out == limit) {
            // The next byte is known (k0); emitting waits for room.
            break;
        }
        // One group at a time near the ends: single bytes that do not start
        // a run, or a run and its count.
        u32 k1;
        outLength = 1;
        outByte = static_cast<u8>(k0);
        BZ_FETCH(k1);
        // The byte just fetched lies behind the block's end and means nothing; the pending one is
        // still written at the top of the loop. The same holds for the two tests below.
        if (used == end) continue;
        if (k1 != k0) {
            k0 = k1;
            continue;
        }
        outLength = 2;
        BZ_FETCH(k1);
        if (used == end) continue;
        if (k1 != k0) {
            k0 = k1;
            continue;
        }
        outLength = 3;
        BZ_FETCH(k1);
        if (used == end) continue;
        if (k1 != k0) {
            k0 = k1;
            continue;
        }
        BZ_FETCH(k1);
        // Here none of the group has been written yet, so the length is the four equal bytes plus
        // the count.
        outLength = k1 + 4;
        BZ_FETCH(k0);
    }
#undef BZ_FETCH

    u32 written = static_cast<u32>(out - start);
    u32 low = z->totalOutLow;
    z->totalOutLow += written;
    // The low half became smaller than before, so it wrapped and a carry is due.
    if (z->totalOutLow < low) ++z->totalOutHigh;
    z->nextOut = out;
    z->availOut -= written;
    s->computedBlockCrc = BZIP2CrcUpdate(s->computedBlockCrc, start, written);
    s->outLength = outLength;
    s->outByte = outByte;
    s->k0 = k0;
    s->used = used;
    s->tPos = tPos;
    return result;
}

// Picks one of eight instances, so layout, randomisation and ticking are settled once per call and
// not for each byte. Without a context there are no ticks.
i32 BZIP2Unpack::RunOutput(BZIP2Stream* z) {
    BZIP2DecodeState* s = z->state;
    bool tick = m_context && DecoderTickReachesHost(m_context);
    bool random = s->randomised != 0;
    if (s->small) {
        if (random) return tick ? RunLengthOutput<true, true, true>(z) : RunLengthOutput<true, true, false>(z);
        return tick ? RunLengthOutput<true, false, true>(z) : RunLengthOutput<true, false, false>(z);
    }
    if (random) return tick ? RunLengthOutput<false, true, true>(z) : RunLengthOutput<false, true, false>(z);
    return tick ? RunLengthOutput<false, false, true>(z) : RunLengthOutput<false, false, false>(z);
}

// Runs the two stages until the output is full, the input is empty, the stream ends or an error
// appears. BZIP2_OK covers both of the first two cases; the caller tells them apart by availOut
// and availIn.
i32 BZIP2Unpack::Decompress(BZIP2Stream* z) {
    BZIP2DecodeState* s = z->state;
    if (!s) return BZIP2_PARAM_ERROR;
    for (;;) {
        if (s->phase == PHASE_IDLE) return BZIP2_SEQUENCE_ERROR;
        if (s->phase == PHASE_OUTPUT) {
            i32 corrupt = RunOutput(z);
            if (corrupt < 0) return corrupt;
            if (s->outLength > 0 || s->used < s->blockLength + 1) return BZIP2_OK;  // out of room
            // The block is out.
            if (s->mode == BZIP2_MODE_STANDARD) {
                u32 blockCrc = ~s->computedBlockCrc;
                if (blockCrc != s->storedBlockCrc) return BZIP2_DATA_ERROR;
                // The stream's checksum is rotated left by one bit before each block's CRC goes
                // in, so the order of the blocks counts too.
                s->computedCombinedCrc = ((s->computedCombinedCrc << 1) | (s->computedCombinedCrc >> 31)) ^ blockCrc;
            }
            s->phase = PHASE_DECODE;
            // The next block is not started without room for it. A read that ends exactly with the
            // last block therefore reports BZIP2_OK, and the following one returns 0 bytes with
            // BZIP2_STREAM_END.
            if (z->availOut == 0) return BZIP2_OK;
        }
        i32 result = DecodeBlock(z);
        if (result == BLOCK_READY) {
            s->phase = PHASE_OUTPUT;
            continue;
        }
        if (result == STREAM_END) {
            s->phase = PHASE_IDLE;
            return s->storedCombinedCrc == s->computedCombinedCrc ? BZIP2_STREAM_END : BZIP2_DATA_ERROR;
        }
        return result;  // NEED_INPUT (0) or an error
    }
}

// Speaks of the input handler only; the handle's buffer may still hold bytes to decode.
bool BZIP2Unpack::IsInputAtEnd(const BZIP2ReadHandle* handle) {
    const CInputHandler* input = handle->input;
    return input->position >= input->size;
}

// Fills `buffer` with up to `length` decoded bytes and returns their number. Fewer than asked for
// come back only with BZIP2_STREAM_END; on any error the result is 0, even if part of the buffer
// has been written.
i32 BZIP2Unpack::Read(i32* status, BZIP2ReadHandle* handle, u8* buffer, i32 length) {
    i32 dummy;
    if (!status) status = &dummy;
    *status = BZIP2_OK;
    if (!handle || !buffer || length < 0) {
        *status = BZIP2_PARAM_ERROR;
        if (handle) handle->lastStatus = *status;
        return 0;
    }
    if (handle->writing || !handle->initialised || !handle->stream.state) {
        *status = handle->lastStatus = BZIP2_SEQUENCE_ERROR;
        return 0;
    }
    // A read that failed leaves the handle failed until ResetStream.
    if (handle->lastStatus < BZIP2_PARAM_ERROR || handle->lastStatus == BZIP2_SEQUENCE_ERROR) {
        *status = handle->lastStatus = BZIP2_SEQUENCE_ERROR;
        return 0;
    }
    if (length == 0) {
        handle->lastStatus = BZIP2_OK;
        return 0;
    }
    BZIP2Stream* z = &handle->stream;
    z->nextOut = buffer;
    z->availOut = static_cast<u32>(length);
    for (;;) {
        // Refilled only when completely used up, because each fill overwrites the buffer from its
        // start.
        if (z->availIn == 0 && !IsInputAtEnd(handle)) {
            u64 got = handle->input->Read(handle->buffer, BZIP2ReadHandle::kInputSize);
            if (got == 0) {
                *status = handle->lastStatus = BZIP2_IO_ERROR;
                return 0;
            }
            if (got > BZIP2ReadHandle::kInputSize) got = BZIP2ReadHandle::kInputSize;
            handle->bufferCount = static_cast<i32>(got);
            z->nextIn = handle->buffer;
            z->availIn = static_cast<u32>(got);
        }
        i32 result = Decompress(z);
        if (result != BZIP2_OK && result != BZIP2_STREAM_END) {
            *status = handle->lastStatus = result;
            return 0;
        }
        // The decoder had room for output, yet took all the input and did not reach the stream's
        // end: the data is cut short.
        if (result == BZIP2_OK && IsInputAtEnd(handle) && z->availIn == 0 && z->availOut > 0) {
            *status = handle->lastStatus = BZIP2_UNEXPECTED_EOF;
            return 0;
        }
        if (result == BZIP2_STREAM_END) {
            *status = handle->lastStatus = BZIP2_STREAM_END;
            return length - static_cast<i32>(z->availOut);
        }
        if (z->availOut == 0) {
            handle->lastStatus = BZIP2_OK;
            return length;
        }
    }
}

// Clears a failure or an ended stream and makes the handle expect a new stream. Bytes already read
// ahead are dropped and the input handler is not moved, so decoding goes on from wherever the
// handler then stands.
void BZIP2Unpack::ResetStream(i32* status, BZIP2ReadHandle* handle) {
    i32 dummy;
    if (!status) status = &dummy;
    if (!handle || !handle->stream.state) {
        *status = BZIP2_PARAM_ERROR;
        return;
    }
    handle->bufferCount = 0;
    handle->stream.nextIn = handle->buffer;
    handle->stream.availIn = 0;
    handle->lastStatus = BZIP2_OK;
    RestartDecoder(&handle->stream);
    *status = BZIP2_OK;
}

// Releases the decoder and the handle but not the input handler. A null handle is accepted; a
// handle marked as writing is refused and stays allocated.
void BZIP2Unpack::Close(i32* status, BZIP2ReadHandle* handle) {
    i32 dummy;
    if (!status) status = &dummy;
    *status = BZIP2_OK;
    if (!handle) return;
    if (handle->writing) {
        *status = handle->lastStatus = BZIP2_SEQUENCE_ERROR;
        return;
    }
    if (handle->initialised) EndDecoder(&handle->stream);
    EngineFree(handle);
}

// After the end of a stream, gives the bytes that were read ahead but do not belong to it. The
// pointer leads into the handle's own buffer, so it must be used before the next Read or Close.
void BZIP2Unpack::GetUnused(i32* status, BZIP2ReadHandle* handle, void** bytes, i32* count) {
    i32 dummy;
    if (!status) status = &dummy;
    if (!handle) {
        *status = BZIP2_PARAM_ERROR;
        return;
    }
    if (handle->lastStatus != BZIP2_STREAM_END) {
        *status = BZIP2_SEQUENCE_ERROR;
        return;
    }
    if (!bytes || !count) {
        *status = BZIP2_PARAM_ERROR;
        return;
    }
    // Whole bytes still in the bit buffer were read past the end too.
    const BZIP2DecodeState* s = handle->stream.state;
    // Only whole bytes go back: 19 buffered bits are two unread bytes and 3 padding bits of the
    // stream's last byte.
    u32 back = s ? s->bitCount / 8 : 0;
    u32 before = static_cast<u32>(handle->stream.nextIn - handle->buffer);
    // The pointer may not step back beyond the start of the buffer.
    if (back > before) back = before;
    *bytes = const_cast<u8*>(handle->stream.nextIn - back);
    *count = static_cast<i32>(handle->stream.availIn + back);
    *status = BZIP2_OK;
}
