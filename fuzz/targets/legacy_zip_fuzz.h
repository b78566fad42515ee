// Shared by the shrink, reduce and implode fuzz targets: decodes one stream
// through its adaptor with large windows and again with small random ones,
// and checks that both give the same bytes within the method's bound.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "../fuzz_check.h"
#include "host/legacy_member.h"
#include "host/legacy_zip.h"
#include "host/test_allocator.h"

namespace legacyfuzz {

// Output beyond this is not compared (the decoders themselves stop at the
// end of their input).
const uint64_t kCap = 1u << 18;

inline void Check(uint32_t method, uint32_t flags, const uint8_t* data, size_t size, uint64_t limit,
                  uint64_t bytesPerInputByte) {
    static testhost::TestAllocator* allocator = new testhost::TestAllocator;
    testhost::ScopedAllocator scoped(allocator);
    long live = allocator->LiveBlocks();
    std::vector<uint8_t> stream(data, data + size);
    std::vector<uint8_t> whole;
    {
        testhost::LegacyMember member(method, flags, stream);
        FUZZ_CHECK(member.Opened());
        whole = testhost::DrainDecoder(member.Decoder(), limit, 65535, kCap);
    }
    // The bound of the method's largest expansion per input byte (plus the
    // last copy of a stream whose bits run out inside it).
    FUZZ_CHECK(whole.size() <= (size + 8) * bytesPerInputByte + 400);
    uint32_t seed = 0;
    for (size_t i = 0; i < size && i < 64; ++i) seed = seed * 31 + data[i];
    std::mt19937 random(seed);
    std::vector<uint8_t> pieces;
    {
        testhost::LegacyMember member(method, flags, stream, nullptr, 1 + seed % 300);
        pieces = testhost::DrainDecoder(
            member.Decoder(), limit, [&](uint32_t) { return 1 + random() % 700; }, whole.size() < kCap ? kCap : whole.size());
    }
    if (whole.size() < kCap) {
        FUZZ_CHECK(pieces == whole);
    } else {
        FUZZ_CHECK(pieces.size() >= kCap);
        FUZZ_CHECK(std::equal(whole.begin(), whole.begin() + kCap, pieces.begin()));
    }
    FUZZ_CHECK(allocator->LiveBlocks() == live);
}

}  // namespace legacyfuzz
