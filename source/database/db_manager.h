// The signature database manager component (class 7).
#pragma once

#include "runtime/component.h"

class IDBManager : public IUnknownCIM {};

class CDBManager : public CZULCmdTarget {
public:
    class XDBManager : public TNestedInterface<IDBManager, CDBManager> {
    public:
        explicit XDBManager(CDBManager* outer) : TNestedInterface(outer) {}
    };

    explicit CDBManager(IHostServices* host) : CZULCmdTarget(host), m_xDBManager(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_MANAGER)
            return HandOut(&m_xDBManager, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 7; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    XDBManager m_xDBManager;
    ErrorRecord m_error;
};
