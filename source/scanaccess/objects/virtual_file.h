// The temporary scanned object: a scratch file kept in memory, in a temporary
// file reached through the host's directory component, or in an object of the
// host's temporary-storage component. Unless persistent or opened as a host
// file, every stored byte is masked with one fixed byte. Release does nothing:
// the creator deletes the object.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"
#include "scanaccess/objects/plain_scan_object.h"

class IContainer;
class IHostServices;
struct EngineContext;

class VirtualFile : public TTempScanObject<VirtualFile> {
public:
    static const u32 NAME_CAPACITY = 4096;
    static const u8 MASK = 0xC3;
    static const u32 CLASS_ID = 103;

    // Each creator answers a new object (null only when it cannot be
    // allocated); its error record tells whether it is usable.
    static VirtualFile* Create(EngineContext* context, u8 persistent);
    static VirtualFile* CreateSized(EngineContext* context, u64 expectedSize, u8 persistent);
    static VirtualFile* CreateCopyOf(EngineContext* context, IScanObject* source, u8 persistent);
    // Never masked, not persistent, no context: a host storage object opened
    // with `callbackObject` when useStorageComponent, else a temporary file.
    static VirtualFile* OpenHostFile(IHostServices* host, void* callbackObject,
                                     u8 useStorageComponent);

    ~VirtualFile() override;

    u32 GetClassId() override;
    u32 Release() override;
    u32 AddRef() override;

    bool HasProperties(u32 mask) override;
    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char* name) override;
    bool Delete() override;
    bool Commit() override;
    // The object itself stands for its root and its file.
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;

    // "QV*": the name pattern of this library's temporary files.
    static const char* GetTempPattern();

    // Copies the whole content of `source` through Write (so the mask
    // applies). False when the size cannot be had, a read or write falls short
    // or the transfer buffer cannot be had.
    bool CopyFromObject(IScanObject* source);

    void SetPersistent(u8 persistent) { m_persistent = persistent; }
    u8 IsPersistent() const { return m_persistent; }
    u8 IsMasked() const { return m_masked; }
    IScanObject* Store() const { return m_store; }
    IContainer* Container() const { return m_container; }
    const char* Directory() const { return m_directory; }
    const char* FileName() const { return m_fileName; }

protected:
    VirtualFile(EngineContext* context, u8 persistent, u8 masked);
    // The body of OpenHostFile on an object made unmasked, not persistent and
    // without context.
    void OpenAsHostFile(IHostServices* host, void* callbackObject, u8 useStorageComponent);

private:
    friend class TPlainScanObject<VirtualFile>;

    void ChooseBacking(u64 size);
    // Makes a fresh name "QV" + random characters in the temporary folder and
    // reserves the file (created exclusively, mode 0600). False when none
    // could be made; the name buffers are then empty.
    bool MakeTempName();
    ErrorRecord OpenTempNameFile(IHostServices* host);
    ErrorRecord OpenStorageFile(IHostServices* host, void* callbackObject);
    ErrorRecord UseMemoryStore(u64 size);
    void* AllocTransfer(u32 size);
    void FreeTransfer(void* block);

    IContainer* m_container;
    char m_fileName[NAME_CAPACITY];
    u8 m_persistent;
    IScanObject* m_store;
    ErrorRecord m_error;
    char m_directory[NAME_CAPACITY];
    char m_displayName[NAME_CAPACITY];
    u32 m_properties;
    u8 m_masked;
    u8 m_ownsMemoryStore;
    EngineContext* m_context;
};
