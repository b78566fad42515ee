#include "runtime/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct Features {
    bool sse2 = false;
    bool ssse3 = false;
    bool shaExtensions = false;
    bool bmi2 = false;
    bool avx2 = false;
};

#if defined(__x86_64__) || defined(__i386__)
// Whether the system saves the SSE and AVX registers on a task switch
// (XCR0 bits 1 and 2); without it the AVX instructions fault.
bool SystemSavesYmm() {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 6) == 6;
}
#endif

Features Detect() {
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.sse2 = (d & bit_SSE2) != 0;
    f.ssse3 = f.sse2 && (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    const bool avx = (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0 && SystemSavesYmm();
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    f.shaExtensions = f.ssse3 && sse41 && (b & bit_SHA) != 0;
    f.bmi2 = (b & bit_BMI2) != 0;
    f.avx2 = avx && (b & bit_AVX2) != 0;
#endif
    return f;
}

// What the processor offers, read by the static initialisers; and what the
// callers are told, which the tests may turn off.
const Features g_detected = Detect();
Features g_used = g_detected;

}  // namespace

bool CpuHasSse2() { return g_used.sse2; }
bool CpuHasSsse3() { return g_used.ssse3; }
bool CpuHasShaExtensions() { return g_used.shaExtensions; }
bool CpuHasBmi2() { return g_used.bmi2; }
bool CpuHasAvx2() { return g_used.avx2; }

void CpuUseExtensions(bool enabled) { g_used = enabled ? g_detected : Features(); }
