// Bit input of the 2.9 method: bits most significant first, from a decoder's
// refill buffer or from a private copy of a small memory block (the bytes of
// a filter record). Past the end of its source it yields 0xFF bytes; the end
// flag is set once a bit of such a byte is taken (a byte merely read ahead
// into the bit buffer does not count).
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/decoder_buffers.h"

class RARBitStream : public MemoryBase {
public:
    enum : u32 { kMemoryLimit = 0x8000 };

    RARBitStream();
    ~RARBitStream() override;
    RARBitStream(const RARBitStream&) = delete;
    RARBitStream& operator=(const RARBitStream&) = delete;

    // Reads from `input` (null: an empty source) from its next byte on, with
    // an empty bit buffer, the end flag clear and the consumed count at 0.
    void AttachInput(InputBuffer* input);
    // Reads from a private copy of the first kMemoryLimit bytes of
    // data[0, length); the rest reads as past the end. False when the copy
    // could not be allocated: the source is then empty.
    bool AttachMemory(const u8* data, u32 length);

    // The next 16 bits, without taking them.
    u32 Peek16() {
        Fill();
        return (m_bitBuf >> (m_bitCount - 16)) & 0xFFFF;
    }
    void SkipBits(u32 n) {
        m_bitCount -= n;
        if (m_padBytes) NoteEnd();
    }
    // The next n bits, 0 <= n <= 16.
    u32 GetBits(u32 n) {
        if (n == 0) return 0;
        u32 v = Peek16() >> (16 - n);
        SkipBits(n);
        return v;
    }
    u32 GetBits32() {
        u32 high = GetBits(16);
        return (high << 16) | GetBits(16);
    }
    // The next whole byte of the source (the range decoder's input); the
    // stream is on a byte boundary when this is used.
    u32 GetByte() { return GetBits(8); }
    // Skips to the next byte boundary.
    void AlignToByte() { SkipBits(m_bitCount & 7); }
    // The format's variable-length number: two selector bits, then 4 bits
    // (0 to 15); 8 bits (a first 4-bit part of 0 makes it 0xFFFFFF00 plus
    // the next 8 bits); 16 bits; or 32 bits.
    u32 ReadNumber();

    // True once a bit past the end of the source was taken.
    bool AtEnd() const { return m_end; }
    // Bytes of the source whose bits were taken, a partly taken byte counted.
    u64 BytesConsumed() const { return (m_fedBytes * 8 - m_bitCount + 7) / 8; }

private:
    void Fill() {
        while (m_bitCount <= 24) {
            u32 b;
            InputBuffer* in = m_input;
            if (in && in->index + 1 < in->fill)
                b = in->buffer[in->index++];
            else
                b = NextByte();
            m_bitBuf = (m_bitBuf << 8) | b;
            m_bitCount += 8;
            ++m_fedBytes;
        }
    }
    u32 NextByte();
    void NoteEnd();

    InputBuffer* m_input;
    u8* m_memory;  // the private copy, kMemoryLimit bytes once allocated
    u32 m_memoryLength;
    u32 m_memoryIndex;
    bool m_fromMemory;

    u32 m_bitBuf;
    u32 m_bitCount;
    u64 m_fedBytes;
    u64 m_padBytes;  // 0xFF bytes fed past the end
    bool m_end;
};
