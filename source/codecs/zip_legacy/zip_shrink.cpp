#include "codecs/zip_legacy/zip_shrink.h"

#include <cstring>

#include "scanaccess/cache/decoder_buffers.h"

namespace {

enum { kEscape = 256, kFree = -1 };

// Short strings by a fixed eight-step walk, which has no branch on the
// string's length, on 64-bit builds; the 32-bit product, with few
// registers, walks each string's own length.
constexpr bool kFixedWalk = sizeof(void*) == 8;

}  // namespace

ZIPShrunk::ZIPShrunk(EngineContext* context, InputBuffer* input, GenCache* genCache,
                     CFileCache* fileCache)
    : m_context(context), m_input(input), m_stackTop(kStackSize), m_outputFill(0), m_codeSize(9),
      m_nextFree(kFirstFree), m_previous(0), m_lastFirst(0), m_code(0), m_bitBuffer(0),
      m_bitCount(0), m_state(nullptr) {
    memset(m_prefix, 0, sizeof(m_prefix));
    memset(m_suffix, 0, sizeof(m_suffix));
    memset(m_length, 0, sizeof(m_length));
    m_freeTaken = 0;
    m_listed = false;
    memset(m_stack, 0, sizeof(m_stack));
    memset(m_output, 0, sizeof(m_output));
    m_sink.Bind(context, genCache, fileCache);
}

u32 ZIPShrunk::Decode(u16* state, OutputBuffer* window, u32* position) {
    m_state = state;
    m_sink.window = window;
    m_sink.position = position;
    if (Unshrink() == kCorrupt) {
        *m_state = 0;
        return 0;
    }
    return window->windowLength;
}

bool ZIPShrunk::ReadCode(u32* code) {
    while (m_bitCount < m_codeSize) {
        u32 byte;
        if (!legacyzip::NextInputByte(m_input, &byte)) return false;
        m_bitBuffer |= byte << m_bitCount;
        m_bitCount += 8;
    }
    *code = m_bitBuffer & ((1u << m_codeSize) - 1);
    m_bitBuffer >>= m_codeSize;
    m_bitCount -= m_codeSize;
    return true;
}

void ZIPShrunk::PartialClear() {
    // Every entry in use is a leaf unless another entry in use has it as its
    // prefix; the leaves are freed. The whole table is scanned: after an
    // earlier clear, entries in use may lie above the next free code.
    u8 isPrefix[kTableSize];
    memset(isPrefix, 0, sizeof(isPrefix));
    for (u32 code = kFirstFree; code < kTableSize; ++code) {
        const u32 prefix = static_cast<u16>(m_prefix[code]);
        if (prefix < kTableSize) isPrefix[prefix] = 1;  // a free entry's reads 0xFFFF
    }
    for (u32 code = kFirstFree; code < kTableSize; ++code) {
        // All ones for an entry kept, else 0 (no branch: which entries are
        // leaves follows no pattern).
        const u16 keep = static_cast<u16>(0u - isPrefix[code]);
        m_prefix[code] = static_cast<i16>(static_cast<u16>(m_prefix[code]) | static_cast<u16>(~keep));
        m_length[code] = static_cast<u16>(m_length[code] & keep);
    }
    u32 free = 0;
    for (u32 code = kFirstFree; code < kTableSize; ++code) {
        m_freeCodes[free] = static_cast<u16>(code);
        free += m_prefix[code] == kFree;
    }
    m_freeCodes[free] = kTableSize;
    m_freeTaken = 0;
    m_listed = true;
    m_nextFree = m_freeCodes[0];
}

bool ZIPShrunk::Flush(u16 resumeState) {
    *m_state = resumeState;
    if (!m_sink.BeginFlush(TICK_SHRINK_FLUSH, m_output, m_outputFill)) return false;
    m_outputFill = 0;
    return true;
}

bool ZIPShrunk::WriteString() {
    while (m_stackTop < kStackSize) {
        u32 piece = kStackSize - m_stackTop;
        u32 room = legacyzip::kWindowSize - m_outputFill;
        if (piece > room) piece = room;
        memcpy(m_output + m_outputFill, m_stack + m_stackTop, piece);
        m_outputFill += piece;
        m_stackTop += piece;
        if (m_outputFill == legacyzip::kWindowSize && !Flush(kInString)) return false;
    }
    return true;
}

ZIPShrunk::Result ZIPShrunk::Unshrink() {
    bool inString = false;
    switch (*m_state) {
    case kAfterFirstByte:
    case kInString:
    case kFinalFlush:
        if (!m_sink.ContinueFlush(m_output, m_outputFill)) return kPaused;
        m_outputFill = 0;
        if (*m_state == kFinalFlush) {
            *m_state = 0;
            return kDone;
        }
        inString = *m_state == kInString;
        break;
    default: {
        for (u32 code = 0; code < 256; ++code) {
            m_prefix[code] = 0;
            m_suffix[code] = static_cast<u8>(code);
            m_length[code] = 1;
        }
        // The whole table starts over, suffixes too: a corrupt chain can end
        // in a free slot and read its suffix, which must then be what the
        // stream's first read saw, not a byte left by an earlier pass.
        for (u32 code = 256; code < kTableSize; ++code) m_prefix[code] = kFree;
        memset(m_suffix + 256, 0, kTableSize - 256);
        memset(m_length + 256, 0, (kTableSize - 256) * sizeof(m_length[0]));
        m_freeTaken = 0;
        m_listed = false;
        m_codeSize = 9;
        m_nextFree = kFirstFree;
        m_outputFill = 0;
        m_stackTop = kStackSize;
        m_bitBuffer = 0;
        m_bitCount = 0;
        u32 first;
        if (!ReadCode(&first)) {
            *m_state = 0;
            return kDone;
        }
        m_previous = first;
        m_lastFirst = first & 0xFF;
        m_output[m_outputFill++] = static_cast<u8>(m_lastFirst);
        break;
    }
    }
    *m_state = 0;

    // The loop works on local copies that the table and string writes cannot
    // alias; they go back to the members around every call that uses them.
    InputBuffer* const input = m_input;
    i16* const prefixes = m_prefix;
    u8* const suffixes = m_suffix;
    u16* const lengths = m_length;
    const u16* const freeCodes = m_freeCodes;
    u8* const stack = m_stack;
    u8* const output = m_output;
    u32 bits = m_bitBuffer;
    u32 count = m_bitCount;
    u32 codeSize = m_codeSize;
    u32 nextFree = m_nextFree;
    u32 freeTaken = m_freeTaken;
    bool listed = m_listed;
    u32 previous = m_previous;
    u32 lastFirst = m_lastFirst;
    u32 current = m_code;
    u32 fill = m_outputFill;
#define SAVE_STATE()            \
    do {                        \
        m_bitBuffer = bits;     \
        m_bitCount = count;     \
        m_codeSize = codeSize;  \
        m_nextFree = nextFree;  \
        m_freeTaken = freeTaken; \
        m_listed = listed;      \
        m_previous = previous;  \
        m_lastFirst = lastFirst; \
        m_code = current;       \
        m_outputFill = fill;    \
    } while (0)
#define LOAD_STATE()            \
    do {                        \
        bits = m_bitBuffer;     \
        count = m_bitCount;     \
        codeSize = m_codeSize;  \
        nextFree = m_nextFree;  \
        freeTaken = m_freeTaken; \
        listed = m_listed;      \
        previous = m_previous;  \
        lastFirst = m_lastFirst; \
        current = m_code;       \
        fill = m_outputFill;    \
    } while (0)
    // The next code of the current width; false at the input's end. Whole
    // bytes already in the refill buffer are taken ahead (up to 31 bits);
    // the buffer's own read is called only for bits the code needs.
    auto readCode = [&](u32* code) __attribute__((always_inline)) -> bool {
        // Away from the refill buffer's end, one unaligned little-endian
        // load brings a short count to 24-31 with whole bytes. The bits above
        // the count are the next bytes' own, so a later refill that ORs those
        // bytes in again changes nothing. The load is made for every code
        // and kept only when the count is short: whether it is follows no
        // pattern a branch could learn.
        const u32 index = input->index;
        if (index + 4 <= input->fill) {
            u32 word;
            memcpy(&word, input->buffer + index, 4);
            const u32 keep = 0u - static_cast<u32>(count < codeSize);
            bits |= (word << count) & keep;
            input->index = index + (((31 - count) >> 3) & keep);
            count |= 24 & keep;
        } else {
            while (count < codeSize) {
                u32 byte;
                if (!legacyzip::NextInputByte(input, &byte)) return false;
                bits |= byte << count;
                count += 8;
            }
        }
        *code = bits & ((1u << codeSize) - 1);
        bits >>= codeSize;
        count -= codeSize;
        return true;
    };

    // After a code's string: the entry of the previous code and the string's
    // first byte takes the lowest free slot.
    auto addEntry = [&]() __attribute__((always_inline)) {
        if (nextFree < kTableSize) {
            const u32 known = lengths[previous];
            prefixes[nextFree] = static_cast<i16>(previous);
            suffixes[nextFree] = static_cast<u8>(lastFirst);
            lengths[nextFree] = static_cast<u16>(known ? known + 1 : 0);
            nextFree = listed ? freeCodes[++freeTaken] : nextFree + 1;
        }
        previous = current;
    };

    for (;;) {
        if (inString) {
            inString = false;
            const u32 top = m_stackTop;
            const u32 piece = kStackSize - top;
            if (piece < legacyzip::kWindowSize - fill) {
                // The whole string fits before the window is full. Short ones
                // go as one 16-byte piece (the stack has room past its end).
                if (piece <= 16 && fill + 16 <= legacyzip::kWindowSize)
                    memcpy(output + fill, stack + top, 16);
                else
                    memcpy(output + fill, stack + top, piece);
                fill += piece;
                m_stackTop = kStackSize;
            } else {
                SAVE_STATE();
                if (!WriteString()) return kPaused;
                LOAD_STATE();
            }
            addEntry();
        }
        u32 code;
        if (!readCode(&code)) break;
        bool ended = false;
        while (code == kEscape) {
            u32 subCode;
            if (!readCode(&subCode)) {
                ended = true;
                break;
            }
            if (subCode == 1) {
                // The next code already has the new width.
                if (codeSize < kMaxCodeSize) ++codeSize;
            } else if (subCode == 2) {
                SAVE_STATE();
                PartialClear();
                LOAD_STATE();
            }
            if (!readCode(&code)) {
                ended = true;
                break;
            }
        }
        if (ended) break;
        current = code;

        // A sound string that fits before the window is full goes straight
        // into the window, last byte first. A free code (KwKwK) is the
        // previous string and its own first byte.
        u32 length = lengths[code];
        const bool defining = length == 0 && prefixes[code] == kFree && lengths[previous] != 0;
        if (defining) length = lengths[previous] + 1u;
        if (kFixedWalk && length && length <= 8 && length < legacyzip::kWindowSize - fill) {
            // Eight steps down the chain whatever its length (past its
            // literal the walk stays on entry 0), into the last eight bytes
            // of `bytes`; the string is then a 16-byte piece from there.
            u8 bytes[8 + 16];
            u32 walk = defining ? previous : code;
            for (u32 k = 8; k-- > 0;) {
                bytes[k] = suffixes[walk];
                walk = static_cast<u16>(prefixes[walk]);
            }
            bytes[8] = static_cast<u8>(lastFirst);
            const u32 start = 8 - (length - defining);
            memcpy(output + fill, bytes + start, 16);
            lastFirst = bytes[start];
            fill += length;
            addEntry();
            continue;
        }
        if (length && length < legacyzip::kWindowSize - fill) {
            u8* at = output + fill + length - 1;
            u32 walk = code;
            u32 steps = length - 1;
            if (defining) {
                *at-- = static_cast<u8>(lastFirst);
                walk = previous;
                --steps;
            }
            for (; steps; --steps) {
                *at-- = suffixes[walk];
                walk = static_cast<u16>(prefixes[walk]);
            }
            *at = static_cast<u8>(walk);
            lastFirst = walk;
            fill += length;
            addEntry();
            continue;
        }

        // Else the string onto the stack, last byte first.
        u32 top = kStackSize;
        // Where the walk last went on from the previous code (0: not yet).
        u32 jumped = 0;
        if (prefixes[code] == kFree) {
            // The code being defined by this very step (KwKwK): the previous
            // string and its own first byte.
            stack[--top] = static_cast<u8>(lastFirst);
            code = previous;
            jumped = top;
        }
        while (code >= kFirstFree && top >= 2) {
            const u32 prefix = static_cast<u16>(prefixes[code]);
            if (prefix >= kTableSize) {
                if (prefixes[code] == kFree) {
                    stack[--top] = static_cast<u8>(lastFirst);
                    code = previous;
                    if (jumped) {
                        // The previous code's chain meets a free slot again:
                        // from here the walk repeats the bytes it pushed
                        // since `jumped`, period after period, until the
                        // stack is full. Whole periods are copied down (in
                        // pieces that double as the repeated run grows); the
                        // walk goes on from the same code for what is left.
                        const u32 period = jumped - top;
                        while (top - 1 >= period) {
                            u32 piece = jumped - top;
                            const u32 fits = (top - 1) / period * period;
                            if (piece > fits) piece = fits;
                            memcpy(stack + top - piece, stack + top, piece);
                            top -= piece;
                        }
                    }
                    jumped = top;
                    continue;
                }
                SAVE_STATE();
                return kCorrupt;
            }
            stack[--top] = suffixes[code];
            code = prefix;
        }
        lastFirst = suffixes[code];
        stack[--top] = static_cast<u8>(lastFirst);
        m_stackTop = top;
        inString = true;
    }
    SAVE_STATE();
#undef LOAD_STATE
#undef SAVE_STATE
    if (m_outputFill && !Flush(kFinalFlush)) return kPaused;
    *m_state = 0;
    return kDone;
}
