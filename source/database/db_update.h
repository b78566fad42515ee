// The database updater component (class 79).
#pragma once

#include "runtime/component.h"

struct UpdateRequest;
class CParameterHandler;
class IHostCryptoProvider;
class IClassRegistry;

// Update is slot 8 of the virtual table, right after the inherited slots, so further methods have
// to be added behind it.
class IDBUpdate : public IUnknownCIM {
public:
    // Applies increment packages to the current DAT set; answers a result code.
    virtual u16 Update(UpdateRequest* request, CParameterHandler* parameters,
                       IHostCryptoProvider* crypto, IClassRegistry* registry) = 0;  // slot 8
};

// Results of IDBUpdate::Update, taken from the record's code at the end.
enum UpdateResult : u16 {
    // The values are written out and have gaps (11, 13, 15 and 16 are not used), so a new result
    // needs its own number and must not shift the others.
    UPDATE_OK = 0,
    UPDATE_FAILED = 1,
    UPDATE_NOT_AVAILABLE = 2,
    UPDATE_BAD_REQUEST = 3,
    UPDATE_OUT_OF_MEMORY = 4,
    UPDATE_INVALID_OBJECT = 5,
    UPDATE_READ_FAILED = 6,
    UPDATE_NOT_CONFIGURED = 7,
    UPDATE_CORRUPTED = 8,
    UPDATE_CANCELLED = 9,
    UPDATE_DAT_CONFIGURATION = 10,
    UPDATE_END_OF_LIFE = 12,
    UPDATE_INFO_NOT_AVAILABLE = 14,
    UPDATE_WARNED = 17,
};

// Clients hold the nested XDBUpdate, which forwards to Update below; the error record stays in the
// outer object, where ComponentError exposes it.
class CDBUpdate : public CZULCmdTarget {
public:
    class XDBUpdate : public TNestedInterface<IDBUpdate, CDBUpdate> {
    public:
        explicit XDBUpdate(CDBUpdate* outer) : TNestedInterface(outer) {}
        u16 Update(UpdateRequest* request, CParameterHandler* parameters,
                   IHostCryptoProvider* crypto, IClassRegistry* registry) override {
            return m_outer->Update(request, parameters, crypto, registry);
        }
    };

    explicit CDBUpdate(IHostServices* host) : CZULCmdTarget(host), m_xDBUpdate(this) {}

    // Either accepted interface number yields the same nested object; others go to Refuse.
    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_UPDATE)
            return HandOut(&m_xDBUpdate, out);
        return Refuse(out);
    }
    // Must match the number GetClassObjectDatabase compares for this class.
    u32 ComponentClassId() override { return 79; }
    ErrorRecord* ComponentError() override { return &m_error; }

    u16 Update(UpdateRequest* request, CParameterHandler* parameters, IHostCryptoProvider* crypto,
               IClassRegistry* registry);

private:
    // Embedded by value, so it lives exactly as long as the updater.
    XDBUpdate m_xDBUpdate;
    ErrorRecord m_error;
};
