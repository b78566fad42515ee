// The reduce decoder on hand-made streams: follower sets, the escape byte
// 144 with its lengths and distances per method, copies reaching before the
// first byte, and sizes that are open-ended or zero.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/decoders/legacy_zip.h"
#include "host/services/test_allocator.h"
#include "legacy_bits.h"
#include "host/decoders/legacy_member.h"

namespace zip_reduce_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::LsbBits;

const uint64_t kOpenEnded = 0x7FFFFFFFFFFFFFFFull;

// The follower sets, stored from byte 255 down to 0; absent ones are empty.
LsbBits WithFollowers(const std::map<int, Bytes>& sets = {}) {
    LsbBits bits;
    for (int x = 255; x >= 0; --x) {
        auto it = sets.find(x);
        if (it == sets.end()) {
            bits.Put(0, 6);
            continue;
        }
        bits.Put(static_cast<uint32_t>(it->second.size()), 6);
        for (uint8_t b : it->second) bits.Put(b, 8);
    }
    return bits;
}

Bytes Reduce(uint32_t method, const Bytes& stream, uint64_t limit, uint32_t window = 32768) {
    testhost::LegacyMember member(method, 0, stream);
    return testhost::DrainDecoder(member.Decoder(), limit, window);
}

class ReduceStreams : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(ReduceStreams, EscapesLengthsAndDistances) {
    struct Case {
        const char* name;
        uint32_t method;
        std::vector<uint32_t> bytes;  // all sets empty: 8 bits each
        Bytes expected;
    };
    Bytes ab = {'a', 'b'};
    auto repeat = [&](size_t n) {
        Bytes out = ab;
        for (size_t i = 0; i < n; ++i) out.push_back(ab[i % 2]);
        return out;
    };
    Bytes zeros = ab;
    zeros.resize(2 + 127 + 10 + 3, 0);
    const Case cases[] = {
        {"plain bytes", 5, {'H', 'i', '!'}, {'H', 'i', '!'}},
        {"144 then 0 is a literal 144", 3, {'a', 144, 0, 'b'}, {'a', 144, 'b'}},
        // Method 5: V = 0x0E gives length 14 + 3, the next byte is the distance.
        {"method 5 short length", 5, {'a', 'b', 144, 0x0E, 1}, repeat(17)},
        // Method 5: Len 15 reads one more length byte.
        {"method 5 length byte", 5, {'a', 'b', 144, 0x0F, 5, 1}, repeat(23)},
        // Method 2: V = 255 is Len 127 (one more length byte) and distance
        // 256 + c + 1: far before the first byte, which reads as zeros.
        {"method 2 length byte, zeros before the start", 2, {'a', 'b', 144, 0xFF, 10, 0}, zeros},
    };
    // Method 4: the top 3 bits of V are the distance's high part: 600 bytes,
    // then 5 bytes from 512 back.
    std::vector<uint32_t> counting;
    Bytes counted;
    for (uint32_t i = 0; i < 600; ++i) {
        counting.push_back(i % 256);
        if (i % 256 == 144) counting.push_back(0);
        counted.push_back(static_cast<uint8_t>(i));
    }
    for (uint32_t b : {144u, 0x20u | 2u, 255u}) counting.push_back(b);
    for (uint32_t i = 88; i < 93; ++i) counted.push_back(static_cast<uint8_t>(i));
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(Case{"method 4 distance bits", 4, counting, counted});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        LsbBits bits = WithFollowers();
        for (uint32_t b : c.bytes) bits.Put(b, 8);
        Bytes whole = Reduce(c.method, bits.Bytes(), c.expected.size());
        EXPECT_TRUE(whole == c.expected) << std::string(whole.begin(), whole.end());
        EXPECT_TRUE(Reduce(c.method, bits.Bytes(), c.expected.size(), 1) == whole);
    }
}

// With follower sets: a 1 bit then 8 raw bits, or a 0 bit then an index of
// the set's width; the context after an escaped 144 is 0.
TEST_F(ReduceStreams, FollowerSetsCodeByTheirContext) {
    LsbBits bits = WithFollowers({{0, {'A'}}, {'A', {'x', 'y', 'z'}}, {'z', Bytes(33, 'q')}});
    bits.Put(1, 1).Put('A', 8);  // context 0: raw 'A'
    bits.Put(0, 1).Put(2, 2);    // context 'A': 3 entries, 2 index bits: 'z'
    bits.Put(0, 1).Put(32, 6);   // context 'z': 33 entries, 6 index bits: 'q'
    bits.Put(144, 8).Put(0, 8);  // contexts 'q' and 144 have no set: raw bytes
    bits.Put(0, 1).Put(0, 1);    // context 0 again: index 0 = 'A'
    Bytes expected = {'A', 'z', 'q', 144, 'A'};
    EXPECT_TRUE(Reduce(5, bits.Bytes(), expected.size()) == expected);
    EXPECT_TRUE(Reduce(5, bits.Bytes(), expected.size(), 1) == expected);
}

// An open-ended limit decodes until the input is used up; a tiny member that
// expands is not lost. A declared size of 0 reads the sets and gives nothing.
TEST_F(ReduceStreams, OpenEndedAndEmptySizes) {
    LsbBits bits = WithFollowers();
    for (uint32_t b : {uint32_t('a'), 144u, 0x0Fu, 255u, 0u}) bits.Put(b, 8);  // 'a', then 273 copies
    Bytes expected(274, 'a');
    EXPECT_TRUE(Reduce(5, bits.Bytes(), kOpenEnded) == expected);
    EXPECT_TRUE(Reduce(5, bits.Bytes(), 274) == expected);
    // The low 32 bits are the count: 2^32 + 5 is 5, and the copy that
    // passes it is made whole (a driver's windows end at the member's size).
    EXPECT_EQ(Reduce(5, bits.Bytes(), (1ull << 32) + 5).size(), 274u);
    EXPECT_TRUE(Reduce(5, bits.Bytes(), 0).empty());
    // A size beyond the data ends where the input ends.
    EXPECT_TRUE(Reduce(5, bits.Bytes(), 100000) == expected);
    // Cut inside the follower sets: nothing at all.
    Bytes cut(bits.Bytes().begin(), bits.Bytes().begin() + 100);
    EXPECT_TRUE(Reduce(5, cut, 1000).empty());
    EXPECT_TRUE(Reduce(5, cut, kOpenEnded).empty());
}

}  // namespace

}  // namespace zip_reduce_test
