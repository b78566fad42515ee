#include "codecs/zip_legacy/zip_reduce.h"

#include <cstring>

#include "scanaccess/cache/decoder_buffers.h"

namespace {

enum { kEscape = 144 };

// Index width of a follower set of n bytes (n >= 1).
u32 IndexWidth(u32 n) {
    u32 width = 1;
    while ((1u << width) < n) ++width;
    return width;
}

}  // namespace

ZIPReduce::ZIPReduce(EngineContext* context, InputBuffer* input, u32 method, GenCache* genCache,
                     CFileCache* fileCache)
    : m_context(context), m_input(input), m_method(method), m_fill(0), m_unflushed(true),
      m_bitBuffer(0), m_bitCount(0), m_previous(0), m_expansion(0), m_v(0), m_length(0),
      m_copyLeft(0), m_copyDistance(0), m_remaining(0), m_openEnded(false), m_factor(1),
      m_state(nullptr) {
    memset(m_window, 0, sizeof(m_window));
    memset(m_followers, 0, sizeof(m_followers));
    memset(m_shape, 0, sizeof(m_shape));
    m_sink.Bind(context, genCache, fileCache);
}

u32 ZIPReduce::Decode(u16* state, OutputBuffer* window, u32* position) {
    m_state = state;
    m_sink.window = window;
    m_sink.position = position;
    Unreduce(m_method);
    return window->windowLength;
}

bool ZIPReduce::Need(u32 n) {
    while (m_bitCount < n) {
        u32 byte;
        if (!legacyzip::NextInputByte(m_input, &byte)) return false;
        m_bitBuffer |= byte << m_bitCount;
        m_bitCount += 8;
    }
    return true;
}

bool ZIPReduce::LoadFollowers() {
    for (int x = 255; x >= 0; --x) {
        if (!Need(6)) return false;
        u32 count = Take(6);
        const u32 width = count ? IndexWidth(count) : 0;
        m_shape[x] = count ? 1 | 9 << 8 | (1 + width) << 16 : 8 << 8;
        u8* const set = m_followers[x];
        memset(set, 0, sizeof(m_followers[x]));
        for (u32 i = 0; i < count; ++i) {
            if (!Need(8)) return false;
            set[i] = static_cast<u8>(Take(8));
        }
        for (u32 size = 1u << width; size < sizeof(m_followers[x]); size *= 2) memcpy(set + size, set, size);
    }
    return true;
}

bool ZIPReduce::NextByte(u32 previous, u32& buffer, u32& count, u32* byte) {
    // At most 1 + 8 bits: one refill up front; past the input's end the
    // count stays short and the byte is not read.
    if (count < 9) {
        // Away from the refill buffer's end, one unaligned little-endian
        // load brings the count to 24-31 with whole bytes. The bits above the
        // count are the next bytes' own, so a later refill that ORs those
        // bytes in again changes nothing.
        InputBuffer* const input = m_input;
        const u32 index = input->index;
        if (index + 4 <= input->fill) {
            u32 word;
            memcpy(&word, input->buffer + index, 4);
            buffer |= word << count;
            input->index = index + ((31 - count) >> 3);
            count |= 24;
        }
        u32 next;
        while (count <= 24 && legacyzip::NextInputByte(input, &next)) {
            buffer |= next << count;
            count += 8;
        }
    }
    u32 take;
    *byte = Symbol(previous, buffer, &take);
    if (count < take) return false;
    buffer >>= take;
    count -= take;
    return true;
}

bool ZIPReduce::Flush(u16 resumeState) {
    *m_state = resumeState;
    if (!m_sink.BeginFlush(TICK_REDUCE_FLUSH, m_window, m_fill)) return false;
    m_fill = 0;
    m_unflushed = false;
    return true;
}

void ZIPReduce::Unreduce(u32 method) {
    switch (*m_state) {
    case kAfterLiteral:
    case kInCopy:
    case kFinalFlush:
        if (!m_sink.ContinueFlush(m_window, m_fill)) return;
        m_fill = 0;
        m_unflushed = false;
        if (*m_state == kFinalFlush) {
            *m_state = 0;
            return;
        }
        break;
    default: {
        m_bitBuffer = 0;
        m_bitCount = 0;
        m_previous = 0;
        m_expansion = 0;
        m_copyLeft = 0;
        m_fill = 0;
        m_unflushed = true;
        // The low 32 bits of the limit are the count to produce; one that
        // reads negative stands for an open-ended size: decode until the
        // input is used up.
        m_remaining = static_cast<i32>(static_cast<u32>(m_sink.window->limit));
        m_openEnded = m_remaining < 0;
        m_factor = method >= 2 && method <= 5 ? method - 1 : 1;
        if (!LoadFollowers()) m_remaining = 0, m_openEnded = false;
        break;
    }
    }
    *m_state = 0;

    const u32 lengthMask = 0xFFu >> m_factor;
    const u32 distanceShift = 8 - m_factor;
    // The loop works on local copies that the window writes cannot alias;
    // they go back to the members around every call that uses them.
    u8* const work = m_window;
    u32 buffer = m_bitBuffer;
    u32 count = m_bitCount;
    u32 previous = m_previous;
    u32 expansion = m_expansion;
    u32 fill = m_fill;
    i32 remaining = m_remaining;
    const bool openEnded = m_openEnded;
    u16 pausedIn = 0;
    // A full window goes to the caller; false when that paused the stream.
    auto flushFull = [&]() -> bool {
        m_fill = fill;
        if (!Flush(kAfterLiteral)) {
            pausedIn = kAfterLiteral;
            return false;
        }
        fill = m_fill;
        return true;
    };
    for (;;) {
        if (m_copyLeft) {
            const u32 length = m_copyLeft;
            const u32 source = (fill - m_copyDistance) & legacyzip::kWindowMask;
            if (source < fill && length < legacyzip::kWindowSize - fill) {
                // A copy from this stream's bytes that ends before the window
                // is full: in place. With the source at least eight bytes
                // behind, pieces of eight, the last one ending at the copy's
                // end; else byte by byte, repeating its own output.
                u8* to = work + fill;
                const u8* from = work + source;
                if (fill - source >= 8 && length >= 8) {
                    for (u32 k = 0; k + 8 < length; k += 8) memcpy(to + k, from + k, 8);
                    memcpy(to + length - 8, from + length - 8, 8);
                } else if (fill - source >= 8 && fill + 8 <= legacyzip::kWindowSize) {
                    // A short copy as one 8-byte piece merged into the bytes
                    // after the copy, which stay as they are (they may still
                    // be the previous window's, read by copies from far back).
                    u64 piece, after;
                    memcpy(&piece, from, 8);
                    memcpy(&after, to, 8);
                    const u64 mask = (u64(1) << (length * 8)) - 1;  // little-endian: the first `length` bytes
                    piece = (piece & mask) | (after & ~mask);
                    memcpy(to, &piece, 8);
                } else {
                    for (u32 k = 0; k < length; ++k) to[k] = from[k];
                }
                fill += length;
                m_copyLeft = 0;
            }
        }
        if (m_copyLeft) {
            m_fill = fill;
            u32 done = legacyzip::CopyMatch(work, &m_fill, m_unflushed, m_copyDistance, m_copyLeft);
            m_copyLeft -= done;
            if (m_fill == legacyzip::kWindowSize && !Flush(kInCopy)) {
                pausedIn = kInCopy;
                break;
            }
            fill = m_fill;
            if (m_copyLeft) continue;
        }
        if (!openEnded && remaining <= 0) break;
        if (expansion == 0) {
            // A run of literals and escape sequences up to the window's end,
            // the size or a copy, while whole words of input stay in the
            // refill buffer: the same bits taken as NextByte takes them,
            // without the checks for the input's end. A sequence cut short
            // by the buffer's end is left in `expansion` for the steps below.
            u32 room = legacyzip::kWindowSize - fill;
            if (!openEnded && static_cast<u32>(remaining) < room) room = static_cast<u32>(remaining);
            InputBuffer* const input = m_input;
            const u8* const bytes = input->buffer;
            const u32 end = input->fill;
            u32 index = input->index;
            u32 made = 0;
            u32 copy = 0;
            // Tops up a short count as NextByte does; false when the bits
            // must come through NextByte. The word is loaded for every byte
            // and kept only for a short count: whether the count is short
            // follows no pattern a branch could learn.
            auto refill = [&]() __attribute__((always_inline)) -> bool {
                if (index + 4 > end) return count >= 9;
                u32 word;
                memcpy(&word, bytes + index, 4);
                const u32 keep = 0u - static_cast<u32>(count < 9);
                buffer |= (word << (count & 31)) & keep;
                const u32 taken = ((32 - count) >> 3) & keep;
                index += taken;
                count += taken * 8;
                return true;
            };
            auto next = [&]() __attribute__((always_inline)) -> u32 {
                u32 take;
                const u32 c = Symbol(previous, buffer, &take);
                buffer >>= take;
                count -= take;
                previous = c;
                return c;
            };
            while (made < room) {
                if (!refill()) break;
                u32 c = next();
                if (c != kEscape) {
                    work[fill + made++] = static_cast<u8>(c);
                    continue;
                }
                expansion = 1;
                if (!refill()) break;
                c = next();
                if (c == 0) {
                    expansion = 0;
                    work[fill + made++] = kEscape;
                    continue;
                }
                m_v = c;
                m_length = c & lengthMask;
                expansion = 3;
                if (m_length == lengthMask) {
                    expansion = 2;
                    if (!refill()) break;
                    m_length += next();
                    expansion = 3;
                }
                if (!refill()) break;
                c = next();
                expansion = 0;
                m_copyDistance = ((m_v >> distanceShift) << 8) + c + 1;
                copy = m_length + 3;
                break;
            }
            input->index = index;
            fill += made;
            if (!openEnded) remaining -= static_cast<i32>(made + copy);
            if (copy) {
                m_copyLeft = copy;
                continue;
            }
            if (expansion) continue;
            if (made && (fill == legacyzip::kWindowSize || (!openEnded && remaining <= 0))) {
                if (fill == legacyzip::kWindowSize && !flushFull()) break;
                continue;
            }
        }
        u32 c;
        // A byte that needs bits past the input's end ends the stream.
        if (!NextByte(previous, buffer, count, &c)) break;
        previous = c;
        if (expansion == 0) {
            if (c == kEscape) {
                expansion = 1;
                continue;
            }
            work[fill++] = static_cast<u8>(c);
            if (!openEnded) --remaining;
        } else if (expansion == 1) {
            if (c != 0) {
                m_v = c;
                m_length = c & lengthMask;
                expansion = m_length == lengthMask ? 2 : 3;
                continue;
            }
            expansion = 0;
            work[fill++] = kEscape;
            if (!openEnded) --remaining;
        } else if (expansion == 2) {
            m_length += c;
            expansion = 3;
            continue;
        } else {
            expansion = 0;
            m_copyDistance = ((m_v >> distanceShift) << 8) + c + 1;
            m_copyLeft = m_length + 3;
            if (!openEnded) remaining -= static_cast<i32>(m_copyLeft);
            continue;
        }
        if (fill == legacyzip::kWindowSize && !flushFull()) break;
    }
    m_bitBuffer = buffer;
    m_bitCount = count;
    m_previous = previous;
    m_expansion = expansion;
    m_remaining = remaining;
    if (pausedIn) return;
    m_fill = fill;
    if (!Flush(kFinalFlush)) return;
    *m_state = 0;
}
