// The in-buffer searchers against a naive search: every searcher, pattern
// lengths 1 to 70, buffers around the pattern's length, with key, wildcard,
// case folding and both Horspool directions; long buffers, where the forward
// searchers scan for byte pairs first, with and without the vector scans; the
// shift and mask edge cases; real file bytes against memmem.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/fixtures.h"
#include "runtime/cpu_features.h"
#include "scanaccess/search/bndm_searcher.h"
#include "scanaccess/search/case_tables.h"
#include "scanaccess/search/find_short.h"
#include "scanaccess/search/horspool_searcher.h"
#include "search_oracle.h"

namespace searchers_test {

using namespace searchtest;

namespace {

enum Kind { SHORT, BNDM, HORSPOOL_FORWARD, HORSPOOL_BACKWARD };

struct Searchers {
    CFindShort findShort;
    ExtBNDMSearcher bndm;
    HorspoolSearcher horspool;

    CSearcher* Set(Kind kind, const Rule& rule) {
        CSearcher* s = kind == SHORT ? static_cast<CSearcher*>(&findShort)
                                     : kind == BNDM ? static_cast<CSearcher*>(&bndm) : &horspool;
        s->forward = kind != HORSPOOL_BACKWARD;
        s->wildcard = rule.wildcard;
        s->caseSensitive = rule.caseSensitive;
        return s;
    }
};

// Plain, keyed, wildcard, case-folding and keyed folding wildcard patterns.
const Rule kRules[] = {
    {0, false, true, false}, {0x5C, false, true, false}, {0, true, true, false},
    {0, false, false, false}, {0x21, true, false, false},
};

long Offset(const u8* match, const std::vector<u8>& data) { return match ? static_cast<long>(match - data.data()) : -1; }

const u8* RunOnce(CSearcher* s, const std::vector<u8>& stored, u8 key, const std::vector<u8>& data) {
    if (!s->Prepare(static_cast<u32>(stored.size()), stored.data(), key)) return nullptr;
    return s->Search(static_cast<u32>(data.size()), data.data());
}

}  // namespace

TEST(Searchers, AgreeWithNaiveSearch) {
    std::mt19937 rng(7);
    // The same objects serve every case, so re-preparation must forget the
    // previous pattern's masks and shifts.
    Searchers searchers;
    long checked = 0, found = 0;
    for (Kind kind : {SHORT, BNDM, HORSPOOL_FORWARD, HORSPOOL_BACKWARD}) {
        for (u32 L = 1; L <= 70; ++L) {
            if (kind == BNDM && L > 32) break;
            for (Rule rule : kRules) {
                rule.firstLiteral = kind == SHORT;
                std::vector<u8> wanted = Haystack(L, rng);
                std::vector<u8> stored = Stored(wanted, rule.key);
                for (size_t n : {size_t(L - 1), size_t(L), size_t(L + 1), size_t(2 * L + 17)}) {
                    std::vector<u8> data = Haystack(n, rng);
                    if (n >= L && (rng() & 3)) Plant(data, rng() % (n - L + 1), wanted, rule, rng);
                    if (n >= L && (rng() & 1)) PlantNearMiss(data, rng() % (n - L + 1), wanted, rule, rng);
                    CSearcher* s = searchers.Set(kind, rule);
                    ASSERT_TRUE(s->Prepare(L, stored.data(), rule.key)) << kind << " L=" << L;
                    long want = NaiveFind(data.data(), n, stored.data(), L, rule, kind == HORSPOOL_BACKWARD);
                    long got = Offset(s->Search(static_cast<u32>(n), data.data()), data);
                    ASSERT_EQ(got, want) << "kind " << kind << " L=" << L << " n=" << n << " key " << int(rule.key)
                                         << " wild " << rule.wildcard << " cs " << rule.caseSensitive;
                    ++checked;
                    found += want >= 0;
                }
            }
        }
    }
    EXPECT_GT(found, checked / 5) << "the haystacks hold matches";
}

TEST(Searchers, LongBuffersAgreeWithNaiveSearch) {
    std::mt19937 rng(13);
    Searchers searchers;
    long checked = 0, found = 0;
    for (bool extensions : {true, false}) {
        CpuUseExtensions(extensions);
        for (Kind kind : {BNDM, HORSPOOL_FORWARD}) {
            for (u32 L : {2u, 3u, 8u, 17u, 32u, 40u, 70u}) {
                if (kind == BNDM && L > 32) continue;
                for (const Rule& rule : kRules) {
                    for (int round = 0; round < 6; ++round) {
                        // Patterns of the small alphabet: in its own haystacks
                        // candidates come often enough for the pair scan to
                        // give up; among random bytes it runs to the end.
                        std::vector<u8> wanted = Haystack(L, rng);
                        std::vector<u8> stored = Stored(wanted, rule.key);
                        const size_t n = 1000 + rng() % 3000;
                        std::vector<u8> data(n);
                        if (round < 2) {
                            data = Haystack(n, rng);
                        } else {
                            for (auto& b : data) b = static_cast<u8>(rng());
                        }
                        for (int miss = 0; miss < 40; ++miss) PlantNearMiss(data, rng() % (n - L + 1), wanted, rule, rng);
                        if (round % 3) {
                            // Often among the last starts, where the scans end byte by byte.
                            const size_t last = n - L;
                            Plant(data, round % 3 == 1 ? last - rng() % 70 : rng() % (last + 1), wanted, rule, rng);
                        }
                        CSearcher* s = searchers.Set(kind, rule);
                        ASSERT_TRUE(s->Prepare(L, stored.data(), rule.key));
                        long want = NaiveFind(data.data(), n, stored.data(), L, rule);
                        ASSERT_EQ(Offset(s->Search(static_cast<u32>(n), data.data()), data), want)
                            << "kind " << kind << " L=" << L << " n=" << n << " round " << round << " key "
                            << int(rule.key) << " wild " << rule.wildcard << " cs " << rule.caseSensitive
                            << " extensions " << extensions;
                        ++checked;
                        found += want >= 0;
                    }
                }
            }
        }
    }
    CpuUseExtensions(true);
    EXPECT_GT(found, checked / 2) << "the haystacks hold matches";

    // "acbb" after k failed candidates "axxb" and one more right before it
    // ("aacbb"): among them the one where the pair scan gives up.
    Rule plain;
    const std::vector<u8> acbb = {'a', 'c', 'b', 'b'};
    for (u32 k = 0; k <= 40; ++k) {
        std::string text;
        for (u32 i = 0; i < k; ++i) text += "axxb";
        text += "aacbb" + std::string(100, '.');
        std::vector<u8> data(text.begin(), text.end());
        for (Kind kind : {BNDM, HORSPOOL_FORWARD})
            EXPECT_EQ(Offset(RunOnce(searchers.Set(kind, plain), acbb, 0, data), data), long(4 * k + 1))
                << kind << " k=" << k;
    }
}

TEST(Searchers, EdgeCases) {
    Searchers s;
    Rule plain;
    // An empty pattern is refused by every searcher.
    for (Kind kind : {SHORT, BNDM, HORSPOOL_FORWARD}) EXPECT_FALSE(s.Set(kind, plain)->Prepare(0, (const u8*)"a", 0));
    // BNDM takes up to 32 bytes.
    std::vector<u8> p33(33, 'q');
    EXPECT_FALSE(s.Set(BNDM, plain)->Prepare(33, p33.data(), 0));
    EXPECT_TRUE(s.Set(BNDM, plain)->Prepare(32, p33.data(), 0));
    std::vector<u8> data(40, 'q');
    EXPECT_EQ(s.bndm.Search(40, data.data()), data.data());
    // A case-folding Horspool search takes no more than its 256-byte copy.
    std::vector<u8> p257(257, 'q');
    Rule folding;
    folding.caseSensitive = false;
    EXPECT_FALSE(s.Set(HORSPOOL_FORWARD, folding)->Prepare(257, p257.data(), 0));
    EXPECT_TRUE(s.Set(HORSPOOL_FORWARD, folding)->Prepare(256, p257.data(), 0));
    EXPECT_TRUE(s.Set(HORSPOOL_FORWARD, plain)->Prepare(257, p257.data(), 0));

    // "ab" without case in "xxAByy": offset 2 for each searcher.
    std::vector<u8> xxAByy = {'x', 'x', 'A', 'B', 'y', 'y'};
    std::vector<u8> ab = {'a', 'b'};
    for (Kind kind : {SHORT, BNDM, HORSPOOL_FORWARD, HORSPOOL_BACKWARD})
        EXPECT_EQ(Offset(RunOnce(s.Set(kind, folding), ab, 0, xxAByy), xxAByy), 2) << kind;

    // A 0xAA C: with the wildcard it matches AxC and AyC; without it only a
    // literal 0xAA.
    Rule wild;
    wild.wildcard = true;
    std::vector<u8> aWildC = {0x41, 0xAA, 0x43};
    for (Kind kind : {SHORT, BNDM, HORSPOOL_FORWARD}) {
        for (const char* text : {"..AxC", "..AyC"}) {
            std::vector<u8> d(text, text + 5);
            EXPECT_EQ(Offset(RunOnce(s.Set(kind, wild), aWildC, 0, d), d), 2) << kind << text;
            EXPECT_EQ(Offset(RunOnce(s.Set(kind, plain), aWildC, 0, d), d), -1) << kind << text;
        }
        std::vector<u8> literal = {'.', 0x41, 0xAA, 0x43};
        EXPECT_EQ(Offset(RunOnce(s.Set(kind, plain), aWildC, 0, literal), literal), 1) << kind;
    }

    // Backward Horspool answers the last match.
    std::vector<u8> abcabc = {'a', 'b', 'c', 'a', 'b', 'c'}, abc = {'a', 'b', 'c'};
    EXPECT_EQ(Offset(RunOnce(s.Set(HORSPOOL_BACKWARD, plain), abc, 0, abcabc), abcabc), 3);

    // Shifts never pass the nearest wildcard: forward "A?B" in "xAAB" at 1,
    // backward "A?B" in "ABBB" at 0.
    std::vector<u8> aWildB = {'A', 0xAA, 'B'};
    std::vector<u8> xAAB = {'x', 'A', 'A', 'B'}, ABBB = {'A', 'B', 'B', 'B'};
    EXPECT_EQ(Offset(RunOnce(s.Set(HORSPOOL_FORWARD, wild), aWildB, 0, xAAB), xAAB), 1);
    EXPECT_EQ(Offset(RunOnce(s.Set(HORSPOOL_BACKWARD, wild), aWildB, 0, ABBB), ABBB), 0);

    // Not prepared: BNDM finds nothing.
    ExtBNDMSearcher fresh;
    EXPECT_EQ(fresh.Search(6, xxAByy.data()), nullptr);
}

TEST(Searchers, ShortSearchTakesTheEarlierCase) {
    // The lower-case form occurs first, the upper-case one later.
    Searchers s;
    Rule folding;
    folding.caseSensitive = false;
    std::vector<u8> data = {'.', 'a', 'b', '.', 'A', 'B'};
    std::vector<u8> ab = {'A', 'B'};
    EXPECT_EQ(Offset(RunOnce(s.Set(SHORT, folding), ab, 0, data), data), 1);
    std::vector<u8> upperFirst = {'.', 'A', 'b', '.', 'a', 'B'};
    EXPECT_EQ(Offset(RunOnce(s.Set(SHORT, folding), ab, 0, upperFirst), upperFirst), 1);
}

TEST(Searchers, CaseTables) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(FoldCase(static_cast<u8>(c)), c >= 'a' && c <= 'z' ? c - 32 : c);
        EXPECT_EQ(LowerCase(static_cast<u8>(c)), c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
}

TEST(Searchers, RealFileBytesAgainstMemmem) {
    SKIP_WITHOUT_FIXTURES();
    std::vector<unsigned char> file;
    const char* candidates[] = {"pe/clam-pespin.exe", "zip/Zip.bzip2.zip", "swf/flashls_video-js.swf", "rar/Rar.none.rar"};
    int files = 0;
    std::mt19937 rng(11);
    Searchers s;
    Rule plain;
    for (const char* name : candidates) {
        if (!testhost::ReadWholeFile(testhost::FixturePath(name), &file) || file.size() < 200) continue;
        ++files;
        for (int round = 0; round < 60; ++round) {
            u32 L = 1 + rng() % 64;
            size_t from = rng() % (file.size() - L);
            std::vector<u8> pattern(file.begin() + from, file.begin() + from + L);
            if (round & 1) pattern[rng() % L] ^= 0x5A;  // often absent
            const void* hit = memmem(file.data(), file.size(), pattern.data(), L);
            long want = hit ? static_cast<const u8*>(hit) - file.data() : -1;
            for (Kind kind : {SHORT, BNDM, HORSPOOL_FORWARD}) {
                if (kind == BNDM && L > 32) continue;
                EXPECT_EQ(Offset(RunOnce(s.Set(kind, plain), pattern, 0, file), file), want) << name << " " << kind;
            }
        }
    }
    if (files == 0) GTEST_SKIP() << "no suitable fixture files";
}

}  // namespace searchers_test
