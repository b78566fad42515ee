/*
 * Backs host interfaces with real files: a reference-counted object over a descriptor, a directory
 * that opens entries by name, and a temp storage that creates memory objects. TempHost registers
 * the factories that build the last two, and these report back to it by counting themselves and
 * recording requests. The file's extension interface works on the same descriptor, so closing or
 * reopening through it changes what later reads and writes of that file can do.
 */
#include "host/objects/temp_file_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testhost {

// Takes ownership of fd, which the destructor closes; a negative value means no open file.
HostFileObject::HostFileObject(int fd, std::string path, std::string name)
    : m_fd(fd), m_path(std::move(path)), m_name(std::move(name)) {
    m_error.Clear();
}

HostFileObject::~HostFileObject() {
    if (m_fd >= 0) close(m_fd);
}

// The extension has no count of its own: references taken through it keep the outer file object
// alive.
u32 HostFileExt::QueryInterface(u32 n, void** out) { return m_outer->QueryInterface(n, out); }
u32 HostFileExt::Release() { return m_outer->Release(); }
u32 HostFileExt::AddRef() { return m_outer->AddRef(); }
ErrorRecord* HostFileExt::GetError() { return m_outer->GetError(); }
ErrorRecord* HostFileExt::ClearError() { return m_outer->ClearError(); }

bool HostFileExt::DropInherited() {
    if (m_outer->m_fd >= 0) close(m_outer->m_fd);
    // Marks the descriptor as gone, so the destructor does not close it again and ReopenInProcess
    // knows to open the path anew.
    m_outer->m_fd = -1;
    return true;
}

bool HostFileExt::ReopenInProcess() {
    // The refusal comes first, so it applies even while the descriptor is still open.
    if (m_outer->m_refuseReopen) {
        m_outer->m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    if (m_outer->m_fd >= 0) return true;
    // Opens by path without O_CREAT, so a file unlinked in the meantime makes the reopen fail.
    m_outer->m_fd = open(m_outer->m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (m_outer->m_fd < 0) {
        m_outer->m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    return true;
}

u32 HostFileObject::QueryInterface(u32 interfaceNumber, void** out) {
    if (interfaceNumber == INTERFACE_SCAN_OBJECT_EXT) {
        AddRef();
        *out = static_cast<IScanObjectExt*>(&m_ext);
        return RESULT_OK;
    }
    if (out) *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 HostFileObject::Release() {
    u32 left = --m_count;
    if (left == 0) delete this;
    // Returns the local copy, because the members are gone once the object has deleted itself.
    return left;
}

bool HostFileObject::GetName(const char** out) {
    *out = m_name.c_str();
    return true;
}

bool HostFileObject::GetSize(u64* out) {
    struct stat64 st;
    if (fstat64(m_fd, &st) != 0) return false;
    *out = static_cast<u64>(st.st_size);
    return true;
}

bool HostFileObject::Read(u64 offset, void* buffer, u64 count, u64* done) {
    ssize_t got = pread64(m_fd, buffer, static_cast<size_t>(count), static_cast<off64_t>(offset));
    if (got < 0) return false;
    // A read may be short and still succeed: at the end of the file it returns true with 0 done.
    if (done) *done = static_cast<u64>(got);
    return true;
}

bool HostFileObject::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    // Sizes are logged before the attempt, so failed writes count as well.
    m_writeSizes.push_back(count);
    ssize_t put = pwrite64(m_fd, buffer, static_cast<size_t>(count), static_cast<off64_t>(offset));
    if (put < 0) return false;
    // A partial write also returns true; the caller learns of it only by comparing done with
    // count.
    if (done) *done = static_cast<u64>(put);
    return true;
}

bool HostFileObject::SetSize(u64 size) {
    ++m_setSizes;
    return ftruncate64(m_fd, static_cast<off64_t>(size)) == 0;
}

bool HostFileObject::Delete() { return unlink(m_path.c_str()) == 0; }

// Answers with the object itself and adds no reference, as does GetFileObject.
bool HostFileObject::GetRootObject(IScanObject** out) {
    *out = this;
    return true;
}

bool HostFileObject::GetFileObject(IScanObject** out) {
    *out = this;
    return true;
}

u32 CountedContainer::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == 0 || interfaceNumber == 3) {
        AddRef();
        *out = static_cast<IContainer*>(this);
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 CountedContainer::Release() {
    u32 left = --m_count;
    if (left == 0) delete this;
    return left;
}

bool FolderDirectory::GetName(const char** out) {
    if (out) *out = m_path.c_str();
    return true;
}

std::string FolderDirectory::EntryPath(const std::string& name) const {
    std::string path = m_path;
    // Adds a separator only where needed: "/a" and "/a/" both give "/a/b" for entry "b", and an
    // empty path leaves the name relative.
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

int FolderDirectory::OpenEntryFile(const char* name, u8 flag, std::string* path) {
    *path = EntryPath(name);
    // Flag 1 creates a missing file but keeps an existing one's content, as neither O_EXCL nor
    // O_TRUNC is set. The mode 0600 matters only on creation.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (flag == 1 ? O_CREAT : 0);
    int fd = open(path->c_str(), flags, 0600);
    if (fd < 0) m_error.SetError(ERR_READ_FAILED);
    return fd;
}

TestDirectory::TestDirectory(TempHost* owner) : m_owner(owner) { ++m_owner->liveComponents; }

TestDirectory::~TestDirectory() { --m_owner->liveComponents; }

bool TestDirectory::OpenDirectory(DirectoryOpenParams* params) {
    if (!params || !params->path) return false;
    m_path = params->path;
    m_owner->openedDirectories.push_back(m_path);
    return true;
}

bool TestDirectory::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    *out = nullptr;
    // Refuses before touching the disk, so not even flag 1 creates a file.
    if (m_owner->refuseOpenEntry) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    std::string path;
    int fd = OpenEntryFile(name, flag, &path);
    if (fd < 0) return false;
    HostFileObject* file = new HostFileObject(fd, path, name);
    m_owner->lastFile = file;
    *out = file;
    return true;
}

u32 CountedTempStorage::QueryInterface(u32 interfaceNumber, void** out) {
    // Only the storage interface is answered here, through the embedded m_storage; other numbers
    // fall to the container base.
    if (out && interfaceNumber == INTERFACE_HOST_TEMP_STORAGE) {
        AddRef();
        *out = static_cast<IHostTempStorage*>(&m_storage);
        return RESULT_OK;
    }
    return CountedContainer::QueryInterface(interfaceNumber, out);
}

TestTempStorage::TestTempStorage(TempHost* owner) : m_owner(owner) { ++m_owner->liveComponents; }

TestTempStorage::~TestTempStorage() { --m_owner->liveComponents; }

bool TestTempStorage::GetName(const char** out) {
    *out = "storage";
    return true;
}

bool TestTempStorage::StorageOpen(const HostTempStorageRequest* request) {
    // Copies the request before the refusal check, so refused opens are recorded too.
    m_owner->storageRequests.push_back(*request);
    if (m_owner->refuseStorageOpen) {
        m_storageError.SetError(ERR_NOT_AVAILABLE);
        return false;
    }
    return true;
}

bool TestTempStorage::StorageCreateScanObject(IScanObject** out) {
    MemoryScanObject* object = new MemoryScanObject({}, "item");
    // Each call overwrites this, leaving the host with the newest object only.
    m_owner->lastStorageObject = object;
    *out = object->Itf();
    return true;
}

TempHost::TempHost(TestHostServices& services) {
    // Both creators capture this, so the host must stay in place while the registry can still call
    // its factories.
    directoryFactory.SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        return HandOutNew<TestDirectory>(this, interfaceNumber, out);
    });
    storageFactory.SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        return HandOutNew<TestTempStorage>(this, interfaceNumber, out);
    });
    services.Registry().Register(1, &directoryFactory);
    services.Registry().Register(CLASS_HOST_TEMP_STORAGE, &storageFactory);
}

}  // namespace testhost
