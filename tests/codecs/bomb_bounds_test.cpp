// An LZMA bomb (xz's LZMA-alone output of 256 MB of zeros, kept as an
// installer stores it: the 5 property bytes and the data) through the
// decoder's windows as a content stream pulls them: the output stops where the
// caller stops asking, the history ring costs memory only for what was written
// and never more than its 64 MB cap whatever the header claims, and the run
// takes time in proportion to the output. Each run prints one line of figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/lzma/lzma_decode.h"
#include "host/cache_host.h"
#include "host/decoders/decoder_driver.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/decoders/zip_members.h"
#include "codecs/unpack/output_buffer_unp.h"

namespace codecs_bomb_bounds_test {

namespace {

using Bytes = std::vector<uint8_t>;
const uint64_t MB = 1u << 20;

struct LzmaBomb {
    bool ok = false;
    Bytes block;  // properties, dictionary size, data
    uint64_t real = 256 * MB;
};

const LzmaBomb& Bomb() {
    static LzmaBomb bomb;
    static bool made = false;
    if (made) return bomb;
    made = true;
    testhost::TempDir temp("lzmabomb");
    const std::string& dir = temp.Path();
    Bytes alone;
    if (!testhost::RunCommand("cd '" + dir + "' && truncate -s 256M z && xz --format=lzma -1 -c z > z.lzma && rm -f z") ||
        !testhost::ReadWholeFile(dir + "/z.lzma", &alone) || alone.size() < 14)
        return bomb;
    // The 8-byte size field of the LZMA-alone header goes.
    bomb.block.assign(alone.begin(), alone.begin() + 5);
    bomb.block.insert(bomb.block.end(), alone.begin() + 13, alone.end());
    bomb.ok = true;
    return bomb;
}

struct Figures {
    bool opened = false;
    uint64_t produced = 0;
    bool allZero = true;
    uint32_t history = 0;
    uint64_t largest = 0;
    uint64_t peak = 0;
    double seconds = 0;
};

Figures DecodeBomb(const Bytes& block, uint64_t asked) {
    Figures f;
    testhost::CacheHost host;
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(block, "block");
    auto start = std::chrono::steady_clock::now();
    {
        CLZMADecode decoder;
        f.opened = decoder.Open(nullptr, object->Itf()->GetFileCache(), 0, block.size(), 32768);
        if (f.opened) {
            f.history = decoder.Output()->HistorySize();
            testhost::WindowPlan plan;
            plan.size = 32768;
            plan.maxOutput = static_cast<size_t>(asked);
            testhost::DriveResult r = testhost::DriveDecoder(&decoder, plan);
            f.produced = r.output.size();
            for (uint8_t b : r.output) f.allZero = f.allZero && b == 0;
        }
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    object->Release();
    f.largest = host.allocator.LargestRequest();
    f.peak = host.allocator.PeakBytes() + host.memory.PeakUsage();
    EXPECT_EQ(host.allocator.LiveBlocks(), 0);
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
    return f;
}

void Print(uint32_t dictionary, uint64_t asked, const Figures& f) {
    printf("BOMB lzma     made=xz packed=%zu real=%llu dictionary=%u history=%u asked=%llu produced=%llu largest=%llu "
           "peak=%llu ms=%.0f\n",
           Bomb().block.size(), static_cast<unsigned long long>(Bomb().real), dictionary, f.history,
           static_cast<unsigned long long>(asked), static_cast<unsigned long long>(f.produced),
           static_cast<unsigned long long>(f.largest), static_cast<unsigned long long>(f.peak), f.seconds * 1000);
}

// The output the caller asked for (plus the window in flight) and no more;
// memory within the header's 1 MB dictionary, the output window and the
// probabilities.
TEST(LzmaBomb, StopsAtTheAskedSizeWithinTheDictionary) {
    if (!Bomb().ok) GTEST_SKIP() << "xz missing";
    const uint64_t asked = 4 * MB;
    Figures f = DecodeBomb(Bomb().block, asked);
    Print(1u << 20, asked, f);
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.history, 1u << 20);
    EXPECT_GE(f.produced, asked);
    EXPECT_LT(f.produced, asked + 65536);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, 1 * MB);
    EXPECT_LE(f.peak, 3 * MB);
    EXPECT_LT(f.seconds, 5.0 + 2.0 * static_cast<double>(asked) / MB);
}

// A header claiming a 4 GB dictionary: the ring is capped at 64 MB and, held
// sparse, costs only what was written (4 MB here), never one large block.
TEST(LzmaBomb, AHugeDictionaryCostsOnlyWhatWasWritten) {
    if (!Bomb().ok) GTEST_SKIP() << "xz missing";
    Bytes block = Bomb().block;
    for (int i = 1; i <= 4; ++i) block[i] = 0xFF;
    const uint64_t asked = 4 * MB;
    Figures f = DecodeBomb(block, asked);
    Print(0xFFFFFFFFu, asked, f);
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.history, 64u * MB);
    EXPECT_GE(f.produced, asked);
    EXPECT_LT(f.produced, asked + 65536);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, 1 * MB);
    EXPECT_LE(f.peak, asked + 2 * MB);
    EXPECT_LT(f.seconds, 5.0 + 2.0 * static_cast<double>(asked) / MB);
}

}  // namespace

}  // namespace codecs_bomb_bounds_test
