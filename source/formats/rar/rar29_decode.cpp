/*
 * Decodes a member in alternating phases: symbols are turned into bytes in a circular window, then
 * the window is written out through the filters into a staging buffer, and from there to the cache
 * and the output. Positions are running 64-bit totals: m_total marks what has been decoded and
 * m_border what has been written out, and a window index is the masked total. When the output is
 * full, Decode stores a resume code and returns, and the next call goes on from the saved phase,
 * segment and stage. Decoding errors end the member, but the bytes decoded before them are still
 * written out. Solid members keep the window, distances, tables and filters of the member before.
 */
#include "formats/rar/rar29_decode.h"

#include <cstring>

#include "codecs/decoder.h"
#include "formats/rar/rar_match_copy.h"
#include "scanaccess/cache/gen_cache.h"

namespace {

// Bases to which the extra bits and a minimum length are added: slot 8 has base 8 and one bit, so
// it covers 8 and 9, and 11 or 12 once a new match adds 3.
const u8 kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                            24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
const u8 kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                            2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Short distances (symbols 263 to 270, length 2).
const u8 kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
// With the base and 1 added, symbol 263 gives distances 1 to 4 and symbol 270 gives 193 to 256.
const u8 kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// How many distance slots have 0, 1, 2, ... extra bits.
const u8 kDistanceSlotCounts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};

const u32 kLowDistanceRepeat = 16;
const u32 kGlobalAddress = 0x3C000;  // R3 of every filter run
const u32 kMaxGlobalData = 0x10000;

// The tens digits of the resume states: which part of a write-out was being
// delivered.
enum : u8 {
    // The two "Rest" kinds stand for the part that goes on at window index 0 after a range was
    // split at the window's end.
    kSegBeforeBlock = 0,
    kSegBeforeBlockRest = 1,
    kSegFiltered = 2,
    kSegTail = 3,
    kSegTailRest = 4,
};

}  // namespace

RAR29Decode::RAR29Decode(u32, EngineContext* context)
    : m_context(context),
      m_ready(true),
      m_output(nullptr),
      m_cache(nullptr),
      m_outputPosition(nullptr),
      m_unpacked(0),
      m_solid(false),
      m_error(false),
      m_outOfMemory(false),
      m_inMember(false),
      m_memberEnd(false),
      m_phase(kDecoding),
      m_resumeCode(0),
      m_total(0),
      m_border(0),
      m_fileOut(0),
      m_lastLength(0),
      m_lowDistRepeat(0),
      m_prevLowDist(0),
      m_newTables(true),
      m_ppmBlock(false),
      m_escape(2),
      m_copyLeft(0),
      m_copyDist(0),
      m_filterCount(0),
      m_lastFilter(0),
      m_stackCount(0),
      m_woFinal(false),
      m_woStopped(false),
      m_woIndex(0),
      m_woLimit(0),
      m_segData(nullptr),
      m_segLeft(0),
      m_segWindow(false),
      m_segKind(0),
      m_stageFill(0),
      m_stageDelivered(0),
      m_stageCached(false),
      m_staged(0),
      m_zeros() {
    // No code table is valid yet: m_newTables starts true, so the first step of decoding is to
    // read a block header. The distance slots are the same for every member and are filled just
    // once, here.
    memset(m_oldLengths, 0, sizeof(m_oldLengths));
    memset(m_oldDist, 0, sizeof(m_oldDist));
    memset(&m_main, 0, sizeof(m_main));
    memset(&m_distance, 0, sizeof(m_distance));
    memset(&m_lowDistance, 0, sizeof(m_lowDistance));
    memset(&m_length, 0, sizeof(m_length));
    InitDistanceSlots();
}

RAR29Decode::~RAR29Decode() {}

bool RAR29Decode::IsReady() { return m_ready; }

// Each slot starts where the one before it ends. Slots 0 to 3 are the distances 0 to 3, slots 4
// and 5 start at 4 and 6 with one extra bit, and slots 6 and 7 at 8 and 12 with two. The counts
// add up to 60 slots.
void RAR29Decode::InitDistanceSlots() {
    u32 slot = 0;
    u32 distance = 0;
    for (u32 bits = 0; bits < sizeof(kDistanceSlotCounts); ++bits) {
        for (u32 i = 0; i < kDistanceSlotCounts[bits]; ++i, ++slot) {
            m_distBase[slot] = distance;
            m_distBits[slot] = static_cast<u8>(bits);
            distance += 1u << bits;
        }
    }
}

// Setting the counts to zero is enough, because entries at or above a count are not read before
// they are written again.
void RAR29Decode::ResetFilters() {
    m_filterCount = 0;
    m_lastFilter = 0;
    m_stackCount = 0;
}

// Sets up one member. Delivery state is renewed for each member, while decoding state is only
// cleared when the member is not solid.
void RAR29Decode::StartMember(u32 unpackedSize, bool solid) {
    m_inMember = true;
    m_unpacked = unpackedSize;
    m_solid = solid;
    m_error = false;
    m_outOfMemory = false;
    m_memberEnd = false;
    m_phase = kDecoding;
    m_copyLeft = m_copyDist = 0;
    if (!solid) {
        memset(m_oldDist, 0, sizeof(m_oldDist));
        m_lastLength = 0;
        m_escape = 2;
        ResetFilters();
        m_newTables = true;
        m_ppmBlock = false;
        m_lowDistRepeat = m_prevLowDist = 0;
        memset(m_oldLengths, 0, sizeof(m_oldLengths));
        // Must come before m_total is cleared, since it takes the written extent of the window
        // from it.
        NoteWindowWritten();
        m_total = 0;
    } else if (m_ppmBlock) {
        // A solid member after a PPM block starts with a block header of its
        // own: the model goes on (unless the header restarts it), the range
        // decoder starts again on this member's bytes.
        m_newTables = true;
    }
    // Bytes of earlier solid members stay in the window as match sources but lie before the
    // border, so they are not written out again.
    m_border = m_total;
    m_fileOut = 0;
    m_staged = 0;
    m_stageFill = m_stageDelivered = 0;
    m_stageCached = false;
    m_segLeft = 0;
    // An empty member goes straight to the final write-out without reading a bit.
    if (unpackedSize == 0) m_memberEnd = true;
}

// Runs until the member is finished or the output is full. In the second case *state gets the
// resume code, and the caller has to come back with that same value; any other value ends the
// member.
void RAR29Decode::Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                         u32* outputPosition, u32 unpackedSize, bool solid) {
    if (!state || !outputPosition || *state == RARDECODE_STATE_DONE) return;
    if (!m_ready) {
        *state = RARDECODE_STATE_DONE;
        return;
    }
    if (*state == RARDECODE_STATE_START) {
        if (!input) return;
        m_bits.AttachInput(input);
        StartMember(unpackedSize, solid);
    } else if (!m_inMember || *state != m_resumeCode) {
        // Not the member this decoder is in the middle of: end it here.
        m_inMember = false;
        *state = RARDECODE_STATE_DONE;
        return;
    }
    // Taken afresh on each call, so a resumed call may pass another output or position.
    m_output = output;
    m_cache = cache;
    m_outputPosition = outputPosition;
    for (;;) {
        switch (m_phase) {
            case kDecoding:
                Produce();
                // The flag tells the write-out whether more bytes can still come, which decides
                // what happens to a filter block that is not complete.
                BeginWriteOut(m_memberEnd);
                m_phase = m_memberEnd ? kFinalWriteOut : kWriteOut;
                break;
            case kWriteOut:
                if (!RunWriteOut()) {
                    m_resumeCode = ResumeCode();
                    *state = m_resumeCode;
                    return;
                }
                // The size test is strict: after exactly the stated size, decoding goes on so that
                // the end-of-member code can still be read.
                if (Pending() >= kWindowSize || m_fileOut > m_unpacked) {
                    // Nothing could be written out (the window would be
                    // overrun), or the member is longer than it said.
                    if (Pending() >= kWindowSize) m_error = true;
                    m_memberEnd = true;
                    m_copyLeft = 0;
                    BeginWriteOut(true);
                    m_phase = kFinalWriteOut;
                } else {
                    m_phase = kDecoding;
                }
                break;
            case kFinalWriteOut:
                if (!RunWriteOut()) {
                    m_resumeCode = ResumeCode();
                    *state = m_resumeCode;
                    return;
                }
                m_phase = kFinalStage;
                break;
            case kFinalStage:
                // FlushStage also returns false when the last byte went out but filled the output.
                // It has then reset both counters to 0, so the comparison fails and the member
                // ends instead of waiting for another call.
                if (m_stageFill > 0 && !FlushStage() && m_stageDelivered < m_stageFill) {
                    m_resumeCode = ResumeCode();
                    *state = m_resumeCode;
                    return;
                }
                m_stageFill = m_stageDelivered = 0;
                m_stageCached = false;
                m_inMember = false;
                m_output = nullptr;
                m_cache = nullptr;
                m_outputPosition = nullptr;
                *state = RARDECODE_STATE_DONE;
                return;
        }
    }
}

// The units digit is 1 for a write-out between symbols, 2 for one that interrupted a match, 3 for
// the final write-out and 4 for the last stage. The tens digit is the segment kind, so a tail
// delivered in mid-match gives 32.
u16 RAR29Decode::ResumeCode() const {
    switch (m_phase) {
        case kWriteOut:
            return static_cast<u16>((m_copyLeft ? 2 : 1) + 10 * m_segKind);
        case kFinalWriteOut:
            return static_cast<u16>(3 + 10 * m_segKind);
        default:
            return 4;
    }
}

// ---------------------------------------------------------------------------
// Decoding

void RAR29Decode::Produce() {
    // Decodes until the window is full of bytes not yet written out or the member ends. An
    // unfinished match comes first, because the bytes of the next symbol belong after it.
    while (!m_memberEnd) {
        if (Pending() >= kWindowSize) return;
        if (m_copyLeft) {
            CopyMatch();
            continue;
        }
        if (m_newTables) {
            if (!ReadTables()) m_error = true;
        } else if (m_ppmBlock) {
            StepPPM();
        } else {
            StepLZ();
        }
        // Running out of input is an error unless the symbol just decoded ended the member.
        if (!m_memberEnd && m_bits.AtEnd()) m_error = true;
        if (m_error) {
            m_memberEnd = true;
            // Drops the rest of a match, so the final write-out is not followed by more copying.
            m_copyLeft = 0;
        }
    }
}

// Only records the match. Produce has CopyMatch carry it out, in several pieces when the window
// fills up on the way.
void RAR29Decode::StartMatch(u32 length, u32 distance) {
    m_copyLeft = length;
    m_copyDist = distance;
}

// The extent is capped at the window size, since a longer total has gone round and covered every
// byte.
void RAR29Decode::NoteWindowWritten() {
    m_zeros.NoteWritten(m_total >= kWindowSize ? static_cast<u32>(kWindowSize) : static_cast<u32>(m_total),
                        kWindowSize);
}

void RAR29Decode::CopyMatch() {
    u32 n = m_copyLeft;
    // Copying more than this would overwrite bytes that have not been written out. What is left
    // stays in m_copyLeft for after the next write-out.
    u64 room = kWindowSize - Pending();
    if (n > room) n = static_cast<u32>(room);
    u32 dst = static_cast<u32>(m_total) & kWindowMask;
    u32 src = (dst - m_copyDist) & kWindowMask;
    u8* win = m_win;
    if (src >= dst && !m_zeros.Complete(kWindowSize)) {
        // A source at or after the write position reaches past every byte
        // written so far in this window, into what may never have been
        // written: that part reads as zeros. Only what this copy can read
        // is cleared, so a member that reaches a little way back does not
        // clear the whole window.
        NoteWindowWritten();
        m_zeros.ClearReach(win, kWindowSize, src, n);
    }
    // The indices were computed from the old total above, so the totals can move on before the
    // bytes are copied.
    m_total += n;
    m_copyLeft -= n;
    // In runs that pass neither the source's nor the destination's window end.
    while (n) {
        u32 run = n;
        if (run > kWindowSize - dst) run = kWindowSize - dst;
        if (run > kWindowSize - src) run = kWindowSize - src;
        RARCopyForward(win + dst, win + src, run);
        dst = (dst + run) & kWindowMask;
        src = (src + run) & kWindowMask;
        n -= run;
    }
}

void RAR29Decode::InsertOldDistance(u32 distance) {
    m_oldDist[3] = m_oldDist[2];
    m_oldDist[2] = m_oldDist[1];
    m_oldDist[1] = m_oldDist[0];
    m_oldDist[0] = distance;
}

__attribute__((always_inline)) inline u32 RAR29Decode::DecodeSymbol(const HuffTable& table) {
    u32 length = 0;
    // When no code matches, the symbol is 0xFFFF and no bits are used. Callers catch that value
    // with their range checks.
    u32 symbol = LookupRARSymbol(table, m_bits.Peek16(), &length);
    if (symbol != 0xFFFF) m_bits.SkipBits(length);
    return symbol;
}

// Reads a 4-bit length for each symbol. The value 15 is an escape: followed by 0 it means a real
// length of 15, followed by n it means n + 2 zeros, so 15 and 3 give five zeros. A run that passes
// the end is cut off there.
bool RAR29Decode::ReadBitLengths(u8* lengths) {
    for (u32 i = 0; i < kBitLengthSymbols;) {
        u32 length = m_bits.GetBits(4);
        if (length == 15) {
            u32 zeros = m_bits.GetBits(4);
            if (zeros == 0) {
                lengths[i++] = 15;
            } else {
                zeros += 2;
                while (zeros-- > 0 && i < kBitLengthSymbols) lengths[i++] = 0;
            }
        } else {
            lengths[i++] = static_cast<u8>(length);
        }
    }
    return !m_bits.AtEnd();
}

bool RAR29Decode::ReadLengths(const HuffTable& bitLengthCode, u8* table) {
    for (u32 i = 0; i < kTableLengths;) {
        u32 symbol = DecodeSymbol(bitLengthCode);
        if (symbol < 16) {
            // Lengths are coded as differences from the previous tables, modulo 16: an old length
            // of 5 and symbol 14 give 3. After the old lengths are cleared, the symbol is the
            // length itself.
            table[i] = static_cast<u8>((symbol + m_oldLengths[i]) & 15);
            ++i;
        } else if (symbol == 16 || symbol == 17) {
            // There is no earlier length to repeat at the start of the table.
            if (i == 0) return false;
            u32 n = symbol == 16 ? 3 + m_bits.GetBits(3) : 11 + m_bits.GetBits(7);
            // Unlike in ReadBitLengths, a run that passes the end makes the tables invalid. The
            // runs are 3 to 10 or 11 to 138 entries long.
            if (i + n > kTableLengths) return false;
            for (; n > 0; --n, ++i) table[i] = table[i - 1];
        } else if (symbol == 18 || symbol == 19) {
            u32 n = symbol == 18 ? 3 + m_bits.GetBits(3) : 11 + m_bits.GetBits(7);
            if (i + n > kTableLengths) return false;
            for (; n > 0; --n, ++i) table[i] = 0;
        } else {
            return false;
        }
        if (m_bits.AtEnd()) return false;
    }
    return true;
}

// Reads a block header and leaves m_newTables set on failure. The top bit selects a PPM block;
// otherwise the second bit says whether the new lengths build on the old ones.
bool RAR29Decode::ReadTables() {
    m_bits.AlignToByte();
    // Only peeked, because in a PPM block the same bits are part of the flags byte that is read
    // next.
    u32 field = m_bits.Peek16();
    if (field & 0x8000) {
        // A PPM block: this byte is its flags byte.
        m_ppmBlock = true;
        u32 flags = m_bits.GetBits(8);
        if (!m_ppm.DecodeInit(&m_bits, &m_escape, flags)) {
            // A model whose block the allocator refused (now, or when an
            // earlier member of the solid group asked for it).
            if (m_ppm.Memory().Refused()) m_outOfMemory = true;
            return false;
        }
        m_newTables = false;
        return !m_bits.AtEnd();
    }
    m_ppmBlock = false;
    m_prevLowDist = 0;
    m_lowDistRepeat = 0;
    if (!(field & 0x4000)) memset(m_oldLengths, 0, sizeof(m_oldLengths));
    m_bits.SkipBits(2);
    u8 bitLengths[kBitLengthSymbols];
    if (!ReadBitLengths(bitLengths)) return false;
    HuffTable bitLengthCode;
    MakeCodeTable(bitLengths, kBitLengthSymbols, &bitLengthCode);
    u8 table[kTableLengths];
    if (!ReadLengths(bitLengthCode, table)) return false;
    // One array of lengths holds all four codes back to back, so a repeat run may cross from one
    // code into the next.
    MakeCodeTable(table, kMainSymbols, &m_main);
    MakeCodeTable(table + kMainSymbols, kDistanceSymbols, &m_distance);
    MakeCodeTable(table + kMainSymbols + kDistanceSymbols, kLowDistanceSymbols, &m_lowDistance);
    MakeCodeTable(table + kMainSymbols + kDistanceSymbols + kLowDistanceSymbols, kLengthSymbols, &m_length);
    // Saved only once all lengths have been read, as the base for the differences of the next
    // header.
    memcpy(m_oldLengths, table, sizeof(m_oldLengths));
    m_newTables = false;
    return true;
}

bool RAR29Decode::ReadEndOfBlock() {
    u32 field = m_bits.Peek16();
    // One set bit means that the member goes on with a new block; a clear bit makes the field two
    // bits long.
    if (field & 0x8000) {
        m_bits.SkipBits(1);
        m_newTables = true;
        return true;
    }
    // The member ends; the second bit says whether new tables follow it.
    m_bits.SkipBits(2);
    // The flag outlives the member: a solid member that follows reads tables first if it is set,
    // or else goes on with the present ones.
    m_newTables = (field & 0x4000) != 0;
    m_memberEnd = true;
    return true;
}

// Decodes one symbol: a literal, a control code or a match. Matches are only recorded here, and an
// invalid code sets m_error, on which Produce ends the member.
void RAR29Decode::StepLZ() {
    u32 symbol = DecodeSymbol(m_main);
    if (symbol < 256) {
        PutByte(static_cast<u8>(symbol));
        return;
    }
    if (symbol >= 271) {
        u32 slot = symbol - 271;
        if (slot >= 28) {
            m_error = true;
            return;
        }
        u32 length = kLengthBase[slot] + 3u + m_bits.GetBits(kLengthBits[slot]);
        u32 distSlot = DecodeSymbol(m_distance);
        if (distSlot >= kDistanceSymbols) {
            m_error = true;
            return;
        }
        u32 distance = m_distBase[distSlot] + 1;
        u32 bits = m_distBits[distSlot];
        if (bits > 0) {
            // From slot 10 on, the low four bits of the distance have a code of their own and only
            // the bits above them are stored plainly. Slot 10 has exactly four extra bits, so
            // nothing is read for the upper part.
            if (distSlot > 9) {
                if (bits > 4) distance += m_bits.GetBits(bits - 4) << 4;
                if (m_lowDistRepeat > 0) {
                    --m_lowDistRepeat;
                    distance += m_prevLowDist;
                } else {
                    u32 low = DecodeSymbol(m_lowDistance);
                    if (low == 16) {
                        // Symbol 16 reuses the last low value for this match and the next 15 that
                        // need one, without reading a code for them.
                        m_lowDistRepeat = kLowDistanceRepeat - 1;
                        distance += m_prevLowDist;
                    } else if (low < 16) {
                        distance += low;
                        m_prevLowDist = low;
                    } else {
                        m_error = true;
                        return;
                    }
                }
            } else {
                distance += m_bits.GetBits(bits);
            }
        }
        // Distances from 0x2000 get one more byte of length, and from 0x40000 two. The stored
        // m_lastLength includes this.
        if (distance >= 0x2000) {
            ++length;
            if (distance >= 0x40000) ++length;
        }
        InsertOldDistance(distance);
        m_lastLength = length;
        StartMatch(length, distance);
        return;
    }
    if (symbol == 256) {
        ReadEndOfBlock();
        return;
    }
    if (symbol == 257) {
        if (!ReadFilterCode()) m_error = true;
        return;
    }
    if (symbol == 258) {
        // Repeats the last match whole. A last length of 0 means there has been no match yet, and
        // then the symbol does nothing.
        if (m_lastLength != 0) StartMatch(m_lastLength, m_oldDist[0]);
        return;
    }
    if (symbol < 263) {
        u32 index = symbol - 259;
        u32 distance = m_oldDist[index];
        // Moves the chosen distance to the front and keeps the others in order: index 2 turns a,
        // b, c, d into c, a, b, d.
        for (u32 i = index; i > 0; --i) m_oldDist[i] = m_oldDist[i - 1];
        m_oldDist[0] = distance;
        u32 slot = DecodeSymbol(m_length);
        if (slot >= kLengthSymbols) {
            m_error = true;
            return;
        }
        // Matches at an old distance start at length 2, not 3, and get no extra length for a far
        // distance.
        u32 length = kLengthBase[slot] + 2u + m_bits.GetBits(kLengthBits[slot]);
        m_lastLength = length;
        StartMatch(length, distance);
        return;
    }
    if (symbol < 271) {
        u32 slot = symbol - 263;
        u32 distance = kShortBase[slot] + 1u + m_bits.GetBits(kShortBits[slot]);
        InsertOldDistance(distance);
        m_lastLength = 2;
        StartMatch(2, distance);
        return;
    }
    m_error = true;  // no code matched
}

// Decodes one byte with the model. The escape byte is followed by a command byte, and a negative
// result at any point is an error.
void RAR29Decode::StepPPM() {
    int ch = m_ppm.DecodeChar();
    if (ch < 0) {
        m_error = true;
        return;
    }
    if (ch != m_escape) {
        PutByte(static_cast<u8>(ch));
        return;
    }
    int next = m_ppm.DecodeChar();
    if (next < 0) {
        m_error = true;
        return;
    }
    switch (next) {
        case 0:
            m_newTables = true;
            return;
        case 2:
            m_memberEnd = true;
            return;
        case 3:
            if (!ReadFilterCodePPM()) m_error = true;
            return;
        case 4: {
            u32 distance = 0;
            for (int i = 0; i < 3; ++i) {
                int b = m_ppm.DecodeChar();
                if (b < 0) {
                    m_error = true;
                    return;
                }
                // Three bytes, highest first. Bytes 0, 1, 0 make 256, and the 2 added below gives
                // a distance of 258.
                distance = (distance << 8) | static_cast<u32>(b);
            }
            int length = m_ppm.DecodeChar();
            if (length < 0) {
                m_error = true;
                return;
            }
            StartMatch(static_cast<u32>(length) + 32, distance + 2);
            return;
        }
        case 5: {
            int length = m_ppm.DecodeChar();
            if (length < 0) {
                m_error = true;
                return;
            }
            // Distance 1 repeats the byte before, for 4 to 259 bytes.
            StartMatch(static_cast<u32>(length) + 4, 1);
            return;
        }
        default:
            // Any other command byte, such as 1, stands for the escape byte itself as a literal;
            // the command byte is dropped.
            PutByte(static_cast<u8>(m_escape));
            return;
    }
}

// ---------------------------------------------------------------------------
// Filter records

bool RAR29Decode::ReadFilterCode() {
    u32 first = m_bits.GetBits(8);
    u32 length = (first & 7) + 1;
    if (length == 7)
        length = m_bits.GetBits(8) + 7;
    else if (length == 8)
        length = m_bits.GetBits(16);
    for (u32 i = 0; i < length; ++i) {
        u32 b = m_bits.GetBits(8);
        // Bytes that do not fit the buffer are still read, so that the stream stays in step with
        // the symbols after the record.
        if (i < kFilterCodeBuffer) m_code[i] = static_cast<u8>(b);
    }
    if (m_bits.AtEnd()) return false;
    return AddFilter(first, m_code, length < kFilterCodeBuffer ? length : kFilterCodeBuffer);
}

// The same record layout as in ReadFilterCode, but each byte comes from the PPM model and can fail
// on its own.
bool RAR29Decode::ReadFilterCodePPM() {
    int first = m_ppm.DecodeChar();
    if (first < 0) return false;
    u32 length = (static_cast<u32>(first) & 7) + 1;
    if (length == 7) {
        int b = m_ppm.DecodeChar();
        if (b < 0) return false;
        length = static_cast<u32>(b) + 7;
    } else if (length == 8) {
        int b1 = m_ppm.DecodeChar();
        if (b1 < 0) return false;
        int b2 = m_ppm.DecodeChar();
        if (b2 < 0) return false;
        length = static_cast<u32>(b1) * 256 + static_cast<u32>(b2);
    }
    for (u32 i = 0; i < length; ++i) {
        int b = m_ppm.DecodeChar();
        if (b < 0) return false;
        if (i < kFilterCodeBuffer) m_code[i] = static_cast<u8>(b);
    }
    return AddFilter(static_cast<u32>(first), m_code, length < kFilterCodeBuffer ? length : kFilterCodeBuffer);
}

// Parses a record and queues one filter run. The bits of firstByte say which fields are present; a
// field that is left out takes a default or the value of the filter's previous use. Returning
// false makes the caller end the member with an error.
bool RAR29Decode::AddFilter(u32 firstByte, const u8* code, u32 length) {
    if (!m_vm.HasMemory()) return false;
    RARBitStream& in = m_recordBits;
    if (!in.AttachMemory(code, length)) return false;
    u32 number;
    if (firstByte & 0x80) {
        number = in.ReadNumber();
        // Number 0 drops all filters and defines a new first one; number n otherwise means filter
        // n - 1. A result equal to the filter count defines a new filter, and a greater one is
        // refused.
        if (number == 0)
            ResetFilters();
        else
            --number;
    } else {
        number = m_lastFilter;
    }
    if (number > m_filterCount) return false;
    bool isNew = number == m_filterCount;
    if (isNew && m_filterCount >= kMaxFilters) return false;
    m_lastFilter = number;

    // Held in 64 bits, so adding 258 cannot wrap round before the range check.
    u64 blockStart = in.ReadNumber();
    if (firstByte & 0x40) blockStart += 258;
    if (blockStart > kMaxBlockStart) return false;
    u32 blockLength;
    if (firstByte & 0x20)
        blockLength = in.ReadNumber();
    else
        blockLength = isNew ? 0 : m_filters[number].lastLength;
    if (blockLength >= kMaxBlockLength) return false;

    u32 registers[8] = {0};
    registers[3] = kGlobalAddress;
    registers[4] = blockLength;
    if (firstByte & 0x10) {
        // One bit for each of registers 0 to 6. These values come after the defaults, so a record
        // can replace registers 3 and 4 as well.
        u32 mask = in.GetBits(7);
        for (u32 i = 0; i < 7; ++i)
            if (mask & (1u << i)) registers[i] = in.ReadNumber();
    }
    u32 type = isNew ? VMSF_NONE : m_filters[number].type;
    if (isNew) {
        u32 codeLength = in.ReadNumber();
        if (codeLength == 0 || codeLength > 0xFFFF) return false;
        // The code is read from the record's copy, so m_code can take it.
        for (u32 i = 0; i < codeLength; ++i) {
            u32 b = in.GetBits(8);
            if (i < kFilterCodeBuffer) m_code[i] = static_cast<u8>(b);
        }
        // Code that was cut short or is too long for the check leaves the type at VMSF_NONE.
        if (!in.AtEnd() && codeLength <= RARVM::kMaxCode) RARVM::RecogniseFilter(m_code, codeLength, &type);
    }
    if (firstByte & 0x08) {
        u32 dataLength = in.ReadNumber();
        if (dataLength >= kMaxGlobalData) return false;
    }

    // Finished entries leave the stack; the others keep their order.
    u32 kept = 0;
    for (u32 i = 0; i < m_stackCount; ++i)
        if (m_stack[i].active) m_stack[kept++] = m_stack[i];
    m_stackCount = kept;
    if (m_stackCount >= kMaxStack) return false;

    // A new filter is counted only after the last check, so a refused record does not add one.
    if (isNew) {
        m_filters[m_filterCount].type = type;
        m_filters[m_filterCount].lastLength = 0;
        ++m_filterCount;
    }
    if (firstByte & 0x20) m_filters[number].lastLength = blockLength;

    StackEntry& e = m_stack[m_stackCount++];
    // Block starts are relative to the decoding position and stored as a running total, so they
    // stay valid when the window wraps.
    e.start = m_total + blockStart;
    e.length = blockLength;
    memcpy(e.registers, registers, sizeof(registers));
    e.type = type;
    e.active = true;
    return true;
}

// ---------------------------------------------------------------------------
// Write-out and delivery

void RAR29Decode::BeginWriteOut(bool final) {
    m_woFinal = final;
    m_woStopped = false;
    m_woIndex = 0;
    // Fixes the end of this write-out at what has been decoded so far.
    m_woLimit = m_total;
    m_segLeft = 0;
}

// Goes through the filter entries in stack order, delivering the plain bytes before each block and
// then the filtered block, and last the tail. Returns false when the output is full; the same call
// then resumes with the rest of the segment. True means that nothing more can go out for now.
bool RAR29Decode::RunWriteOut() {
    for (;;) {
        if (m_segLeft) {
            if (!DrainSegment()) return false;
            continue;
        }
        if (m_woStopped) return true;
        if (m_woIndex < m_stackCount) {
            StackEntry& e = m_stack[m_woIndex];
            if (!e.active || e.start >= m_woLimit) {
                // A block that starts beyond the limit is passed over but stays active for a later
                // write-out.
                ++m_woIndex;
                continue;
            }
            if (e.start < m_border) {
                // Its block was written out already: it can never run.
                e.active = false;
                ++m_woIndex;
                continue;
            }
            if (e.start > m_border) {
                // The bytes before the block, in at most two parts.
                u32 index = static_cast<u32>(m_border) & kWindowMask;
                u64 n = e.start - m_border;
                // Starting at index 0 right after a window part of the same kind means that the
                // part before was cut at the window's end. The kind only affects the resume code.
                m_segKind = index == 0 && m_segKind == kSegBeforeBlock && m_segWindow ? kSegBeforeBlockRest
                                                                                   : kSegBeforeBlock;
                if (n > kWindowSize - index) n = kWindowSize - index;
                m_segData = m_win + index;
                m_segLeft = static_cast<u32>(n);
                m_segWindow = true;
                continue;
            }
            if (e.start + e.length > m_woLimit) {
                if (m_woFinal) {
                    // The member ended inside the block: it stays unfiltered.
                    e.active = false;
                    ++m_woIndex;
                    continue;
                }
                // The rest of the block has not been decoded yet. The border stays at its start,
                // so its bytes remain in the window, and the tail after it has to wait as well.
                m_woStopped = true;
                return true;
            }
            // Sets up the filtered bytes as the next segment and moves m_woIndex past the entries
            // it used.
            ApplyFilter(m_woIndex);
            continue;
        }
        if (m_border < m_woLimit) {
            u32 index = static_cast<u32>(m_border) & kWindowMask;
            u64 n = m_woLimit - m_border;
            m_segKind = index == 0 && m_segKind == kSegTail && m_segWindow ? kSegTailRest : kSegTail;
            if (n > kWindowSize - index) n = kWindowSize - index;
            m_segData = m_win + index;
            m_segLeft = static_cast<u32>(n);
            m_segWindow = true;
            continue;
        }
        return true;
    }
}

// Runs the filter on a copy of the block in the filter memory. The window keeps the unfiltered
// bytes, which later matches may still copy.
bool RAR29Decode::ApplyFilter(u32 index) {
    StackEntry& e = m_stack[index];
    u8* memory = m_vm.Memory();
    u32 start = static_cast<u32>(e.start) & kWindowMask;
    u32 firstPart = e.length;
    if (firstPart > kWindowSize - start) firstPart = kWindowSize - start;
    m_vm.CopyIntoMemory(0, m_win + start, firstPart);
    // The rest of a block that wraps round comes from the start of the window.
    if (firstPart < e.length) m_vm.CopyIntoMemory(firstPart, m_win, e.length - firstPart);
    RARVMCall call;
    call.type = e.type;
    memcpy(call.registers, e.registers, sizeof(call.registers));
    // Register 6 is set last, over any value from the record, to the count of member bytes written
    // out before this block.
    call.registers[6] = static_cast<u32>(m_fileOut);
    bool ok = m_vm.Execute(&call);
    e.active = false;
    const u8* data = call.filteredData;
    u32 length = call.filteredLength;
    u32 next = index + 1;
    // Filters on the same block whose input is this output run on it, from
    // the memory start.
    while (next < m_stackCount) {
        StackEntry& f = m_stack[next];
        // Only entries directly behind this one are chained, and the length is compared with the
        // output so far, which can differ from the length of the original block.
        if (!f.active || f.start != e.start || f.length != length) break;
        // A filter may leave its result elsewhere in memory, but the next one reads from the
        // start. The two areas can overlap, hence memmove.
        if (memory && data != memory) memmove(memory, data, length);
        RARVMCall chained;
        chained.type = f.type;
        memcpy(chained.registers, f.registers, sizeof(chained.registers));
        chained.registers[6] = static_cast<u32>(m_fileOut);
        m_vm.Execute(&chained);
        f.active = false;
        data = chained.filteredData;
        length = chained.filteredLength;
        ++next;
    }
    m_woIndex = next;
    // The border moves by the size of the block in the window, whatever the filtered length is.
    // With m_segWindow false, DrainSegment does not move it again.
    m_border += e.length;
    m_segKind = kSegFiltered;
    m_segWindow = false;
    if (!memory) {
        // Without memory no record was accepted; nothing can get here.
        m_segLeft = 0;
        return false;
    }
    m_segData = data;
    m_segLeft = length;
    return ok;
}

// Copies the segment into the stage and flushes each time the stage is full. A partly filled stage
// is kept for the next segment, or for the last phase of Decode.
bool RAR29Decode::DrainSegment() {
    while (m_segLeft) {
        if (m_stageFill == kStageSize) {
            if (!FlushStage()) return false;
            continue;
        }
        u32 n = m_segLeft;
        if (n > kStageSize - m_stageFill) n = kStageSize - m_stageFill;
        // Bytes beyond the member's size are not delivered.
        u32 take = n;
        // With 100 bytes stated and 90 staged, a 30-byte segment stages 10. All 30 count in
        // m_fileOut, which is how Decode sees that the member is too long.
        if (take > m_unpacked - m_staged) take = m_unpacked - m_staged;
        if (take) memcpy(m_stage + m_stageFill, m_segData, take);
        m_stageFill += take;
        m_staged += take;
        m_segData += n;
        m_segLeft -= n;
        m_fileOut += n;
        if (m_segWindow) m_border += n;
        // If the stage is full as well, the loop first flushes it; the next round takes 0 bytes
        // and ends up here.
        if (take < n && m_stageFill < kStageSize) {
            // The member is complete: the rest only counts.
            m_fileOut += m_segLeft;
            if (m_segWindow) m_border += m_segLeft;
            m_segLeft = 0;
        }
    }
    return true;
}

// Delivers the stage, possibly over several calls. Returns true only when the stage is empty and
// the output can take more.
bool RAR29Decode::FlushStage() {
    u32* position = m_outputPosition;
    // A stage that is delivered in pieces must be counted and cached only once, however often this
    // is called again.
    if (!m_stageCached) {
        if (m_context) DecoderTick(m_context, kTickValue);
        // m_staged already includes this stage, so the difference is the offset of its first byte
        // in the member.
        if (m_cache) m_cache->Insert(m_staged - m_stageFill, m_stageFill, m_stage);
        m_stageCached = true;
    }
    bool full = false;
    while (m_stageDelivered < m_stageFill) {
        u32 n = m_stageFill - m_stageDelivered;
        // Without an output the bytes are only counted, so the position still moves on.
        if (!m_output) {
            *position += n;
            m_stageDelivered += n;
            break;
        }
        u32 index = 0;
        u64 at = *position;
        full = m_output->Put(m_stage + m_stageDelivered, n, &index, &at);
        if (index > n) index = n;
        *position += index;
        m_stageDelivered += index;
        if (full || index < n) break;
    }
    if (m_stageDelivered >= m_stageFill) {
        m_stageFill = m_stageDelivered = 0;
        m_stageCached = false;
        // The stage may be empty while the output has just become full; returning false makes the
        // caller pause before producing more.
        return !full;
    }
    return false;
}
