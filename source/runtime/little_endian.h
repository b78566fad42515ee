// Little-endian numbers in byte buffers, read and written without alignment.
#pragma once

#include "runtime/types.h"

// Builds and splits numbers with shifts, so the machine's byte order does not matter: bytes 0x34,
// 0x12 load as 0x1234.
inline u16 LoadLE16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

inline u32 LoadLE32(const u8* p) {
    // Cast before shifting: a byte of 0x80 or more shifted by 24 would overflow a signed int.
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline void StoreLE16(u8* p, u16 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}

inline void StoreLE32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value >> 16);
    p[3] = static_cast<u8>(value >> 24);
}
