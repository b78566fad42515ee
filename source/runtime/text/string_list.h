// A list of growable strings whose element storage and strings come from the
// host allocator, and the escape-aware splitter that fills it.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/text/tstring.h"
#include "runtime/types.h"

typedef TGrowableString<256, 65535> ListString;

class CStringList : public MemoryBase {
public:
    CStringList() : m_items(nullptr), m_count(0), m_capacity(0) {}
    ~CStringList() override;
    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    // Takes ownership of `item`; grows to count + max(count, 1) elements when
    // full. False (and the item stays the caller's) when the list cannot grow.
    bool Add(ListString* item);
    // A new string holding `length` bytes of `text`; false without memory.
    bool AddText(const char* text, u32 length);
    void Clear();

    u32 Count() const { return m_count; }
    ListString* At(u32 index) const { return index < m_count ? m_items[index] : nullptr; }

private:
    ListString** m_items;
    u32 m_count;
    u32 m_capacity;
};

// Splits `length` bytes of `data` at unescaped separators and appends one
// string per piece to `out`. Escape + escape gives the escape character,
// escape + separator a literal separator; an escape before anything else is
// dropped and the next byte kept. Every separator ends a piece and the end of
// the data ends the last one; empty data gives no piece. Without memory
// nothing (or nothing more) is produced.
void SplitEscaped(const char* data, u32 length, CStringList* out, char separator, char escape);
