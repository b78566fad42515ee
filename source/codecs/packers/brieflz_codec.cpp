#include "codecs/packers/brieflz_codec.h"

bool BRIEFLZCodec::DecodeBody() {
    u32 expected;
    if (m_variant == 1) {
        StartBits(BITS_16);
        // The size must come from the creator; a codec never given one fails.
        if (!GetGivenSize(&expected)) return false;
    } else {
        StartBits(BITS_32);
        if (!ReadU32(&expected)) return false;
    }
    // The first literal comes even when the expected size is 0.
    if (!CopyLiteral()) return false;
    while (GetOutputPosition() < expected) {
        u32 bit;
        if (!Bit(&bit)) return false;
        if (bit == 0) {
            if (!CopyLiteral()) return false;
            continue;
        }
        u32 length, g, low;
        if (!ReadGamma(&length) || !ReadGamma(&g) || !ReadByte(&low)) return false;
        // A gamma value that wrapped below 2 names a distance before the start.
        if (g < 2) return false;
        u64 distance = (static_cast<u64>(g) - 2) * 256 + low + 1;
        if (!CopyFar(distance, static_cast<u64>(length) + 2)) return false;
    }
    return Flush();
}
