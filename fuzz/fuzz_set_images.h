// Set files from fuzz input for the targets over the signature store: a
// plain-form database image with its checksum re-fixed, and the extra text
// carrying a section as one record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/types.h"

// A database image in plain form whose body after the 48-byte prefix is
// `data`; short bodies get the file-kind byte `kind`.
inline std::vector<u8> FuzzSetImage(const uint8_t* data, size_t size, u8 kind) {
    std::vector<u8> image(size + 48 < 253 ? 253 : size + 48, 0);
    memset(image.data(), 0xFF, 48);
    if (size != 0) memcpy(image.data() + 48, data, size);
    image[68] = 0;  // plain form
    if (size < 200) image[247] = kind;
    u32 sum = 1;
    for (size_t i = 52; i < image.size(); ++i) sum += image[i];
    image[50] = static_cast<u8>(sum);
    image[51] = static_cast<u8>(sum >> 8);
    return image;
}

// One record of the extra text whose unmasked bytes are `section`.
inline std::vector<u8> FuzzExtraText(const uint8_t* section, size_t size) {
    std::string text(4 * size + 8, ' ');
    text += "\r\n" + std::to_string(size);
    u8 c = 0xE6;
    u32 sum = 0;
    for (size_t i = 0; i < size; ++i) {
        c = static_cast<u8>(c * 63);
        text += " " + std::to_string(section[i] ^ c);
        sum += section[i];
    }
    text += " " + std::to_string(sum & 0xFFFF) + " 256 65535\r\n0\r\n";
    return std::vector<u8>(text.begin(), text.end());
}
