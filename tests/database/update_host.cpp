/*
 * Gives the update code an in-memory tree of files and directories and can make a chosen read or
 * write step fail. The host object owns the file bytes, keyed by path, while the directory,
 * storage and file objects handed out hold a pointer to it and a path. Directories and storages
 * come from factories that the constructor registers, and both of them open files of the tree.
 * Since the bytes stay in the host, they outlast the file objects and can be inspected after a
 * simulated fault. The host must outlive the objects it hands out, because their destructors still
 * lower its live count.
 */
#include "update_host.h"

#include <cstring>

#include "host/objects/temp_file_host.h"

namespace updtest {

namespace {

// A counted file of the tree; it writes straight into the tree's bytes.
class TreeFile : public IScanObject {
public:
    // These hide allocation operators inherited from the interface, so the object's own block
    // comes from the global heap.
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    TreeFile(UpdateHost* host, std::string name) : m_host(host), m_name(std::move(name)) { ++m_host->liveObjects; }
    ~TreeFile() override { --m_host->liveObjects; }

    u32 QueryInterface(u32, void** out) override {
        *out = nullptr;
        return 3;
    }
    u32 GetClassId() override { return 1; }
    u32 Release() override {
        // The count starts at 1 for the creator. After the delete m_count no longer exists, which
        // is why 0 is returned as a constant.
        if (--m_count == 0) {
            delete this;
            return 0;
        }
        return m_count;
    }
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    CFileCache* GetFileCache() override { return nullptr; }
    bool HasProperties(u32) override { return false; }
    bool GetName(const char** out) override {
        *out = m_name.c_str();
        return true;
    }
    bool GetSize(u64* out) override {
        *out = Bytes().size();
        return true;
    }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        // An injected fault returns before the done count is written.
        if (!m_host->ReadStep(m_name)) return false;
        std::vector<u8>& b = Bytes();
        if (offset >= b.size()) {
            *done = 0;
            return true;
        }
        // The check above guarantees that offset is below the size, so the subtraction cannot
        // wrap. With 10 bytes, offset 8 and count 5, this reads 2.
        const u64 n = count < b.size() - offset ? count : b.size() - offset;
        memcpy(buffer, b.data() + offset, n);
        *done = n;
        return true;
    }
    // Opening and closing change no data, but each counts as a write step, so a fault can be
    // placed on them too.
    bool OpenWrite() override { return m_host->WriteStep(); }
    bool CloseWrite() override { return m_host->WriteStep(); }
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override {
        if (!m_host->WriteStep()) return false;
        std::vector<u8>& b = Bytes();
        // Writing past the end grows the file, and resize fills any gap with zeros: 4 bytes with a
        // write of 2 at offset 6 become 8, with bytes 4 and 5 at 0.
        if (offset + count > b.size()) b.resize(offset + count);
        memcpy(b.data() + offset, buffer, count);
        *done = count;
        return true;
    }
    bool SetSize(u64 size) override {
        if (!m_host->WriteStep()) return false;
        Bytes().resize(size);
        return true;
    }
    bool Rename(const char*) override { return false; }
    bool Delete() override { return false; }
    bool Commit() override {
        if (!m_host->WriteStep()) return false;
        // The bytes are in the tree since Write; a commit just records the name. After a failed
        // commit the data is there but the name is not in the set.
        m_host->committed.insert(m_name);
        return true;
    }
    bool GetContainer(IContainer**) override { return false; }
    bool GetRootObject(IScanObject**) override { return false; }
    bool GetFileObject(IScanObject**) override { return false; }
    bool GetParent(IScanObject**) override { return false; }
    bool GetMemoryImage(const void**, u32*) override { return false; }

private:
    // Looked up by name on each use, so objects with the same name share their bytes. A missing
    // name gets an empty entry.
    std::vector<u8>& Bytes() { return m_host->files[m_name]; }

    UpdateHost* m_host;
    std::string m_name;
    u32 m_count = 1;
    ErrorRecord m_error;
};

class TreeDirectory : public testhost::CountedContainer {
public:
    explicit TreeDirectory(UpdateHost* host) : CountedContainer(1), m_host(host) { ++m_host->liveObjects; }
    ~TreeDirectory() override { --m_host->liveObjects; }

    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override {
        const std::string path = m_path + "/" + name;
        // Flag 0 needs an existing file. Flag 1 spends a write step before it touches the tree,
        // and it keeps the contents of a file that is already there.
        if (flag == 0 && m_host->files.count(path) == 0) return false;
        if (flag == 1) {
            if (!m_host->WriteStep()) return false;
            m_host->files[path];
        }
        *out = new TreeFile(m_host, path);
        return true;
    }
    bool GetName(const char** out) override {
        *out = m_path.c_str();
        return true;
    }
    bool OpenDirectory(DirectoryOpenParams* params) override {
        if (params == nullptr || params->path == nullptr) return false;
        // Trailing slashes are dropped before the lookup, so "/a/b//" finds "/a/b", while a lone
        // "/" is kept. An unknown directory leaves the current path as it was.
        std::string path = params->path;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (m_host->directories.count(path) == 0) return false;
        m_path = path;
        return true;
    }

private:
    UpdateHost* m_host;
    std::string m_path;
};

class TreeStorage : public testhost::CountedTempStorage {
public:
    explicit TreeStorage(UpdateHost* host) : m_host(host) { ++m_host->liveObjects; }
    ~TreeStorage() override { --m_host->liveObjects; }

protected:
    bool StorageOpenNamed(const HostNamedItemRequest* request) override {
        // Logged before any check, so refused requests appear in the lists as well.
        m_host->namedRequests.push_back(request->name);
        m_host->namedCallbacks.push_back(request->callback);
        const std::string name = request->name;
        // Output names are created on demand at the cost of a write step; other names must already
        // exist in the tree.
        if (m_host->outputNames.count(name) != 0) {
            if (!m_host->WriteStep()) return false;
            m_host->files[name];
        } else if (m_host->files.count(name) == 0) {
            m_storageError.SetError(ERR_READ_FAILED);
            return false;
        }
        m_name = name;
        return true;
    }
    bool StorageCreateScanObject(IScanObject** out) override {
        // Needs an earlier successful open, which is what sets the name.
        if (m_name.empty()) return false;
        *out = new TreeFile(m_host, m_name);
        return true;
    }

private:
    UpdateHost* m_host;
    std::string m_name;
};

}  // namespace

UpdateHost::UpdateHost(testhost::TestHostServices& services) {
    // The creators capture this and the registry gets the addresses of member factories, so the
    // host must stay at its place while the services can still create objects.
    directoryFactory.SetCreator(
        [this](u32 n, IHostServices*, void** out) -> u32 { return testhost::HandOutNew<TreeDirectory>(this, n, out); });
    storageFactory.SetCreator(
        [this](u32 n, IHostServices*, void** out) -> u32 { return testhost::HandOutNew<TreeStorage>(this, n, out); });
    services.Registry().Register(1, &directoryFactory);
    services.Registry().Register(CLASS_HOST_TEMP_STORAGE, &storageFactory);
}

bool UpdateHost::WriteStep() {
    // With failWriteStep 3, steps 1 and 2 succeed, step 3 fails, and later steps succeed again but
    // are counted here, which shows whether the caller went on after the fault. With 0 no fault is
    // set.
    if (failWriteStep != 0 && writeSteps >= failWriteStep) ++stepsAfterFault;
    ++writeSteps;
    return writeSteps != failWriteStep;
}

bool UpdateHost::ReadStep(const std::string& name) {
    // Reads count only for names that start with the prefix or have it right after a slash: "base"
    // matches "base1" and "/x/base1" but not "/x/mybase1".
    if (name.compare(0, readFaultPrefix.size(), readFaultPrefix) != 0 &&
        name.find("/" + readFaultPrefix) == std::string::npos)
        return true;
    ++faultyReads;
    // Just one matching read fails: with failRead 2 the first succeeds, the second fails and the
    // third succeeds again.
    return faultyReads != failRead;
}

}  // namespace updtest
