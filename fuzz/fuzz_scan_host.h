// What the targets that read scanned objects share: a host allocator with a
// memory manager (the page caches need one), a check that a run gives back
// what it took, and a checked read.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "host/test_allocator.h"
#include "host/test_memory_manager.h"
#include "runtime/host_allocator.h"
#include "scanaccess/scan_object_interface.h"

// Runs `run` and checks that it gave back every block it took from the host,
// through the allocator and through its memory manager.
template <typename Run>
void FuzzRunReturningBlocks(testhost::TestAllocator& allocator, testhost::TestMemoryManager& memory,
                            const Run& run) {
    const long blocks = allocator.LiveBlocks();
    const long pages = memory.LiveBlocks();
    run();
    FUZZ_CHECK(allocator.LiveBlocks() == blocks);
    FUZZ_CHECK(memory.LiveBlocks() == pages);
}

struct FuzzScanHost {
    testhost::TestAllocator allocator;
    testhost::TestMemoryManager memory;
    FuzzScanHost() {
        allocator.SetMemoryManager(&memory);
        SetHostAllocator(&allocator);
    }

    template <typename Run>
    void RunReturningBlocks(const Run& run) {
        FuzzRunReturningBlocks(allocator, memory, run);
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
