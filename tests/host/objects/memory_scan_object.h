// A host scanned object held in memory: growable and writable, with a name,
// a parent, a container and property bits, and with fault injection (refused
// or short reads and writes at chosen offsets) and read counting. It builds
// the library's page cache on first request like every library object.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "scanaccess/objects/scan_object.h"

namespace testhost {

class MemoryScanObject : public CScanObject {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block);

    // Starts with one reference, the creator's; the last Release deletes it.
    explicit MemoryScanObject(std::vector<u8> content = {}, const char* name = nullptr);
    ~MemoryScanObject() override;

    IScanObject* Itf() { return ScanObjectInterface(); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 AddRef() override { return ++m_refCount; }
    u32 Release() override;
    u32 GetOwnerClassId() override { return m_classId; }

    bool HasProperties(u32 mask) override { return (m_properties & mask) == mask; }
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
    bool GetContainer(IContainer** out) override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    bool GetMemoryImage(const void** data, u32* size) override;

    // Settings.
    void SetName(const char* name);
    void SetProperties(u32 properties) { m_properties = properties; }
    void SetContainer(IContainer* container) { m_container = container; }
    void SetParent(IScanObject* parent) { SetParentObject(parent); }
    // Whether the object stands for a real file (GetFileObject); default true.
    void SetIsFile(bool isFile) { m_isFile = isFile; }
    void SetClassId(u32 classId) { m_classId = classId; }
    void SetMemoryImage(bool available) { m_memoryImage = available; }
    // Writes and resizes beyond this size are refused (default 1 GiB).
    void SetGrowthLimit(u64 limit) { m_growthLimit = limit; }
    // Written bytes drop the pages of the object's cache (default on).
    void SetInvalidateOnWrite(bool on) { m_invalidateOnWrite = on; }

    // Faults: a read or write whose range covers a refused offset answers
    // false with nothing done; one that covers a short offset stops there.
    void RefuseReadAt(u64 offset) { m_refuseRead.insert(offset); }
    void ShortReadAt(u64 offset) { m_shortRead.insert(offset); }
    void RefuseWriteAt(u64 offset) { m_refuseWrite.insert(offset); }
    void ShortWriteAt(u64 offset) { m_shortWrite.insert(offset); }
    void RefuseAllReads(bool on) { m_refuseAllReads = on; }
    void ClearFaults();
    // Called at the start of every read, before the bytes are copied.
    void SetReadHook(std::function<void(u64 offset, u64 count)> hook) { m_readHook = std::move(hook); }

    std::vector<u8>& Content() { return m_content; }
    u32 ReadCount() const { return m_reads; }
    u64 BytesRead() const { return m_bytesRead; }
    void ResetCounters() {
        m_reads = 0;
        m_bytesRead = 0;
    }
    u32 RefCount() const { return m_refCount; }
    bool IsOpenForWrite() const { return m_openForWrite; }
    bool IsDeleted() const { return m_deleted; }
    u32 Commits() const { return m_commits; }
    ErrorRecord& Record() { return m_record; }

private:
    // Limits [offset, offset + *count) at the first faulty offset; false when
    // the range covers a refused one.
    static bool ApplyFaults(const std::set<u64>& refuse, const std::set<u64>& shortAt, u64 offset, u64* count);
    void AfterChange();

    ErrorRecord m_record;
    std::vector<u8> m_content;
    std::string m_name;
    bool m_hasName = false;
    u32 m_refCount = 1;
    u32 m_properties = PROP_FILE;
    u32 m_classId = 0;
    IContainer* m_container = nullptr;
    bool m_isFile = true;
    bool m_memoryImage = true;
    bool m_openForWrite = false;
    bool m_deleted = false;
    bool m_invalidateOnWrite = true;
    bool m_refuseAllReads = false;
    u32 m_commits = 0;
    u64 m_growthLimit = 1ull << 30;
    std::set<u64> m_refuseRead, m_shortRead, m_refuseWrite, m_shortWrite;
    std::function<void(u64, u64)> m_readHook;
    u32 m_reads = 0;
    u64 m_bytesRead = 0;
};

// Releases a reference when it goes out of scope.
struct ReleaseScanObject {
    void operator()(MemoryScanObject* object) const {
        if (object) object->Release();
    }
};

}  // namespace testhost
