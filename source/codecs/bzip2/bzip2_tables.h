// Constant tables of the bzip2 format: the randomisation distances of
// randomised blocks and the MSB-first CRC-32 (polynomial 0x04C11DB7).
#pragma once

#include "runtime/types.h"

extern const u16 kBZIP2RandomDistances[512];
extern const u32 kBZIP2CrcTable[256];
