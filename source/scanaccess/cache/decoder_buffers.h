// The refill buffer in front of every decoder and the output window behind it.
// Decoders read and write these fields directly in their inner loops: the field
// order and the byte layout below are fixed.
#pragma once

#include <cstddef>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/input_handler.h"

class CFileCache;
class FileBuffer;

class InputBuffer : public MemoryBase {
public:
    enum { kBufferSize = 8192 };

    InputBuffer(CInputHandler* handler, u64 windowStart, u64 windowSize);
    InputBuffer(CFileCache* cache, u64 windowStart, u64 windowSize);
    InputBuffer(FileBuffer* view, u64 windowStart, u64 windowSize);
    ~InputBuffer() override {}

    // Records the window, moves the source to its start and empties the buffer.
    void SetRange(u64 windowStart, u64 windowSize);
    // Absolute offset inside [start, start + size).
    bool Seek(u64 offset);
    // Offset from the window start, below size.
    bool SeekRelative(u64 offset);
    // The member's data moved: the source moves by the same distance; the
    // buffered bytes stay valid.
    void Rebase(u64 newStart);
    // width 1: the next byte; width 2: the next little-endian 16-bit unit (a
    // lone last byte comes with a high byte of 0). False at the window's end.
    bool ReadValue(u32* out, u32 width);
    u64 GetStart() const { return start; }

    // Absolute offset of the next byte a decoder takes.
    u64 NextOffset() const { return source ? source->position - fill + index : 0; }

    u64 start;
    u64 size;
    u8 buffer[kBufferSize];
    u32 index;
    u32 fill;
    CInputHandler* source;
    CFileCacheInput cacheInput;
    CFileBufferInput bufferInput;
    u8 exhausted;

private:
    void Refill();
};

class OutputBuffer : public MemoryBase {
public:
    OutputBuffer(u8* window, u64 position, u64 windowStart, u16 windowLength, u64 limit);
    ~OutputBuffer() override {}

    // Takes data[*index .. count), whose first byte lies at stream position
    // *position. Copies what falls in the window, advances *index and *position
    // past what was consumed, and answers the full flag.
    bool Put(const u8* data, u32 count, u32* index, u64* position);

    u8* window;
    u16 windowLength;
    u64 windowStart;
    u64 limit;
    u64 position;
    u32 filled;
    u32 full;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, start) == 4, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, size) == 12, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, buffer) == 20, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, index) == 8212, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, fill) == 8216, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, source) == 8220, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, cacheInput) == 8224, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, bufferInput) == 8252, "InputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(InputBuffer, exhausted) == 8280, "InputBuffer layout");
HOST_LAYOUT_ASSERT(sizeof(InputBuffer) == 8284, "InputBuffer layout");

HOST_LAYOUT_ASSERT(offsetof(CInputHandler, size) == 4, "CInputHandler layout");
HOST_LAYOUT_ASSERT(offsetof(CInputHandler, position) == 12, "CInputHandler layout");
HOST_LAYOUT_ASSERT(offsetof(CInputHandler, atEnd) == 20, "CInputHandler layout");
HOST_LAYOUT_ASSERT(offsetof(CFileCacheInput, source) == 24, "CInputHandler layout");

HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, window) == 4, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, windowLength) == 8, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, windowStart) == 12, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, limit) == 20, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, position) == 28, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, filled) == 36, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(OutputBuffer, full) == 40, "OutputBuffer layout");
HOST_LAYOUT_ASSERT(sizeof(OutputBuffer) == 44, "OutputBuffer layout");
#pragma GCC diagnostic pop
