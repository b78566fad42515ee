// The analyser's searches and regular-expression operations, called
// directly and through their opcodes: pattern lists, masked patterns with
// wildcards, the region seen by a search, line ends, backward searches,
// document entries and streams, entry-point candidates in a mingw-built PE
// against pefile, and matching and substitution over the POSIX double of the
// host's regex component.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/fixtures.h"
#include "host/machine/regex_component_double.h"
#include "host/machine/test_documents.h"
#include "host/machine/vm_assembler.h"
#include "host/shell_tools.h"
#include "host/machine/vm_machine_host.h"
#include "host/temp_folder.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/text/tstring.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace vm_analyser_search_test {

using namespace testhost;

namespace searchtest {

std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

// A '?' turns into 0xAA before masking, the value a masked search takes as a wildcard, so a
// literal question mark cannot be expressed.
std::vector<u8> Masked(const std::string& text) {
    std::vector<u8> out;
    for (char c : text) out.push_back(static_cast<u8>((c == '?' ? 0xAA : static_cast<u8>(c)) ^ VM_PATTERN_MASK));
    return out;
}

// An instruction {opcode, L, head..., {n, bytes}...}.
std::vector<u8> PatternInstruction(std::vector<u8> head, const std::vector<std::vector<u8>>& patterns) {
    // The same opcode byte serves the three pattern-list searches, since the tests hand the record
    // to the methods directly. With a head of four bytes the first pattern's length lies at [6];
    // with three it lies at [5].
    std::vector<u8> out = {0xB5, 0};
    out.insert(out.end(), head.begin(), head.end());
    for (const auto& p : patterns) {
        out.push_back(static_cast<u8>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    out[1] = static_cast<u8>(out.size() - 2);
    return out;
}

class Searches : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Ready()); }
    CVirtranFileAnalyser& Analyse(const std::string& content, u32 mask = 0x4) {
        // The old analyser was made over the current record, so it goes before SetObject replaces
        // the object. The state is kept and shared by the analysers a test makes one after
        // another.
        analyser.reset();
        host.SetObject(Bytes(content), mask);
        analyser.reset(new CVirtranFileAnalyser(host.Record(), host.engine.Build(), 0, &state));
        return *analyser;
    }
    // Sequence: [2..3] unused, [4] c, [5] m, patterns.
    bool Sequence(u8 c, u8 m, const std::vector<std::string>& patterns, u64 position = 0, u16 range = 0xFFFF) {
        // c is the number of patterns to take and m the number of misses allowed. c is passed
        // apart from the list, so a row can hold a pattern and still ask for none. The temporary
        // instruction lives until the call returns, which is as long as its pointer is needed
        // here.
        std::vector<std::vector<u8>> list;
        for (const auto& p : patterns) list.push_back(Bytes(p));
        return analyser->FindPatternSequence(PatternInstruction({0, 0, c, m}, list).data(), position, range);
    }
    bool Any(u8 c, u8 m, const std::vector<std::string>& patterns, u64 position = 0, u16 range = 0xFFFF) {
        std::vector<std::vector<u8>> list;
        for (const auto& p : patterns) list.push_back(Bytes(p));
        return analyser->FindAnyPatterns(PatternInstruction({0, 0, c, m}, list).data(), position, range);
    }

    // Members are destroyed in reverse order, so the analyser goes before the state and the host
    // it was given.
    VmMachineHost host;
    CVirtranState state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
};

TEST_F(Searches, PatternSequenceCountsHitsInOrderAndToleratedMisses) {
    // In these 32 bytes first lies at 4, third at 13 and second at 22. A range of 20 from 0 still
    // holds third, which ends at 17, but not second. The list first, absent, third passes with m =
    // 1 because the one miss is allowed and third still follows first.
    Analyse("....first....third....second....");
    struct Case {
        u8 c, m;
        std::vector<std::string> patterns;
        u64 position;
        u16 range;
        bool expected;
    } cases[] = {
        {3, 1, {"first", "absent", "third"}, 0, 0xFFFF, true},
        {3, 0, {"first", "absent", "third"}, 0, 0xFFFF, false},
        {2, 0, {"first", "third"}, 0, 0xFFFF, true},
        {2, 0, {"third", "first"}, 0, 0xFFFF, false},  // order matters
        {2, 0, {"first", "first"}, 0, 0xFFFF, false},  // each search starts after the last hit
        {3, 0, {"first", "third", "second"}, 0, 0xFFFF, true},
        {3, 0, {"first", "third", "second"}, 0, 20, false},  // range clipped before "second"
        {1, 0, {"second"}, 5, 0xFFFF, true},
        {1, 0, {"first"}, 5, 0xFFFF, false},
        {0, 0, {"absent"}, 0, 0xFFFF, true},
        {1, 0, {"x"}, 40, 0xFFFF, false},  // position past the end
        {1, 0, {""}, 0, 0xFFFF, false},    // an empty pattern is a miss
        {1, 0, {"....first....third....second....!"}, 0, 0xFFFF, false},  // longer than the range
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Sequence(c.c, c.m, c.patterns, c.position, c.range))
            << int(c.c) << "/" << int(c.m) << " " << c.patterns[0] << " at " << c.position;
}

TEST_F(Searches, AnyPatternsAndFirstPattern) {
    // Unlike a sequence, each pattern here is searched from the same position, so gamma may be
    // listed before alpha. Two misses exceed m = 1, and a count of zero succeeds without a search.
    Analyse("alpha beta gamma");
    EXPECT_TRUE(Any(3, 0, {"gamma", "alpha", "beta"}));
    EXPECT_FALSE(Any(3, 0, {"alpha", "delta", "beta"})) << "m = 0: the first miss fails";
    EXPECT_TRUE(Any(3, 1, {"alpha", "delta", "beta"}));
    EXPECT_FALSE(Any(3, 1, {"alpha", "delta", "omega"}));
    EXPECT_FALSE(Any(1, 0, {"alpha"}, 1)) << "searched from the position";
    EXPECT_TRUE(Any(0, 0, {}));
    // This record has no m byte: its head is two unused bytes and the count, and the patterns
    // start at [5]. One hit is enough.
    auto first = [&](std::vector<std::string> patterns, u64 position) {
        std::vector<std::vector<u8>> list;
        for (const auto& p : patterns) list.push_back(Bytes(p));
        return analyser->FindFirstPattern(PatternInstruction({0, 0, static_cast<u8>(patterns.size())}, list).data(),
                                          position, 0xFFFF);
    };
    EXPECT_TRUE(first({"delta", "gamma"}, 0));
    EXPECT_FALSE(first({"delta", "omega"}, 0));
    EXPECT_FALSE(first({"alpha"}, ~0ull)) << "negative position";
}

TEST_F(Searches, HostilePatternListsAnswerFalse) {
    Analyse("alpha beta gamma");
    // A count running past L, a pattern length running past L, short L.
    std::vector<u8> countPast = PatternInstruction({0, 0, 5, 0}, {Bytes("alpha")});
    EXPECT_FALSE(analyser->FindAnyPatterns(countPast.data(), 0, 0xFFFF));
    std::vector<u8> lengthPast = PatternInstruction({0, 0, 1, 0}, {Bytes("alpha")});
    // [6] is the length of the only pattern. Forty bytes from [7] would end at [46], while L is 10
    // and the instruction ends at [11].
    lengthPast[6] = 40;
    lengthPast.resize(64, 0);  // readable, but outside L
    EXPECT_FALSE(analyser->FindAnyPatterns(lengthPast.data(), 0, 0xFFFF));
    EXPECT_FALSE(analyser->FindPatternSequence(lengthPast.data(), 0, 0xFFFF));
    EXPECT_FALSE(analyser->FindFirstPattern(lengthPast.data(), 0, 0xFFFF));
    // An L of 2 covers just the two unused bytes, so the count at [4] is outside the instruction
    // although the array holds it.
    const u8 shortL[16] = {0xB5, 2, 0, 0};
    EXPECT_FALSE(analyser->FindAnyPatterns(shortL, 0, 0xFFFF));
    EXPECT_FALSE(analyser->FindPatternSequence(shortL, 0, 0xFFFF));
    EXPECT_FALSE(analyser->FindFirstPattern(shortL, 0, 0xFFFF));
}

TEST_F(Searches, MaskedWildcardsAndPlainWildcardValue) {
    // The literal is split because C is a hex digit and would be read as part of the xAA escape.
    // ABC lies at 3 and the A, 0xAA, C at 10, in 13 bytes.
    Analyse(std::string("xyzABCDxyz") + "A\xAA" "C");
    std::vector<u8> wild = Masked("A?C");
    u64 found = 0;
    EXPECT_TRUE(CVirtranFileAnalyser::PatternHasWildcard(wild.data(), 3));
    EXPECT_FALSE(CVirtranFileAnalyser::PatternHasWildcard(Masked("ABC").data(), 3));
    // After the pattern and its length come the start and the number of bytes from there: 0 and 13
    // take in the whole content, 4 and 9 the part behind the first A, where the wildcard matches
    // the byte 0xAA.
    ASSERT_TRUE(analyser->FindMaskedPatternAt(wild.data(), 3, 0, 13, false, nullptr, found, false));
    EXPECT_EQ(3u, found);
    ASSERT_TRUE(analyser->FindMaskedPatternAt(wild.data(), 3, 4, 9, false, nullptr, found, false));
    EXPECT_EQ(10u, found);
    // Plain: 0xAA is an ordinary byte.
    EXPECT_FALSE(Sequence(1, 0, {"A\xAA" "D"}));
    EXPECT_TRUE(Sequence(1, 0, {"A\xAA" "C"}));
    // Case folding when asked.
    std::vector<u8> lower = Masked("bcd");
    EXPECT_FALSE(analyser->FindMaskedPatternAt(lower.data(), 3, 0, 13, false, nullptr, found, false));
    ASSERT_TRUE(analyser->FindMaskedPatternAt(lower.data(), 3, 0, 13, false, nullptr, found, true));
    EXPECT_EQ(4u, found);
    // The pattern must fit at the start; a negative start is refused.
    EXPECT_FALSE(analyser->FindMaskedPatternAt(wild.data(), 3, 12, 13, false, nullptr, found, false));
    EXPECT_FALSE(analyser->FindMaskedPatternAt(wild.data(), 3, ~0ull, 13, false, nullptr, found, false));
    EXPECT_FALSE(analyser->FindMaskedPatternAt(wild.data(), 0, 0, 13, false, nullptr, found, false));
    // A given buffer is searched in place of the file.
    const u8 buffer[] = {'q', 'q', 'A', 'z', 'C'};
    ASSERT_TRUE(analyser->FindMaskedPatternAt(wild.data(), 3, 0, 5, true, buffer, found, false));
    EXPECT_EQ(2u, found);
    // Forward masked search without wildcards.
    std::vector<u8> xyz = Masked("xyz");
    // This method takes the range first and then the start. From 1 the xyz at 0 is passed over and
    // the one at 7 is found.
    ASSERT_TRUE(analyser->FindMaskedPattern(xyz.data(), 3, 13, 1, found));
    EXPECT_EQ(7u, found);
    EXPECT_FALSE(analyser->FindMaskedPattern(xyz.data(), 3, 8, 1, found)) << "range ends inside the hit";
}

TEST_F(Searches, ASearchOverTheRegionSeesTheRegionsBytes) {
    std::string content(3000, '.');
    content.replace(1000, 6, "needle");
    content.replace(2500, 6, "needle");
    Analyse(content);
    FileBufferPlus* record = host.Record();
    RegionState region{};
    // A region of 100 bytes loaded at 950 covers 950 to 1049, which takes in the needle at 1000
    // and leaves the one at 2500 to the file.
    RegionRequest request{0, 100};
    ASSERT_TRUE(record->LoadRegion(&region, &request, 950));
    // The region's copy of the first needle becomes "pinned".
    std::vector<u8> patch = {0, 6};
    // The patch holds its byte count at [1] and then masked bytes, which PatchRegion unmasks with
    // the mask it is given.
    for (u8 b : Masked("pinned")) patch.push_back(b);
    ASSERT_TRUE(record->PatchRegion(patch.data(), 1000, VM_PATTERN_MASK));
    u64 found = 0;
    std::vector<u8> needle = Masked("needle"), pinned = Masked("pinned");
    ASSERT_TRUE(analyser->FindMaskedPattern(needle.data(), 6, 3000, 0, found));
    EXPECT_EQ(2500u, found) << "the file's needle under the region is not seen";
    ASSERT_TRUE(analyser->FindMaskedPattern(pinned.data(), 6, 3000, 0, found));
    EXPECT_EQ(1000u, found);
    // The sequence has to take its first hit from region bytes and its second from file bytes.
    EXPECT_TRUE(Sequence(2, 0, {"pinned", "needle"}));
    u64 position = 2000;
    const u8* backward = nullptr;
    std::vector<u8> instruction = {0xF4, 6};
    instruction.insert(instruction.end(), pinned.begin(), pinned.end());
    backward = instruction.data();
    ASSERT_TRUE(analyser->FindMaskedBackward(backward, position));
    EXPECT_EQ(1000u, position);
    // Without the region the file's bytes are seen again.
    record->ClearRegion();
    ASSERT_TRUE(analyser->FindMaskedPattern(needle.data(), 6, 3000, 0, found));
    EXPECT_EQ(1000u, found);
}

TEST_F(Searches, MaskedBackwardEndsAtThePosition) {
    Analyse("abcXYZdefXYZghi");
    std::vector<u8> xyz = {0xF4, 3};
    for (u8 b : Masked("X?Z")) xyz.push_back(b);
    // The position is both input and result. A hit must end at or before it: XYZ at 9 takes bytes
    // 9 to 11, so 12 finds it while 11 falls back to 3. On a miss the position is left as it was.
    struct Case {
        u64 position;
        bool found;
        u64 expected;
    } cases[] = {
        {15, true, 9}, {12, true, 9}, {11, true, 3}, {6, true, 3}, {5, false, 5}, {2, false, 2}, {~0ull, false, ~0ull},
    };
    for (const Case& c : cases) {
        u64 position = c.position;
        EXPECT_EQ(c.found, analyser->FindMaskedBackward(xyz.data(), position)) << c.position;
        EXPECT_EQ(c.expected, position) << c.position;
    }
    // An empty pattern matches backward, even at 0, while the forward searches count it as a miss.
    const u8 empty[] = {0xF4, 0};
    u64 position = 0;
    EXPECT_TRUE(analyser->FindMaskedBackward(empty, position));
}

TEST_F(Searches, LineEndsForwardAndBackward) {
    //                 0123 4 5 67 8 9 0 1 2 3 4 567
    const std::string text = "ab\r\ncd\n\r\n\nef\rgh";
    Analyse(text);
    // A positive count goes past that many line ends, 0 goes to the start of the current line and
    // a negative count to line starts further up. The bytes 6 to 9, LF CR LF LF, are one line end,
    // so the lines start at 0, 4, 10 and 13. From 14, a count of -2 passes 13 and 10 and ends at
    // 4.
    struct Case {
        i32 count;
        u64 start;
        bool result;
        u64 position;
    } cases[] = {
        {1, 0, true, 4},     // past CR LF
        {1, 4, true, 10},    // past the blank-line run
        {2, 0, true, 10},
        {3, 0, true, 13},    // a lone CR
        {4, 0, true, 15},    // the end of the file ends the last line
        {5, 0, false, 15},   // the file ended first
        {1, 15, false, 15},  // nothing left to search
        {1, 2, true, 4},     // on the line end itself
        {0, 12, true, 10},   // start of the current line
        {0, 10, true, 10},
        {0, 1, true, 0},     // the file's start is a line end
        {-1, 12, true, 4},   // the line above (the blank lines are one run)
        {-1, 5, true, 0},
        {-2, 14, true, 4},
        {-3, 14, true, 0},
        {-4, 14, false, 0},  // the file's start came too soon
    };
    for (const Case& c : cases) {
        // 999 lies outside the text, so the rows that answer false also show that the position is
        // written.
        u64 position = 999;
        EXPECT_EQ(c.result, analyser->FindLineEnd(c.count, position, c.start)) << c.count << " from " << c.start;
        EXPECT_EQ(c.position, position) << c.count << " from " << c.start;
    }
    Analyse("no line end here");
    u64 position = 0;
    EXPECT_TRUE(analyser->FindLineEnd(1, position, 0));
    EXPECT_EQ(16u, position);
}

TEST_F(Searches, LineEndSearchesCostTheDistanceToTheLineEnd) {
    // The same 32,768 short lines walked alone and ahead of a 1 MiB line
    // without a line end: every pass reads about as far as its line end, so
    // the tail costs nothing (copying a whole 64 KB search window on every
    // pass would make the walk about a hundred times slower).
    std::string lines;
    for (u32 i = 0; i < 0x8000; ++i) lines += "a\n";
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
        Analyse(k == 0 ? lines : lines + std::string(0x100000, 'x'));
        // The starting value is above any real time, so the first round replaces it. Keeping the
        // best of three rounds drops delays from other load.
        seconds[k] = 1e9;
        for (int round = 0; round < 3; ++round) {
            const std::clock_t start = std::clock();
            u64 position = 0;
            EXPECT_TRUE(analyser->FindLineEnd(0x8000, position, 0));
            EXPECT_EQ(lines.size(), position);
            seconds[k] = std::min(seconds[k], static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        }
    }
    // The added 0.02 seconds keeps the ratio from failing when both times are near the clock's
    // resolution.
    EXPECT_LT(seconds[1], 3 * seconds[0] + 0.02) << seconds[0] << " s alone, " << seconds[1] << " s with the tail";
    // Counts of two billion over half a million lines, to the end and back.
    std::string text;
    for (u32 i = 0; i < 0x80000; ++i) text += "\na";
    Analyse(text);
    u64 position = 0;
    // A count far above the lines present must end at the file's edge and leave the position
    // there: 1,048,576 forward and 0 backward.
    EXPECT_FALSE(analyser->FindLineEnd(0x7FFFFFFF, position, 0));
    EXPECT_EQ(text.size(), position);
    EXPECT_FALSE(analyser->FindLineEnd(-0x7FFFFFFF, position, text.size()));
    EXPECT_EQ(0u, position);
}

TEST_F(Searches, ASearchAfterAWriteSeesTheNewBytes) {
    // A repair writes the object between two searches of the head: the
    // second sees what the object holds now.
    Analyse("\nabcdefg");
    ASSERT_TRUE(host.Object()->OpenWrite());
    u64 position = 999;
    EXPECT_TRUE(analyser->FindLineEnd(1, position, 0));
    EXPECT_EQ(1u, position);
    // Replacing the LF at 0 leaves no line end, so the position moves from 1 to 8, the file's
    // size. The CR then written at 5 gives 6. A search that kept the bytes of its first read would
    // still answer 1.
    ASSERT_EQ(1u, host.Record()->Write(0, "x", 1));
    EXPECT_TRUE(analyser->FindLineEnd(1, position, 0)) << "the end of the file ends the only line";
    EXPECT_EQ(8u, position);
    ASSERT_EQ(1u, host.Record()->Write(5, "\r", 1));
    EXPECT_TRUE(analyser->FindLineEnd(1, position, 0));
    EXPECT_EQ(6u, position);
    // A count of two billion lines ends at the file's end.
    EXPECT_FALSE(analyser->FindLineEnd(0x7FFFFFFF, position, 0));
    EXPECT_EQ(8u, position);
}

TEST_F(Searches, EntriesAndStreams) {
    // Structured objects: a directory and a storage reached through the
    // object's interfaces.
    TestEntryDirectory directory;
    directory.entries = {{"A", Bytes("nothing"), 0, true}, {"B", {}, 0, true}, {"C", Bytes("xx MARK yy"), 0, true}};
    TestDocumentStorage storage;
    storage.streams = {{"S0", Bytes("mark here"), 100, true}, {"S1", Bytes("a MARK b"), 300, true},
                       {"S2", Bytes("MARK"), 400, true}};
    TestEntrySource source;
    source.directory = &directory;
    source.storage = &storage;
    host.SetObject(std::vector<u8>(1000, '.'), 0x4);
    auto* object = new InterfaceScanObject(std::vector<u8>(1000, '.'), "doc");
    object->interfaces[IID_ENTRY_SOURCE] = &source;
    FileBufferPlus record(object->Itf(), nullptr, nullptr, host.engine.Build(), &host.engine.services, nullptr, false);
    record.documentStorage = &storage;
    CVirtranFileAnalyser a(&record, host.engine.Build(), 0, &state);
    std::vector<u8> mark = Masked("MARK");
    u64 position = 77;
    ASSERT_NE(nullptr, record.GetEntryDirectory());
    // Of the three entries C alone holds MARK. The entry found becomes the record's region, at
    // base 0 and with its own 10 bytes, and the position is set to that base.
    ASSERT_TRUE(a.FindInEntries(&state, mark.data(), 4, position));
    EXPECT_EQ(0u, position);
    EXPECT_EQ(10u, state.foundLength);
    EXPECT_EQ(10u, record.regionLength);
    EXPECT_EQ(0u, record.regionBase);
    EXPECT_TRUE(record.IsRegionLoaded());
    directory.kind = 4;
    EXPECT_FALSE(a.FindInEntries(&state, mark.data(), 4, position)) << "version 4 has no entries to search";

    // The last two arguments are the least and the greatest stream size, with a greatest of 0 for
    // no limit. S0 holds the word in lower case and is passed over. S1 hits, and the position is
    // the stream's own offset 300, not the place of the word inside it.
    ASSERT_TRUE(a.FindInStreams(&state, mark.data(), 4, position, 0, 0));
    EXPECT_EQ(300u, position);
    EXPECT_EQ(1u, state.foundIndex);
    EXPECT_EQ(8u, state.foundLength);
    EXPECT_EQ(300u, record.regionBase);
    ASSERT_TRUE(a.FindInStreams(&state, mark.data(), 4, position, 1, 4));
    EXPECT_EQ(400u, position) << "sizes outside [min, max] are skipped";
    EXPECT_FALSE(a.FindInStreams(&state, mark.data(), 4, position, 20, 0));
    // An upper-cased region buffer folds the search.
    record.region.SetUpperCase(true);
    std::vector<u8> lower = Masked("mark");
    ASSERT_TRUE(a.FindInStreams(&state, lower.data(), 4, position, 0, 0));
    EXPECT_EQ(100u, position);
    record.region.SetUpperCase(false);
    storage.unusable = 1;
    EXPECT_FALSE(a.FindInStreams(&state, mark.data(), 4, position, 0, 0));
    object->Release();
}

// ---- Opcodes ----

std::string Header() { return "129 u8:1 u16:0x0004 u32:0\n"; }

// Position = v through register 5.
std::string SetPosition(u64 v) {
    return "431 u8:15 u8:0x40 text:\"H\" u64:" + std::to_string(v) + "\n431 u8:16 text:\"A\" text:\"H\" u8:5\n218 u8:5\n";
}

class SearchOps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Ready()); }
    void Attach(const std::string& content) {
        host.SetObject(Bytes(content), 0x4);
        ASSERT_TRUE(host.AttachAll());
    }
    // RunResult and the position after `body` (register 63 through option
    // 4; -1 when the body failed before it was stored).
    std::pair<u16, long long> Run(const std::string& body, u64 start) {
        // Reset keeps a value stored by an earlier program from being read as this one's position.
        host.Reset();
        // The row that stores the position comes after the body, so it runs only if the body
        // neither failed nor ended the program.
        u16 result = host.Detect(VmProgram(Header() + SetPosition(start) + body + "219 u8:63\n"));
        long long position = host.engine.options.Has(4) ? static_cast<long long>(host.engine.options.Value(4)) : -1;
        return {result, position};
    }
    VmMachineHost host;
};

TEST_F(SearchOps, MaskedPatternRows) {
    Attach("....abcd....abcd....");
    // In these 20 bytes abcd lies at 4 and 12, and a result of 2 reports a find. 490 and 498 move
    // and report, 497 moves without reporting, 496 searches backward and reports without moving,
    // 499 and 500 end the program on a find. For 496 at 7 the hit at 4 would reach byte 7 itself,
    // so it does not count.
    struct Case {
        const char* body;
        u64 start;
        u16 result;
        long long position;
    } cases[] = {
        {"490 masked:\"abcd\"\n", 0, 2, 4},
        {"490 masked:\"abcd\"\n", 5, 2, 12},
        {"490 masked:\"abcd\"\n", 13, 0, 13},
        {"24\n490 masked:\"abcd\"\n", 5, 0, 5},  // register 1 = the position: nothing to search
        {"496 masked:\"a?cd\"\n", 20, 2, 20},   // found; the position stays
        {"496 masked:\"abcd\"\n", 7, 0, 7},
        {"500 masked:\"abcd\"\n20\n", 10, 2, -1},  // stops when found
        {"497 i16:16 masked:\"abcd\"\n", 5, 0, 12},
        {"498 i16:16 masked:\"abcd\"\n", 5, 2, 12},
        {"499 i16:16 masked:\"abcd\"\n20\n", 5, 2, -1},
        {"497 i16:6 masked:\"abcd\"\n", 5, 0, 5},  // the range ends inside the hit
        {"497 i16:0 masked:\"abcd\"\n", 5, 0, -1},  // length 0 fails
        {"497 i16:-1 masked:\"abcd\"\n", 5, 0, -1},  // register 1 unset: length 0
        {"497 i16:5\n", 5, 0, -1},                  // no pattern
        {"497 u8:5\n", 5, 0, -1},                   // short L
        {"196\n", 0, 0, 20},                        // no line end: the end of the file
    };
    for (const Case& c : cases) {
        auto got = Run(c.body, c.start);
        EXPECT_EQ(c.result, got.first) << c.body << " at " << c.start;
        EXPECT_EQ(c.position, got.second) << c.body << " at " << c.start;
    }
    // 65 pattern bytes are too many.
    std::string tooLong = "497 i16:100 maskedhex:";
    for (int i = 0; i < 65; ++i) tooLong += "00";
    EXPECT_EQ(-1, Run(tooLong + "\n", 0).second);
}

// ---- Rows run by their handlers on a machine of the test's own ----

// One instruction (with its prefixes) and the instructions after it, ended
// by byte 0; the handler of `opcode` runs with `current` on its opcode byte.
class Rows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
        SetContent("xabcyabc and the rest");
    }
    void SetContent(const std::string& content) {
        // The order follows the pointers: the analyser goes before its object, the context is
        // built once the new object is set, and the buffers are configured with that context
        // before the analyser and the interpreter are made over it.
        analyser.reset();
        host.SetObject(Bytes(content), 0x4);
        context = host.engine.Build();
        state.buffers.Configure(context);
        analyser.reset(new CVirtranFileAnalyser(host.Record(), context, 0, &state));
        vm.reset(new CVirtranInterpreter(context, 0));
    }
    // Builds one instruction in memory, points the interpreter at it and calls the handler
    // straight from the table, so no program loop is involved. The handler's answer is returned:
    // in these tests 1 when the row is done, 2 from rows that stop on a find, and 3 when the row
    // fails.
    u32 Row(u32 opcode, std::vector<u8> operands, std::vector<u8> after = {}) {
        code.clear();
        // Each FF 00 pair adds 256 to the opcode: 461 is 256 + 205, so it becomes FF 00 CD.
        for (u32 k = opcode >> 8; k > 0; --k) {
            code.push_back(0xFF);
            code.push_back(0);
        }
        const size_t at = code.size();
        code.push_back(static_cast<u8>(opcode));
        code.push_back(static_cast<u8>(operands.size()));
        code.insert(code.end(), operands.begin(), operands.end());
        const size_t next = code.size();
        code.insert(code.end(), after.begin(), after.end());
        code.push_back(0);
        // The code is rebuilt for each call, so an end remembered from the last call would be
        // wrong. The pointers below are taken after the last push_back, since growth can move the
        // bytes.
        vm->ForgetCodeEnd();
        vm->codeStart = code.data();
        vm->current = code.data() + at;
        vm->next = code.data() + next;
        consumed = 0;
        const u32 answer = g_commonOps.handlers[opcode](*vm, opcode, analyser.get(), &state, frame);
        // The handler moves next past the continuations it has read; the difference is the number
        // of bytes it took.
        consumed = static_cast<size_t>(vm->next - code.data()) - next;
        return answer;
    }
    std::vector<u8> Buffer(u32 id) {
        u8* data = nullptr;
        u32 length = 0;
        if (!state.buffers.GetBufferData(id, &data, &length)) return {};
        return std::vector<u8>(data, data + length);
    }
    void PutBuffer(u32 id, const std::string& text, u32 capacity = 64) {
        // A failed ASSERT leaves just this helper, and the test goes on with the failure recorded.
        // The text must fit the capacity.
        ASSERT_TRUE(state.buffers.CreateBuffer(id, capacity));
        ASSERT_TRUE(state.buffers.WriteFromMemory(id, text.data(), static_cast<u32>(text.size())));
    }

    // The regex class takes its registry from the host, so the host must stay declared above it.
    // On destruction the interpreter and the analyser go first, while the state, the regex class
    // and the host still exist.
    VmMachineHost host;
    RegexComponentClass regex{host.engine.services.Registry()};
    EngineContext* context = nullptr;
    CVirtranState state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
    std::unique_ptr<CVirtranInterpreter> vm;
    RunFrame frame{0};
    std::vector<u8> code;
    size_t consumed = 0;
};

std::vector<u8> Le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

// Operands of the match-or-substitute record with a buffer pattern.
std::vector<u8> BufferRecord(u32 patternId, u8 subjectSource, u32 subject, u8 resultRegister, u8 flags) {
    // Row adds the opcode and L, so these operands begin at [2]. There 2 asks for match or
    // substitute, and 2 at [7] for a pattern held in a buffer. The source decides what the subject
    // value means: for 1 it is a length from the position in the file, for 3 a buffer id; source 2
    // runs up to marker register 1.
    std::vector<u8> out = {2};  // [2]
    for (u8 b : Le32(patternId)) out.push_back(b);  // [3..6]
    out.push_back(2);                                // [7]
    out.push_back(subjectSource);                    // [8]
    for (u8 b : Le32(subject)) out.push_back(b);     // [9..12]
    out.push_back(resultRegister);                   // [13]
    out.push_back(flags);                            // [14]
    return out;
}

// An inline record: the text's first `inFirst` bytes in the instruction,
// the rest in continuations of `pieces` bytes each (count at [3]).
std::vector<u8> InlineRecord(const std::string& pattern, const std::string& replacement, u8 subjectSource,
                             u32 subject, u8 flags, size_t inFirst) {
    // The lengths take the place of the buffer id: the pattern's at [3..4], the replacement's at
    // [5..6], then 3 for inline text. They state the full text even when less of it follows, which
    // tells the handler how much to gather from continuations.
    std::vector<u8> out = {2, u8(pattern.size()), u8(pattern.size() >> 8), u8(replacement.size()),
                           u8(replacement.size() >> 8), 3, subjectSource};
    for (u8 b : Le32(subject)) out.push_back(b);
    out.push_back(10);
    out.push_back(flags);
    const std::string text = pattern + replacement;
    out.insert(out.end(), text.begin(), text.begin() + std::min(inFirst, text.size()));
    return out;
}

std::vector<u8> Continuations(const std::string& text, size_t pieces) {
    std::vector<u8> out;
    for (size_t at = 0; at < text.size(); at += pieces) {
        std::string piece = text.substr(at, pieces);
        // A continuation is itself a row 461, with operation 0. Its L is the piece plus two, for
        // the operation byte and the count. The piece size must not be 0, or the loop would not
        // advance.
        out.insert(out.end(), {0xFF, 0, 0xCD, u8(piece.size() + 2), 0, u8(piece.size())});
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST_F(Rows, RegionRowsSearchTheFoundLengthFromThePosition) {
    SetContent("0123456789abcdefghij");
    state.foundLength = 8;
    // With a found length of 8 and a start of 4 the range is 4 to 11. 89 at 8 is inside; bc at 11
    // needs byte 12 and is refused. 199 reports, 200 moves and 201 does both; 406 and 407 report
    // and answer 2, and 407 also moves.
    struct Case {
        u32 opcode;
        std::string pattern;
        u64 start;
        u32 answer;
        u16 result;
        u64 position;
    } cases[] = {
        {199, "89", 4, 1, 2, 4},  {200, "89", 4, 1, 0, 8},   {201, "89", 4, 1, 2, 8},
        {406, "89", 4, 2, 2, 4},  {407, "89", 4, 2, 2, 8},   {201, "bc", 4, 1, 0, 4},  // past the found length
        {201, "a?", 5, 1, 2, 10}, {406, "zz", 4, 1, 0, 4},
    };
    for (const Case& c : cases) {
        frame.runResult = 0;
        vm->position = c.start;
        std::vector<u8> pattern = Masked(c.pattern);
        EXPECT_EQ(c.answer, Row(c.opcode, pattern)) << c.opcode << " " << c.pattern;
        EXPECT_EQ(c.result, frame.runResult) << c.opcode << " " << c.pattern;
        EXPECT_EQ(c.position, vm->position) << c.opcode << " " << c.pattern;
    }
    // An empty pattern finds nothing.
    vm->position = 0;
    EXPECT_EQ(1u, Row(201, {}));
    EXPECT_EQ(0u, vm->position);
}

TEST_F(Rows, SubstitutionFromABufferPattern) {
    // Hex 41 and octal 101 both give A, an escape without a meaning keeps its letter, and x4g
    // takes one hex digit and leaves the g. $0 is the whole match: for (a)(b) on abc, $2$1$0 gives
    // b, a and ab, and the c behind the match stays.
    struct Case {
        std::string pattern;
        std::string subject;
        std::string expected;
        u64 count;
    } cases[] = {
        {"s/a(b)c/[$1]/g", "xabcyabc", "x[b]y[b]", 2},
        {"s/a(b)c/[$1]/", "xabcyabc", "x[b]yabc", 1},
        {"s/b/\\x41\\101\\q/", "abc", "aAAqc", 1},
        {"s/b/\\n\\t\\e\\x4g/", "abc", "a\n\t\x1b\x04gc", 1},
        {"s/B/-/gi", "abcb", "a-c-", 2},
        {"s/z/-/g", "abc", "abc", 0},
        {"s/(a)(b)/$2$1$0/", "abc", "baabc", 1},
        {"s/b/x\\/y\\/", "abc", "abc", 0},  // unterminated replacement: failed below
        {"s/b/end\\/", "abc", "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        state.buffers.Reset();
        PutBuffer(1, c.pattern);
        PutBuffer(2, c.subject);
        frame.runResult = 0;
        // Source 3 with buffer 2 makes that buffer both the subject and the place the result is
        // written to. The number of replacements goes to register 10.
        const u32 answer = Row(461, BufferRecord(1, 3, 2, 10, 0));
        const std::string out(reinterpret_cast<const char*>(Buffer(2).data()), Buffer(2).size());
        EXPECT_EQ(c.expected, out);
        // In these rows an escaped slash stands for a replacement without an end. A new row with
        // an escaped slash and a proper end would be taken for a failing one here.
        if (c.pattern.find("\\/") != std::string::npos) {
            EXPECT_EQ(3u, answer);
            continue;
        }
        EXPECT_EQ(c.count, state.markers[10]);
        // Finding nothing to replace is not a failure: the count and the result are 0 and the
        // answer is still 1.
        EXPECT_EQ(c.count ? 2 : 0, frame.runResult);
        EXPECT_EQ(1u, answer);
    }
}

TEST_F(Rows, MatchesOverTheFileAndTheirRegisters) {
    // Global match over the file from the position, then the registers.
    PutBuffer(1, "/a(b)c/g");
    vm->position = 1;
    // The subject starts at file offset 1, and match offsets are kept relative to it: the second
    // match has offset 4, and reading it back adds the base to give 5.
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 20, 10, 0)));
    EXPECT_EQ(2u, state.markers[10]);
    EXPECT_EQ(2, frame.runResult);
    EXPECT_EQ(1u, analyser->Regex().base);
    ASSERT_EQ(2u, analyser->Regex().count);
    // Entry 1: file offset 5, length 3.
    std::vector<u8> get = {1, 0, 0};
    for (u8 b : Le32(1)) get.push_back(b);
    get.push_back(20);
    get.push_back(21);
    ASSERT_EQ(1u, Row(461, get));
    EXPECT_EQ(5u, state.markers[20]);
    EXPECT_EQ(3u, state.markers[21]);
    // Index from marker register 1; an index past the matches fails.
    state.SetRegister(1, 0x10000);
    get[2] = 2;
    ASSERT_EQ(1u, Row(461, get));
    EXPECT_EQ(1u, state.markers[20]);
    state.SetRegister(1, 2);
    EXPECT_EQ(3u, Row(461, get));
    EXPECT_EQ(0, frame.runResult);
    // Single match: groups of the last match.
    PutBuffer(3, "/y(a)(b)/");
    // Without g the list holds the groups of one match, with entry 0 for the whole. The y is at 3
    // of the subject, so group 2 is at 5. The length of 100 is clipped to what the file has.
    ASSERT_EQ(1u, Row(461, BufferRecord(3, 1, 100, 10, 0)));
    EXPECT_EQ(3u, state.markers[10]) << "group count";
    get[2] = 0;
    get[3] = 2;
    ASSERT_EQ(1u, Row(461, get));
    EXPECT_EQ(1u + 5, state.markers[20]) << "group 2 at 5 of the subject from 1";
    EXPECT_EQ(1u, state.markers[21]);
    // Source 2: up to marker register 1.
    state.SetRegister(1, 4);
    vm->position = 0;
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 2, 0, 10, 0x1)));
    EXPECT_EQ(1u, state.markers[10]) << "only the first abc lies before 4";
    state.SetRegister(1, VM_REGISTER_UNSET);
    EXPECT_EQ(3u, Row(461, BufferRecord(1, 2, 0, 10, 0x1)));
}

TEST_F(Rows, EmptyGlobalMatchesMoveOn) {
    SetContent("abc");
    PutBuffer(1, "/x*/g");
    vm->position = 0;
    // After an empty match the search must move on by one byte itself, or it would find the same
    // place until the list is full.
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 3, 10, 0)));
    EXPECT_EQ(3u, state.markers[10]) << "one empty match per byte, not 1024";
    PutBuffer(2, "/b|/g");
    ASSERT_EQ(1u, Row(461, BufferRecord(2, 1, 3, 10, 0)));
    ASSERT_EQ(3u, analyser->Regex().count);
    EXPECT_EQ(1u, analyser->Regex().entries[1].offset);
    EXPECT_EQ(1u, analyser->Regex().entries[1].length);
    // A long subject: the list holds at most 1024 entries.
    SetContent(std::string(3000, 'a'));
    PutBuffer(1, "/a/g");
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 3000, 10, 0)));
    EXPECT_EQ(1024u, state.markers[10]);
    // Subjects of other sources are cut to the 65535-byte work buffer.
    SetContent(std::string(70000, 'a') + "b");
    PutBuffer(1, "/b/");
    // The b is at 70000, beyond the 65535 bytes taken from 0, yet the row answers 1 with a count
    // of 0. From 10000 it is at 60000 of the subject and is found.
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 70001, 10, 0)));
    EXPECT_EQ(0u, state.markers[10]);
    vm->position = 10000;
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 70001, 10, 0)));
    EXPECT_EQ(1u, state.markers[10]);
}

TEST_F(Rows, InlinePatternsAndContinuations) {
    const std::string pattern = "(b)c", replacement = "<$1>";
    PutBuffer(2, "abcabc");
    // Whole text in the instruction.
    frame.runResult = 0;
    // Inline text has no slashes or option letters, so the flags say what to do: 0x1 takes all
    // matches and 0x4 substitutes.
    ASSERT_EQ(1u, Row(461, InlineRecord(pattern, replacement, 3, 2, 0x5, 99)));
    EXPECT_EQ("a<b>a<b>", std::string(reinterpret_cast<const char*>(Buffer(2).data()), Buffer(2).size()));
    EXPECT_EQ(0u, consumed);
    // Split over continuations, which are consumed.
    PutBuffer(3, "abcabc");
    const std::string text = pattern + replacement;
    // The text has 8 bytes: 2 in the instruction and 6 in two continuations of 3, each with 6
    // bytes in front, so 18 bytes are consumed. The first continuation holds the end of the
    // pattern and the start of the replacement.
    ASSERT_EQ(1u, Row(461, InlineRecord(pattern, replacement, 3, 3, 0x5, 2), Continuations(text.substr(2), 3)));
    EXPECT_EQ("a<b>a<b>", std::string(reinterpret_cast<const char*>(Buffer(3).data()), Buffer(3).size()));
    EXPECT_EQ(Continuations(text.substr(2), 3).size(), consumed);
    // A match over the file, no replacement.
    vm->position = 0;
    ASSERT_EQ(1u, Row(461, InlineRecord("ab", "", 1, 8, 0x1, 0), Continuations("ab", 1)));
    EXPECT_EQ(2u, state.markers[10]);

    // Among the rules broken here: a continuation must fit both the text still due and its own L,
    // substitution works on a buffer and not on file bytes, and a dollar sign needs digits that
    // name an existing group.
    struct Hostile {
        const char* why;
        std::vector<u8> record;
        std::vector<u8> after;
    } hostile[] = {
        {"continuation longer than what is left", InlineRecord("ab", "", 1, 8, 0, 0), Continuations("abc", 3)},
        {"text missing at the code end", InlineRecord("abcd", "", 1, 8, 0, 2), {}},
        {"continuation count past its L", InlineRecord("ab", "", 1, 8, 0, 0), {0xFF, 0, 0xCD, 2, 0, 9}},
        {"continuation without a count", InlineRecord("ab", "", 1, 8, 0, 0), {0xFF, 0, 0xCD, 1, 0}},
        {"one-byte instruction", InlineRecord("ab", "", 1, 8, 0, 0), {0x05}},
        {"substitution of file bytes", InlineRecord("a", "b", 1, 8, 0x4, 9), {}},
        {"bad pattern", InlineRecord("(a", "", 1, 8, 0, 9), {}},
        {"dollar without digits", InlineRecord("a", "$x", 3, 2, 0x4, 9), {}},
        {"absent group", InlineRecord("a", "$1", 3, 2, 0x4, 9), {}},
        {"pattern source 4", {2, 1, 0, 0, 0, 4, 1, 8, 0, 0, 0, 10, 0}, {}},
        {"short record", {2, 1, 0, 0, 0, 3}, {}},
        {"unknown operation", {7}, {}},
        {"no operation", {}, {}},
    };
    for (const Hostile& h : hostile) {
        // The result starts at 1 so that a failing row is seen to set it to 0.
        frame.runResult = 1;
        PutBuffer(2, "abcabc");
        EXPECT_EQ(3u, Row(461, h.record, h.after)) << h.why;
        EXPECT_EQ(0, frame.runResult) << h.why;
    }
}

TEST_F(Rows, NoRegexComponent) {
    // Forgetting the class here is early enough although the analyser already exists, because the
    // component is made when a match first needs it.
    host.engine.services.Registry().Forget(HOST_CLASS_REGEX);
    PutBuffer(1, "/a/");
    frame.runResult = 1;
    EXPECT_EQ(3u, Row(461, BufferRecord(1, 1, 8, 10, 0)));
    EXPECT_EQ(0, frame.runResult);
    EXPECT_EQ(0, regex.Live());
}

TEST_F(Rows, TheComponentIsMadeOnceAndReleased) {
    PutBuffer(1, "/a/i");
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 8, 10, 0)));
    ASSERT_EQ(1u, Row(461, BufferRecord(1, 1, 8, 10, 0)));
    EXPECT_EQ(1, regex.Creations());
    ASSERT_NE(nullptr, regex.Last());
    EXPECT_EQ(context, regex.Last()->attached);
    EXPECT_EQ((std::vector<u32>{2, 1}), regex.Last()->options);
    // The analyser owns the component: the second match used the first one's, and destroying the
    // analyser releases it.
    analyser.reset();
    EXPECT_EQ(0, regex.Live());
}

TEST(SlashFields, EscapedSlashesAndUnterminatedFields) {
    // The index goes in on the opening slash and comes out on the closing one, which opens the
    // next field: in the substitution text the field from 1 ends at 6 and the one from 6 ends at
    // 10. An escaped slash loses its backslash, while the backslash before d is kept. The end is
    // compared for the rows that succeed.
    struct Case {
        std::string text;
        u32 index;
        bool ok;
        std::string field;
        u32 end;
    } cases[] = {
        {"/abc/", 0, true, "abc", 4},
        {"s/a\\/b/c\\d/g", 1, true, "a/b", 6},
        {"s/a\\/b/c\\d/g", 6, true, "c\\d", 10},
        {"//", 0, true, "", 1},
        {"/abc", 0, false, "", 0},
        {"/abc\\/", 0, false, "", 0},
        {"abc/", 0, false, "", 0},
        {"/abc/", 5, false, "", 5},
    };
    for (const Case& c : cases) {
        TStackString<64> out;
        u32 index = c.index;
        EXPECT_EQ(c.ok, CVirtranFileAnalyser::ParseSlashField(out, c.text.data(), static_cast<u32>(c.text.size()), index))
            << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(c.field, std::string(out.CStr())) << c.text;
        EXPECT_EQ(c.end, index) << c.text;
    }
    // A field longer than a fixed string.
    TStackString<4> small;
    u32 index = 0;
    EXPECT_FALSE(CVirtranFileAnalyser::ParseSlashField(small, "/abcdef/", 8, index));
}

// ---- Entry-point candidates in a mingw-built PE ----

struct CallSite {
    // Both are file offsets. The target is signed and may lie outside the file, in which case
    // Expected drops it.
    u64 offset;
    long long target;
    bool executable;
};

class Candidates : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
        std::string name = testhost::TempPath("vm_candidates_XXXXXX");
        // mkdtemp rewrites the X characters in place. dir is set after it succeeded, so TearDown
        // removes a folder only when one was made.
        ASSERT_NE(nullptr, mkdtemp(&name[0]));
        dir = name;
        // The functions call each other several times, which gives call sites that share a target.
        // -O0 and -fno-inline keep those calls in the program.
        const std::string source =
            "int a(int x) { return x * 3; }\n"
            "int b(int x) { return a(x) + a(x + 1); }\n"
            "int c(int x) { return b(x) - a(x); }\n"
            "int main(int n, char** v) { return c(n) + b(n) + a(n); }\n";
        FILE* f = fopen((dir + "/m.c").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(source.c_str(), f);
        fclose(f);
        if (!RunTool("command -v i686-w64-mingw32-gcc >/dev/null") ||
            !RunTool("i686-w64-mingw32-gcc -O0 -fno-inline -s -o '" + dir + "/p.exe' '" + dir + "/m.c'"))
            GTEST_SKIP() << "mingw-w64 missing";
        std::string facts;
        if (!RunTool(PythonCommand() + " '" + std::string(SCANCORE_SOURCE_DIR) + "/tests/tools/e8_candidates.py' '" + dir +
                       "/p.exe'",
                   &facts))
            GTEST_SKIP() << "python3-pefile missing";
        std::istringstream in(facts);
        std::string word;
        // The script's output is read word by word: text is followed by the two bounds of the
        // search, and e8 by an offset, a target and a number that is nonzero for an executable
        // target.
        while (in >> word) {
            if (word == "text") {
                in >> textStart >> textEnd;
            } else if (word == "e8") {
                CallSite site{};
                int executable = 0;
                in >> site.offset >> site.target >> executable;
                site.executable = executable != 0;
                sites.push_back(site);
            }
        }
        ASSERT_GT(textEnd, textStart);
        ASSERT_TRUE(ReadWholeFile(dir + "/p.exe", &image));
        identify = new CTypeIdentify(&host.engine.services);
        // Two references are held from here on, this one and the one QueryInterface adds for the
        // interface. TearDown gives both back.
        identify->ComponentAddRef();
        void* itf = nullptr;
        identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &itf);
        types = static_cast<ITypeIdentify*>(itf);
        record = host.SetIdentifiedObject(image, types);
        ASSERT_TRUE(record->typeCode & 0x40);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed or skipped, so the steps below check what exists.
        // The analyser goes before the type identification its record was made with.
        analyser.reset();
        if (types) types->Release();
        if (identify) identify->ComponentRelease();
        if (!dir.empty()) RunTool("rm -rf '" + dir + "'");
    }
    // The call sites the search must accept, in order: each target tried
    // once, accepted by `accept`.
    template <typename Accept>
    std::vector<std::pair<u64, u64>> Expected(Accept accept) const {
        std::vector<std::pair<u64, u64>> out;
        std::set<long long> tried;
        for (const CallSite& site : sites) {
            // The target is marked as tried before it is judged, so one refused at its first site
            // is not accepted at a later one. The sites must therefore stay in the order the
            // search meets them.
            if (!tried.insert(site.target).second) continue;
            if (site.target > 0 && static_cast<u64>(site.target) < image.size() && accept(site))
                out.push_back({site.offset, static_cast<u64>(site.target)});
        }
        return out;
    }
    std::vector<u8> Instruction(u32 flags) const {
        std::vector<u8> out = {0xF5, 0};
        for (u8 b : Le32(flags)) out.push_back(b);
        for (u8 b : Le32(0)) out.push_back(b);
        out.insert(out.end(), {1, 5, 0xE8, 0xDD, 0, 0, 0});
        out[1] = static_cast<u8>(out.size() - 2);
        return out;
    }
    std::vector<std::pair<u64, u64>> Found(u32 flags, u32 low = 0xFFFFFFFFu, u32 high = 0xFFFFFFFFu) {
        // A new analyser has no tried targets, so the result does not depend on an earlier call.
        analyser.reset(new CVirtranFileAnalyser(record, host.engine.Build(), 0, &state));
        std::vector<u8> instruction = Instruction(flags);
        std::vector<std::pair<u64, u64>> out;
        u64 resume = textStart;
        // resume goes in as the place to search from and comes back as the hit, and position gets
        // the target's offset. The guard ends the loop if the search never answers false.
        for (int guard = 0; guard < 100000; ++guard) {
            u64 position = 0;
            if (!analyser->FindEntryCandidate(instruction.data(), position, resume, textEnd, low, high)) break;
            out.push_back({resume, position});
        }
        return out;
    }

    VmMachineHost host;
    std::string dir;
    std::vector<u8> image;
    u64 textStart = 0, textEnd = 0;
    std::vector<CallSite> sites;
    CTypeIdentify* identify = nullptr;
    ITypeIdentify* types = nullptr;
    FileBufferPlus* record = nullptr;
    CVirtranState state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
};

TEST_F(Candidates, CallTargetsAgainstPefile) {
    auto executable = [](const CallSite& s) { return s.executable; };
    std::vector<std::pair<u64, u64>> expected = Expected(executable);
    ASSERT_GE(expected.size(), 4u) << "the program has calls";
    EXPECT_EQ(expected, Found(0x20));
    auto after = [](const CallSite& s) { return s.executable && static_cast<u64>(s.target) > s.offset; };
    EXPECT_EQ(Expected(after), Found(0x20 | 0x80));
    // Bounds on the target offset.
    const u64 low = expected[1].second < expected[2].second ? expected[1].second : expected[2].second;
    const u64 high = expected[1].second < expected[2].second ? expected[2].second : expected[1].second;
    auto bounded = [&](const CallSite& s) {
        return static_cast<u64>(s.target) >= low && static_cast<u64>(s.target) <= high;
    };
    EXPECT_EQ(Expected(bounded), Found(0x400, static_cast<u32>(low), static_cast<u32>(high)));
    EXPECT_TRUE(Found(0x400).empty()) << "unset bounds accept nothing";
    EXPECT_TRUE(Found(0x400, static_cast<u32>(high), static_cast<u32>(low)).empty()) << "low above high";
}

TEST_F(Candidates, NoTargetTwiceAndTheRowRegisters) {
    std::vector<std::pair<u64, u64>> expected = Expected([](const CallSite& s) { return s.executable; });
    ASSERT_GE(expected.size(), 2u);
    analyser.reset(new CVirtranFileAnalyser(record, host.engine.Build(), 0, &state));
    std::vector<u8> instruction = Instruction(0x20);
    // A second search over the same range in the same program finds no
    // target again.
    std::set<u64> targets;
    for (int pass = 0; pass < 2; ++pass) {
        u64 resume = textStart;
        u64 position = 0;
        if (pass == 1) {
            // Restarting behind the last hit: everything is already tried.
            resume = expected.back().first + 1;
            EXPECT_FALSE(analyser->FindEntryCandidate(instruction.data(), position, resume, textEnd, ~0u, ~0u));
            resume = textStart;
        }
        while (analyser->FindEntryCandidate(instruction.data(), position, resume, textEnd, ~0u, ~0u))
            EXPECT_TRUE(targets.insert(position).second) << "target " << position << " twice";
    }
    EXPECT_EQ(expected.size(), targets.size());

    // Row 501 through its handler: register 1 the hit, position the target.
    analyser.reset(new CVirtranFileAnalyser(record, host.engine.Build(), 0, &state));
    CVirtranInterpreter vm(host.engine.Build(), 0);
    RunFrame frame(0);
    std::vector<u8> code = {0xFF, 0};
    // The prefix is put in front by hand: FF 00 and then F5 make 501. current stands on F5 and
    // next on the closing 0.
    code.insert(code.end(), instruction.begin(), instruction.end());
    code.push_back(0);
    vm.codeStart = code.data();
    vm.current = code.data() + 2;
    vm.next = code.data() + code.size() - 1;
    state.ResetRunState();
    EXPECT_EQ(3u, g_commonOps.handlers[501](vm, 501, analyser.get(), &state, frame)) << "registers unset";
    state.SetRegister(1, textStart);
    state.SetRegister(2, textEnd);
    // Each run starts from register 1 as the last one left it, so the second call finds the second
    // target without the test moving anything.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(1u, g_commonOps.handlers[501](vm, 501, analyser.get(), &state, frame));
        EXPECT_EQ(expected[i].first, state.markers[1]);
        EXPECT_EQ(expected[i].second, vm.position);
    }
    // Out of range: register 1 = register 2.
    state.SetRegister(1, textEnd + 5);
    // Having nothing to search is no failure: the answer is 1 and register 1 is pulled back to the
    // end.
    ASSERT_EQ(1u, g_commonOps.handlers[501](vm, 501, analyser.get(), &state, frame));
    EXPECT_EQ(textEnd, state.markers[1]);
}

TEST_F(Candidates, InvalidPatternsAndNoPEHandler) {
    analyser.reset(new CVirtranFileAnalyser(record, host.engine.Build(), 0, &state));
    // E8 90 90 holds none of the marker bytes, so the list is invalid and no candidate is found.
    std::vector<u8> noMarker = {0xF5, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0xE8, 0x90, 0x90};
    noMarker[1] = static_cast<u8>(noMarker.size() - 2);
    u64 position = 0, resume = textStart;
    EXPECT_FALSE(analyser->FindEntryCandidate(noMarker.data(), position, resume, textEnd, ~0u, ~0u));
    std::vector<u8> countPast = Instruction(0x20);
    countPast[10] = 9;
    EXPECT_FALSE(analyser->FindEntryCandidate(countPast.data(), position, resume, textEnd, ~0u, ~0u));
    // The same bytes without a PE handler.
    analyser.reset();
    // The record kept by the fixture belongs to the object replaced here and must not be used
    // after this.
    host.SetObject(image, 0x4);
    CVirtranFileAnalyser plain(host.Record(), host.engine.Build(), 0, &state);
    std::vector<u8> instruction = Instruction(0x20);
    EXPECT_FALSE(plain.FindEntryCandidate(instruction.data(), position, resume, textEnd, ~0u, ~0u));
}

}  // namespace searchtest

}  // namespace vm_analyser_search_test
