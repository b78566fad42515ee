// In-memory copies a loaded set keeps of its database sections: a whole
// section, one chunk of detection data (with the MD5 token rewrite), and one
// chunk of quick-match records split into its groups.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class DBSection;
class DBChunkedSection;
class IDBPopulate;
class QuickLUT;
struct Md5RewriteArea;

enum DBStoreStatus : u32 {
    DB_STORE_OK = 0,
    DB_STORE_NO_MEMORY = 1,
    DB_STORE_READ_FAILED = 2,
};

// Every copy is followed by this many zero bytes, not counted in its
// length. The signature machine takes programs as bare addresses and steps
// them until a byte 0; an instruction is at most 257 bytes long and its
// operand reads stay inside it (or in the one that follows), so a program
// whose last instruction has no end byte, or runs past the copy, stops in
// the zeros instead of reading beyond the copy.
enum : u32 { kDBStoreZeroTail = 1024 };

enum SectionStoreTag : u32 {
    SECTION_TAG_FIND = 0,
    SECTION_TAG_EXTRA_DRIVERS = 1,
};

class SectionStore : public MemoryBase {
public:
    // A copy of the whole section, read from its start.
    SectionStore(DBSection* section, u32 tag);
    // A copy of given bytes.
    SectionStore(const u8* bytes, u32 length, u16 word14, u16 word12, u32 tag);
    ~SectionStore() override;
    SectionStore(const SectionStore&) = delete;
    SectionStore& operator=(const SectionStore&) = delete;

    u32 Status() const { return m_status; }
    bool IsGood() const { return m_status == DB_STORE_OK; }
    u8* Data() const { return m_data; }
    u32 Length() const { return m_length; }
    u16 Word12() const { return m_word12; }
    u16 Word14() const { return m_word14; }
    u32 Tag() const { return m_tag; }

private:
    u32 m_status;
    u8* m_data;
    u32 m_length;
    u16 m_word12;
    u16 m_word14;
    u32 m_tag;
};

class ChunkStore : public MemoryBase {
public:
    // Copies the chunk; a chunk of type 3 goes through the MD5 token rewrite
    // when `populate` is given and ready (`area` holds the work areas).
    ChunkStore(DBChunkedSection* chunk, IDBPopulate* populate, Md5RewriteArea* area);
    ~ChunkStore() override;
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    u32 Status() const { return m_status; }
    bool IsGood() const { return m_status == DB_STORE_OK; }
    const u8* Data() const { return m_data; }
    u8* Data() { return m_data; }
    u16 Length() const { return m_length; }
    const u8* End() const { return m_data + m_length; }
    u16 ChunkType() const { return m_type; }
    u16 ChunkWord() const { return m_word; }

protected:
    u32 m_status;
    u8* m_data;
    u16 m_length;
    u16 m_type;
    u16 m_word;
};

// A chunk of quick-match records: for each of the table's groups, E u16
// sub-list lengths (E entries per group), then, when 2 x their sum is not 0,
// the group's entry offsets and its quick-search values, each 2 x sum bytes.
class Quicks : public ChunkStore {
public:
    Quicks(DBChunkedSection* chunk, const QuickLUT* lut);
    ~Quicks() override;

    u32 GroupCount() const { return m_groups; }
    u32 EntriesPerGroup() const { return m_entries; }
    // Null for a group index out of range.
    const u16* Lengths(u32 group) const { return group < m_groups ? m_lengths[group] : nullptr; }
    // Null for an empty group.
    const u16* First(u32 group) const { return group < m_groups ? m_first[group] : nullptr; }
    const u16* Second(u32 group) const { return group < m_groups ? m_second[group] : nullptr; }
    // The number of entries of a group: the sum of its sub-list lengths.
    u32 GroupEntries(u32 group) const;

private:
    void Parse();

    const QuickLUT* m_lut;
    u32 m_groups;
    u32 m_entries;
    const u16** m_lengths;
    const u16** m_first;
    const u16** m_second;
};
