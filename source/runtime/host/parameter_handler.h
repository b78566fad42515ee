// Scan parameters: numbered items the host hands over in a list, and the table
// that indexes them by parameter number.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// One parameter as the host builds it (12 bytes, little-endian).
struct ParameterItem {
    u16 itemSize;  // 12
    u16 number;
    u32 length;    // length of the value
    addr_word value;  // a number, or the address of the value
};

HOST_LAYOUT_ASSERT(sizeof(ParameterItem) == 12, "ParameterItem layout");
static_assert(offsetof(ParameterItem, itemSize) == 0, "ParameterItem layout");
static_assert(offsetof(ParameterItem, number) == 2, "ParameterItem layout");
static_assert(offsetof(ParameterItem, length) == 4, "ParameterItem layout");
static_assert(offsetof(ParameterItem, value) == 8, "ParameterItem layout");

// `count` consecutive items starting at `items`.
struct ParameterList {
    u16 reserved;  // not read
    u16 count;
    const ParameterItem* items;
};

HOST_LAYOUT_ASSERT(sizeof(ParameterList) == 8, "ParameterList layout");
static_assert(offsetof(ParameterList, count) == 2, "ParameterList layout");
HOST_LAYOUT_ASSERT(offsetof(ParameterList, items) == 4, "ParameterList layout");

// Parameter numbers at or above this are not held; built-in item lists end
// with an item of this number.
const u32 PARAMETER_SLOTS = 1000;

// Statuses of the table; 0 is usable.
enum ParameterStatus : u16 {
    PARAMETER_STATUS_OK = 0,
    PARAMETER_STATUS_REFUSED = 3,
    PARAMETER_STATUS_RESERVED_SET = 13,
    PARAMETER_STATUS_CONFLICT = 15,
};

// Parameter numbers the runtime reads itself.
enum ParameterNumber : u32 {
    PARAM_EVENT_CALLBACK = 100,
    PARAM_CALLBACK_CONTEXT = 101,
    PARAM_DROP_DECODER_TICK = 592,
};

class CParameterHandler : public MemoryBase {
public:
    // Indexes every item of `list` numbered below 1000; of two items with one
    // number the first stays and the duplicate flag is set. A null list gives
    // an empty table.
    explicit CParameterHandler(const ParameterList* list);

    // False when the number is 1000 or above or absent; otherwise copies the
    // item's value word and length to the pointers that are given.
    bool GetParameter(u32 number, void** value, u32* length) const;

    // Adds items 7 and 101 into empty slots (status 15 when taken); any other
    // number sets status 3 and is not added.
    void AddItems(const ParameterList* list);
    // Empties the slot of every item number of the list below 1000.
    void RemoveItems(const ParameterList* list);
    // Empties the reserved numbers of `mode` (1, or any other) and installs the
    // mode's built-in defaults; nothing when the status is nonzero.
    void ResetReservedNumbers(u16 mode);

    const ParameterItem* Item(u32 number) const {
        return number < PARAMETER_SLOTS ? m_items[number] : nullptr;
    }
    const ParameterList* List() const { return m_list; }
    u16 Status() const { return m_status; }
    bool HasDuplicate() const { return m_duplicate != 0; }

private:
    void InstallDefaults(const ParameterItem* defaults);

    const ParameterItem* m_items[PARAMETER_SLOTS];
    const ParameterList* m_list;
    u16 m_status;
    u8 m_duplicate;
};
