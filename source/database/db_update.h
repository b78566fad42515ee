// The database updater component (class 79).
#pragma once

#include "runtime/component.h"

class IDBUpdate : public IUnknownCIM {};

class CDBUpdate : public CZULCmdTarget {
public:
    class XDBUpdate : public TNestedInterface<IDBUpdate, CDBUpdate> {
    public:
        explicit XDBUpdate(CDBUpdate* outer) : TNestedInterface(outer) {}
    };

    explicit CDBUpdate(IHostServices* host) : CZULCmdTarget(host), m_xDBUpdate(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_UPDATE)
            return HandOut(&m_xDBUpdate, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 79; }
    ErrorRecord* ComponentError() override { return &m_error; }

private:
    XDBUpdate m_xDBUpdate;
    ErrorRecord m_error;
};
