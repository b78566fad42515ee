// The configuration tables of a set: features (14) and container handlers
// (3) switched off for the running product, the container codes (4), the
// product information (15), the extension lists (6) and the defaults (21).
// Most read the configuration area of the find database (section 9), a list
// of keyed records; the defaults can also come from the definitions record of
// a DAT file's extended header, which has the same form.
#pragma once

#include "database/tables/db_table.h"
#include "runtime/types.h"

class CDATExtHdrDef;
class DBStore;
class SectionStore;

// Keys of the configuration records.
enum DBConfigKey : u16 {
    DB_CONFIG_SWITCHED_OFF = 5,   // features and container codes switched off, by version
    DB_CONFIG_PRODUCTS = 6,       // product information
    DB_CONFIG_SIGNATURE = 9,      // the set's signature block
    DB_CONFIG_DEFAULTS = 11,      // defaults
};

enum : u32 {
    DB_SWITCH_ANY_VERSION = 9999,  // a switched-off entry for every version
    DB_DEFAULT_NUMBER = 8,         // defaults group of {u16 key, u32 value}
    DB_DEFAULT_TEXT = 9,           // defaults group of {u16 key, u8 length, text}
    DB_DEFAULT_FLAT_QUICKS = 7,    // defaults key whose value 1 selects the flat quick tables
    DB_EXTENSION_SLOTS = 4,
    DB_EXTENSION_ELEMENT_SIZE = 8,
};

// The offset of the first record of `key` in a configuration area: u16
// count, then {u32 offset, u16 key} entries. False when no entry carries the
// key, or the first that does points outside the area.
bool FindConfigKey(u16 key, const u8* area, u32 length, u32* offset);
bool FindConfigKey(u16 key, const SectionStore* area, u32* offset);

// The configuration area of a set (loaded on first use), or null when it is
// absent or could not be copied.
SectionStore* ConfigArea(DBStore* store);

// Base of the tables built from the values of configuration record 5.
class CDBConfigTable : public CDBTable {
public:
    u32 GetIndexCount() override { return 0; }
    // Takes one value of the record (slot 9): rows of the derived table.
    virtual void AddValue(u32 value);

    u32 RowCount() const { return m_rowCount; }

protected:
    CDBConfigTable(DBTableContext* context, IHostServices* host, bool readsArea);
    // The values of the entries for this host's version and for every
    // version, in record order, through AddValue; then sealed.
    void BuildFromSwitches();
    void AddRow(u32 column, addr_word value);

    u32 m_rowCount;
    SectionStore* m_area;
    u32 m_recordOffset;
};

// Table 14: one row per feature id switched off.
class CDBFeatureOff : public CDBConfigTable {
public:
    CDBFeatureOff(DBTableContext* context, IHostServices* host);
    void AddValue(u32 value) override;
    void Build() override { BuildFromSwitches(); }
};

// Table 3: the handler classes of the container codes switched off.
class CDBGFSOff : public CDBConfigTable {
public:
    CDBGFSOff(DBTableContext* context, IHostServices* host);
    void AddValue(u32 value) override;
    void Build() override { BuildFromSwitches(); }
};

// Table 4: the container-code table, one row per entry.
class CDBGFSIds : public CDBConfigTable {
public:
    CDBGFSIds(DBTableContext* context, IHostServices* host);
    void Build() override;
};

// Table 15: the product entries for this host's version and host value.
class CDBProductInfo : public CDBTable {
public:
    CDBProductInfo(DBTableContext* context, IHostServices* host);
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_area;
    u32 m_recordOffset;
};

// Table 6: the extension lists of find section 8, one row per list slot;
// the extra columns give element k of a list (40 its address, 41 its value).
class CDBExtensionList : public CDBTable {
public:
    CDBExtensionList(DBTableContext* context, IHostServices* host);
    ~CDBExtensionList() override;
    bool HasExtraColumn(u32 column) override;
    bool GetExtraValue(u32 column, u32 key, u32 row, char* scratch, addr_word* out) override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_section;
    u16* m_counts;  // element count of each slot, 0 for a slot no record filled
};

// Table 21: the defaults, numbers and texts by key.
class CDBDefaults : public CDBTable {
public:
    // From the configuration area of the set.
    CDBDefaults(DBTableContext* context, IHostServices* host);
    // From the configuration area of a set store, before the set's tables exist.
    CDBDefaults(DBStore* store, IHostServices* host);
    // From the definitions record of a DAT file's extended header; no copy of
    // its bytes: ERR_OUT_OF_MEMORY.
    CDBDefaults(const CDATExtHdrDef* definitions, IHostServices* host);
    ~CDBDefaults() override;
    u32 GetIndexCount() override { return 0; }
    void Build() override;

private:
    SectionStore* m_area;
    const CDATExtHdrDef* m_definitions;  // null when built from the set
};
