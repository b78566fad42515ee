// The file-type identifier component (class 68) with its two interfaces: it
// computes the file-type mask of a scanned object and keeps the format
// handlers and the document storage it proved on the object, handing them out
// until the next identification.
#pragma once

#include "scanaccess/objects/file_type_mask.h"
#include "runtime/component/component.h"

class IScanObject;
struct EngineContext;
class IDocumentStorage;
class IDocumentReader;
class IEntrySource;
class IPEHandler;
class IELFHandler;
class ISWFHandler;
class TextHandler;
class CPEHandler;
class CELFHandler;
class CSWFHandler;
class CFileCache;

// Second argument of Identify: a fixed mask, or identification from the
// content (6).
enum IdentifyMode : u32 {
    IDENTIFY_BOOT = 0,      // 0x1
    IDENTIFY_DISK = 1,      // 0x2
    IDENTIFY_MODE_2 = 2,    // 0x800000
    IDENTIFY_TEXT = 3,      // 0x100007
    IDENTIFY_MODE_4 = 4,    // 0x2000000
    IDENTIFY_MODE_5 = 5,    // 0x1000000
    IDENTIFY_CONTENT = 6,
    IDENTIFY_COM = 7,       // 0x4
};

// Indexes of ITypeIdentify2::GetHandler.
enum TypeIdentifyHandler : u32 {
    HANDLER_STORAGE = 0,
    HANDLER_PE = 1,
    HANDLER_ELF = 2,
    HANDLER_TEXT = 3,
    HANDLER_SWF = 4,
};

// The bytes examined at the start of an object.
const u32 TYPE_IDENTIFY_HEAD_SIZE = 2048;
// The batch heuristic and the NUL test look at no more than this.
const u32 TYPE_IDENTIFY_TEXT_LIMIT = 100;
// Line-end probe length of the text handler built on every object.
const u32 TYPE_IDENTIFY_LINE_END_PROBE = 1028;

class ITypeIdentify : public IUnknownCIM {
public:
    virtual bool Identify(IScanObject* object, u32 mode, EngineContext* context) = 0;  // slot 8
    virtual bool Reidentify() = 0;                                                    // slot 9
    virtual ErrorRecord CopyError() = 0;                                              // slot 10
    virtual u32 GetFileTypeMask() = 0;                                                // slot 11
    virtual void GetKnownFileTypes(const u32** table, u32* count) = 0;                // slot 12
    virtual IDocumentStorage* GetStorage() = 0;                                       // slot 13
    virtual IPEHandler* GetPEHandler() = 0;                                           // slot 14
    virtual IELFHandler* GetELFHandler() = 0;                                         // slot 15
    virtual TextHandler* GetTextHandler() = 0;                                        // slot 16
};

class ITypeIdentify2 : public IUnknownCIM {
public:
    virtual bool GetHandler(u32 index, void** out) = 0;  // slot 8
};

class CTypeIdentify : public CZULCmdTarget {
public:
    class XTypeIdentify : public TNestedInterface<ITypeIdentify, CTypeIdentify> {
    public:
        explicit XTypeIdentify(CTypeIdentify* outer) : TNestedInterface(outer) {}
        bool Identify(IScanObject* object, u32 mode, EngineContext* context) override {
            return m_outer->Identify(object, mode, context);
        }
        bool Reidentify() override { return m_outer->Reidentify(); }
        ErrorRecord CopyError() override { return m_outer->CopyError(); }
        u32 GetFileTypeMask() override { return m_outer->GetFileTypeMask(); }
        void GetKnownFileTypes(const u32** table, u32* count) override {
            m_outer->GetKnownFileTypes(table, count);
        }
        IDocumentStorage* GetStorage() override { return m_outer->GetStorage(); }
        IPEHandler* GetPEHandler() override { return m_outer->GetPEHandler(); }
        IELFHandler* GetELFHandler() override { return m_outer->GetELFHandler(); }
        TextHandler* GetTextHandler() override { return m_outer->GetTextHandler(); }
    };
    class XTypeIdentify2 : public TNestedInterface<ITypeIdentify2, CTypeIdentify> {
    public:
        explicit XTypeIdentify2(CTypeIdentify* outer) : TNestedInterface(outer) {}
        bool GetHandler(u32 index, void** out) override { return m_outer->GetHandler(index, out); }
    };

    explicit CTypeIdentify(IHostServices* host);
    ~CTypeIdentify() override;
    CTypeIdentify(const CTypeIdentify&) = delete;
    CTypeIdentify& operator=(const CTypeIdentify&) = delete;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_TYPE_IDENTIFY)
            return HandOut(&m_xTypeIdentify, out);
        if (interfaceNumber == IID_TYPE_IDENTIFY2) return HandOut(&m_xTypeIdentify2, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 68; }
    ErrorRecord* ComponentError() override { return &m_error; }

    bool Identify(IScanObject* object, u32 mode, EngineContext* context);
    bool Reidentify();
    ErrorRecord CopyError();
    u32 GetFileTypeMask();
    void GetKnownFileTypes(const u32** table, u32* count);
    IDocumentStorage* GetStorage();
    IPEHandler* GetPEHandler();
    IELFHandler* GetELFHandler();
    TextHandler* GetTextHandler();
    bool GetHandler(u32 index, void** out);

    // The batch-file heuristic over s[0..length).
    static bool LooksLikeBatch(const u8* s, u16 length);
    // The mask of a fixed mode; false for mode 6 and unknown modes.
    static bool FixedModeMask(u32 mode, FileTypeMask* mask);

private:
    void DropHandlers();
    bool DetectType();
    // Reads the head into m_head; false when nothing could be read.
    bool ReadHead(CFileCache* cache, u32* count);
    IDocumentStorage* ProbeStorage(IScanObject* object, const u8* head, u64 count);
    u32 ProbeText(IScanObject* object, const u8* bytes, u16 length, u32 limit);
    void MakePEHandler(IScanObject* object);
    void MakeELFHandler(IScanObject* object);
    void MakeSWFHandler(IScanObject* object);
    void MakeTextHandler();
    // An interface of a new host object of the class; null on any failure.
    void* CreateHostObject(u32 classNumber, u32 interfaceNumber);

    XTypeIdentify m_xTypeIdentify;
    XTypeIdentify2 m_xTypeIdentify2;
    EngineContext* m_context;
    u32 m_mode;
    IScanObject* m_object;  // not counted: it must outlive its identification
    FileTypeMask m_mask;
    IEntrySource* m_document;
    IDocumentStorage* m_storage;
    IDocumentReader* m_reader;
    CPEHandler* m_pe;
    CELFHandler* m_elf;
    TextHandler* m_text;
    CSWFHandler* m_swf;
    ErrorRecord m_error;
    bool m_identified;  // Reidentify has something to repeat
    // A copy of the head: the cache may drop its pages while the handlers
    // and host probes read the object.
    u8 m_head[TYPE_IDENTIFY_HEAD_SIZE];
};
