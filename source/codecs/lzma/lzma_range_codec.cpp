/*
 * Supplies the range decoder with input and holds its longer decoding steps. ReadByte calls Refill
 * when the block is used up, and bit decoding calls ReadByte whenever the range falls below 2^24.
 * A failed read is not reported at once: decoding goes on with 0xFF bytes, so callers have to look
 * at InputError.
 */
#include "codecs/lzma/lzma_range_codec.h"

CLzmaRangeCodec::CLzmaRangeCodec(BaseUnp* input)
    : m_input(input), m_range(0xFFFFFFFFu), m_code(0), m_inputError(0), m_index(0), m_fill(0), m_byteReads(0) {
    if (!input) m_inputError = 1;
    // Five shifts of 8 push the first byte out of the 32-bit code, leaving bytes 2 to 5.
    for (int i = 0; i < 5; ++i) m_code = (m_code << 8) | ReadByte();
}

// Hands back the block's first byte itself, so the cursor already stands on the second. In
// single-byte mode the block stays empty and each byte comes through here.
u32 CLzmaRangeCodec::Refill(const u8** next, const u8** end) {
    m_index = 0;
    m_fill = 0;
    *next = m_buffer;
    *end = m_buffer;
    if (m_inputError) return 0xFF;
    if (!m_byteReads) {
        u32 position = m_input->GetPosition();
        u32 limit = m_input->GetLimit();
        u32 left = limit > position ? limit - position : 0;
        u32 want = left < static_cast<u32>(kInputBlock) ? left : static_cast<u32>(kInputBlock);
        if (want > 1) {
            if (m_input->Read(m_buffer, want)) {
                m_fill = want;
                m_index = 1;
                *next = m_buffer + 1;
                *end = m_buffer + want;
                return m_buffer[0];
            }
            // The storage ends before the limit: back to where the block
            // began and on byte by byte, so that every byte there is counts.
            m_byteReads = 1;
            if (!m_input->Seek(position)) {
                m_inputError = 1;
                return 0xFF;
            }
        }
    }
    u8 value;
    if (!m_input->Read(&value, 1)) {
        m_inputError = 1;
        return 0xFF;
    }
    return value;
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
        // The range was at least 2^24 before halving, so one byte restores it: 0x01000000 becomes
        // 0x00800000, then 0x80000000.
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
        // Entries 256 to 511 serve match bit 0 and 512 to 767 match bit 1; a first match bit of 1
        // uses entry 513. After the first differing bit the match byte predicts nothing more, and
        // the plain entries below 256 take over.
        u32 bit = DecodeBit(probs + ((1 + matchBit) << 8) + symbol);
        symbol = (symbol << 1) | bit;
        if (bit != matchBit) {
            while (symbol < 0x100) symbol = (symbol << 1) | DecodeBit(probs + symbol);
            break;
        }
    } while (symbol < 0x100);
    return symbol & 0xFF;
}
