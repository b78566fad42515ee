// The slot order of a memory manager as the library and the host call it.
// Slots 0 and 1 are the destructors; the operations follow from slot 2.
#pragma once

#include "runtime/types.h"

class IMemoryManager {
public:
    virtual ~IMemoryManager() {}
    virtual void* Allocate(u32 size) = 0;     // slot 2
    virtual u32 GetLimit() = 0;                // slot 3
    virtual void SetLimit(u32 limit) = 0;      // slot 4
    virtual u32 GetUsage() = 0;                // slot 5
    virtual void Free(void* block) = 0;        // slot 6
    virtual void Trim() = 0;                   // slot 7
    virtual bool IsValid() = 0;                // slot 8
};
