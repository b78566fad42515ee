#include "codecs/zip_legacy/zip_shrink.h"

#include <cstring>

#include "scanaccess/cache/decoder_buffers.h"

namespace {

enum { kEscape = 256, kMark = 0x4000, kFree = -1 };

}  // namespace

ZIPShrunk::ZIPShrunk(EngineContext* context, InputBuffer* input, GenCache* genCache,
                     CFileCache* fileCache)
    : m_context(context), m_input(input), m_stackTop(kStackSize), m_outputFill(0), m_codeSize(9),
      m_nextFree(kFirstFree), m_previous(0), m_lastFirst(0), m_code(0), m_bitBuffer(0),
      m_bitCount(0), m_state(nullptr) {
    memset(m_prefix, 0, sizeof(m_prefix));
    memset(m_suffix, 0, sizeof(m_suffix));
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
    // Every entry in use is a leaf candidate; an entry that is the prefix of
    // another entry in use is not. The whole table is scanned: after an
    // earlier clear, entries in use may lie above the next free code.
    for (u32 code = kFirstFree; code < kTableSize; ++code)
        if (m_prefix[code] != kFree) m_prefix[code] = static_cast<i16>(m_prefix[code] | kMark);
    for (u32 code = kFirstFree; code < kTableSize; ++code) {
        if (m_prefix[code] == kFree) continue;
        u32 prefix = static_cast<u32>(m_prefix[code]) & (kMark - 1);
        if (prefix >= kFirstFree && prefix < kTableSize && m_prefix[prefix] != kFree)
            m_prefix[prefix] = static_cast<i16>(m_prefix[prefix] & ~kMark);
    }
    for (u32 code = kFirstFree; code < kTableSize; ++code)
        if (m_prefix[code] != kFree && (m_prefix[code] & kMark)) m_prefix[code] = kFree;
    m_nextFree = kFirstFree;
    while (m_nextFree < kTableSize && m_prefix[m_nextFree] != kFree) ++m_nextFree;
}

bool ZIPShrunk::Expand(u32 code) {
    u32 top = kStackSize;
    if (m_prefix[code] == kFree) {
        // The code being defined by this very step (KwKwK): the previous
        // string and its own first byte.
        m_stack[--top] = static_cast<u8>(m_lastFirst);
        code = m_previous;
    }
    while (code >= kFirstFree && top >= 2) {
        if (m_prefix[code] == kFree) {
            m_stack[--top] = static_cast<u8>(m_lastFirst);
            code = m_previous;
            continue;
        }
        m_stack[--top] = m_suffix[code];
        u32 prefix = static_cast<u16>(m_prefix[code]);
        if (prefix >= kTableSize) {
            m_stackTop = top;
            return false;
        }
        code = prefix;
    }
    m_lastFirst = m_suffix[code];
    m_stack[--top] = static_cast<u8>(m_lastFirst);
    m_stackTop = top;
    return true;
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
        }
        for (u32 code = 256; code < kTableSize; ++code) m_prefix[code] = kFree;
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

    for (;;) {
        if (inString) {
            inString = false;
            if (!WriteString()) return kPaused;
            if (m_nextFree < kTableSize) {
                m_prefix[m_nextFree] = static_cast<i16>(m_previous);
                m_suffix[m_nextFree] = static_cast<u8>(m_lastFirst);
                do {
                    ++m_nextFree;
                } while (m_nextFree < kTableSize && m_prefix[m_nextFree] != kFree);
            }
            m_previous = m_code;
        }
        u32 code;
        if (!ReadCode(&code)) break;
        bool ended = false;
        while (code == kEscape) {
            u32 subCode;
            if (!ReadCode(&subCode)) {
                ended = true;
                break;
            }
            if (subCode == 1) {
                // The next code already has the new width.
                if (m_codeSize < kMaxCodeSize) ++m_codeSize;
            } else if (subCode == 2) {
                PartialClear();
            }
            if (!ReadCode(&code)) {
                ended = true;
                break;
            }
        }
        if (ended) break;
        m_code = code;
        if (!Expand(code)) return kCorrupt;
        inString = true;
    }
    if (m_outputFill && !Flush(kFinalFlush)) return kPaused;
    *m_state = 0;
    return kDone;
}
