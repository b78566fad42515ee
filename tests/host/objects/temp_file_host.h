// Host doubles for temporary files: a class-1 directory component over real
// directories (OpenEntry flag 1 creates the file with mode 0600, reads and
// writes go to pread and pwrite, Delete unlinks) and a class-72
// temporary-storage component whose storage objects live in memory. TempHost
// registers both with a TestHostServices.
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

// The class-1 directory component.
class TestDirectory : public IContainer {
public:
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    explicit TestDirectory(struct TempHost* owner) : m_owner(owner) {}
    ~TestDirectory() override;

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 1; }
    u32 Release() override;
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    bool Rewind() override { return false; }
    bool NextEntry(IScanObject**) override { return false; }
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool GetName(const char** out) override;
    bool HasProperties(u32) override { return false; }
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams* params) override;
    bool OpenContainer(ContainerOpenParams*) override { return false; }
    u32 GetTypeCode() override { return 0; }

private:
    TempHost* m_owner;
    std::string m_path;
    u32 m_count = 1;
    ErrorRecord m_error;
};

// The class-72 temporary-storage component: a container answering
// interface 24.
class TestTempStorage : public IContainer {
public:
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    explicit TestTempStorage(struct TempHost* owner);

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return CLASS_HOST_TEMP_STORAGE; }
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
    bool GetName(const char** out) override;
    bool HasProperties(u32) override { return false; }
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams*) override { return false; }
    bool OpenContainer(ContainerOpenParams*) override { return false; }
    u32 GetTypeCode() override { return 0; }

    class Storage : public IHostTempStorage {
    public:
        explicit Storage(TestTempStorage* outer) : m_outer(outer) {}
        u32 QueryInterface(u32 n, void** out) override { return m_outer->QueryInterface(n, out); }
        u32 GetClassId() override { return CLASS_HOST_TEMP_STORAGE; }
        u32 Release() override { return m_outer->Release(); }
        u32 AddRef() override { return m_outer->AddRef(); }
        ErrorRecord* GetError() override { return &m_outer->m_storageError; }
        ErrorRecord* ClearError() override {
            m_outer->m_storageError.Clear();
            return &m_outer->m_storageError;
        }
        bool OpenNamed(const HostNamedItemRequest*) override { return false; }
        bool Open(const HostTempStorageRequest* request) override;
        void Unused10() override {}
        void Unused11() override {}
        bool CreateScanObject(IScanObject** out) override;

    private:
        TestTempStorage* m_outer;
    };

private:
    friend class Storage;
    TempHost* m_owner;
    Storage m_storage;
    u32 m_count = 1;
    ErrorRecord m_error;
    ErrorRecord m_storageError;
};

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
