/*
 * Decodes literals and matches until an end code, as no output size is known here. NextBit notes a
 * failed read in m_ok, so DecodeBody can combine several bits before it checks once.
 */
#include "codecs/packers/lzunknown_codec.h"

u32 LZUnknownCodec::NextBit() {
    u8 bit = 0;
    if (!GetBit(&bit)) {
        m_ok = 0;
        return 0;
    }
    return bit;
}

bool LZUnknownCodec::DecodeBody() {
    StartBits(BITS_32);
    m_ok = 1;
    u32 lastDistance = 1;
    for (;;) {
        u32 bit = NextBit();
        if (!m_ok) return false;
        if (bit) {
            if (!CopyLiteral()) return false;
            continue;
        }
        u32 o = 1;
        for (;;) {
            o = o * 2 + NextBit();
            u32 stop = NextBit();
            if (!m_ok) return false;
            if (stop) break;
            o = (o - 1) * 2 + NextBit();
            if (!m_ok) return false;
        }
        u32 m;
        u32 distance;
        if (o == 2) {
            distance = lastDistance;
            m = NextBit();
        } else {
            u32 b;
            if (!ReadByte(&b)) return false;
            // With o = 3 and b = 5, x is 5: its low bit, inverted, makes m 0, and the rest gives
            // distance 3.
            u32 x = (o - 3) * 256 + b;
            if (x == 0xFFFFFFFFu) return Flush();
            m = (x & 1) ^ 1;
            distance = (x >> 1) + 1;
            lastDistance = distance;
        }
        u32 l = m * 2 + NextBit();
        if (!m_ok) return false;
        // Two bits hold lengths 1 to 3; 0 leads to a gamma value plus 2, which starts at 4.
        if (l == 0) {
            l = 1;
            do {
                l = l * 2 + NextBit();
            } while (m_ok && !NextBit());
            if (!m_ok) return false;
            l += 2;
        }
        u64 count = static_cast<u64>(l) + 1 + (distance > 0x500 ? 1 : 0);
        if (!CopyFar(distance, count)) return false;
    }
}
