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
const size_t kMaxOutput = testhost::kFuzzMaxOutput;
typedef testhost::Bzip2ReadResult Bzip2Result;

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
                                     size_t resetAfter = 0) {
    return testhost::InflateThroughWindows(data, size, deflate64, window, seed, resetAfter);
}
// Two runs of one stream through different windows give the same bytes. A run
// stops after the window that takes it to kMaxOutput or past, so where both
// reached the cap they agree on the bytes both have; where either stopped
// short of it, they agree throughout.
inline bool SameOutput(const Bytes& a, const Bytes& b) {
    if (a.size() < kMaxOutput || b.size() < kMaxOutput) return a == b;
    const size_t common = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + common, b.begin());
}
// The three runs of an inflate target over one stream: through one window,
// through random windows, and through 4 KB windows with a Reset after the
// second. All three run to their end, and the first two agree.
struct InflateRuns {
    testhost::DriveResult whole;
    testhost::DriveResult pieces;
    testhost::DriveResult reset;
};
inline InflateRuns InflateThreeWays(const uint8_t* data, size_t size, bool deflate64, uint32_t seed) {
    InflateRuns runs;
    runs.whole = Inflate(data, size, deflate64, 65535, 0);
    runs.pieces = Inflate(data, size, deflate64, 0, seed);
    runs.reset = Inflate(data, size, deflate64, 4096, 0, 2);
    FUZZ_CHECK(runs.whole.allTrue && runs.pieces.allTrue && runs.reset.allTrue && runs.reset.resetTrue);
    FUZZ_CHECK(SameOutput(runs.whole.output, runs.pieces.output));
    return runs;
}
inline bool ZlibInflate(const uint8_t* data, size_t size, int windowBits, Bytes* out) {
    return testhost::ZlibInflateAll(data, size, windowBits, out);
}
inline Bzip2Result Bzip2Read(const uint8_t* data, size_t size, uint32_t mode, uint32_t small, int32_t piece,
                             uint32_t seed) {
    return testhost::Bzip2ReadAll(data, size, mode, small, piece, seed);
}
// A bzip2 stream read whole and in pieces ends alike wherever neither read
// passed kMaxOutput, with the same bytes where it reached the stream's end.
inline void CheckSameEnd(const Bzip2Result& whole, const Bzip2Result& pieces) {
    if (whole.output.size() <= kMaxOutput && pieces.output.size() <= kMaxOutput) {
        FUZZ_CHECK(whole.status == pieces.status);
        if (whole.status == BZIP2_STREAM_END) FUZZ_CHECK(whole.output == pieces.output);
    }
}
inline bool Bzip2Peer(const uint8_t* data, size_t size, Bytes* out) { return testhost::Bzip2PeerAll(data, size, out); }

}  // namespace fuzzdecoder
