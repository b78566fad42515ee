// Deflate64 through the inflate adaptor: random windows and a mid-stream
// Reset give the one-window output.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

// Freed decoder buffers of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzdecoder;
    InstallAllocator();
    uint32_t seed = 0;
    if (!TakeSeed(&data, &size, &seed)) return 0;
    const InflateRuns runs = InflateThreeWays(data, size, true, seed);
    FUZZ_CHECK(SameOutput(runs.whole.output, runs.reset.output, runs.cap));
    return 0;
}
