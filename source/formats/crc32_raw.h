// The standard CRC-32 (reflected polynomial 0xEDB88320) updated byte by byte
// without the initial and final inversion: the caller starts from 0xFFFFFFFF
// and inverts the result. A length of 0 or below processes nothing.
#pragma once

#include "runtime/types.h"

u32 UpdateCRC32Raw(u32 crc, const void* data, i32 length);
