/*
 * Indexes the host's scan parameters by number and lets later lists add, remove or reset entries.
 * The table holds pointers to the items and copies nothing, so a list's items must outlive their
 * entries. AddItems and ResetReservedNumbers set the status and no method here sets it back to OK,
 * so after one refused item each later reset does nothing.
 */
#include "runtime/host/parameter_handler.h"

#include <cstring>

namespace {

// Reserved numbers each reset mode empties.
const u16 kReservedMode1[] = {110, 109, 111, 112, 113, 114, 115, 600, 599, 605, 206, 207, 7,
                              108, 150, 151, 152, 107, 601, 153, 609, 613, 614, 615, 116};
// Each number must stay below PARAMETER_SLOTS, since the reset indexes the table with it
// unchecked.
const u16 kReservedOther[] = {302, 303, 301, 306, 304, 553, 586, 592, 5,   4,   2,
                              3,   1,   566, 203, 205, 202, 201, 568, 579, 516, 305,
                              103, 104, 105, 106, 102, 520, 521, 522, 523};

// The built-in default items of both modes: empty lists, each ended by an item
// numbered 1000.
const ParameterItem kDefaultsMode1[] = {{sizeof(ParameterItem), PARAMETER_SLOTS, 0, 0}};
const ParameterItem kDefaultsOther[] = {{sizeof(ParameterItem), PARAMETER_SLOTS, 0, 0}};

bool ListUsable(const ParameterList* list) { return list && list->items && list->count; }

}  // namespace

CParameterHandler::CParameterHandler(const ParameterList* list)
    : m_list(list), m_status(PARAMETER_STATUS_OK), m_duplicate(0) {
    memset(m_items, 0, sizeof m_items);
    if (!ListUsable(list)) return;
    for (u32 i = 0; i < list->count; ++i) {
        const ParameterItem* item = &list->items[i];
        // Skipped without touching the status or the duplicate flag.
        if (item->number >= PARAMETER_SLOTS) continue;
        if (m_items[item->number])
            m_duplicate = 1;
        else
            m_items[item->number] = item;
    }
}

bool CParameterHandler::GetParameter(u32 number, void** value, u32* length) const {
    if (number >= PARAMETER_SLOTS) return false;
    const ParameterItem* item = m_items[number];
    if (!item) return false;
    if (value) *value = WordAddress<void>(item->value);
    if (length) *length = item->length;
    return true;
}

void CParameterHandler::AddItems(const ParameterList* list) {
    if (!ListUsable(list)) return;
    for (u32 i = 0; i < list->count; ++i) {
        const ParameterItem* item = &list->items[i];
        if (item->number == 7 || item->number == PARAM_CALLBACK_CONTEXT) {
            if (m_items[item->number])
                m_status = PARAMETER_STATUS_CONFLICT;
            else
                m_items[item->number] = item;
        } else {
            // The loop goes on after a refusal, so the status keeps the last problem: number 5
            // followed by an already taken 7 ends as 15, the reverse order as 3.
            m_status = PARAMETER_STATUS_REFUSED;
        }
    }
}

void CParameterHandler::RemoveItems(const ParameterList* list) {
    if (!ListUsable(list)) return;
    for (u32 i = 0; i < list->count; ++i) {
        u16 number = list->items[i].number;
        if (number < PARAMETER_SLOTS) m_items[number] = nullptr;
    }
}

void CParameterHandler::ResetReservedNumbers(u16 mode) {
    if (m_status != PARAMETER_STATUS_OK) return;
    if (mode == 1) {
        for (u16 number : kReservedMode1) m_items[number] = nullptr;
        InstallDefaults(kDefaultsMode1);
        return;
    }
    // Mode 1 has returned above, so duplicates stop only the other modes, and the table is then
    // left as it was.
    if (m_duplicate) {
        m_status = PARAMETER_STATUS_CONFLICT;
        return;
    }
    for (u16 number : kReservedOther) {
        // A set number is reported, but the loop still empties the remaining numbers and the
        // defaults are still installed.
        if (m_items[number]) m_status = PARAMETER_STATUS_RESERVED_SET;
        m_items[number] = nullptr;
    }
    InstallDefaults(kDefaultsOther);
}

void CParameterHandler::InstallDefaults(const ParameterItem* defaults) {
    for (const ParameterItem* item = defaults; item->number < PARAMETER_SLOTS; ++item)
        m_items[item->number] = item;
}
