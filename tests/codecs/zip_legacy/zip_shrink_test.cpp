// The shrink decoder on hand-made code streams: the KwKwK code, the partial
// clear (leaves freed, prefixes kept, freed slots reused lowest first), the
// width escape, empty and corrupt input. Real members with thousands of
// clears and KwKwK codes are decoded in the member tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/decoders/legacy_zip.h"
#include "host/services/test_allocator.h"
#include "legacy_bits.h"
#include "host/decoders/legacy_member.h"

namespace zip_shrink_test {

namespace {

using Bytes = std::vector<uint8_t>;

std::string Unshrink(const Bytes& stream, uint32_t window = 32768) {
    testhost::LegacyMember member(1, 0, stream);
    Bytes out = testhost::DrainDecoder(member.Decoder(), 0, window);
    return std::string(out.begin(), out.end());
}

// Codes of 9 bits unless given as {code, width}.
Bytes Codes(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
    testhost::LsbBits bits;
    for (const auto& c : codes) bits.Put(c.first, c.second);
    return bits.Bytes();
}

class ShrinkStreams : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(ShrinkStreams, CodesClearsAndWidths) {
    struct Case {
        const char* name;
        Bytes stream;
        const char* expected;
    };
    const Case cases[] = {
        {"empty member", {}, ""},
        {"a lone partial code", {'a'}, ""},
        // 257 is the code this very step defines: "a" + its first byte.
        {"KwKwK", Codes({{'a', 9}, {257, 9}, {258, 9}}), "aaaaaa"},
        // a b ab ba: 257=ab, 258=ba, 259=abb (prefix 257). The clear frees
        // the leaves 258 and 259 and keeps 257; 'c' then fills 258, the next
        // step 259 = "ca".
        {"partial clear",
         Codes({{'a', 9}, {'b', 9}, {257, 9}, {258, 9}, {256, 9}, {2, 9}, {'c', 9}, {257, 9}, {259, 9}}),
         "ababbacabca"},
        // Widths 10 to 13, then more increases are ignored.
        {"widths stop at 13",
         Codes({{'x', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11}, {256, 12}, {1, 12},
                {256, 13}, {1, 13}, {256, 13}, {1, 13}, {'y', 13}}),
         "xy"},
        {"unknown sub-codes are passed over", Codes({{'p', 9}, {256, 9}, {7, 9}, {'q', 9}}), "pq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Unshrink(c.stream), c.expected);
        EXPECT_EQ(Unshrink(c.stream, 1), c.expected);
    }
}

// The clear frees the previous code itself: the entry made from it next has
// its own slot as its prefix (its expansion runs until the stack is full,
// 8192 bytes), and a free code read next expands the freed chain the same way.
TEST_F(ShrinkStreams, EntriesMadeFromAFreedCode) {
    struct Case {
        const char* name;
        Bytes stream;
        std::string expected;
    };
    const Case cases[] = {
        {"entry on its own slot",
         Codes({{'a', 9}, {'b', 9}, {257, 9}, {256, 9}, {2, 9}, {'c', 9}, {257, 9}, {'d', 9}}),
         "abab" + std::string(8193, 'c') + "d"},
        {"free code after the clear",
         Codes({{'a', 9}, {'b', 9}, {257, 9}, {256, 9}, {2, 9}, {258, 9}, {'d', 9}}),
         "ababb" + std::string(8191, 'a') + "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Unshrink(c.stream), c.expected);
        EXPECT_EQ(Unshrink(c.stream, 1), c.expected);
    }
}

// Codes that name free slots or their own slot never loop: each expansion is
// bounded by the stack, and the stream ends with the input.
TEST_F(ShrinkStreams, SelfReferencingEntriesStayBounded) {
    // 'a' then 300 (free): the first code above 256 is taken as its low byte;
    // the clear frees the previous code itself, so the next entry's prefix
    // is its own slot.
    Bytes stream = Codes({{300, 9}, {257, 9}, {256, 9}, {2, 9}, {'z', 9}, {257, 9}, {258, 9}, {259, 9}});
    std::string out = Unshrink(stream);
    EXPECT_LE(out.size(), 8u * 8192u);
    EXPECT_EQ(Unshrink(stream, 3), out);
}


// A code whose chain meets a free slot goes on with the previous string; when
// that string's own chain meets a free slot too, the expansion repeats the
// same bytes until the stack is full. 300 (free) leaves 259 = (300, 'c');
// "ddc" makes 259 the previous code with first byte 'd', so 259 again is
// "cd" over and over (period 2), and 262 = (259, 't') read twice repeats
// "tct" (period 3). The stack's last byte is the suffix of the code where
// the walk stops: the free slot's zero, or 259's 'c'.
TEST_F(ShrinkStreams, RepeatingExpansions) {
    auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        Bytes stream;
        std::string expected;
    };
    const Case cases[] = {
        {"period 2",
         Codes({{'a', 9}, {'b', 9}, {300, 9}, {'c', 9}, {'d', 9}, {259, 9}, {259, 9}, {'e', 9}}),
         "abbbcdddc" + std::string(1, '\0') + repeat("cd", 4095) + "ce"},
        {"period 3",
         Codes({{'a', 9}, {'b', 9}, {300, 9}, {'c', 9}, {'d', 9}, {259, 9}, {'t', 9}, {262, 9}, {262, 9}, {'e', 9}}),
         "abbbcdddc" "t" "ttct" "ct" + repeat("tct", 2730) + "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Unshrink(c.stream), c.expected);
        EXPECT_EQ(Unshrink(c.stream, 1), c.expected);
        EXPECT_EQ(Unshrink(c.stream, 7), c.expected);
    }
}

}  // namespace

}  // namespace zip_shrink_test
