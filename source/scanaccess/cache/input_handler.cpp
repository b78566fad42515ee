/*
 * Three byte sources serve a decoder through one contract: Seek places the read position, and Read
 * copies from there and answers how many bytes came. The cache and object sources turn a failed
 * read into zero bytes, and shared bookkeeping then moves the position and settles size and end
 * flag. The buffered view keeps a cursor of its own, so that source copies the view's state back
 * instead.
 */
#include "scanaccess/cache/input_handler.h"

#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

bool CInputHandler::CommonSeek(u64 newPosition) {
    position = newPosition;
    // Seeking to or past the size leaves the flag as it was; the next read settles it.
    if (position < size) atEnd = 0;
    return true;
}

u64 CInputHandler::CommonAfterRead(u64 asked, u64 count) {
    if (count > asked) count = asked;
    position += count;
    // A short read ends the source here; the size is never raised.
    if (count != asked && position < size) size = position;
    // With size 100 and position 90, a read of 20 that yields 4 lowers the size to 94 and sets the
    // flag; one that yields nothing lowers it to 90.
    if (position >= size) atEnd = 1;
    return count;
}

CFileCacheInput::CFileCacheInput(CFileCache* cache) : source(cache) {
    if (cache) size = cache->ObjectSize();
}

bool CFileCacheInput::Seek(u64 newPosition) { return CommonSeek(newPosition); }

u64 CFileCacheInput::Read(void* destination, u64 length) {
    u64 got = 0;
    if (!source || !destination || !source->Read(position, destination, length, &got)) got = 0;
    return CommonAfterRead(length, got);
}

CScanObjectInput::CScanObjectInput(IScanObject* object) : source(object) {
    u64 objectSize = 0;
    if (object && object->GetSize(&objectSize)) size = objectSize;
}

bool CScanObjectInput::Seek(u64 newPosition) { return CommonSeek(newPosition); }

u64 CScanObjectInput::Read(void* destination, u64 length) {
    u64 got = 0;
    if (!source || !destination || !source->Read(position, destination, length, &got)) got = 0;
    return CommonAfterRead(length, got);
}

CFileBufferInput::CFileBufferInput(FileBuffer* view) : source(view) {
    if (view) size = view->size;
}

bool CFileBufferInput::Seek(u64 newPosition) {
    if (!source) return CommonSeek(newPosition);
    source->Seek(newPosition);
    position = newPosition;
    atEnd = source->atEnd;
    return true;
}

u64 CFileBufferInput::Read(void* destination, u64 length) {
    if (!source) return CommonAfterRead(length, 0);
    u32 count = source->ReadNext(destination, static_cast<u32>(length));
    position = source->cursor;
    size = source->size;
    atEnd = source->atEnd;
    return count;
}
