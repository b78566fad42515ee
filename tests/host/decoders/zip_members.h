// Cuts the members out of a ZIP file for decoder tests: method, flags, sizes,
// CRC and the raw compressed bytes, as python3's zipfile reads the central
// directory and the local headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/temp_folder.h"

namespace testhost {

struct ZipMember {
    std::string name;
    uint32_t method = 0;
    uint32_t flags = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t dataOffset = 0;
    std::vector<uint8_t> raw;  // the compressed bytes
};

// False when python3 cannot read the file as a ZIP.
bool CutZipMembers(const std::string& path, std::vector<ZipMember>* members);
// Several files with one python3 run; ok[i] tells whether file i was read.
void CutZipMembers(const std::vector<std::string>& paths, std::vector<std::vector<ZipMember>>* members,
                   std::vector<bool>* ok);

// Runs a shell command; true when it exits with 0.
bool RunCommand(const std::string& command);

}  // namespace testhost
