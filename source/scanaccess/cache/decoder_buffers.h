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
static_assert(offsetof(InputBuffer, start) == 4, "InputBuffer layout");
static_assert(offsetof(InputBuffer, size) == 12, "InputBuffer layout");
static_assert(offsetof(InputBuffer, buffer) == 20, "InputBuffer layout");
static_assert(offsetof(InputBuffer, index) == 8212, "InputBuffer layout");
static_assert(offsetof(InputBuffer, fill) == 8216, "InputBuffer layout");
static_assert(offsetof(InputBuffer, source) == 8220, "InputBuffer layout");
static_assert(offsetof(InputBuffer, cacheInput) == 8224, "InputBuffer layout");
static_assert(offsetof(InputBuffer, bufferInput) == 8252, "InputBuffer layout");
static_assert(offsetof(InputBuffer, exhausted) == 8280, "InputBuffer layout");
static_assert(sizeof(InputBuffer) == 8284, "InputBuffer layout");

static_assert(offsetof(CInputHandler, size) == 4, "CInputHandler layout");
static_assert(offsetof(CInputHandler, position) == 12, "CInputHandler layout");
static_assert(offsetof(CInputHandler, atEnd) == 20, "CInputHandler layout");
static_assert(offsetof(CFileCacheInput, source) == 24, "CInputHandler layout");

static_assert(offsetof(OutputBuffer, window) == 4, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, windowLength) == 8, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, windowStart) == 12, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, limit) == 20, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, position) == 28, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, filled) == 36, "OutputBuffer layout");
static_assert(offsetof(OutputBuffer, full) == 40, "OutputBuffer layout");
static_assert(sizeof(OutputBuffer) == 44, "OutputBuffer layout");
#pragma GCC diagnostic pop
