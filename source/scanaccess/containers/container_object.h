// The bases of the library's container components: the outer object with its
// nested IContainer face, and the container with a full name.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "scanaccess/containers/container_interface.h"
#include "runtime/text/sfilename.h"

class CContainerObject : public MemoryBase {
public:
    // The IContainer face: the four counting and query slots and the
    // operations go to the outer object; the error slots act on the
    // container's record directly.
    class XContainer : public IContainer {
    public:
        explicit XContainer(CContainerObject* outer) : m_outer(outer) {}

        u32 QueryInterface(u32 interfaceNumber, void** out) override {
            return m_outer->QueryInterface(interfaceNumber, out);
        }
        u32 GetClassId() override { return m_outer->GetClassId(); }
        u32 Release() override { return m_outer->Release(); }
        u32 AddRef() override { return m_outer->AddRef(); }
        ErrorRecord* GetError() override { return m_outer->m_errorRecord; }
        ErrorRecord* ClearError() override {
            ErrorRecord* record = m_outer->m_errorRecord;
            if (record) record->Clear();
            return record;
        }
        bool Rewind() override { return m_outer->Rewind(); }
        bool NextEntry(IScanObject** out) override { return m_outer->NextEntry(out); }
        bool OpenEntry(const char* name, u8 flag, IScanObject** out) override {
            return m_outer->OpenEntry(name, flag, out);
        }
        bool GetName(const char** out) override { return m_outer->GetName(out); }
        bool HasProperties(u32 mask) override { return m_outer->HasProperties(mask); }
        bool Close() override { return m_outer->Close(); }
        bool OpenDirectory(DirectoryOpenParams* params) override { return m_outer->OpenDirectory(params); }
        bool OpenContainer(ContainerOpenParams* params) override { return m_outer->OpenContainer(params); }
        u32 GetTypeCode() override { return m_outer->GetTypeCode(); }

    private:
        CContainerObject* m_outer;
    };

    explicit CContainerObject(ErrorRecord* error) : m_errorRecord(error), m_xContainer(this) {}
    ~CContainerObject() override {}                                          // outer slots 0, 1
    CContainerObject(const CContainerObject&) = delete;
    CContainerObject& operator=(const CContainerObject&) = delete;

    virtual u32 QueryInterface(u32 interfaceNumber, void** out) = 0;         // 2
    virtual u32 GetClassId() = 0;                                            // 3
    virtual u32 Release() = 0;                                               // 4
    virtual u32 AddRef() = 0;                                                // 5
    virtual bool Rewind() = 0;                                               // 6
    virtual bool NextEntry(IScanObject** out) = 0;                           // 7
    virtual bool OpenEntry(const char* name, u8 flag, IScanObject** out) = 0;  // 8
    virtual bool GetName(const char** out) = 0;                              // 9
    virtual bool HasProperties(u32 mask) = 0;                                // 10
    virtual bool Close() = 0;                                                // 11
    virtual bool OpenDirectory(DirectoryOpenParams* params) = 0;             // 12
    virtual bool OpenContainer(ContainerOpenParams* params) = 0;             // 13
    virtual u32 GetTypeCode() = 0;                                           // 14

    // The address a query for interface 3 answers.
    IContainer* ContainerInterface() { return &m_xContainer; }
    ErrorRecord* ErrorRecordOf() const { return m_errorRecord; }

protected:
    ErrorRecord* m_errorRecord;

private:
    XContainer m_xContainer;
};

class CContainerCommon : public CContainerObject {
public:
    explicit CContainerCommon(ErrorRecord* error) : CContainerObject(error) {}

    bool GetName(const char** out) override;

    // The name of a container opened on `object`: the name of the object's
    // own container, '/', and the object's name (the object's name alone
    // when that container's name is empty).
    bool SetNameFromObject(IScanObject* object);
    bool SetNameFromText(const char* text);
    const char* Name() const { return m_name.GetPath(); }

protected:
    void SetErrorCode(u32 code) {
        if (m_errorRecord) m_errorRecord->SetError(code);
    }

    TSFilename m_name;
};
