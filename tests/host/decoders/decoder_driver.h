// Drives any IDecoder the way the content streams do: windows offered one
// after the other from the decoder's output position, a partly filled window
// taken as the end. Window plans: fixed sizes (1 byte, 32 KB, ...) or random
// sizes, or a size chosen per window, with an optional Reset after some
// windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "codecs/decoder.h"

namespace testhost {

// Appends `length` bytes to `out` by memcpy: a sanitized vector insert moves
// its bytes through the runtime's byte-at-a-time memmove, which dominates a
// run that decodes megabytes.
inline void AppendBytes(std::vector<uint8_t>* out, const uint8_t* bytes, size_t length) {
    if (!length) return;
    const size_t at = out->size();
    out->resize(at + length);
    std::memcpy(out->data() + at, bytes, length);
}

struct WindowPlan {
    uint32_t size = 32768;       // 1..65535; 0: random sizes 1..maxRandom
    uint32_t maxRandom = 65535;
    uint32_t seed = 1;
    size_t resetAfter = 0;       // windows before one Reset (0: none); decoding restarts at 0
    size_t maxOutput = 64u << 20;  // stop there (a bomb guard)
    size_t reserve = 0;            // output room taken up front (spares the regrowth copies)
    // When set, the output is built in this vector's storage (emptied first):
    // a caller that hands the last output back here runs on room it holds
    // already instead of megabytes taken afresh for every run.
    std::vector<uint8_t>* room = nullptr;
    uint64_t limit = 0x7FFFFFFFFFFFFFFFull;  // the window's limit field
    // When set, window n (counted from the first) is sizes(n) long, held to
    // 1..65535; size and the random sizes are then unused.
    std::function<uint32_t(uint32_t)> sizes;
};

struct DriveResult {
    std::vector<uint8_t> output;
    size_t windows = 0;      // Decode calls
    bool allTrue = true;     // every Decode answered true
    bool resetTrue = true;   // the Reset answered true
    bool lastPartial = false;  // the last window was left partly filled (the stream's end)
};

DriveResult DriveDecoder(IDecoder* decoder, const WindowPlan& plan);
// The same into *result, whose output keeps the room it has: a caller that
// drives many streams (a fuzz target) maps no new blocks for each.
void DriveDecoder(IDecoder* decoder, const WindowPlan& plan, DriveResult* result);

// The plans every decoder test runs: 1-byte windows (for outputs up to
// `oneByteLimit`), 32 KB, random sizes, and 32 KB with a Reset after three
// windows.
std::vector<WindowPlan> StandardPlans(size_t outputSize, size_t oneByteLimit = 300000);

// The decoder's output through windows of windowLength(n) bytes carrying
// `limit`, until a window is left partly filled or `cap` bytes were
// delivered; *calls: the Decode calls made.
std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit,
                                  const std::function<uint32_t(uint32_t)>& windowLength,
                                  uint64_t cap = 1u << 24, uint32_t* calls = nullptr);
// One window size throughout.
std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit, uint32_t windowLength,
                                  uint64_t cap = 1u << 24);

}  // namespace testhost
