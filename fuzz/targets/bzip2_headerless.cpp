// The two headerless bzip2 forms (the first byte picks mode 1 or 2 and the
// memory layout): reads in random pieces end like one large read.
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
    uint32_t mode = (seed & 1) ? BZIP2_MODE_HEADERLESS : BZIP2_MODE_HEADERLESS_RANDOMISED;
    const size_t cap = Bzip2Cap(size);
    Bzip2Result whole = Bzip2Read(data, size, mode, 0, Bzip2WholeRead(cap), 0, cap);
    Bzip2Result pieces = Bzip2Read(data, size, mode, (seed >> 1) & 1, 0, seed, cap);
    CheckSameEnd(whole, pieces, cap);
    return 0;
}
