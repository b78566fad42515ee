// Real data for decoder tests and benchmarks: i386 libraries and text files of
// the build machine, concatenated in a fixed order, and synthetic inputs with
// the shapes compressors treat specially.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhost {

// About `size` bytes alternating between i386 shared libraries and text
// (headers, licences); the same bytes on every call on one machine.
std::vector<uint8_t> RealSample(size_t size);
// Text only.
std::vector<uint8_t> TextSample(size_t size);
// Named synthetic shapes: empty, one byte, long runs, random bytes, a short
// pattern repeated, and a block whose repeats lie farther back than 32 KB.
struct SyntheticInput {
    const char* name;
    std::vector<uint8_t> bytes;
};
std::vector<SyntheticInput> SyntheticInputs();

}  // namespace testhost
