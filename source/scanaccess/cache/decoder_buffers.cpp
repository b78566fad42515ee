#include "scanaccess/cache/decoder_buffers.h"

#include <cstring>

namespace {

// End of [start, start + size), held at the top of the range when the sum wraps.
u64 WindowEnd(u64 start, u64 size) {
    u64 end = start + size;
    return end < start ? ~static_cast<u64>(0) : end;
}

}  // namespace

InputBuffer::InputBuffer(CInputHandler* handler, u64 windowStart, u64 windowSize)
    : start(0), size(0), index(0), fill(0), source(handler), cacheInput(nullptr),
      bufferInput(nullptr), exhausted(0) {
    SetRange(windowStart, windowSize);
}

InputBuffer::InputBuffer(CFileCache* cache, u64 windowStart, u64 windowSize)
    : start(0), size(0), index(0), fill(0), source(nullptr), cacheInput(cache),
      bufferInput(nullptr), exhausted(0) {
    source = &cacheInput;
    SetRange(windowStart, windowSize);
}

InputBuffer::InputBuffer(FileBuffer* view, u64 windowStart, u64 windowSize)
    : start(0), size(0), index(0), fill(0), source(nullptr), cacheInput(nullptr),
      bufferInput(view), exhausted(0) {
    source = &bufferInput;
    SetRange(windowStart, windowSize);
}

void InputBuffer::SetRange(u64 windowStart, u64 windowSize) {
    start = windowStart;
    size = windowSize;
    if (source) source->Seek(start);
    index = 0;
    fill = 0;
}

bool InputBuffer::Seek(u64 offset) {
    if (offset < start || offset - start >= size) return false;
    if (!source || !source->Seek(offset)) return false;
    exhausted = 0;
    index = 0;
    fill = 0;
    return true;
}

bool InputBuffer::SeekRelative(u64 offset) {
    if (offset >= size) return false;
    if (!source || !source->Seek(start + offset)) return false;
    exhausted = 0;
    index = 0;
    fill = 0;
    return true;
}

void InputBuffer::Rebase(u64 newStart) {
    if (source) source->Seek(source->position + (newStart - start));
    start = newStart;
}

void InputBuffer::Refill() {
    fill = 0;
    if (!source) return;
    u64 end = WindowEnd(start, size);
    if (source->position >= end) return;
    u64 want = end - source->position;
    if (want > kBufferSize) want = kBufferSize;
    u64 got = source->Read(buffer, want);
    fill = static_cast<u32>(got > want ? want : got);
}

bool InputBuffer::ReadValue(u32* out, u32 width) {
    if (width != 1 && width != 2) return false;
    if (index < fill && index + width <= fill) {
        u32 value = buffer[index];
        if (width == 2) value |= static_cast<u32>(buffer[index + 1]) << 8;
        *out = value;
        index += width;
        if (index == fill) {
            // The last buffered bytes were taken: refill at once.
            index = 0;
            Refill();
        }
        return true;
    }
    if (width == 2 && index + 1 == fill) {
        // One byte left: it is the low byte, the high byte comes from the refill.
        u32 value = buffer[index];
        index = 0;
        Refill();
        if (fill > 0) {
            value |= static_cast<u32>(buffer[0]) << 8;
            index = 1;
        }
        *out = value;
        return true;
    }
    // The buffer is used up.
    index = 0;
    Refill();
    if (fill == 0) return false;
    if (width == 1 || fill == 1) {
        *out = buffer[0];
        index = 1;
        return true;
    }
    *out = buffer[0] | (static_cast<u32>(buffer[1]) << 8);
    index = 2;
    return true;
}

OutputBuffer::OutputBuffer(u8* windowMemory, u64 streamPosition, u64 start, u16 length,
                           u64 streamLimit)
    : window(windowMemory), windowLength(length), windowStart(start), limit(streamLimit),
      position(streamPosition), filled(0), full(0) {}

bool OutputBuffer::Put(const u8* data, u32 count, u32* index, u64* streamPosition) {
    u32 taken = *index;
    u64 base = *streamPosition - taken;
    u64 end = base + count;
    u64 windowEnd = windowStart + windowLength;
    if (taken > count) taken = count;
    u64 from = base + taken;  // bytes before *index were consumed already
    if (count > 0 && from < end && from < windowEnd && end > windowStart && window) {
        u64 skip = windowStart > base ? windowStart - base : 0;
        if (skip < taken) skip = taken;
        u32 room = windowLength > filled ? windowLength - filled : 0;
        u64 n = count - skip;
        if (n > room) n = room;
        if (n) memcpy(window + filled, data + skip, static_cast<size_t>(n));
        filled += static_cast<u32>(n);
        *index = static_cast<u32>(skip + n);
        *streamPosition = base + skip + n;
        position = *streamPosition;
        if (position >= windowEnd) full = 1;
        return full != 0;
    }
    position += count - taken;
    *index = count;
    *streamPosition = end;
    if (count > 0 && position >= windowEnd) full = 1;
    return full != 0;
}
