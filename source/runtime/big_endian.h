// Big-endian numbers in byte buffers, read and written without alignment.
#pragma once

#include "runtime/types.h"

inline u32 LoadBE32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 |
           static_cast<u32>(p[3]);
}

inline void StoreBE32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 24);
    p[1] = static_cast<u8>(value >> 16);
    p[2] = static_cast<u8>(value >> 8);
    p[3] = static_cast<u8>(value);
}
