// Test helpers for the shrink, reduce and implode decoders: the members of a
// ZIP file cut out through its central directory, a driver that pulls a
// decoder's whole output through windows of chosen sizes, and a small
// imploder that writes all four variants of the implode method.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IDecoder;

namespace testhost {

struct ZipMember {
    std::string name;
    uint32_t method = 0;
    uint32_t flags = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    std::vector<uint8_t> data;  // the compressed bytes
};

// Every member of a ZIP file held in memory; empty when the directory is
// unreadable.
std::vector<ZipMember> ZipMembers(const std::vector<uint8_t>& file);
// The members of a fixture file under zip/; empty when it is absent.
std::vector<ZipMember> FixtureZipMembers(const std::string& name);

uint32_t Crc32(const std::vector<uint8_t>& bytes);

// Pulls the decoder's output through windows: window n has the length
// windowLength(n) (1 to 65535) and starts where the output stands; `limit`
// is the size every window carries. Stops at the first window left partly
// filled, or once `cap` bytes were delivered. Counts the calls.
std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit,
                                  const std::function<uint32_t(uint32_t)>& windowLength,
                                  uint64_t cap = 1u << 24, uint32_t* calls = nullptr);
// One window size throughout.
std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit, uint32_t windowLength,
                                  uint64_t cap = 1u << 24);

// Implodes `data` with greedy matches into a method-6 stream for the given
// general-purpose flags (2: 8 KB distances, 4: a literal tree). Every code
// list is complete; the literal tree gives each byte value a code. With
// `zeroHistory`, runs of zeros near the start are copied from before the
// first byte, which reads as zeros.
std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, uint32_t flags, bool zeroHistory = false);

}  // namespace testhost
