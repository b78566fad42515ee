// Drives any IDecoder the way the content streams do: windows offered one
// after the other from the decoder's output position, a partly filled window
// taken as the end. Window plans: fixed sizes (1 byte, 32 KB, ...) or random
// sizes, with an optional Reset after some windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/decoder.h"

namespace testhost {

struct WindowPlan {
    uint32_t size = 32768;       // 1..65535; 0: random sizes 1..maxRandom
    uint32_t maxRandom = 65535;
    uint32_t seed = 1;
    size_t resetAfter = 0;       // windows before one Reset (0: none); decoding restarts at 0
    size_t maxOutput = 64u << 20;  // stop there (a bomb guard)
    uint64_t limit = 0x7FFFFFFFFFFFFFFFull;  // the window's limit field
};

struct DriveResult {
    std::vector<uint8_t> output;
    size_t windows = 0;      // Decode calls
    bool allTrue = true;     // every Decode answered true
    bool resetTrue = true;   // the Reset answered true
    bool lastPartial = false;  // the last window was left partly filled (the stream's end)
};

DriveResult DriveDecoder(IDecoder* decoder, const WindowPlan& plan);

// The plans every decoder test runs: 1-byte windows (for outputs up to
// `oneByteLimit`), 32 KB, random sizes, and 32 KB with a Reset after three
// windows.
std::vector<WindowPlan> StandardPlans(size_t outputSize, size_t oneByteLimit = 300000);

}  // namespace testhost
