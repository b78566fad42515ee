// The program's vocabulary of container formats: each four-character code
// with the component class of its handler. Fixed data, the same for every
// set; exposed as the container-codes table and used to map the container
// codes a set switches off to handler classes.
#pragma once

#include "runtime/types.h"

struct ContainerCodeEntry {
    u32 code;     // TypeCode: first letter in the highest used byte
    u32 classId;  // component class of the handler
};
static_assert(sizeof(ContainerCodeEntry) == 8, "ContainerCodeEntry layout");

enum : u32 {
    CONTAINER_CODE_ENTRIES = 59,     // entries before the closing {0, 0}
    CONTAINER_CODE_LAST_CLASS = 106, // every walk ends at the entry of this class
};

// 59 entries and a closing {0, 0}. A code may stand more than once (W32X has
// two handler classes).
extern const ContainerCodeEntry ContainerCodeTable[CONTAINER_CODE_ENTRIES + 1];

// The class of the first entry whose code is `code`; false when none is.
bool ContainerClassOf(u32 code, u32* classId);
