// How the cells of each column are held and how a key is compared with them.
#pragma once

#include "runtime/types.h"

enum DBValueKind : u32 {
    DB_KIND_WORD = 0,          // cell word (a number or an address), compared whole
    DB_KIND_NUMBER = 1,        // 32-bit number, compared whole
    DB_KIND_NUMBER16 = 2,      // low 16 bits compared
    DB_KIND_NUMBER32 = 3,      // 32-bit number, compared whole
    DB_KIND_NUMBER8 = 4,       // low 8 bits compared
    DB_KIND_POINTER = 5,       // pointer to data, same pointer
    DB_KIND_QUICK_ARRAY = 6,   // pointer to a quick-search array, same pointer
    DB_KIND_TEXT = 7,          // pointer to NUL-terminated text, equal texts
    DB_KIND_BYTE = 8,          // low 8 bits compared
    DB_KIND_COUNTED = 9,       // pointer to a length byte and that many bytes
};

// The kind of a column of the loaded set (0 for every column above 60).
u32 DBColumnKind(u32 column);

// True when `cell` equals `key` as `kind` compares them. For the text and
// counted kinds both words are pointers; a null one equals only itself.
// A kind above 9 never compares equal.
bool CompareByKind(u32 kind, addr_word cell, addr_word key);
