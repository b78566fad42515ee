#include "codecs/lzma/lzma_range_codec.h"

CLzmaRangeCodec::CLzmaRangeCodec(BaseUnp* input) : m_input(input), m_range(0xFFFFFFFFu), m_code(0), m_inputError(0) {
    if (!input) m_inputError = 1;
    for (int i = 0; i < 5; ++i) m_code = (m_code << 8) | ReadByte();
}

u32 CLzmaRangeCodec::DecodeBitTree(u16* probs, u32 bits) { return Tree(probs, bits); }

u32 CLzmaRangeCodec::DecodeDirectBits(u32 count) {
    u32 result = 0;
    for (u32 i = 0; i < count; ++i) {
        m_range >>= 1;
        u32 bit = 0;
        if (m_code >= m_range) {
            m_code -= m_range;
            bit = 1;
        }
        result = (result << 1) | bit;
        if (m_range < kTop) {
            m_range <<= 8;
            m_code = (m_code << 8) | ReadByte();
        }
    }
    return result;
}

u32 CLzmaRangeCodec::DecodeMatchedLiteral(u16* probs, u32 matchByte) {
    u32 symbol = 1;
    do {
        u32 matchBit = (matchByte >> 7) & 1;
        matchByte <<= 1;
        u32 bit = DecodeBit(probs + ((1 + matchBit) << 8) + symbol);
        symbol = (symbol << 1) | bit;
        if (bit != matchBit) {
            while (symbol < 0x100) symbol = (symbol << 1) | DecodeBit(probs + symbol);
            break;
        }
    } while (symbol < 0x100);
    return symbol & 0xFF;
}
