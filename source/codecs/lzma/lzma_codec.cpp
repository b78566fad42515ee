/*
 * Decodes an LZMA stream into an output stream through a ring of separately allocated pages that
 * holds the history and the chunk being filled. Configure must succeed before DecodeBody does
 * anything, since a set bit in m_flags makes it fail at once. DecodeBody starts or resumes a
 * stream, DecodeSymbols alternates a fast and a careful version of RunSymbols, and Boundary and
 * WritePending move full chunks to the output. RunSymbols works on local copies and saves them to
 * the members when it leaves, which is what lets a paused stream go on at the next symbol.
 */
#include "codecs/lzma/lzma_codec.h"

#include <cstring>

#include "codecs/unpack/base_unp.h"
#include "codecs/lzma/lzma_range_codec.h"

// The output limit starts at its largest value because SetParameter(0) passes it on to Configure,
// which refuses 0. The property byte can therefore be set before the size.
CLzmaCodec::CLzmaCodec()
    : m_range(nullptr), m_probs(nullptr), m_probBytes(0), m_probCount(0), m_ownsProbs(0), m_lc(0), m_lp(0), m_pb(0),
      m_outputLimit(0xFFFFFFFFu), m_flags(FLAG_NOT_CONFIGURED), m_state(0), m_matchFlag(0), m_rep{1, 1, 1, 1},
      m_previousByte(0), m_pendingLength(0), m_history(0), m_pages(nullptr), m_pageCount(0), m_ringSize(0),
      m_ringIndex(0), m_ringChunk(0), m_ringStart(0), m_outputFull(0), m_checkIndices(0) {}

CLzmaCodec::~CLzmaCodec() {
    ReleaseRangeDecoder();
    ReleaseProbabilities();
    ReleaseDictionary();
}

void CLzmaCodec::ReleaseRangeDecoder() {
    delete m_range;
    m_range = nullptr;
}

// Frees the array when the codec allocated it; one handed in through Configure stays with its
// caller and is just forgotten here.
void CLzmaCodec::ReleaseProbabilities() {
    if (m_ownsProbs) EngineFree(m_probs);
    m_probs = nullptr;
    m_probBytes = 0;
    m_probCount = 0;
    m_ownsProbs = 0;
}

// Uses the caller's array in place, so it must outlive the decoding, which also overwrites it. The
// old range decoder and an owned array go before the arguments are checked, and the flag is raised
// first. A refused call thus leaves the codec unconfigured, not running on its former settings.
bool CLzmaCodec::Configure(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize) {
    ReleaseRangeDecoder();
    if (m_ownsProbs) ReleaseProbabilities();
    m_flags |= FLAG_NOT_CONFIGURED;
    if (!probabilities || bytes == 0 || outputSize == 0) return false;
    if (lc > 8 || lp > 4 || pb > 31 || bytes < ProbabilityBytes(lc, lp)) return false;
    m_probs = probabilities;
    m_probBytes = bytes;
    // Counted in 16-bit entries, the unit of the index checks.
    m_probCount = bytes / 2;
    m_ownsProbs = 0;
    m_lc = lc;
    m_lp = lp;
    m_pb = pb;
    m_outputLimit = outputSize;
    m_flags = 0;
    return true;
}

// The range of lc and lp is tested first because the array size is computed from them. Configure
// stores the pointer after all its checks, so when it refuses, the new array can be freed here
// without m_probs still pointing at it.
bool CLzmaCodec::AllocateProbabilities(u32 lc, u32 lp, u32 pb, u32 outputSize) {
    if (lc > 8 || lp > 4) return false;
    u64 bytes = ProbabilityBytes(lc, lp);
    u16* array = static_cast<u16*>(EngineAlloc(static_cast<u32>(bytes)));
    if (!array || !Configure(array, static_cast<u32>(bytes), lc, lp, pb, outputSize)) {
        EngineFree(array);
        return false;
    }
    // Has to follow Configure, which clears the ownership mark; set earlier, it would be lost and
    // the array would leak.
    m_ownsProbs = 1;
    return true;
}

bool CLzmaCodec::SetParameter(u32 index, u32 value) {
    switch (index) {
    case 0: {
        // The property byte packs (pb * 5 + lp) * 9 + lc, and 224 is 4 * 45 + 4 * 9 + 8, the
        // largest valid value. For example, 93 gives pb = 2 with 3 left over, hence lp = 0 and lc
        // = 3.
        if (value > 224) return false;
        u32 pb = value / 45;
        u32 lp = (value % 45) / 9;
        u32 lc = (value % 45) % 9;
        return AllocateProbabilities(lc, lp, pb, m_outputLimit);
    }
    case 1:
        if (value == 0) return false;
        m_outputLimit = value;
        return true;
    case 2:
        return SetWindowSize(value);
    default:
        return false;
    }
}

// Pages are allocated as the ring reaches them, so entries of the table may still be null here.
// The ring position is left alone, as StartStream resets it before the ring is used again.
void CLzmaCodec::ReleaseDictionary() {
    if (m_pages) {
        for (u32 i = 0; i < m_pageCount; ++i) EngineFree(m_pages[i]);
        EngineFree(m_pages);
    }
    m_pages = nullptr;
    m_pageCount = 0;
    m_ringSize = 0;
    m_ringChunk = 0;
}

bool CLzmaCodec::PrepareDictionary() {
    // The ring keeps the history and the chunk being filled: a match may
    // reach that far back until the chunk is written. Past that, a slack of
    // kSlack bytes that no match reaches takes the overrun of word copies.
    u32 chunk = m_windowSize;
    // Summed in 64 bits so that a large history plus the chunk cannot wrap to a small ring. The
    // next line rounds up to whole pages: if pages had 4096 bytes, 5000 wanted bytes would give
    // (5000 + 4095) >> 12 = 2.
    u64 wanted = static_cast<u64>(m_history) + chunk + kSlack;
    u64 pages = (wanted + kPageSize - 1) >> kPageBits;
    // A ring of the same shape is kept for the next stream. Its old bytes do no harm, because
    // matches are resolved from the ring no further back than m_ringStart.
    if (m_pages && (m_ringChunk != chunk || pages != m_pageCount)) ReleaseDictionary();
    if (!m_pages) {
        if (chunk == 0 || pages == 0 || pages > 0xFFFFu) return false;
        m_pages = static_cast<u8**>(EngineAlloc(static_cast<u32>(pages * sizeof(u8*))));
        if (!m_pages) return false;
        // A null entry marks a page not yet taken; Boundary tests for it before allocating, and
        // ReleaseDictionary walks the whole table.
        memset(m_pages, 0, static_cast<size_t>(pages * sizeof(u8*)));
        m_pageCount = static_cast<u32>(pages);
        m_ringSize = static_cast<u32>(pages << kPageBits);
        m_ringChunk = chunk;
    }
    // Pages are taken as the ring reaches them; the first one now.
    if (!m_pages[0]) m_pages[0] = static_cast<u8*>(EngineAlloc(kPageSize));
    return m_pages[0] != nullptr;
}

// Puts the model, the repeat distances and the ring into their starting state. It returns nothing:
// failures are left in m_flags, which DecodeBody tests right after the call.
void CLzmaCodec::StartStream() {
    for (u32 i = 0; i < m_probCount; ++i) m_probs[i] = CLzmaRangeCodec::kProbInit;
    m_state = 0;
    m_rep[0] = m_rep[1] = m_rep[2] = m_rep[3] = 1;
    m_previousByte = 0;
    m_matchFlag = 0;
    m_pendingLength = 0;
    ReleaseRangeDecoder();
    m_range = new CLzmaRangeCodec(m_input);
    if (!m_range) {
        m_flags |= FLAG_RANGE_ALLOCATION;
        return;
    }
    // The ring starts empty at the current output offset.
    m_windowFill = 0;
    // Output offsets before this one belong to earlier output and are not in the ring, so lowBound
    // never goes below it.
    m_ringStart = m_flushedTotal;
    m_ringIndex = 0;
    if (!PrepareDictionary()) {
        m_flags |= FLAG_DATA_ERROR;
        return;
    }
    // Wide pb values index past the state groups: every index is checked.
    u64 posStates = static_cast<u64>(1) << m_pb;
    u64 contexts = static_cast<u64>(1) << (m_lc + m_lp);
    // Each sum is an upper bound on the entries one group needs, for the largest position state or
    // literal context. With pb = 2 there are 4 position states, and with lc = 3 and lp = 0 there
    // are 8 literal coders. The result picks which instantiation of DecodeSymbols runs, so the
    // usual sizes pay nothing for index tests.
    m_checkIndices = kIsRep0Long + 12 * 16 + posStates > m_probCount ||
                     kRepLength + 2 + (posStates << 3) + 8 > m_probCount ||
                     kLiteral + kLiteralCoderSize * contexts > m_probCount;
}

// Writes the ring bytes between m_flushedTotal and position. m_ringIndex must already stand for
// position, since the start of the pending bytes is found by going back from it.
bool CLzmaCodec::WritePending(u32 position) {
    u32 pending = position - m_flushedTotal;
    if (pending == 0) return true;
    if (!m_output || !m_pages) return false;
    if (static_cast<u64>(m_flushedTotal) + pending > 0xFFFFFFFFull) return false;
    // The pending bytes may begin before the ring's end and continue at its start. With a ring of
    // 131072 bytes, m_ringIndex 1000 and 3000 pending, the start is 1000 + 128072 = 129072.
    u32 index = m_ringIndex >= pending ? m_ringIndex - pending : m_ringIndex + (m_ringSize - pending);
    u32 left = pending;
    while (left > 0) {
        // Pages are separate allocations, so one write must not run across the end of a page.
        u32 piece = kPageSize - (index & kPageMask);
        if (piece > left) piece = left;
        if (!m_output->Write(m_pages[index >> kPageBits] + (index & kPageMask), piece)) return false;
        index += piece;
        if (index == m_ringSize) index = 0;
        left -= piece;
        // A partly written chunk counts as written, as one write of it would.
    }
    m_flushedTotal += pending;
    m_windowFill = 0;
    // Noted here and acted on later: the careful loop pauses before its next symbol, so a match
    // under way is still completed.
    m_outputFull = m_output->IsOutputFull() ? 1 : 0;
    return true;
}

// Runs when the position reaches stop, the nearer of the chunk's end and the page's end. It
// flushes a full chunk, makes sure the next page exists and sets a new stop, so that callers can
// write through one page pointer up to there without testing each byte.
bool CLzmaCodec::Boundary(u32 position, u32 ringIndex, u8** page, u32* stop) {
    if (ringIndex == m_ringSize) ringIndex = 0;
    // Stored, already wrapped, before the flush, because WritePending counts back from it.
    m_ringIndex = ringIndex;
    if (position - m_flushedTotal >= m_windowSize && !WritePending(position)) return false;
    if ((ringIndex & kPageMask) == 0) {
        u8*& next = m_pages[ringIndex >> kPageBits];
        if (!next) next = static_cast<u8*>(EngineAlloc(kPageSize));
        if (!next) return false;
        *page = next;
    }
    // With a window of 1000 bytes, 300 of them pending, and 196 bytes left in the page, the next
    // stop is 196 bytes on, not 700.
    u32 toChunk = m_windowSize - (position - m_flushedTotal);
    u32 toPage = kPageSize - (ringIndex & kPageMask);
    *stop = position + (toChunk < toPage ? toChunk : toPage);
    return true;
}

// Fetches bytes that have left the ring from the output stream, straight into the ring at the
// write position. The count must stay within the current page and within what has been flushed;
// the match copy in RunSymbols trims it to both.
bool CLzmaCodec::ReadBackFar(u32 index, u32 count, u32 ringIndex) {
    // With a history size the ring holds all the output stream would.
    if (m_history || !m_output) return false;
    u32 remembered = m_output->GetPosition();
    if (!m_output->Seek(index)) return false;
    bool ok = m_output->Read(m_pages[ringIndex >> kPageBits] + (ringIndex & kPageMask), count);
    // Restored whether or not the read worked, since later chunks are written from the stream's
    // current position.
    m_output->Seek(remembered);
    return ok;
}

// Returns true both for a pause, which is marked with SetResume, and for an end without error
// flags. On a pause the unwritten part of the chunk stays in the ring; otherwise it is flushed,
// even after a data error, so what was decoded before the error still reaches the output.
bool CLzmaCodec::DecodeBody() {
    if (m_flags) return false;
    if (!IsResuming() || !m_range) {
        StartStream();
        if (m_flags) return false;
    } else if (m_ringChunk != m_windowSize) {
        // The chunk size changed under a paused stream: its ring no longer fits.
        m_flags |= FLAG_DATA_ERROR;
        return false;
    }
    // Asked again on each call: with the value left from the pause, a resumed stream would stop at
    // once though room had been made.
    m_outputFull = m_output->IsOutputFull() ? 1 : 0;
    if (m_checkIndices ? DecodeSymbols<true>() : DecodeSymbols<false>()) {
        SetResume();
        return true;
    }
    if (!WritePending(GetOutputPosition())) return false;
    return m_flags == 0;
}

// Range decoding with range, code and the input cursor in locals.
// In the fast loop at least kFastInput bytes are left in the block at a
// symbol's start, more than a symbol can take (a byte per bit at most), so the
// block's end is not checked there.
#define RC_NORMALIZE()                                                                   \
    if (range < CLzmaRangeCodec::kTop) {                                                 \
        range <<= 8;                                                                     \
        if (kFast)                                                                       \
            code = (code << 8) | *in++;                                                  \
        else                                                                             \
            code = (code << 8) | (in < inEnd ? static_cast<u32>(*in++) : rc->Refill(&in, &inEnd)); \
    }
// Decodes one bit with an adaptive probability of a 0 out of 2048. From 1024, a 0 raises it to
// 1024 + (1024 >> 5) = 1056 and a 1 lowers it to 992. The shifts stall at 2017 and 31, so neither
// bit ever loses its share of the range. The pointer is taken once, up front, because on0 and on1
// may change the variable that the index was built from.
#define RC_BIT(probability, on0, on1)                                         \
    do {                                                                      \
        u16* p_ = (probability);                                              \
        u32 v_ = *p_;                                                         \
        u32 bound_ = (range >> CLzmaRangeCodec::kProbBits) * v_;              \
        if (code < bound_) {                                                  \
            range = bound_;                                                   \
            *p_ = static_cast<u16>(v_ + ((2048u - v_) >> 5));                 \
            RC_NORMALIZE();                                                   \
            on0;                                                              \
        } else {                                                              \
            range -= bound_;                                                  \
            code -= bound_;                                                   \
            *p_ = static_cast<u16>(v_ - (v_ >> 5));                           \
            RC_NORMALIZE();                                                   \
            on1;                                                              \
        }                                                                     \
    } while (0)
// m starts at 1 and gathers the bits below that leading one, so it is both the node index and the
// result. Bits 1, 0, 1 take it through 3 and 6 to 13, and subtracting 8 leaves 5.
#define RC_TREE_STEP(base, m) RC_BIT((base) + (m), (m) = (m) << 1, (m) = ((m) << 1) + 1)

// Returns true for a pause and false for an end or an error. The two loops cannot hand over to
// each other forever: the careful one decodes at least one symbol before it gives back kRunAgain.
template <bool kChecked>
bool CLzmaCodec::DecodeSymbols() {
    for (;;) {
        u32 result = RunSymbols<kChecked, true>();
        if (result == kRunAgain) result = RunSymbols<kChecked, false>();
        if (result != kRunAgain) return result == kRunPaused;
    }
}

// Decodes symbols until a pause, an end, an error or a change of loop. The current repeat distance
// lives in rep0 while the other three are updated in m_rep directly, so m_rep[0] is stale until
// the save at the end.
template <bool kChecked, bool kFast>
u32 CLzmaCodec::RunSymbols() {
    CLzmaRangeCodec* rc = m_range;
    u16* const probs = m_probs;
    u32 range, code;
    const u8* in;
    const u8* inEnd;
    rc->Load(&range, &code, &in, &inEnd);
    u32 state = m_state;
    u32 rep0 = m_rep[0];
    u32 previous = m_previousByte;
    u32 matchFlag = m_matchFlag;
    const u32 pbMask = (1u << m_pb) - 1;
    const u32 lpMask = (1u << m_lp) - 1;
    const u32 lc = m_lc;
    const u32 limit = m_outputLimit;
    const u32 history = m_history;
    const bool checked = kChecked;
    u32 pos = GetOutputPosition();
    u32 ringIndex = m_ringIndex;
    u8* page = m_pages[ringIndex >> kPageBits];
    u32 stop;
    {
        // The same bound as in Boundary, but without a flush or a page allocation: the current
        // page was already taken by PrepareDictionary or by an earlier Boundary.
        u32 toChunk = m_windowSize - (pos - m_flushedTotal);
        u32 toPage = kPageSize - (ringIndex & kPageMask);
        stop = pos + (toChunk < toPage ? toChunk : toPage);
    }
    // Output offsets below `low` are no longer in the ring.
    auto lowBound = [&]() {
        // With 10000 bytes flushed and a history of 4096, low is 5904; with no history it is
        // 10000, and older bytes have to come from the output stream. A history longer than the
        // output gives 0, not a wrapped value.
        u32 flushed = m_flushedTotal;
        u32 kept = history < flushed ? history : flushed;
        u32 low = flushed - kept;
        return low > m_ringStart ? low : m_ringStart;
    };
    u32 low = lowBound();
    u32 result = kRunStopped;
    bool first = true;
    // The fast loop's bounds: symbols start before fastStop and no later
    // than inFast in the block.
    u32 fastStop = 0;
    const u8* inFast = in;
    if (kFast) {
        // A match is at most 271 + 2 = 273 bytes long. A symbol that starts more than that before
        // end stays short of it, which is why the fast loop can leave out the boundary work. A
        // fastStop of 0 sends the run to the careful loop at once.
        u32 end = stop < limit ? stop : limit;
        if (end > pos && end - pos > kMaxMatch) fastStop = end - kMaxMatch;
        if (static_cast<size_t>(inEnd - in) >= kFastInput) inFast = inEnd - kFastInput;
        else fastStop = 0;
    }

// One byte to the ring; at a chunk's or page's end the boundary work.
#define PUT_BYTE(value)                                                  \
    do {                                                                 \
        page[ringIndex & kPageMask] = static_cast<u8>(value);            \
        ++ringIndex;                                                     \
        if (!kFast && ++pos == stop) {                                   \
            if (!Boundary(pos, ringIndex, &page, &stop)) goto dataError; \
            ringIndex = m_ringIndex;                                     \
            low = lowBound();                                            \
        }                                                                \
        if (kFast) ++pos;                                                \
    } while (0)


// The byte rep0 back from the next one: from the ring while it holds it,
// otherwise read back from the output (only when the codec keeps no history).
#define BYTE_BACK(out)                                                                                \
    do {                                                                                              \
        u32 backIndex = pos - rep0;                                                                   \
        if (rep0 == 0 || rep0 > pos) goto dataError;                                                  \
        if (backIndex >= low) {                                                                       \
            u32 source = ringIndex >= rep0 ? ringIndex - rep0 : ringIndex + (m_ringSize - rep0);      \
            (out) = m_pages[source >> kPageBits][source & kPageMask];                                 \
        } else {                                                                                      \
            u8 farByte;                                                                               \
            if (history || !m_output) goto dataError;                                                 \
            u32 remembered = m_output->GetPosition();                                                 \
            bool ok = m_output->Seek(backIndex) && m_output->Read(&farByte, 1);                       \
            m_output->Seek(remembered);                                                               \
            if (!ok) goto dataError;                                                                  \
            (out) = farByte;                                                                          \
        }                                                                                             \
    } while (0)

    // All tests for stopping stand between symbols, where the locals describe a complete state
    // that can be saved and resumed.
    for (;;) {
        // The fast loop runs while no symbol can reach the block's end, the
        // chunk's or page's end or the limit; the careful loop hands back to
        // it once that holds again.
        if (kFast) {
            // Pauses, errors and the input's end are the careful loop's; none
            // of them comes up inside the fast loop, nor does a new block or
            // a chunk's or page's end (so the bounds stay as they are).
            if (pos >= fastStop || in > inFast || (first && (m_outputFull || m_flags || rc->InputError()))) {
                result = kRunAgain;
                break;
            }
            first = false;
        } else {
            // Tested before the pause, so a stream that reaches its limit just as the output fills
            // up ends here and does not wait to be resumed.
            if (m_flags || rc->InputError() || pos >= limit) break;
            if (m_outputFull) {
                result = kRunPaused;
                break;
            }
            // The same room that the fast loop asks for, so it will not turn the run straight
            // back. Waiting for one symbol first guarantees progress.
            if (!first && static_cast<size_t>(inEnd - in) >= kFastInput && stop - pos > kMaxMatch && pos < limit &&
                limit - pos > kMaxMatch) {
                result = kRunAgain;
                break;
            }
            first = false;
        }
        // The low pb bits of the position choose among the models: with pb = 2, position 13 gives
        // 1, and in state 7 the index is 7 * 16 + 1 = 113.
        u32 posState = pos & pbMask;
        u32 stateIndex = (state << 4) + posState;
        if (checked && !Fits(kIsMatch + stateIndex, 1)) break;
        u32 isMatch;
        RC_BIT(probs + kIsMatch + stateIndex, isMatch = 0, isMatch = 1);
        if (!isMatch) {
            // The low lp bits of the position sit above the top lc bits of the previous byte. With
            // lc = 3, lp = 1, position 5 and previous 0xA7, that is (1 << 3) + 5 = 13.
            u32 context = ((pos & lpMask) << lc) + (previous >> (8 - lc));
            u64 base = kLiteral + static_cast<u64>(kLiteralCoderSize) * context;
            if (checked && base + kLiteralCoderSize > m_probCount) goto dataError;
            u16* literal = probs + base;
            // States 0 to 6 follow a literal and 7 to 11 a match or repeat. A literal takes 9 to 6
            // and 11 to 5, so the state remembers some of what came before it.
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            u32 symbol = 1;
            // The first literal after a match or repeat is decoded with the byte rep0 back as a
            // hint, since the match ended where the two differ or could not go on.
            if (matchFlag) {
                u32 matchByte;
                BYTE_BACK(matchByte);
                // Bits follow the match byte's tree (offset 0x100 + its bit)
                // until one differs, then the plain tree (offset 0).
                u32 offset = 0x100;
                // With a match byte of 0x80 the first step reads entry 0x100 + 0x100 + 1 = 0x201.
                // A decoded 1 agrees and keeps offset at 0x100; a 0 clears it, and the remaining
                // bits then use the plain entries below 0x100.
                do {
                    matchByte <<= 1;
                    u32 matchBit = matchByte & offset;
                    RC_BIT(literal + offset + matchBit + symbol, (symbol <<= 1, offset &= ~matchBit),
                           (symbol = (symbol << 1) + 1, offset &= matchBit));
                } while (symbol < 0x100);
                matchFlag = 0;
            } else {
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
                RC_TREE_STEP(literal, symbol);
            }
            // Tested before the byte is stored, so a literal decoded on a failed input does not
            // reach the ring.
            if (!kFast && rc->InputError()) goto dataError;
            previous = symbol & 0xFF;
            PUT_BYTE(previous);
            continue;
        }

        matchFlag = 1;
        u32 length;
        if (checked && !Fits(kIsRep + state, 1)) break;
        u32 isRep;
        RC_BIT(probs + kIsRep + state, isRep = 0, isRep = 1);
        u16* lengthCoder;
        if (!isRep) {
            // Shifted from the oldest down so that no distance is overwritten before it has moved.
            // rep0 gets its new value once the distance is decoded; until then it still holds the
            // old one.
            m_rep[3] = m_rep[2];
            m_rep[2] = m_rep[1];
            m_rep[1] = rep0;
            lengthCoder = probs + kMatchLength;
        } else {
            if (checked && !Fits(kIsRep0Long + stateIndex, 1)) break;
            u32 bit;
            // Bits 0, 10, 110 and 111 choose among the four last distances, and the chosen one
            // moves to the front. With 10, 20, 30, 40 and bits 110 the order becomes 30, 10, 20,
            // 40.
            RC_BIT(probs + kIsRepG0 + state, bit = 0, bit = 1);
            if (bit == 0) {
                RC_BIT(probs + kIsRep0Long + stateIndex, bit = 0, bit = 1);
                if (bit == 0) {
                    // Short repeat: one byte from rep0.
                    state = state < 7 ? 9 : 11;
                    u32 value;
                    BYTE_BACK(value);
                    previous = value;
                    PUT_BYTE(value);
                    continue;
                }
            } else {
                u32 distance;
                RC_BIT(probs + kIsRepG1 + state, bit = 0, bit = 1);
                if (bit == 0) {
                    distance = m_rep[1];
                } else {
                    RC_BIT(probs + kIsRepG2 + state, bit = 0, bit = 1);
                    if (bit == 0) {
                        distance = m_rep[2];
                    } else {
                        distance = m_rep[3];
                        m_rep[3] = m_rep[2];
                    }
                    m_rep[2] = m_rep[1];
                }
                m_rep[1] = rep0;
                rep0 = distance;
            }
            lengthCoder = probs + kRepLength;
        }
        if (checked && !Fits(static_cast<u32>(lengthCoder - probs) + 2 + (posState << 3), 8)) break;
        {
            // One or two choice bits select lengths 0 to 7, 8 to 15 or 16 to 271, the first two
            // with a tree for each position state. In the long tree, m = 0x105 gives 16 + 5 = 21,
            // and the copy below adds the minimum of 2 to make 23 bytes.
            u32 m = 1;
            u32 choice;
            RC_BIT(lengthCoder, choice = 0, choice = 1);
            if (choice == 0) {
                u16* tree = lengthCoder + 2 + (posState << 3);
                RC_TREE_STEP(tree, m);
                RC_TREE_STEP(tree, m);
                RC_TREE_STEP(tree, m);
                length = m - 8;
            } else {
                RC_BIT(lengthCoder + 1, choice = 0, choice = 1);
                if (choice == 0) {
                    u16* tree = lengthCoder + 2 + 128 + (posState << 3);
                    RC_TREE_STEP(tree, m);
                    RC_TREE_STEP(tree, m);
                    RC_TREE_STEP(tree, m);
                    length = 8 + m - 8;
                } else {
                    u16* tree = lengthCoder + 2 + 256;
                    do RC_TREE_STEP(tree, m);
                    while (m < 0x100);
                    length = 16 + m - 0x100;
                }
            }
        }
        if (!isRep) {
            state = state < 7 ? 7 : 10;
            // Match lengths of 2, 3 and 4 bytes each have their own slot tree; longer ones share
            // the fourth.
            u32 lengthState = length < 3 ? length : 3;
            u16* slotTree = probs + kPosSlot + (lengthState << 6);
            u32 slot = 1;
            RC_TREE_STEP(slotTree, slot);
            RC_TREE_STEP(slotTree, slot);
            RC_TREE_STEP(slotTree, slot);
            RC_TREE_STEP(slotTree, slot);
            RC_TREE_STEP(slotTree, slot);
            RC_TREE_STEP(slotTree, slot);
            slot -= 0x40;
            u32 distance;
            if (slot < 4) {
                distance = slot;
            } else {
                // A slot gives the top two bits of the distance and the number of bits below them.
                // Slot 10 has 4 lower bits and starts at 2 << 4 = 32, so it covers 32 to 47.
                u32 directBits = (slot >> 1) - 1;
                distance = (2 | (slot & 1)) << directBits;
                u16* reverse;
                u32 reverseBits;
                if (slot < 14) {
                    // The small trees are packed end to end. The extra 1 is taken off because m
                    // starts at 1: slot 4 uses entry 0, slot 5 entry 1, slot 6 entries 2 to 4.
                    reverse = probs + kSpecPos + distance - slot - 1;
                    reverseBits = directBits;
                } else {
                    u32 direct = 0;
                    // The middle bits come without a model and the lowest four from the align
                    // tree. Slot 20 has 9 lower bits, so five are read here and shifted up by 4.
                    for (u32 i = directBits - 4; i > 0; --i) {
                        // Without a branch (these bits are coin tosses).
                        range >>= 1;
                        // The mask is all ones for a 1 bit and zero for a 0 bit, so range is taken
                        // off code just when it fits.
                        u32 bit = code >= range ? 1u : 0u;
                        code -= range & (0u - bit);
                        direct = (direct << 1) | bit;
                        RC_NORMALIZE();
                    }
                    distance += direct << 4;
                    reverse = probs + kAlign;
                    reverseBits = 4;
                }
                u32 m = 1;
                // These trees deliver the lowest bit first: bits 1, 0, 1 add 1 and 4.
                for (u32 i = 0; i < reverseBits; ++i) {
                    RC_BIT(reverse + m, m = m << 1, (m = (m << 1) | 1, distance += 1u << i));
                }
            }
            // Stored one higher, so that 1 means the byte just written. The largest distance,
            // 0xFFFFFFFF from slot 63, wraps to 0 here.
            rep0 = distance + 1;
        } else {
            state = state < 7 ? 8 : 11;
        }
        // rep0 0 is the end marker (a distance of all ones).
        if (rep0 == 0 || rep0 > pos || (!kFast && rc->InputError())) goto dataError;
        {
            u32 left = length + 2;
            u32 last = 0;
            // Copies in pieces, because a match may cross the end of the chunk, of the target page
            // or of the source page, and may begin behind the ring and go on inside it. Source and
            // bounds are worked out afresh for each piece.
            while (left > 0) {
                u32 index = pos - rep0;
                u32 n = stop - pos;
                if (n > left) n = left;
                if (index >= low) {
                    u32 source = ringIndex >= rep0 ? ringIndex - rep0 : ringIndex + (m_ringSize - rep0);
                    u32 toPage = kPageSize - (source & kPageMask);
                    if (n > toPage) n = toPage;
                    u8* target = page + (ringIndex & kPageMask);
                    const u8* from = m_pages[source >> kPageBits] + (source & kPageMask);
                    // A match longer than its distance reads bytes it has itself written: distance
                    // 2 after "ab" yields "ababab". memcpy needs separate ranges, hence n <= rep0;
                    // the eight-byte steps need a distance of at least 8, so that each load sees
                    // finished bytes. Anything else falls to a fill or a forward byte loop.
                    if (n > 32 && n <= rep0) {
                        memcpy(target, from, n);
                    } else if (rep0 >= 8 && (ringIndex & kPageMask) + n + 8 <= kPageSize &&
                               (source & kPageMask) + n + 8 <= kPageSize) {
                        // Eight bytes at a time; up to seven more may be
                        // written past the match, into ring bytes no match
                        // can reach yet (the ring's slack).
                        for (u32 i = 0; i < n; i += 8) memcpy(target + i, from + i, 8);
                    } else if (rep0 == 1) {
                        memset(target, from[0], n);
                    } else {
                        for (u32 i = 0; i < n; ++i) target[i] = from[i];
                    }
                    last = target[n - 1];
                } else {
                    // Behind the ring: read back from the output stream.
                    u32 behind = low - index;
                    // From index 90 with low at 100 and 30 bytes left, 10 are read from the stream
                    // and the next turn takes 20 from the ring.
                    if (n > behind) n = behind;
                    if (!ReadBackFar(index, n, ringIndex)) goto dataError;
                    last = page[(ringIndex & kPageMask) + n - 1];
                }
                ringIndex += n;
                pos += n;
                left -= n;
                if (!kFast && pos == stop) {
                    if (!Boundary(pos, ringIndex, &page, &stop)) goto dataError;
                    ringIndex = m_ringIndex;
                    low = lowBound();
                }
            }
            // The last copied byte becomes the context of the next literal, just as a decoded
            // literal would.
            previous = last;
        }
        continue;

    // Leaves the loop but still passes through the save below, so the bytes decoded before the
    // error are counted and DecodeBody can write them.
    dataError:
        m_flags |= FLAG_DATA_ERROR;
        break;
    }
#undef BYTE_BACK
#undef PUT_BYTE

    rc->Save(range, code, in);
    m_state = state;
    m_rep[0] = rep0;
    m_previousByte = static_cast<u8>(previous);
    m_matchFlag = matchFlag;
    m_pendingLength = 0;
    // A failed Boundary leaves the local index unwrapped, possibly equal to the ring's size, which
    // would point past the page table.
    m_ringIndex = ringIndex == m_ringSize ? 0 : ringIndex;
    m_windowFill = pos - m_flushedTotal;
    return result;
}

#undef RC_TREE_STEP
#undef RC_BIT
#undef RC_NORMALIZE
// Hands back the codec even if the parameters are refused. It then still carries
// FLAG_NOT_CONFIGURED, and DecodeBody returns false until a later setup succeeds.
CLzmaCodec* CreateLzmaCodec(u32 lc, u32 lp, u32 pb, u32 outputSize) {
    CLzmaCodec* codec = new CLzmaCodec();
    if (codec) codec->AllocateProbabilities(lc, lp, pb, outputSize);
    return codec;
}

// The caller keeps ownership of the array and must not free it before the codec is done with it.
CLzmaCodec* CreateLzmaCodecOver(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize) {
    CLzmaCodec* codec = new CLzmaCodec();
    if (codec) codec->Configure(probabilities, bytes, lc, lp, pb, outputSize);
    return codec;
}

// Needs SetParameter(0) or one of the setup methods before it can decode.
CLzmaCodec* CreateLzmaCodecEmpty() { return new CLzmaCodec(); }
