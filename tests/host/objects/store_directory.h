// A class-1 directory double for the protected store: over a real folder it
// lists the entries matching a pattern (fnmatch) one by one, opens entries by
// name (flag 1 creates a missing file with mode 0600; links are never
// followed), and every file it hands out answers, through GetContainer, the
// directory it came from, so that its path can be formed. StoreHost
// registers it with a TestHostServices in place of any other class 1.
#pragma once

#include <string>
#include <vector>

#include "host/objects/temp_file_host.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_host_services.h"
#include "scanaccess/containers/container_interface.h"

namespace testhost {

class ListingDirectory;

// A file of a listing directory: holds a reference on its directory.
class DirectoryEntryFile : public HostFileObject {
public:
    DirectoryEntryFile(int fd, std::string path, std::string name, ListingDirectory* directory);
    ~DirectoryEntryFile() override;
    bool GetContainer(IContainer** out) override;
    // Records the path with the host, then unlinks it.
    bool Delete() override;

private:
    ListingDirectory* m_directory;
};

struct StoreHost;

class ListingDirectory : public FolderDirectory {
public:
    explicit ListingDirectory(StoreHost* owner);
    ~ListingDirectory() override;

    bool Rewind() override;
    bool NextEntry(IScanObject** out) override;
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool Close() override;
    StoreHost* Owner() const { return m_owner; }
    bool OpenDirectory(DirectoryOpenParams* params) override;

private:
    StoreHost* m_owner;
    std::vector<std::string> m_listing;
    size_t m_next = 0;
};

struct StoreHost {
    explicit StoreHost(TestHostServices& services);
    StoreHost(const StoreHost&) = delete;
    StoreHost& operator=(const StoreHost&) = delete;

    // Settings.
    bool refuseOpenEntry = false;
    bool refuseReopen = false;  // slot 17 of every file opened from now on
    // Records.
    std::vector<std::string> listedDirectories;
    std::vector<std::string> deletedPaths;
    int liveObjects = 0;  // directories and files alive

    FakeClassFactory directoryFactory{1};
};

}  // namespace testhost
