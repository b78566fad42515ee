// The small pattern routines: masked and counted patterns, the word list,
// byte-value sets, the any-byte and keyed word-wise scans and the byte-pair
// scan, each against a naive scan over seeded buffers at every alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cpu_features.h"
#include "scanaccess/search/byte_scans.h"
#include "scanaccess/search/masked_pattern.h"
#include "search_oracle.h"

namespace pattern_routines_test {

using namespace searchtest;

namespace {

// Naive masked search: key 0xB6, a stored 0x0F matches anything after the first byte.
long NaiveMasked(const std::vector<u8>& data, const std::vector<u8>& pattern) {
    // The result is the one-based start of the lowest match, which leaves 0 free to mean no match.
    // An empty pattern, or one longer than the data, counts as no match.
    if (pattern.empty() || data.size() < pattern.size()) return 0;
    for (size_t s = 0; s + pattern.size() <= data.size(); ++s) {
        // j stops at the first mismatch, so it reaches the pattern's size only when each position
        // matched.
        size_t j = 0;
        while (j < pattern.size() &&
               ((j > 0 && pattern[j] == 0x0F) || static_cast<u8>(pattern[j] ^ 0xB6) == data[s + j]))
            ++j;
        if (j == pattern.size()) return static_cast<long>(s + 1);
    }
    return 0;
}

}  // namespace

TEST(PatternRoutines, MaskedPatternAgreesWithNaiveSearch) {
    // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int round = 0; round < 400; ++round) {
        size_t L = 1 + rng() % 12;
        std::vector<u8> data = Haystack(rng() % 64, rng);
        std::vector<u8> pattern(L);
        // About a quarter of the bytes are wildcards. The rest are keyed copies of bytes from the
        // data, so partial matches are common. Empty data has nothing to draw from, and rng() % 0
        // must not be evaluated, so a plain 0 is stored.
        for (size_t j = 0; j < L; ++j) pattern[j] = (rng() % 4 == 0) ? 0x0F : static_cast<u8>(data.empty() ? 0 : data[rng() % data.size()] ^ 0xB6);
        // About half of the rounds where the pattern fits get a sure match. Wildcard places keep
        // their old data, but position 0 is written even for 0x0F because it is compared
        // literally. An earlier match may exist by chance, so the expected value comes from
        // NaiveMasked and not from at.
        if (data.size() >= L && (rng() & 1)) {
            size_t at = rng() % (data.size() - L + 1);
            for (size_t j = 0; j < L; ++j)
                if (j == 0 || pattern[j] != 0x0F) data[at + j] = pattern[j] ^ 0xB6;
        }
        EXPECT_EQ(static_cast<long>(FindMaskedPattern(data.data(), static_cast<u32>(data.size()), pattern.data(),
                                                      static_cast<u32>(L))),
                  NaiveMasked(data, pattern));
    }
    // A leading 0x0F is literal (0x0F ^ 0xB6); an empty pattern finds nothing.
    const u8 data[] = {0x10, 0xB9, 0x22};
    const u8 lead[] = {0x0F, 0x0F};
    // The leading byte decodes to 0xB9, found at index 1, and the second 0x0F accepts 0x22, so the
    // one-based result is 2.
    EXPECT_EQ(FindMaskedPattern(data, 3, lead, 2), 2u);
    EXPECT_EQ(FindMaskedPattern(data, 3, lead, 0), 0u);
    EXPECT_EQ(FindMaskedPattern(data, 1, lead, 2), 0u);
}

TEST(PatternRoutines, CountedPatternsAndWordList) {
    const u8 data[] = {'x', 'a', 'b', 'c', 'a', 0x7E, 'c'};
    // The first byte of a counted pattern is its length and is not itself matched.
    const u8 abc[] = {3, 'a', 'b', 'c'};
    const u8 aWildC[] = {3, 'a', 0xAA, 'c'};
    const u8 wildLead[] = {2, 0xAA, 'b'};
    const u8 empty[] = {0};
    EXPECT_EQ(FindCountedPattern(data, 7, abc), 2u);
    // Without wildcard support 0xAA is an ordinary byte, and the data holds none.
    EXPECT_EQ(FindCountedPattern(data, 7, aWildC), 0u);
    EXPECT_EQ(FindCountedPatternWithWildcard(data, 7, aWildC), 2u);
    EXPECT_EQ(FindCountedPatternWithWildcard(data + 2, 5, aWildC), 3u) << "a 0x7E c";
    EXPECT_EQ(FindCountedPatternWithWildcard(data, 7, wildLead), 0u) << "the first byte is literal";
    EXPECT_EQ(FindCountedPattern(data, 7, empty), 0u);
    EXPECT_EQ(FindCountedPattern(data, 2, abc), 0u);

    const u16 list[] = {5, 9, 9, 0xFFFF};
    // The result is the byte offset just past the first equal word: 9 is first at index 1, giving
    // (1 + 1) * 2 = 4. 0xFFFF is found like other values and does not end the list; only the count
    // does.
    EXPECT_EQ(FindWordInList(list, 4, 9), 4u);
    EXPECT_EQ(FindWordInList(list, 4, 0xFFFF), 8u);
    EXPECT_EQ(FindWordInList(list, 3, 0xFFFF), 0u);
    EXPECT_EQ(FindWordInList(list, 0, 5), 0u);
}

TEST(PatternRoutines, ByteSets) {
    ByteSet set;
    ClearByteSet(&set);
    // The range includes both ends, so it adds six values; with 0 and 17 that makes the eight
    // members counted below.
    AddRangeToByteSet(&set, 250, 255);
    AddToByteSet(&set, 0);
    AddToByteSet(&set, 17);
    AddRangeToByteSet(&set, 40, 39);  // empty
    int members = 0;
    for (int v = 0; v < 256; ++v) members += IsInByteSet(&set, static_cast<u8>(v));
    EXPECT_EQ(members, 8);
    EXPECT_EQ(IsInByteSet(&set, 255), 1u);
    EXPECT_EQ(IsInByteSet(&set, 249), 0u);
    EXPECT_EQ(set.words[1], 1u << 1) << "17 is bit 1 of word 1";
    // Word 15 covers 240 to 255, so 250 to 255 are its bits 10 to 15, which is 0xFC00.
    EXPECT_EQ(set.words[15], 0xFC00u);
    ClearByteSet(&set);
    EXPECT_EQ(IsInByteSet(&set, 0), 0u);
}

TEST(PatternRoutines, AnyByteAndKeyedScansAtEveryAlignment) {
    std::mt19937 rng(5);
    // Long enough for FindEitherByte's 32- and 16-byte steps and its tail.
    std::vector<u8> storage(176);
    for (int round = 0; round < 600; ++round) {
        for (auto& b : storage) b = static_cast<u8>(rng() % 8);
        u32 misalign = rng() % 4;
        // The length stays below the bytes left after misalign, so the scans stay inside storage;
        // it can be 0.
        u32 length = rng() % (storage.size() - misalign);
        const u8* buffer = storage.data() + misalign;
        u8 values[4];
        u32 count = 1 + rng() % 4;
        // The buffer holds only 0 to 7, so a drawn 8 or 9 is absent and the not-found result gets
        // tested too.
        for (u32 i = 0; i < count; ++i) values[i] = static_cast<u8>(rng() % 10);
        long first = -1, last = -1;
        for (u32 i = 0; i < length; ++i)
            if (memchr(values, buffer[i], count)) {
                if (first < 0) first = i;
                last = i;
            }
        // Turns a null result into -1 and a pointer into an offset, to compare with first, last
        // and NaiveFind.
        auto at = [&](const u8* p) { return p ? static_cast<long>(p - buffer) : -1; };
        EXPECT_EQ(at(FindAnyByteForward(buffer, length, values, count)), first);
        EXPECT_EQ(at(FindAnyByteBackward(buffer, length, values, count)), last);
        if (count <= 2) {
            // With count 1 both arguments are the same byte, so the pair scans still look for the
            // set that first and last were computed from.
            EXPECT_EQ(at(FindEitherByteWordwise(buffer, length, values[0], values[count - 1])), first);
            EXPECT_EQ(at(FindEitherByteBackward(buffer, length, values[0], values[count - 1])), last);
            // With SSE2 where the processor has it, and the plain path.
            EXPECT_EQ(at(FindEitherByte(buffer, length, values[0], values[count - 1])), first);
            CpuUseExtensions(false);
            EXPECT_EQ(at(FindEitherByte(buffer, length, values[0], values[count - 1])), first);
            // The setting outlasts the call, so it is turned back on before the next round.
            CpuUseExtensions(true);
        }

        u32 L = 1 + rng() % 3;
        u8 key = static_cast<u8>(rng());
        u8 stored[3];
        // Once decoded with the key, the pattern uses the buffer's own values 0 to 7, so real
        // matches occur. L may exceed length, and then both sides report none.
        for (u32 j = 0; j < L; ++j) stored[j] = static_cast<u8>((rng() % 8) ^ key);
        Rule rule;
        rule.key = key;
        EXPECT_EQ(at(FindKeyedWordwise(buffer, length, stored, L, key)), NaiveFind(buffer, length, stored, L, rule));
    }
    const u8 four[] = {1, 2, 3, 4};
    // The pattern equals the data under key 0, so only the length limit explains the null.
    EXPECT_EQ(FindKeyedWordwise(four, 4, four, 4, 0), nullptr) << "four bytes are not a short pattern";
}

TEST(PatternRoutines, BytePairScanAtEveryCountAndDistance) {
    std::mt19937 rng(9);
    // Past two of the 64-byte steps, with every tail below them.
    std::vector<u8> storage(300);
    for (int round = 0; round < 800; ++round) {
        // Dense rounds hold pairs everywhere; sparse ones one planted pair
        // at most, often among the last starts.
        const bool dense = round & 1;
        // Sparse bytes run from 3 to 252 while first and second are 0 to 2, so only a planted pair
        // can match there.
        for (auto& b : storage) b = static_cast<u8>(dense ? rng() % 3 : 3 + rng() % 250);
        const u32 distance = 1 + rng() % 64;
        const u32 misalign = rng() % 4;
        // The last start reads buffer[count - 1 + distance], which this limit keeps within
        // storage. With misalign 3 and distance 64, count is at most 233 and the last index read
        // is 299.
        const u32 count = rng() % (storage.size() - misalign - distance + 1);
        u8* buffer = storage.data() + misalign;
        const u8 first = static_cast<u8>(rng() % 3), second = static_cast<u8>(rng() % 3);
        if (!dense && count > 0 && (rng() & 3)) {
            // Half of the plants fall in the last 40 starts: a count of 100 gives 60 to 99. The
            // count > 0 test above also keeps these remainders from dividing by zero.
            const u32 at = rng() & 1 ? count - 1 - rng() % (count < 40 ? count : 40) : rng() % count;
            buffer[at] = first;
            buffer[at + distance] = second;
        }
        // A result equal to count means no pair, and the loop ends as soon as want changes,
        // leaving the lowest start.
        u32 want = count;
        for (u32 i = 0; i < count && want == count; ++i)
            if (buffer[i] == first && buffer[i + distance] == second) want = i;
        EXPECT_EQ(FindBytePair(buffer, count, first, second, distance), want) << count << " " << distance;
        CpuUseExtensions(false);
        EXPECT_EQ(FindBytePair(buffer, count, first, second, distance), want) << count << " " << distance;
        CpuUseExtensions(true);
    }
}

}  // namespace pattern_routines_test
