// The buffered byte view of one scanned object used by the format readers, the
// archive wrappers and the signature machine, the two range utilities it
// relies on, and the switch that enables its cache after a number of reads.
#pragma once

#include <cstddef>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IDiskSectorAccess;
class ITypeIdentify;
class TextHandler;
class IPEHandler;
class CFileCache;
class CManagedBuffer;
class IScanMonitor;

// The field order and byte positions are shared with the host through the
// scanned-object record built on this class.
class FileBuffer : public MemoryBase {
public:
    enum { kNameCapacity = 4096 };
    enum Mode : u32 { MODE_READ = 1, MODE_WRITE = 2 };

    // Without noCache the view reads through the object's file cache; the view
    // is then valid only for an object of at least one byte.
    FileBuffer(IScanObject* viewed, ITypeIdentify* types, const char* name, bool noCache);
    ~FileBuffer() override;

    bool IsValid() const { return valid != 0; }
    ITypeIdentify* GetTypeIdentify() const { return typeIdentify; }
    TextHandler* GetTextHandler() const { return textHandler; }
    IPEHandler* GetPEHandler() const { return peHandler; }

    // Bit 0 of *errorFlags is set when the byte cannot be had.
    u8 GetByte(u64 offset, u32* errorFlags);
    // 0..255 at the cursor, -1 at the end.
    int NextByte();
    u32 Read(u64 offset, void* destination, u32 length);
    // The bytes at offset, for reading only: in place where the memory image
    // or a page of the cache holds them (*got may then be less than length:
    // the page ends there), else copied into `copy` (room for length bytes)
    // as Read copies them. Valid until the next call on the view.
    const u8* Peek(u64 offset, u32 length, u8* copy, u32* got);
    u32 ReadAt(u64 offset, void* destination, u32 length) { return Read(offset, destination, length); }
    u32 ReadNext(void* destination, u32 length);
    u32 ReadManaged(u64 offset, CManagedBuffer* buffer, u32 length);
    bool Seek(u64 offset);
    bool Rewind();

    u64 Write(u64 offset, const void* source, u32 length);
    bool SetSize(u64 newSize);
    u32 MoveRange(u64 offset, u32 length, i32 delta);
    bool BeginWrite();
    bool EndWrite();
    bool Commit();
    bool Delete();
    bool Rename(const char* name);

    bool BuildName();
    bool RefreshSize();
    void Refresh();
    void EnableCache();

    void GetDiskGeometry(u16* cylinders, u16* heads, u16* sectors);
    bool SelectSector(u32 index);
    bool SelectSectorCHS(u16 cylinder, u16 head, u16 sector);

    u32 ReturnZero() { return 0; }
    bool IsTopDeletable();

    IScanObject* object;
    IDiskSectorAccess* diskAccess;
    const u8* windowData;
    u64 windowLength;
    u8 noWindow;
    ITypeIdentify* typeIdentify;
    TextHandler* textHandler;
    IPEHandler* peHandler;
    u32 valid;
    u64 cursor;
    u32 mode;
    u32 atEnd;
    char* longName;
    char nameBuffer[kNameCapacity];
    char* fullName;
    char* namePart;
    char* extension;
    u32 levels;
    u64 size;
    char nameArgument[kNameCapacity];
    CFileCache* cache;
    IScanMonitor* reporter;

private:
    const u8* InWindow(u64 offset, u32 length) const;
    // Points the fast path at the cache's pinned window at offset 0.
    void TakeWindow();
    // Drops the cached pages before the object's content changes underneath.
    void DropWindow();
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, object) == 4, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, diskAccess) == 8, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, windowData) == 12, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, windowLength) == 16, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, noWindow) == 24, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, typeIdentify) == 28, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, textHandler) == 32, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, peHandler) == 36, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, valid) == 40, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, cursor) == 44, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, mode) == 52, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, atEnd) == 56, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, longName) == 60, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, nameBuffer) == 64, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, fullName) == 4160, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, namePart) == 4164, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, extension) == 4168, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, levels) == 4172, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, size) == 4176, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, nameArgument) == 4184, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, cache) == 8280, "FileBuffer layout");
HOST_LAYOUT_ASSERT(offsetof(FileBuffer, reporter) == 8284, "FileBuffer layout");
HOST_LAYOUT_ASSERT(sizeof(FileBuffer) == 8288, "FileBuffer layout");
#pragma GCC diagnostic pop

// Enables the cache of a view once it has served more reads than a threshold.
class CCacheControl : public MemoryBase {
public:
    explicit CCacheControl(u32 limit) : count(0), done(0), view(nullptr), threshold(limit) {}
    ~CCacheControl() override {}

    void CountRead(bool skip);

    u32 count;
    u8 done;
    FileBuffer* view;
    u32 threshold;
};

// Truncates or extends the object; a cut tail is overwritten with zeros first.
// Answers the object's own answer to the size change.
bool ResizeScanObject(IScanObject* object, u64 newSize);
// Copies length bytes from offset to offset + delta inside the object in steps
// of 32 KB, from the end first when delta is positive. The range is clipped to
// the object's size; the move stops at the first short read or write.
u64 MoveScanObjectRange(IScanObject* object, u64 offset, u64 length, i64 delta);
u64 MoveScanObjectRange32(IScanObject* object, u32 offset, u32 length, i32 delta);
