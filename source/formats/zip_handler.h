// The ZIP structure handler component (class 92): the component frame
// (CZIPHandlerIF, carrying IZIPHandler) and the handler that implements it.
#pragma once

#include "runtime/component.h"

// A caller's interface call lands on a nested object, which passes it to the component that owns
// it, where a virtual call reaches the concrete handler. The query method gives out that nested
// object, so the component itself need not derive from the interface. Operations report failure
// through their return value, while the reason stays in one error record held by the component.
class IScanObject;
class IZIPEntry;

// The declaration order fixes the virtual table slots noted on the right, so inserting or moving a
// method breaks callers built against this layout.
class IZIPHandler : public IUnknownCIM {
public:
    virtual bool SetOption(u32 option, const void* value) = 0;  // slot 8
    virtual bool OpenAt(IScanObject* archive, u64 offset) = 0;  // slot 9
    virtual bool Open(IScanObject* archive) = 0;                // slot 10
    virtual bool Rewind() = 0;                                  // slot 11
    virtual IZIPEntry* NextEntry() = 0;                         // slot 12
};

class CZIPHandlerIF : public CZULCmdTarget {
public:
    class XZIPHandler : public TNestedInterface<IZIPHandler, CZIPHandlerIF> {
    public:
        explicit XZIPHandler(CZIPHandlerIF* outer) : TNestedInterface(outer) {}
        bool SetOption(u32 option, const void* value) override { return m_outer->SetOption(option, value); }
        bool OpenAt(IScanObject* archive, u64 offset) override { return m_outer->OpenAt(archive, offset); }
        bool Open(IScanObject* archive) override { return m_outer->Open(archive); }
        bool Rewind() override { return m_outer->Rewind(); }
        IZIPEntry* NextEntry() override { return m_outer->NextEntry(); }
    };

    explicit CZIPHandlerIF(IHostServices* host) : CZULCmdTarget(host), m_xZIPHandler(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        // Both numbers lead to the same nested object, since its interface derives from
        // IUnknownCIM.
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_ZIP_HANDLER)
            return HandOut(&m_xZIPHandler, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 92; }
    ErrorRecord* ComponentError() override { return &m_error; }

    // The nested object calls these through its outer pointer. A changed signature must be changed
    // alike in IZIPHandler, in the forwarder and in CZIPHandler.
    virtual bool SetOption(u32 option, const void* value) = 0;
    virtual bool OpenAt(IScanObject* archive, u64 offset) = 0;
    virtual bool Open(IScanObject* archive) = 0;
    virtual bool Rewind() = 0;
    virtual IZIPEntry* NextEntry() = 0;

protected:
    XZIPHandler m_xZIPHandler;
    ErrorRecord m_error;
};

class CZIPHandler : public CZIPHandlerIF {
public:
    explicit CZIPHandler(IHostServices* host) : CZIPHandlerIF(host) {}

    bool SetOption(u32 option, const void* value) override;
    bool OpenAt(IScanObject* archive, u64 offset) override;
    bool Open(IScanObject* archive) override;
    bool Rewind() override;
    IZIPEntry* NextEntry() override;
};
