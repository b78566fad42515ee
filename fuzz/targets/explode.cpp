// Fuzz target: the implode decoder. Byte 0 chooses the variant (flag bits 2
// and 4) and, with bit 7, an open-ended size; bytes 1-3 are the declared
// size (little-endian); the rest is the stream. Properties: small random
// windows give the one-window output, the output stays within the method's
// largest expansion of the input, nothing leaks.
#include <cstdint>
#include <cstdio>

#include "../fuzz_check.h"
#include "host/decoders/legacy_zip.h"

namespace {

void Run(uint32_t method, uint32_t flags, const uint8_t* data, size_t size, uint64_t limit, uint64_t expansion) {
    const char* failed = testhost::LegacyFuzzRun(method, flags, data, size, limit, expansion);
    if (failed) std::fprintf(stderr, "property: %s\n", failed);
    FUZZ_CHECK(!failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t flags = data[0] & 6;
    uint64_t limit = (data[0] & 0x80) ? 0x7FFFFFFFFFFFFFFFull : (data[1] | (data[2] << 8) | (data[3] << 16));
    Run(6, flags, data + 4, size - 4, limit, 320);
    return 0;
}
