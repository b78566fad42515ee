// Streams over a window of a parent scanned object: BasicRead reads
// [offset, offset + size) of the parent, through the parent's page cache when
// it has one; BasicWrite writes in place into the parent.
#pragma once

#include "scanaccess/containers/content_stream.h"

class CFileCache;
class IScanObject;

class BasicRead : public ReaderBase {
public:
    BasicRead() : parent(nullptr), windowOffset(0), cache(nullptr) {}

    bool AttachWindow(IScanObject* parentObject, u64 offset, u64 windowSize, const char* text);
    // The member's data moved inside the parent.
    void SetWindowOffset(u64 offset) { windowOffset = offset; }
    u64 GetWindowOffset() const { return windowOffset; }

    u64 Read(u64 offset, void* buffer, u64 count) override;

protected:
    IScanObject* parent;
    u64 windowOffset;
    CFileCache* cache;
};

class BasicWrite : public ReaderStub {
public:
    BasicWrite() : parent(nullptr), windowOffset(0), mayGrow(0) {}

    bool Attach(IScanObject* parentObject, u64 offset, ReaderBase* reader, u32 grow);

    bool OpenWrite() override;
    void CloseWrite() override;
    u64 Write(u64 offset, const void* buffer, u64 count) override;
    bool SetSize(u64 newSize) override;
    bool Commit() override;

protected:
    IScanObject* parent;
    u64 windowOffset;
    u32 mayGrow;
};
