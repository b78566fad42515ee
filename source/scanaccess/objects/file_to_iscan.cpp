/*
 * Adapts an engine file to the scanned-object interface by forwarding calls to the file held in
 * m_file, and answers false or null when there is none. Reads and writes share the file's single
 * position, so both seek first and then transfer. The page cache, the property bits and the name
 * buffer are made on first use and kept in the adapter. Questions about the surrounding objects
 * are passed on: the root comes from the file's source buffer, the parent from the owner record of
 * its directory.
 */
#include "scanaccess/objects/file_to_iscan.h"

#include "scanaccess/containers/engine_directory.h"
#include "scanaccess/containers/engine_file.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/text/path_routines.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/objects/scan_object.h"

namespace {

const u64 kFileSpace = 0x100000000ull;  // positions an engine file can address
const u32 kPiece = 32768;
const u32 kSplitFrom = 65536;

// Reads `count` bytes at the file's position; a count of 64 KB or more goes
// in whole pieces followed by the rest. Stops at the first short piece.
u32 ReadInPieces(File* file, u8* buffer, u32 count) {
    // A request of 70000 bytes becomes reads of 32768, 32768 and 4464, while 65535 still goes in
    // one call.
    if (count < kSplitFrom) {
        u32 got = file->Read(buffer, count);
        return got > count ? count : got;
    }
    u32 done = 0;
    while (done < count) {
        u32 remaining = count - done;
        u32 want = remaining >= kPiece ? kPiece : remaining;
        u32 got = file->Read(buffer + done, want);
        // Clamping keeps done from passing count, which would make the unsigned remaining wrap and
        // send the next read beyond the buffer.
        if (got > want) got = want;
        done += got;
        if (got < want) break;
    }
    return done;
}

}  // namespace

// ---------------------------------------------------------------------------

u32 IContainerName::QueryInterface(u32, void** out) {
    if (out) *out = nullptr;
    return RESULT_NO_INTERFACE;
}

bool IContainerName::NextEntry(IScanObject** out) {
    if (out) *out = nullptr;
    return false;
}

bool IContainerName::OpenEntry(const char*, u8, IScanObject** out) {
    if (out) *out = nullptr;
    return false;
}

bool IContainerName::GetName(const char** out) {
    if (!m_file) return false;
    // The path is cut down in place once, and later calls return the same buffer until Bind clears
    // the flag.
    if (!m_fetched) {
        m_name[0] = 0;
        m_file->GetPath(m_name, kNameCapacity);
        m_name[kNameCapacity - 1] = 0;
        RemoveFileNamePart(m_name);
        m_fetched = 1;
    }
    if (out) *out = m_name;
    return true;
}

u32 IContainerName::GetTypeCode() { return m_file ? m_file->GetTypeCode() : TYPE_CODE_UNKNOWN; }

// ---------------------------------------------------------------------------

CFileToIScan::CFileToIScan(File* file, bool ownsFile)
    : m_file(file), m_nameBuffer(nullptr), m_properties(0), m_ownsFile(ownsFile ? 1 : 0), m_notBuilt(1), m_ready(0) {
    if (file) m_container.Bind(file);
}

CFileToIScan::~CFileToIScan() {
    if (m_ownsFile) delete m_file;
    EngineFree(m_nameBuffer);
}

CFileCache* CFileToIScan::GetFileCache() {
    if (!m_file) return nullptr;
    // The flag drops before the attempt, so Attach runs at most once per adapter. After a failure
    // m_ready stays 0, and each later call copies the cache's error again and returns null.
    if (m_notBuilt) {
        m_notBuilt = 0;
        const ScanObjectCacheSetup& setup = g_normalObjectCache;
        if (m_cache.Attach(this, setup.strategyType, setup.totalBytes, setup.heapExponent, setup.pageExponent,
                           setup.strategyParam))
            m_ready = 1;
    }
    if (m_ready) return &m_cache;
    m_error.CopyFrom(*m_cache.Error());
    return nullptr;
}

bool CFileToIScan::HasProperties(u32 mask) {
    if (!m_file) return false;
    // Zero doubles as "not mapped yet", so a file that maps to no properties is mapped again on
    // each call.
    if (m_properties == 0) m_properties = MapFileProperties(m_file);
    // All bits of the mask must be present; a mask of 0 is therefore true for any file.
    return (m_properties & mask) == mask;
}

bool CFileToIScan::GetName(const char** out) {
    if (!m_file) return false;
    if (!m_nameBuffer) {
        // The extra byte holds the terminator written at index kNameCapacity. The buffer is reused
        // and refilled by each call, so a name returned earlier changes with it.
        m_nameBuffer = static_cast<char*>(EngineAlloc(kNameCapacity + 1));
        if (!m_nameBuffer) return false;
    }
    m_nameBuffer[0] = 0;
    m_file->GetName(m_nameBuffer, kNameCapacity);
    m_nameBuffer[kNameCapacity] = 0;
    if (out) *out = m_nameBuffer;
    return true;
}

bool CFileToIScan::GetSize(u64* out) {
    if (!m_file) return false;
    if (out) *out = m_file->size;
    return true;
}

bool CFileToIScan::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!m_file) return false;
    // An empty request or an offset past the addressable space counts as a successful read of 0
    // bytes, so callers must look at done to see the end.
    if (!buffer || count == 0 || offset >= kFileSpace) return true;
    // At offset 0xFFFFFFF0 a count of 0x100 is cut to 0x10.
    if (count > kFileSpace - offset) count = kFileSpace - offset;
    // At offset 0 the cut above can still leave exactly 0x100000000, which would become 0 when
    // cast to 32 bits.
    if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
    // A refused seek would leave the file where an earlier call put it.
    if (!m_file->Seek(static_cast<u32>(offset))) return true;
    u32 got = ReadInPieces(m_file, static_cast<u8*>(buffer), static_cast<u32>(count));
    if (done) *done = got;
    return true;
}

bool CFileToIScan::OpenWrite() { return m_file && m_file->OpenWrite(); }

bool CFileToIScan::CloseWrite() {
    if (!m_file) return false;
    m_file->CloseWrite();
    return true;
}

bool CFileToIScan::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    if (!m_file || offset >= kFileSpace) return false;
    if (count > kFileSpace - offset) count = kFileSpace - offset;
    if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
    // Unlike Read, a refused seek is reported as failure here. A short write still returns true,
    // with the shortfall visible only in done.
    if (!m_file->Seek(static_cast<u32>(offset))) return false;
    u32 written = m_file->Write(buffer, static_cast<u32>(count));
    if (written > count) written = static_cast<u32>(count);
    if (done) *done = written;
    return true;
}

bool CFileToIScan::SetSize(u64 size) {
    if (!m_file || size > 0xFFFFFFFFull) return false;
    return m_file->SetSize(static_cast<u32>(size));
}

bool CFileToIScan::Rename(const char* name) { return m_file && m_file->Rename(name); }

bool CFileToIScan::Delete() { return m_file && m_file->Delete(); }

bool CFileToIScan::Commit() { return m_file && m_file->Commit(); }

bool CFileToIScan::GetContainer(IContainer** out) {
    if (!m_file) return false;
    // The face is a member of the adapter and its reference counting does nothing, so the pointer
    // is valid only while the adapter lives.
    if (out) *out = &m_container;
    return true;
}

bool CFileToIScan::GetRootObject(IScanObject** out) {
    if (!m_file) return false;
    FileBuffer* source = m_file->GetSourceBuffer();
    if (!source || !source->object) return false;
    return source->object->GetRootObject(out);
}

IScanObject* CFileToIScan::ParentObject() {
    Directory* parent = m_file ? m_file->GetParent() : nullptr;
    if (!parent) return nullptr;
    // The owner record's second word is the scanned object of the
    // directory's own file.
    DirectoryOwnerRecord* record = parent->GetOwnerRecord();
    return record ? record->object : nullptr;
}

bool CFileToIScan::GetFileObject(IScanObject** out) {
    if (!m_file) return false;
    // A file of one of these kinds answers for itself; any other passes the question to its parent
    // object, and the search fails when there is no parent.
    if (m_file->IsA(30) || m_file->IsA(23) || m_file->IsA(76) || m_file->IsA(77)) {
        if (out) *out = this;
        return true;
    }
    IScanObject* parent = ParentObject();
    if (!parent) return false;
    return parent->GetFileObject(out);
}

bool CFileToIScan::GetParent(IScanObject** out) {
    IScanObject* parent = ParentObject();
    if (!parent) return false;
    if (out) *out = parent;
    return true;
}

bool CFileToIScan::GetMemoryImage(const void** data, u32* size) {
    if (!m_file) return false;
    const u8* image = nullptr;
    u32 length = 0;
    // A null or zero-length image counts as failure, and the outputs are then left untouched.
    if (!m_file->GetMemoryImage(&image, &length) || !image || !length) return false;
    if (data) *data = image;
    if (size) *size = length;
    return true;
}
