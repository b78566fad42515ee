/*
 * Decodes packed members of two LZ methods into a circular window, the newer method with an audio
 * mode that predicts bytes. Decode and Decode15 share Run, which starts a member or picks up the
 * one in progress, then alternates Produce and Deliver until the member ends. Produce decodes
 * through Step20 or Step15; a match is only recorded there and copied by CopyMatch, so it can be
 * split across batches. m_core holds what a solid member inherits, so the members of a solid group
 * must be decoded in order. A bad stream sets m_error, which ends the member after the bytes
 * decoded so far are delivered.
 */
#include "formats/rar/rar20_decode.h"

#include <cstring>

#include "codecs/decoder.h"
#include "formats/rar/rar_window.h"
#include "scanaccess/cache/gen_cache.h"

namespace {

// Length slots of the 2.0 method (matches and repeat lengths).
const u8 kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                            24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
// Extra bits read after a slot; base plus extra fills the gap to the next base. Slot 8 has base 8
// and one bit, giving 8 or 9, and slot 9 goes on at 10. The last slot reaches 224 + 31 = 255. The
// users add 3 for a match and 2 for a repeat.
const u8 kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                            2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Distance slots of the 2.0 method.
const u32 kDistBase[48] = {0,      1,      2,      3,      4,      6,      8,      12,
                           16,     24,     32,     48,     64,     96,     128,    192,
                           256,    384,    512,    768,    1024,   1536,   2048,   3072,
                           4096,   6144,   8192,   12288,  16384,  24576,  32768,  49152,
                           65536,  98304,  131072, 196608, 262144, 327680, 393216, 458752,
                           524288, 589824, 655360, 720896, 786432, 851968, 917504, 983040};
// Step20 adds 1 to base plus extra: slot 10 has base 32 and four bits, so distances 33 to 48, and
// slot 11 starts at 49. The last slot ends at 983040 + 65535 + 1 = 0x100000.
const u8 kDistBits[48] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                          7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                          15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Short distances (symbols 261 to 268, length 2).
const u8 kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
// With the added 1 these slots cover distances 1 to 256 without a gap.
const u8 kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

const u16 kResume20 = 1;       // a batch is being delivered
const u16 kResume20Copy = 3;   // the same, with the rest of a match to copy after it
const u16 kResume20Last = 7;   // the member's last batch is being delivered
const u16 kResume15Offset = 10;  // the 1.5 method uses 11, 13 and 17

}  // namespace

RAR20Decode::RAR20Decode(u32 dictionarySize, EngineContext* context)
    : m_context(context), m_window(nullptr), m_win(nullptr), m_mask(0), m_restart(kNoRestart),
      m_inMember(false), m_ended(false), m_method(kMethod20), m_resumeCode(0), m_remaining(0),
      m_pending(0), m_delivered(0), m_batchCached(false), m_copyLeft(0), m_copyDist(0),
      m_error(false), m_inputEnd1(false), m_inputEnd2(false), m_input(nullptr), m_bitBuf(0),
      m_bitCount(0), m_fedBytes(0), m_zeroBytes(0) {
    memset(&m_core, 0, sizeof(m_core));
    memset(&m_saved, 0, sizeof(m_saved));
    Reset20();
    Reset15();
    // The window is kept only when it reports ready. A null m_window is therefore the one mark of
    // an unusable decoder, which IsReady tests and on which Run ends the member at once.
    RARWindow* window = new RARWindow(dictionarySize);
    if (!window) return;
    if (!window->IsReady()) {
        delete window;
        return;
    }
    m_window = window;
    m_win = window->Data();
    m_mask = window->Mask();
}

RAR20Decode::~RAR20Decode() { delete m_window; }

// Repeats the constructor's initial state by hand, so a member added to the class must be reset
// here too. A restart point set earlier is dropped.
bool RAR20Decode::Recycle() {
    if (!IsReady()) return false;
    m_restart = kNoRestart;
    m_inMember = m_ended = false;
    m_method = kMethod20;
    m_resumeCode = 0;
    m_remaining = m_pending = m_delivered = 0;
    m_batchCached = false;
    m_copyLeft = m_copyDist = 0;
    m_error = m_inputEnd1 = m_inputEnd2 = false;
    m_input = nullptr;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_fedBytes = m_zeroBytes = 0;
    memset(&m_core, 0, sizeof(m_core));
    memset(&m_saved, 0, sizeof(m_saved));
    Reset20();
    Reset15();
    // The kept window still holds old output; this makes it read as zeros without clearing the
    // whole buffer.
    EmptyWindow();
    return true;
}

bool RAR20Decode::IsReady() { return m_window != nullptr; }

void RAR20Decode::Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                         u32* outputPosition, u32 unpackedSize, bool solid) {
    Run(kMethod20, state, input, output, cache, outputPosition, unpackedSize, solid);
}

void RAR20Decode::Decode15(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                           u32* outputPosition, u32 unpackedSize, bool solid) {
    Run(kMethod15, state, input, output, cache, outputPosition, unpackedSize, solid);
}

// The end of the member takes precedence over an unfinished match. Run stores the code and
// compares it on the next call, so a caller has to pass back exactly the state it was given.
// Method 1.5 turns 1, 3 and 7 into 11, 13 and 17.
u16 RAR20Decode::ResumeCode(Method method) const {
    u16 code = m_ended ? kResume20Last : (m_copyLeft ? kResume20Copy : kResume20);
    return method == kMethod15 ? static_cast<u16>(code + kResume15Offset) : code;
}

void RAR20Decode::Run(Method method, u16* state, InputBuffer* input, OutputBuffer* output,
                      GenCache* cache, u32* outputPosition, u32 unpackedSize, bool solid) {
    if (!state || !outputPosition || *state == RARDECODE_STATE_DONE) return;
    if (!IsReady()) {
        *state = RARDECODE_STATE_DONE;
        return;
    }
    if (*state == RARDECODE_STATE_START) {
        m_input = input;
        StartMember(method, unpackedSize, solid);
    } else if (!m_inMember || method != m_method || *state != m_resumeCode) {
        // Not the member this decoder is in the middle of: end it here.
        m_inMember = false;
        *state = RARDECODE_STATE_DONE;
        return;
    }
    m_input = input;
    for (;;) {
        bool finished = m_ended;
        // A batch goes out when it is full, or at whatever size it has once the member has ended,
        // by error too.
        if (m_pending > 0 && (finished || m_pending >= kBatchSize)) {
            // Delivery of one batch may take several calls; the flag keeps the tick and the cache
            // insertion to one per batch. m_delivered is still 0 here, so the position passed is
            // that of the batch's first byte.
            if (!m_batchCached) {
                if (m_context) DecoderTick(m_context, kTickValue);
                m_window->InsertIntoCache(cache, *outputPosition - m_delivered, m_pending,
                                          (m_core.windowPos - m_pending) & m_mask);
                m_batchCached = true;
            }
            bool full = Deliver(output, outputPosition);
            // A full output stops the call even if the batch went out whole, unless the member has
            // ended: then nothing is left to resume and the loop runs on to the done state.
            if (m_delivered < m_pending || (full && !finished)) {
                if (m_delivered >= m_pending) {
                    m_pending = m_delivered = 0;
                    m_batchCached = false;
                }
                m_resumeCode = ResumeCode(method);
                *state = m_resumeCode;
                return;
            }
            m_pending = m_delivered = 0;
            m_batchCached = false;
            continue;
        }
        if (finished) break;
        Produce(method);
        // A match that runs past the unpacked size is cut off here, so its rest cannot leak into
        // the next member.
        if (m_remaining == 0 || m_error) {
            m_copyLeft = 0;
            if (!m_error && method == kMethod20) ReadLastTables20();
            m_ended = true;
        }
    }
    m_inMember = false;
    m_input = nullptr;
    *state = RARDECODE_STATE_DONE;
}

void RAR20Decode::StartMember(Method method, u32 unpackedSize, bool solid) {
    m_inMember = true;
    m_ended = false;
    m_method = method;
    m_remaining = unpackedSize;
    m_pending = m_delivered = 0;
    m_batchCached = false;
    m_copyLeft = m_copyDist = 0;
    m_error = m_inputEnd1 = m_inputEnd2 = false;
    // Must precede the table read below, which already takes bits from the new input.
    ResetBits(m_input);
    if (!m_input) m_error = true;
    if (!solid) {
        EmptyWindow();
        if (method == kMethod20)
            Reset20();
        else
            Reset15();
    }
    if (!m_error && unpackedSize > 0) {
        if (method == kMethod20) {
            // A solid member goes on with the tables of the one before it, and reads its own only
            // if none are valid.
            if (!m_core.m20.tablesRead && !ReadTables20()) m_error = true;
        } else {
            StartMember15();
        }
    }
    // An empty member ends here without reading any tables, and Run then finishes it with no
    // output.
    if (m_error || unpackedSize == 0) m_ended = true;
}

// Fills the batch up to kBatchSize. A pending match is finished before the next symbol is decoded,
// as that symbol may refer to bytes the match still has to write.
void RAR20Decode::Produce(Method method) {
    u32 counted = m_pending;
    while (m_pending < kBatchSize && m_remaining > 0 && !m_error) {
        if (m_copyLeft) {
            CopyMatch(&counted);
            continue;
        }
        if (method == kMethod20)
            Step20();
        else
            Step15();
    }
    NoteWindowWritten(&counted);
}

void RAR20Decode::EmptyWindow() {
    // On a window that reads as zeros everywhere the output does not depend
    // on where writing starts.
    m_core.windowPos = 0;
    m_core.winFill = 0;
    m_core.zeros.Empty();
}

// Does nothing once the zeros are complete, as the fill count no longer matters then.
void RAR20Decode::NoteWindowWritten(u32* counted) {
    Core& c = m_core;
    const u32 size = m_mask + 1;
    const u32 added = m_pending - *counted;
    *counted = m_pending;
    if (c.zeros.Complete(size)) return;
    // Compares with the room left instead of the sum, so the count stops at the window size and
    // cannot overflow.
    c.winFill = added >= size - c.winFill ? size : c.winFill + added;
    c.zeros.NoteWritten(c.winFill, size);
}

// Distance 0 also arises when a repeat symbol comes before any match, since Reset20 zeroes the
// distance history.
void RAR20Decode::StartCopy(u32 length, u32 distance) {
    if (distance == 0) {
        // No valid stream refers to the byte being written.
        m_error = true;
        return;
    }
    m_copyLeft = length;
    m_copyDist = distance;
}

// Copies as much of the match as the batch and the member have room for. With 32760 bytes pending
// and 20 to copy, 8 are copied now and 12 stay in m_copyLeft for the next batch.
void RAR20Decode::CopyMatch(u32* counted) {
    u32 n = m_copyLeft;
    if (n > kBatchSize - m_pending) n = kBatchSize - m_pending;
    if (n > m_remaining) n = m_remaining;
    u8* win = m_win;
    u32 mask = m_mask;
    u32 dst = m_core.windowPos;
    u32 src = (dst - m_copyDist) & mask;
    if (src >= dst && !m_core.zeros.Complete(mask + 1)) {
        // Before the window has wrapped, every byte below the write position
        // is output; a source at or after it reaches past the first byte
        // written since the window was emptied, into what may hold an earlier
        // group's bytes and must read as zeros. Only what this copy can read
        // is cleared.
        NoteWindowWritten(counted);
        m_core.zeros.ClearReach(win, mask + 1, src, n);
    }
    if (dst + n <= mask && src + n <= mask && (src + n <= dst || src > dst)) {
        // No wrap, and no source byte is written before it is read.
        memmove(win + dst, win + src, n);
        dst += n;
    } else {
        // Byte by byte, so that an overlapping match repeats its own output: distance 1 and length
        // 5 write the last byte five times. It also wraps both positions at the window's end.
        for (u32 i = 0; i < n; ++i) {
            win[dst] = win[src];
            dst = (dst + 1) & mask;
            src = (src + 1) & mask;
        }
    }
    m_core.windowPos = dst & mask;
    m_pending += n;
    m_remaining -= n;
    m_copyLeft -= n;
}

// Finds the batch by counting back from windowPos, so nothing may be written to the window until
// the batch is delivered. A batch that crosses the window's end goes out in two pieces.
bool RAR20Decode::Deliver(OutputBuffer* output, u32* outputPosition) {
    u32 size = m_mask + 1;
    u32 start = (m_core.windowPos - m_pending) & m_mask;
    while (m_delivered < m_pending) {
        u32 offset = (start + m_delivered) & m_mask;
        u32 n = m_pending - m_delivered;
        if (n > size - offset) n = size - offset;
        // Without an output buffer the bytes count as delivered and only the position moves.
        if (!output) {
            *outputPosition += n;
            m_delivered += n;
            continue;
        }
        u32 index = 0;
        u64 position = *outputPosition;
        bool full = output->Put(m_win + offset, n, &index, &position);
        if (index > n) index = n;
        *outputPosition += index;
        m_delivered += index;
        if (full) return true;
        if (index < n) return true;  // the window took nothing more
    }
    return false;
}

// For a non-solid start no copy is needed, as the next member resets its method state itself.
// Otherwise window and m_core are saved together, since the distances and tables fit only that
// window.
bool RAR20Decode::SetRestartPoint(bool solid) {
    if (!IsReady()) return false;
    if (!solid) {
        m_restart = kRestartEmpty;
        return true;
    }
    // Cleared first, so a failed save leaves no restart point rather than an old one over a
    // half-written copy.
    m_restart = kNoRestart;
    if (!m_window->SaveCopy()) return false;
    m_saved = m_core;
    m_restart = kRestartCopy;
    return true;
}

// Abandons the member in progress; the next call must begin with the start state. The restart
// point stays set and can be used again.
bool RAR20Decode::Restart() {
    if (!IsReady() || m_restart == kNoRestart) return false;
    m_inMember = false;
    if (m_restart == kRestartEmpty) {
        EmptyWindow();
        return true;
    }
    if (!m_window->RestoreCopy()) return false;
    m_core = m_saved;
    return true;
}

// ---------------------------------------------------------------------------
// Bit input

void RAR20Decode::ResetBits(InputBuffer* input) {
    m_input = input;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_fedBytes = 0;
    m_zeroBytes = 0;
}

// Judges by bits consumed, not fetched, because FillBits reads ahead. With 10 bytes fed, 2 of them
// made-up zeros, and 12 bits still buffered, 68 bits or 9 bytes are consumed against 8 real ones:
// one byte over.
void RAR20Decode::CheckInputEnd() {
    // Bytes past the packed data read as zeros: two of them are tolerated,
    // the third is an error.
    u64 consumedBits = m_fedBytes * 8 - m_bitCount;
    u64 consumed = (consumedBits + 7) / 8;
    u64 real = m_fedBytes - m_zeroBytes;
    if (consumed <= real) return;
    u64 over = consumed - real;
    m_inputEnd1 = true;
    if (over >= 2) m_inputEnd2 = true;
    if (over >= 3) m_error = true;
}

// Counts whole bytes still in the bit buffer plus those not yet fetched from the source. Once a
// made-up zero has been fed, the packed data has run out.
u64 RAR20Decode::PackedBytesLeft() const {
    if (m_zeroBytes) return 0;
    u64 left = m_bitCount / 8;
    if (m_input && m_input->source) {
        u64 end = m_input->start + m_input->size;
        u64 next = m_input->NextOffset();
        if (end > next) left += end - next;
    }
    return left;
}

// ---------------------------------------------------------------------------
// Canonical codes

// ---------------------------------------------------------------------------
// The 2.0 method

void RAR20Decode::Reset20() {
    Method20& s = m_core.m20;
    memset(&s, 0, sizeof(s));
    s.channels = 1;
}

// Reads a new table block. The first bit selects audio mode, the second keeps the old lengths as a
// base for the new ones. tablesRead stays false on failure, so a later solid member reads a fresh
// block instead of using these tables.
bool RAR20Decode::ReadTables20() {
    Method20& s = m_core.m20;
    s.tablesRead = false;
    bool audio = GetBits(1) != 0;
    if (!GetBits(1)) memset(s.lengths, 0, sizeof(s.lengths));
    u32 total = kLZLengths;
    if (audio) {
        s.channels = GetBits(2) + 1;
        // The new block may have fewer channels than the last, and the current index must stay
        // within them.
        if (s.channel >= s.channels) s.channel = 0;
        total = kAudioSymbols * s.channels;
    }
    u8 bitLengths[19];
    for (u32 i = 0; i < 19; ++i) bitLengths[i] = static_cast<u8>(GetBits(4));
    HuffTable lengthCode;
    BuildTable(bitLengths, 19, &lengthCode);
    u8 table[kTableLengths];
    u32 i = 0;
    while (i < total) {
        if (m_error) return false;
        u32 symbol = DecodeSymbol(lengthCode);
        if (symbol < 16) {
            // Lengths are coded as differences modulo 16 from the previous block: old length 14
            // and symbol 5 give 19 & 15 = 3.
            table[i] = static_cast<u8>((symbol + s.lengths[i]) & 15);
            ++i;
        } else if (symbol == 16) {
            // Symbol 16 repeats the length before it, and at the first position there is none.
            // Runs that pass the end of the block are cut off at total.
            if (i == 0) return false;
            u32 n = 3 + GetBits(2);
            u8 previous = table[i - 1];
            while (n-- > 0 && i < total) table[i++] = previous;
        } else if (symbol == 17 || symbol == 18) {
            u32 n = symbol == 17 ? 3 + GetBits(3) : 11 + GetBits(7);
            while (n-- > 0 && i < total) table[i++] = 0;
        } else {
            return false;
        }
    }
    if (m_error) return false;
    s.audioMode = audio;
    if (audio) {
        for (u32 c = 0; c < s.channels; ++c)
            BuildTable(table + c * kAudioSymbols, kAudioSymbols, &s.audio[c]);
    } else {
        BuildTable(table, kMainSymbols, &s.main);
        BuildTable(table + kMainSymbols, kDistanceSymbols, &s.distance);
        BuildTable(table + kMainSymbols + kDistanceSymbols, kRepeatSymbols, &s.repeat);
    }
    // Becomes the base for the next block; the entries beyond total keep their values.
    memcpy(s.lengths, table, total);
    s.tablesRead = true;
    return true;
}

void RAR20Decode::ReadLastTables20() {
    // Tables for the next solid member may follow the last symbol.
    Method20& s = m_core.m20;
    if (!s.tablesRead || PackedBytesLeft() < 5) return;
    u32 length = 0;
    // Only peeked, so the input stays untouched if the symbol is not the one that announces new
    // tables.
    u32 symbol = PeekSymbol(s.audioMode ? s.audio[s.channel] : s.main, &length);
    if (symbol != (s.audioMode ? 256u : 269u)) return;
    SkipBits(length);
    if (!ReadTables20()) s.tablesRead = false;
    // The member itself is complete: a broken table block only costs the
    // next member its tables.
    m_error = false;
}

// Decodes one symbol of the main code: below 256 a literal, 256 the last match again, 257 to 260
// an earlier distance, 261 to 268 a short match, 269 new tables, 270 to 297 a full match. The
// 0xFFFF of an unmatched code falls into the range check of the full matches and ends the member.
void RAR20Decode::Step20() {
    Method20& s = m_core.m20;
    if (s.audioMode) {
        u32 symbol = DecodeSymbol(s.audio[s.channel]);
        if (symbol == 0xFFFF) {
            m_error = true;
        } else if (symbol == 256) {
            if (!ReadTables20()) m_error = true;
        } else {
            PutLiteral(DecodeAudio(symbol));
            if (++s.channel >= s.channels) s.channel = 0;
        }
        return;
    }
    u32 symbol = DecodeSymbol(s.main);
    if (symbol < 256) {
        PutLiteral(static_cast<u8>(symbol));
    } else if (symbol >= 270) {
        if (symbol >= 270 + 28) {
            m_error = true;
            return;
        }
        u32 slot = symbol - 270;
        u32 length = kLengthBase[slot] + 3 + GetBits(kLengthBits[slot]);
        u32 d = DecodeSymbol(s.distance);
        if (d >= kDistanceSymbols) {
            m_error = true;
            return;
        }
        u32 distance = kDistBase[d] + 1 + GetBits(kDistBits[d]);
        // Far matches are longer than coded: one byte more from distance 0x2000, two from 0x40000.
        if (distance >= 0x2000) {
            ++length;
            if (distance >= 0x40000) ++length;
        }
        PushDistance(s, length, distance);
    } else if (symbol == 269) {
        if (!ReadTables20()) m_error = true;
    } else if (symbol == 256) {
        // lastLength already includes any distance bonus, so none is added again. The repeat
        // enters the history like a new match.
        PushDistance(s, s.lastLength, s.lastDist);
    } else if (symbol < 261) {
        // oldDistPtr marks the slot to be written next, so 257 gives the newest distance and 260
        // the oldest. With the pointer at 1, symbol 257 reads slot 0 and 258 reads slot 3.
        u32 distance = s.oldDist[(s.oldDistPtr - (symbol - 256)) & 3];
        u32 r = DecodeSymbol(s.repeat);
        if (r >= kRepeatSymbols) {
            m_error = true;
            return;
        }
        u32 length = kLengthBase[r] + 2 + GetBits(kLengthBits[r]);
        // Repeats start at length 2, with a further bonus byte from 0x101, the first distance the
        // short codes cannot reach.
        if (distance >= 0x101) {
            ++length;
            if (distance >= 0x2000) {
                ++length;
                if (distance >= 0x40000) ++length;
            }
        }
        PushDistance(s, length, distance);
    } else {
        u32 slot = symbol - 261;
        u32 distance = kShortBase[slot] + 1 + GetBits(kShortBits[slot]);
        PushDistance(s, 2, distance);
    }
}

// Predicts the next byte from the channel's last byte and five weighted deltas, then subtracts the
// coded difference. With last byte 100, all weights 0 and delta 5, the result is 95 and the new
// lastDelta is -5.
u8 RAR20Decode::DecodeAudio(u32 delta) {
    Method20& s = m_core.m20;
    AudioChannel& v = s.channelState[s.channel];
    v.byteCount++;
    v.d4 = v.d3;
    v.d3 = v.d2;
    // Needs the old d1, so it has to run before d1 is replaced; likewise d4 and d3 are shifted
    // first.
    v.d2 = v.lastDelta - v.d1;
    v.d1 = v.lastDelta;
    i32 predicted = 8 * static_cast<i32>(v.lastChar) + v.k1 * v.d1 + v.k2 * v.d2 + v.k3 * v.d3 +
                    v.k4 * v.d4 + v.k5 * s.channelDelta;
    // The sum is in eighths, so a weight of 8 counts a delta once.
    predicted = (predicted >> 3) & 0xFF;
    u32 ch = static_cast<u32>(predicted - static_cast<i32>(delta)) & 0xFF;
    i32 e = static_cast<i32>(static_cast<i8>(static_cast<u8>(delta))) * 8;
    auto mag = [](i32 x) -> u32 { return static_cast<u32>(x < 0 ? -x : x); };
    // Each sum holds the error that would have resulted with one weight a step lower (odd index)
    // or higher (even index); index 0 is the present setting. The error is scaled by 8 to match
    // the weights.
    v.dif[0] += mag(e);
    v.dif[1] += mag(e - v.d1);
    v.dif[2] += mag(e + v.d1);
    v.dif[3] += mag(e - v.d2);
    v.dif[4] += mag(e + v.d2);
    v.dif[5] += mag(e - v.d3);
    v.dif[6] += mag(e + v.d3);
    v.dif[7] += mag(e - v.d4);
    v.dif[8] += mag(e + v.d4);
    v.dif[9] += mag(e - s.channelDelta);
    v.dif[10] += mag(e + s.channelDelta);
    // The cast wraps the step into -128..127: from 250 to 4 is +10. channelDelta is shared, so the
    // next channel predicts from this one's step.
    v.lastDelta = s.channelDelta = static_cast<i8>(static_cast<u8>(ch - v.lastChar));
    v.lastChar = ch;
    // After each 32 bytes of a channel the weight change with the smallest error is made, and the
    // sums restart. On a tie the lower index wins, so the weights stay unless a change was
    // strictly better.
    if ((v.byteCount & 0x1F) == 0) {
        u32 minDif = v.dif[0];
        u32 numMin = 0;
        v.dif[0] = 0;
        for (u32 i = 1; i < 11; ++i) {
            if (v.dif[i] < minDif) {
                minDif = v.dif[i];
                numMin = i;
            }
            v.dif[i] = 0;
        }
        i32* weights[5] = {&v.k1, &v.k2, &v.k3, &v.k4, &v.k5};
        if (numMin > 0) {
            // Indexes 1 and 2 belong to k1, 9 and 10 to k5. The limits keep each weight within
            // -17..16.
            i32& k = *weights[(numMin - 1) / 2];
            if (numMin & 1) {
                if (k >= -16) --k;
            } else {
                if (k < 16) ++k;
            }
        }
    }
    return static_cast<u8>(ch);
}
