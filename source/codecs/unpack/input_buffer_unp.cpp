/*
 * Feeds decoders from an input buffer, first from the bytes it already holds and otherwise one
 * byte at a time through its ReadValue. The buffer's index and this stream's position advance side
 * by side, and the exhausted flag tells the buffer's owner that a read ran out of input.
 */
#include "codecs/unpack/input_buffer_unp.h"

#include <cstring>

#include "scanaccess/cache/decoder_buffers.h"

InputBufferUnp::InputBufferUnp(InputBuffer* input) : m_input(input) {
    u64 size = input ? input->size : 0;
    limit = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(size);
}

bool InputBufferUnp::Seek(u32 newPosition) {
    if (newPosition >= limit || !m_input) return false;
    if (!m_input->SeekRelative(newPosition)) return false;
    position = newPosition;
    return true;
}

bool InputBufferUnp::Take(u8* out, u32 length) {
    while (length > 0) {
        u32 index = m_input->index;
        u32 fill = m_input->fill;
        // The second test keeps the copy inside the buffer array even if fill is out of range.
        if (index < fill && fill <= InputBuffer::kBufferSize) {
            u32 piece = fill - index;
            if (piece > length) piece = length;
            memcpy(out, m_input->buffer + index, piece);
            m_input->index = index + piece;
            out += piece;
            length -= piece;
            continue;
        }
        u32 value = 0;
        // Only one byte is taken this way; the loop then looks at the buffer again, so if the call
        // has refilled it the rest is copied in bulk.
        if (!m_input->ReadValue(&value, 1)) {
            m_input->exhausted = 1;
            return false;
        }
        *out++ = static_cast<u8>(value);
        --length;
    }
    return true;
}

bool InputBufferUnp::Read(void* out, u32 length) {
    // One buffered byte, the range decoders' case, first.
    if (length == 1 && out) return ReadByte(static_cast<u8*>(out));
    if (!m_input || !CheckRange(length)) {
        // Past the window: the input is used up as far as the reader goes.
        if (m_input) m_input->exhausted = 1;
        return false;
    }
    if (length && !out) return false;
    if (!Take(static_cast<u8*>(out), length)) return false;
    // Reached only when the whole length was delivered. A Take that fails midway has already used
    // up input bytes, while position stays.
    position += length;
    return true;
}

bool InputBufferUnp::ReadByte(u8* out) {
    InputBuffer* input = m_input;
    // Testing position against limit replaces CheckRange here: below the limit, one more byte can
    // neither pass it nor wrap.
    if (input && input->index < input->fill && input->fill <= InputBuffer::kBufferSize && position < limit) {
        *out = input->buffer[input->index++];
        ++position;
        return true;
    }
    if (!m_input || !CheckRange(1)) {
        if (m_input) m_input->exhausted = 1;
        return false;
    }
    if (!Take(out, 1)) return false;
    ++position;
    return true;
}

bool InputBufferUnp::Write(const void*, u32) { return false; }
