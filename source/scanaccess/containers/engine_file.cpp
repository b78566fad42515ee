// Defaults of the engine file.
#include "scanaccess/containers/engine_file.h"

#include <cstring>

#include "scanaccess/containers/engine_directory.h"
#include "runtime/memory/host_allocator.h"

namespace {

// Backing-file chains are short; a longer one is a cycle.
const u32 kBackingHops = 64;

}  // namespace

// A new file has no content, an unknown type and no name block. The size stays 0 until other code
// sets it, and the default AtEnd depends on it.
File::File()
    : reservedA(0), hostWord(0), size(0), userWord(1), nameBlock(nullptr), nameBlockLength(0),
      typeCode(ENGINE_TYPE_UNKNOWN), image(nullptr), imageLength(0), switchable(nullptr) {}

// Only the name block is freed here. The image is a borrowed pointer, so freeing it too would
// release memory this class does not own.
File::~File() {
    EngineFree(nameBlock);
    nameBlock = nullptr;
    nameBlockLength = 0;
}

File* File::GetBackingFile() { return nullptr; }
bool File::AttachCache(CFileCache*) { return false; }
bool File::IsA(u32 kind) { return kind == FILE_KIND_PLAIN; }
u32 File::GetStatus() { return FILE_STATUS_OK; }
// Falls back to GetPath, so a class that overrides only GetPath changes both answers.
void File::GetDisplayName(char* out, u32 outSize) { GetPath(out, outSize); }
u32 File::Reserved9() { return 0; }
void File::Reserved10(u16*, u16*, u16*) {}
bool File::OpenWrite() { return false; }
bool File::Create() { return false; }
u32 File::Write(const void*, u32) { return 0; }
bool File::SetSize(u32) { return false; }
bool File::Delete() { return false; }
bool File::Rename(const char*) { return false; }
bool File::Extension20(u32) { return false; }
bool File::Extension21(u32) { return false; }
void File::Reserved24(u16*, u16*, u16*) {}
u32 File::Reserved25() { return 0; }
u32 File::Reserved26() { return 0; }
// An empty file is at its end from position 0, and a position beyond the size counts as the end
// too.
bool File::AtEnd() { return Tell() >= size; }

void File::GetExtension(char* out) {
    if (out) out[0] = 0;
}

Directory* File::GetParent() { return nullptr; }
u32 File::Reserved30() { return 0; }
u32 File::Reserved31() { return 0; }

bool File::Commit() {
    Directory* parent = GetParent();
    // The commit is passed up to the directory holding the file; a file without a parent has
    // nothing to pass on and reports success.
    return parent ? parent->Commit() : true;
}

// Follows GetBackingFile until a file names itself, and answers that file's word. If A is backed
// by B and B by itself, the first hop moves to B and the second returns B's reservedA. A chain
// ending in null gives 0, as does one still unresolved after 64 hops, which keeps a cycle from
// looping forever.
u32 File::GetBackingWord() {
    File* current = this;
    for (u32 hop = 0; hop < kBackingHops; ++hop) {
        File* backing = current->GetBackingFile();
        if (!backing) return 0;
        if (backing == current) return current->reservedA;
        current = backing;
    }
    return 0;
}

void File::SetUserWord(u32 value) { userWord = value; }
u32 File::GetUserWord() { return userWord; }
bool File::InheritsFlag10() { return false; }
bool File::DeletesThroughFile() { return false; }
bool File::IsDeletable() { return false; }
u32 File::GetTypeCode() { return typeCode; }
FileBuffer* File::GetSourceBuffer() { return nullptr; }
bool File::Extension41(u32, u32) { return false; }
bool File::Extension42() { return false; }
bool File::Extension43(const char*) { return false; }
bool File::Extension44(u32) { return false; }
bool File::Extension45(u32) { return false; }
bool File::Extension46(u32, u32) { return false; }
void File::SetTypeCode(u32 code) { typeCode = code; }

bool File::SetNameBlock(const void* bytes, u32 length) {
    if (!bytes || length == 0) {
        EngineFree(nameBlock);
        nameBlock = nullptr;
        nameBlockLength = 0;
        return true;
    }
    // The copy is complete before the old block is freed, so a failed allocation loses nothing and
    // the input may even lie inside the old block.
    u8* copy = static_cast<u8*>(EngineAlloc(length));
    if (!copy) return false;
    memcpy(copy, bytes, length);
    EngineFree(nameBlock);
    nameBlock = copy;
    nameBlockLength = length;
    return true;
}

bool File::GetNameBlock(const u8** bytes, u32* length) const {
    if (!nameBlock || nameBlockLength == 0) return false;
    if (bytes) *bytes = nameBlock;
    if (length) *length = nameBlockLength;
    return true;
}

void File::SetMemoryImage(const u8* data, u32 length) {
    image = data;
    // A null address forces the length to 0, so the pair cannot describe bytes that are not there.
    imageLength = data ? length : 0;
}

bool File::GetMemoryImage(const u8** data, u32* length) const {
    if (!image || imageLength == 0) return false;
    if (data) *data = image;
    if (length) *length = imageLength;
    return true;
}
