// The slot order of a memory manager as the library and the host call it.
// Slots 0 and 1 are the destructors; the operations follow from slot 2.
#pragma once

#include "runtime/types.h"

class IMemoryManager {
public:
    virtual ~IMemoryManager() {}
    virtual void* Allocate(u32 size) = 0;                // slot 2
    // Kind 0 is the usage limit in bytes; other kinds answer false.
    virtual bool GetLimit(u32 kind, u32* out) = 0;       // slot 3
    // Kind 0 sets the usage limit in bytes; other kinds are ignored.
    virtual void SetLimit(u32 kind, u32 bytes) = 0;      // slot 4
    virtual u32 GetUsage() = 0;                          // slot 5
    virtual void Free(void* block) = 0;                  // slot 6
    virtual void Trim() = 0;                             // slot 7
    virtual bool IsValid() = 0;                          // slot 8
};
