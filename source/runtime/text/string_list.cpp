/*
 * Splits escaped text into a list of separately allocated strings. SplitEscaped unescapes one
 * piece at a time into a scratch buffer, AddText copies it into a new string, and Add stores the
 * pointer, which Clear later deletes. A piece that cannot be stored ends the split, and the
 * earlier pieces stay in the list.
 */
#include "runtime/text/string_list.h"

#include <cstring>

CStringList::~CStringList() {
    Clear();
    EngineFree(m_items);
}

void CStringList::Clear() {
    for (u32 i = 0; i < m_count; ++i) delete m_items[i];
    m_count = 0;
}

bool CStringList::Add(ListString* item) {
    if (!item) return false;
    if (m_count == m_capacity) {
        // Capacity goes 0, 1, 2, 4, 8; the sum is 64-bit so the size check below sees no wrap.
        u64 grown = static_cast<u64>(m_count) + (m_count ? m_count : 1);
        if (grown * sizeof(ListString*) > 0xFFFFFFFFu) return false;
        ListString** items =
            static_cast<ListString**>(EngineAlloc(static_cast<u32>(grown * sizeof(ListString*))));
        if (!items) return false;
        if (m_count) memcpy(items, m_items, m_count * sizeof(ListString*));
        EngineFree(m_items);
        m_items = items;
        m_capacity = static_cast<u32>(grown);
    }
    m_items[m_count++] = item;
    return true;
}

bool CStringList::AddText(const char* text, u32 length) {
    ListString* item = new ListString();
    if (!item) return false;
    item->AssignN(text, length, true);
    // Text over 65534 bytes is cut but still added.
    if (item->Status() == STRING_NO_MEMORY || !Add(item)) {
        delete item;
        return false;
    }
    return true;
}

void SplitEscaped(const char* data, u32 length, CStringList* out, char separator, char escape) {
    if (!data || !out || length == 0 || length == 0xFFFFFFFFu) return;
    char* piece = static_cast<char*>(EngineAlloc(length + 1));
    if (!piece) return;
    u32 used = 0;
    for (u32 i = 0; i < length; ++i) {
        char c = data[i];
        // Tested before the separator: with separator ; and escape ! the text a;b!;c gives "a" and
        // "b;c".
        if (c == escape) {
            if (++i >= length) break;  // a trailing escape is dropped
            piece[used++] = data[i];
        } else if (c == separator) {
            if (!out->AddText(piece, used)) {
                EngineFree(piece);
                return;
            }
            used = 0;
        } else {
            piece[used++] = c;
        }
    }
    out->AddText(piece, used);
    EngineFree(piece);
}
