/*
 * Decodes literals and matches while n counts down from the unpacked size to 0. The same n masks
 * the literals, so it has to follow the output byte for byte. DecodeItems simply returns when a
 * read or copy fails, and DecodeBody flushes in either case. SetSizeHint has to come before
 * DecodeBody, since the size also selects the offset widths.
 */
#include "codecs/packers/petite_codec.h"

void Petite32Codec::DecodeItems() {
    u32 n = m_unpackedSize;
    bool small = n < 50000;
    u32 extensionBits = small ? 5 : 8;
    u32 first = small ? 928 : 1280;
    u32 second = small ? 16288 : 32000;
    u32 byte;
    if (!ReadByte(&byte) || !PutByte(static_cast<u8>(byte ^ n))) return;
    --n;
    u64 lastDistance = 1;
    while (n != 0) {
        u32 bit;
        if (!Bit(&bit)) return;
        if (bit == 0) {
            if (!ReadByte(&byte) || !PutByte(static_cast<u8>(byte ^ n))) return;
            --n;
            continue;
        }
        u32 c = 0;
        if (!ExtendGamma(&c)) return;
        u64 distance;
        u32 extra;
        if (c == 2) {
            distance = lastDistance;
            extra = 0;
        } else {
            // Only a wrapped gamma value lies below 2.
            if (c < 3) return;
            u32 low;
            if (!ReadBits(extensionBits, &low, false)) return;
            // With 5 extension bits, c = 4 and low = 7 give 32 + 7 + 1 = 40.
            distance = (static_cast<u64>(c - 3) << extensionBits) + low + 1;
            extra = 1 + (distance > first ? 1 : 0) + (distance > second ? 1 : 0);
            lastDistance = distance;
        }
        u32 m;
        if (!ReadBits(2, &m, false)) return;
        // Two bits hold 1 to 3; 0 switches to a gamma value plus 2.
        if (m == 0) {
            if (!ReadGamma(&m)) return;
            m += 2;
        }
        u32 length = extra + m;
        // A length beyond the count wraps it; decoding then goes on until
        // the input ends.
        n -= length;
        if (!CopyFar(distance, length)) return;
    }
}

bool Petite32Codec::DecodeBody() {
    StartBits(BITS_32);
    DecodeItems();
    return Flush();
}
