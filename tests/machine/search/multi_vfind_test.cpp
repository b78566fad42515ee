// The multi-pattern matcher: the stored form the writer produces, the input
// mapping with its exchanged values and wildcard, refused patterns, and
// random pattern sets matched through the stored form against a direct
// comparison with every pattern.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/services/test_allocator.h"
#include "machine/search/multi_vfind.h"

namespace multi_vfind_test {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

namespace {

// The values the detection opcode uses.
const u8 kKey = 0x3C, kReplaced = 0x3C, kReplacement = 0xAA, kWildcard = 0x00;

typedef std::vector<u8> Bytes;

class MultiVFINDTest : public ::testing::Test {
protected:
    ~MultiVFINDTest() override { EXPECT_EQ(0, allocator.LiveBlocks()); }
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

Bytes Serialized(MultiVFIND& m) {
    Bytes out(70000);
    u32 written = 0;
    if (!m.Serialize(out.data(), static_cast<u32>(out.size()), &written)) return {};
    out.resize(written);
    return out;
}

// Stored form of a plain byte.
u8 S(u8 plain) { return static_cast<u8>(plain ^ kKey); }

TEST_F(MultiVFINDTest, WrittenFormOfThePartsExamples) {
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(m.AddPattern(Bytes{0x10, 0x20, 0x30}.data(), 3));
    ASSERT_TRUE(m.AddPattern(Bytes{0x10, 0x20, 0x40}.data(), 3));
    EXPECT_EQ((Bytes{0x01, 0x01, 0x10, 0x20, 0x02, 0x00, 0x02, 0x00, 0x30, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}),
              Serialized(m));
    MultiVFIND single(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(single.AddPattern(Bytes{0x10, 0x20}.data(), 2));
    EXPECT_EQ((Bytes{0x01, 0x01, 0x10, 0x20, 0x00, 0x00}), Serialized(single));
    // Too small an output is refused rather than overrun.
    u8 small[5];
    u32 written = 0;
    EXPECT_FALSE(single.Serialize(small, sizeof small, &written));
}

TEST_F(MultiVFINDTest, RefusedPatternsLeaveTheTree) {
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(m.AddPattern(Bytes{0x10, 0x20, 0x30}.data(), 3));
    Bytes before = Serialized(m);
    EXPECT_FALSE(m.AddPattern(Bytes{0x10, 0x20}.data(), 2));
    EXPECT_FALSE(m.AddPattern(Bytes{0x10, 0x20, 0x30}.data(), 3));
    EXPECT_FALSE(m.AddPattern(Bytes{0x10, 0x20, 0x30, 0x50}.data(), 4));
    EXPECT_EQ(before, Serialized(m));
    EXPECT_TRUE(m.AddPattern(nullptr, 0));
    // 15 goes in front of 20 below 10.
    ASSERT_TRUE(m.AddPattern(Bytes{0x10, 0x15}.data(), 2));
    EXPECT_EQ((Bytes{0x01, 0x00, 0x10, 0x02, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x01, 0x20, 0x30, 0x00, 0x00}),
              Serialized(m));
    // An empty tree, a list of 256 nodes and a chain of 257 bytes do not fit.
    MultiVFIND empty(kKey, kReplaced, kReplacement, kWildcard);
    EXPECT_TRUE(Serialized(empty).empty());
    MultiVFIND wide(kKey, kReplaced, kReplacement, kWildcard);
    for (u32 b = 0; b < 256; ++b) ASSERT_TRUE(wide.AddPattern(Bytes{static_cast<u8>(b)}.data(), 1));
    EXPECT_TRUE(Serialized(wide).empty());
    MultiVFIND deep(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(deep.AddPattern(Bytes(257, 0x41).data(), 257));
    EXPECT_TRUE(Serialized(deep).empty());
    MultiVFIND fits(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(fits.AddPattern(Bytes(256, 0x41).data(), 256));
    EXPECT_EQ(256u + 4u, Serialized(fits).size());
}

TEST_F(MultiVFINDTest, MatchingAStoredTrie) {
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    // One group, one alternative of two stored bytes, a pattern end.
    Bytes trie = {0x01, 0x01, S('A'), S('B'), 0x00, 0x00};
    ASSERT_TRUE(m.SetPatternData(trie.data(), static_cast<u32>(trie.size())));
    Bytes ab = {'A', 'B', 'C'}, ax = {'A', 'X'}, a = {'A'};
    EXPECT_TRUE(m.Match(ab.data(), 3, 0, 0));
    EXPECT_FALSE(m.Match(ax.data(), 2, 0, 0));
    EXPECT_FALSE(m.Match(a.data(), 1, 0, 0));
    EXPECT_FALSE(m.Match(ab.data(), 0, 0, 0));
    // The replaced and the replacement byte both match the stored
    // replacement byte; a stored 0x00 matches anything.
    Bytes exchanged = {0x01, 0x00, static_cast<u8>(kKey ^ kReplacement), 0x00, 0x00};
    ASSERT_TRUE(m.SetPatternData(exchanged.data(), static_cast<u32>(exchanged.size())));
    u8 x1 = kReplaced, x2 = kReplacement, x3 = 0x41;
    EXPECT_TRUE(m.Match(&x1, 1, 0, 0));
    EXPECT_TRUE(m.Match(&x2, 1, 0, 0));
    EXPECT_FALSE(m.Match(&x3, 1, 0, 0));
    Bytes any = {0x01, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(m.SetPatternData(any.data(), static_cast<u32>(any.size())));
    for (u32 b = 0; b < 256; ++b) {
        u8 x = static_cast<u8>(b);
        EXPECT_TRUE(m.Match(&x, 1, 0, 0));
    }
    // A wildcard-first alternative whose subtree fails lets the next one be
    // tried: patterns "?Z" and "AB" against "AB".
    // Built from patterns, which is what the database holds.
    MultiVFIND built(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(built.AddPattern(Bytes{static_cast<u8>(kReplacement ^ kKey), S('Z')}.data(), 2));
    ASSERT_TRUE(built.AddPattern(Bytes{S('A'), S('B')}.data(), 2));
    Bytes form = Serialized(built);
    ASSERT_FALSE(form.empty());
    EXPECT_EQ(0x00, form[2]) << "the wildcard alternative comes first";
    ASSERT_TRUE(built.SetPatternData(form.data(), static_cast<u32>(form.size())));
    Bytes inAB = {'A', 'B'}, inQZ = {'Q', 'Z'}, inAC = {'A', 'C'};
    EXPECT_TRUE(built.Match(inAB.data(), 2, 0, 0));
    EXPECT_TRUE(built.Match(inQZ.data(), 2, 0, 0));
    EXPECT_FALSE(built.Match(inAC.data(), 2, 0, 0));
    // A root count of 0, a trie that points outside itself, Clear.
    Bytes zero = {0x00};
    ASSERT_TRUE(m.SetPatternData(zero.data(), 1));
    EXPECT_FALSE(m.Match(ab.data(), 3, 0, 0));
    Bytes outside = {0x01, 0x01, S('A'), S('B'), 0xFF, 0x7F};
    ASSERT_TRUE(m.SetPatternData(outside.data(), static_cast<u32>(outside.size())));
    EXPECT_FALSE(m.Match(ab.data(), 3, 0, 0));
    Bytes cut = {0x01, 0x05, S('A'), S('B')};
    ASSERT_TRUE(m.SetPatternData(cut.data(), static_cast<u32>(cut.size())));
    EXPECT_FALSE(m.Match(ab.data(), 3, 0, 0));
    m.Clear();
    EXPECT_FALSE(m.Match(ab.data(), 3, 0, 0));
    EXPECT_FALSE(m.SetPatternData(nullptr, 4));
    EXPECT_FALSE(m.SetPatternData(trie.data(), 0));
}

TEST_F(MultiVFINDTest, HostileTrieEndsWithinItsBudget) {
    // 255 wildcard-first alternatives per group, each pointing at the next
    // group: every byte of the input could branch 255 ways.
    const u32 groups = 20;
    Bytes trie;
    for (u32 g = 0; g < groups; ++g) {
        u32 start = static_cast<u32>(trie.size());
        trie.push_back(255);
        u32 groupSize = 1 + 255 * 4;
        for (u32 a = 0; a < 255; ++a) {
            u32 field = start + 1 + a * 4 + 2;
            u32 d = start + groupSize - field;
            trie.push_back(0x00);
            trie.push_back(0x00);
            trie.push_back(static_cast<u8>(d));
            trie.push_back(static_cast<u8>(d >> 8));
        }
    }
    trie.push_back(1);  // the last group never matches
    trie.push_back(0);
    trie.push_back(0x99);
    trie.push_back(0);
    trie.push_back(0);
    MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
    ASSERT_TRUE(m.SetPatternData(trie.data(), static_cast<u32>(trie.size())));
    Bytes input(groups + 1, 0x41);
    EXPECT_FALSE(m.Match(input.data(), static_cast<u32>(input.size()), 0, 0));
}

// A pattern in stored form matches an input when every byte is the
// wildcard or the mapped input byte (after the exchange of the two values).
bool DirectMatch(const std::vector<Bytes>& patterns, const MultiVFIND& m, const Bytes& input) {
    for (const Bytes& p : patterns) {
        if (p.size() > input.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < p.size(); ++i) {
            u8 stored = m.MapPatternByte(p.data(), static_cast<i32>(i));
            u8 x = input[i] == kReplaced ? kReplacement : input[i];
            same = stored == kWildcard || stored == static_cast<u8>(kKey ^ x);
        }
        if (same) return true;
    }
    return false;
}

TEST_F(MultiVFINDTest, RandomSetsAgreeWithADirectComparison) {
    std::mt19937 random(20261213);
    const u8 alphabet[] = {S('A'), S('B'), S('C'), static_cast<u8>(kKey ^ kReplacement), static_cast<u8>(kKey ^ kReplaced)};
    for (int round = 0; round < 60; ++round) {
        MultiVFIND m(kKey, kReplaced, kReplacement, kWildcard);
        std::vector<Bytes> kept;
        for (int n = 0; n < 12; ++n) {
            Bytes p(1 + random() % 5);
            for (u8& b : p) b = alphabet[random() % sizeof alphabet];
            if (m.AddPattern(p.data(), static_cast<u32>(p.size()))) kept.push_back(p);
        }
        Bytes form = Serialized(m);
        ASSERT_FALSE(form.empty());
        ASSERT_TRUE(m.SetPatternData(form.data(), static_cast<u32>(form.size())));
        const u8 inputs[] = {'A', 'B', 'C', 'D', kReplaced, kReplacement};
        for (int t = 0; t < 200; ++t) {
            Bytes input(1 + random() % 6);
            for (u8& b : input) b = inputs[random() % sizeof inputs];
            EXPECT_EQ(DirectMatch(kept, m, input), m.Match(input.data(), static_cast<u32>(input.size()), 0, 0))
                << "round " << round;
        }
    }
}

}  // namespace

}  // namespace multi_vfind_test
