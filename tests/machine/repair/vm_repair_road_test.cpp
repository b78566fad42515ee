// The repair road through the raw slots of class 6, linked and loaded: a
// detection program finds a body appended to a file and leaves its position,
// then Control 8, a repair program without a header, Run, GetInfo 1, 2 and 6,
// Control 14 and Control 6, as a host engine drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/raw_call.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"

namespace vm_repair_road_test {

using namespace testhost;

namespace {

const u32 kType = 0x1;
const char kBodyMark[] = "APPENDED-BODY";

// 300 host bytes, then the body: its mark and 200 bytes more.
std::vector<u8> HostBytes() {
    std::vector<u8> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
    return bytes;
}

std::vector<u8> Infected() {
    std::vector<u8> bytes = HostBytes();
    bytes.insert(bytes.end(), kBodyMark, kBodyMark + strlen(kBodyMark));
    bytes.insert(bytes.end(), 200, 0xE9);
    return bytes;
}

// Finds the mark 213 bytes before the end and leaves the position there.
const char kDetection[] =
    "129 u8:1 u16:0x0001 u32:0\n"
    "4\n"
    "132 imm:213\n"
    "165 masked:\"APPENDED-BODY\"\n"
    "242 jump:done\n"
    "444 u8:0 u16:5 u8:11 text:\"Test.Append\"\n"
    "done:\n"
    "7\n";

class RepairRoad : public ::testing::TestWithParam<bool> {};

u16 InfoWord(VmMachineHost& host, u32 index) {
    u16 value = 0xEEEE;
    EXPECT_EQ(1u, host.GetInfo(index, &value));
    return value;
}

}  // namespace

TEST_P(RepairRoad, AppendedBodyCutThroughRawSlots) {
    struct Case {
        const char* what;
        std::string repair;
        u16 result;
        u16 outcome;
        std::vector<u8> content;
        std::vector<u32> notes;
    } cases[] = {
        {"cut at the found body", "219 u8:1\n447 u32:0x600D\n164 imm:-1\n447 u32:0xBAD\n", 0, 0, HostBytes(),
         {0x600D}},
        {"a cut larger than the file", "447 u32:0x600D\n164 u32:0x10000\n", 1, 1, Infected(), {0x600D}},
    };
    for (const Case& c : cases) {
        VmMachineHost host(GetParam());
        ASSERT_TRUE(host.Ready());
        host.SetObject(Infected(), kType);
        ASSERT_TRUE(host.AttachAll());
        ASSERT_EQ(2, host.Detect(VmProgram(kDetection))) << c.what;
        EXPECT_EQ(1u, host.PopDetections().size()) << c.what;
        host.Control(6);
        // The host opens the object for writing and runs the repair.
        ASSERT_TRUE(host.Object()->OpenWrite());
        std::vector<u8> repair = VmProgram(c.repair);
        host.Control(8);
        EXPECT_FALSE(host.ErrorSet()) << c.what;
        host.LoadProgram(repair.data());
        EXPECT_EQ(c.result, host.Run()) << c.what;
        EXPECT_EQ(c.outcome, InfoWord(host, 1)) << c.what;
        EXPECT_EQ(0, InfoWord(host, 2)) << c.what;
        EXPECT_EQ(c.content, host.Object()->Content()) << c.what;
        EXPECT_EQ(c.content.size(), host.Record()->size) << c.what;
        void* queue = nullptr;
        ASSERT_EQ(1u, host.GetInfo(6, &queue)) << c.what;
        ASSERT_NE(nullptr, queue) << c.what;
        EXPECT_EQ(c.notes.size(), RawCall<u32>(queue, QSLOT_GET_COUNT)) << c.what;
        // Control 14 releases the notes the host left in the queue.
        host.Control(14);
        EXPECT_TRUE(RawCall<bool>(queue, QSLOT_IS_EMPTY)) << c.what;
        host.Control(6);
        EXPECT_FALSE(host.ErrorSet()) << c.what;
        host.Object()->CloseWrite();
    }
}

TEST_P(RepairRoad, NotesPoppedByTheHost) {
    VmMachineHost host(GetParam());
    ASSERT_TRUE(host.Ready());
    host.SetObject(Infected(), kType);
    ASSERT_TRUE(host.AttachAll());
    ASSERT_EQ(2, host.Detect(VmProgram(kDetection)));
    host.PopDetections();
    host.Control(6);
    ASSERT_TRUE(host.Object()->OpenWrite());
    EXPECT_EQ(0, host.Repair(VmProgram("219 u8:1\n447 u32:1\n447 u32:2\n164 imm:-1\n")));
    EXPECT_EQ((std::vector<u32>{1, 2}), host.PopRepairNotes());
    EXPECT_EQ(HostBytes(), host.Object()->Content());
    host.Control(6);
}

INSTANTIATE_TEST_SUITE_P(LinkedAndLoaded, RepairRoad, ::testing::Values(false, true));

}  // namespace vm_repair_road_test
