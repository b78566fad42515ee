// The signature machine end to end through the raw slots of class 6: the
// detection road with its records, the component's calls and their
// refusals, the run state across programs, and the interpreter's rules
// (skips, prefixes, jumps, results) as tables of small programs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/raw_call.h"
#include "host/machine/vm_machine_host.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/vm_records.h"

namespace virtran_test {

using namespace testhost;

namespace {

const u32 kType = 0x1;
const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";

std::vector<u8> Content(size_t size = 100) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    memcpy(bytes.data() + 10, "MARK", 4);
    return bytes;
}

class VirtranRoad : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(VirtranRoad, MinimalDetectionProgramThroughRawSlots) {
    // The position opcode 131 is not part of the machine yet: the marker
    // test reads at the start of the object.
    std::string program = std::string(kHeader) +
                          "5\n"
                          "165 masked:\"MARK\"\n"
                          "242 jump:done\n"
                          "442 u32:0x1234\n"
                          "444 u8:0 u16:5 u8:9 text:\"Test.Mark\"\n"
                          "done:\n"
                          "7\n";
    std::vector<u8> marked = Content();
    memcpy(marked.data(), "MARK", 4);
    {
        VmMachineHost host(GetParam());
        ASSERT_TRUE(host.Ready());
        host.SetObject(marked, kType);
        ASSERT_TRUE(host.AttachAll());
        EXPECT_EQ(1u, host.IsReady());
        EXPECT_EQ(2, host.Detect(VmProgram(program)));
        EXPECT_EQ(1u, host.InfoU32(4));
        std::vector<PoppedDetection> records = host.PopDetections();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(20, records[0].size);
        EXPECT_EQ(0xFFFF, records[0].marker);
        EXPECT_EQ(0x1234u, records[0].id);
        EXPECT_EQ(4, records[0].kind);
        EXPECT_EQ(0, records[0].reserved);
        EXPECT_EQ("Test.Mark", records[0].name);
        EXPECT_EQ(0, records[0].extended);
        EXPECT_TRUE(records[0].freedThroughHost);
        host.Control(6);
    }
}

TEST_P(VirtranRoad, NegativesOfTheMinimalProgram) {
    std::string program = std::string(kHeader) +
                          "165 masked:\"MARK\"\n"
                          "242 jump:done\n"
                          "444 u8:0 u16:5 u8:4 text:\"Mark\"\n"
                          "done:\n"
                          "7\n";
    std::vector<u8> marked = Content();
    memcpy(marked.data(), "MARK", 4);
    struct Case {
        const char* what;
        bool marker;
        u32 type;
        u8 modeFlag;
        u16 parameter;
        u16 result;
    } cases[] = {
        {"detected", true, kType, 0, 0, 2},
        {"marker absent", false, kType, 0, 0, 0},
        {"no common mask bit", true, 0x2, 0, 0, 0},
        {"host mode flag", true, kType, 1, 0, 2},
        {"parameter 561", true, kType, 0, 561, 2},
        {"parameter 519", true, kType, 0, 519, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmMachineHost host(GetParam());
        ASSERT_TRUE(host.Ready());
        host.engine.services.SetModeFlag(c.modeFlag);
        if (c.parameter) host.engine.parameters.Add(c.parameter, 1);
        host.SetObject(c.marker ? marked : Content(), c.type);
        ASSERT_TRUE(host.AttachAll());
        EXPECT_EQ(c.result, host.Detect(VmProgram(program)));
        bool reported = c.result == 2 && c.modeFlag == 0 && c.parameter == 0;
        EXPECT_EQ(reported ? 1u : 0u, host.PopDetections().size());
        void* queue = reinterpret_cast<void*>(1);
        host.GetInfo(5, &queue);
        if (!reported) {
            EXPECT_EQ(nullptr, queue) << "no queue before the first record";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LinkedAndLoaded, VirtranRoad, ::testing::Values(false, true));

namespace {

// A linked host with the object attached.
class VirtranTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
    }
    // The object and Attach; parameters are added before.
    bool Start() {
        host.SetObject(Content(), kType);
        return host.AttachAll();
    }
    u16 Detect(const std::string& body) { return host.Detect(VmProgram(kHeader + body)); }

    VmMachineHost host;
};

}  // namespace

TEST_F(VirtranTest, ConditionBeforeAPrefixSkipsOnlyThePrefix) {
    ASSERT_TRUE(Start());
    // FF 00 then 219 63: skipping the prefix leaves 219, which stores the
    // position (the object's size) in register 63, handed to option 4.
    std::string skipped = "4\n70\n475 u8:63\n";
    AssembledProgram assembled = AssembleVm(kHeader + skipped);
    EXPECT_EQ(1u, assembled.warnings.size());
    EXPECT_EQ(0, Detect(skipped));
    EXPECT_EQ(100u, host.engine.options.Value(4));
    // Without the condition the prefixed opcode 475 names nothing here.
    host.Reset();
    EXPECT_EQ(0, Detect("4\n475 u8:63\n"));
    EXPECT_FALSE(host.engine.options.Has(4));
    // A skip that lands on the end of the code ends the run.
    host.Reset();
    EXPECT_EQ(0, Detect("4\n70\n"));
}

TEST_F(VirtranTest, ResultFlowTable) {
    ASSERT_TRUE(Start());
    std::vector<u8> marked = Content();
    memcpy(marked.data(), "MARK", 4);
    host.SetObject(marked, kType);
    host.SetParameter(0, host.Record());
    struct Case {
        const char* body;
        u16 result;
    } cases[] = {
        {"165 masked:\"MARK\"\n", 2},
        {"165 masked:\"MARX\"\n", 0},
        {"165 masked:\"M??K\"\n", 2},
        {"165 masked:\"\"\n", 2},                                  // nothing to compare holds
        {"165 masked:\"MARK\"\n85\n", 0},                           // 85 clears the result
        {"165 masked:\"MARK\"\n20\n85\n", 2},                       // 20 stops
        {"165 masked:\"MARK\"\n62\n85\n", 2},                       // 62 stops
        {"165 masked:\"MARK\"\n7\n85\n", 2},                        // 7 ends the run
        {"165 masked:\"MARK\"\n71\n85\n", 2},                       // 71 skips on 2
        {"70\n165 masked:\"MARK\"\n", 0},                           // 70 skips on 0
        {"165 masked:\"MARK\"\n70\n85\n", 0},
        {"165 masked:\"MARK\"\n241 jump:x\n85\nx:\n", 2},
        {"241 jump:x\n165 masked:\"MARK\"\nx:\n", 2},               // not taken on 0
        {"242 jump:x\n165 masked:\"MARK\"\nx:\n", 0},               // taken on 0
        {"165 masked:\"MARK\"\n165 masked:\"XXXX\"\n", 2},          // a result stays
        {"4\n165 masked:\"MARK\"\n", 0},                           // at the end nothing to read
        {"29\n165 masked:\"MARK\"\n", 2},                           // 29 at the top level is a no-op
        {"290\n165 masked:\"MARK\"\n", 2},                          // an unknown opcode is passed over
        {"165 masked:\"MARK\"\n219 u8:3\n5\n27\n", 0},              // 27 with register 1 unset fails
    };
    for (const Case& c : cases) {
        host.Reset();
        EXPECT_EQ(c.result, Detect(c.body)) << c.body;
    }
}

TEST_F(VirtranTest, PositionAndRegistersAcrossPrograms) {
    ASSERT_TRUE(Start());
    // Registers 2 (group 0-7) and 150 (group 128-255) hold the size.
    EXPECT_EQ(0, Detect("4\n219 u8:2\n219 u8:150\n24\n"));
    EXPECT_EQ(100u, host.SavedPosition());
    // A new program unsets registers 0-7 only.
    EXPECT_EQ(0, Detect("5\n218 u8:2\n"));
    EXPECT_EQ(0u, host.SavedPosition());
    EXPECT_EQ(0, Detect("5\n218 u8:150\n"));
    EXPECT_EQ(100u, host.SavedPosition());
    EXPECT_EQ(0, Detect("5\n27\n"));
    EXPECT_EQ(0u, host.SavedPosition()) << "register 1 unset";
    // Reset unsets every group.
    host.Reset();
    EXPECT_EQ(0, Detect("5\n218 u8:150\n"));
    EXPECT_EQ(0u, host.SavedPosition());
    // Run twice without a new program: the second run starts where the
    // first stopped, with its result as seed.
    std::vector<u8> program = VmProgram(std::string(kHeader) + "4\n7\n219 u8:63\n");
    host.LoadProgram(program.data());
    host.Control(7);
    EXPECT_EQ(0, host.Run());
    EXPECT_EQ(100u, host.SavedPosition());
    EXPECT_FALSE(host.engine.options.Has(4));
    EXPECT_EQ(0, host.Run());
    EXPECT_EQ(100u, host.engine.options.Value(4));
}

TEST_F(VirtranTest, DetectionRegistersAndFlags) {
    host.engine.parameters.Add(614, 1);
    host.engine.options.SetByte(10, 1);
    ASSERT_TRUE(Start());
    EXPECT_EQ(0xFFFFFFFFu, host.InfoU32(7));
    EXPECT_EQ(0xFFFFu, host.InfoU32(8));
    EXPECT_EQ(0u, host.InfoU32(0));
    EXPECT_EQ(0, Detect("441 u32:0xABCD\n442 u32:77\n372\n32\n74\n"));
    EXPECT_EQ(0xABCDu, host.InfoU32(7));
    EXPECT_EQ(77u, host.InfoU32(8));
    EXPECT_EQ(1u, host.InfoU32(0));
    EXPECT_EQ(1u, host.InfoU32(9));
    EXPECT_EQ(1u, host.InfoU32(11));
    // A new program clears the flags; the registers stay.
    EXPECT_EQ(0, Detect("5\n"));
    EXPECT_EQ(0u, host.InfoU32(0));
    EXPECT_EQ(0u, host.InfoU32(9));
    EXPECT_EQ(77u, host.InfoU32(8));
}

TEST_F(VirtranTest, ReportOpcodes) {
    ASSERT_TRUE(Start());
    struct Case {
        const char* body;
        u16 result;
        u32 records;
        u16 kind;
        u16 marker;
        u8 extended;
    } cases[] = {
        {"444 u8:0 u16:5 u8:1 text:\"a\"\n", 0, 1, 4, 0xFFFF, 0},
        {"445 u8:2 u16:10 u8:1 text:\"a\"\n", 0, 1, 6, 0xFFFE, 1},
        {"444 u8:0 u16:13 u8:1 text:\"a\"\n", 0, 1, 8, 0xFFFF, 0},
        {"444 u8:0 u16:14 u8:1 text:\"a\"\n", 0, 1, 7, 0xFFFF, 0},
        {"444 u8:0 u16:5 u8:0\n", 0, 0, 0, 0, 0},                 // no name: nothing queued
        {"444 u8:0 u16:5 u8:2 hex:0061\n", 0, 0, 0, 0, 0},         // no text before a NUL: no name
        {"444 u8:0 u16:7 u8:1 text:\"a\"\n", 0, 0, 0, 0, 0},      // unknown type fails
        {"444 u8:0 u16:5 u8:3 text:\"a\"\n", 0, 0, 0, 0, 0},      // name past L fails
        {"444 u8:0 u16:5\n", 0, 0, 0, 0, 0},                       // fields past L fail
        {"444 u8:0 u16:5 u8:6 text:\"BUFFER\"\n", 0, 0, 0, 0, 0},  // no region loaded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, Detect(c.body)) << c.body;
        std::vector<PoppedDetection> records = host.PopDetections();
        ASSERT_EQ(c.records, records.size()) << c.body;
        if (!c.records) continue;
        EXPECT_EQ(c.kind, records[0].kind) << c.body;
        EXPECT_EQ(c.marker, records[0].marker) << c.body;
        EXPECT_EQ(c.extended, records[0].extended) << c.body;
    }
    // A failed report changes no status; its failure stop drops the
    // detection.
    std::vector<u8> marked = Content();
    memcpy(marked.data(), "MARK", 4);
    host.SetObject(marked, kType);
    host.SetParameter(0, host.Record());
    EXPECT_EQ(2, Detect("165 masked:\"MARK\"\n444 u8:0 u16:5 u8:0\n"));
    EXPECT_EQ(0, Detect("165 masked:\"MARK\"\n444 u8:0 u16:7 u8:1 text:\"a\"\n"));
    EXPECT_EQ(0u, host.InfoU16(2));
}

TEST_F(VirtranTest, QueuedRecordsAndControl13) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Detect("444 u8:0 u16:5 u8:1 text:\"a\"\n444 u8:0 u16:5 u8:1 text:\"b\"\n"));
    void* queue = nullptr;
    ASSERT_EQ(1u, host.GetInfo(5, &queue));
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(2u, RawCall<u32>(queue, QSLOT_GET_COUNT));
    host.Control(13);
    EXPECT_TRUE(RawCall<bool>(queue, QSLOT_IS_EMPTY));
    // Records left at destruction stay the host's: this test pops them.
    EXPECT_EQ(0, Detect("444 u8:0 u16:5 u8:1 text:\"c\"\n"));
    std::vector<PoppedDetection> left = host.PopDetections();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("c", left[0].name);
    // A name ends at its first NUL.
    EXPECT_EQ(0, Detect("444 u8:0 u16:5 u8:3 hex:610062\n"));
    left = host.PopDetections();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("a", left[0].name);
}

TEST_F(VirtranTest, RepairRoadQueuesNotes) {
    ASSERT_TRUE(Start());
    // A repair program has no header: the mask is the last detection
    // program's.
    EXPECT_EQ(0, host.Repair(VmProgram("447 u32:5\n")));
    EXPECT_TRUE(host.PopRepairNotes().empty());
    EXPECT_EQ(0, Detect("5\n"));
    EXPECT_EQ(1, host.Repair(VmProgram("447 u32:5\n447 u32:6\n")));
    EXPECT_EQ(0u, host.InfoU16(2));
    EXPECT_EQ((std::vector<u32>{5, 6}), host.PopRepairNotes());
    // Control 14 frees what the host left.
    EXPECT_EQ(1, host.Repair(VmProgram("447 u32:7\n")));
    host.Control(14);
    EXPECT_TRUE(host.PopRepairNotes().empty());
    // Detection opcodes are not run in repair mode and 447 not in detection
    // mode.
    EXPECT_EQ(1, host.Repair(VmProgram("444 u8:0 u16:5 u8:1 text:\"a\"\n")));
    EXPECT_TRUE(host.PopDetections().empty());
    host.Control(6);
    EXPECT_EQ(0, Detect("447 u32:7\n"));
    EXPECT_TRUE(host.PopRepairNotes().empty());
}

TEST_F(VirtranTest, ComponentCallsAndRefusals) {
    host.SetObject(Content(), kType);
    // Before Attach the calls that need the interpreter change nothing.
    std::vector<u8> program = VmProgram(std::string(kHeader) + "5\n");
    host.LoadProgram(program.data());
    EXPECT_EQ(10u, host.ErrorCode());
    host.ClearError();
    host.Control(7);
    EXPECT_TRUE(host.ErrorSet());
    EXPECT_EQ(5, host.Run());
    EXPECT_EQ(10u, host.ErrorCode());
    host.ClearError();
    host.SetParameter(0, host.Record());
    EXPECT_EQ(10u, host.ErrorCode());
    host.ClearError();

    ASSERT_TRUE(host.Attach());
    EXPECT_EQ(5, host.Run());
    EXPECT_EQ(13u, host.ErrorCode()) << "no object";
    host.Control(8);
    EXPECT_EQ(10u, host.ErrorCode()) << "repair needs an object";
    host.ClearError();
    host.LoadProgram(nullptr);
    EXPECT_EQ(14u, host.ErrorCode());
    host.ClearError();
    host.Control(99);
    EXPECT_EQ(11u, host.ErrorCode());
    host.ClearError();
    host.SetParameter(99, nullptr);
    EXPECT_EQ(11u, host.ErrorCode());
    host.ClearError();
    host.Control(15);
    EXPECT_FALSE(host.ErrorSet());

    host.SetParameter(0, host.Record());
    host.SetParameter(11, reinterpret_cast<void*>(0x10), 0);
    EXPECT_EQ(0x10u, host.SavedPosition());
    u32 word = 0x11111111;
    EXPECT_EQ(0u, host.GetInfo(12, &word));
    EXPECT_EQ(0x11111111u, word);
    EXPECT_EQ(0u, host.GetInfo(0, nullptr));
    EXPECT_EQ(0u, host.GetMatchedNameId(&word));
    EXPECT_EQ(0x11111111u, word);
    host.GetExtraInfo(&word);
    EXPECT_EQ(0u, word);
    TraceCheckRequest trace;
    memset(&trace, 0, sizeof trace);
    trace.modes[3] = 1;  // one instruction wanted of an empty trace
    EXPECT_EQ(0u, host.Exchange(0, &trace));
    EXPECT_EQ(0u, host.Exchange(0, nullptr));
    EXPECT_EQ(0u, host.Exchange(1, &word));
    EXPECT_EQ(0u, host.Exchange(3, &word));
    void* name = &word;
    EXPECT_EQ(1u, host.GetInfo(10, &name));
    EXPECT_EQ(nullptr, name) << "no name composed";
}

TEST_F(VirtranTest, ProgramMasks) {
    struct Case {
        std::vector<u8> program;
        u32 mask;
    } cases[] = {
        {{0x81, 0x07, 0x01, 0x34, 0x12, 0, 0, 0, 0, 0}, 0x1234},
        {{0x81, 0x07, 0x01, 0x01, 0x80, 0, 0, 0, 0, 0}, 0x8001},  // bit 15 without a high half
        {{0x81, 0x07, 0x01, 0x01, 0x80, 0, 0, 0, 0, 0x80, 0x02, 0x02, 0x00, 0}, 0x20001},
        {{0x81, 0x07, 0x01, 0x01, 0x80, 0, 0, 0, 0, 0x80, 0x01, 0x02, 0}, 0x8001},  // high half needs L >= 2
        {{0x81, 0x02, 0x01, 0x01, 0}, 0},                                          // header L < 3
        {{0x05, 0}, 0},
        {{0}, 0},
    };
    ASSERT_TRUE(Start());
    for (Case& c : cases) {
        c.program.resize(c.program.size() + 512, 0);
        host.LoadProgram(c.program.data());
        EXPECT_EQ(c.mask, host.InfoU32(4));
        EXPECT_EQ(c.mask, CVirtranIF::ReadProgramMask(c.program.data()));
    }
    // A mask sharing no bit with the object's type runs nothing and keeps
    // the saved position.
    host.SetParameter(11, reinterpret_cast<void*>(0x20), 0);
    std::vector<u8> other = VmProgram("129 u8:1 u16:0x0002 u32:0\n4\n");
    host.LoadProgram(other.data());
    host.SetParameter(11, reinterpret_cast<void*>(0x20), 0);
    host.Control(7);
    EXPECT_EQ(0, host.Run());
    EXPECT_EQ(0x20u, host.SavedPosition());
}

TEST_F(VirtranTest, RunStatusFollowsTheMode) {
    ASSERT_TRUE(Start());
    host.allocator.RefuseAfter(0);
    EXPECT_EQ(5, Detect("444 u8:0 u16:5 u8:1 text:\"a\"\n"));
    host.allocator.RefuseAfter(-1);
    EXPECT_EQ(4u, host.InfoU16(2));
    host.Control(8);
    EXPECT_EQ(0u, host.InfoU16(2)) << "the repair status in repair mode";
    host.Control(6);
    EXPECT_EQ(4u, host.InfoU16(2));
}

TEST_F(VirtranTest, OptionFourFollowsRegister63) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Detect("4\n219 u8:63\n"));
    EXPECT_EQ(100u, host.engine.options.Value(4));
    host.Reset();
    EXPECT_EQ(0, Detect("5\n"));
    EXPECT_FALSE(host.engine.options.Has(4));
}

TEST_F(VirtranTest, FinishRunRules) {
    ASSERT_TRUE(Start());
    // A detection that stops with the position past the object's end
    // answers 0; at the end itself it stands.
    std::vector<u8> program = VmProgram(std::string(kHeader) + "165 masked:\"\"\n20\n");
    for (u32 position : {100u, 101u}) {
        host.Control(6);
        host.LoadProgram(program.data());
        host.SetParameter(11, WordAddress<void>(static_cast<addr_word>(position)), 0);
        host.Control(7);
        EXPECT_EQ(position == 100 ? 2 : 0, host.Run()) << position;
    }
    // A repair run that stops by failure keeps its result.
    EXPECT_EQ(1, host.Repair(VmProgram("447 u16:1\n")));
    host.Control(6);
}

TEST_F(VirtranTest, NameTextThroughTheBuffers) {
    host.database.AddName(7, "Name.That.Is.Longer.Than.Twenty.Nine.Characters");
    host.detection.driverId = 7;
    ASSERT_TRUE(Start());
    // Copying the name text composes it: 29 characters and a NUL.
    EXPECT_EQ(0, Detect("177 u32:5 u32:64\n225 u32:5 u32:0x40000107 u32:0x50000107\n"));
    const char* name = nullptr;
    ASSERT_EQ(1u, host.GetInfo(10, &name));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(std::string("Name.That.Is.Longer.Than.Twen"), name);
    BufferReadRequest request = {nullptr, 0, 5, 64};
    EXPECT_EQ(29u, host.Exchange(2, &request));
    host.Reset();
    name = reinterpret_cast<const char*>(1);
    host.GetInfo(10, &name);
    EXPECT_EQ(nullptr, name);
}

}  // namespace virtran_test
