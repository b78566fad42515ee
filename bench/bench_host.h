// What several benchmarks share: the host allocator, with a memory manager
// behind it, that the library code allocates through, and zlib's deflate of
// a sample as the streams to decode.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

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

// zlib's deflate of `data` at `level`; `windowBits` as deflateInit2 takes it
// (-15 raw deflate, 15 a zlib stream, 31 a gzip member).
inline std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& data, int level, int windowBits, int memLevel) {
    std::vector<uint8_t> out;
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
