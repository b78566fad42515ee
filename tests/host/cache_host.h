// The host side a page cache needs: an allocator installed in the library
// whose memory manager is a counting heap double.
#pragma once

#include <cstdint>
#include <vector>

#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"

namespace testhost {

struct CacheHost {
    TestAllocator allocator;
    TestMemoryManager memory;
    ScopedAllocator scoped{&allocator};

    CacheHost() { allocator.SetMemoryManager(&memory); }
};

// Bytes that differ from page to page and position to position.
inline std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace testhost
