/*
 * Gives each column a kind and compares a cell with a key by that kind: as whole words, by their
 * low bits, or by the bytes that both words point to.
 */
#include "database/query/db_value_kind.h"

#include <cstdint>
#include <cstring>

namespace {

// Kinds of columns 0 to 60.
const u8 kColumnKinds[61] = {
    0, 0, 1, 4, 0, 1, 0, 0, 1, 6,   // 0-9
    2, 1, 1, 1, 5, 4, 5, 0, 1, 1,   // 10-19
    2, 5, 1, 2, 5, 2, 1, 5, 2, 1,   // 20-29
    3, 0, 3, 1, 3, 2, 2, 3, 2, 2,   // 30-39
    5, 3, 1, 3, 2, 2, 2, 2, 1, 5,   // 40-49
    5, 7, 7, 7, 9, 1, 4, 3, 1, 2,   // 50-59
    5,                              // 60
};


}  // namespace

// The table has one byte per column, so its size is also its column count; column 61 and above are
// compared as whole words.
u32 DBColumnKind(u32 column) { return column < sizeof(kColumnKinds) ? u32{kColumnKinds[column]} : u32{DB_KIND_WORD}; }

bool CompareByKind(u32 kind, addr_word cell, addr_word key) {
    switch (kind) {
    case DB_KIND_WORD:
    case DB_KIND_NUMBER:
    case DB_KIND_NUMBER32:
    case DB_KIND_POINTER:
    case DB_KIND_QUICK_ARRAY:
        return cell == key;
    case DB_KIND_NUMBER16:
        // The upper bits are ignored on both sides: 0x12345 equals 0x2345.
        return (cell & 0xFFFF) == (key & 0xFFFF);
    case DB_KIND_NUMBER8:
    case DB_KIND_BYTE:
        return (cell & 0xFF) == (key & 0xFF);
    case DB_KIND_TEXT:
        if (cell == key) return true;
        // Equal words, two nulls included, are settled above, so a null reaching this point has no
        // match and is not dereferenced.
        if (!cell || !key) return false;
        return std::strcmp(reinterpret_cast<const char*>(WordAddress<const u8>(cell)),
                           reinterpret_cast<const char*>(WordAddress<const u8>(key))) == 0;
    case DB_KIND_COUNTED: {
        if (cell == key) return true;
        if (!cell || !key) return false;
        const u8* a = WordAddress<const u8>(cell);
        const u8* b = WordAddress<const u8>(key);
        // The length bytes must agree first, so memcmp stays within both items.
        return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0;
    }
    default:
        return false;
    }
}
