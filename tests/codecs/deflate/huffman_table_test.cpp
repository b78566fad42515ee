// The shared two-level table builder against a bit-by-bit canonical decoder:
// every string of the longest code's length is looked up through the table
// the way the decoders look it up, and the entry it reaches must be the code
// the reference reads there, or invalid (with the width of the level it sits
// in) where no code is. Complete, incomplete, one-code and 16-bit codes, the
// sub-tables' layout and the builder's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codecs/deflate/huffman_table.h"
#include "host/services/test_allocator.h"

namespace huffman_table_test {

namespace {

const u32 kLongest = 16;

struct Lists {
    u16 base[320];
    u16 extra[320];
    Lists() {
        for (u32 i = 0; i < 320; ++i) {
            base[i] = static_cast<u16>(1000 + 3 * i);
            extra[i] = static_cast<u16>(i % 17);
        }
    }
};
const Lists kLists;

// The canonical code of a length list, read one bit at a time.
struct Reference {
    u32 count[kLongest + 1] = {};
    std::vector<u32> symbols;  // in (length, value) order
    explicit Reference(const std::vector<u32>& lengths) {
        for (u32 l = 1; l <= kLongest; ++l)
            for (u32 v = 0; v < lengths.size(); ++v)
                if (lengths[v] == l) {
                    ++count[l];
                    symbols.push_back(v);
                }
    }
    // The symbol whose code the bits of `s` (from bit 0 on) start with;
    // false where no code is.
    bool Decode(u32 s, u32* symbol, u32* length) const {
        u32 code = 0, first = 0, index = 0;
        for (u32 l = 1; l <= kLongest; ++l) {
            code |= (s >> (l - 1)) & 1;
            if (code - first < count[l]) {
                *symbol = symbols[index + code - first];
                *length = l;
                return true;
            }
            index += count[l];
            first = (first + count[l]) << 1;
            code <<= 1;
        }
        return false;
    }
};

// Builds the table of `lengths` with first-level width `asked` and checks
// the answer, the width, the layout and every entry reached by a string.
void Check(const std::vector<u32>& lengths, u32 simple, u32 asked, bool withLists, const std::string& what) {
    SCOPED_TRACE(what);
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    const HuffmanOps& ops = kInflateHuffmanOps;
    const u32 n = static_cast<u32>(lengths.size());

    u32 expected = HUFFMAN_OK;
    u32 minLength = kLongest + 1, maxLength = 0;
    u64 kraft = 0;  // in units of 2^-16
    bool tooLong = false;
    for (u32 l : lengths) {
        if (l > kLongest) tooLong = true;
        if (!l || l > kLongest) continue;
        kraft += 1ull << (kLongest - l);
        minLength = std::min(minLength, l);
        maxLength = std::max(maxLength, l);
    }
    bool pastSimple = false;
    for (u32 v = simple; v < n; ++v) pastSimple |= lengths[v] != 0;
    if (tooLong || kraft > (1ull << kLongest))
        expected = HUFFMAN_BAD;
    else if (!withLists && pastSimple)
        expected = HUFFMAN_INCOMPLETE;

    HuffmanTable* list = nullptr;
    u32 bits = asked;
    u32 result = BuildHuffmanTable(lengths.data(), n, simple, withLists ? kLists.base : nullptr,
                                   withLists ? kLists.extra : nullptr, &list, &bits, ops);
    if (expected != HUFFMAN_OK || maxLength == 0) {
        EXPECT_EQ(result, expected);
        EXPECT_EQ(list, nullptr);
        if (maxLength == 0 && !tooLong) {
            EXPECT_EQ(bits, 0u);
        }
        FreeHuffmanTable(&list);
        return;
    }
    const bool incomplete = kraft < (1ull << kLongest);
    EXPECT_EQ(result, incomplete && maxLength > 1 ? HUFFMAN_INCOMPLETE : HUFFMAN_OK);
    ASSERT_NE(list, nullptr);
    const u32 root = std::min(std::max(asked, minLength), maxLength);
    EXPECT_EQ(bits, root);

    // Sub-table widths from the reference: the longest code through a slot.
    const Reference reference(lengths);
    const u32 rootSize = 1u << root;
    std::vector<u32> width(rootSize, 0);
    for (u32 s = 0; s < (1u << maxLength); ++s) {
        u32 symbol, length;
        if (reference.Decode(s, &symbol, &length) && length > root)
            width[s & (rootSize - 1)] = std::max(width[s & (rootSize - 1)], length - root);
    }
    u32 offset = rootSize;
    std::vector<u32> subStart(rootSize, 0);
    for (u32 slot = 0; slot < rootSize; ++slot)
        if (width[slot]) {
            subStart[slot] = offset;
            offset += 1u << width[slot];
        }
    ASSERT_EQ(list->entryCount, offset);

    const HuffmanEntry* entries = list->Entries();
    u32 wrong = 0;
    for (u32 s = 0; s < (1u << maxLength) && wrong < 5; ++s) {
        const u32 slot = s & (rootSize - 1);
        HuffmanEntry e = entries[slot];
        u32 levelBits = root;
        if (width[slot]) {
            if (e.bits != root || e.op != ops.link + width[slot] || e.value != subStart[slot]) {
                ADD_FAILURE() << "link at slot " << slot;
                ++wrong;
                continue;
            }
            e = entries[subStart[slot] + ((s >> root) & ((1u << width[slot]) - 1))];
            levelBits = root + width[slot];
        }
        u32 symbol, length;
        u32 wantBits = levelBits, wantOp = kHuffmanInvalid, wantValue = 0;
        if (reference.Decode(s, &symbol, &length)) {
            wantBits = length;
            if (symbol < simple) {
                wantOp = symbol < 256 ? ops.literal : ops.end;
                wantValue = symbol;
            } else {
                wantOp = kLists.extra[symbol - simple];
                wantValue = kLists.base[symbol - simple];
            }
        }
        if (e.bits != wantBits || e.op != wantOp || e.value != wantValue) {
            ADD_FAILURE() << "string " << s << ": entry {" << +e.bits << ", " << +e.op << ", " << e.value
                          << "}, expected {" << wantBits << ", " << wantOp << ", " << wantValue << "}";
            ++wrong;
        }
    }
    FreeHuffmanTable(&list);
}

std::vector<u32> Spread(const std::vector<u32>& used, u32 n, std::mt19937* rng) {
    std::vector<u32> lengths(n, 0);
    std::vector<u32> positions(n);
    for (u32 i = 0; i < n; ++i) positions[i] = i;
    std::shuffle(positions.begin(), positions.end(), *rng);
    for (size_t i = 0; i < used.size() && i < n; ++i) lengths[positions[i]] = used[i];
    return lengths;
}

TEST(HuffmanTable, HandMadeCodesMatchTheReference) {
    std::vector<u32> fixed(288);
    for (u32 i = 0; i < 288; ++i) fixed[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::vector<u32> oneCode(30, 0);
    oneCode[5] = 1;
    std::vector<u32> deepest;  // 1, 2, ..., 16, 16: complete, down to 16 bits
    for (u32 l = 1; l <= 16; ++l) deepest.push_back(l);
    deepest.push_back(16);
    std::vector<u32> deepestShort = deepest;  // one 16-bit code short
    deepestShort.pop_back();
    struct Case {
        const char* name;
        std::vector<u32> lengths;
        u32 simple;
        u32 asked;
        bool lists;
    } cases[] = {
        {"fixed literal/length code", fixed, 257, 7, true},
        {"fixed code, first level 9", fixed, 257, 9, true},
        {"one 1-bit code", oneCode, 0, 6, true},
        {"two 1-bit codes", {1, 0, 1}, 3, 5, false},
        {"1, 2, 3: one 3-bit code short", {1, 2, 3}, 3, 2, false},
        {"incomplete beyond the first level", {1, 0, 10, 10, 12, 0, 11}, 0, 4, true},
        {"codes down to 16 bits", deepest, 0, 7, true},
        {"codes down to 16 bits, first level 16", deepest, 17, 16, false},
        {"16-bit code short", deepestShort, 0, 9, true},
        {"over-subscribed", {1, 1, 1}, 3, 5, false},
        {"length above 16", {1, 17}, 2, 5, false},
        {"no codes", {0, 0, 0}, 3, 5, false},
        {"value past the simple ones without lists", {1, 1}, 1, 5, false},
    };
    for (const Case& c : cases) Check(c.lengths, c.simple, c.asked, c.lists, c.name);
}

// Complete codes made by splitting leaves at random, some with a code taken
// away (incomplete) or one added (over-subscribed when it does not fit).
TEST(HuffmanTable, RandomCodesMatchTheReference) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 150; ++round) {
        const u32 n = 2 + rng() % 300;
        const u32 deepest = 1 + rng() % 16;
        std::vector<u32> leaves{0};
        const u32 target = 1 + rng() % std::min<u32>(n, 200);
        while (leaves.size() < target) {
            std::vector<size_t> open;
            for (size_t k = 0; k < leaves.size(); ++k)
                if (leaves[k] < deepest) open.push_back(k);
            if (open.empty()) break;
            const size_t k = open[rng() % open.size()];
            leaves.push_back(++leaves[k]);
        }
        if (leaves[0] == 0) leaves[0] = 1;
        const u32 change = rng() % 4;
        if (change == 1 && leaves.size() > 1) leaves.erase(leaves.begin() + rng() % leaves.size());
        if (change == 2) leaves.push_back(1 + rng() % 16);
        const u32 simple = rng() % 2 ? n : std::min<u32>(n, 257) * (rng() % 2);
        Check(Spread(leaves, n, &rng), simple, 1 + rng() % 12, true, "round " + std::to_string(round));
    }
}

}  // namespace

}  // namespace huffman_table_test
