// Bases of the library's plain scanned objects: objects that are no
// component, answer no interface query and keep their error record in
// Derived::m_error (where in the record is the derived class's choice). The
// bases hold no data, and the only slots they add follow the interface's, so
// a derived object's table and record are those of a direct IScanObject.
#pragma once

#include "runtime/component/component.h"
#include "runtime/component/error_record.h"
#include "runtime/types.h"
#include "scanaccess/objects/scan_object_interface.h"

// The interface queries, the class number 0xFFFFFFFF and the error record;
// every operation from slot 8 on answers as an object that has nothing behind
// it: no page cache, no properties, no container, root, file or parent object
// and no memory image. The derived object overrides what it does have and
// gives the counting and the content operations itself.
template <class Derived>
class TPlainScanObject : public IScanObject {
public:
    u32 QueryInterface(u32, void** out) override {
        if (out) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    u32 GetClassId() override { return 0xFFFFFFFFu; }
    ErrorRecord* GetError() override { return &Record(); }
    ErrorRecord* ClearError() override {
        Record().Clear();
        return &Record();
    }

    CFileCache* GetFileCache() override { return nullptr; }
    bool HasProperties(u32) override { return false; }
    bool GetContainer(IContainer**) override { return false; }
    bool GetRootObject(IScanObject**) override { return false; }
    bool GetFileObject(IScanObject**) override { return false; }
    bool GetParent(IScanObject**) override { return false; }
    bool GetMemoryImage(const void**, u32*) override { return false; }

private:
    ErrorRecord& Record() { return static_cast<Derived*>(this)->m_error; }
};

// The temporary objects (sparse file, memory object, virtual file) carry two
// more slots that nothing calls; both answer 0.
template <class Derived>
class TTempScanObject : public TPlainScanObject<Derived> {
public:
    virtual u32 ReservedOperation25() { return 0; }  // slot 25
    virtual u32 ReservedOperation26() { return 0; }  // slot 26
};
