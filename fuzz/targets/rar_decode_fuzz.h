// Shared by the RAR decoder targets: the run their first four bytes pick
// (bits 5-7 of byte 0 the output window, bytes 1-3 the unpacked size) and the
// check that the cache holds what a run delivered.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_rar_decode.h"

namespace fuzzrar {

const u32 kWindows[8] = {65535, 4096, 1, 333, 0, 32768, 65535, 4096};

// What the input holds past its first byte's own flags.
struct Input {
    u32 window;
    u32 unpacked;  // at most 256 KB, 16 KB through the small windows
    std::vector<u8> packed;
};

// The input holds four bytes at least.
inline Input ReadInput(const uint8_t* data, size_t size) {
    Input input;
    input.window = kWindows[data[0] >> 5];
    input.unpacked = (data[1] | (data[2] << 8) | (static_cast<u32>(data[3]) << 16)) & 0x3FFFF;
    if (input.window && input.window < 4096) input.unpacked &= 0x3FFF;
    input.packed.assign(data + 4, data + size);
    return input;
}

// The bytes the cache holds for the run, which are the run's own where it
// went through a window.
inline std::vector<u8> CachedOutput(GenCache& cache, const Run& run, u32 window) {
    std::vector<u8> cached(run.position);
    u32 offset = 0, length = run.position;
    if (length) FUZZ_CHECK(cache.Lookup(&offset, &length, cached.data()));
    if (window) FUZZ_CHECK(cached == run.output);
    return cached;
}

}  // namespace fuzzrar
