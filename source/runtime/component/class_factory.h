// Class factories: one static factory object per creatable class.
#pragma once

#include "runtime/component/component.h"

class CFactoryBase : public CZULCmdTarget {
public:
    class XClassFactory : public TNestedInterface<IClassFactoryCIM, CFactoryBase> {
    public:
        explicit XClassFactory(CFactoryBase* outer) : TNestedInterface(outer) {}
        u32 CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) override {
            return m_outer->CreateInstance(interfaceNumber, host, out);
        }
    };

    CFactoryBase() : CZULCmdTarget(nullptr), m_xClassFactory(this) {}
    // Unloading resets the factory; it owns nothing.
    ~CFactoryBase() override { m_refCount = 0; }

    virtual u32 CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) = 0;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CLASS_FACTORY)
            return HandOut(&m_xClassFactory, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 0; }
    ErrorRecord* ComponentError() override { return &m_error; }
    // A static factory is never destroyed, whatever its count.
    u32 ComponentRelease() override {
        if (m_refCount == 0) return 0;
        return --m_refCount;
    }

    XClassFactory* Interface() { return &m_xClassFactory; }

private:
    XClassFactory m_xClassFactory;
    ErrorRecord m_error;
};

// The factory of component class T: T is constructed with the host service
// object and queried for the requested interface.
template <class T>
class TFactory : public CFactoryBase {
public:
    u32 CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) override {
        T* component = new T(host);
        if (!component) return RESULT_NO_MEMORY;
        u32 result = component->ComponentQueryInterface(interfaceNumber, out);
        if (result != RESULT_OK) delete component;
        return result;
    }
};

// Hands out a static factory for interface numbers 0 and 1.
u32 HandOutFactory(CFactoryBase* factory, u32 interfaceNumber, void** out);

// The modules' get-class-object functions: 4 for a class the module does not own.
u32 GetClassObjectDatabase(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetClassObjectTypeZip(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetClassObjectVirtran(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetClassObjectRAR(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetClassObjectCWS(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetClassObjectNSIS(u32 classNumber, u32 interfaceNumber, void** out);
