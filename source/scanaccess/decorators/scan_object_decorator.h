// The base of every scanned-object decorator: an IScanObject that wraps
// another one (its inner object, held with one counted reference) and passes
// every operation on unchanged; derived decorators change single operations.
// Also the class numbers of the decorators and two helpers decorator users
// need.
#pragma once

#include "runtime/component/component.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/decorators/decorator_ptr_holder.h"
#include "scanaccess/objects/scan_object.h"

class IClassRegistry;

// Class numbers (IUnknownCIM::GetClassId) of the decorators and their relatives.
enum DecoratorClassNumber : u32 {
    CLASS_DECORATOR_QUICK_SIGNATURE = 98,
    CLASS_DECORATOR_FILE_CONTENT = 99,
    CLASS_DECORATOR_READ_ONLY_MANAGER = 100,
    CLASS_DECORATOR_ATOMIC_READER = 101,
    CLASS_DECORATOR_FORKED_READER = 102,
    CLASS_VIRTUAL_FILE = 103,
    CLASS_DECORATOR_FILE_LOCKER = 104,
    CLASS_DECORATOR_BYTES_READ_FIXER = 0xFFFFFFFFu,
};

class CIScanObjectDecorator : public CScanObjectBase,
                              public CZULCmdTarget,
                              public CDecoratorPtrHolderImplT<IScanObject> {
public:
    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    // Count 0, error record unset with ERR_NOT_INITIALISED; a reference is
    // added to `inner` when it is given. The creator takes its own reference.
    CIScanObjectDecorator(IHostServices* host, IScanObject* inner);
    // Releases the inner object.
    ~CIScanObjectDecorator() override;

    // Interfaces 0 and 2 give the IScanObject face.
    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override = 0;
    u32 AddRef() override { return ComponentAddRef(); }
    u32 Release() override { return ComponentRelease(); }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override;

    CFileCache* GetFileCache() override;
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
    bool GetContainer(IContainer** out) override;
    bool GetRootObject(IScanObject** out) override;
    bool GetFileObject(IScanObject** out) override;
    bool GetParent(IScanObject** out) override;
    bool GetMemoryImage(const void** data, u32* size) override;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override { return QueryInterface(interfaceNumber, out); }
    u32 ComponentClassId() override { return GetClassId(); }
    ErrorRecord* ComponentError() override { return &m_error; }

protected:
    ErrorRecord m_error;
};

// The path of the file behind an object: its container's name, '/', its own
// name. False with an empty path when a step fails, the container has no
// name or the path is empty.
bool GetScanObjectPath(IScanObject* object, TSFilename* out);

// CreateComponent, releasing whatever a failed creation left in `out`.
u32 CreateHostComponent(void** out, u32 classId, u32 interfaceId, IHostServices* host, IClassRegistry* registry);
