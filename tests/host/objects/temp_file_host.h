// Host doubles for temporary files: a class-1 directory component over real
// directories (OpenEntry flag 1 creates the file with mode 0600, reads and
// writes go to pread and pwrite, Delete unlinks) and a class-72
// temporary-storage component whose storage objects live in memory. TempHost
// registers both with a TestHostServices. Their counted container, folder
// directory and storage bases serve the other directory and storage doubles.
#pragma once

#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_host_services.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"
#include "scanaccess/objects/scan_object_ext.h"

namespace testhost {

class HostFileObject;

// The file object's interface 19: slot 18 closes the descriptor, slot 17
// opens the path again (refused while the owner's refuseReopen is set).
class HostFileExt : public IScanObjectExt {
public:
    explicit HostFileExt(HostFileObject* outer) : m_outer(outer) {}
    u32 QueryInterface(u32 n, void** out) override;
    u32 GetClassId() override { return 1; }
    u32 Release() override;
    u32 AddRef() override;
    ErrorRecord* GetError() override;
    ErrorRecord* ClearError() override;
    void Unused8() override {}
    bool ScheduleNameChange(u32, const char*) override { return false; }
    void Unused10() override {}
    void Unused11() override {}
    void Unused12() override {}
    bool RenameObject(const char*) override { return false; }
    bool RestoreFrom(const char*) override { return false; }
    bool SetNameTarget(const char*) override { return false; }
    bool RenameFile(const char*, const char*) override { return false; }
    bool ReopenInProcess() override;
    bool DropInherited() override;

private:
    HostFileObject* m_outer;
};

// A counted scanned object over an open file descriptor; answers interface 19.
class HostFileObject : public IScanObject {
public:
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    HostFileObject(int fd, std::string path, std::string name);
    ~HostFileObject() override;

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 1; }
    u32 Release() override;
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    CFileCache* GetFileCache() override { return nullptr; }
    bool HasProperties(u32 mask) override { return (mask & ~1u) == 0; }
    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override { ++m_openWrites; return true; }
    bool CloseWrite() override { return true; }
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char*) override { return false; }
    bool Delete() override;
    bool Commit() override { return true; }
    bool GetContainer(IContainer**) override { return false; }
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject**) override { return false; }
    bool GetMemoryImage(const void**, u32*) override { return false; }

    const std::string& Path() const { return m_path; }
    int Descriptor() const { return m_fd; }
    // Slot 17 of interface 19 fails while set.
    void SetRefuseReopen(bool on) { m_refuseReopen = on; }
    int OpenWrites() const { return m_openWrites; }
    int SetSizes() const { return m_setSizes; }
    // Sizes of the writes made, in order.
    const std::vector<u64>& WriteSizes() const { return m_writeSizes; }

private:
    friend class HostFileExt;
    int m_fd;
    bool m_refuseReopen = false;
    HostFileExt m_ext{this};
    std::string m_path;
    std::string m_name;
    u32 m_count = 1;
    int m_openWrites = 0;
    int m_setSizes = 0;
    std::vector<u64> m_writeSizes;
    ErrorRecord m_error;
};

// A counted container double with its own error record: it answers
// interfaces 0 and 3 and refuses every listing, opening and nesting call a
// subclass does not take over.
class CountedContainer : public IContainer {
public:
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    explicit CountedContainer(u32 classId) : m_classId(classId) {}
    ~CountedContainer() override {}

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return m_classId; }
    u32 Release() override;
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    bool Rewind() override { return false; }
    bool NextEntry(IScanObject**) override { return false; }
    bool OpenEntry(const char*, u8, IScanObject**) override { return false; }
    bool GetName(const char**) override { return false; }
    bool HasProperties(u32) override { return false; }
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams*) override { return false; }
    bool OpenContainer(ContainerOpenParams*) override { return false; }
    u32 GetTypeCode() override { return 0; }

protected:
    ErrorRecord m_error;

private:
    u32 m_classId;
    u32 m_count = 1;
};

// A class-1 directory over a real folder: its name is the folder's path.
class FolderDirectory : public CountedContainer {
public:
    FolderDirectory() : CountedContainer(1) {}

    bool GetName(const char** out) override;

protected:
    // The path of `name` in the folder.
    std::string EntryPath(const std::string& name) const;
    // Opens `name` for reading and writing, links never followed; flag 1
    // creates a missing file with mode 0600. The descriptor, or -1 with the
    // record set.
    int OpenEntryFile(const char* name, u8 flag, std::string* path);

    std::string m_path;
};

// The class-1 directory component.
class TestDirectory : public FolderDirectory {
public:
    explicit TestDirectory(struct TempHost* owner);
    ~TestDirectory() override;

    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool OpenDirectory(DirectoryOpenParams* params) override;

private:
    TempHost* m_owner;
};

// A class-72 temporary-storage component: a container whose interface 24
// facet counts through the component and has an error record of its own;
// the subclass opens the storage and makes its objects.
class CountedTempStorage : public CountedContainer {
public:
    CountedTempStorage() : CountedContainer(CLASS_HOST_TEMP_STORAGE), m_storage(this) { m_storageError.Clear(); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;

protected:
    virtual bool StorageOpenNamed(const HostNamedItemRequest*) { return false; }
    virtual bool StorageOpen(const HostTempStorageRequest*) { return false; }
    virtual bool StorageCreateScanObject(IScanObject** out) = 0;

    ErrorRecord m_storageError;

private:
    class Storage : public IHostTempStorage {
    public:
        explicit Storage(CountedTempStorage* outer) : m_outer(outer) {}
        u32 QueryInterface(u32 n, void** out) override { return m_outer->QueryInterface(n, out); }
        u32 GetClassId() override { return CLASS_HOST_TEMP_STORAGE; }
        u32 Release() override { return m_outer->Release(); }
        u32 AddRef() override { return m_outer->AddRef(); }
        ErrorRecord* GetError() override { return &m_outer->m_storageError; }
        ErrorRecord* ClearError() override {
            m_outer->m_storageError.Clear();
            return &m_outer->m_storageError;
        }
        bool OpenNamed(const HostNamedItemRequest* request) override { return m_outer->StorageOpenNamed(request); }
        bool Open(const HostTempStorageRequest* request) override { return m_outer->StorageOpen(request); }
        void Unused10() override {}
        void Unused11() override {}
        bool CreateScanObject(IScanObject** out) override { return m_outer->StorageCreateScanObject(out); }

    private:
        CountedTempStorage* m_outer;
    };

    Storage m_storage;
};

// The class-72 component of TempHost: its storage objects live in memory.
class TestTempStorage : public CountedTempStorage {
public:
    explicit TestTempStorage(struct TempHost* owner);
    ~TestTempStorage() override;

    bool GetName(const char** out) override;

protected:
    bool StorageOpen(const HostTempStorageRequest* request) override;
    bool StorageCreateScanObject(IScanObject** out) override;

private:
    TempHost* m_owner;
};

// Makes a T over `owner` and hands out its interface `interfaceNumber`; the
// making reference is dropped, so that a refused interface frees it.
template <class T, class Owner>
u32 HandOutNew(Owner* owner, u32 interfaceNumber, void** out) {
    T* object = new T(owner);
    const u32 status = object->QueryInterface(interfaceNumber, out);
    object->Release();
    return status;
}

// Registers both doubles with `services`; objects refer back here for
// settings and records.
struct TempHost {
    explicit TempHost(TestHostServices& services);
    TempHost(const TempHost&) = delete;
    TempHost& operator=(const TempHost&) = delete;

    // Settings.
    bool refuseOpenEntry = false;
    bool refuseStorageOpen = false;
    // Records.
    std::vector<std::string> openedDirectories;
    std::vector<HostTempStorageRequest> storageRequests;
    HostFileObject* lastFile = nullptr;      // not counted
    MemoryScanObject* lastStorageObject = nullptr;  // not counted
    int liveComponents = 0;

    FakeClassFactory directoryFactory{1};
    FakeClassFactory storageFactory{CLASS_HOST_TEMP_STORAGE};
};

}  // namespace testhost
