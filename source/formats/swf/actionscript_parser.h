// ActionScript 1/2 action records of a SWF movie: the parser that reads
// action headers from a position up to the list's end action, and the
// action-carrying tags that know where their action lists begin.
#pragma once

#include "formats/swf/swf_handler_interface.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CFileCache;

// SWF tag codes that carry actions.
enum SWFActionTagCode : u16 {
    SWF_TAG_DEFINE_BUTTON = 7,
    SWF_TAG_DO_ACTION = 12,
    SWF_TAG_DEFINE_BUTTON2 = 34,
    SWF_TAG_DO_INIT_ACTION = 59,
};

class CActionScriptParser : public MemoryBase {
public:
    // object points at the owner's scanned-object member, read when positioned.
    explicit CActionScriptParser(IScanObject* const* object);
    ~CActionScriptParser() override {}

    bool SetPosition(u64 position);
    void Stop() { m_active = false; }
    // The next action header; the end action (code 0) is returned and ends
    // the list. A header cut by the object's end ends the list as well.
    bool NextAction(SWFTagRecord* out);

    u64 Position() const { return m_position; }
    bool IsActive() const { return m_active; }

private:
    IScanObject* const* m_object;
    CFileCache* m_cache;
    u64 m_position;
    bool m_active;
};

// Reads bit fields most significant bit first.
class SWFBitReader {
public:
    SWFBitReader(const u8* data, u32 length);

    bool ReadBits(u8 count, u32* out);
    bool ReadSignedBits(u8 count, i32* out);
    u32 BytesUsed() const;

private:
    const u8* m_start;
    const u8* m_current;
    u64 m_bitsLeft;
    u8 m_bitsInByte;
};

class CBaseActionTag : public MemoryBase {
public:
    ~CBaseActionTag() override {}
    virtual bool NextActionList(u64* start) = 0;
    virtual void Restart(u64 listStart) = 0;
};

// One action list at a fixed start (DoAction, DoInitAction, DefineButton).
class CSingleListActionTag : public CBaseActionTag {
public:
    bool NextActionList(u64* start) override;
    void Restart(u64) override {}

protected:
    CSingleListActionTag(bool hasList, u64 listStart) : m_hasList(hasList), m_listStart(listStart) {}
    bool m_hasList;
    u64 m_listStart;
};

class CDoActionTag : public CSingleListActionTag {
public:
    explicit CDoActionTag(const SWFTagRecord& tag) : CSingleListActionTag(true, tag.dataStart) {}
};

class CDoInitActionTag : public CSingleListActionTag {
public:
    // The list follows the two-byte sprite id.
    explicit CDoInitActionTag(const SWFTagRecord& tag) : CSingleListActionTag(true, tag.dataStart + 2) {}
};

class CDefineButtonActionTag : public CSingleListActionTag {
public:
    CDefineButtonActionTag(const SWFTagRecord& tag, IScanObject* object);

    // Steps over the button records; the list follows their end flag.
    bool LocateActions(const SWFTagRecord& tag);
    // Bytes taken by the MATRIX at p.
    bool MatrixSize(u64 p, u32* size);

private:
    IScanObject* m_object;
    CFileCache* m_cache;
};

// Condition lists chained by their sizes.
class CDefineButton2ActionTag : public CBaseActionTag {
public:
    CDefineButton2ActionTag(const SWFTagRecord& tag, IScanObject* object);

    bool NextActionList(u64* start) override;
    void Restart(u64 listStart) override;
    bool LocateFirst(const SWFTagRecord& tag);

private:
    bool ReadU16(u64 position, u16* value);

    bool m_hasMore;
    u64 m_position;
    IScanObject* m_object;
    CFileCache* m_cache;
};
