/*
 * Decodes an LZ stream until the expected size is reached, with a flag bit before each item after
 * the first: 0 for a literal, 1 for a match. A match opens with a Fibonacci value that either
 * repeats m_lastOffset or begins a new distance. m_matchState holds the border between the two and
 * depends on whether the previous item was a literal.
 */
#include "codecs/packers/ffce_codec.h"

// The bits 0, 1, 1 give 3: weight 1 is skipped, weight 2 is added to the starting 1, and the last
// bit only ends the code.
bool FFCECodec::ReadFibonacci(u64* value) {
    u64 v = 1;
    u64 weight = 1;
    u64 next = 2;
    u32 previous = 0;
    for (;;) {
        u32 bit;
        if (!Bit(&bit)) return false;
        if (bit && previous) break;
        // Past 2^63 a value can only name a distance before the start; the
        // sum stays there instead of wrapping.
        if (bit) v = v + weight < v ? ~0ull : v + weight;
        previous = bit;
        u64 sum = weight + next < weight ? ~0ull : weight + next;
        weight = next;
        next = sum;
    }
    *value = v;
    return true;
}

bool FFCECodec::DecodeBody() {
    bool byteOffsets = m_variant == 1 || m_variant == 2;
    bool storedSize = m_variant == 0 || m_variant == 2;
    u32 threshold = byteOffsets ? 16385 : 32769;
    StartBits(m_variant == 1 ? BITS_8 : BITS_32);
    u32 expected;
    if (storedSize) {
        if (!ReadU32(&expected)) return false;
    } else if (!GetGivenSize(&expected)) {
        return false;
    }
    // A repeat before any new distance therefore fails in CopyFar.
    m_lastOffset = 0;
    if (!CopyLiteral()) return false;
    m_matchState = 3;
    while (GetOutputPosition() < expected) {
        u32 bit;
        if (!Bit(&bit)) return false;
        if (bit == 0) {
            if (!CopyLiteral()) return false;
            m_matchState = 3;
            continue;
        }
        u64 v;
        if (!ReadFibonacci(&v)) return false;
        u32 length;
        u64 distance;
        u64 count;
        // The smallest Fibonacci value is 2, so a repeat is possible only after a literal, when
        // the border is 3.
        if (v < static_cast<u64>(m_matchState)) {
            if (!ReadGamma(&length)) return false;
            distance = m_lastOffset;
            count = length;
        } else {
            u64 e = v - static_cast<u64>(m_matchState);
            if (e > 0xFFFFFFFFull) return false;
            u32 low;
            if (byteOffsets) {
                if (!ReadByte(&low)) return false;
                distance = e * 256 + low + 1;
            } else {
                if (!ReadBits(6, &low, false)) return false;
                distance = e * 64 + low + 1;
            }
            if (!ReadGamma(&length)) return false;
            if (distance > 0xFFFFFFFFull) return false;
            m_lastOffset = static_cast<u32>(distance);
            count = length;
            if (distance >= threshold)
                count += 2;
            else if (distance > 1920)
                count += 1;
        }
        if (!CopyFar(distance, count)) return false;
        m_matchState = 2;
    }
    return Flush();
}
