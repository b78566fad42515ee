// The head byte index: positions per value, anchor choice, range limits and
// indexed search against a naive search; an owned head is freed.
#include <gtest/gtest.h>

#include "host/cache_host.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/search/byte_finder.h"
#include "search_oracle.h"

namespace byte_finder_test {

using namespace searchtest;
using namespace testhost;

TEST(ByteFinder, IndexAndSearchAgreeWithNaiveSearch) {
    CacheHost host;
    TestEngineContext context;
    context.SetMemoryManager(&host.memory);
    std::mt19937 rng(9);
    {
        AVInstantByteFinder finder(context.Build());
        for (int round = 0; round < 300; ++round) {
            std::vector<u8> head = Haystack(1 + rng() % 1023, rng);
            finder.SetHead(head.data(), static_cast<u32>(head.size()));
            ASSERT_TRUE(finder.BuildByteIndex());
            if (round == 0) {
                // Every position, in ascending order under its value.
                u32 total = 0;
                for (int v = 0; v < 256; ++v) {
                    for (u32 k = 0; k < finder.Count(static_cast<u8>(v)); ++k) {
                        u16 p = finder.Positions(static_cast<u8>(v))[k];
                        EXPECT_EQ(head[p], v);
                        if (k) {
                            EXPECT_LT(finder.Positions(static_cast<u8>(v))[k - 1], p);
                        }
                    }
                    total += finder.Count(static_cast<u8>(v));
                }
                EXPECT_EQ(total, head.size());
            }
            Rule rule;
            rule.key = (round & 1) ? 0x33 : 0;
            rule.wildcard = round & 2;
            rule.caseSensitive = !(round & 4);
            u32 L = 1 + rng() % 20;
            std::vector<u8> wanted = Haystack(L, rng);
            if (head.size() >= L && (rng() & 1)) Plant(head, rng() % (head.size() - L + 1), wanted, rule, rng);
            finder.SetHead(head.data(), static_cast<u32>(head.size()));
            ASSERT_TRUE(finder.BuildByteIndex());
            std::vector<u8> stored = Stored(wanted, rule.key);
            u32 from = static_cast<u32>(rng() % head.size());
            u32 to = from + static_cast<u32>(rng() % (head.size() - from + 1));
            finder.LimitRange(from, to);
            long want = NaiveFind(head.data() + from, to - from, stored.data(), L, rule);
            if (want >= 0) want += from;
            long got = -1;
            if (finder.PickAnchorByte(stored.data(), L, rule.key, rule.caseSensitive)) {
                if (finder.AnchorCount() == 0x10000) continue;  // only wildcard bytes: the index declines
                got = static_cast<long>(finder.FindWithByteIndex(stored.data(), L, rule.key, rule.caseSensitive,
                                                                 rule.wildcard)) - 1;
            }
            ASSERT_EQ(got, want) << "round " << round;
        }
    }
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
}

TEST(ByteFinder, AnchorAndLimits) {
    CacheHost host;
    TestEngineContext context;
    context.SetMemoryManager(&host.memory);
    AVInstantByteFinder finder(context.Build());
    const u8 head[] = "xxaXbxxxAb";
    finder.SetHead(head, 10);
    ASSERT_TRUE(finder.BuildByteIndex());
    // The rarest byte is the anchor; ties keep the earlier one; 0xAA is skipped.
    const u8 xb[] = {'x', 'b'};
    ASSERT_TRUE(finder.PickAnchorByte(xb, 2, 0, 1));
    EXPECT_EQ(finder.AnchorIndex(), 1u);
    const u8 wildB[] = {0xAA, 'b'};
    ASSERT_TRUE(finder.PickAnchorByte(wildB, 2, 0, 1));
    EXPECT_EQ(finder.AnchorIndex(), 1u);
    EXPECT_EQ(finder.FindWithByteIndex(wildB, 2, 0, 1, 1), 4u) << "Xb at 3";
    // A byte the head lacks proves absence.
    const u8 xq[] = {'x', 'q'};
    EXPECT_FALSE(finder.PickAnchorByte(xq, 2, 0, 1));
    // Folding counts both cases: "ab" occurs as "Ab" at 8 and "aX" does not match.
    const u8 ab[] = {'a', 'b'};
    ASSERT_TRUE(finder.PickAnchorByte(ab, 2, 0, 0));
    EXPECT_EQ(finder.FindWithByteIndex(ab, 2, 0, 0, 0), 9u);
    // The range keeps matches inside it.
    finder.LimitRange(0, 9);
    EXPECT_EQ(finder.FindWithByteIndex(ab, 2, 0, 0, 0), 0u);
    finder.ClearRange();
    // A pattern running past the head's end does not match.
    const u8 bz[] = {'b', 'z'};
    ASSERT_FALSE(finder.PickAnchorByte(bz, 2, 0, 1));

    // A head of more than 0xFFFF bytes cannot be indexed.
    std::vector<u8> big(0x10000, 1);
    finder.SetHead(big.data(), 0x10000);
    EXPECT_FALSE(finder.BuildByteIndex());
    // An owned head is freed through the memory manager.
    u8* own = static_cast<u8*>(host.memory.Allocate(4));
    memcpy(own, "abcd", 4);
    finder.AdoptHead(own, 4);
    EXPECT_TRUE(finder.OwnsHead());
    ASSERT_TRUE(finder.BuildByteIndex());
    u8* second = static_cast<u8*>(host.memory.Allocate(2));
    finder.AdoptHead(second, 2);
    EXPECT_FALSE(host.memory.Owns(own));
    EXPECT_FALSE(finder.IsBuilt()) << "a new head needs a new index";
    host.memory.RefuseAfter(0);
    second[0] = second[1] = 0;
    EXPECT_FALSE(finder.BuildByteIndex()) << "refused storage";
    host.memory.RefuseAfter(-1);
}

}  // namespace byte_finder_test
