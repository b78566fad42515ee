// The ZIP structure handler component (class 92).
#pragma once

#include "runtime/component.h"

class IZIPHandler : public IUnknownCIM {};

class CZIPHandler : public CZULCmdTarget {
public:
    class XZIPHandler : public TNestedInterface<IZIPHandler, CZIPHandler> {
    public:
        explicit XZIPHandler(CZIPHandler* outer) : TNestedInterface(outer) {}
    };

    explicit CZIPHandler(IHostServices* host) : CZULCmdTarget(host), m_xZIPHandler(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_ZIP_HANDLER)
            return HandOut(&m_xZIPHandler, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 92; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    XZIPHandler m_xZIPHandler;
    ErrorRecord m_error;
};
