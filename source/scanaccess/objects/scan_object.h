// The bases of the library's scanned objects: the outer object with its
// nested IScanObject face, and the scanned object with a parent link and a
// page cache built on first request.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

// The outer table of an object that carries an externally called interface:
// the IUnknownCIM operations in this order, without destructors in front.
class ItfCIMExternalBase {
public:
    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    virtual u32 QueryInterface(u32 interfaceNumber, void** out) = 0;  // outer slot 0
    virtual u32 GetClassId() = 0;                                     // 1
    virtual u32 AddRef() = 0;                                         // 2
    virtual u32 Release() = 0;                                        // 3
    virtual ErrorRecord* GetError() = 0;                              // 4
    virtual ErrorRecord* ClearError() = 0;                            // 5

protected:
    ~ItfCIMExternalBase() {}
};

class CScanObjectBase : public ItfCIMExternalBase {
public:
    // The IScanObject face: forwards every slot to the outer object and keeps
    // no state and no count of its own.
    class XScanObject : public IScanObject {
    public:
        explicit XScanObject(CScanObjectBase* outer) : m_outer(outer) {}

        u32 QueryInterface(u32 interfaceNumber, void** out) override {
            return m_outer->QueryInterface(interfaceNumber, out);
        }
        u32 GetClassId() override { return m_outer->GetClassId(); }
        u32 Release() override { return m_outer->Release(); }
        u32 AddRef() override { return m_outer->AddRef(); }
        ErrorRecord* GetError() override { return m_outer->GetError(); }
        ErrorRecord* ClearError() override { return m_outer->ClearError(); }
        CFileCache* GetFileCache() override { return m_outer->GetFileCache(); }
        bool HasProperties(u32 mask) override { return m_outer->HasProperties(mask); }
        bool GetName(const char** out) override { return m_outer->GetName(out); }
        bool GetSize(u64* out) override { return m_outer->GetSize(out); }
        bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
            return m_outer->Read(offset, buffer, count, done);
        }
        bool OpenWrite() override { return m_outer->OpenWrite(); }
        bool CloseWrite() override { return m_outer->CloseWrite(); }
        bool Write(u64 offset, const void* buffer, u64 count, u64* done) override {
            return m_outer->Write(offset, buffer, count, done);
        }
        bool SetSize(u64 size) override { return m_outer->SetSize(size); }
        bool Rename(const char* name) override { return m_outer->Rename(name); }
        bool Delete() override { return m_outer->Delete(); }
        bool Commit() override { return m_outer->Commit(); }
        bool GetContainer(IContainer** out) override { return m_outer->GetContainer(out); }
        bool GetRootObject(IScanObject** out) override { return m_outer->GetRootObject(out); }
        bool GetFileObject(IScanObject** out) override { return m_outer->GetFileObject(out); }
        bool GetParent(IScanObject** out) override { return m_outer->GetParent(out); }
        bool GetMemoryImage(const void** data, u32* size) override { return m_outer->GetMemoryImage(data, size); }

    private:
        CScanObjectBase* m_outer;
    };

    CScanObjectBase() : m_xScanObject(this) {}
    CScanObjectBase(const CScanObjectBase&) = delete;
    CScanObjectBase& operator=(const CScanObjectBase&) = delete;

    virtual CFileCache* GetFileCache() = 0;                                        // outer slot 6
    virtual bool HasProperties(u32 mask) = 0;                                      // 7
    virtual bool GetName(const char** out) = 0;                                    // 8
    virtual bool GetSize(u64* out) = 0;                                            // 9
    virtual bool Read(u64 offset, void* buffer, u64 count, u64* done) = 0;         // 10
    virtual bool OpenWrite() = 0;                                                  // 11
    virtual bool CloseWrite() = 0;                                                 // 12
    virtual bool Write(u64 offset, const void* buffer, u64 count, u64* done) = 0;  // 13
    virtual bool SetSize(u64 size) = 0;                                            // 14
    virtual bool Rename(const char* name) = 0;                                     // 15
    virtual bool Delete() = 0;                                                     // 16
    virtual bool Commit() = 0;                                                     // 17
    virtual bool GetContainer(IContainer** out) = 0;                               // 18
    virtual bool GetRootObject(IScanObject** out) = 0;                             // 19
    virtual bool GetFileObject(IScanObject** out) = 0;                             // 20
    virtual bool GetParent(IScanObject** out) = 0;                                 // 21
    virtual bool GetMemoryImage(const void** data, u32* size) = 0;                 // 22
    virtual ~CScanObjectBase() {}                                                  // 23, 24

    // The address a query for interface 2 answers.
    IScanObject* ScanObjectInterface() { return &m_xScanObject; }

private:
    XScanObject m_xScanObject;
};

// Cache set-ups of scanned objects (strategy, total bytes, heap and page
// exponents, window bytes).
struct ScanObjectCacheSetup {
    u32 strategyType;
    u32 totalBytes;
    u8 heapExponent;
    u8 pageExponent;
    u32 strategyParam;
};
extern const ScanObjectCacheSetup g_normalObjectCache;
extern const ScanObjectCacheSetup g_smallObjectCache;

class CScanObject : public CScanObjectBase {
public:
    explicit CScanObject(ErrorRecord* error);
    ~CScanObject() override;

    u32 GetClassId() override { return GetOwnerClassId(); }
    ErrorRecord* GetError() override { return m_error; }
    ErrorRecord* ClearError() override;
    CFileCache* GetFileCache() override { return ObtainFileCache(false); }
    // Class number of the component that made the object; 0 for a bare one.
    virtual u32 GetOwnerClassId() { return 0; }                                    // outer slot 25

    // With attachOnly the embedded cache is only bound to this object and
    // handed out unconfigured; otherwise the first request configures it.
    CFileCache* ObtainFileCache(bool attachOnly);
    void SetSmallCache(u8 small);
    void SetParentObject(IScanObject* parent) { m_parent = parent; }
    IScanObject* ParentObject() const { return m_parent; }
    void SetExternalCache(CFileCache* cache) { m_externalCache = cache; }
    CFileCache* EmbeddedCache() { return &m_cache; }
    bool CacheNotBuilt() const { return m_notBuilt != 0; }
    bool CacheReady() const { return m_ready != 0; }

protected:
    IScanObject* m_parent;
    ErrorRecord* m_error;
    CFileCache m_cache;
    CFileCache* m_externalCache;
    u8 m_notBuilt;
    u8 m_ready;
    u8 m_small;
};

// Reads through the cache when one is given, else through the object.
bool ReadFromCacheOrObject(CFileCache* cache, IScanObject* object, u64 offset, u8* buffer, u64 count, u64* done);
