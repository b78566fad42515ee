// Standard bzip2 streams: reads in random pieces, in normal or small memory,
// end like one large read; equal to libbz2 wherever it completes, and on the
// first bytes of a stream that both take past the output cap.
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/decoder_fuzz.h"

// Freed decoder buffers of megabytes would wait in the sanitizer's quarantine;
// under user-mode emulation of 32-bit programs that exhausts the usable
// address space within a few hundred runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

// One read of ours against libbz2: a read never stops with more to come short
// of the cap; where libbz2 completed within the cap the read ends the stream
// with its bytes; where both passed the cap their first bytes agree.
static void CheckAgainstPeer(const fuzzdecoder::Bzip2Result& ours, const fuzzdecoder::Bytes& peer, bool peerComplete,
                             size_t cap) {
    FUZZ_CHECK(ours.status != BZIP2_OK || ours.output.size() > cap);
    if (peerComplete && ours.output.size() <= cap) {
        FUZZ_CHECK(ours.status == BZIP2_STREAM_END);
        FUZZ_CHECK(ours.output == peer);
    }
    if (ours.output.size() > cap && peer.size() > cap)
        FUZZ_CHECK(std::equal(ours.output.begin(), ours.output.begin() + cap, peer.begin()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzdecoder;
    InstallAllocator();
    uint32_t seed = 0;
    if (!TakeSeed(&data, &size, &seed)) return 0;
    const size_t cap = Bzip2Cap(size);
    Bytes peer;
    const bool peerComplete = Bzip2Peer(data, size, &peer, cap);
    // The seed picks the first read: one large read in normal memory, or
    // random pieces in normal or small memory. Where that read ended the
    // stream as libbz2 did within the cap, or passed the cap with it, libbz2
    // holds every other read to the same bytes, so the pieces end like the
    // large read. Otherwise the other read is made too and the two must end
    // alike.
    const auto read = [&](bool pieces) {
        return pieces ? Bzip2Read(data, size, BZIP2_MODE_STANDARD, seed & 1, 0, seed, cap)
                      : Bzip2Read(data, size, BZIP2_MODE_STANDARD, 0, Bzip2WholeRead(cap), 0, cap);
    };
    const bool piecesFirst = (seed & 2) != 0;
    Bzip2Result first = read(piecesFirst);
    CheckAgainstPeer(first, peer, peerComplete, cap);
    const bool pastCap = first.output.size() > cap;
    if ((peerComplete && !pastCap) || (pastCap && peer.size() > cap)) return 0;
    Bzip2Result second = read(!piecesFirst);
    CheckAgainstPeer(second, peer, peerComplete, cap);
    CheckSameEnd(first, second, cap);
    return 0;
}
