// Deflate64 through the inflate adaptor: random windows give the
// one-window output; a mid-stream Reset runs cleanly.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

// Freed decoder buffers of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzdecoder;
    InstallAllocator();
    if (size < 1) return 0;
    uint32_t seed = data[0];
    ++data;
    --size;
    testhost::DriveResult whole = Inflate(data, size, true, 65535, 0);
    testhost::DriveResult pieces = Inflate(data, size, true, 0, seed);
    testhost::DriveResult reset = Inflate(data, size, true, 4096, 0, 2);
    FUZZ_CHECK(whole.allTrue && pieces.allTrue && reset.allTrue && reset.resetTrue);
    FUZZ_CHECK(SameOutput(whole.output, pieces.output));
    // After a Reset, distances before the stream's start read what the window
    // kept: only streams that never do so decode as fresh, so the Reset run
    // is checked for soundness, not for equality.
    FUZZ_CHECK(reset.output.size() <= kMaxOutput + 65535);
    return 0;
}
