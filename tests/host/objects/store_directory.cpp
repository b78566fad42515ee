#include "host/objects/store_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>

namespace testhost {

DirectoryEntryFile::DirectoryEntryFile(int fd, std::string path, std::string name, ListingDirectory* directory)
    : HostFileObject(fd, std::move(path), std::move(name)), m_directory(directory) {
    m_directory->AddRef();
}

DirectoryEntryFile::~DirectoryEntryFile() { m_directory->Release(); }

bool DirectoryEntryFile::GetContainer(IContainer** out) {
    if (out) *out = m_directory;
    return true;
}

bool DirectoryEntryFile::Delete() {
    m_directory->Owner()->deletedPaths.push_back(Path());
    return HostFileObject::Delete();
}

ListingDirectory::ListingDirectory(StoreHost* owner) : m_owner(owner) {
    m_error.Clear();
    ++m_owner->liveObjects;
}

ListingDirectory::~ListingDirectory() { --m_owner->liveObjects; }

u32 ListingDirectory::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == 0 || interfaceNumber == 3) {
        AddRef();
        *out = this;
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 ListingDirectory::Release() {
    u32 left = --m_count;
    if (left == 0) delete this;
    return left;
}

bool ListingDirectory::OpenDirectory(DirectoryOpenParams* params) {
    if (!params || !params->path) return false;
    m_path = params->path;
    m_listing.clear();
    m_next = 0;
    if (!params->pattern) return true;
    m_owner->listedDirectories.push_back(m_path);
    DIR* dir = opendir(m_path.c_str());
    if (!dir) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    while (struct dirent64* entry = readdir64(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (fnmatch(params->pattern, name.c_str(), 0) == 0) m_listing.push_back(name);
    }
    closedir(dir);
    std::sort(m_listing.begin(), m_listing.end());
    return true;
}

bool ListingDirectory::Rewind() {
    m_next = 0;
    return true;
}

bool ListingDirectory::Close() {
    m_listing.clear();
    m_next = 0;
    return true;
}

// Entries that cannot be opened (links, directories, files of other users
// without access) are still listed, as objects that cannot be read.
bool ListingDirectory::NextEntry(IScanObject** out) {
    if (!out) return false;
    *out = nullptr;
    if (m_next >= m_listing.size()) return false;
    const std::string& name = m_listing[m_next++];
    std::string path = m_path;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    DirectoryEntryFile* file = new DirectoryEntryFile(fd, path, name, this);
    file->SetRefuseReopen(m_owner->refuseReopen);
    *out = file;
    return true;
}

bool ListingDirectory::GetName(const char** out) {
    if (out) *out = m_path.c_str();
    return true;
}

bool ListingDirectory::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    if (!out) return false;
    *out = nullptr;
    if (m_owner->refuseOpenEntry || !name) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    std::string path = m_path;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (flag == 1 ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    DirectoryEntryFile* file = new DirectoryEntryFile(fd, path, name, this);
    file->SetRefuseReopen(m_owner->refuseReopen);
    *out = file;
    return true;
}

StoreHost::StoreHost(TestHostServices& services) {
    directoryFactory.SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        ListingDirectory* directory = new ListingDirectory(this);
        u32 status = directory->QueryInterface(interfaceNumber, out);
        directory->Release();
        return status;
    });
    services.Registry().Register(1, &directoryFactory);
}

}  // namespace testhost
