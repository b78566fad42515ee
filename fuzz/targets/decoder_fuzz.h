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
// An inflate run's: about four turns of the decoder's history (32 KB, 64 KB
// for Deflate64), so a run flushes the window inside blocks and between them
// several times; more for a larger input (FuzzOutputCap).
inline size_t InflateCap(size_t size, bool deflate64) {
    return testhost::FuzzOutputCap(size, deflate64 ? (256u << 10) : (128u << 10));
}
// A bzip2 run's: 32 bytes an input byte, at least 64 KB. Ordinary streams
// expand far less and are compared whole; a bomb (runs expand up to 52
// times, and a few bytes of run codes fill a whole block) is compared on its
// first bytes, which costs its block's tables but not its megabytes.
inline size_t Bzip2Cap(size_t size) { return testhost::FuzzOutputCap(size, 64u << 10); }
// The one large read of a bzip2 run: one byte past the cap, so a stream that
// goes on past the cap shows it in the one read.
inline int32_t Bzip2WholeRead(size_t cap) { return static_cast<int32_t>(cap + 1); }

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
// The window sizes of one run, chosen by a seed byte:
//   bits 0-1: 0 random sizes 1..65535; 1 random sizes 1..4096 (the decoder
//             pauses inside nearly every flush); 2 one size throughout,
//             kFixedWindows[bits 5-7]; 3 a tiny window (1..16 bytes) and a
//             large one (32 KB..64 KB) by turns.
//   bit 2:    a Reset after 1 + bits 3-4 windows: decoding starts again from
//             the stream's start, and the output is what follows the Reset.
// The random sizes come from the byte, so the plan is the byte's alone.
const uint32_t kFixedWindows[8] = {4096, 32768, 65535, 16384, 32767, 1000, 65534, 257};
inline testhost::WindowPlan SeedPlan(uint32_t seed, size_t cap) {
    testhost::WindowPlan plan;
    plan.seed = seed;
    plan.maxOutput = cap;
    switch (seed & 3) {
        case 0:
            plan.size = 0;
            break;
        case 1:
            plan.size = 0;
            plan.maxRandom = 4096;
            break;
        case 2:
            plan.size = kFixedWindows[(seed >> 5) & 7];
            break;
        default:
            plan.sizes = [seed](uint32_t n) {
                uint32_t h = (n + 1) * 2654435761u ^ (seed + 1) * 40503u;
                h ^= h >> 15;
                h *= 2246822519u;
                h ^= h >> 13;
                return n % 2 ? 32768 + h % 32768 : 1 + h % 16;
            };
            break;
    }
    if (seed & 4) plan.resetAfter = 1 + ((seed >> 3) & 3);
    return plan;
}
// The two runs of an inflate target over one stream: through one window of
// 65535 bytes, and through the windows `seed` chooses (SeedPlan). Both run
// to their end, and they agree. The outputs live on from input to input with
// their room, so an input maps no new blocks for them.
struct InflateRuns {
    size_t cap = 0;
    testhost::DriveResult whole;
    testhost::DriveResult seeded;
};
inline const InflateRuns& InflateTwoWays(const uint8_t* data, size_t size, bool deflate64, uint32_t seed) {
    static InflateRuns runs;
    runs.cap = InflateCap(size, deflate64);
    testhost::WindowPlan whole;
    whole.size = 65535;
    whole.maxOutput = runs.cap;
    testhost::InflateThroughWindows(data, size, deflate64, whole, &runs.whole);
    testhost::InflateThroughWindows(data, size, deflate64, SeedPlan(seed, runs.cap), &runs.seeded);
    FUZZ_CHECK(runs.whole.allTrue && runs.seeded.allTrue && runs.seeded.resetTrue);
    FUZZ_CHECK(SameOutput(runs.whole.output, runs.seeded.output, runs.cap));
    return runs;
}
// zlib's output over the stream, in a buffer that lives on from input to
// input; true where zlib completed within `cap`.
inline bool ZlibInflate(const uint8_t* data, size_t size, int windowBits, const Bytes** out, size_t cap) {
    static Bytes peer;
    *out = &peer;
    return testhost::ZlibInflateAll(data, size, windowBits, &peer, cap);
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
