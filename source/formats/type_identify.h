// The file-type identifier component (class 68) with its two interfaces.
#pragma once

#include "runtime/component.h"

class ITypeIdentify : public IUnknownCIM {};
class ITypeIdentify2 : public IUnknownCIM {};

class CTypeIdentify : public CZULCmdTarget {
public:
    class XTypeIdentify : public TNestedInterface<ITypeIdentify, CTypeIdentify> {
    public:
        explicit XTypeIdentify(CTypeIdentify* outer) : TNestedInterface(outer) {}
    };
    class XTypeIdentify2 : public TNestedInterface<ITypeIdentify2, CTypeIdentify> {
    public:
        explicit XTypeIdentify2(CTypeIdentify* outer) : TNestedInterface(outer) {}
    };

    explicit CTypeIdentify(IHostServices* host)
        : CZULCmdTarget(host), m_xTypeIdentify(this), m_xTypeIdentify2(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_TYPE_IDENTIFY)
            return HandOut(&m_xTypeIdentify, out);
        if (interfaceNumber == IID_TYPE_IDENTIFY2) return HandOut(&m_xTypeIdentify2, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 68; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    XTypeIdentify m_xTypeIdentify;
    XTypeIdentify2 m_xTypeIdentify2;
    ErrorRecord m_error;
};
