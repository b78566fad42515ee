// The ZIP structure handler component (class 92): the component frame
// (CZIPHandlerIF, carrying IZIPHandler) and the handler that implements it.
#pragma once

#include "formats/zip/zip_records.h"
#include "runtime/memory/checked_array.h"
#include "runtime/component/component.h"

class IScanObject;
class IZIPEntry;
class CZIPEntry;

class IZIPHandler : public IUnknownCIM {
public:
    virtual bool SetOption(u32 option, const void* value) = 0;  // slot 8
    virtual bool OpenAt(IScanObject* archive, u64 offset) = 0;  // slot 9
    virtual bool Open(IScanObject* archive) = 0;                // slot 10
    virtual bool Rewind() = 0;                                  // slot 11
    virtual IZIPEntry* NextEntry() = 0;                         // slot 12
};

class CZIPHandlerIF : public CZULCmdTarget {
public:
    class XZIPHandler : public TNestedInterface<IZIPHandler, CZIPHandlerIF> {
    public:
        explicit XZIPHandler(CZIPHandlerIF* outer) : TNestedInterface(outer) {}
        bool SetOption(u32 option, const void* value) override { return m_outer->SetOption(option, value); }
        bool OpenAt(IScanObject* archive, u64 offset) override { return m_outer->OpenAt(archive, offset); }
        bool Open(IScanObject* archive) override { return m_outer->Open(archive); }
        bool Rewind() override { return m_outer->Rewind(); }
        IZIPEntry* NextEntry() override { return m_outer->NextEntry(); }
    };

    explicit CZIPHandlerIF(IHostServices* host) : CZULCmdTarget(host), m_xZIPHandler(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_ZIP_HANDLER)
            return HandOut(&m_xZIPHandler, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 92; }
    ErrorRecord* ComponentError() override { return &m_error; }

    virtual bool SetOption(u32 option, const void* value) = 0;
    virtual bool OpenAt(IScanObject* archive, u64 offset) = 0;
    virtual bool Open(IScanObject* archive) = 0;
    virtual bool Rewind() = 0;
    virtual IZIPEntry* NextEntry() = 0;

protected:
    XZIPHandler m_xZIPHandler;
    ErrorRecord m_error;
};

class CFileCache;
class CLFHEntry;
class CCDEntry;
class CZCDHandler;
class VirtualFile;
struct EngineContext;
struct ZIPEntryInfo;

// Option numbers of IZIPHandler::SetOption.
enum ZIPHandlerOption : u32 {
    ZIP_OPTION_TRAILING_LIMIT = 0,    // u64: bytes allowed after the end record and its comment
    ZIP_OPTION_RESYNC_WINDOW = 1,     // u64: bytes searched for the next local header
    ZIP_OPTION_ENGINE_CONTEXT = 2,    // EngineContext*
    ZIP_OPTION_STORED_METHOD = 3,     // u16: a method whose members are read as stored data
    ZIP_OPTION_KEEP_DATE = 4,         // byte: a replaced member keeps its date and time
    ZIP_OPTION_LENIENT = 5,           // byte: lenient signatures
    ZIP_OPTION_NO_TRAILER = 6,        // byte: re-packed members carry no trailer
    ZIP_OPTION_STOP_AT_DESCRIPTOR = 7, // byte: the walk ends at an entry whose sizes follow its data
    // u64: bytes a member's opening may decode to learn a size its headers
    // do not state usably (default: to the stream's end); past them the size
    // stays unstated and reads learn it.
    ZIP_OPTION_SIZE_DECODE_LIMIT = 8,
};

class CZIPHandler : public CZIPHandlerIF {
public:
    enum WalkState : u32 {
        STATE_LOCAL = 0,
        STATE_ADVANCE = 1,
        STATE_PRIMARY = 2,
        STATE_SECONDARY = 3,
        STATE_RESYNC = 4,
        STATE_END = 5,
    };

    explicit CZIPHandler(IHostServices* host);
    ~CZIPHandler() override;

    bool SetOption(u32 option, const void* value) override;
    bool OpenAt(IScanObject* archive, u64 offset) override;
    bool Open(IScanObject* archive) override;
    bool Rewind() override;
    IZIPEntry* NextEntry() override;

    // Used by the entries and their members.
    CLFHEntry* FindLocal(u64 offset) const;
    CZCDHandler* GetPrimaryDirectory();
    CZCDHandler* GetSecondaryDirectory();
    bool IsStoredMethod(u16 method) const;
    bool NoTrailer() const { return m_noTrailer != 0; }
    bool KeepsDate() const { return m_keepDate != 0; }
    EngineContext* Context() const { return m_context; }
    u32 State() const { return m_state; }
    u64 SizeDecodeLimit() const { return m_sizeDecodeLimit; }

    // Whether the member at the entry's offset may be rewritten: the
    // archive's structure is fully understood and the member is alone in its
    // byte range.
    bool CanReplace(CZIPEntry* entry);
    // Both given: the member gets this content and description. Both null:
    // the member goes. A failure leaves the archive and the entries as they
    // were.
    bool ReplaceMember(CZIPEntry* entry, IScanObject* data, const ZIPEntryInfo* info);

private:
    struct LocalSlot {
        u64 offset;
        CLFHEntry* entry;
    };

    CZIPEntry* Step();
    bool RememberLocal(CLFHEntry* entry);
    // The remembered entries in offset order (they are kept in the order
    // they were met until an ordered pass needs them sorted).
    void SortLocals();
    // Refills the offset index after the list changed, growing it when it
    // is over half full; false (index unusable) without memory.
    bool RefillIndex();
    u32 FindSlot(u64 offset) const;
    CLFHEntry* ParseLocal(u64 offset);
    // The central record at index of the directory when the walk answers
    // it (its state set), else null.
    CCDEntry* CheckCentralEntry(CZCDHandler* directory, u32 index, const ZIPEntryInfo& central);
    void Resynchronise();
    void FallBackOnDirectories();
    void InconsistentPrimaryFallback();
    bool IsPastFirstEntry(CZCDHandler* directory, u64 start, u64 offset) const;
    bool FindNextLocal(u64 from, u64* found);
    CZCDHandler* OpenDirectory(bool derived);
    // Moves the walk to target; a move that does not go forward is allowed
    // once per directory per walk.
    bool JumpTo(u64 target, u8* usedFlag);
    void ForgetEntries();
    bool KeepArchive(IScanObject* archive);
    u32 LowerBound(u64 offset) const;
    bool IsOwnFile();
    bool Overlaps(CLFHEntry* local, CZCDHandler* primary) const;
    bool HasRecordPastStart(CZCDHandler* primary) const;
    // The archive from offset to its end, kept for an undo.
    VirtualFile* SaveTail(u64 offset, u64 size);
    bool RestoreTail(VirtualFile* saved, u64 offset, u64 size);
    // Moves the remembered entries above offset by delta; a removed entry
    // at offset goes to the retired list (or comes back from it).
    bool RefileLocals(u64 offset, i64 delta, CLFHEntry* removed);
    void UnfileLocals(u64 offset, i64 delta, CLFHEntry* removed);

    EngineContext* m_context;
    u64 m_startOffset;
    IScanObject* m_archive;
    CFileCache* m_cache;
    u32 m_state;
    u64 m_current;
    TCheckedArray<LocalSlot> m_locals;
    u8 m_localsSorted;
    // Open-addressed index over m_locals by offset: position + 1, 0 free.
    TCheckedArray<u32> m_localIndex;
    u8 m_indexUsable;
    // Entries of removed members: the host may still hold them.
    TCheckedArray<CLFHEntry*> m_retired;
    u64 m_lastLocal;
    CZCDHandler* m_primary;
    CZCDHandler* m_secondary;
    u8 m_primaryTried, m_secondaryTried;
    u8 m_oneJump, m_resynchronised, m_primaryJump;
    u64 m_trailingLimit;
    u64 m_resyncWindow;
    u64 m_sizeDecodeLimit;
    u8 m_keepDate;
    TCheckedArray<u16> m_storedMethods;
    u8 m_lenient, m_noTrailer, m_stopAtDescriptor;
    u8 m_optionsChanged, m_mapUsable;
    u64 m_highestRemembered;
    u8 m_descriptorOptionCleared;
    u8 m_advanced;
    // The walk's entries and their pieces, and the stretch of the archive
    // their headers are parsed out of.
    static const u32 kLocalPiece = 2048;
    ZipBlockPool m_localPool;
    ZipReadWindow m_localWindow;
};
