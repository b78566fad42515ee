// zlib-wrapped deflate as the readers take it: the two header bytes checked
// and skipped, the rest inflated raw through one window and through the
// windows the header chooses; equal to zlib wherever zlib completes, and on
// the first bytes of a stream that both take past the output cap.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

// Freed decoder buffers of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzdecoder;
    InstallAllocator();
    if (size < 2) return 0;
    uint32_t cmf = data[0], flg = data[1];
    bool headerOk = (cmf & 15) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
    const size_t cap = InflateCap(size - 2, false);
    const Bytes* peer = nullptr;
    const bool peerComplete = ZlibInflate(data, size, 15, &peer, cap);
    if (!headerOk) {
        FUZZ_CHECK(!peerComplete);
        return 0;
    }
    // The header's level (FLEVEL) picks the kind of windows of the second
    // run and its window size (CINFO) the rest of the plan (SeedPlan).
    const uint32_t level = flg >> 6, info = cmf >> 4;
    const InflateRuns& runs = InflateTwoWays(data + 2, size - 2, false, level | info << 2 | info << 5);
    CheckPeer(runs.whole.output, *peer, peerComplete, cap);
    return 0;
}
