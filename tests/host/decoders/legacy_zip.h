// Test helpers for the shrink, reduce and implode decoders: the members of a
// fixture ZIP file, the window driver (DrainDecoder, from decoder_driver.h)
// and a small imploder that writes all four variants of the implode method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/decoders/decoder_driver.h"
#include "host/decoders/zip_members.h"

namespace testhost {

// The members of a fixture file under zip/ (the shared member cutter, each
// file cut once per process); empty when it is absent.
std::vector<ZipMember> FixtureZipMembers(const std::string& name);
// Cuts several fixture files in one run of the cutter.
void PreloadFixtureZips(const std::vector<std::string>& names);

uint32_t Crc32(const std::vector<uint8_t>& bytes);

// Implodes `data` with greedy matches into a method-6 stream for the given
// general-purpose flags (2: 8 KB distances, 4: a literal tree). Every code
// list is complete; the literal tree gives each byte value a code. With
// `zeroHistory`, runs of zeros near the start are copied from before the
// first byte, which reads as zeros.
std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, uint32_t flags, bool zeroHistory = false);

struct ImplodeToken {
    uint32_t length;  // 0: a literal
    uint32_t value;   // the literal, or the distance (1 up to 4096 or 8192)
};
// Writes the given literals and copies as a method-6 stream, the codes made
// from their counts.
std::vector<uint8_t> ImplodeTokens(const std::vector<ImplodeToken>& tokens, uint32_t flags);

// For the fuzz targets (which touch no decoder class themselves): decodes
// the stream through its adaptor with large windows and again with small
// random ones over a source that hands out few bytes a read. Answers null
// when both give the same bytes (the first 256 KB are compared), the output
// stays within `bytesPerInputByte` times the input, and nothing leaks; else
// the property that failed.
const char* LegacyFuzzRun(uint32_t method, uint32_t flags, const uint8_t* data, size_t size, uint64_t limit,
                          uint64_t bytesPerInputByte);

}  // namespace testhost
