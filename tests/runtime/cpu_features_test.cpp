// The processor-feature probe against the compiler's own (and, on x86-64,
// the kernel's report of the SHA extensions), and the tests' switch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/cpu_features.h"

namespace cpu_features_test {

namespace {

struct Answers {
    bool sse2, ssse3, sha, bmi2, avx2;
    bool operator==(const Answers& o) const {
        return sse2 == o.sse2 && ssse3 == o.ssse3 && sha == o.sha && bmi2 == o.bmi2 && avx2 == o.avx2;
    }
};

Answers Ask() { return {CpuHasSse2(), CpuHasSsse3(), CpuHasShaExtensions(), CpuHasBmi2(), CpuHasAvx2()}; }

TEST(CpuFeatures, AnswersAgreeWithTheCompilersProbe) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_EQ(CpuHasSse2(), __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ(CpuHasSsse3(), __builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3"));
    EXPECT_EQ(CpuHasBmi2(), __builtin_cpu_supports("bmi2") != 0);
    EXPECT_EQ(CpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
#if defined(__x86_64__)
    EXPECT_TRUE(CpuHasSse2());
    // The kernel names the SHA extensions sha_ni; under user-mode emulation
    // its list describes the host, so only the native build compares it.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line);
        bool sha = false;
        for (std::string word; words >> word;) sha = sha || word == "sha_ni";
        const bool sse41 = __builtin_cpu_supports("sse4.1") != 0;
        EXPECT_EQ(CpuHasShaExtensions(), sha && CpuHasSsse3() && sse41) << line;
        break;
    }
#endif
#else
    EXPECT_TRUE(Ask() == Answers{});
#endif
    // What each routine needs before it is chosen.
    EXPECT_TRUE(!CpuHasSsse3() || CpuHasSse2());
    EXPECT_TRUE(!CpuHasShaExtensions() || CpuHasSsse3());
}

TEST(CpuFeatures, TheSwitchTurnsEveryExtensionOffAndGivesThemBack) {
    const Answers offered = Ask();
    CpuUseExtensions(false);
    const Answers off = Ask();
    CpuUseExtensions(true);
    EXPECT_TRUE(off == (Answers{false, false, false, false, false}));
    EXPECT_TRUE(Ask() == offered);
}

}  // namespace

}  // namespace cpu_features_test
