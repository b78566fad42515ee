// The signature machine component (class 6).
#pragma once

#include "runtime/component.h"

class IVirtranIF : public IUnknownCIM {};

class CVirtranIF : public CZULCmdTarget {
public:
    class XVirtranIF : public TNestedInterface<IVirtranIF, CVirtranIF> {
    public:
        explicit XVirtranIF(CVirtranIF* outer) : TNestedInterface(outer) {}
    };

    explicit CVirtranIF(IHostServices* host) : CZULCmdTarget(host), m_xVirtranIF(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_VIRTRAN)
            return HandOut(&m_xVirtranIF, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 6; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    XVirtranIF m_xVirtranIF;
    ErrorRecord m_error;
};
