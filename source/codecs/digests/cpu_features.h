// Processor features the digests choose their compression routine by. Read
// once when the library is loaded.
#pragma once

#include "runtime/types.h"

// SSSE3, SSE4.1 and the SHA extensions are all present.
bool CpuHasShaExtensions();
// SSE2 and SSSE3 are present.
bool CpuHasSsse3();
// BMI2 (rotations and shifts that keep their source) is present.
bool CpuHasBmi2();

// Lets tests run the portable compression routines on a processor that has
// the extensions; `enabled` true restores what the processor offers.
void CpuUseExtensions(bool enabled);
