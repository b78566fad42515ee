// Streams over a window of a parent scanned object.
#include "scanaccess/objects/window_stream.h"

#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// The parent offset of a stream offset; false when the sum wraps.
bool ParentOffset(u64 window, u64 offset, u64* out) {
    // The test subtracts from the largest u64, so the sum is formed only once it is known to fit.
    if (offset > ~static_cast<u64>(0) - window) return false;
    *out = window + offset;
    return true;
}

}  // namespace

bool BasicRead::AttachWindow(IScanObject* parentObject, u64 offset, u64 windowSize, const char* text) {
    if (!SetNameAndSize(text, windowSize)) return false;
    parent = parentObject;
    windowOffset = offset;
    // A null parent still attaches; Read then answers 0. The cache is fetched once here, and later
    // reads go through it or, without one, straight to the parent.
    cache = parent ? parent->GetFileCache() : nullptr;
    return true;
}

u64 BasicRead::Read(u64 offset, void* buffer, u64 count) {
    if (!parent || !buffer || offset >= size || count == 0) return 0;
    if (count > size - offset) count = size - offset;
    u64 at = 0;
    if (!ParentOffset(windowOffset, offset, &at)) return 0;
    if (count > ~static_cast<u64>(0) - at) count = ~static_cast<u64>(0) - at;
    u64 got = 0;
    bool ok = cache ? cache->Read(at, buffer, count, &got) : parent->Read(at, buffer, count, &got);
    if (!ok) got = 0;
    if (got > count) got = count;
    // A short or failed read is taken as the end of the data: with size 100, offset 40 and 60
    // bytes wanted, 10 bytes got pass 50 to UpdateSize.
    if (got < count) UpdateSize(offset + got);
    return got;
}

bool BasicWrite::Attach(IScanObject* parentObject, u64 offset, ReaderBase* reader, u32 grow) {
    parent = parentObject;
    windowOffset = offset;
    mayGrow = grow;
    return AttachReader(reader);
}

bool BasicWrite::OpenWrite() { return parent && parent->OpenWrite(); }

void BasicWrite::CloseWrite() {
    if (parent) parent->CloseWrite();
}

u64 BasicWrite::Write(u64 offset, const void* buffer, u64 count) {
    if (!parent || !buffer || count == 0) return 0;
    if (!mayGrow) {
        if (offset >= size) return 0;
        if (count > size - offset) count = size - offset;
    }
    u64 at = 0;
    if (!ParentOffset(windowOffset, offset, &at)) return 0;
    // This clip also keeps offset + count below from wrapping, since offset is never above at.
    if (count > ~static_cast<u64>(0) - at) count = ~static_cast<u64>(0) - at;
    u64 done = 0;
    if (!parent->Write(at, buffer, count, &done)) done = 0;
    if (done > count) done = count;
    // A full write inside the known size changes no size. Otherwise the end actually reached goes
    // to this stream and to inner, so that both agree.
    if (done == count && offset + count <= size) return done;
    UpdateSize(offset + done);
    if (inner) inner->UpdateSize(offset + done);
    return done;
}

bool BasicWrite::SetSize(u64 newSize) {
    // The window ends where the parent ends.
    u64 parentSize = 0;
    // A window at 0x200 resized to 0x100 makes the parent 0x300 long, so parent data beyond that
    // is cut off.
    if (!parent || !ParentOffset(windowOffset, newSize, &parentSize)) return false;
    if (!parent->SetSize(parentSize)) return false;
    UpdateSize(newSize);
    if (inner) inner->UpdateSize(newSize);
    return true;
}

bool BasicWrite::Commit() { return parent && parent->Commit(); }
