// The signature database manager component (class 7).
#pragma once

#include "runtime/component.h"

class IDatabase;
struct DatSetDescriptor;
struct DatSetStatus;

// Callers reach these methods by position in the virtual table, so the order of declaration is
// part of the contract. The first method is slot 8 because the inherited interface takes slots 0
// to 7; inserting or moving a method would shift those after it.
class IDBManager : public IUnknownCIM {
public:
    virtual bool SetDatabaseMode(u32 mode) = 0;                                         // slot 8
    virtual bool RegisterDatabaseSet(u16 setType, DatSetDescriptor* descriptor) = 0;     // slot 9
    virtual bool LoadDatabaseSets(void* storageContext, bool storageFlag) = 0;           // slot 10
    virtual bool GetNewestDatabase(IDatabase** out) = 0;                                 // slot 11
    virtual bool GetNewestSet(IDatabase** out, u32* registrationNumber) = 0;             // slot 12
    virtual bool GetRegistrationNumber(u16 setType, u32* out) = 0;                       // slot 13
    virtual u16 GetDatabaseCount() = 0;                                                  // slot 14
    virtual bool GetDatabase(u16 index, IDatabase** out, u32* registrationNumber) = 0;  // slot 15
    virtual bool GetMD5Database(IDatabase** out) = 0;                                    // slot 16
    virtual DatSetStatus* FindRegisteredSet(u32 registrationNumber) = 0;                 // slot 17
};

// The operations and the error record live in this class, while clients hold the nested
// XDBManager, whose overrides forward through m_outer. An operation therefore has three places to
// keep in step: the interface, the forwarder and the method below.
class CDBManager : public CZULCmdTarget {
public:
    class XDBManager : public TNestedInterface<IDBManager, CDBManager> {
    public:
        explicit XDBManager(CDBManager* outer) : TNestedInterface(outer) {}
        bool SetDatabaseMode(u32 mode) override { return m_outer->SetDatabaseMode(mode); }
        bool RegisterDatabaseSet(u16 setType, DatSetDescriptor* descriptor) override {
            return m_outer->RegisterDatabaseSet(setType, descriptor);
        }
        bool LoadDatabaseSets(void* storageContext, bool storageFlag) override {
            return m_outer->LoadDatabaseSets(storageContext, storageFlag);
        }
        bool GetNewestDatabase(IDatabase** out) override { return m_outer->GetNewestDatabase(out); }
        bool GetNewestSet(IDatabase** out, u32* registrationNumber) override {
            return m_outer->GetNewestSet(out, registrationNumber);
        }
        bool GetRegistrationNumber(u16 setType, u32* out) override {
            return m_outer->GetRegistrationNumber(setType, out);
        }
        u16 GetDatabaseCount() override { return m_outer->GetDatabaseCount(); }
        bool GetDatabase(u16 index, IDatabase** out, u32* registrationNumber) override {
            return m_outer->GetDatabase(index, out, registrationNumber);
        }
        bool GetMD5Database(IDatabase** out) override { return m_outer->GetMD5Database(out); }
        DatSetStatus* FindRegisteredSet(u32 registrationNumber) override {
            return m_outer->FindRegisteredSet(registrationNumber);
        }
    };

    // The nested interface receives this while the manager is still under construction, so its
    // constructor may keep the pointer but must not call through it.
    explicit CDBManager(IHostServices* host) : CZULCmdTarget(host), m_xDBManager(this) {}

    // Both accepted interface numbers lead to the same nested object, so a client gets one pointer
    // whichever it asks for. Other numbers go to Refuse.
    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_MANAGER)
            return HandOut(&m_xDBManager, out);
        return Refuse(out);
    }
    // Must agree with the class number under which GetClassObjectDatabase hands out this class's
    // factory.
    u32 ComponentClassId() override { return 7; }
    // The same record the operations write to, so a client can read here why a call failed.
    ErrorRecord* ComponentError() override { return &m_error; }

    bool SetDatabaseMode(u32 mode);
    bool RegisterDatabaseSet(u16 setType, DatSetDescriptor* descriptor);
    bool LoadDatabaseSets(void* storageContext, bool storageFlag);
    bool GetNewestDatabase(IDatabase** out);
    bool GetNewestSet(IDatabase** out, u32* registrationNumber);
    bool GetRegistrationNumber(u16 setType, u32* out);
    u16 GetDatabaseCount();
    bool GetDatabase(u16 index, IDatabase** out, u32* registrationNumber);
    bool GetMD5Database(IDatabase** out);
    DatSetStatus* FindRegisteredSet(u32 registrationNumber);

private:
    // Held by value, so a pointer handed out by ComponentQueryInterface is valid only as long as
    // the manager itself.
    XDBManager m_xDBManager;
    ErrorRecord m_error;
};
