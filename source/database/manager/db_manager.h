// The signature database manager component (class 7): the host chooses how
// its database files arrive, registers up to seven sets by set type, loads
// them into in-memory databases and reads back one status code per set and
// per file; the newest loaded set is the database it scans with.
#pragma once

#include <cstddef>

#include "runtime/component/component.h"

class IDatabase;
class IScanObject;
class CDAT5Translator;
class CDBBuffer;
class CVMD5DB;
class IDBPopulate;
struct DatSetDescriptor;
struct DatSetStatus;

// One file of a registered set, owned by the host.
struct DatFileStatus {
    u16 hostWord;  // not touched
    u16 kind;      // DatFileKind
    u32 hostLong;  // not touched
    u16 info33;    // information column 33, low 16 bits
    u16 status;    // DatSetStatusCode
};
static_assert(sizeof(DatFileStatus) == 12, "DatFileStatus layout");
static_assert(offsetof(DatFileStatus, kind) == 2, "DatFileStatus layout");
static_assert(offsetof(DatFileStatus, info33) == 8, "DatFileStatus layout");
static_assert(offsetof(DatFileStatus, status) == 10, "DatFileStatus layout");

// The status of a registered set, owned by the host.
struct DatSetStatus {
    u32 hostUse;       // not touched
    u32 registration;  // registration number
    u16 setType;
    u32 info32;
    u32 info37;  // 0 when the information record has none
    u32 info30;
    u32 info31;
    u16 fileCount;  // records in `files`
    DatFileStatus** files;
    u16 setStatus;  // DatSetStatusCode
};
HOST_LAYOUT_ASSERT(sizeof(DatSetStatus) == 40, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, registration) == 4, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, setType) == 8, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, info32) == 12, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, info37) == 16, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, info30) == 20, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, info31) == 24, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, fileCount) == 28, "DatSetStatus layout");
static_assert(offsetof(DatSetStatus, files) == 32, "DatSetStatus layout");
HOST_LAYOUT_ASSERT(offsetof(DatSetStatus, setStatus) == 36, "DatSetStatus layout");

// What the host registers for one set.
struct DatSetDescriptor {
    u16 streamCount;  // 3 for a signature set, 1 for types 4 and 9
    IScanObject** streams;
    DatSetStatus* status;
};
HOST_LAYOUT_ASSERT(sizeof(DatSetDescriptor) == 12, "DatSetDescriptor layout");
HOST_LAYOUT_ASSERT(offsetof(DatSetDescriptor, streams) == 4, "DatSetDescriptor layout");
HOST_LAYOUT_ASSERT(offsetof(DatSetDescriptor, status) == 8, "DatSetDescriptor layout");

enum DatFileKind : u16 {
    DAT_FILE_FIND = 0,
    DAT_FILE_NAMES = 1,
    DAT_FILE_REPAIR = 2,
    DAT_FILE_EXTRA = 3,
    DAT_FILE_MD5_BACKING = 5,
    DAT_FILE_UNDETERMINED = 255,
};

enum DatSetStatusCode : u16 {
    DAT_SET_OK = 0,
    DAT_SET_FAILED = 1,
    DAT_SET_FILE_UNUSABLE = 2,
    DAT_SET_READ_FAILED = 3,
    DAT_SET_OUT_OF_MEMORY = 4,
    DAT_SET_MALFORMED = 5,
    DAT_SET_OPEN_FAILED = 6,
    DAT_SET_KIND_TWICE = 7,
    DAT_SET_KIND_UNKNOWN = 8,
    DAT_SET_WRONG_TYPE = 9,
    DAT_SET_CONFIGURATION = 10,
    DAT_SET_EXTRA_EMPTY = 11,
};

enum : u32 {
    DB_MANAGER_SLOTS = 7,
    DB_MANAGER_LOADED = 5,
    DB_MD5_KEY_OFFSET = 191,
    DB_MD5_KEY_BYTES = 1321,
    DB_MD5_HEAD_BYTES = 80,
};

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

// The key bytes, set-heads digest and expected size the MD5 database is set
// up with.
struct MD5SetUpInputs {
    u8 key[DB_MD5_KEY_BYTES];
    u32 keyLength;  // 0 when nothing could be read
    u8 digest[16];
    bool hasDigest;
    u32 expectedSize;
};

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

    // One registered set type.
    struct DatSetSlot {
        u8 registered;
        u16 streamCount;
        IScanObject** streams;
        CDAT5Translator** translators;  // only while the set loads from DAT files
        CDBBuffer* buffer;
        DatSetStatus* status;
        u16 setType;
    };

    explicit CDBManager(IHostServices* host);
    ~CDBManager() override;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_MANAGER)
            return HandOut(&m_xDBManager, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 7; }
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

    // b when its code outranks a's, else a.
    static u16 MergeStatus(u16 a, u16 b);
    // The set status of a failed load's record.
    static u16 MapLoadError(const ErrorRecord& record);

    // The pieces of the MD5 database's set-up; public for the tests.
    void ReadKeyBytes(MD5SetUpInputs& inputs);
    void DigestSetHeads(MD5SetUpInputs& inputs);
    u32 ExpectedMD5Size();
    bool StorageReusable();

private:
    DatSetSlot* SlotOf(u16 setType);
    // File record `index` of a slot, null past the records the host gave.
    static DatFileStatus* FileRecord(const DatSetSlot& slot, u32 index);
    // True when every stream of the slot has its file record.
    static bool RecordsCoverStreams(const DatSetSlot& slot);
    void CreateMD5Database(void* storageContext, bool storageFlag);
    bool FinalizeMD5Database();
    void DestroyMD5Database();
    // The MD5 database's population face, null without one.
    IDBPopulate* PopulateOf();
    void LoadSet(DatSetSlot& slot, DatSetSlot* extra);
    void ReadSetInfo(DatSetSlot& slot);
    void ApplyMD5Status(u16 code);
    void ReleaseSlot(DatSetSlot& slot, bool ownsBuffer);
    void ReleaseTranslators(DatSetSlot& slot);
    IDatabase* DatabaseOf(DatSetSlot* slot);

    XDBManager m_xDBManager;
    u32 m_mode;
    DatSetSlot m_slots[DB_MANAGER_SLOTS];
    CVMD5DB* m_md5;
    u16 m_loadedCount;
    DatSetSlot* m_loaded[DB_MANAGER_LOADED];
    DatSetSlot* m_newest;
    u32 m_counter;
    u8 m_loadCalled;
    ErrorRecord m_error;
};
