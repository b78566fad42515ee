/*
 * Serves a real folder in two steps: OpenDirectory stores the path and, given a pattern, fills a
 * sorted name list, which NextEntry then walks through m_next. Both NextEntry and OpenEntry wrap a
 * descriptor in a file object that keeps its directory alive. Directories read settings from
 * StoreHost and record into it, even on destruction, so it must outlive them.
 */
#include "host/objects/store_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>

namespace testhost {

DirectoryEntryFile::DirectoryEntryFile(int fd, std::string path, std::string name, ListingDirectory* directory)
    : HostFileObject(fd, std::move(path), std::move(name)), m_directory(directory) {
    // Paired with the Release in the destructor, so the directory stays valid for GetContainer as
    // long as this file exists.
    m_directory->AddRef();
}

DirectoryEntryFile::~DirectoryEntryFile() { m_directory->Release(); }

// Lends the directory without adding a reference.
bool DirectoryEntryFile::GetContainer(IContainer** out) {
    if (out) *out = m_directory;
    return true;
}

bool DirectoryEntryFile::Delete() {
    // Recorded before the unlink, so a failed deletion appears in the list too.
    m_directory->Owner()->deletedPaths.push_back(Path());
    return HostFileObject::Delete();
}

ListingDirectory::ListingDirectory(StoreHost* owner) : m_owner(owner) { ++m_owner->liveObjects; }

ListingDirectory::~ListingDirectory() { --m_owner->liveObjects; }

bool ListingDirectory::OpenDirectory(DirectoryOpenParams* params) {
    if (!params || !params->path) return false;
    m_path = params->path;
    m_listing.clear();
    m_next = 0;
    // Without a pattern only the path is set, which is enough for OpenEntry; nothing is listed or
    // recorded.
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
    // readdir64 promises no order; sorting makes the walk repeatable.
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
    // Advances before opening, so an entry that fails to open is still consumed and the walk moves
    // on.
    const std::string& name = m_listing[m_next++];
    const std::string path = EntryPath(name);
    // O_NONBLOCK keeps a FIFO from stalling the open. A failed open yields -1, which is passed on
    // to the file object.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    DirectoryEntryFile* file = new DirectoryEntryFile(fd, path, name, this);
    file->SetRefuseReopen(m_owner->refuseReopen);
    *out = file;
    return true;
}

bool ListingDirectory::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    if (!out) return false;
    *out = nullptr;
    if (m_owner->refuseOpenEntry || !name) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    std::string path;
    int fd = OpenEntryFile(name, flag, &path);
    if (fd < 0) return false;
    DirectoryEntryFile* file = new DirectoryEntryFile(fd, path, name, this);
    file->SetRefuseReopen(m_owner->refuseReopen);
    *out = file;
    return true;
}

StoreHost::StoreHost(TestHostServices& services) {
    // The creator captures this, so the host must stay at its address while the factory can be
    // called.
    directoryFactory.SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        return HandOutNew<ListingDirectory>(this, interfaceNumber, out);
    });
    services.Registry().Register(1, &directoryFactory);
}

}  // namespace testhost
