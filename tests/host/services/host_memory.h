// The host's memory manager with an allocator drawing on it, for a run that
// checks that the library leaves nothing behind in either.
#pragma once

#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"

namespace testhost {

struct HostMemory {
    HostMemory() { allocator.SetMemoryManager(&manager); }
    bool Empty() const { return allocator.LiveBlocks() == 0 && manager.LiveBlocks() == 0; }

    TestMemoryManager manager;
    TestAllocator allocator;
};

}  // namespace testhost
