/*
 * Unpacks a stream of literals and matches picked by prefix bits: 0 is a literal, 10 a match with
 * gamma-coded parts, 110 a short match held in one byte, 111 a single byte. The last offset and
 * the match state carry over from one symbol to the next, and a short match with distance 0 ends
 * the stream with a flush.
 */
#include "codecs/packers/aplib_codec.h"

// Index 0 picks the bit unit DecodeBody starts with: 1 for BITS_8, other values for BITS_32.
bool APLIB4Codec::SetParameter(u32 index, u32 value) {
    if (index != 0) return false;
    m_variant = value;
    return true;
}

bool APLIB4Codec::DecodeBody() {
    StartBits(m_variant == 1 ? BITS_8 : BITS_32);
    m_matchState = 2;
    m_lastOffset = 0;
    if (!CopyLiteral()) return false;
    for (;;) {
        if (m_endFlag) return Flush();
        u32 bit;
        if (!Bit(&bit)) return false;
        if (bit == 0) {
            if (!CopyLiteral()) return false;
            m_matchState = 2;
            continue;
        }
        if (!Bit(&bit)) return false;
        if (bit == 1) {
            if (!Bit(&bit)) return false;
            if (bit == 1) {
                // One byte from up to 15 back, or a zero byte.
                u32 d;
                if (!ReadBits(4, &d, false)) return false;
                if (d == 0 ? !PutByte(0) : !RepeatByte(d)) return false;
                m_matchState = 2;
                continue;
            }
            u32 b;
            if (!ReadByte(&b)) return false;
            // Byte 0x0B means length 3 at distance 5; 0 and 1 both give distance 0, the end mark.
            u32 length = 2 + (b & 1);
            u32 distance = b >> 1;
            if (distance == 0) {
                m_endFlag = 1;
                continue;
            }
            if (!CopyFar(distance, length)) return false;
            m_lastOffset = distance;
            m_matchState = 1;
            continue;
        }
        u32 g, length;
        if (!ReadGamma(&g)) return false;
        u32 state = static_cast<u32>(m_matchState);
        // The state is 2 after a literal or single byte and 1 after a match. A gamma value equal
        // to it reuses the last offset, with no distance bytes read.
        if (g == state) {
            if (!ReadGamma(&length) || !CopyFar(m_lastOffset, length)) return false;
            m_matchState = 1;
            continue;
        }
        u32 low;
        if (!ReadByte(&low)) return false;
        // Only a gamma value that wrapped can lie below the state: its
        // distance would lie before the output start.
        if (g < state) return false;
        // State 2, gamma 5 and low byte 0x10 give high 2 and distance 528. In 64 bits the product
        // cannot wrap.
        u64 high = static_cast<u64>(g) - state - 1;
        u64 distance = high * 256 + low;
        if (!ReadGamma(&length)) return false;
        u64 count = length;
        // The stored length is short by an amount that depends on distance: 2 means 4 bytes at
        // distance 100, 2 at 528, 3 at 1280 and 4 at 32000.
        if (distance >= 32000)
            count += 2;
        else if (distance >= 1280)
            count += 1;
        else if (distance < 128)
            count += 2;
        if (!CopyFar(distance, count)) return false;
        m_lastOffset = static_cast<u32>(distance);
        m_matchState = 1;
    }
}
