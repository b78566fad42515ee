// What the targets that read scanned objects share: a host allocator with a
// memory manager (the page caches need one), a check that a run gives back
// what it took, and a checked read.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "host/cache_host.h"
#include "host/services/kept_blocks.h"
#include "scanaccess/objects/scan_object_interface.h"

// The host a scanned-object target runs on: the allocator and memory manager
// of a page cache, installed for the life of the target, and a check that a
// run gives back every block it took through either.
struct FuzzScanHost : testhost::CacheHost {
    // Large blocks an input gives back (decoder windows, models) are kept
    // for the next input instead of going back to the heap (KeptBlocks).
    void KeepLargeBlocks() {
        allocator.KeepBlocksIn(&testhost::FuzzKeptBlocks());
        memory.KeepBlocksIn(&testhost::FuzzKeptBlocks());
    }
    template <typename Run>
    void RunReturningBlocks(const Run& run) {
        const long blocks = allocator.LiveBlocks();
        const long pages = memory.LiveBlocks();
        run();
        FUZZ_CHECK(allocator.LiveBlocks() == blocks);
        FUZZ_CHECK(memory.LiveBlocks() == pages);
    }
};

// Reads `count` bytes at `offset`; the read must succeed and never claim more
// than was asked. Answers the bytes delivered.
inline std::vector<uint8_t> FuzzReadAt(IScanObject* object, uint64_t offset, uint64_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    uint64_t done = 0;
    FUZZ_CHECK(object->Read(offset, out.data(), count, &done));
    FUZZ_CHECK(done <= count);
    out.resize(static_cast<size_t>(done));
    return out;
}
