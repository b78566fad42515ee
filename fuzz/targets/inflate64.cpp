// Deflate64 through the inflate adaptor: the windows the seed byte chooses,
// with or without a mid-stream Reset, give the one-window output.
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
    InflateTwoWays(data, size, true, seed);
    return 0;
}
