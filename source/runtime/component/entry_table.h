// The one exported object: the host's door into the library.
#pragma once

#include "runtime/memory/host_allocator.h"
#include "runtime/types.h"

// Compiled callers reach these fields by offset, so their order must not change.
struct EntryTable {
    const char* (*GetBuildTag)();
    u32 (*GetClassObject)(u32 classNumber, u32 interfaceNumber, void** out);
    u32 (*GetVersionNumber)();
    u32 (*GetRevisionNumber)();
    void (*SetHostAllocator)(IHostAllocator* allocator);
    // Null in func_table.
    void* terminator;
};

// Five function pointers and the terminator make six words: 24 bytes with four-byte pointers.
HOST_LAYOUT_ASSERT(sizeof(EntryTable) == 24, "func_table is six words");

extern "C" const EntryTable func_table;

const char* GetBuildTag();
u32 GetClassObject(u32 classNumber, u32 interfaceNumber, void** out);
u32 GetVersionNumber();
u32 GetRevisionNumber();
