// Shared by the legacy zip decoder targets: a checked run of the test host's
// property run, and the declared size the targets read from their first bytes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_check.h"
#include "host/decoders/legacy_zip.h"

namespace fuzzlegacy {

// Runs the decoder of `method` over the stream; a failed property is named
// on stderr before the check stops the run.
inline void Run(uint32_t method, uint32_t flags, const uint8_t* data, size_t size, uint64_t limit,
                uint64_t expansion) {
    const char* failed = testhost::LegacyFuzzRun(method, flags, data, size, limit, expansion);
    if (failed) std::fprintf(stderr, "property: %s\n", failed);
    FUZZ_CHECK(!failed);
}

// The declared size: bytes 1-3 (little-endian), or open-ended where bit 7 of
// byte 0 is set. The input holds four bytes at least.
inline uint64_t DeclaredSize(const uint8_t* data) {
    return (data[0] & 0x80) ? 0x7FFFFFFFFFFFFFFFull : (data[1] | (data[2] << 8) | (data[3] << 16));
}

}  // namespace fuzzlegacy
