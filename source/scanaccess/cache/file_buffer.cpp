#include "scanaccess/cache/file_buffer.h"

#include <cstring>

#include "scanaccess/objects/file_type_mask.h"
#include "formats/identify/format_handler_interfaces.h"
#include "formats/identify/type_identify.h"
#include "scanaccess/cache/cache_strategy.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/managed_buffer.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 kMoveStep = 32768;
const u32 kWipeStep = 512;
const u32 kScanObjectExt = 19;
// Parent chains longer than this are taken as broken (a loop).
const u32 kMaxLevels = 1024;

bool IsNegative(u64 offset) { return static_cast<i64>(offset) < 0; }

}  // namespace

FileBuffer::FileBuffer(IScanObject* viewed, ITypeIdentify* types, const char* name, bool noCache)
    : object(viewed), diskAccess(nullptr), windowData(nullptr), windowLength(0), noWindow(0),
      typeIdentify(types), textHandler(nullptr), peHandler(nullptr), valid(1), cursor(0),
      mode(MODE_READ), atEnd(0), longName(nullptr), fullName(nameBuffer), namePart(nameBuffer),
      extension(nullptr), levels(0), size(0), cache(nullptr), reporter(nullptr) {
    nameBuffer[0] = 0;
    nameArgument[0] = 0;
    if (!object) {
        valid = 0;
        return;
    }
    if (!noCache) {
        cache = object->GetFileCache();
        if (cache) {
            u8 head[4];
            u64 got = 0;
            // Also loads the cache's window.
            if (!cache->Read(0, head, sizeof(head), &got)) {
                valid = 0;
                return;
            }
            TakeWindow();
        }
    }
    if (name) {
        size_t length = strnlen(name, kNameCapacity - 1);
        memcpy(nameArgument, name, length);
        nameArgument[length] = 0;
    }
    if (!BuildName()) valid = 0;
    if (!RefreshSize()) valid = 0;
    if (types) {
        if (types->GetFileTypeMask() & (FILE_TYPE_PE_PROGRAM | FILE_TYPE_PE_LIBRARY))
            peHandler = types->GetPEHandler();
        textHandler = types->GetTextHandler();
    }
}

FileBuffer::~FileBuffer() { EngineFree(longName); }

void FileBuffer::TakeWindow() {
    windowData = nullptr;
    windowLength = 0;
    if (!cache) return;
    CCacheStrategy* strategy = cache->Strategy();
    if (!strategy) return;
    u64 wanted = strategy->GetWindowEnd();
    if (!wanted) return;
    const u8* data = nullptr;
    u64 got = 0;
    if (cache->GetBlock(0, &data, wanted, &got, false, false) && data) {
        windowData = data;
        windowLength = got;
    }
}

void FileBuffer::DropWindow() {
    if (cache) cache->Invalidate();
    windowData = nullptr;
    windowLength = 0;
}

bool FileBuffer::BuildName() {
    const char* containerName = nullptr;
    IContainer* container = nullptr;
    if (object->GetContainer(&container) && container) {
        if (!container->GetName(&containerName)) return false;
    }
    const char* ownName = nullptr;
    if (!object->GetName(&ownName)) return false;
    if (!containerName) containerName = "";
    if (!ownName) ownName = "";
    u64 containerLength = strlen(containerName);
    u64 ownLength = strlen(ownName);
    u64 needed = containerLength + ownLength + 2;
    EngineFree(longName);
    longName = nullptr;
    fullName = namePart = nameBuffer;
    extension = nullptr;
    nameBuffer[0] = 0;
    if (needed > kNameCapacity) {
        if (needed > 0xFFFFFFFFull) return false;
        longName = static_cast<char*>(EngineAlloc(static_cast<u32>(needed)));
        if (!longName) return false;
        fullName = longName;
    }
    char* end = fullName;
    memcpy(end, containerName, containerLength);
    end += containerLength;
    // A container named "/" is the root: no second separator.
    if (containerLength >= 2 || (containerLength == 1 && containerName[0] != '/')) *end++ = '/';
    namePart = end;
    memcpy(end, ownName, ownLength + 1);
    extension = strrchr(namePart, '.');
    if (extension) ++extension;
    return true;
}

bool FileBuffer::RefreshSize() {
    u64 newSize = 0;
    if (!object->GetSize(&newSize)) return false;
    size = newSize;
    if (cache) {
        cache->SetObjectSize(newSize);
        if (!noWindow) TakeWindow();
    }
    return true;
}

void FileBuffer::Refresh() {
    RefreshSize();
    if (cache) DropWindow();
}

u8 FileBuffer::GetByte(u64 offset, u32* errorFlags) {
    if (!IsNegative(offset) && offset < size) {
        if (offset < windowLength && windowData) return windowData[offset];
        u8 value = 0;
        if (cache) {
            if (cache->ReadByte(offset, &value)) return value;
        } else {
            u64 done = 0;
            if (object->Read(offset, &value, 1, &done) && done == 1) return value;
        }
    }
    if (errorFlags) *errorFlags |= 1;
    return 0;
}

int FileBuffer::NextByte() {
    if (atEnd) return -1;
    if (cursor >= size) {
        atEnd = 1;
        return -1;
    }
    u8 value = GetByte(cursor, nullptr);
    ++cursor;
    return value;
}

// The memory image's bytes at offset when it holds all length of them.
const u8* FileBuffer::InWindow(u64 offset, u32 length) const {
    return windowData && offset <= windowLength && length <= windowLength - offset ? windowData + offset : nullptr;
}

u32 FileBuffer::Read(u64 offset, void* destination, u32 length) {
    if (IsNegative(offset) || !destination) return 0;
    if (const u8* held = InWindow(offset, length)) {
        memcpy(destination, held, length);
        return length;
    }
    if (offset >= size || length == 0) return 0;
    u64 wanted = length;
    if (wanted > size - offset) wanted = size - offset;
    u64 got = 0;
    if (cache) {
        cache->Read(offset, destination, wanted, &got);
    } else if (!object->Read(offset, destination, wanted, &got)) {
        got = 0;
    }
    if (got > wanted) got = wanted;
    if (got < wanted) RefreshSize();
    return static_cast<u32>(got);
}

const u8* FileBuffer::Peek(u64 offset, u32 length, u8* copy, u32* got) {
    *got = 0;
    if (IsNegative(offset)) return copy;
    if (const u8* held = InWindow(offset, length)) {
        *got = length;
        return held;
    }
    // What the page at the offset holds, or a run of pages.
    const u8* block = nullptr;
    u64 held = 0;
    const u64 pageSize = cache ? cache->PageSize() : 0;
    const u64 ask = pageSize && length > pageSize ? pageSize : length;
    if (cache && cache->GetBlock(offset, &block, ask, &held, false, true) && block && held) {
        *got = held < length ? static_cast<u32>(held) : length;
        return block;
    }
    *got = Read(offset, copy, length);
    return copy;
}

u32 FileBuffer::ReadNext(void* destination, u32 length) {
    if (cursor >= size) {
        atEnd = 1;
        return 0;
    }
    u32 count = Read(cursor, destination, length);
    cursor += count;
    return count;
}

u32 FileBuffer::ReadManaged(u64 offset, CManagedBuffer* buffer, u32 length) {
    if (!buffer || IsNegative(offset) || offset >= size || length == 0) return 0;
    u64 wanted = length;
    if (wanted > size - offset) wanted = size - offset;
    u64 got = 0;
    if (cache) {
        cache->ReadManaged(offset, buffer, wanted, &got);
    } else {
        // The fill never goes past the buffer's own storage.
        if (wanted > buffer->OwnCapacity()) wanted = buffer->OwnCapacity();
        u8* own = buffer->PrepareFill(static_cast<u32>(wanted));
        if (!own || !wanted || !object->Read(offset, own, wanted, &got)) got = 0;
        if (got > wanted) got = wanted;
        buffer->SetLength(static_cast<u32>(got));
    }
    if (got > wanted) got = wanted;
    if (got < wanted) RefreshSize();
    return static_cast<u32>(got);
}

bool FileBuffer::Seek(u64 offset) {
    if (offset < size) atEnd = 0;
    cursor = offset;
    return true;
}

bool FileBuffer::Rewind() {
    cursor = 0;
    atEnd = 0;
    return true;
}

u64 FileBuffer::Write(u64 offset, const void* source, u32 length) {
    if (cache) DropWindow();
    u64 written = 0;
    if (!object->Write(offset, source, length, &written)) written = 0;
    if (written > length) written = length;
    if (offset + written > size) RefreshSize();
    return written;
}

bool FileBuffer::SetSize(u64 newSize) {
    // The tail wipe writes to the object: the window may not outlive it.
    if (cache) DropWindow();
    bool resized = ResizeScanObject(object, newSize);
    if (!RefreshSize() && resized) size = newSize;
    return resized;
}

u32 FileBuffer::MoveRange(u64 offset, u32 length, i32 delta) {
    if (cache) DropWindow();
    u64 moved = MoveScanObjectRange32(object, static_cast<u32>(offset), length, delta);
    RefreshSize();
    return static_cast<u32>(moved);
}

bool FileBuffer::BeginWrite() {
    if (mode != MODE_WRITE && !object->OpenWrite()) return false;
    mode = MODE_WRITE;
    cursor = 0;
    atEnd = 0;
    return true;
}

bool FileBuffer::EndWrite() {
    mode = MODE_READ;
    return object->CloseWrite();
}

bool FileBuffer::Commit() { return object->Commit(); }

bool FileBuffer::Rename(const char* name) {
    if (!object->Rename(name)) return false;
    return BuildName();
}

bool FileBuffer::Delete() {
    EndWrite();
    levels = 0;
    IScanObject* p = object;
    bool deleted = false;
    for (u32 step = 0; p && step < kMaxLevels; ++step) {
        if (p->HasProperties(PROP_DELETES_THROUGH_FILE)) {
            void* ext = nullptr;
            if (p->QueryInterface(kScanObjectExt, &ext) == RESULT_OK && ext) {
                static_cast<IUnknownCIM*>(ext)->Release();
                if (!p->OpenWrite()) break;
                if (!ResizeScanObject(p, 0)) break;
                p->CloseWrite();
            }
            if (!p->Delete()) break;
            IScanObject* q = object;
            for (u32 below = 0; q && q != p && below <= levels; ++below) {
                q->Delete();
                IScanObject* parent = nullptr;
                if (!q->GetParent(&parent)) break;
                q = parent;
            }
            deleted = true;
            break;
        }
        if (!p->HasProperties(PROP_DELETABLE)) break;
        ++levels;
        IScanObject* parent = nullptr;
        if (!p->GetParent(&parent)) break;
        p = parent;
    }
    if (deleted) return true;
    BeginWrite();
    return false;
}

bool FileBuffer::IsTopDeletable() {
    IScanObject* p = object;
    for (u32 step = 0; p && step < kMaxLevels; ++step) {
        IScanObject* parent = nullptr;
        if (p->HasProperties(PROP_DELETES_THROUGH_FILE)) return !p->GetParent(&parent) || !parent;
        if (!p->HasProperties(PROP_DELETABLE)) return false;
        if (!p->GetParent(&parent)) return false;
        p = parent;
    }
    return false;
}

void FileBuffer::EnableCache() {
    cache = object->GetFileCache();
    if (cache) DropWindow();
}

void FileBuffer::GetDiskGeometry(u16* cylinders, u16* heads, u16* sectors) {
    DiskGeometry geometry = {0, 0, 0};
    if (diskAccess && !diskAccess->GetGeometry(&geometry)) geometry = DiskGeometry{0, 0, 0};
    if (cylinders) *cylinders = static_cast<u16>(geometry.cylinders);
    if (heads) *heads = static_cast<u16>(geometry.heads);
    if (sectors) *sectors = static_cast<u16>(geometry.sectorsPerTrack);
}

bool FileBuffer::SelectSector(u32 index) {
    if (!diskAccess || !diskAccess->SelectSector(index)) return false;
    DropWindow();
    return true;
}

bool FileBuffer::SelectSectorCHS(u16 cylinder, u16 head, u16 sector) {
    if (!diskAccess || !diskAccess->SelectSectorCHS(cylinder, head, sector)) return false;
    DropWindow();
    return true;
}

void CCacheControl::CountRead(bool skip) {
    if (!view || skip || done) return;
    ++count;
    if (count > threshold) {
        view->EnableCache();
        done = 1;
    }
}

bool ResizeScanObject(IScanObject* object, u64 newSize) {
    u64 current = 0;
    if (!object || !object->GetSize(&current)) return false;
    if (newSize < current) {
        u8 zeros[kWipeStep];
        memset(zeros, 0, sizeof(zeros));
        for (u64 at = newSize; at < current;) {
            u64 step = current - at;
            if (step > kWipeStep) step = kWipeStep;
            u64 written = 0;
            if (!object->Write(at, zeros, step, &written) || written != step) return false;
            at += step;
        }
    }
    if (newSize != current) return object->SetSize(newSize);
    return true;
}

u64 MoveScanObjectRange(IScanObject* object, u64 offset, u64 length, i64 delta) {
    if (length == 0 || delta == 0) return length;
    if (!object) return 0;
    u64 objectSize = 0;
    if (!object->GetSize(&objectSize) || offset >= objectSize) return 0;
    if (length > objectSize - offset) length = objectSize - offset;
    // The target must lie inside the 64-bit offset range.
    if (delta < 0 && static_cast<u64>(-(delta + 1)) + 1 > offset) return 0;
    if (delta > 0 && offset + length + static_cast<u64>(delta) < offset + length) return 0;
    u8* buffer = static_cast<u8*>(EngineAlloc(kMoveStep));
    if (!buffer) return 0;
    u64 moved = 0;
    u64 remaining = length;
    u64 chunk = remaining < kMoveStep ? remaining : kMoveStep;
    u64 source = delta > 0 ? offset + length - chunk : offset;
    while (remaining > 0) {
        u64 got = 0;
        if (!object->Read(source, buffer, chunk, &got)) got = 0;
        if (got > chunk) got = chunk;
        if (got == 0) break;
        u64 written = 0;
        if (!object->Write(source + static_cast<u64>(delta), buffer, got, &written)) written = 0;
        if (written != got) break;
        moved += written;
        remaining -= written;
        // A short read means the object ended early: what follows would come
        // from outside it.
        if (got < chunk) break;
        chunk = remaining < kMoveStep ? remaining : kMoveStep;
        if (delta > 0) source -= chunk;
        else source += written;
    }
    EngineFree(buffer);
    return moved;
}

u64 MoveScanObjectRange32(IScanObject* object, u32 offset, u32 length, i32 delta) {
    return MoveScanObjectRange(object, offset, length, delta);
}
