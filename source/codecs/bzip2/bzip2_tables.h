// Constant tables of the bzip2 format: the randomisation distances of
// randomised blocks; the MSB-first CRC-32 (polynomial 0x04C11DB7) of the
// block bytes.
#pragma once

#include <cstddef>

#include "runtime/types.h"

extern const u16 kBZIP2RandomDistances[512];
// The running CRC (not inverted) advanced over `count` bytes, eight at a time.
u32 BZIP2CrcUpdate(u32 crc, const u8* bytes, size_t count);
