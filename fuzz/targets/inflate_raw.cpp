// Raw deflate through the inflate adaptor: random windows and a mid-stream
// Reset give the one-window output, and zlib's where zlib completes.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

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
    FUZZ_CHECK(whole.output == pieces.output);
    FUZZ_CHECK(whole.output == reset.output);
    Bytes peer;
    if (ZlibInflate(data, size, -15, &peer) && whole.output.size() < kMaxOutput) FUZZ_CHECK(whole.output == peer);
    return 0;
}
