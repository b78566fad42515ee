// Stream bases: name, size and memory image; the read-through stub.
#include "scanaccess/containers/content_stream.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"

// Holds the name, size and memory image that content streams build on, and forwards a stub's reads
// to a borrowed inner stream. AttachReader takes over the inner name and size once, and until it
// has been given a stream Read returns 0. After that only a short read refreshes the stub's size.
CommonFile::CommonFile() : size(0), image(nullptr), imageLength(0), imageCapacity(0) {}

CommonFile::~CommonFile() {
    EngineFree(image);
    image = nullptr;
    imageLength = imageCapacity = 0;
}

bool CommonFile::GetMemoryImage(const void** data, u32* length) {
    if (!image || imageLength == 0) return false;
    if (data) *data = image;
    if (length) *length = imageLength;
    return true;
}

bool CommonFile::SetName(const char* text) {
    if (!text) return true;
    if (!name.SetPath(text)) return FailWith(error, ERR_OUT_OF_MEMORY, false);
    return true;
}

bool CommonFile::SetNameAndSize(const char* text, u64 newSize) {
    UpdateSize(newSize);
    return SetName(text);
}

// Capacity and length are tracked apart: with room for 100 bytes, storing 60 reuses the block, and
// storing 0 keeps it but makes GetMemoryImage answer false.
bool CommonFile::KeepMemoryImage(const void* data, u32 length) {
    if (length && !data) return false;
    if (imageCapacity < length) {
        u8* grown = static_cast<u8*>(EngineAlloc(length));
        if (!grown) return false;
        // Freed only once the new block exists, so a failed allocation leaves the old image whole.
        EngineFree(image);
        image = grown;
        imageCapacity = length;
    }
    if (length) memcpy(image, data, length);
    imageLength = length;
    return true;
}

const char* CommonFile::GetName() const { return name.Length() ? name.GetPath() : nullptr; }

bool ReaderStub::AttachReader(ReaderBase* reader) {
    inner = reader;
    if (!reader) return true;
    return SetNameAndSize(reader->GetName(), reader->GetSize());
}

u64 ReaderStub::Read(u64 offset, void* buffer, u64 count) {
    if (!inner) return 0;
    u64 got = inner->Read(offset, buffer, count);
    if (got < count) UpdateSize(inner->GetSize());
    return got;
}
