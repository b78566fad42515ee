#include "codecs/cpu_features.h"

#include <cpuid.h>

namespace {

bool DetectShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!ssse3 || !sse41) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_SHA) != 0;
}

// A constant of the process; evaluated by the static initialisers so that no
// digest call pays for the processor query.
const bool g_detectedShaExtensions = DetectShaExtensions();
bool g_haveShaExtensions = g_detectedShaExtensions;

}  // namespace

bool CpuHasShaExtensions() { return g_haveShaExtensions; }

void CpuUseShaExtensions(bool enabled) { g_haveShaExtensions = enabled && g_detectedShaExtensions; }
