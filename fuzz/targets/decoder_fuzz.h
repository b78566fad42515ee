// Shared by the decoder fuzz targets: the runs live in the test host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/deflate/zip_inflate.h"
#include "fuzz/fuzz_check.h"
#include "host/decoders/decoder_runs.h"

namespace fuzzdecoder {

typedef std::vector<uint8_t> Bytes;
typedef testhost::Bzip2ReadResult Bzip2Result;

// The output a run over `size` input bytes may reach (see FuzzOutputCap).
inline size_t OutputCap(size_t size) { return testhost::FuzzOutputCap(size); }
// An inflate run's: room for more than ten flushes of the decoder's history
// (32 KB, 64 KB for Deflate64) inside one block, which the decoder counts.
inline size_t InflateCap(size_t size, bool deflate64) {
    return testhost::FuzzOutputCap(size, deflate64 ? (1u << 20) : (512u << 10));
}
// A bzip2 run's: room for a whole block of the largest size (900 KB before
// its runs are expanded), so every block's end is reached in the first.
inline size_t Bzip2Cap(size_t size) { return testhost::FuzzOutputCap(size, 1u << 20); }

inline void InstallAllocator() { testhost::InstallFuzzAllocator(); }
// SCANCORE_INFLATE_NARROW=1 (the narrow replays of a 64-bit build) decodes
// with the 32-bit build's inflate loop.
inline const bool kInflateNarrowLoop = [] {
    const char* narrow = getenv("SCANCORE_INFLATE_NARROW");
    const bool on = narrow && narrow[0] == '1';
    if (on) InflateUseNarrowLoop(true);
    return on;
}();
// The input's first byte seeds the run; the stream is the rest. False for an
// empty input.
inline bool TakeSeed(const uint8_t** data, size_t* size, uint32_t* seed) {
    if (*size < 1) return false;
    *seed = (*data)[0];
    ++*data;
    --*size;
    return true;
}
inline testhost::DriveResult Inflate(const uint8_t* data, size_t size, bool deflate64, uint32_t window, uint32_t seed,
                                     size_t cap, size_t resetAfter = 0) {
    return testhost::InflateThroughWindows(data, size, deflate64, window, seed, resetAfter, cap);
}
// Two runs of one stream through different windows give the same bytes. A run
// stops after the window that takes it to `cap` or past, so where both
// reached the cap they agree on the bytes both have; where either stopped
// short of it, they agree throughout.
inline bool SameOutput(const Bytes& a, const Bytes& b, size_t cap) {
    if (a.size() < cap || b.size() < cap) return a == b;
    const size_t common = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + common, b.begin());
}
// Our output against a peer's over the same stream with the same cap. Where
// the peer completed within the cap and ours stopped short of it, the two
// are equal. Where both passed the cap (the peer without an error before
// it), they agree on the first `cap` bytes: a bomb is compared as far as the
// runs went.
inline void CheckPeer(const Bytes& ours, const Bytes& peer, bool peerComplete, size_t cap) {
    if (peerComplete && ours.size() < cap) FUZZ_CHECK(ours == peer);
    if (ours.size() >= cap && peer.size() >= cap) FUZZ_CHECK(std::equal(ours.begin(), ours.begin() + cap, peer.begin()));
}
// The three runs of an inflate target over one stream: through one window,
// through random windows, and through 4 KB windows with a Reset after the
// second. All three run to their end, and the first two agree.
struct InflateRuns {
    size_t cap = 0;
    testhost::DriveResult whole;
    testhost::DriveResult pieces;
    testhost::DriveResult reset;
};
inline InflateRuns InflateThreeWays(const uint8_t* data, size_t size, bool deflate64, uint32_t seed) {
    InflateRuns runs;
    runs.cap = InflateCap(size, deflate64);
    runs.whole = Inflate(data, size, deflate64, 65535, 0, runs.cap);
    runs.pieces = Inflate(data, size, deflate64, 0, seed, runs.cap);
    runs.reset = Inflate(data, size, deflate64, 4096, 0, runs.cap, 2);
    FUZZ_CHECK(runs.whole.allTrue && runs.pieces.allTrue && runs.reset.allTrue && runs.reset.resetTrue);
    FUZZ_CHECK(SameOutput(runs.whole.output, runs.pieces.output, runs.cap));
    return runs;
}
inline bool ZlibInflate(const uint8_t* data, size_t size, int windowBits, Bytes* out, size_t cap) {
    return testhost::ZlibInflateAll(data, size, windowBits, out, cap);
}
inline Bzip2Result Bzip2Read(const uint8_t* data, size_t size, uint32_t mode, uint32_t small, int32_t piece,
                             uint32_t seed, size_t cap) {
    return testhost::Bzip2ReadAll(data, size, mode, small, piece, seed, cap);
}
// A bzip2 stream read whole and in pieces ends alike wherever neither read
// passed `cap`, with the same bytes where it reached the stream's end; where
// both passed it, their first `cap` bytes are the same.
inline void CheckSameEnd(const Bzip2Result& whole, const Bzip2Result& pieces, size_t cap) {
    if (whole.output.size() <= cap && pieces.output.size() <= cap) {
        FUZZ_CHECK(whole.status == pieces.status);
        if (whole.status == BZIP2_STREAM_END) FUZZ_CHECK(whole.output == pieces.output);
    } else if (whole.output.size() > cap && pieces.output.size() > cap) {
        FUZZ_CHECK(std::equal(whole.output.begin(), whole.output.begin() + cap, pieces.output.begin()));
    }
}
inline bool Bzip2Peer(const uint8_t* data, size_t size, Bytes* out, size_t cap) {
    return testhost::Bzip2PeerAll(data, size, out, cap);
}

}  // namespace fuzzdecoder
