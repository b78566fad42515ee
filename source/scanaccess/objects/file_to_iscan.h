// An engine File presented as a scanned object, with a private page cache and
// a minimal container face that names the directory the file lives in. The
// creator owns the adapter: it is never handed out as a counted interface.
#pragma once

#include "runtime/component/error_record.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/containers/container_wrappers.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/plain_scan_object.h"

class File;

// The container face of a CFileToIScan: only its name and type code answer.
class IContainerName : public IContainer {
public:
    enum { kNameCapacity = 4096 };

    IContainerName() : m_file(nullptr), m_fetched(0) { m_name[0] = 0; }
    ~IContainerName() override {}
    IContainerName(const IContainerName&) = delete;
    IContainerName& operator=(const IContainerName&) = delete;

    void Bind(File* file) {
        m_file = file;
        m_fetched = 0;
        m_name[0] = 0;
    }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0xFFFFFFFF; }
    u32 Release() override { return 0; }
    u32 AddRef() override { return 0; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    bool Rewind() override { return false; }
    bool NextEntry(IScanObject** out) override;
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    // The directory part of the file's path, fetched once.
    bool GetName(const char** out) override;
    bool HasProperties(u32) override { return false; }
    bool Close() override { return false; }
    bool OpenDirectory(DirectoryOpenParams*) override { return false; }
    bool OpenContainer(ContainerOpenParams*) override { return false; }
    u32 GetTypeCode() override;

private:
    File* m_file;
    u8 m_fetched;
    char m_name[kNameCapacity];
    ErrorRecord m_error;
};

class CFileToIScan : public TPlainScanObject<CFileToIScan>, public CIsAToProperty {
public:
    enum { kNameCapacity = 4096 };

    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    // A null file gives an adapter on which every operation answers false.
    CFileToIScan(File* file, bool ownsFile);
    ~CFileToIScan() override;
    CFileToIScan(const CFileToIScan&) = delete;
    CFileToIScan& operator=(const CFileToIScan&) = delete;

    u32 Release() override { return 0; }
    u32 AddRef() override { return 0; }

    CFileCache* GetFileCache() override;
    bool HasProperties(u32 mask) override;
    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    // Positions at or past 4 GiB hold nothing: such reads give 0 bytes and
    // such writes are refused; counts are clipped below 4 GiB.
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char* name) override;
    bool Delete() override;
    bool Commit() override;
    bool GetContainer(IContainer** out) override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    bool GetMemoryImage(const void** data, u32* size) override;

    File* GetEngineFile() const { return m_file; }
    IContainerName* ContainerFace() { return &m_container; }

private:
    friend class TPlainScanObject<CFileToIScan>;

    // The scanned object standing for the file's parent directory, or null.
    IScanObject* ParentObject();

    File* m_file;
    char* m_nameBuffer;
    u32 m_properties;
    u32 m_ownsFile;
    IContainerName m_container;
    ErrorRecord m_error;
    CFileCache m_cache;
    u8 m_notBuilt;
    u8 m_ready;
};
