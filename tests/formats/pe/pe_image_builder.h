// Builds small PE32 and PE32+ images for crafted handler cases: a DOS stub
// with e_lfanew, the NT headers, the section table and patterned raw data.
#pragma once

#include <cstring>
#include <vector>

#include "../format_test_support.h"

namespace formattest {

struct PESectionSpec {
    const char* name;
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawPointer;
    uint32_t characteristics;
};

struct PEImageSpec {
    bool plus = false;
    uint16_t magic = 0;            // 0: 0x10B or 0x20B by `plus`
    uint32_t lfanew = 0x80;
    uint16_t optionalSize = 0;     // 0: 224 or 240
    uint16_t characteristics = 0x0102;
    uint32_t entry = 0x1000;
    uint64_t imageBase = 0x400000;
    uint32_t sectionAlignment = 0x1000;
    uint32_t fileAlignment = 0x200;
    uint32_t sizeOfImage = 0;      // 0: end of the last section, aligned
    uint32_t sizeOfHeaders = 0x400;
    uint32_t rvaCount = 16;
    uint32_t directories[16][2] = {};  // VirtualAddress, Size
    std::vector<PESectionSpec> sections;
    uint32_t fileSize = 0;         // 0: end of the last raw data
};

inline uint32_t PEDirectoryOffset(const PEImageSpec& spec) { return spec.lfanew + (spec.plus ? 136 : 120); }
inline uint32_t PESectionTableOffset(const PEImageSpec& spec) {
    return spec.lfanew + 24 + (spec.optionalSize ? spec.optionalSize : (spec.plus ? 240 : 224));
}

inline std::vector<uint8_t> BuildPE(const PEImageSpec& spec) {
    uint32_t table = PESectionTableOffset(spec);
    size_t size = table + 40 * spec.sections.size();
    if (size < spec.lfanew + 264u) size = spec.lfanew + 264u;
    uint32_t imageEnd = 0;
    for (const PESectionSpec& s : spec.sections) {
        if (s.rawPointer + static_cast<size_t>(s.rawSize) > size) size = s.rawPointer + static_cast<size_t>(s.rawSize);
        uint32_t end = s.virtualAddress + s.virtualSize;
        if (end > imageEnd) imageEnd = end;
    }
    std::vector<uint8_t> b(size, 0);
    // Raw data: bytes that tell their position apart.
    for (size_t i = table + 40 * spec.sections.size(); i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));

    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 60, spec.lfanew);
    uint32_t nt = spec.lfanew;
    memcpy(&b[nt], "PE\0\0", 4);
    Put16(b, nt + 4, spec.plus ? 0x8664 : 0x14C);
    Put16(b, nt + 6, static_cast<uint32_t>(spec.sections.size()));
    Put16(b, nt + 20, spec.optionalSize ? spec.optionalSize : (spec.plus ? 240 : 224));
    Put16(b, nt + 22, spec.characteristics);
    Put16(b, nt + 24, spec.magic ? spec.magic : (spec.plus ? 0x20B : 0x10B));
    Put32(b, nt + 40, spec.entry);
    if (spec.plus)
        Put64(b, nt + 48, spec.imageBase);
    else
        Put32(b, nt + 52, static_cast<uint32_t>(spec.imageBase));
    Put32(b, nt + 56, spec.sectionAlignment);
    Put32(b, nt + 60, spec.fileAlignment);
    uint32_t align = spec.sectionAlignment ? spec.sectionAlignment : 1;
    Put32(b, nt + 80, spec.sizeOfImage ? spec.sizeOfImage : (imageEnd + align - 1) / align * align);
    Put32(b, nt + 84, spec.sizeOfHeaders);
    Put32(b, nt + (spec.plus ? 132 : 116), spec.rvaCount);
    for (int i = 0; i < 16; ++i) {
        Put32(b, PEDirectoryOffset(spec) + 8 * i, spec.directories[i][0]);
        Put32(b, PEDirectoryOffset(spec) + 8 * i + 4, spec.directories[i][1]);
    }
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const PESectionSpec& s = spec.sections[i];
        size_t at = table + 40 * i;
        strncpy(reinterpret_cast<char*>(&b[at]), s.name, 8);
        Put32(b, at + 8, s.virtualSize);
        Put32(b, at + 12, s.virtualAddress);
        Put32(b, at + 16, s.rawSize);
        Put32(b, at + 20, s.rawPointer);
        // Relocation and line-number fields a header rewrite must keep.
        Put32(b, at + 24, 0x11110000u + static_cast<uint32_t>(i));
        Put32(b, at + 28, 0x22220000u + static_cast<uint32_t>(i));
        Put16(b, at + 32, 0x3300 + static_cast<uint32_t>(i));
        Put16(b, at + 34, 0x4400 + static_cast<uint32_t>(i));
        Put32(b, at + 36, s.characteristics);
    }
    if (spec.fileSize) b.resize(spec.fileSize, 0);
    return b;
}

// Three sections with raw data back to back: .text, .data, .rsrc.
inline PEImageSpec ThreeSectionSpec() {
    PEImageSpec spec;
    spec.sections = {
        {".text", 0x1800, 0x1000, 0x1800, 0x400, 0x60000020},
        {".data", 0x0900, 0x3000, 0x0A00, 0x1C00, 0xC0000040},
        {".rsrc", 0x0500, 0x4000, 0x0600, 0x2600, 0x40000040},
    };
    spec.entry = 0x1234;
    spec.directories[1][0] = 0x3100;  // import table in .data
    spec.directories[1][1] = 0x80;
    spec.directories[2][0] = 0x4000;  // resources
    spec.directories[2][1] = 0x500;
    spec.directories[12][0] = 0x3000;  // IAT at the start of .data
    spec.directories[12][1] = 0x40;
    return spec;
}

}  // namespace formattest
