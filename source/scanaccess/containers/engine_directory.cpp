// Defaults of the engine directory and the archive's name-byte block.
#include "scanaccess/containers/engine_directory.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "runtime/text/tstring.h"

// Gives directories their default answers and lets an archive keep the stored name bytes of its
// current entry. Enumeration itself comes from deriving classes, which must supply the pure
// operations; the defaults here report an OK status, no owner record and an unknown type until
// SetTypeCode changes it. StoreNameBytes fills a block that GetNameBytes lends out and the
// archive's destructor frees.
Directory::Directory() : typeCode(ENGINE_TYPE_UNKNOWN) { pattern[0] = 0; }
Directory::~Directory() {}

bool Directory::IsA(u32 kind) { return kind == 0; }
u32 Directory::GetStatus() { return DIRECTORY_STATUS_OK; }
void Directory::First() {}
u32 Directory::Reserved11() { return 0; }
DirectoryOwnerRecord* Directory::GetOwnerRecord() { return nullptr; }
bool Directory::Commit() { return true; }
bool Directory::IsRealFile() { return true; }
u32 Directory::GetTypeCode() { return typeCode; }
void Directory::SetTypeCode(u32 code) { typeCode = code; }

void Directory::SetPattern(const char* text) {
    // Cleared first, so a null text leaves an empty pattern instead of the former one.
    pattern[0] = 0;
    if (text) CopyBounded(pattern, PATTERN_CAPACITY, text, 0);
}

Archive::Archive() : nameBytes(nullptr), nameLength(0), nameCapacity(0) {}

Archive::~Archive() {
    EngineFree(nameBytes);
    nameBytes = nullptr;
    nameLength = nameCapacity = 0;
}

bool Archive::StoreNameBytes(const void* bytes, u32 length) {
    if (length && !bytes) return false;
    if (nameCapacity < length) {
        u8* grown = static_cast<u8*>(EngineAlloc(length));
        if (!grown) {
            // The bytes kept are the previous entry's: none is better.
            nameLength = 0;
            return false;
        }
        EngineFree(nameBytes);
        nameBytes = grown;
        nameCapacity = length;
    }
    if (length) memcpy(nameBytes, bytes, length);
    nameLength = length;
    return true;
}

// The caller only borrows the block: a later StoreNameBytes may overwrite or free it, so use or
// copy the bytes before then.
bool Archive::GetNameBytes(const u8** bytes, u32* length) const {
    if (!nameBytes || nameLength == 0) return false;
    if (bytes) *bytes = nameBytes;
    if (length) *length = nameLength;
    return true;
}
