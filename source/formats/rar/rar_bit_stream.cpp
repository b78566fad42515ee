/*
 * Supplies source bytes to a bit buffer and notes when a reader has run past the end. AttachInput
 * resets the counts and AttachMemory builds on it, so a stream can be attached again; the copy
 * buffer is allocated once and kept for later attachments. NextByte falls back to 0xFF bytes,
 * which m_padBytes counts so that NoteEnd can tell read-ahead from bits really taken.
 */
#include "formats/rar/rar_bit_stream.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

RARBitStream::RARBitStream()
    : m_input(nullptr),
      m_memory(nullptr),
      m_memoryLength(0),
      m_memoryIndex(0),
      m_fromMemory(false),
      m_bitBuf(0),
      m_bitCount(0),
      m_fedBytes(0),
      m_padBytes(0),
      m_end(false) {}

RARBitStream::~RARBitStream() { EngineFree(m_memory); }

void RARBitStream::AttachInput(InputBuffer* input) {
    m_input = input;
    m_fromMemory = false;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_fedBytes = 0;
    m_padBytes = 0;
    m_end = false;
}

bool RARBitStream::AttachMemory(const u8* data, u32 length) {
    AttachInput(nullptr);
    m_fromMemory = true;
    m_memoryLength = 0;
    m_memoryIndex = 0;
    if (!m_memory) m_memory = static_cast<u8*>(EngineAlloc(kMemoryLimit));
    if (!m_memory) return false;
    if (length > kMemoryLimit) length = kMemoryLimit;
    if (length && data) memcpy(m_memory, data, length);
    m_memoryLength = data ? length : 0;
    return true;
}

u32 RARBitStream::NextByte() {
    if (m_fromMemory) {
        if (m_memoryIndex < m_memoryLength) return m_memory[m_memoryIndex++];
    } else if (m_input) {
        InputBuffer* in = m_input;
        if (in->index + 1 < in->fill) return in->buffer[in->index++];
        u32 b;
        if (in->ReadValue(&b, 1)) return b;
    }
    ++m_padBytes;
    return 0xFF;
}

// With 4 bytes fed, 1 of them padding, and 8 bits still buffered, 24 bits were taken out of 24
// real ones and the flag stays clear; one more bit makes 25 and sets it.
void RARBitStream::NoteEnd() {
    u64 takenBits = m_fedBytes * 8 - m_bitCount;
    if (takenBits > (m_fedBytes - m_padBytes) * 8) m_end = true;
}

u32 RARBitStream::ReadNumber() {
    u32 field = Peek16();
    switch (field & 0xC000) {
        case 0:
            SkipBits(6);
            return (field >> 10) & 0xF;
        case 0x4000:
            if ((field & 0x3C00) == 0) {
                // The bits 01 0000 10100101 give 0xFFFFFFA5, a small negative number when read as
                // signed.
                SkipBits(14);
                return 0xFFFFFF00u | ((field >> 2) & 0xFF);
            }
            SkipBits(10);
            return (field >> 6) & 0xFF;
        case 0x8000:
            SkipBits(2);
            return GetBits(16);
        default:
            SkipBits(2);
            return GetBits32();
    }
}
