// Fuzz target: the shrink decoder over the whole input (it ignores the
// declared size). Properties: small random windows give the one-window
// output, each code expands to at most 8192 bytes, nothing leaks.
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
    Run(1, 0, data, size, 0, 8 * 8192 / 9 + 1);
    return 0;
}
