// Whole runs of the inflate adaptor and of the bzip2 reader over a byte
// string, and of their zlib and libbz2 peers, for the decoder fuzz targets
// (built here so the targets touch no decoder class themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/decoders/decoder_driver.h"

namespace testhost {

// Output past this is not produced (a bomb costs only these windows).
const size_t kFuzzMaxOutput = 4u << 20;

// The output cap of a fuzz run over an input of `inputSize` bytes: 32 bytes
// an input byte, at least `least` (by default 256 KB, several turns of a
// 64 KB history) and at most kFuzzMaxOutput. A bomb then costs what its size
// earns, not the largest cap.
inline size_t FuzzOutputCap(size_t inputSize, size_t least = 256u << 10) {
    if (least > kFuzzMaxOutput) least = kFuzzMaxOutput;
    if (inputSize >= kFuzzMaxOutput / 32) return kFuzzMaxOutput;
    return inputSize * 32 > least ? inputSize * 32 : least;
}

// Installs a host allocator once for the process.
void InstallFuzzAllocator();

// The stream through the inflate adaptor, through the windows of `plan`, into
// *result (its output keeps the room it had); stops after the window that
// reaches plan.maxOutput (room for that and one more window is taken).
void InflateThroughWindows(const uint8_t* data, size_t size, bool deflate64, WindowPlan plan, DriveResult* result);
// zlib's inflate (windowBits -15 raw, 15 zlib) into *out, emptied first (its
// room is kept); true when the stream ended properly within `maxOutput`.
// Otherwise *out holds what zlib gave before it stopped: past `maxOutput`
// when it got there.
bool ZlibInflateAll(const uint8_t* data, size_t size, int windowBits, std::vector<uint8_t>* out,
                    size_t maxOutput = kFuzzMaxOutput);

struct Bzip2ReadResult {
    std::vector<uint8_t> output;
    int32_t status = 0;
};
// Reads the stream with BZIP2Unpack in pieces of `piece` bytes (0: random
// from `seed`) until it stops or has passed `maxOutput`.
Bzip2ReadResult Bzip2ReadAll(const uint8_t* data, size_t size, uint32_t mode, uint32_t small, int32_t piece,
                             uint32_t seed, size_t maxOutput = kFuzzMaxOutput);
// libbz2's: true when the stream ended within `maxOutput`; otherwise *out
// holds what it gave before it stopped, past `maxOutput` when it got there.
bool Bzip2PeerAll(const uint8_t* data, size_t size, std::vector<uint8_t>* out, size_t maxOutput = kFuzzMaxOutput);

}  // namespace testhost
