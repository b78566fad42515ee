/*
 * Queries CPUID during static initialisation and keeps two sets of flags: what the processor has
 * and what callers are told. The getters read the second set, which CpuUseExtensions derives from
 * the first, so enabling can never switch on an absent feature.
 */
#include "codecs/digests/cpu_features.h"

#include <cpuid.h>

namespace {

bool DetectSsse3() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (d & bit_SSE2) != 0 && (c & bit_SSSE3) != 0;
}

bool DetectBmi2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7 is queried only when the processor reports it, since an unsupported leaf would give
    // meaningless bits.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_BMI2) != 0;
}

bool DetectShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if ((c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_SHA) != 0;
}

// Constants of the process, evaluated by the static initialisers so that no
// digest call pays for the processor query.
const bool g_detectedSsse3 = DetectSsse3();
const bool g_detectedShaExtensions = DetectShaExtensions();
const bool g_detectedBmi2 = DetectBmi2();
// Keep these below the detected constants: initialisers within one file run in order.
bool g_useSsse3 = g_detectedSsse3;
bool g_useShaExtensions = g_detectedShaExtensions;
bool g_useBmi2 = g_detectedBmi2;

}  // namespace

bool CpuHasShaExtensions() { return g_useShaExtensions; }
bool CpuHasSsse3() { return g_useSsse3; }
bool CpuHasBmi2() { return g_useBmi2; }

void CpuUseExtensions(bool enabled) {
    g_useSsse3 = enabled && g_detectedSsse3;
    g_useShaExtensions = enabled && g_detectedShaExtensions;
    g_useBmi2 = enabled && g_detectedBmi2;
}
