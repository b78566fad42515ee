// The component object model: the root interface, the root of every
// component object, and the nested interface objects that carry a component's
// interfaces and forward to it.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IHostServices;

// Results of component interface calls.
enum ComponentResult : u32 {
    RESULT_OK = 0,
    RESULT_NO_INTERFACE = 3,
    RESULT_NO_CLASS = 4,
    RESULT_NO_MEMORY = 5,
    RESULT_NO_REGISTRY = 13,
};

// Interface numbers of the library's own interfaces.
enum InterfaceNumber : u32 {
    IID_UNKNOWN = 0,
    IID_CLASS_FACTORY = 1,
    IID_SCAN_OBJECT = 2,
    IID_CONTAINER = 3,
    IID_VIRTRAN = 6,
    IID_DB_MANAGER = 7,
    IID_TYPE_IDENTIFY = 20,
    IID_DB_UPDATE = 27,
    IID_ZIP_HANDLER = 31,
    IID_TYPE_IDENTIFY2 = 37,
};

// Slots 0 and 1 destructors, then the six operations below; a component
// interface adds its own operations from slot 8 on.
class IUnknownCIM : public MemoryBase {
public:
    virtual u32 QueryInterface(u32 interfaceNumber, void** out) = 0;  // slot 2
    virtual u32 GetClassId() = 0;                                     // slot 3
    virtual u32 Release() = 0;                                        // slot 4
    virtual u32 AddRef() = 0;                                         // slot 5
    virtual ErrorRecord* GetError() = 0;                              // slot 6
    virtual ErrorRecord* ClearError() = 0;                            // slot 7
};

class IClassFactoryCIM : public IUnknownCIM {
public:
    virtual u32 CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) = 0;  // slot 8
};

// Root of every component object and of the class factories: table pointer,
// reference count, host service object (kept without a reference).
class CZULCmdTarget : public MemoryBase {
public:
    explicit CZULCmdTarget(IHostServices* host) : m_refCount(0), m_host(host) {}

    // The component's own query: hands out a nested interface with a reference.
    virtual u32 ComponentQueryInterface(u32 interfaceNumber, void** out) = 0;
    virtual u32 ComponentClassId() = 0;
    virtual ErrorRecord* ComponentError() = 0;
    // Drops one reference; the last one destroys the component. A count of 0
    // stays 0.
    virtual u32 ComponentRelease();

    u32 ComponentAddRef() { return ++m_refCount; }
    u32 RefCount() const { return m_refCount; }
    IHostServices* Host() const { return m_host; }

protected:
    // Stores `itf` in `out`, counts a reference and answers 0.
    u32 HandOut(void* itf, void** out);
    // Stores null in `out` and answers 3.
    static u32 Refuse(void** out);

    u32 m_refCount;
    IHostServices* m_host;
};

// A nested interface object: a table pointer and the outer component; every
// IUnknownCIM slot acts on the outer component. A component's nested class
// derives this and forwards its own slots through Outer().
template <class Itf, class Outer>
class TNestedInterface : public Itf {
public:
    explicit TNestedInterface(Outer* outer) : m_outer(outer) {}

    u32 QueryInterface(u32 interfaceNumber, void** out) override {
        return m_outer->ComponentQueryInterface(interfaceNumber, out);
    }
    u32 GetClassId() override { return m_outer->ComponentClassId(); }
    u32 Release() override { return m_outer->ComponentRelease(); }
    u32 AddRef() override { return m_outer->ComponentAddRef(); }
    ErrorRecord* GetError() override { return m_outer->ComponentError(); }
    ErrorRecord* ClearError() override {
        ErrorRecord* record = m_outer->ComponentError();
        record->Clear();
        return record;
    }

    Outer* GetOuter() const { return m_outer; }

protected:
    Outer* m_outer;
};
