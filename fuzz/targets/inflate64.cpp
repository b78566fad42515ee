// Deflate64 through the inflate adaptor: random windows and a mid-stream
// Reset give the one-window output.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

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
    FUZZ_CHECK(whole.output == pieces.output);
    FUZZ_CHECK(whole.output == reset.output);
    return 0;
}
