// The search driver over a memory object's page cache, against a naive search
// of the same bytes: sizes around the head, the 8 KB windows and the large
// range, both directions, three cache set-ups; the searcher choice; the head
// index without window reads; caller buffers alone and spliced; any-byte
// searches; construction and read failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/search/byte_finder.h"
#include "scanaccess/cache/cache_strategy.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/search/search_strategy.h"
#include "search_oracle.h"

namespace search_strategy_test {

using namespace searchtest;
using namespace testhost;

namespace {

enum CacheKind { NORMAL_CACHE, SMALL_PAGES, TINY_RANDOM };

// An object, its cache and an engine context whose memory manager is the
// strategy's own counting double.
struct Fixture {
    CacheHost host;
    TestMemoryManager searchMemory;
    TestEngineContext engine;
    EngineContext* context;
    MemoryScanObject* object;
    CFileCache ownCache;
    CFileCache* cache;

    explicit Fixture(std::vector<u8> content, CacheKind kind = NORMAL_CACHE)
        : object(new MemoryScanObject(std::move(content))) {
        engine.SetMemoryManager(&searchMemory);
        context = engine.Build();
        if (kind == NORMAL_CACHE) {
            cache = object->GetFileCache();
        } else {
            cache = &ownCache;
            bool ok = kind == SMALL_PAGES
                          ? ownCache.Attach(object->Itf(), CACHE_STRATEGY_SCAN, 32768, 15, 9, 4096)
                          : ownCache.Attach(object->Itf(), CACHE_STRATEGY_RANDOM, 8 * 512, 12, 9, 0);
            EXPECT_TRUE(ok);
        }
    }
    ~Fixture() {
        ownCache.Invalidate();
        object->Release();
    }
    const std::vector<u8>& Content() { return object->Content(); }
};

// The reset every caller does before a search, then the rule's options.
void Reset(CSearchStrategy& s, const Rule& rule, bool backward) {
    s.prepared = 0;
    s.caseSensitive = rule.caseSensitive;
    s.wildcard = rule.wildcard;
    s.backward = backward;
    s.splice = 0;
    s.SetKey(rule.key);
    s.callerBuffer = nullptr;
    s.callerLength = 0;
    for (CSearcher* searcher : {static_cast<CSearcher*>(&s.horspool), static_cast<CSearcher*>(&s.bndm),
                                static_cast<CSearcher*>(&s.findShort)}) {
        searcher->forward = 1;
        searcher->wildcard = rule.wildcard;
        searcher->caseSensitive = rule.caseSensitive;
    }
    s.horspool.forward = !backward;
}

// The region a search covers, clipped to the object as the driver does.
void Region(u64 start, u64 range, bool backward, u64 size, u64* low, u64* high) {
    if (backward) {
        u64 r = range < start ? range : start;
        *low = start - r;
        *high = start < size ? start : size;
        if (*low > *high) *low = *high;
    } else {
        *low = start < size ? start : size;
        *high = range > size - *low ? size : *low + range;
    }
}

long Expected(const std::vector<u8>& view, u64 low, u64 high, const std::vector<u8>& stored, const Rule& rule,
              bool backward) {
    long k = NaiveFind(view.data() + low, high - low, stored.data(), stored.size(), rule, backward);
    return k < 0 ? -1 : static_cast<long>(low) + k;
}

std::vector<u8> RandomBytes(size_t size, std::mt19937& rng) {
    std::vector<u8> bytes(size);
    for (auto& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

}  // namespace

TEST(SearchStrategy, AgreesWithNaiveSearch) {
    std::mt19937 rng(21);
    const u32 lengths[] = {1, 2, 4, 6, 7, 16, 31, 32, 33, 64, 70};
    const size_t sizes[] = {1, 100, 1022, 1023, 1024, 1100, 8192 - 16, 8192 + 16, 16384 - 70, 16384 + 33,
                            0x20000, 0x20000 + 300, 200000};
    const Rule rules[] = {{0, false, true, false}, {0x5C, false, true, false}, {0, true, true, false},
                          {0, false, false, false}, {0x21, true, false, false}};
    long searches = 0, found = 0;
    for (size_t size : sizes) {
        for (CacheKind kind : {NORMAL_CACHE, SMALL_PAGES, TINY_RANDOM}) {
            if (size > 20000 && kind == SMALL_PAGES) continue;
            // Random bytes with planted patterns: at the start, across every
            // 8 KB boundary, near the head's end and at the object's end.
            std::vector<u8> content = RandomBytes(size, rng);
            std::vector<std::vector<u8>> wanted;
            std::vector<Rule> plantedWith;
            for (u32 L : lengths) {
                wanted.push_back(Haystack(L, rng));
                plantedWith.push_back(rules[rng() % 5]);
            }
            std::vector<u64> spots = {0, 1000, 1023 - 5, size / 2, size - 40, size > 70 ? size - 70 : 0};
            for (u64 b = 8192; b < size; b += 8192) spots.push_back(b - 3), spots.push_back(b - 40);
            for (u64 spot : spots) {
                size_t w = rng() % wanted.size();
                if (spot < size) Plant(content, spot, wanted[w], plantedWith[w], rng);
                if (spot + 100 < size) PlantNearMiss(content, spot + 80, wanted[w], plantedWith[w], rng);
            }
            Fixture f(content, kind);
            CSearchStrategy s(f.context, f.cache, 0);
            ASSERT_FALSE(s.error.IsSet()) << s.error.code;
            int rounds = size > 20000 ? 10 : 24;
            for (int round = 0; round < rounds; ++round) {
                size_t w = rng() % wanted.size();
                Rule rule = rng() % 3 ? plantedWith[w] : rules[rng() % 5];
                bool backward = rng() & 1;
                std::vector<u8> stored = Stored(wanted[w], rule.key);
                u64 start, range;
                switch (rng() % 4) {
                    case 0: start = backward ? size : 0, range = size; break;
                    case 1: start = rng() % (size + 10), range = rng() % (size + 10); break;
                    case 2: start = backward ? rng() % 1100 : rng() % 600, range = rng() % 600; break;
                    default: start = backward ? size + 5000 : rng() % (size + 1), range = ~0ull; break;
                }
                Reset(s, rule, backward);
                const u8* match = s.Find(start, range, stored.data(), stored.size());
                u64 low, high;
                Region(start, range, backward, size, &low, &high);
                long want = Expected(f.Content(), low, high, stored, rule, backward);
                ++searches;
                ASSERT_EQ(match ? static_cast<long>(s.start) : -1, want)
                    << "size " << size << " cache " << kind << " L " << stored.size() << " start " << start
                    << " range " << range << " backward " << backward << " key " << int(rule.key) << " wild "
                    << rule.wildcard << " cs " << rule.caseSensitive;
                if (match) {
                    ++found;
                    EXPECT_EQ(memcmp(match, f.Content().data() + s.start, stored.size()), 0);
                }
            }
        }
    }
    EXPECT_GT(found, searches / 4);
}

TEST(SearchStrategy, SelectionTable) {
    std::mt19937 rng(2);
    Fixture f(RandomBytes(8192, rng));
    CSearchStrategy s(f.context, f.cache, 0);
    struct Case {
        u32 length;
        u64 range;
        bool backward;
        bool wildcardLed;
        int searcher;  // 0 short, 1 BNDM, 2 Horspool
    } cases[] = {
        {7, 300, false, false, 0},  {7, 600, false, false, 1},  {40, 600, false, false, 2},
        {6, 600, false, false, 0},  {32, 600, false, false, 1}, {33, 600, false, false, 2},
        {3, 600, true, false, 2},   {3, 100, true, false, 2},   {40, 100, false, false, 0},
        {3, 100, false, true, 1},   {40, 100, false, true, 2},  {3, 600, false, true, 1},
    };
    CSearcher* searchers[] = {&s.findShort, &s.bndm, &s.horspool};
    for (const Case& c : cases) {
        Rule rule;
        rule.wildcard = c.wildcardLed;
        Reset(s, rule, c.backward);
        s.wildcard = c.wildcardLed;
        for (CSearcher* searcher : searchers) searcher->wildcard = 0;
        std::vector<u8> pattern(c.length, 0x01);
        if (c.wildcardLed) pattern[0] = 0xAA;
        // Beyond the head, so that the windows run.
        s.Find(c.backward ? 4000 + c.range : 4000, c.range, pattern.data(), c.length);
        EXPECT_EQ(s.chosen, searchers[c.searcher]) << c.length << " " << c.range << " " << c.backward;
        EXPECT_EQ(s.chosen->wildcard, c.wildcardLed ? 1 : 0) << "the wildcard flag follows the option";
    }

    // An empty pattern finds nothing and is never prepared.
    Reset(s, Rule(), false);
    EXPECT_EQ(s.Find(0, 100, "abc", 0), nullptr);
    s.pattern = reinterpret_cast<const u8*>("abc");
    s.patternLength = 0;
    EXPECT_FALSE(s.SelectSearcher());
    EXPECT_EQ(s.error.code, static_cast<u32>(ERR_OPERATION_FAILED));

    // A case-folding Horspool search of more than 256 bytes is refused.
    s.error.Reset();
    Rule folding;
    folding.caseSensitive = false;
    Reset(s, folding, true);
    std::vector<u8> longPattern(300, 'a');
    EXPECT_EQ(s.Find(8000, 8000, longPattern.data(), 300), nullptr);
    EXPECT_EQ(s.error.code, static_cast<u32>(ERR_OPERATION_FAILED));
}

TEST(SearchStrategy, KeepPreparedReusesThePreparation) {
    std::vector<u8> content(4000, '.');
    memcpy(content.data() + 2000, "first-pattern", 13);
    memcpy(content.data() + 3000, "other-pattern", 13);
    Fixture f(content);
    CSearchStrategy s(f.context, f.cache, 0);
    Reset(s, Rule(), false);
    s.keepPrepared = 1;
    ASSERT_NE(s.Find(1500, 2000, "first-pattern", 13), nullptr);
    EXPECT_EQ(s.start, 2000u);
    EXPECT_EQ(s.prepared, 1);
    // Still prepared for the first pattern (BNDM keeps its own copy).
    ASSERT_NE(s.Find(1500, 2000, "other-pattern", 13), nullptr);
    EXPECT_EQ(s.start, 2000u);
    s.prepared = 0;
    ASSERT_NE(s.Find(1500, 2000, "other-pattern", 13), nullptr);
    EXPECT_EQ(s.start, 3000u);
}

TEST(SearchStrategy, EdgeCasesOfTheRegion) {
    std::mt19937 rng(4);
    std::vector<u8> content = RandomBytes(20000, rng);
    const char* needle = "0123456789abcdef";
    memcpy(content.data() + 3, needle, 16);             // among the lowest starts
    memcpy(content.data() + 92, needle, 16);            // across offset 100
    memcpy(content.data() + 8192 - 7, needle, 16);      // across an 8 KB boundary
    Fixture f(content, TINY_RANDOM);
    CSearchStrategy s(f.context, f.cache, 0);
    ASSERT_FALSE(s.error.IsSet());

    Reset(s, Rule(), false);
    EXPECT_EQ(s.Find(20000, 10, needle, 16), nullptr) << "start at the end";
    EXPECT_EQ(s.Find(30000, 10, needle, 16), nullptr) << "start past the end";
    ASSERT_NE(s.Find(1000, 19000, needle, 16), nullptr);
    EXPECT_EQ(s.start, 8192u - 7);

    // FindString takes the text's length; only Find clips a caller buffer
    // search to the object.
    ASSERT_NE(s.FindString(needle, 1000, 19000), nullptr);
    EXPECT_EQ(s.start, 8192u - 7);
    std::vector<u8> own(needle, needle + 16);
    s.callerBuffer = own.data();
    s.callerLength = own.size();
    EXPECT_EQ(s.Find(25000, 100, needle, 16), nullptr);
    EXPECT_EQ(s.FindString(needle, 25000, 100), own.data());
    EXPECT_EQ(s.start, 25000u);
    s.callerBuffer = nullptr;

    // Backward from 100 over 1000 bytes covers [0, 100): the copy across 100
    // is outside, the one at 3 inside.
    Reset(s, Rule(), true);
    ASSERT_NE(s.Find(100, 1000, needle, 16), nullptr);
    EXPECT_EQ(s.start, 3u);
    Reset(s, Rule(), true);
    ASSERT_NE(s.Find(8192 - 8, 8192 - 8, needle, 16), nullptr);
    EXPECT_EQ(s.start, 92u);
    {
        // A backward search of 8200 bytes tries the lowest starts too.
        std::vector<u8> low = RandomBytes(8200, rng);
        memcpy(low.data() + 3, needle, 16);
        Fixture g(low, TINY_RANDOM);
        CSearchStrategy b(g.context, g.cache, 0);
        Reset(b, Rule(), true);
        ASSERT_NE(b.Find(8200, 8200, needle, 16), nullptr);
        EXPECT_EQ(b.start, 3u);
    }

    {
        // A match that starts in the last bytes of a large window and ends
        // in the last bytes of the region, a few bytes past that window.
        const u64 window = CSearchStrategy::kLargeWorkBufferSize;
        const u64 range = 2 * (window - 16) + window + 5;
        std::vector<u8> large = RandomBytes(0x30000, rng);
        memcpy(large.data() + range - 16, needle, 16);
        Fixture g(large);
        CSearchStrategy w(g.context, g.cache, 0);
        Reset(w, Rule(), false);
        ASSERT_NE(w.Find(0, range, needle, 16), nullptr);
        EXPECT_EQ(w.start, range - 16);
    }

    // A failed read ends the search.
    f.ownCache.Invalidate();
    f.object->RefuseAllReads(true);
    Reset(s, Rule(), false);
    EXPECT_EQ(s.Find(5000, 10000, needle, 16), nullptr);
    f.object->RefuseAllReads(false);
}

TEST(SearchStrategy, PatternsOfAWindowOrMoreInBothDirections) {
    // Patterns from just under the 8 KB window to several windows long,
    // planted twice (the backward search must find the upper copy), in each
    // cache set-up and direction, against the naive search.
    std::mt19937 rng(31);
    const u32 lengths[] = {8191, 8192, 8193, 20000, 70000};
    for (CacheKind kind : {NORMAL_CACHE, SMALL_PAGES, TINY_RANDOM}) {
        for (u32 L : lengths) {
            std::vector<u8> content = RandomBytes(200000, rng);
            std::vector<u8> wanted = RandomBytes(L, rng);
            const u64 spots[] = {5000, 110000 - L / 2};
            for (u64 spot : spots) memcpy(content.data() + spot, wanted.data(), L);
            Fixture f(content, kind);
            CSearchStrategy s(f.context, f.cache, 0);
            ASSERT_FALSE(s.error.IsSet());
            struct Span {
                u64 start, range;
            } const regions[] = {{200000, 200000}, {150000, ~0ull}, {110000 + L / 2, L}, {110000 + L / 2 - 1, L},
                                 {100000, 100000}, {300000, 1000000}, {5000 + L, L + 1}, {L - 1, L}};
            for (const Span& r : regions) {
                for (bool backward : {true, false}) {
                    Reset(s, Rule(), backward);
                    const u8* match = s.Find(r.start, r.range, wanted.data(), L);
                    u64 low, high;
                    Region(r.start, r.range, backward, content.size(), &low, &high);
                    long want = Expected(content, low, high, wanted, Rule(), backward);
                    ASSERT_EQ(match ? static_cast<long>(s.start) : -1, want)
                        << "cache " << kind << " L " << L << " start " << r.start << " range " << r.range
                        << " backward " << backward;
                    if (match) {
                        EXPECT_EQ(memcmp(match, wanted.data(), L), 0);
                    }
                    EXPECT_FALSE(s.error.IsSet());
                }
            }
        }
    }
    // Without the memory for the longer window the search fails visibly.
    std::vector<u8> content = RandomBytes(100000, rng);
    std::vector<u8> wanted(content.begin() + 40000, content.begin() + 60000);
    Fixture f(content);
    CSearchStrategy s(f.context, f.cache, 0);
    ASSERT_FALSE(s.error.IsSet());
    f.searchMemory.RefuseAfter(0);
    Reset(s, Rule(), true);
    EXPECT_EQ(s.Find(100000, 100000, wanted.data(), wanted.size()), nullptr);
    EXPECT_TRUE(s.error.IsSet());
    EXPECT_EQ(s.error.code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    f.searchMemory.RefuseAfter(-1);
    s.error.Reset();
    Reset(s, Rule(), true);
    ASSERT_NE(s.Find(100000, 100000, wanted.data(), wanted.size()), nullptr);
    EXPECT_EQ(s.start, 40000u);
}

// Forward searches for patterns longer than the first work buffer, with a
// copy inside the region: a small region of each cache set-up, and a region
// over 128 KB that the normal cache holds, with a pattern over 0xFF00 bytes.
// Without the memory for a window that holds the pattern the search fails
// visibly.
TEST(SearchStrategy, ForwardPatternsLongerThanTheWorkBufferAreFound) {
    std::mt19937 rng(95);
    struct Case {
        CacheKind kind;
        u32 length;
        u64 spot, start, range;
    } const cases[] = {
        {SMALL_PAGES, 8193, 70000, 66000, 20000},       {TINY_RANDOM, 8193, 70000, 66000, 20000},
        {SMALL_PAGES, 20000, 40001, 30000, 100000},     {TINY_RANDOM, 30000, 40001, 30000, 131072},
        {NORMAL_CACHE, 20000, 140001, 130000, 60000},   {NORMAL_CACHE, 0xFF01, 100003, 70000, 180000},
        {NORMAL_CACHE, 100000, 90001, 70000, 180000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cache " << c.kind << " L " << c.length << " range " << c.range);
        std::vector<u8> content = RandomBytes(250000, rng);
        std::vector<u8> wanted = RandomBytes(c.length, rng);
        memcpy(content.data() + c.spot, wanted.data(), c.length);
        Fixture f(content, c.kind);
        CSearchStrategy s(f.context, f.cache, 0);
        ASSERT_FALSE(s.error.IsSet());
        Reset(s, Rule(), false);
        const u8* match = s.Find(c.start, c.range, wanted.data(), c.length);
        EXPECT_FALSE(s.error.IsSet());
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(s.start, c.spot);
        EXPECT_EQ(memcmp(match, wanted.data(), c.length), 0);
        // Without memory past the first work buffer: found, or an error.
        CSearchStrategy refused(f.context, f.cache, 0);
        ASSERT_FALSE(refused.error.IsSet());
        f.searchMemory.RefuseAfter(0);
        Reset(refused, Rule(), false);
        const u8* found = refused.Find(c.start, c.range, wanted.data(), c.length);
        f.searchMemory.RefuseAfter(-1);
        if (found) {
            EXPECT_EQ(refused.start, c.spot);
        } else {
            EXPECT_TRUE(refused.error.IsSet());
            EXPECT_EQ(refused.error.code, static_cast<u32>(ERR_OUT_OF_MEMORY));
        }
    }
}

TEST(SearchStrategy, HeadIndexNeedsNoWindowReads) {
    std::mt19937 rng(6);
    std::vector<u8> content(100000);
    for (auto& b : content) b = static_cast<u8>('a' + rng() % 20);
    memcpy(content.data() + 500, "needle", 6);
    Fixture f(content, SMALL_PAGES);
    CSearchStrategy s(f.context, f.cache, 0);
    ASSERT_FALSE(s.error.IsSet());
    ASSERT_EQ(s.byteFinder->HeadLength(), 1023u);
    f.object->ResetCounters();
    Reset(s, Rule(), false);
    // A byte the head lacks proves absence at once.
    EXPECT_EQ(s.Find(10, 900, "nee\x01", 4), nullptr);
    const u8* first = s.Find(10, 900, "needle", 6);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(s.start, 500u);
    EXPECT_EQ(first, s.byteFinder->Head() + 500) << "the answer points into the head copy";
    EXPECT_EQ(s.Find(10, 495, "needle", 6), nullptr) << "a match past the region's end is not taken";
    EXPECT_EQ(f.object->ReadCount(), 0u);

    // Eviction does not touch the head: it is a copy.
    std::vector<u8> scratch(4096);
    u64 got = 0;
    for (u64 at = 0; at + 4096 <= content.size(); at += 4096) f.ownCache.Read(at, scratch.data(), 4096, &got);
    Reset(s, Rule(), false);
    const u8* again = s.Find(0, 1023, "needle", 6);
    EXPECT_EQ(again, first);
    EXPECT_EQ(memcmp(s.byteFinder->Head(), content.data(), 1023), 0);

    // A write (the object changes, the cache is invalidated) renews the copy:
    // the index answers for the bytes the object holds now.
    memcpy(f.object->Content().data() + 500, "nEEdle", 6);
    memcpy(f.object->Content().data() + 700, "needle", 6);
    f.ownCache.Invalidate();
    Reset(s, Rule(), false);
    const u8* renewed = s.Find(0, 1023, "needle", 6);
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(s.start, 700u);
    EXPECT_EQ(renewed, s.byteFinder->Head() + 700);
    EXPECT_EQ(memcmp(s.byteFinder->Head(), f.object->Content().data(), 1023), 0);

    // "\r" and "\n" over a head region where only "\n" occurs: the first one
    // inside the region, never one after it.
    std::vector<u8> text(3000, 'x');
    text[40] = '\n';
    text[70] = '\n';
    text[90] = '\r';
    Fixture t(text);
    CSearchStrategy any(t.context, t.cache, 0);
    Reset(any, Rule(), false);
    const u8* hit = any.FindAnyByte(20, 60, "\r\n", 2);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(any.start, 40u);
    EXPECT_EQ(any.FindAnyByte(41, 29, "\r\n", 2), nullptr);
    EXPECT_NE(any.FindAnyByte(41, 30, "\r\n", 2), nullptr);
    EXPECT_EQ(any.start, 70u);
}

// A region larger than the cache holds is read past its pages in large
// pieces: a pass over 3 MiB reads the object once, front to back, in a few
// dozen reads where page loads took hundreds, and loads no page; the head
// window answers for its bytes. Every planted copy (across
// the seams of the windows of both directions, at both ends) is found in
// order, forward, backward and by the any-byte search; a write the object
// takes is seen by the next pass; a refused read ends the search; a region
// the cache can hold still goes through its pages.
TEST(SearchStrategy, RegionsLargerThanTheCacheAreReadInLargePieces) {
    const u64 W = CSearchStrategy::kPassWindowSize;
    const u64 size = (3u << 20) + 123;
    std::mt19937 rng(41);
    std::vector<u8> content(size);
    for (auto& b : content) b = static_cast<u8>(rng() & 0x7F);
    const std::string text = "\x81 a needle of thirty-two bytes!\x82";
    const std::vector<u8> needle(text.begin(), text.end());
    const u64 L = needle.size();
    ASSERT_EQ(L, 32u);
    // Forward windows start at multiples of W - L, backward ones end at
    // size less multiples of W - L.
    const std::vector<u64> spots = {0,           (W - L) + L / 2,     2 * (W - L) + L / 2, size / 2,
                                    size - W - L / 2, size - 2 * W + L / 2, size - L};
    std::vector<u64> sorted = spots;
    std::sort(sorted.begin(), sorted.end());
    for (u64 spot : spots) memcpy(content.data() + spot, needle.data(), L);
    Fixture f(content);
    CSearchStrategy s(f.context, f.cache, 0);
    ASSERT_FALSE(s.error.IsSet());
    ASSERT_LT(f.cache->TotalBytes(), size / 4);

    // The pass reads what the head window does not hold once, front to back.
    f.object->ResetCounters();
    const u32 loads = f.cache->Loads();
    u64 next = f.cache->WindowEnd();
    bool inOrder = true;
    f.object->SetReadHook([&](u64 offset, u64 count) {
        inOrder = inOrder && offset == next;
        next = offset + count;
    });
    Reset(s, Rule(), false);
    EXPECT_EQ(s.Find(0, size, "\x83 absent", 8), nullptr);
    f.object->SetReadHook(nullptr);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, size);
    EXPECT_LE(f.object->ReadCount(), size / (W / 2));
    EXPECT_EQ(f.object->BytesRead(), size - f.cache->WindowEnd());
    EXPECT_EQ(f.cache->Loads(), loads);

    std::vector<u64> forward, backward;
    for (u64 from = 0;;) {
        Reset(s, Rule(), false);
        if (!s.Find(from, size - from, needle.data(), L)) break;
        forward.push_back(s.start);
        from = s.start + 1;
    }
    EXPECT_EQ(forward, sorted);
    for (u64 top = size;;) {
        Reset(s, Rule(), true);
        if (!s.Find(top, top, needle.data(), L)) break;
        backward.insert(backward.begin(), s.start);
        top = s.start + L - 1;
    }
    EXPECT_EQ(backward, sorted);
    Reset(s, Rule(), false);
    ASSERT_NE(s.FindAnyByte(L, size, "\x82\x81", 2), nullptr);
    EXPECT_EQ(s.start, sorted[1]);
    Reset(s, Rule(), true);
    ASSERT_NE(s.FindAnyByte(size - L, size, "\x81", 1), nullptr);
    EXPECT_EQ(s.start, sorted[sorted.size() - 2]);

    // A write the object takes shows in the next pass.
    const u64 written = size / 2 + 1000;
    u64 done = 0;
    ASSERT_TRUE(f.object->OpenWrite());
    ASSERT_TRUE(f.object->Write(written, "\x83 written", 9, &done));
    Reset(s, Rule(), false);
    ASSERT_NE(s.Find(1000, size, "\x83 written", 9), nullptr);
    EXPECT_EQ(s.start, written);

    // A refused read before the match ends the search without it.
    f.object->RefuseReadAt(written - 10);
    Reset(s, Rule(), false);
    EXPECT_EQ(s.Find(1000, size, "\x83 written", 9), nullptr);
    f.object->ClearFaults();

    // A region the cache can hold loads its pages.
    Reset(s, Rule(), false);
    ASSERT_NE(s.Find(written - 100000, 200000, "\x83 written", 9), nullptr);
    EXPECT_EQ(s.start, written);
    EXPECT_GT(f.cache->Loads(), loads);
}

TEST(SearchStrategy, CallerBufferAloneAndSpliced) {
    std::mt19937 rng(8);
    std::vector<u8> content = Haystack(30000, rng);
    Fixture f(content, TINY_RANDOM);
    CSearchStrategy s(f.context, f.cache, 0);
    ASSERT_FALSE(s.error.IsSet());

    // Splice off: the buffer alone, even with a range larger than it.
    std::vector<u8> own = {'q', 'q', 'n', 'e', 'e', 'd', 'l', 'e'};
    Reset(s, Rule(), false);
    s.callerBuffer = own.data();
    s.callerLength = own.size();
    const u8* hit = s.Find(100, 5000, "needle", 6);
    EXPECT_EQ(hit, own.data() + 2);
    EXPECT_EQ(s.start, 102u);
    EXPECT_EQ(s.callerBuffer, own.data()) << "the caller buffer fields are restored";

    // Spliced: the buffer overlaid on the file's bytes, inside the region,
    // across either end, covering it, or outside it.
    for (int round = 0; round < 400; ++round) {
        Rule rule;
        rule.caseSensitive = round & 1;
        bool backward = round & 2;
        u32 L = 1 + rng() % 40;
        std::vector<u8> wanted = Haystack(L, rng);
        std::vector<u8> buffer = Haystack(rng() % 3000, rng);
        if (buffer.size() >= L && (rng() & 1)) Plant(buffer, rng() % (buffer.size() - L + 1), wanted, rule, rng);
        u64 offset = rng() % 29000;
        u64 start = rng() % 30000, range = rng() % 9000;
        u64 low, high;
        Region(start, range, backward, content.size(), &low, &high);
        // Over the part of the buffer that straddles a region end, often.
        if (round % 3 == 0) offset = (rng() & 1 ? low : high) - std::min<u64>(rng() % 2000, low);
        std::vector<u8> view = content;
        for (size_t i = 0; i < buffer.size() && offset + i < view.size(); ++i) view[offset + i] = buffer[i];
        bool touches = offset <= high && low <= offset + buffer.size();

        Reset(s, rule, backward);
        s.splice = 1;
        s.callerBuffer = buffer.data();
        s.callerLength = buffer.size();
        s.callerOffset = offset;
        std::vector<u8> stored = Stored(wanted, rule.key);
        const u8* match = s.Find(start, range, stored.data(), L);
        long want = Expected(touches ? view : content, low, high, stored, rule, backward);
        ASSERT_EQ(match ? static_cast<long>(s.start) : -1, want)
            << "round " << round << " offset " << offset << " length " << buffer.size() << " region " << low << ".."
            << high;
        if (match) {
            EXPECT_EQ(memcmp(match, (touches ? view : content).data() + s.start, L), 0);
        }
    }

    // A spliced region that does not fit 32 bits fails the splice.
    f.ownCache.SetObjectSize(0x200000000ull);
    Reset(s, Rule(), false);
    s.splice = 1;
    s.callerBuffer = own.data();
    s.callerLength = own.size();
    s.callerOffset = 0;
    EXPECT_EQ(s.Find(0, 0x140000000ull, "needle", 6), nullptr);
    EXPECT_EQ(s.interpolation->error.code, static_cast<u32>(ERR_OUT_OF_MEMORY));
    f.ownCache.SetObjectSize(content.size());
    // A failed read of the file's bytes around the buffer fails it too.
    f.ownCache.Invalidate();
    f.object->RefuseReadAt(1000);
    Reset(s, Rule(), false);
    s.splice = 1;
    s.callerBuffer = own.data();
    s.callerLength = own.size();
    s.callerOffset = 1500;
    EXPECT_EQ(s.Find(500, 2000, "needle", 6), nullptr);
    EXPECT_EQ(s.interpolation->error.code, static_cast<u32>(ERR_READ_FAILED));
    f.object->ClearFaults();
}

TEST(SearchStrategy, AnyByteAgreesWithNaiveScan) {
    std::mt19937 rng(10);
    for (size_t size : {size_t(700), size_t(1023), size_t(9000), size_t(0x20000 + 500)}) {
        std::vector<u8> content(size);
        for (auto& b : content) b = static_cast<u8>(rng() % 64);
        for (int k = 0; k < 12; ++k) content[rng() % size] = static_cast<u8>(64 + rng() % 4);
        Fixture f(content, size > 20000 ? NORMAL_CACHE : TINY_RANDOM);
        CSearchStrategy s(f.context, f.cache, 0);
        for (int round = 0; round < 60; ++round) {
            char values[4];
            u32 count = 1 + rng() % 4;
            for (u32 i = 0; i < count; ++i) values[i] = static_cast<char>(64 + rng() % 4);
            bool backward = rng() & 1;
            u64 start = rng() % (size + 100), range = rng() % (size + 100);
            if (round % 4 == 0) start = backward ? size : 0, range = size;
            u64 low, high;
            Region(start, range, backward, size, &low, &high);
            long want = -1;
            for (u64 i = low; i < high; ++i)
                if (memchr(values, content[i], count)) {
                    want = static_cast<long>(i);
                    if (!backward) break;
                }
            // The caller buffer path half of the time: the region's bytes.
            std::vector<u8> copy(content.begin() + low, content.begin() + high);
            Reset(s, Rule(), backward);
            if (round & 1) {
                s.splice = 1;
                s.callerBuffer = copy.data();
                s.callerLength = copy.size();
                s.callerOffset = low;
            }
            const u8* hit = s.FindAnyByte(start, range, values, count);
            ASSERT_EQ(hit ? static_cast<long>(s.start) : -1, want)
                << "size " << size << " start " << start << " range " << range << " backward " << backward;
            if (hit) {
                EXPECT_EQ(*hit, content[s.start]);
            }
        }
    }
}

TEST(SearchStrategy, ConstructionFailures) {
    std::mt19937 rng(12);
    Fixture f(RandomBytes(5000, rng));
    // Finder, work buffer, head copy, splice storage: refusing each in turn.
    for (long allowed = 0; allowed < 4; ++allowed) {
        f.searchMemory.RefuseAfter(allowed);
        {
            CSearchStrategy s(f.context, f.cache, 0);
            EXPECT_TRUE(s.error.IsSet()) << allowed;
            EXPECT_EQ(s.error.code, static_cast<u32>(ERR_OUT_OF_MEMORY)) << allowed;
        }
        f.searchMemory.RefuseAfter(-1);
        EXPECT_EQ(f.searchMemory.LiveBlocks(), 0) << allowed;
    }
    {
        CSearchStrategy noCache(f.context, nullptr, 0);
        EXPECT_EQ(noCache.error.code, static_cast<u32>(ERR_OPERATION_FAILED));
        EXPECT_EQ(noCache.Find(0, 10, "x", 1), nullptr);
    }
    f.cache->Invalidate();
    f.object->RefuseReadAt(0);
    {
        CSearchStrategy unreadable(f.context, f.cache, 0x41);
        EXPECT_EQ(unreadable.error.code, static_cast<u32>(ERR_OPERATION_FAILED));
        EXPECT_EQ(unreadable.key32, 0x41414141u);
        EXPECT_EQ(unreadable.key24, 0x414141u);
        EXPECT_EQ(unreadable.key16, 0x4141u);
    }
    f.object->ClearFaults();
    {
        // A region larger than the cache takes a work buffer of its size (up
        // to a pass window) for its windows, once; a refusal keeps the small
        // one and the search still runs through the pages.
        std::vector<u8> big = RandomBytes(0x30000, rng);
        memcpy(big.data() + 0x2F000, "needle", 6);
        Fixture g(big, TINY_RANDOM);
        CSearchStrategy s(g.context, g.cache, 0);
        g.searchMemory.RefuseAfter(0);
        Reset(s, Rule(), false);
        ASSERT_NE(s.Find(0, 0x30000, "needle", 6), nullptr);
        EXPECT_EQ(s.start, 0x2F000u);
        EXPECT_EQ(s.workCapacity, 8192u);
        g.searchMemory.RefuseAfter(-1);
        ASSERT_NE(s.Find(0, 0x30000, "needle", 6), nullptr);
        EXPECT_EQ(s.workCapacity, 0x30000u);
        EXPECT_EQ(s.largeBufferTaken, 1);
    }
    EXPECT_EQ(f.searchMemory.LiveBlocks(), 0);
}

TEST(SearchStrategy, KeyedWildcardSearchOnOwnFields) {
    std::mt19937 rng(14);
    Fixture f(RandomBytes(100, rng));
    CSearchStrategy s(f.context, f.cache, 0x10);
    const u8 data[] = {'x', 'A', 'z', 'C', 'A', 0xAA, 'C'};
    const u8 stored[] = {'A' ^ 0x10, 0xAA ^ 0x10, 'C' ^ 0x10};
    s.pattern = stored;
    s.patternLength = 3;
    EXPECT_EQ(s.FindKeyedWithWildcard(data, 7), data + 1);
    EXPECT_EQ(s.FindKeyedWithWildcard(data + 2, 5), data + 4);
    EXPECT_EQ(s.FindKeyedWithWildcard(data, 2), nullptr);
}

}  // namespace search_strategy_test
