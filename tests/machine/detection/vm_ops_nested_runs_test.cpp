// The detection opcodes that run the rest of the program once per document
// stream or directory entry (which items each form visits, the position,
// found index and found length each nested run sees, a nested result ending
// the outer run, names cut at 32 characters, short operands), the external
// scanner's verdict on PE objects, and the OR group of sampling tests over
// real sampling tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/machine/test_documents.h"
#include "host/machine/test_external_scanner.h"
#include "host/identify/test_sampling_database.h"
#include "host/identify/test_type_identify.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "scanaccess/objects/document_storage.h"

namespace vm_ops_nested_runs_test {

using namespace testhost;

namespace {

// The program is for every file type (0xFFFF7FFF: the high word follows).
const char kHeader[] = "129 u8:1 u16:0xFFFF u32:0\n128 u16:0xFFFF\n";
// Queues a detection named by the region's counted name: one per item the
// nested run visits, named after the item.
const char kQueueRegionName[] = "444 u8:0 u16:5 u8:6 text:\"buffer\"\n";
const u32 kWentOn = 0x600D;

const char kName32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const char kName40[] = "abcdefghijklmnopqrstuvwxyz0123456789WXYZ";

// A u16 length, the name, then `tail`.
std::vector<u8> Counted(const std::string& name, const std::string& tail = "") {
    std::vector<u8> out = {static_cast<u8>(name.size()), 0};
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<std::string> Names(const std::vector<PoppedDetection>& detections) {
    std::vector<std::string> names;
    for (const PoppedDetection& d : detections) names.push_back(d.name);
    return names;
}

class NestedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
        // Stream sizes: M1 9, D 43, M2 7, L32 25, L40 5.
        storage.streams = {
            {"Macros", Counted("M1", "..END"), 0x100, true},
            {"Data", Counted("D", std::string(40, '-')), 0x200, true},
            {"Macro2", Counted("M2", "END"), 0x300, true},
            {kName32, Counted("L32", std::string(20, '-')), 0x380, true},
            {kName40, Counted("L40"), 0x3C0, true},
        };
        // Entry sizes: W 6, K 3 (does not open), S1 34, S2 4.
        directory.entries = {
            {"Word", Counted("W", "xyz"), 0, true},
            {"Locked", Counted("K"), 0, false},
            {"Sheet1", Counted("S1", std::string(30, '-')), 0, true},
            {"Sheet2", Counted("S2"), 0, true},
        };
        source.directory = &directory;
        storage.interfaces[IID_STORAGE_ENTRY_SOURCE] = &source;
        types.storage = &storage;
        // A PE object (for 488), with the handler a PE object needs.
        types.mask = 0x40;
        types.pe = &pe;
        // "END" just past the Data stream: a search over the found length
        // must not see it.
        std::vector<u8> content(0x400, '.');
        memcpy(content.data() + 0x200 + 43, "END", 3);
        host.SetIdentifiedObject(content, &types, "doc");
        ASSERT_TRUE(host.AttachAll());
    }

    u16 Run(const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); }

    // The doubles outlive the host and the record it owns.
    TestDocumentStorage storage;
    TestEntryDirectory directory;
    TestEntrySource source;
    TestTypeIdentify types;
    TestPEHandler pe;
    VmMachineHost host;
};

TEST_F(NestedRuns, EachFormVisitsTheItemsItNames) {
    const std::string kLong = std::string(kName32) + "-tail";
    struct Case {
        std::string op;
        std::vector<std::string> visited;
    };
    const std::vector<Case> cases = {
        // Streams by name.
        {"221 text:\"*\"", {"M1", "D", "M2", "L32", "L40"}},
        {"223 text:\"MACRO?\"", {"M1", "M2"}},
        {"221 text:\"Data\"", {"D"}},
        {"221 text:\"None\"", {}},
        {"221", {}},
        // Streams by name and size (no upper bound with maximum 0).
        {"245 u8:1 text:\"*\" u32:8 u32:30", {"M1", "L32"}},
        {"409 u8:6 text:\"Macro*\" u32:8 u32:0", {"M1"}},
        {"465 u8:1 text:\"*\" u32:40 u32:0", {"D"}},
        {"464 u8:6 text:\"macro*\" u32:9", {"M1", "M2"}},
        // Names are cut at 32 characters: a longer name whose first 32 are
        // a stream's name finds it; a 40-character name finds nothing.
        {"221 text:\"" + kLong + "\"", {"L32"}},
        {"221 text:\"" + std::string(kName40) + "\"", {}},
        {"245 u8:37 text:\"" + kLong + "\" u32:20 u32:30", {"L32"}},
        {"245 u8:37 text:\"" + kLong + "\" u32:0 u32:20", {}},
        // Directory entries: an entry that does not open is passed over.
        {"254 text:\"*\"", {"W", "S1", "S2"}},
        {"254 text:\"sheet?\"", {"S1", "S2"}},
        {"254 text:\"Locked\"", {}},
        {"410 u8:1 text:\"*\" u32:5 u32:10", {"W"}},
        {"410 u8:6 text:\"Sheet*\" u32:0 u32:10", {"S2"}},
    };
    for (const Case& c : cases) {
        storage.readArguments.clear();
        // Every nested run ends with the result it started with, so the
        // items run out: result 0, and the outer run goes no further.
        EXPECT_EQ(0, Run("441 u32:0\n" + c.op + "\n" + kQueueRegionName + "7\n441 u32:0x600D\n")) << c.op;
        EXPECT_EQ(c.visited, Names(host.PopDetections())) << c.op;
        EXPECT_NE(kWentOn, host.InfoU32(7)) << c.op;
    }
    // 464 hands its argument to every stream read.
    Run("464 u8:1 text:\"*\" u32:9\n7\n");
    EXPECT_EQ(std::vector<u32>(5, 9), storage.readArguments);
}

TEST_F(NestedRuns, EachRunSeesItsItemsPositionIndexAndLength) {
    // 121 hands the found index to the scanner and 488 the position, once
    // per nested run.
    TestExternalScanner scanner;
    host.SetParameter(1, static_cast<IExternalScanner*>(&scanner));
    const std::string kReport = "165 masked:\"\"\n121\n488 u32:0 u32:0 u32:0\n7\n";
    struct Case {
        const char* op;
        std::vector<u32> indices;
        std::vector<u32> positions;
    };
    const Case cases[] = {
        {"221 text:\"*\"", {0, 1, 2, 3, 4}, {0x100, 0x200, 0x300, 0x380, 0x3C0}},
        {"245 u8:1 text:\"*\" u32:8 u32:30", {0, 3}, {0x100, 0x380}},
        {"254 text:\"*\"", {0, 2, 3}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        scanner.objectRequests.clear();
        EXPECT_EQ(0, Run(std::string(c.op) + "\n" + kReport)) << c.op;
        std::vector<u32> indices, positions;
        for (size_t i = 0; i + 1 < scanner.objectRequests.size(); i += 2) {
            indices.push_back(static_cast<u32>(scanner.objectRequests[i].words[5]));
            positions.push_back(static_cast<u32>(scanner.objectRequests[i + 1].words[5]));
        }
        EXPECT_EQ(c.indices, indices) << c.op;
        EXPECT_EQ(c.positions, positions) << c.op;
    }

    // The found length bounds 199's search: "END" right after the Data
    // stream is outside it, inside Macro2 it is found, and that hit ends
    // the outer run with 2 at the first stream that has it.
    struct Hit {
        const char* op;
        u16 result;
        std::vector<std::string> visited;
    };
    const Hit hits[] = {
        {"221 text:\"Data\"", 0, {"D"}},
        {"221 text:\"Macro2\"", 2, {"M2"}},
        {"221 text:\"*\"", 2, {"M1"}},
        {"223 text:\"??????\"", 2, {"M1"}},
    };
    for (const Hit& h : hits) {
        EXPECT_EQ(h.result, Run(std::string(h.op) + "\n" + kQueueRegionName + "199 masked:\"END\"\n7\n")) << h.op;
        EXPECT_EQ(h.visited, Names(host.PopDetections())) << h.op;
    }
}

TEST_F(NestedRuns, ResultsAndNesting) {
    // A result of 2 before the opcode: the first nested run ends with 0, a
    // different result, which ends the outer run.
    EXPECT_EQ(0, Run(std::string("165 masked:\"\"\n221 text:\"*\"\n") + kQueueRegionName + "7\n"));
    EXPECT_EQ((std::vector<std::string>{"M1"}), Names(host.PopDetections()));

    // Runs nest: every stream runs the rest once per entry, and each
    // level's pointers come back for its next item.
    EXPECT_EQ(0, Run(std::string("221 text:\"Macro?\"\n254 text:\"Sheet?\"\n") + kQueueRegionName + "7\n"));
    EXPECT_EQ((std::vector<std::string>{"S1", "S2", "S1", "S2"}), Names(host.PopDetections()));

    // A nested run ending with opcode 29 goes on with the next item.
    EXPECT_EQ(0, Run(std::string("254 text:\"*\"\n") + kQueueRegionName + "29\n441 u32:0x600D\n"));
    EXPECT_EQ((std::vector<std::string>{"W", "S1", "S2"}), Names(host.PopDetections()));

    // Without a storage or a directory there are no items.
    types.storage = nullptr;
    host.SetIdentifiedObject(std::vector<u8>(0x40, '.'), &types, "plain");
    host.SetParameter(0, host.Record());
    EXPECT_EQ(0, Run(std::string("165 masked:\"\"\n221 text:\"*\"\n7\n441 u32:0x600D\n")));
    EXPECT_EQ(0, Run(std::string("165 masked:\"\"\n254 text:\"*\"\n7\n441 u32:0x600D\n")));
    EXPECT_NE(kWentOn, host.InfoU32(7));
}

TEST_F(NestedRuns, ShortOperandsFail) {
    const char* const rows[] = {
        "245",                                   // no name length
        "245 u8:5 text:\"Data\"",                // name past L
        "245 u8:4 text:\"Data\" u32:0",          // no maximum
        "409 u8:4 text:\"Data\" u32:0 u16:0",    // maximum cut short
        "465 u8:1 text:\"*\"",                   // no bounds
        "464 u8:4 text:\"Data\" u16:9",          // argument cut short
        "410 u8:1 text:\"*\" u32:0",             // no maximum
        "410 u8:255 text:\"*\" u32:0 u32:0",     // name past L
    };
    for (const char* row : rows) {
        storage.readArguments.clear();
        // A failing opcode ends the run and takes back the hit before it.
        EXPECT_EQ(0, Run(std::string("441 u32:0\n165 masked:\"\"\n") + row + "\n" + kQueueRegionName +
                         "7\n441 u32:0x600D\n"))
            << row;
        EXPECT_TRUE(host.PopDetections().empty()) << row;
        EXPECT_TRUE(storage.readArguments.empty()) << row;
        EXPECT_NE(kWentOn, host.InfoU32(7)) << row;
    }
}

TEST_F(NestedRuns, ScannerVerdictOnPEObjects) {
    const std::string kVerdict = "176 u16:0x20\n488 u32:0x11 u32:0x22 u32:0x33\n441 u32:0x600D\n";
    // No scanner: no verdict, the result is 0 and the run goes on.
    EXPECT_EQ(0, Run("441 u32:0\n165 masked:\"\"\n" + kVerdict));
    EXPECT_EQ(kWentOn, host.InfoU32(7));

    TestExternalScanner scanner;
    host.SetParameter(1, static_cast<IExternalScanner*>(&scanner));
    struct Case {
        const char* what;
        u32 mask;
        u32 answer;
        std::string body;
        u16 result;
        bool asked;
    };
    const Case cases[] = {
        {"PE, a verdict", 0x40, 1, kVerdict, 2, true},
        {"PE, no verdict clears the result", 0x40, 0, "165 masked:\"\"\n" + kVerdict, 0, true},
        {"PE library", 0x400000, 7, kVerdict, 2, true},
        {"not PE fails", 0x10, 1, kVerdict, 0, false},
        {"not PE fails, taking back a hit", 0x10, 1, "165 masked:\"\"\n" + kVerdict, 0, false},
        {"values cut short fail", 0x40, 1, "488 u32:1 u32:2 u16:3\n441 u32:0x600D\n", 0, false},
    };
    for (const Case& c : cases) {
        host.Record()->typeCode = c.mask;
        scanner.answer = c.answer;
        scanner.calls.clear();
        scanner.objectRequests.clear();
        EXPECT_EQ(c.result, Run("441 u32:0\n" + c.body)) << c.what;
        EXPECT_EQ(c.asked, host.InfoU32(7) == kWentOn) << c.what;
        if (!c.asked) {
            EXPECT_TRUE(scanner.calls.empty()) << c.what;
            continue;
        }
        EXPECT_EQ((std::vector<u32>{14, 21, 33}), scanner.Slots()) << c.what;
        ASSERT_EQ(1u, scanner.objectRequests.size()) << c.what;
        const ScannerObjectRequest& r = scanner.objectRequests[0];
        EXPECT_EQ(AddressWord(host.Record()), r.words[0]) << c.what;
        EXPECT_NE(0u, r.words[1]) << c.what;
        EXPECT_EQ((std::vector<u32>{0x11, 0x22, 0x33, 0x20, 0}),
                  std::vector<u32>(r.words + 2, r.words + 7))
            << c.what;
    }
}

// The OR group over a sampling table whose COM row holds -2 in column 2.
class SamplingGroup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
        sampling.Set(11, 4, 1);
        object = new MemoryScanObject(std::vector<u8>(0x40, 0), "x");
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, host.engine.Build(), &host.engine.services,
                                        &sampling, false));
        ASSERT_EQ(11u, record->SampleTableRows());
        record->typeCode = 0x4;
        record->flagRows[0][2] = 1;
        record->sampleRows[0][2] = 0xFFFE;
        ASSERT_TRUE(host.AttachAll());
        host.SetParameter(0, record.get());
    }
    ~SamplingGroup() override {
        // The component lets go of the record before it goes.
        host.Release();
        record.reset();
        if (object) object->Release();
    }

    VmMachineHost host;
    TestSamplingDatabase sampling;
    MemoryScanObject* object = nullptr;
    std::unique_ptr<FileBufferPlus> record;
};

TEST_F(SamplingGroup, OneHitGoesOnAfterTheGroup) {
    const std::string hit = "147 u8:2 u32:0x4 i16:-2\n";
    const std::string miss = "147 u8:2 u32:0x4 i16:5\n";
    const std::string otherColumn = "147 u8:3 u32:0x4 i16:-2\n";
    struct Case {
        const char* what;
        std::string before;
        std::string group;
        u16 result;  // a hit sets 2; no hit leaves the result as it was
        bool wentOn;
    };
    const Case cases[] = {
        // A miss as the third instruction: resuming there would stop, so
        // going on shows execution resumed at the fourth.
        {"only the second hits", "", miss + hit + miss, 2, true},
        {"the first hits", "", hit + miss + miss, 2, true},
        {"the last hits", "", miss + otherColumn + hit, 2, true},
        {"none hits", "", miss + otherColumn + miss, 0, false},
        {"none hits, the result kept", "165 masked:\"\"\n", miss + miss + otherColumn, 2, false},
        // Two groups split by another instruction are tested apart.
        {"a hit, then a group of misses", "", hit + "441 u32:1\n" + miss, 2, false},
    };
    for (const Case& c : cases) {
        u16 result = host.Detect(VmProgram(std::string(kHeader) + "441 u32:0\n" + c.before + c.group +
                                           "441 u32:0x600D\n"));
        EXPECT_EQ(c.wentOn, host.InfoU32(7) == kWentOn) << c.what;
        EXPECT_EQ(c.result, result) << c.what;
    }
    // A group that reaches the end of the code: the hit counts.
    EXPECT_EQ(2, host.Detect(VmProgram(std::string(kHeader) + "441 u32:0\n" + miss + hit)));
}

}  // namespace

}  // namespace vm_ops_nested_runs_test
