// The database updater component (class 79): brings a DAT set up to date
// from a chain of increment packages and writes three new DAT files, by path
// through the host's directory component or by name through its
// temporary-storage component.
#pragma once

#include <stddef.h>

#include "runtime/component/component.h"

class CParameterHandler;
class IHostCryptoProvider;
class IClassRegistry;
class IContainer;
class IHostTempStorage;
class IScanObject;
class CCallBack;
class CDAT5Translator;
class CDATSetCache;
class CDeltaGen;

// A list of DAT files, packages or destinations.
struct DatFileList {
    u16 unused0;
    u16 sourceKind;  // 0: items are paths; 1: items are names of the host's storage
    u16 count;
    u16 unused6;
    const char** items;
};

// First argument of IDBUpdate::Update.
struct UpdateRequest {
    u32 unused0;
    DatFileList* current;   // three DAT files, any order
    DatFileList* output;    // three destinations: find, names, repair
    DatFileList* packages;  // in the order they are applied
};

HOST_LAYOUT_ASSERT(sizeof(DatFileList) == 12, "DatFileList layout");
static_assert(offsetof(DatFileList, sourceKind) == 2, "DatFileList layout");
static_assert(offsetof(DatFileList, count) == 4, "DatFileList layout");
static_assert(offsetof(DatFileList, items) == 8, "DatFileList layout");
HOST_LAYOUT_ASSERT(sizeof(UpdateRequest) == 16, "UpdateRequest layout");
HOST_LAYOUT_ASSERT(offsetof(UpdateRequest, current) == 4, "UpdateRequest layout");
HOST_LAYOUT_ASSERT(offsetof(UpdateRequest, output) == 8, "UpdateRequest layout");
HOST_LAYOUT_ASSERT(offsetof(UpdateRequest, packages) == 12, "UpdateRequest layout");

enum DatListSource : u16 {
    DAT_LIST_PATHS = 0,
    DAT_LIST_NAMED = 1,
};

// Parameters the updater reads.
enum UpdateParameter : u32 {
    UPDATE_PARAM_UTF8_NAMES = 609,
    UPDATE_PARAM_NO_OUTPUT = 611,
};

// Warning codes of event 45.
enum UpdateWarning : u32 {
    UPDATE_WARN_PACKAGE_OPEN = 1,
    UPDATE_WARN_PACKAGE_CORRUPT = 2,
    UPDATE_WARN_FIRST_SOURCE = 3,
    UPDATE_WARN_CHAIN_BROKEN = 4,
    UPDATE_WARN_SET_TYPE = 5,
    UPDATE_WARN_WRITE = 7,
    UPDATE_WARN_INPUT_OPEN = 8,
};

class IDBUpdate : public IUnknownCIM {
public:
    // Applies increment packages to the current DAT set; answers a result code.
    virtual u16 Update(UpdateRequest* request, CParameterHandler* parameters,
                       IHostCryptoProvider* crypto, IClassRegistry* registry) = 0;  // slot 8
};

// Results of IDBUpdate::Update, taken from the record's code at the end.
enum UpdateResult : u16 {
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

// The result of an error record's code.
u16 MapUpdateResult(const ErrorRecord& record);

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

    // The host objects of one opened file.
    class INIT_INFO : public MemoryBase {
    public:
        INIT_INFO() : file(nullptr), component(nullptr), storage(nullptr) {}
        ~INIT_INFO() override;
        void ReleaseAll();

        IScanObject* file;
        IContainer* component;
        IHostTempStorage* storage;
    };

    class DAT_INFO : public INIT_INFO {
    public:
        DAT_INFO() : contentStream(nullptr), reader(nullptr), fileKind(0), setType(0), setId(0) {}
        ~DAT_INFO() override;
        void ReleaseReader();

        IScanObject* contentStream;  // the reader's, not counted
        CDAT5Translator* reader;
        u16 fileKind;
        u16 setType;
        u32 setId;
    };

    // One package: the file's host objects and its reader.
    class INCREMENT_SLOT : public DAT_INFO {
    public:
        INCREMENT_SLOT() : package(nullptr) {}
        ~INCREMENT_SLOT() override;

        CDeltaGen* package;
    };

    struct CachePair {
        u8 ready;
        CDATSetCache* cache[2];
        u32 destination;
    };

    explicit CDBUpdate(IHostServices* host);
    ~CDBUpdate() override;
    CDBUpdate(const CDBUpdate&) = delete;
    CDBUpdate& operator=(const CDBUpdate&) = delete;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_DB_UPDATE)
            return HandOut(&m_xDBUpdate, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 79; }
    ErrorRecord* ComponentError() override { return &m_error; }

    u16 Update(UpdateRequest* request, CParameterHandler* parameters, IHostCryptoProvider* crypto,
               IClassRegistry* registry);

private:
    bool SetUpCallback(CParameterHandler* parameters);
    static bool RequestUsable(const UpdateRequest* request);
    bool OpenCurrentSet(const DatFileList* list);
    bool CheckCurrentSet();
    bool OpenPackages(const DatFileList* list);
    bool ApplyPackages();
    bool ApplyOne(u32 index, CDATSetCache* from, CDATSetCache* to);
    bool WriteOutputSet(const DatFileList* list, CDATSetCache* set);
    // Builds the DAT file of one image into m_built[kind].
    bool BuildDatFile(u32 kind, IScanObject* image);
    // The three built files open and load as a set.
    bool CheckBuiltSet();
    bool CopyBuiltFile(u32 kind, IScanObject* destination);

    // Opens item `index` of `list` for reading (flag 0) or writing (1).
    bool OpenFile(const DatFileList* list, u32 index, u8 flag, INIT_INFO* out);
    bool OpenByPath(const char* item, u8 flag, INIT_INFO* out);
    bool OpenByName(const char* item, INIT_INFO* out);
    bool OpenReader(DAT_INFO* info);

    void Fail(u32 code) {
        if (!m_error.IsSet()) m_error.SetError(code);
    }
    void Warn(u32 code);
    // The mapped result, turned into 17 (or kept at 9) after a warning.
    u16 Result(bool trim);

    XDBUpdate m_xDBUpdate;
    DAT_INFO m_current[3];
    INCREMENT_SLOT* m_slots;
    u32 m_slotCount;
    u16 m_setType;
    u32 m_setId;
    CachePair m_cachePair;
    ErrorRecord m_error;
    u8 m_warningSent;
    CCallBack* m_callback;
    IClassRegistry* m_registry;
    IHostCryptoProvider* m_crypto;
    IScanObject* m_built[3];
    u8 m_utf8Names;
    u8 m_writeOutput;
    u8 m_used;
};
