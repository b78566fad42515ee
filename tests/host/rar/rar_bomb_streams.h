// RAR decompression bombs for the bomb tests and the bomb table: members of
// zeros in the 1.5, 2.0 and 2.9 LZ methods and the 2.9 PPM method, of any
// length for a few bits each 258 bytes, and the archive around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

// One method's member: the version and, for the table methods, the table
// block's shape.
struct RarBombMethod {
    uint32_t version;
    uint32_t bitLengthSymbols, bitLengthWidth;
    uint32_t main, distance, rest;
    bool ppm;
};
extern const RarBombMethod kRarBomb15, kRarBomb20, kRarBomb29, kRarBomb29Ppm;
// The PPM member's model: order 6, 1 MB.
const uint32_t kRarBombPpmOrder = 6, kRarBombPpmMegabytes = 1;

// A member of about `real` zeros; *produced gets the exact count. `ok`, when
// given, turns false if the PPM writer could not go on.
std::vector<uint8_t> RarZerosStream(const RarBombMethod& m, uint64_t real, uint64_t* produced, bool* ok = nullptr);

// One member of a crafted archive: its name, packed bytes, declared size and
// content CRC.
struct RarPackedMember {
    std::string name;
    std::vector<uint8_t> packed;
    uint64_t declared;
    uint32_t crc;
};

// An archive of members of method 0x33 with a 1 MB dictionary (1.5: 64 KB,
// its only size); in a solid archive every member after the first goes on
// from the one before it.
std::vector<uint8_t> WrapRarGroup(const std::vector<RarPackedMember>& members, uint32_t version, bool solid);
// An archive of one member declaring `declared` bytes.
std::vector<uint8_t> WrapRar(const std::vector<uint8_t>& packed, uint32_t version, uint64_t declared, uint32_t crc = 0);

}  // namespace testhost
