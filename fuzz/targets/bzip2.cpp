// Standard bzip2 streams: reads in random pieces, in normal or small memory,
// end like one large read; equal to libbz2 wherever it completes, and on the
// first bytes of a stream that both take past the output cap.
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
    const size_t cap = Bzip2Cap(size);
    Bzip2Result whole = Bzip2Read(data, size, BZIP2_MODE_STANDARD, 0, 1 << 20, 0, cap);
    Bzip2Result pieces = Bzip2Read(data, size, BZIP2_MODE_STANDARD, seed & 1, 0, seed, cap);
    FUZZ_CHECK(whole.status != BZIP2_OK || whole.output.size() > cap);
    CheckSameEnd(whole, pieces, cap);
    Bytes peer;
    const bool peerComplete = Bzip2Peer(data, size, &peer, cap);
    if (peerComplete && whole.output.size() <= cap) {
        FUZZ_CHECK(whole.status == BZIP2_STREAM_END);
        FUZZ_CHECK(whole.output == peer);
    }
    if (whole.output.size() > cap && peer.size() > cap)
        FUZZ_CHECK(std::equal(whole.output.begin(), whole.output.begin() + cap, peer.begin()));
    return 0;
}
