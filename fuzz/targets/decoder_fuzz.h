// Shared by the decoder fuzz targets: the runs live in the test host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/bzip2/bzip2_unpack.h"
#include "host/decoders/decoder_runs.h"

namespace fuzzdecoder {

typedef std::vector<uint8_t> Bytes;
const size_t kMaxOutput = testhost::kFuzzMaxOutput;
typedef testhost::Bzip2ReadResult Bzip2Result;

inline void InstallAllocator() { testhost::InstallFuzzAllocator(); }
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
inline bool ZlibInflate(const uint8_t* data, size_t size, int windowBits, Bytes* out) {
    return testhost::ZlibInflateAll(data, size, windowBits, out);
}
inline Bzip2Result Bzip2Read(const uint8_t* data, size_t size, uint32_t mode, uint32_t small, int32_t piece,
                             uint32_t seed) {
    return testhost::Bzip2ReadAll(data, size, mode, small, piece, seed);
}
inline bool Bzip2Peer(const uint8_t* data, size_t size, Bytes* out) { return testhost::Bzip2PeerAll(data, size, out); }

}  // namespace fuzzdecoder
