// Code fingerprints: the metric on small inputs worked out by hand, groups
// built from real machine code matched against that code, an edited copy
// and unrelated code, chains of opcode 157 in assembled programs (overflow,
// stop, buffers written), the host fingerprint service round trip and
// hostile records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/machine/fingerprint_service_double.h"
#include "host/machine/test_external_scanner.h"
#include "host/machine/vm_ops_machine.h"
#include "machine/fingerprint/fingerprint.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/virtran_state.h"

namespace fingerprint_test {

using namespace testhost;

namespace {

typedef CFingerprint::CTopMetric Metric;

// The object's first 4096 bytes as the region, then as the file data.
const char* kLoadWork = "85\n230 u16:4096\n157 u8:2 u8:68 u32:0x40000102\n";

// Each byte is bits 16 to 23 of a linear congruential generator in wrapping 32-bit arithmetic, so
// a size and seed give the same bytes in every run. A shorter call yields a prefix of a longer one
// with the same seed: Noise(64, 5) is the first 64-byte block of Noise(4096, 5).
std::vector<u8> Noise(size_t size, u32 seed) {
    std::vector<u8> out(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<u8>(seed >> 16);
    }
    return out;
}

// A read past the end gives 0 instead of failing, and LibraryCode relies on it: for an empty file
// the section header size reads as 0 and the check against 40 turns the file away. The top byte is
// widened before its shift, because an int shifted by 24 could reach the sign bit.
u32 Le32(const std::vector<u8>& b, size_t at) {
    return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24 : 0;
}
u32 Le16(const std::vector<u8>& b, size_t at) { return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0; }

// Real machine code: 4096 bytes of the built library's .text section, from
// `skip` bytes into it (empty when the library cannot be read).
std::vector<u8> LibraryCode(size_t skip) {
    // Every early return hands back this vector still empty, which the callers take as "no library
    // code": one skips its test, the other falls back to noise.
    std::vector<u8> out;
    FILE* file = fopen(SCANCORE_SO_PATH, "rb");
    if (!file) return out;
    std::vector<u8> all;
    u8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) all.insert(all.end(), chunk, chunk + n);
    fclose(file);
    // ELF32: the section headers, their names in section e_shstrndx.
    u32 table = Le32(all, 0x20), entry = Le16(all, 0x2E), count = Le16(all, 0x30), names = Le16(all, 0x32);
    // An ELF32 section header has 40 bytes, so the fields read below at offsets 0, 16 and 20 stay
    // inside an entry. A names index at or above count also rejects a file without sections. The
    // end of the table is computed in 64 bits because the sum could wrap in 32 and pass the check.
    if (entry < 40 || names >= count || static_cast<u64>(table) + static_cast<u64>(entry) * count > all.size())
        return out;
    // Offset 16 of a section header is the file offset of the section's data. The first word of
    // each header is then an offset into this name table.
    u32 nameBase = Le32(all, table + entry * names + 16);
    for (u32 i = 0; i < count; ++i) {
        size_t header = table + static_cast<size_t>(entry) * i;
        size_t name = static_cast<size_t>(nameBase) + Le32(all, header);
        // Six bytes are compared so that the terminating zero takes part: a section named
        // ".text.hot" does not pass for ".text".
        if (name + 6 > all.size() || memcmp(&all[name], ".text", 6) != 0) continue;
        size_t at = static_cast<size_t>(Le32(all, header + 16)) + skip;
        size_t size = Le32(all, header + 20);
        // The window must fit both the section's own size and the bytes really read, since a
        // header can claim more than the file holds. A skip too far into a small section ends here
        // with an empty result.
        if (skip + 4096 > size || at + 4096 > all.size()) return out;
        out.assign(all.begin() + at, all.begin() + at + 4096);
        break;
    }
    return out;
}

// Two digits a byte, high nibble first, as the hex: operand of the assembled programs takes them.
// A 64-byte block gives 128 digits, which is why 126 digits make a pattern one byte short.
std::string Hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The defaults give a lenient chain that goes on after a match (sub-operation 2; 3 stops the run).
// The minimum run, nibble and match values go out in this order in the closing instruction, and
// extra makes that instruction announce one byte of extra data instead of none.
struct ChainSpec {
    u32 sub = 2;
    u8 minimumRun = 0;
    u8 nibble = 50;
    u8 match = 50;
    bool extra = false;
    std::string metric;  // metric instructions, none: the chain accepts every file
};

// A chain over the given 64-byte blocks.
std::string Chain(const std::vector<const u8*>& blocks, const ChainSpec& spec = ChainSpec()) {
    // The order of the instructions is the format: metric entries if there are any, 65 with the
    // pattern count, one 66 for each block, then 67 with the limits. With the defaults, one block
    // gives "157 u8:2 u8:65 u8:1", its 66 line and "157 u8:2 u8:67 u8:0 u8:50 u8:50 u8:0". The
    // bytes are copied out as hex, so the blocks need to live only until this returns.
    std::string sub = "u8:" + std::to_string(spec.sub);
    std::string out = spec.metric;
    out += "157 " + sub + " u8:65 u8:" + std::to_string(blocks.size()) + "\n";
    for (const u8* b : blocks) out += "157 " + sub + " u8:66 hex:" + Hex(b, 64) + "\n";
    out += "157 " + sub + " u8:67 u8:" + std::to_string(spec.minimumRun) + " u8:" + std::to_string(spec.nibble) +
           " u8:" + std::to_string(spec.match) + (spec.extra ? " u8:1 u8:0" : " u8:0") + "\n";
    return out;
}

// first counts blocks, not bytes: Blocks(data, 3, 1) points at bytes 192 to 255. The pointers go
// into data itself, so it must outlive them and must not be resized, and the caller keeps 64 *
// (first + count) within its size.
std::vector<const u8*> Blocks(const std::vector<u8>& data, size_t first, size_t count) {
    std::vector<const u8*> out;
    for (size_t i = 0; i < count; ++i) out.push_back(data.data() + 64 * (first + i));
    return out;
}

// A metric instruction from a metric entry.
std::string MetricInstruction(u32 sub, u8 threshold, u8 anchor, const std::vector<std::pair<u8, u16>>& list) {
    // All values come first, then all counts, not pairs. Sub-operation 2, threshold 100, anchor
    // 0xA9 and the list {{1, 999}} give "157 u8:2 u8:64 u8:100 u8:169 u8:1 u8:1 u16:999".
    std::string out = "157 u8:" + std::to_string(sub) + " u8:64 u8:" + std::to_string(threshold) +
                      " u8:" + std::to_string(anchor) + " u8:" + std::to_string(list.size());
    for (const auto& e : list) out += " u8:" + std::to_string(e.first);
    for (const auto& e : list) out += " u16:" + std::to_string(e.second);
    return out + "\n";
}

// The lists come from the product's own NeighbourCounts, so a test that compares with them checks
// how a list is passed on or matched, not how it is counted. The counting itself is pinned by
// NeighbourCountsByHand. Both arrays have 64 places because no more pairs than that are kept.
std::vector<std::pair<u8, u16>> Neighbours(u8 anchor, const std::vector<u8>& data) {
    u8 values[64];
    u16 counts[64];
    u32 n = Metric::NeighbourCounts(anchor, data.data(), static_cast<u32>(data.size()), values, counts);
    std::vector<std::pair<u8, u16>> out;
    for (u32 i = 0; i < n; ++i) out.push_back({values[i], counts[i]});
    return out;
}

// A record as the service sends it: items after the length word.
std::vector<u8> Record(const std::vector<u8>& items) {
    // The length word is little-endian and counts its own four bytes: Record({0, 2}) becomes 6, 0,
    // 0, 0, 0, 2. It is filled in last, when the size is known.
    std::vector<u8> out(4);
    out.insert(out.end(), items.begin(), items.end());
    u32 n = static_cast<u32>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(n >> (8 * i));
    return out;
}

void Append(std::vector<u8>& out, std::initializer_list<u8> bytes) { out.insert(out.end(), bytes); }

// The item tags of a record differ from the sub-operation bytes of opcode 157: a pattern is 67
// here but 66 in a program, and the limits are 68 here but 67 there. A length other than 64 serves
// to build a broken item.
void AppendPattern(std::vector<u8>& out, const u8* block, u8 length = 64) {
    Append(out, {67, length});
    out.insert(out.end(), block, block + length);
}

// Cases worked out by the model in tests/tools/fingerprint_model.py.
struct ModelEdit {
    char kind;  // x: XOR the value in, i: insert it, d: delete
    // One entry stands for count edits at first, first + step, first + 2 * step and so on, all
    // with the same value; a deletion ignores the value.
    u32 first, step, count, value;
};
struct ModelGroup {
    // What one group must report after Match. The percent is compared only for accepted groups,
    // through the result list; the three counts are compared for every group.
    u32 covered, matched, ended, percent;
    bool accepted;
};
struct ModelCase {
    u32 seed, size;
    std::vector<ModelEdit> edits;
    // Each inner list is one group, given as indexes of 64-byte blocks in the unedited data. The
    // patterns therefore come from the original while the file data is the edited copy.
    std::vector<std::vector<u32>> groups;
    u8 nibble, match, minimumRun;
    std::vector<ModelGroup> expected;
};

// The included rows fill ModelCase, so a field added or moved in the structs above has to be
// carried into the table as well.
const ModelCase kModelCases[] = {
#include "fingerprint_model_table.inc"
};

// The edits applied from the last offset back, so that every offset is one
// of the original.
std::vector<u8> Edited(const std::vector<u8>& original, const std::vector<ModelEdit>& edits) {
    struct One {
        char kind;
        u32 at;
        u8 value;
    };
    // The edits are first spread into single ones, because entries with different steps can
    // interleave and only a sort over all of them gives the right order.
    std::vector<One> all;
    for (const ModelEdit& e : edits)
        for (u32 i = 0; i < e.count; ++i) all.push_back({e.kind, e.first + e.step * i, static_cast<u8>(e.value)});
    // Working from the end keeps the smaller offsets valid: with a deletion at 10 and an insertion
    // at 20, the insertion is made first and 10 still names the same byte. The sort is stable so
    // that several edits at one offset keep the order of the table.
    std::stable_sort(all.begin(), all.end(), [](const One& a, const One& b) { return a.at > b.at; });
    std::vector<u8> out = original;
    for (const One& e : all) {
        if (e.kind == 'x')
            out[e.at] ^= e.value;
        else if (e.kind == 'i')
            out.insert(out.begin() + e.at, e.value);
        else
            out.erase(out.begin() + e.at);
    }
    return out;
}

}  // namespace

// Drives the working set directly, without a program, through the order it needs: file data, then
// for each group OpenGroup with its pattern count, that many AddPattern calls, the limits and
// CloseRecord, and Match last. The attached 256 bytes only bring up a machine with an analyser;
// each case sets its own file data.
TEST(FingerprintMatch, AgreesWithTheModel) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Noise(256, 1), 1));
    CFingerprint::CWorkingSet& set = machine.vm->Analyser()->Fingerprint().WorkingSet();
    int index = 0;
    for (const ModelCase& c : kModelCases) {
        SCOPED_TRACE(index++);
        std::vector<u8> original = Noise(c.size, c.seed);
        std::vector<u8> file = Edited(original, c.edits);
        ASSERT_TRUE(set.SetFileData(1, file.data(), static_cast<u32>(file.size())));
        for (const std::vector<u32>& blocks : c.groups) {
            ASSERT_TRUE(set.OpenGroup(static_cast<u32>(blocks.size())));
            for (u32 b : blocks) ASSERT_TRUE(set.AddPattern(original.data() + 64 * b, 0));
            set.SetGroupLimits(c.minimumRun, c.nibble, c.match);
            ASSERT_TRUE(set.CloseRecord());
        }
        // Record numbers run on from case to case on the same machine, so the expected numbers are
        // counted from the first group's. It has to be read before Match, which empties the batch.
        u32 firstRecord = set.Group(0).recordNumber;
        u8 value = 0;
        bool any = false;
        std::vector<u32> results;
        for (size_t g = 0; g < c.expected.size(); ++g) {
            if (!c.expected[g].accepted) continue;
            any = true;
            // A result word has the percent in its high half and the record number in its low
            // half: 100 percent for record 3 is 0x00640003. Groups that are not accepted leave no
            // word, but they still use up a number, hence firstRecord + g.
            results.push_back(c.expected[g].percent << 16 | static_cast<u32>(firstRecord + g));
        }
        EXPECT_EQ(any, set.Match(value));
        for (size_t g = 0; g < c.expected.size(); ++g) {
            // Match has already set the group count to 0 here, yet the counters of the groups stay
            // readable until new groups overwrite them. The test depends on that.
            const CFingerprint::FingerprintGroup& group = set.Group(static_cast<u32>(g));
            EXPECT_EQ(c.expected[g].covered, group.covered) << g;
            EXPECT_EQ(c.expected[g].matched, group.matched) << g;
            EXPECT_EQ(c.expected[g].ended, group.ended) << g;
        }
        EXPECT_EQ(results, std::vector<u32>(set.Results(), set.Results() + set.ResultCount()));
        EXPECT_EQ(0u, set.GroupCount());
    }
}

TEST(FingerprintMetric, NeighbourCountsByHand) {
    // Each value from 0 to 69 is at most four places before some 0xFF: one follows every fourth
    // value, and the last one covers 68 and 69. That makes 71 different values with the anchor,
    // seven more than a list holds, so 64 to 69 and the anchor 0xFF itself must drop out.
    std::vector<u8> seventy;
    for (u32 v = 0; v < 70; ++v) {
        seventy.push_back(static_cast<u8>(v));
        if (v % 4 == 3) seventy.push_back(0xFF);
    }
    seventy.push_back(0xFF);
    // The window is four bytes before the anchor, the anchor and three after it, cut off at the
    // ends of the data. Every anchor opens its own window: in A9 A9 01 both windows see all three
    // bytes, so 1 counts twice and A9 four times. The results come back sorted by value.
    struct Case {
        const char* what;
        std::vector<u8> data;
        u8 anchor;
        std::vector<std::pair<u8, u16>> expected;
    } cases[] = {
        {"4 before, the anchor, 3 after", {9, 1, 2, 3, 4, 0xA9, 5, 6, 7, 8}, 0xA9,
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {0xA9, 1}}},
        {"anchor at the start", {0xA9, 5, 6, 7, 8, 9}, 0xA9, {{5, 1}, {6, 1}, {7, 1}, {0xA9, 1}}},
        {"anchor at the end", {1, 2, 3, 0xA9}, 0xA9, {{1, 1}, {2, 1}, {3, 1}, {0xA9, 1}}},
        {"overlapping anchors count twice", {0xA9, 0xA9, 1}, 0xA9, {{1, 2}, {0xA9, 4}}},
        {"no anchor", {1, 2, 3}, 0x71, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Neighbours(c.anchor, c.data)) << c.what;

    // 70 neighbours and the anchor: the 64 lowest values are kept.
    std::vector<std::pair<u8, u16>> kept = Neighbours(0xFF, seventy);
    ASSERT_EQ(64u, kept.size());
    EXPECT_EQ(0, kept.front().first);
    EXPECT_EQ(63, kept.back().first);
}

TEST(FingerprintMetric, SimilarityByHand) {
    // Each value of the group's list scores the smaller count over the larger in percent, 0 if the
    // file lacks it, and the scores are averaged over the group's values. Each division drops its
    // fraction: 1 of 3 gives 33 and 2 of 3 gives 66, so the last row is 99 / 2 = 49.
    struct Case {
        const char* what;
        std::vector<std::pair<u8, u16>> file, group;
        u32 expected;
    } cases[] = {
        {"equal lists", {{1, 4}, {9, 2}}, {{1, 4}, {9, 2}}, 100},
        {"half the count", {{5, 5}}, {{5, 10}}, 50},
        {"twice the count", {{5, 20}}, {{5, 10}}, 50},
        {"value missing in the file", {{6, 3}}, {{5, 10}}, 0},
        {"one of two values", {{5, 10}}, {{5, 10}, {6, 10}}, 50},
        {"file values the group lacks do not count", {{5, 10}, {7, 1}}, {{5, 10}}, 100},
        {"a group list of value 0 alone is erased by its padding", {{0, 10}}, {{0, 10}}, 0},
        {"empty group list", {{1, 1}}, {}, 0},
        {"integer percent", {{1, 1}, {2, 2}}, {{1, 3}, {2, 3}}, 49},
    };
    for (const Case& c : cases) {
        // Similarity is given no list lengths, only full arrays of 64, so unused places must be
        // zero. That is why the value 0 is special in these lists and has a row of its own.
        u8 fv[64] = {}, gv[64] = {};
        u16 fc[64] = {}, gc[64] = {};
        for (size_t i = 0; i < c.file.size(); ++i) fv[i] = c.file[i].first, fc[i] = c.file[i].second;
        for (size_t i = 0; i < c.group.size(); ++i) gv[i] = c.group[i].first, gc[i] = c.group[i].second;
        EXPECT_EQ(c.expected, Metric::Similarity(fv, fc, gv, gc)) << c.what;
    }
}

TEST(FingerprintMetric, GroupMetricAgainstTheFile) {
    VmOpsMachine machine;
    std::vector<u8> data = Noise(4096, 3);
    ASSERT_TRUE(machine.Attach(data, 1));
    CFingerprint::CWorkingSet& set = machine.vm->Analyser()->Fingerprint().WorkingSet();
    ASSERT_TRUE(set.SetFileData(1, data.data(), static_cast<u32>(data.size())));
    Metric& file = set.FileMetric();
    ASSERT_TRUE(file.Valid());
    // These are the anchors a file metric starts with. A group with other anchors makes its lists
    // comparable only after the file's lists are counted again for them, which the last two cases
    // check.
    EXPECT_EQ(0xA9, file.Anchor(0));
    EXPECT_EQ(0x71, file.Anchor(1));

    // A metric entry: threshold, anchor, n, values, counts.
    auto Entry = [](u8 threshold, u8 anchor, const std::vector<std::pair<u8, u16>>& list) {
        std::vector<u8> out = {threshold, anchor, static_cast<u8>(list.size())};
        for (const auto& e : list) out.push_back(e.first);
        for (const auto& e : list) out.push_back(static_cast<u8>(e.second)), out.push_back(static_cast<u8>(e.second >> 8));
        return out;
    };
    std::vector<std::pair<u8, u16>> own1 = Neighbours(0xA9, data), own2 = Neighbours(0x71, data);
    std::vector<std::pair<u8, u16>> halved1 = own1;
    // Doubling the group's counts leaves the file with half of each, so every value scores exactly
    // 50 and the thresholds in the table can be set on, above and below it.
    for (auto& e : halved1) e.second = static_cast<u16>(e.second * 2);  // the file has half: 50
    std::vector<std::pair<u8, u16>> other1 = Neighbours(0x00, data), other2 = Neighbours(0x01, data);
    // Thresholds are inclusive: 50 against 50 passes, and list 2 decides next. When list 1 misses
    // its own threshold, its score gets a second try against threshold 2: 50 fails 60 but passes
    // 40 in the third case, while in the fourth it fails both.
    struct Case {
        const char* what;
        std::vector<u8> first, second;
        bool expected;
    } cases[] = {
        {"its own lists at 100", Entry(100, 0xA9, own1), Entry(100, 0x71, own2), true},
        {"list 1 at 50 passes threshold 1 of 50, then list 2", Entry(50, 0xA9, halved1), Entry(100, 0x71, own2), true},
        {"list 1 below threshold 1 is held against threshold 2", Entry(60, 0xA9, halved1), Entry(40, 0x71, own2), true},
        {"and fails a higher threshold 2", Entry(60, 0xA9, halved1), Entry(60, 0x71, own2), false},
        {"other anchors compare with lists made for them", Entry(100, 0x00, other1), Entry(100, 0x01, other2), true},
        {"other anchors, lists of the default anchors", Entry(90, 0x00, own1), Entry(90, 0x01, own2), false},
    };
    for (const Case& c : cases) {
        // Index 0 and 1 choose which of the two lists an entry fills. A fresh metric for each case
        // keeps a list from an earlier case out of the comparison.
        Metric group;
        u32 used = group.ParseEntry(0, c.first.data(), static_cast<u32>(c.first.size()));
        ASSERT_EQ(c.first.size(), used) << c.what;
        ASSERT_EQ(c.second.size(), group.ParseEntry(1, c.second.data(), static_cast<u32>(c.second.size())))
            << c.what;
        EXPECT_EQ(c.expected, group.Matches(file)) << c.what;
    }
    // A count above 64 or an entry longer than its bytes is refused.
    std::vector<u8> long65 = Entry(1, 2, std::vector<std::pair<u8, u16>>(65, {1, 1}));
    Metric group;
    EXPECT_EQ(0u, group.ParseEntry(0, long65.data(), static_cast<u32>(long65.size())));
    // The entry itself is well formed and only the stated size is one byte short, so the refusal
    // can come only from the bounds check. Neither refused entry may leave the metric valid.
    std::vector<u8> own = Entry(1, 2, own1);
    EXPECT_EQ(0u, group.ParseEntry(0, own.data(), static_cast<u32>(own.size() - 1)));
    EXPECT_FALSE(group.Valid());
}

// Chains of opcode 157 over blocks of real machine code: the group matches
// the code it was made from and a copy edited here and there, not other
// code or noise.
TEST(FingerprintChains, RealCodeOwnEditedAndUnrelated) {
    // The two windows are 0x38000 bytes apart in the same section, so they do not overlap and the
    // unrelated sample is still real code of the same kind.
    std::vector<u8> code = LibraryCode(0x8000);
    std::vector<u8> other = LibraryCode(0x40000);
    if (code.empty() || other.empty()) GTEST_SKIP() << "library text not readable";
    std::vector<u8> edited = code;
    // Two neighbouring bytes changed every 97: one changed byte alone in a
    // window of 8 is tolerated.
    for (size_t at = 37; at + 1 < edited.size(); at += 97) edited[at] ^= 0x5A, edited[at + 1] ^= 0xA5;
    std::vector<u8> inserted = code;
    inserted.insert(inserted.begin() + 1000, 0x90);
    // The last byte falls off, so the object keeps its 4096 bytes. The insertion at 1000 lies
    // inside block 15, in the middle of the patterns (blocks 8 to 23, bytes 512 to 1535): the
    // later patterns are found one byte further on, which tests that a match does not depend on
    // the position.
    inserted.resize(code.size());

    ChainSpec spec;
    spec.match = 60;
    // Anchors common in x86 code (mov): the file metric's lists are made
    // again for them.
    spec.metric = MetricInstruction(2, 40, 0x8B, Neighbours(0x8B, code)) +
                  MetricInstruction(2, 40, 0x89, Neighbours(0x89, code));
    std::string body = std::string(kLoadWork) + Chain(Blocks(code, 8, 16), spec) + "157 u8:6 u32:0x40000101\n";
    struct Case {
        const char* what;
        const std::vector<u8>* object;
        u16 result;
        u32 minimumPercent, maximumPercent;
    } cases[] = {
        {"its own code", &code, 2, 95, 100},
        {"edited here and there", &edited, 2, 60, 99},
        {"one byte inserted", &inserted, 2, 90, 100},
        {"unrelated code", &other, 0, 0, 59},
        {"noise", nullptr, 0, 0, 0},
    };
    // The table row without an object stands for this buffer.
    std::vector<u8> noise = Noise(4096, 11);
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(c.object ? *c.object : noise, 1));
        VmOpOutcome outcome = machine.Run(body);
        EXPECT_EQ(1u, outcome.answer) << c.what;
        EXPECT_EQ(c.result, outcome.result) << c.what;
        // The last instruction of the body writes the best match to the work buffer, percent in
        // the first byte. It means something only after a match, so it is compared only then.
        u32 percent = machine.State().workBuffer[0];
        if (c.result == 2) {
            EXPECT_GE(percent, c.minimumPercent) << c.what;
            EXPECT_LE(percent, c.maximumPercent) << c.what;
        }
    }
}

// Each row runs on a new machine, since file data and buffers can outlive a run. Answer 1 is a run
// that reached its end, 2 one that a matching chain of sub-operation 3 stopped, 3 a failed
// instruction. Result 2 is a match and 0 none, so a chain that cannot be evaluated is "no match",
// whereas a bad buffer argument is a failure.
TEST(FingerprintChains, SubOperationsInPrograms) {
    std::vector<u8> data = Noise(4096, 5);
    // The pattern is bytes 192 to 255 of the object itself, so it matches as soon as the file data
    // is loaded. In the rows without file data, result 0 can therefore not be blamed on the chain.
    const std::string one = Chain(Blocks(data, 3, 1));
    ChainSpec stop;
    stop.sub = 3;
    ChainSpec extra;
    extra.extra = true;
    ChainSpec strict;
    strict.minimumRun = 100;
    struct Case {
        const char* what;
        std::string body;
        u32 answer;
        u16 result;
    } cases[] = {
        {"a match goes on with RunResult 2", std::string(kLoadWork) + one, 1, 2},
        {"a match of a chain of sub-operation 3 stops", std::string(kLoadWork) + Chain(Blocks(data, 3, 1), stop), 2, 2},
        {"no file data: no match", "85\n" + one, 1, 0},
        {"63 bytes: no file data, no failure", "85\n230 u16:63\n157 u8:2 u8:68 u32:0x40000102\n" + one, 1, 0},
        {"noise of another seed", "85\n" + std::string(kLoadWork).substr(3) + Chain({Noise(64, 99).data()}), 1, 0},
        {"a group with extra data is not evaluated", std::string(kLoadWork) + Chain(Blocks(data, 3, 1), extra), 1, 0},
        {"runs shorter than the minimum average", std::string(kLoadWork) + Chain(Blocks(data, 3, 1), strict), 1, 2},
        {"unknown sub-operation does nothing", "85\n157 u8:9\n", 1, 0},
        {"file data from a register", "157 u8:2 u8:68 u32:0x40000001\n", 3, 0},
        {"file data from a missing buffer", "157 u8:2 u8:68 u32:77\n", 3, 0},
        {"file data without its buffer id", "157 u8:2 u8:68 u8:1\n", 3, 0},
        {"best into a buffer of 2 bytes", "177 u32:5 u32:2\n157 u8:6 u32:5\n", 3, 0},
        {"best into a read-only buffer", "157 u8:6 u32:0x60000100\n", 3, 0},
        {"neighbours without file data", "177 u32:5 u32:200\n157 u8:7 u8:0xA9 u32:5\n", 3, 0},
        {"neighbours into too small a buffer",
         std::string(kLoadWork) + "177 u32:5 u32:8\n157 u8:7 u8:0xA9 u32:5\n", 3, 0},
        {"scanner fingerprint without a scanner", "177 u32:5 u32:64\n157 u8:1 u32:5 u32:0\n", 3, 0},
        {"serve without the service option", "157 u8:4 u32:0x40000101\n", 3, 0},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(data, 1));
        VmOpOutcome outcome = machine.Run(c.body);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.result, outcome.result) << c.what;
    }
}

TEST(FingerprintChains, BuffersWritten) {
    std::vector<u8> data = Noise(4096, 5);
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(data, 1));
    // Two chains in one batch: record numbers 0 and 1, the second matches.
    std::string body = std::string(kLoadWork) + Chain({Noise(64, 99).data()}) + Chain(Blocks(data, 5, 2)) +
                       "177 u32:5 u32:3\n157 u8:6 u32:5\n"
                       "177 u32:6 u32:200\n157 u8:7 u8:0x71 u32:6\n";
    VmOpOutcome outcome = machine.Run(body);
    ASSERT_EQ(1u, outcome.answer);
    EXPECT_EQ(2, outcome.result);
    u8* best = nullptr;
    u32 length = 0;
    // The best match takes three bytes, the percent and then the record number as a little-endian
    // u16, which is why a buffer of two bytes is refused elsewhere.
    ASSERT_TRUE(machine.State().buffers.GetBufferData(5, &best, &length));
    ASSERT_EQ(3u, length);
    EXPECT_EQ(100, best[0]);
    EXPECT_EQ(1, best[1] | best[2] << 8);

    u8* near = nullptr;
    ASSERT_TRUE(machine.State().buffers.GetBufferData(6, &near, &length));
    std::vector<u8> loaded(data.begin(), data.begin() + 4096);
    std::vector<std::pair<u8, u16>> expected = Neighbours(0x71, loaded);
    // The neighbour list is written as the anchor, the number of values, and then three bytes for
    // each value: the value and its count, low byte first. The buffer was made with 200 bytes but
    // reports only the 3 * n + 2 written.
    ASSERT_EQ(3 * expected.size() + 2, length);
    EXPECT_EQ(0x71, near[0]);
    EXPECT_EQ(expected.size(), near[1]);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, near[2 + 3 * i]);
        EXPECT_EQ(expected[i].second, near[3 + 3 * i] | near[4 + 3 * i] << 8);
    }

    // A new program in idle mode forgets the file data; detection mode keeps it.
    EXPECT_EQ(1u, machine.Run("157 u8:7 u8:0x71 u32:6\n").answer);
    machine.vm->Control(VIRTRAN_CONTROL_END);
    // Buffer 6 is made again here, so the missing file data is the only reason left for the
    // failure.
    EXPECT_EQ(3u, machine.Run("177 u32:6 u32:200\n157 u8:7 u8:0x71 u32:6\n").answer);
}

// A batch takes 128 patterns, the same number a file of 8192 bytes has blocks. The rows go just
// past that limit in two ways: several chains that do not fit together, and one chain that cannot
// fit alone.
TEST(FingerprintChains, OverflowAndChainsTooLong) {
    std::vector<u8> data = Noise(8192, 7);
    // 8192 bytes give 128 blocks.
    auto Load = [](u32 n) { return "85\n230 u16:" + std::to_string(n) + "\n157 u8:2 u8:68 u32:0x40000102\n"; };
    std::vector<const u8*> noise;
    // This vector owns the bytes that noise, many, all129 and part of halfFound point to, so it
    // has to live as long as they do.
    std::vector<std::vector<u8>> noiseBlocks;
    for (u32 i = 0; i < 129; ++i) noiseBlocks.push_back(Noise(64, 1000 + i));
    for (const auto& b : noiseBlocks) noise.push_back(b.data());
    std::vector<const u8*> many(noise.begin(), noise.begin() + 100);
    std::vector<const u8*> all129 = noise;
    ChainSpec stop;
    stop.sub = 3;
    ChainSpec half;  // only half of its patterns occur in the file
    half.match = 40;
    // Thirty blocks from the file and thirty of noise are 60 patterns of which half are found: 50
    // percent, above the 40 asked for. After the 100 patterns of the chain before, they would make
    // 160 and overflow the batch.
    std::vector<const u8*> halfFound = Blocks(data, 10, 30);
    halfFound.insert(halfFound.end(), noise.begin(), noise.begin() + 30);
    // In the first row record 0 is the noise and record 1 scores 50 and answers, so the third
    // chain, which would score 100, is not the reported one. A chain of 129 patterns has to be
    // stepped over whole, whether it is dropped for its length or its metric, so that the chain
    // after it is still read from its own first instruction.
    struct Case {
        const char* what;
        std::string body;
        u32 answer;
        u16 result;
        u32 bestRecord;
        u32 bestPercent;
    } cases[] = {
        // 100 noise patterns, then 60 that do not fit the batch: matched
        // alone afterwards; the first chain that matches answers, though a
        // later one would score higher.
        {"after an overflow one chain a batch, the first match answers",
         Load(8192) + Chain(many) + Chain(halfFound, half) + Chain(Blocks(data, 40, 30)), 1, 2, 1, 50},
        {"129 patterns: no match, the run goes on after the chain", Load(8192) + Chain(all129), 1, 0, 0, 0},
        {"129 patterns, then a matching chain", Load(8192) + Chain(all129) + Chain(Blocks(data, 1, 2), stop), 2, 2, 1,
         100},
        {"129 patterns whose metric fails are skipped",
         Load(8192) + Chain(all129, [] { ChainSpec s; s.metric = MetricInstruction(2, 100, 0xA9, {{1, 999}}); return s; }()) +
             Chain(Blocks(data, 1, 2), stop),
         2, 2, 1, 100},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(data, 1));
        // The instructions that fetch the best match are added to every body.
        VmOpOutcome outcome = machine.Run(c.body + "177 u32:5 u32:3\n157 u8:6 u32:5\n");
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.result, outcome.result) << c.what;
        // A run that stopped (answer 2) does not get as far as the added instructions, so buffer 5
        // exists only after a match with answer 1.
        if (c.result != 2 || c.answer != 1) continue;
        u8* best = nullptr;
        u32 length = 0;
        ASSERT_TRUE(machine.State().buffers.GetBufferData(5, &best, &length)) << c.what;
        EXPECT_EQ(c.bestPercent, best[0]) << c.what;
        EXPECT_EQ(c.bestRecord, static_cast<u32>(best[1] | best[2] << 8)) << c.what;
    }
}

// The pattern bytes are block 1 of the object itself and the file data is loaded, so a broken
// chain that was accepted after all would match and show result 2. Only the result is compared;
// whether the run goes on is left open.
TEST(FingerprintChains, MalformedChainsAnswerNoMatch) {
    std::vector<u8> data = Noise(4096, 5);
    const std::string block = Hex(data.data() + 64, 64);
    struct Case {
        const char* what;
        std::string chain;
    } cases[] = {
        {"no pattern count", "157 u8:2 u8:64 u8:0 u8:0xA9 u8:0\n157 u8:2 u8:67 u8:0 u8:0 u8:0 u8:0\n"},
        {"zero patterns", "157 u8:2 u8:65 u8:0\n157 u8:2 u8:67 u8:0 u8:0 u8:0 u8:0\n"},
        {"a short pattern", "157 u8:2 u8:65 u8:1\n157 u8:2 u8:66 hex:" + block.substr(0, 126) + "\n"},
        {"a pattern that is another opcode", "157 u8:2 u8:65 u8:1\n158 u8:2 u8:66 hex:" + block + "\n"},
        {"patterns past the code", "157 u8:2 u8:65 u8:3\n157 u8:2 u8:66 hex:" + block + "\n"},
        {"metric count above 64", "157 u8:2 u8:64 u8:0 u8:0xA9 u8:65 hex:" + block + block + block + "\n"},
        {"metric longer than its instruction", "157 u8:2 u8:64 u8:0 u8:0xA9 u8:3 u8:1\n"},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(data, 1));
        VmOpOutcome outcome = machine.Run(std::string(kLoadWork) + c.chain);
        EXPECT_EQ(0, outcome.result) << c.what;
    }
}

TEST(FingerprintService, RoundTripThroughOpcode157) {
    std::vector<u8> code = LibraryCode(0x8000);
    // Unlike the chain test, this one does not need real code and goes on with noise when the
    // library cannot be read.
    if (code.empty()) code = Noise(4096, 21);
    std::vector<u8> edited = code;
    for (size_t at = 50; at + 1 < edited.size(); at += 151) edited[at] ^= 0x33, edited[at + 1] ^= 0x33;
    std::vector<u8> noise = Noise(4096, 23);

    // Build a record of the object's first 4096 bytes, parse it back, match.
    FingerprintServiceDouble service;
    VmOpsMachine machine;
    machine.engine.SetScanMonitor(&service);
    machine.engine.options.AddCode("XSIG");
    ASSERT_TRUE(machine.Attach(code, 1));
    // In command order: minimum run, nibble percent, match percent, then the thresholds of the two
    // metric lists. The first three come back as the last bytes of the built record, the fourth at
    // its byte 9.
    const std::vector<u8> thresholds = {0, 50, 60, 30, 30};
    // Anchors common in x86 code (mov) for the built records.
    const std::vector<u8> anchors = {0x8B, 0x89};
    // The checks below use positions in this script: 2 is the first build, 5 its match, 12 the
    // match of the edited copy's record, 15 the one on noise, and 16 to 18 the short and unknown
    // commands. A step added in the middle moves them all. Clearing with 0 drops the groups but
    // keeps the file data, since the match at 5 needs it.
    service.script = {
        {FP_COMMAND_GET_DATA, {}},
        {FP_COMMAND_ANCHORS, anchors},
        {FP_COMMAND_BUILD, thresholds},
        {FP_COMMAND_CLEAR, {0}},
        {FP_COMMAND_PARSE, {}, true},
        {FP_COMMAND_MATCH, {}},
        {FP_COMMAND_FILE_DATA, edited},
        {FP_COMMAND_ANCHORS, anchors},
        {FP_COMMAND_BUILD, thresholds},
        {FP_COMMAND_CLEAR, {0}},
        {FP_COMMAND_FILE_DATA, code},
        {FP_COMMAND_PARSE, {}, true},
        {FP_COMMAND_MATCH, {}},
        {FP_COMMAND_FILE_DATA, noise},
        {FP_COMMAND_PARSE, {}, true},
        {FP_COMMAND_MATCH, {}},
        {FP_COMMAND_ANCHORS, {1}},
        {FP_COMMAND_CLEAR, {}},
        {77, {}},
    };
    VmOpOutcome outcome = machine.Run("230 u16:4096\n157 u8:4 u32:0x40000102\n");
    EXPECT_EQ(1u, outcome.answer);
    EXPECT_EQ(sizeof(ServiceCommandRecord), service.sizeSeen);  // 32 in the product
    // This must stop the test when it fails, because the lines below index seen by script
    // position.
    ASSERT_EQ(service.script.size(), service.seen.size());
    const auto& seen = service.seen;
    // The built record: 24 + 3a + 3b + 66 * 64 bytes, its own length first.
    const std::vector<u8>& record = seen[2].bytes;
    ASSERT_EQ(FP_RESULT_BYTES, seen[2].resultKind);
    ASSERT_GE(record.size(), 24u + 66 * 64);
    // The fixed 24 bytes are the length word (4), the version item (2), the metric item's tag and
    // u16 length (3), threshold, anchor and count of both lists (6), the pattern count item (4)
    // and the limits (5). The first count is therefore at 11, its list takes 3 * a bytes from 12
    // on, and the second count is at 12 + 3 * a + 2. The 4096 bytes make 64 patterns of 66 bytes,
    // tag and length included.
    u32 a = record[11], b = record[14 + 3 * a];
    EXPECT_EQ(FingerprintRecordLength(a, b, 64), record.size());
    EXPECT_EQ(record.size(), static_cast<u32>(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24));
    EXPECT_EQ(0, record[4]);
    EXPECT_EQ(1, record[5]);
    EXPECT_EQ(FP_TAG_METRIC, record[6]);
    EXPECT_EQ(30, record[9]);     // threshold 1 from command byte 3
    EXPECT_EQ(0x8B, record[10]);  // anchor 1
    EXPECT_EQ(std::vector<u8>(code.begin(), code.end()), seen[0].bytes);  // command 4: the file data
    EXPECT_EQ(std::vector<u8>({0x44, 3, 0, 50, 60}), std::vector<u8>(record.end() - 5, record.end()));
    // Its own bytes, record number 0: all but the windows that repeat in
    // the code (a file byte is covered once).
    ASSERT_EQ(FP_RESULT_LIST, seen[5].resultKind);
    ASSERT_EQ(1u, seen[5].list.size());
    u32 own = seen[5].list[0] >> 16;
    EXPECT_GE(own, 95u);
    EXPECT_LE(own, 100u);
    EXPECT_EQ(0u, seen[5].list[0] & 0xFFFF);
    EXPECT_EQ(FP_STATUS_OK, seen[5].status);
    // The edited copy's record against the original: above 60, record 1.
    ASSERT_EQ(1u, seen[12].list.size());
    EXPECT_GE(seen[12].list[0] >> 16, 60u);
    EXPECT_LT(seen[12].list[0] >> 16, own);
    // The number goes on from the first record even though the groups were cleared in between.
    EXPECT_EQ(1u, seen[12].list[0] & 0xFFFF);
    // Noise: the record is ignored (its metric is far) or does not match.
    EXPECT_TRUE(seen[15].list.empty());
    EXPECT_EQ(FP_STATUS_NO_MATCH, seen[15].status);
    // Two anchors are needed and one was sent; the clear command after it lacks its single byte.
    // Neither ends the exchange, and the unknown command 77 is answered with OK.
    EXPECT_EQ(FP_STATUS_SHORT_COMMAND, seen[16].status);
    EXPECT_EQ(FP_STATUS_SHORT_COMMAND, seen[17].status);
    EXPECT_EQ(FP_STATUS_OK, seen[18].status);
    EXPECT_EQ(0u, service.otherEvents);
}

// The host is asked once more after each answered step, and the exchange ends when it has nothing
// left, so events is the number of steps plus one: 1 for an empty script, 4 for three steps. A
// refused record ends it at once, leaving 1. Without the option or the monitor there is no event
// at all.
TEST(FingerprintService, HostsAndOptions) {
    std::vector<u8> data = Noise(4096, 5);
    struct Case {
        const char* what;
        bool monitor;
        bool option;
        std::vector<FingerprintServiceDouble::Step> script;
        u32 answer;
        u32 events;
    } cases[] = {
        {"a host that never answers: success", true, true, {}, 1, 1},
        {"no service option: failure, no event", true, false, {}, 3, 0},
        {"no scan monitor: failure", false, true, {}, 3, 0},
        {"a refused record ends the exchange with failure", true, true,
         {{FP_COMMAND_PARSE, Record({65, 2, 129, 0})}}, 3, 1},
        {"build without file data: status 4, goes on", true, true,
         {{FP_COMMAND_CLEAR, {1}}, {FP_COMMAND_BUILD, {0, 0, 0, 0, 0}}, {FP_COMMAND_GET_DATA, {}}}, 1, 4},
        {"file data of 63 bytes is no file data", true, true,
         {{FP_COMMAND_FILE_DATA, std::vector<u8>(63, 1)}, {FP_COMMAND_GET_DATA, {}}}, 1, 3},
    };
    for (const Case& c : cases) {
        FingerprintServiceDouble service;
        service.script = c.script;
        VmOpsMachine machine;
        if (c.monitor) machine.engine.SetScanMonitor(&service);
        if (c.option) machine.engine.options.AddCode("XSIG");
        ASSERT_TRUE(machine.Attach(data, 1));
        VmOpOutcome outcome = machine.Run("230 u16:4096\n157 u8:4 u32:0x40000102\n");
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.events, service.events) << c.what;
        // Step 0 is the command that takes the file data away, by clearing with 1 or by sending
        // only 63 bytes, and is not itself an error. Every step after it must report the missing
        // data.
        for (size_t i = 1; i < service.seen.size(); ++i)
            EXPECT_EQ(FP_STATUS_NO_FILE_DATA, service.seen[i].status) << c.what << " " << i;
    }
}

// The answer tells a refused record (false) from one that is ignored or incomplete (true), and the
// status gives the reason. Whatever the outcome, a record that is not complete must leave no group
// and no pattern behind.
TEST(FingerprintService, HostileRecords) {
    std::vector<u8> data = Noise(4096, 5);
    const u8* block = data.data() + 128;
    // The smallest complete record: version 1, a count of one pattern as a u16, the pattern, then
    // the limits with minimum run 0, nibble 0 and match 50. The vectors below each break one of
    // its rules.
    std::vector<u8> good;
    Append(good, {0, 1, 65, 2, 1, 0});
    AppendPattern(good, block);
    Append(good, {68, 3, 0, 0, 50});
    std::vector<u8> twoInOne;
    Append(twoInOne, {65, 2, 1, 0});
    AppendPattern(twoInOne, block);
    AppendPattern(twoInOne, block + 64);
    std::vector<u8> shortPattern;
    Append(shortPattern, {65, 2, 1, 0});
    AppendPattern(shortPattern, block, 63);
    std::vector<u8> noPatterns = {65, 2, 1, 0, 68, 3, 0, 0, 50};
    std::vector<u8> noLimits = {65, 2, 1, 0};
    AppendPattern(noLimits, block);
    std::vector<u8> bigMetric = {130, 0, 0, 1, 0xA9, 65};
    // The item length is patched in once the size is known: 201 bytes less the tag and the length
    // itself are 198, stored as C6 00. With the length right, only the count of 65 is left as a
    // reason to refuse the item.
    bigMetric.resize(bigMetric.size() + 65 * 3, 1);
    bigMetric[1] = static_cast<u8>((bigMetric.size() - 3) & 0xFF);
    bigMetric[2] = static_cast<u8>((bigMetric.size() - 3) >> 8);
    // Tag 65 has a one-byte length, 130 a u16 and 0xC0 a u32. The length of 0xFFFFFFFF matters
    // because adding it to an offset in 32 bits would wrap round to a small number and pass a
    // careless comparison with the end.
    struct Case {
        const char* what;
        std::vector<u8> record;
        bool answer;
        u32 status;
        u32 groups;
    } cases[] = {
        {"a good record", Record(good), true, 0, 1},
        {"stored length differs: ignored", [&] { auto r = Record(good); r[0] ^= 1; return r; }(), true, 0, 0},
        {"shorter than 5 bytes: ignored", {4, 0, 0, 0}, true, 0, 0},
        {"version 2", Record({0, 2}), false, FP_STATUS_BAD_ITEM, 0},
        {"129 patterns", Record({65, 2, 129, 0}), false, FP_STATUS_TOO_MANY_PATTERNS, 0},
        {"0 patterns", Record({65, 2, 0, 0}), false, FP_STATUS_OUT_OF_ORDER, 0},
        {"pattern before its count", Record([&] { std::vector<u8> r; AppendPattern(r, block); return r; }()), false,
         FP_STATUS_OUT_OF_ORDER, 0},
        {"more patterns than announced", Record(twoInOne), false, FP_STATUS_OUT_OF_ORDER, 0},
        {"a pattern of 63 bytes", Record(shortPattern), false, FP_STATUS_BAD_ITEM, 0},
        {"limits without a pattern: not complete", Record(noPatterns), true, FP_STATUS_OUT_OF_ORDER, 0},
        {"no limits: not complete, its pattern dropped", Record(noLimits), true, 0, 0},
        {"an item past the end", Record({65, 2, 1, 0, 67, 64, 1, 2, 3}), false, FP_STATUS_BAD_ITEM, 0},
        {"a u32-length item past the end", Record({0xC0, 0xFF, 0xFF, 0xFF, 0xFF}), false, FP_STATUS_BAD_ITEM, 0},
        {"an unknown tag", Record({66, 0}), false, FP_STATUS_BAD_ITEM, 0},
        {"a metric count above 64", Record(bigMetric), false, FP_STATUS_BAD_ITEM, 0},
        {"a metric that fails: ignored", Record({130, 9, 0, 100, 0xA9, 1, 7, 0x10, 0, 0, 0x71, 0, 65, 2, 1, 0}),
         true, 0, 0},
    };
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(data, 1));
    CFingerprint::CWorkingSet& set = machine.vm->Analyser()->Fingerprint().WorkingSet();
    for (const Case& c : cases) {
        // One machine serves all rows, so each starts by setting the same file data again, and the
        // Match at the end of the row empties the batch for the next.
        ASSERT_TRUE(set.SetFileData(1, data.data(), static_cast<u32>(data.size())));
        u32 status = 0;
        EXPECT_EQ(c.answer, set.ParseRecord(c.record.data(), static_cast<u32>(c.record.size()), status)) << c.what;
        EXPECT_EQ(c.status, status) << c.what;
        EXPECT_EQ(c.groups, set.GroupCount()) << c.what;
        // Only a complete record keeps its pattern.
        EXPECT_EQ(c.groups, set.PatternCount()) << c.what;
        u8 value = 0;
        EXPECT_EQ(c.groups != 0, set.Match(value)) << c.what;
    }
}

// A new buffer has length 0 and only a capacity, here 64. The scanner is given the capacity and
// the length is set from what it delivers: 40 is taken over, 65 is above 64 and fails, and in the
// failing row the length stays 0.
TEST(FingerprintService, ScannerFingerprintIntoABuffer) {
    std::vector<u8> data = Noise(256, 5);
    struct Case {
        const char* what;
        std::string body;
        bool hasLength;
        u32 length;
        u32 answer;
        u32 value;
        u32 capacity;
        u32 bufferLength;
    } cases[] = {
        {"length delivered", "177 u32:5 u32:64\n157 u8:1 u32:5 u32:9\n", true, 40, 1, 9, 64, 40},
        {"no length: unchanged", "177 u32:5 u32:64\n157 u8:1 u32:5 u32:9\n", false, 0, 1, 9, 64, 0},
        {"value 0 takes register 1's low word", "219 u8:1\n177 u32:5 u32:64\n157 u8:1 u32:5 u32:0\n", true, 3, 1,
         0x1234, 64, 3},
        {"a length above the capacity fails", "177 u32:5 u32:64\n157 u8:1 u32:5 u32:9\n", true, 65, 3, 9, 64, 0},
    };
    for (const Case& c : cases) {
        TestExternalScanner scanner;
        scanner.hasFingerprintLength = c.hasLength;
        scanner.fingerprintLength = c.length;
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(data, 1));
        machine.State().externalScanner = &scanner;
        // The second argument is the value that the row with "219 u8:1" expects to reach the
        // scanner in place of its 0.
        VmOpOutcome outcome = machine.Run(c.body, 0x1234);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        // The same three calls in the same order are expected in every row, also when no length
        // comes back or the length is refused.
        ASSERT_EQ(std::vector<u32>({19, 32, 20}), scanner.Slots()) << c.what;
        EXPECT_EQ(c.value, scanner.calls[0].a) << c.what;
        EXPECT_EQ(c.capacity, scanner.calls[0].b) << c.what;
        u8* bytes = nullptr;
        u32 length = 0;
        ASSERT_TRUE(machine.State().buffers.GetBufferData(5, &bytes, &length)) << c.what;
        EXPECT_EQ(c.bufferLength, length) << c.what;
        // The state holds a plain pointer to the local scanner, so it is taken out again before
        // the two go out of scope.
        machine.State().externalScanner = nullptr;
    }
}

TEST(FingerprintService, TraceLines) {
    std::vector<u8> data = Noise(4096, 5);
    VmOpsMachine machine;
    // The mask has to be set before the run, as the lines are written while the chain is
    // evaluated.
    machine.engine.services.Log().SetTraceMask(FP_TRACE_BIT);
    ASSERT_TRUE(machine.Attach(data, 1));
    VmOpOutcome outcome = machine.Run(std::string(kLoadWork) + Chain(Blocks(data, 3, 1)));
    EXPECT_EQ(2, outcome.result);
    std::string all = machine.engine.services.Log().All();
    // The 100 percent comes from a pattern cut out of the object itself, the 50 from the default
    // match limit in ChainSpec, so a changed default shows up here too.
    EXPECT_NE(std::string::npos, all.find("fingerprint group 0: 100% of 50")) << all.substr(0, 400);
    EXPECT_NE(std::string::npos, all.find("fingerprint file metric 1 (a9)")) << all.substr(0, 400);
}

}  // namespace fingerprint_test
