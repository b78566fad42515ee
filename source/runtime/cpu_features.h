// The processor features the library chooses its routines by: the byte
// scans' SSE2 paths, the text handler's vector scans, the digests' SSSE3,
// BMI2 and SHA routines. The processor is asked once, when the library is
// loaded, so no call pays for the query.
#pragma once

// SSE2 is present (on every x86-64 processor).
bool CpuHasSse2();
// SSE2 and SSSE3 are present.
bool CpuHasSsse3();
// SSSE3, SSE4.1 and the SHA extensions are all present.
bool CpuHasShaExtensions();
// BMI2 (rotations and shifts that keep their source) is present.
bool CpuHasBmi2();
// AVX2 is present and the system saves the 256-bit registers.
bool CpuHasAvx2();

// Tests: false makes every answer above false, so each caller takes its
// portable routine on a processor that has the extensions; true gives back
// what the processor offers.
void CpuUseExtensions(bool enabled);
