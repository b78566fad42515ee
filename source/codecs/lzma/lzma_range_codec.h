// The adaptive binary range decoder of LZMA streams: 11-bit probabilities,
// shift 5, normalisation below 2^24, bytes taken from a codec byte stream.
// Past the end of the input it reads 0xFF and keeps an input-error flag.
//
// Input is taken from the stream in blocks of up to kInputBlock bytes (never
// past the stream's limit), so the stream's position runs ahead of the bytes
// decoded by at most one block. The codec's symbol loop keeps range, code and
// the block cursor in locals and hands them back through Save/Load.
#pragma once

#include "codecs/unpack/base_unp.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CLzmaRangeCodec : public MemoryBase {
public:
    enum {
        kProbBits = 11,
        kProbInit = 1 << (kProbBits - 1),
        kMoveBits = 5,
        kTop = 1u << 24,
        kInputBlock = 4096,
    };

    // Takes the 5 starting bytes of the stream.
    explicit CLzmaRangeCodec(BaseUnp* input);
    ~CLzmaRangeCodec() override {}  // slots 0, 1

    // n-bit tree over probs[1 .. 2^n), most significant bit first.
    virtual u32 DecodeBitTree(u16* probs, u32 bits);  // slot 2

    bool InputError() const { return m_inputError != 0; }

    u32 DecodeBit(u16* prob) {
        u32 p = *prob;
        u32 bound = (m_range >> kProbBits) * p;
        u32 bit;
        if (m_code < bound) {
            m_range = bound;
            *prob = static_cast<u16>(p + (((1u << kProbBits) - p) >> kMoveBits));
            bit = 0;
        } else {
            m_range -= bound;
            m_code -= bound;
            *prob = static_cast<u16>(p - (p >> kMoveBits));
            bit = 1;
        }
        if (m_range < kTop) {
            m_range <<= 8;
            m_code = (m_code << 8) | ReadByte();
        }
        return bit;
    }

    u32 Tree(u16* probs, u32 bits) {
        u32 m = 1;
        for (u32 i = 0; i < bits; ++i) m = (m << 1) | DecodeBit(probs + m);
        return m - (1u << bits);
    }
    u32 DecodeReverseBitTree(u16* probs, u32 bits) {
        u32 m = 1;
        u32 symbol = 0;
        for (u32 i = 0; i < bits; ++i) {
            u32 bit = DecodeBit(probs + m);
            m = (m << 1) | bit;
            symbol |= bit << i;
        }
        return symbol;
    }
    u32 DecodeDirectBits(u32 count);
    u32 DecodeLiteral(u16* probs) {
        u32 symbol = 1;
        do {
            symbol = (symbol << 1) | DecodeBit(probs + symbol);
        } while (symbol < 0x100);
        return symbol & 0xFF;
    }
    u32 DecodeMatchedLiteral(u16* probs, u32 matchByte);
    // Choice, choice 2, 16 × 8 low, 16 × 8 middle and 256 high entries:
    // 0-7, 8-15 or 16-271.
    u32 DecodeLength(u16* coder, u32 posState) {
        if (DecodeBit(coder) == 0) return Tree(coder + 2 + (posState << 3), 3);
        if (DecodeBit(coder + 1) == 0) return 8 + Tree(coder + 2 + 128 + (posState << 3), 3);
        return 16 + Tree(coder + 2 + 256, 8);
    }

    // The symbol loop's view: range, code and the unread part of the block.
    void Load(u32* range, u32* code, const u8** next, const u8** end) const {
        *range = m_range;
        *code = m_code;
        *next = m_buffer + m_index;
        *end = m_buffer + m_fill;
    }
    void Save(u32 range, u32 code, const u8* next) {
        m_range = range;
        m_code = code;
        m_index = static_cast<u32>(next - m_buffer);
    }
    // The next byte once the block is used up: a new block is read and
    // *next/*end point into it; 0xFF with the error flag when none is left.
    u32 Refill(const u8** next, const u8** end);

private:
    u8 ReadByte() {
        if (m_index < m_fill) return m_buffer[m_index++];
        const u8* next;
        const u8* end;
        u32 value = Refill(&next, &end);
        m_index = static_cast<u32>(next - m_buffer);
        return static_cast<u8>(value);
    }

    BaseUnp* m_input;
    u32 m_range;
    u32 m_code;
    u32 m_inputError;
    u32 m_index;
    u32 m_fill;
    u32 m_byteReads;  // a block read failed short of the limit: one byte at a time
    u8 m_buffer[kInputBlock];
};
