// What several benchmarks share: the host allocator, with a memory manager
// behind it, that the library code allocates through, and zlib's deflate of
// a sample as the streams to decode.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "host/decoders/zlib_deflate.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "runtime/memory/host_allocator.h"

// Installed as the host allocator for the life of the benchmark program.
//
// The heap is held as a scanner that has run a while holds it: the C
// library neither gives the top of its heap back to the system nor maps
// blocks of its own below 16 MB. Without that, whether a run of opens and
// closes pays for fresh pages each time depends on the sizes freed earlier
// in the process (freeing a mapped block raises both limits): a container
// over 1.5 members (64 KB windows) would pay it on every walk while one over
// 2.0 members (1 MB windows) would not, and the container figures would
// measure the C library's heap trimming rather than the container.
struct BenchHost {
    testhost::TestAllocator allocator;
    testhost::TestMemoryManager memory;
    BenchHost() {
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        allocator.SetMemoryManager(&memory);
        SetHostAllocator(&allocator);
    }
};

// zlib's deflate of a sample, as the streams to decode.
using testhost::ZlibDeflate;
