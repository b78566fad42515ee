// Fuzz target: the reduce decoder. Byte 0 chooses the method (2 + its low
// two bits) and, with bit 7, an open-ended size; bytes 1-3 are the declared
// size (little-endian); the rest is the stream. Properties: small random
// windows give the one-window output, the output stays within the method's
// largest expansion of the input, nothing leaks.
#include <cstdint>

#include "fuzz/targets/legacy_zip_fuzz.h"

using fuzzlegacy::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t method = 2 + (data[0] & 3);
    uint64_t limit = fuzzlegacy::DeclaredSize(data);
    Run(method, 0, data + 4, size - 4, limit, 520);
    return 0;
}
