// The differential check of pattern search behind the search fuzz target: the
// in-buffer searchers, the search driver over a memory object's page cache and
// the small pattern routines, each against a naive search written from the
// match rule. Any difference aborts. It lives in the test host so that it is
// compiled with the library's own options.
//
// Input: flags, key, pattern length, start, range, tiling, value count, then
// the pattern and the haystack.
//   flags bit 0 wildcard, bit 1 case folding, bit 2 backward, bit 3 keyed,
//   bits 4-5 caller buffer (0 none, 1 alone, 2 spliced; 3 counts as 0),
//   bit 6 a long pattern, bit 7 its last byte changed.
// The object has the small scanned-object cache (512-byte pages, 4 KB
// window): no allocation of an iteration reaches the sanitizer's mmap-backed
// sizes, which the user-mode emulator serves badly over long runs.
// A long pattern (8,000 to 110,000 bytes, past the work buffers) is cut from
// the object, whose tiles then reach 200 KB, and is searched over the
// normal cache (regions past 128 KB that the cache holds) without wildcards
// or a caller buffer, against a linear search; the searchers and routines
// are not run on it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../../fuzz/fuzz_check.h"
#include "host/objects/search_differential.h"
#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/search/bndm_searcher.h"
#include "scanaccess/search/byte_scans.h"
#include "scanaccess/search/find_short.h"
#include "scanaccess/search/horspool_searcher.h"
#include "scanaccess/search/masked_pattern.h"
#include "scanaccess/search/search_strategy.h"

namespace {

struct Rule {
    uint8_t key;
    bool wildcard;
    bool caseSensitive;
    bool firstLiteral;
};

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

bool Matches(uint8_t stored, uint8_t data, const Rule& rule, bool first) {
    uint8_t want = stored ^ rule.key;
    if (want == data) return true;
    if (rule.wildcard && want == 0xAA && !(first && rule.firstLiteral)) return true;
    return !rule.caseSensitive && Upper(want) == Upper(data);
}

long Naive(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength, const Rule& rule,
           bool backward) {
    if (patternLength == 0 || length < patternLength) return -1;
    long found = -1;
    for (size_t s = 0; s + patternLength <= length; ++s) {
        size_t j = 0;
        while (j < patternLength && Matches(pattern[j], data[s + j], rule, j == 0)) ++j;
        if (j == patternLength) {
            found = static_cast<long>(s);
            if (!backward) break;
        }
    }
    return found;
}

// The naive search's answer in linear time for rules without wildcards
// (Knuth-Morris-Pratt over bytes folded as the rule compares them).
long Linear(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength, const Rule& rule,
            bool backward) {
    if (patternLength == 0 || length < patternLength) return -1;
    auto fold = [&rule](uint8_t c) { return rule.caseSensitive ? c : Upper(c); };
    std::vector<uint8_t> want(patternLength);
    for (size_t i = 0; i < patternLength; ++i) want[i] = fold(static_cast<uint8_t>(pattern[i] ^ rule.key));
    std::vector<size_t> border(patternLength + 1, 0);
    for (size_t i = 1, k = 0; i < patternLength; ++i) {
        while (k && want[i] != want[k]) k = border[k];
        if (want[i] == want[k]) ++k;
        border[i + 1] = k;
    }
    long found = -1;
    for (size_t i = 0, k = 0; i < length; ++i) {
        const uint8_t c = fold(data[i]);
        while (k && c != want[k]) k = border[k];
        if (c == want[k]) ++k;
        if (k == patternLength) {
            found = static_cast<long>(i + 1 - patternLength);
            if (!backward) break;
            k = border[k];
        }
    }
    return found;
}

long At(const uint8_t* match, const uint8_t* base) { return match ? static_cast<long>(match - base) : -1; }

void CheckSearchers(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& hay, const Rule& base) {
    const u32 L = static_cast<u32>(pattern.size());
    const u32 n = static_cast<u32>(hay.size());
    CFindShort shortSearch;
    ExtBNDMSearcher bndm;
    HorspoolSearcher horspool;
    CSearcher* all[] = {&shortSearch, &bndm, &horspool, &horspool};
    for (int k = 0; k < 4; ++k) {
        CSearcher* s = all[k];
        s->wildcard = base.wildcard;
        s->caseSensitive = base.caseSensitive;
        s->forward = k != 3;
        bool accepted = s->Prepare(L, pattern.data(), base.key);
        bool expectAccepted = L > 0 && !(k == 1 && L > 32) && !(k >= 2 && !base.caseSensitive && L > 256);
        FUZZ_CHECK(accepted == expectAccepted);
        if (!accepted) continue;
        Rule rule = base;
        rule.firstLiteral = k == 0;
        FUZZ_CHECK(At(s->Search(n, hay.data()), hay.data()) ==
                   Naive(hay.data(), n, pattern.data(), L, rule, k == 3));
    }
}

void CheckRoutines(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& hay) {
    // Masked pattern: key 0xB6, a stored 0x0F matches anything after the first byte.
    long want = 0;
    if (!pattern.empty() && hay.size() >= pattern.size()) {
        for (size_t s = 0; s + pattern.size() <= hay.size() && !want; ++s) {
            size_t j = 0;
            while (j < pattern.size() &&
                   ((j > 0 && pattern[j] == 0x0F) || static_cast<uint8_t>(pattern[j] ^ 0xB6) == hay[s + j]))
                ++j;
            if (j == pattern.size()) want = static_cast<long>(s + 1);
        }
    }
    FUZZ_CHECK(static_cast<long>(FindMaskedPattern(hay.data(), static_cast<u32>(hay.size()), pattern.data(),
                                                   static_cast<u32>(pattern.size()))) == want);
    if (pattern.size() >= 1 && pattern.size() <= 3) {
        Rule rule = {0x3C, false, true, false};
        FUZZ_CHECK(At(FindKeyedWordwise(hay.data(), static_cast<u32>(hay.size()), pattern.data(),
                                        static_cast<u32>(pattern.size()), 0x3C),
                      hay.data()) == Naive(hay.data(), hay.size(), pattern.data(), pattern.size(), rule, false));
    }
}

void Reset(CSearchStrategy& s, const Rule& rule, bool backward) {
    s.prepared = 0;
    s.caseSensitive = rule.caseSensitive;
    s.wildcard = rule.wildcard;
    s.backward = backward;
    s.splice = 0;
    s.SetKey(rule.key);
    s.callerBuffer = nullptr;
    s.callerLength = 0;
    CSearcher* searchers[] = {&s.horspool, &s.bndm, &s.findShort};
    for (CSearcher* searcher : searchers) {
        searcher->forward = 1;
        searcher->wildcard = rule.wildcard;
        searcher->caseSensitive = rule.caseSensitive;
    }
    s.horspool.forward = !backward;
}

}  // namespace

namespace testhost {

void CheckSearchDifferential(const uint8_t* data, size_t size) {
    if (size < 10) return;
    const uint8_t flags = data[0];
    const bool longPattern = (flags & 0x40) != 0;
    Rule rule = {static_cast<uint8_t>(flags & 8 ? data[1] : 0), (flags & 1) != 0 && !longPattern, (flags & 2) == 0,
                 false};
    const bool backward = (flags & 4) != 0;
    const int callerMode = longPattern ? 0 : ((flags >> 4) & 3) % 3;
    size_t L = longPattern ? 0 : data[2] % 72;
    const size_t longLength = 8000 + static_cast<size_t>(data[2]) * 400;
    u64 start = data[3] | (data[4] << 8);
    u64 range = data[5] | (data[6] << 8);
    const u32 tiles = 1 + data[7] % 24;
    const u32 valueCount = 1 + data[8] % 4;
    data += 9;
    size -= 9;
    if (L > size) L = size;
    std::vector<uint8_t> pattern(data, data + L);
    std::vector<uint8_t> hay(data + L, data + size);
    if (hay.size() > 20000) hay.resize(20000);

    if (!longPattern) {
        CheckSearchers(pattern, hay, rule);
        CheckRoutines(pattern, hay);
    }

    // The driver over the haystack tiled into an object, so that windows,
    // 8 KB boundaries and the head all come into play.
    std::vector<uint8_t> content;
    const size_t tiled = longPattern ? 200000 : 100000;
    const u32 tileCount = longPattern ? tiles * 10 : tiles;
    for (u32 t = 0; t < tileCount && content.size() < tiled; ++t) content.insert(content.end(), hay.begin(), hay.end());
    if (content.empty()) return;
    const u64 objectSize = content.size();
    if (longPattern) {
        // Cut from the object at the region's start value, stored under the key.
        const size_t at = static_cast<size_t>(start * 7 % objectSize);
        const size_t length = std::min(longLength, content.size() - at);
        pattern.assign(content.begin() + at, content.begin() + at + length);
        for (uint8_t& b : pattern) b ^= rule.key;
        if (flags & 0x80) pattern.back() ^= 0x5A;
    }
    start = start * 3 % (objectSize + 64);
    range = range * 3;

    CacheHost host;
    TestMemoryManager memory;
    TestEngineContext engine;
    engine.SetMemoryManager(&memory);
    MemoryScanObject* object = new MemoryScanObject(content);
    {
        if (!longPattern) object->SetSmallCache(1);
        CSearchStrategy s(engine.Build(), object->ObtainFileCache(false), 0);
        FUZZ_CHECK(!s.error.IsSet());

        // The bytes the search sees: the object, or the caller's buffer.
        const std::vector<uint8_t>& caller = hay;
        u64 callerOffset = start / 2;
        std::vector<uint8_t> view = content;
        u64 low, high;
        if (backward) {
            low = start - (range < start ? range : start);
            high = start < objectSize ? start : objectSize;
            if (low > high) low = high;
        } else {
            low = start < objectSize ? start : objectSize;
            high = range > objectSize - low ? objectSize : low + range;
        }
        bool aloneBuffer = callerMode == 1;
        if (callerMode == 2 && callerOffset <= high && low <= callerOffset + caller.size())
            for (size_t i = 0; i < caller.size() && callerOffset + i < view.size(); ++i) view[callerOffset + i] = caller[i];

        auto arm = [&]() {
            Reset(s, rule, backward);
            if (callerMode) {
                s.callerBuffer = caller.data();
                s.callerLength = caller.size();
                s.callerOffset = callerOffset;
                s.splice = callerMode == 2;
            }
        };

        arm();
        const uint8_t* match = s.Find(start, range, pattern.data(), pattern.size());
        if (aloneBuffer) {
            // Searched alone from the region's start; nothing when a forward
            // start lies at or past the end. The short searcher, whose first
            // byte is literal, never gets a wildcard-led pattern.
            long want = start >= objectSize && !backward
                            ? -1
                            : Naive(caller.data(), caller.size(), pattern.data(), pattern.size(), rule, backward);
            FUZZ_CHECK(At(match, caller.data()) == want);
        } else {
            long k = longPattern ? Linear(view.data() + low, high - low, pattern.data(), pattern.size(), rule, backward)
                                 : Naive(view.data() + low, high - low, pattern.data(), pattern.size(), rule, backward);
            long want = k < 0 ? -1 : static_cast<long>(low) + k;
            bool longBackward = backward && pattern.size() >= CSearchStrategy::kWorkBufferSize;
            // Case folding copies the pattern into a table of its own size:
            // a longer one may be refused, visibly; never missed silently.
            bool refused = !rule.caseSensitive && pattern.size() > HorspoolSearcher::kCopySize && !match &&
                           s.error.IsSet();
            if (!refused && !longBackward) FUZZ_CHECK((match ? static_cast<long>(s.start) : -1) == want);
            if (match) FUZZ_CHECK(memcmp(match, view.data() + s.start, pattern.size()) == 0);
        }

        // Any of up to four values taken from the pattern.
        if (pattern.size() >= valueCount) {
            arm();
            s.SetKey(0);
            const uint8_t* hit = s.FindAnyByte(start, range, reinterpret_cast<const char*>(pattern.data()), valueCount);
            const std::vector<uint8_t>& bytes = aloneBuffer ? caller : view;
            u64 from = aloneBuffer ? 0 : low, to = aloneBuffer ? caller.size() : high;
            long want = -1;
            for (u64 i = from; i < to; ++i)
                if (memchr(pattern.data(), bytes[i], valueCount)) {
                    want = static_cast<long>(i);
                    if (!backward) break;
                }
            if (aloneBuffer) {
                FUZZ_CHECK(At(hit, caller.data()) == want);
            } else {
                FUZZ_CHECK((hit ? static_cast<long>(s.start) : -1) == want);
            }
        }
    }
    object->Release();
    FUZZ_CHECK(memory.LiveBlocks() == 0);
    FUZZ_CHECK(host.memory.LiveBlocks() == 0);
    FUZZ_CHECK(host.allocator.LiveBlocks() == 0);
}

}  // namespace testhost
