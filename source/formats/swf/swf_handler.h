// The SWF tag walker: steps from tag to tag of an uncompressed movie, filters
// tags and ActionScript 1/2 actions by code lists, jumps to a tag or an
// action by offset, and answers the byte ranges of the string pool and the
// method bodies of an ActionScript 3 block.
#pragma once

#include "formats/swf/actionscript_parser.h"
#include "formats/swf/swf_handler_interface.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"

class CABCHandler;
class CFileCache;
class IScanObject;

// Bytes the RECT whose first byte is given occupies.
u32 SWFRectSize(u8 firstByte);

class CSWFHandlerIF : public MemoryBase {
public:
    class XSWFHandler : public ISWFHandler {
    public:
        explicit XSWFHandler(CSWFHandlerIF* outer) : m_outer(outer) {}
        bool Rewind() override { return m_outer->Rewind(); }
        bool SeekTag(u64 offset) override { return m_outer->SeekTag(offset); }
        bool NextTag(const u16* codes, u16 count, SWFTagRecord* out) override {
            return m_outer->NextTag(codes, count, out);
        }
        bool SeekAction(u64 offset) override { return m_outer->SeekAction(offset); }
        bool NextAction(const u8* codes, u16 count, SWFTagRecord* out) override {
            return m_outer->NextAction(codes, count, out);
        }
        bool GetABCSection(u32 which, u64* first, u64* end) override {
            return m_outer->GetABCSection(which, first, end);
        }

    private:
        CSWFHandlerIF* m_outer;
    };

    CSWFHandlerIF() : m_xSWFHandler(this) {}
    ~CSWFHandlerIF() override {}

    ISWFHandler* Interface() { return &m_xSWFHandler; }
    ErrorRecord* Error() { return &m_error; }

    virtual bool Rewind() = 0;
    virtual bool SeekTag(u64 offset) = 0;
    virtual bool NextTag(const u16* codes, u16 count, SWFTagRecord* out) = 0;
    virtual bool SeekAction(u64 offset) = 0;
    virtual bool NextAction(const u8* codes, u16 count, SWFTagRecord* out) = 0;
    virtual bool GetABCSection(u32 which, u64* first, u64* end) = 0;

protected:
    XSWFHandler m_xSWFHandler;
    ErrorRecord m_error;
};

class CSWFHandler : public CSWFHandlerIF {
public:
    CSWFHandler();
    ~CSWFHandler() override;
    CSWFHandler(const CSWFHandler&) = delete;
    CSWFHandler& operator=(const CSWFHandler&) = delete;

    // The movie whose "FWS" header lies at offset.
    bool Open(IScanObject* object, u64 offset);

    bool Rewind() override;
    bool SeekTag(u64 offset) override;
    bool NextTag(const u16* codes, u16 count, SWFTagRecord* out) override;
    bool SeekAction(u64 offset) override;
    bool NextAction(const u8* codes, u16 count, SWFTagRecord* out) override;
    bool GetABCSection(u32 which, u64* first, u64* end) override;

    u64 FirstTag() const { return m_firstTag; }
    const SWFTagRecord& CurrentTag() const { return m_currentTag; }

private:
    bool Read(u64 offset, u8* buffer, u64 count, u64* got);
    bool ReadTagHeader(u64 position, SWFTagRecord* record);
    void ResetActions();
    void ClearCurrentTag();
    bool HasCurrentTag() const;
    bool ReadNextAction(SWFTagRecord* out);
    bool ClipActionToTag(SWFTagRecord* action) const;
    void PrepareActions();
    bool ReadNextActionChecked(SWFTagRecord* out);
    CBaseActionTag* CreateActionTag();
    bool EnsureABC();
    bool FindABCData(u64* start);

    CABCHandler* m_abc;
    CBaseActionTag* m_actionTag;
    bool m_prepare;
    IScanObject* m_object;
    CFileCache* m_cache;
    u64 m_firstTag;
    u64 m_nextTag;
    u64 m_objectSize;
    u64 m_actionListStart;
    SWFTagRecord m_currentTag;
    CActionScriptParser m_parser;
    bool m_abcUsable;
};
