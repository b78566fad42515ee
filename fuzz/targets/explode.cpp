// Fuzz target: the implode decoder. Byte 0 chooses the variant (flag bits 2
// and 4) and, with bit 7, an open-ended size; bytes 1-3 are the declared
// size (little-endian); the rest is the stream. Properties: small random
// windows give the one-window output, the output stays within the method's
// largest expansion of the input, nothing leaks.
#include <cstdint>

#include "fuzz/targets/legacy_zip_fuzz.h"

using fuzzlegacy::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t flags = data[0] & 6;
    uint64_t limit = fuzzlegacy::DeclaredSize(data);
    Run(6, flags, data + 4, size - 4, limit, 320);
    return 0;
}
