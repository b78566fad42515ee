// What several benchmarks share: the host allocator, with a memory manager
// behind it, that the library code allocates through, and zlib's deflate of
// a sample as the streams to decode.
#pragma once

#include <cstdint>
#include <vector>

#include "host/decoders/zlib_deflate.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "runtime/memory/host_allocator.h"

// Installed as the host allocator for the life of the benchmark program.
struct BenchHost {
    testhost::TestAllocator allocator;
    testhost::TestMemoryManager memory;
    BenchHost() {
        allocator.SetMemoryManager(&memory);
        SetHostAllocator(&allocator);
    }
};

// zlib's deflate of a sample, as the streams to decode.
using testhost::ZlibDeflate;
