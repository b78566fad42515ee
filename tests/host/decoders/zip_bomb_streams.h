// Decompression bombs of the ZIP legacy methods, written from the formats
// for the bomb tests and the bomb table: shrink and reduce streams of zeros
// of any length (a few hundred bytes a gigabyte for shrink), and a one-member
// archive around a raw stream that declares any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

// A shrink stream of `real` zeros (rounded up to a whole code); *produced
// gets the exact count.
std::vector<uint8_t> ShrinkZeros(uint64_t real, uint64_t* produced);

// A reduce stream (factor 1 to 4: methods 2 to 5) of about `real` zeros;
// *produced gets the exact count.
std::vector<uint8_t> ReduceZeros(uint64_t real, uint64_t* produced, uint32_t factor = 1);

// A one-member ZIP archive (member "bomb.bin") around a raw stream, whose
// headers declare `declared` bytes (the low 32 bits) and carry `flags`.
std::vector<uint8_t> WrapZipMember(const std::vector<uint8_t>& raw, uint32_t method, uint32_t flags, uint64_t declared);

}  // namespace testhost
