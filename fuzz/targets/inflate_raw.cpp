// Raw deflate through the inflate adaptor: random windows give the
// one-window output; where zlib completes, so does a mid-stream Reset, and
// both equal zlib's.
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
    testhost::DriveResult whole = Inflate(data, size, false, 65535, 0);
    testhost::DriveResult pieces = Inflate(data, size, false, 0, seed);
    testhost::DriveResult reset = Inflate(data, size, false, 4096, 0, 2);
    FUZZ_CHECK(whole.allTrue && pieces.allTrue && reset.allTrue && reset.resetTrue);
    FUZZ_CHECK(SameOutput(whole.output, pieces.output));
    Bytes peer;
    if (ZlibInflate(data, size, -15, &peer) && whole.output.size() < kMaxOutput) {
        FUZZ_CHECK(whole.output == peer);
        // A stream zlib accepts reads nothing before its start, so the
        // bytes a Reset leaves in the window cannot show.
        FUZZ_CHECK(whole.output == reset.output);
    }
    return 0;
}
