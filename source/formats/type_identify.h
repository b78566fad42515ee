// The file-type identifier component (class 68) with its two interfaces.
#pragma once

#include "runtime/component.h"

// Lets one component answer two interfaces through nested objects that hold a pointer back to it.
// A caller asks ComponentQueryInterface for an interface number and gets the matching nested
// object, whose methods pass the call through m_outer to the component's method of the same name.
// Both interfaces share the component's single m_error.
class IScanObject;
struct EngineContext;
class IDocumentStorage;
class IPEHandler;
class IELFHandler;
class TextHandler;

// Slots follow the order of declaration, so a method put in between renumbers those after it for
// callers built against the old order.
class ITypeIdentify : public IUnknownCIM {
public:
    virtual bool Identify(IScanObject* object, u32 mode, EngineContext* context) = 0;  // slot 8
    virtual bool Reidentify() = 0;                                                    // slot 9
    virtual ErrorRecord CopyError() = 0;                                              // slot 10
    virtual u32 GetFileTypeMask() = 0;                                                // slot 11
    virtual void GetKnownFileTypes(const u32** table, u32* count) = 0;                // slot 12
    virtual IDocumentStorage* GetStorage() = 0;                                       // slot 13
    virtual IPEHandler* GetPEHandler() = 0;                                           // slot 14
    virtual IELFHandler* GetELFHandler() = 0;                                         // slot 15
    virtual TextHandler* GetTextHandler() = 0;                                        // slot 16
};

// Derives from IUnknownCIM by itself, so its own methods start at slot 8 again.
class ITypeIdentify2 : public IUnknownCIM {
public:
    virtual bool GetHandler(u32 index, void** out) = 0;  // slot 8
};

class CTypeIdentify : public CZULCmdTarget {
public:
    class XTypeIdentify : public TNestedInterface<ITypeIdentify, CTypeIdentify> {
    public:
        explicit XTypeIdentify(CTypeIdentify* outer) : TNestedInterface(outer) {}
        bool Identify(IScanObject* object, u32 mode, EngineContext* context) override {
            return m_outer->Identify(object, mode, context);
        }
        bool Reidentify() override { return m_outer->Reidentify(); }
        ErrorRecord CopyError() override { return m_outer->CopyError(); }
        u32 GetFileTypeMask() override { return m_outer->GetFileTypeMask(); }
        void GetKnownFileTypes(const u32** table, u32* count) override {
            m_outer->GetKnownFileTypes(table, count);
        }
        IDocumentStorage* GetStorage() override { return m_outer->GetStorage(); }
        IPEHandler* GetPEHandler() override { return m_outer->GetPEHandler(); }
        IELFHandler* GetELFHandler() override { return m_outer->GetELFHandler(); }
        TextHandler* GetTextHandler() override { return m_outer->GetTextHandler(); }
    };
    class XTypeIdentify2 : public TNestedInterface<ITypeIdentify2, CTypeIdentify> {
    public:
        explicit XTypeIdentify2(CTypeIdentify* outer) : TNestedInterface(outer) {}
        bool GetHandler(u32 index, void** out) override { return m_outer->GetHandler(index, out); }
    };

    // The nested objects receive this while the component is still being built; their constructors
    // just pass it on.
    explicit CTypeIdentify(IHostServices* host)
        : CZULCmdTarget(host), m_xTypeIdentify(this), m_xTypeIdentify2(this) {}

    // IID_UNKNOWN gives the same pointer as IID_TYPE_IDENTIFY, so asking for either leads to one
    // object. Other numbers, except IID_TYPE_IDENTIFY2, go to Refuse.
    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_TYPE_IDENTIFY)
            return HandOut(&m_xTypeIdentify, out);
        if (interfaceNumber == IID_TYPE_IDENTIFY2) return HandOut(&m_xTypeIdentify2, out);
        return Refuse(out);
    }
    // Has to agree with the number under which GetClassObjectTypeZip hands out this class's
    // factory.
    u32 ComponentClassId() override { return 68; }
    // Points to the live record, which later calls change; CopyError returns a copy.
    ErrorRecord* ComponentError() override { return &m_error; }

    bool Identify(IScanObject* object, u32 mode, EngineContext* context);
    bool Reidentify();
    ErrorRecord CopyError();
    u32 GetFileTypeMask();
    void GetKnownFileTypes(const u32** table, u32* count);
    IDocumentStorage* GetStorage();
    IPEHandler* GetPEHandler();
    IELFHandler* GetELFHandler();
    TextHandler* GetTextHandler();
    bool GetHandler(u32 index, void** out);

private:
    // Held by value: an interface pointer handed out is good for as long as the component lives.
    XTypeIdentify m_xTypeIdentify;
    XTypeIdentify2 m_xTypeIdentify2;
    ErrorRecord m_error;
};
