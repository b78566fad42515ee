// The content streams behind container members: a name, a 64-bit size, an
// optional copy of the whole content in memory, positioned reads and, for
// writable members, writes. Slots: 0 and 1 destructors, 2 GetMemoryImage,
// 3 Read, then OpenWrite, CloseWrite, Write, SetSize and Commit.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/text/sfilename.h"
#include "runtime/types.h"

class CommonFile : public MemoryBase {
public:
    CommonFile();
    ~CommonFile() override;
    CommonFile(const CommonFile&) = delete;
    CommonFile& operator=(const CommonFile&) = delete;

    // True with the image's address and length when one is held.
    virtual bool GetMemoryImage(const void** data, u32* length);  // slot 2

    void UpdateSize(u64 newSize) { size = newSize; }
    // A null name keeps the current one; a name that cannot be stored gives
    // ERR_OUT_OF_MEMORY and false.
    bool SetName(const char* text);
    bool SetNameAndSize(const char* text, u64 newSize);
    // Copies `length` bytes as the memory image; the storage grows only when
    // it is too small. False (image unchanged) when it cannot grow.
    bool KeepMemoryImage(const void* data, u32 length);

    u64 GetSize() const { return size; }
    // The name, or null when the stream has none.
    const char* GetName() const;
    ErrorRecord* Error() { return &error; }
    const ErrorRecord* Error() const { return &error; }

protected:
    ErrorRecord error;
    u64 size;
    TSFilename name;
    u8* image;
    u32 imageLength;
    u32 imageCapacity;
};

class ReaderBase : public CommonFile {
public:
    // Bytes read; nothing at or past the size.
    virtual u64 Read(u64 offset, void* buffer, u64 count) = 0;  // slot 3
};

class WriterBase : public ReaderBase {
public:
    virtual bool OpenWrite() = 0;                                       // slot 4
    virtual void CloseWrite() = 0;                                      // slot 5
    virtual u64 Write(u64 offset, const void* buffer, u64 count) = 0;   // slot 6
    virtual bool SetSize(u64 newSize) = 0;                              // slot 7
    virtual bool Commit() = 0;                                          // slot 8
};

// Content that cannot be decoded: an empty stream of some size.
class NoRead : public ReaderBase {
public:
    u64 Read(u64, void*, u64) override { return 0; }
};

// Reads through another stream and takes its name and size; the write side
// is the deriving class's.
class ReaderStub : public WriterBase {
public:
    ReaderStub() : inner(nullptr) {}
    bool AttachReader(ReaderBase* reader);
    // Short answer: the stub's size becomes the inner stream's.
    u64 Read(u64 offset, void* buffer, u64 count) override;
    ReaderBase* Inner() const { return inner; }

protected:
    ReaderBase* inner;  // not owned
};

// A read-through stub for members that cannot be written.
class NoWrite : public ReaderStub {
public:
    bool OpenWrite() override { return false; }
    void CloseWrite() override {}
    u64 Write(u64, const void*, u64) override { return 0; }
    bool SetSize(u64) override { return false; }
    bool Commit() override { return true; }
};

enum ContentStreamSlot : unsigned {
    STREAM_SLOT_GET_MEMORY_IMAGE = 2,
    STREAM_SLOT_READ = 3,
    STREAM_SLOT_OPEN_WRITE = 4,
    STREAM_SLOT_CLOSE_WRITE = 5,
    STREAM_SLOT_WRITE = 6,
    STREAM_SLOT_SET_SIZE = 7,
    STREAM_SLOT_COMMIT = 8,
};
