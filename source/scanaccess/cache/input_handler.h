// Sequential byte sources behind a decoder's refill buffer: over a file cache,
// over a scanned object read directly, and over a buffered view.
#pragma once

#include "runtime/types.h"

class CFileCache;
class IScanObject;
class FileBuffer;

// Handlers live inside their owners or on the stack (no MemoryBase); the field
// order is read by the decoders' buffers.
class CInputHandler {
public:
    CInputHandler() : size(0), position(0), atEnd(0) {}
    virtual ~CInputHandler() {}                             // slots 0, 1
    virtual bool Seek(u64 newPosition) = 0;                 // slot 2
    virtual u64 Read(void* destination, u64 length) = 0;    // slot 3

    u64 size;      // bytes the source holds; lowered to the position by a short read
    u64 position;  // next byte to read
    u32 atEnd;     // 1 once a read left the position at or past the size

protected:
    // Seek and the bookkeeping after a read, shared by the cache and object sources.
    bool CommonSeek(u64 newPosition);
    u64 CommonAfterRead(u64 asked, u64 count);
};

class CFileCacheInput : public CInputHandler {
public:
    explicit CFileCacheInput(CFileCache* cache);
    bool Seek(u64 newPosition) override;
    u64 Read(void* destination, u64 length) override;

    CFileCache* source;
};

class CScanObjectInput : public CInputHandler {
public:
    explicit CScanObjectInput(IScanObject* object);
    bool Seek(u64 newPosition) override;
    u64 Read(void* destination, u64 length) override;

    IScanObject* source;
};

// Mirrors the view's cursor, size and end flag after each call, so reads
// through the handler and through the view mix freely.
class CFileBufferInput : public CInputHandler {
public:
    explicit CFileBufferInput(FileBuffer* view);
    bool Seek(u64 newPosition) override;
    u64 Read(void* destination, u64 length) override;

    FileBuffer* source;
};

HOST_LAYOUT_ASSERT(sizeof(CFileCacheInput) == 28, "input handler layout");
HOST_LAYOUT_ASSERT(sizeof(CScanObjectInput) == 28, "input handler layout");
HOST_LAYOUT_ASSERT(sizeof(CFileBufferInput) == 28, "input handler layout");
