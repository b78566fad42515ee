// Raw deflate through the inflate adaptor: the windows the seed byte chooses,
// with or without a mid-stream Reset, give the one-window output, and that is
// zlib's where zlib completes (on the first bytes of a stream that both take
// past the output cap).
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
    const InflateRuns& runs = InflateTwoWays(data, size, false, seed);
    const Bytes* peer = nullptr;
    const bool peerComplete = ZlibInflate(data, size, -15, &peer, runs.cap);
    CheckPeer(runs.whole.output, *peer, peerComplete, runs.cap);
    return 0;
}
