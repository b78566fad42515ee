// The detection test opcodes through the raw slots: pattern lists and masked
// patterns over computed lengths, byte lists and masks at the position, the
// size window, the OR group of sampling tests, skipping listed bytes, the
// extended checksums and the result stops; hostile rows answer failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"

namespace vm_ops_detection_tests_test {

using namespace testhost;

namespace {

const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";
// Written by a program that went on past the opcode under test.
const u32 kWentOn = 0x600D;

struct Case {
    const char* what;
    const char* body;  // the opcode under test, then "441 u32:0x600D"
    u16 result;
    bool wentOn;
};

std::vector<u8> Object(size_t size = 0x40) {
    std::vector<u8> bytes(size, 'x');
    memcpy(bytes.data() + 2, "ABCxxDEFxxGHI", 13);
    return bytes;
}

void RunTable(VmMachineHost& host, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        host.Reset();
        // The value register outlives runs: each program clears it first.
        std::string program = std::string(kHeader) + "441 u32:0\n" + c.body + "441 u32:0x600D\n";
        EXPECT_EQ(c.result, host.Detect(VmProgram(program))) << c.what;
        EXPECT_EQ(c.wentOn, host.InfoU32(7) == kWentOn) << c.what;
    }
}

class DetectionTests : public ::testing::Test {
protected:
    void Attach(const std::vector<u8>& content) {
        host.SetObject(content, 0x1);
        ASSERT_TRUE(host.AttachAll());
    }
    VmMachineHost host;
};

TEST_F(DetectionTests, PatternListsOverComputedLengths) {
    Attach(Object());
    RunTable(host, {
        // 171/405: every pattern, misses tolerated as given.
        {"any: both present", "171 i16:20 u8:2 u8:0 u8:3 text:\"ABC\" u8:3 text:\"DEF\"\n", 2, true},
        {"any: one missing, none tolerated", "171 i16:20 u8:2 u8:0 u8:3 text:\"ABC\" u8:3 text:\"QQQ\"\n", 0, true},
        {"any: one missing, one tolerated", "171 i16:20 u8:2 u8:1 u8:3 text:\"ABC\" u8:3 text:\"QQQ\"\n", 2, true},
        {"any: past the range", "171 i16:8 u8:2 u8:0 u8:3 text:\"ABC\" u8:3 text:\"GHI\"\n", 0, true},
        {"any 405 stops on a hit", "405 i16:20 u8:1 u8:0 u8:3 text:\"DEF\"\n", 2, false},
        // 181/452: in order.
        {"sequence in order", "181 i16:20 u8:3 u8:0 u8:3 text:\"ABC\" u8:3 text:\"DEF\" u8:3 text:\"GHI\"\n", 2, true},
        {"sequence out of order", "181 i16:20 u8:2 u8:0 u8:3 text:\"DEF\" u8:3 text:\"ABC\"\n", 0, true},
        {"sequence, first and third", "181 i16:20 u8:3 u8:1 u8:3 text:\"ABC\" u8:3 text:\"QQQ\" u8:3 text:\"GHI\"\n", 2,
         true},
        {"sequence 452 stops", "452 i16:20 u8:1 u8:0 u8:3 text:\"GHI\"\n", 2, false},
        // 194: the first found.
        {"first of a list", "194 i16:20 u8:2 u8:3 text:\"QQQ\" u8:3 text:\"DEF\"\n", 2, true},
        {"none of a list", "194 i16:20 u8:2 u8:3 text:\"QQQ\" u8:3 text:\"RRR\"\n", 0, true},
        // 193/453: a masked pattern over the computed length.
        {"masked within", "193 i16:20 masked:\"GHI\"\n", 2, true},
        {"masked past the length", "193 i16:10 masked:\"GHI\"\n", 0, true},
        {"masked with a wildcard", "453 i16:20 masked:\"D?F\"\n", 2, false},
        {"length 0 fails", "193 i16:0 masked:\"GHI\"\n", 0, false},
        {"length from an unset register fails", "193 i16:-1 masked:\"GHI\"\n", 0, false},
        {"length from register 1", "24\n4\n24\n5\n193 i16:-1 masked:\"GHI\"\n", 2, true},
        {"a hit already: nothing", "165 masked:\"\"\n193 i16:3 masked:\"GHI\"\n", 2, true},
        {"no length field fails", "193\n", 0, false},
    });
}

TEST_F(DetectionTests, BytesAtThePositionAndTheSizeWindow) {
    Attach(Object(0x18));
    RunTable(host, {
        {"187 byte in the list", "187 hex:7841\n", 0, true},
        {"187 byte not in the list stops", "187 hex:41\n", 0, false},
        {"187 at the end stops", "4\n187 hex:78\n", 0, false},
        {"192 byte not in the list", "192 hex:41\n", 0, true},
        {"192 byte in the list stops", "192 hex:78\n", 0, false},
        {"483 a shared bit", "483 u8:0x08\n", 2, true},    // 'x' = 0x78
        {"483 no shared bit", "483 u8:0x80\n", 0, true},
        {"483 with L 2 fails", "483 hex:0102\n", 0, false},
        {"483 at the end fails", "4\n483 u8:0xFF\n", 0, false},
        {"212 size inside", "212 u16:0x10 u16:0x20\n", 0, true},
        {"212 size below", "212 u16:0x19 u16:0x20\n", 0, false},
        {"212 size above", "212 u16:0x00 u16:0x17\n", 0, false},
        {"212 pairs, the second fits", "212 u32:0 u32:4 u32:0x18 u32:0x18\n", 0, true},
        {"212 pairs, none fits", "212 u32:0 u32:4 u32:0x19 u32:0x30\n", 0, false},
        {"484 skips listed bytes", "484 hex:78\n219 u8:5\n", 0, true},
        {"484 at the end fails", "4\n484 hex:78\n", 0, false},
        {"110 without its parameter goes on", "110\n", 0, true},
        {"371 stops", "165 masked:\"\"\n371\n", 2, false},
        {"495 stops", "495\n", 0, false},
        {"424 clears and stops", "165 masked:\"\"\n424\n", 0, false},
        {"480 with L other than 16 fails", "480 hex:0102\n", 0, false},
        {"480 without a resource signature", "480 hex:00000000000000000000000000000000\n", 0, true},
        {"373 without a scanner fails", "373\n", 0, false},
    });
}

TEST_F(DetectionTests, SamplingGroupsWithoutTablesStop) {
    Attach(Object());
    // No sampling tables: no 147 of a group hits, the run stops with its
    // result as it was; a group running into the end of the code stops.
    RunTable(host, {
        {"three tests, none hits", "147 u8:0 u32:1 i16:0\n147 u8:1 u32:1 i16:0\n147 u8:2 u32:1 i16:0\n", 0, false},
        {"result kept", "165 masked:\"\"\n147 u8:0 u32:1 i16:0\n", 2, false},
        {"short row", "147 u8:0\n", 0, false},
    });
}

TEST_F(DetectionTests, ExtendedChecksums) {
    Attach(Object());
    // Extended 16-bit layout: block length 0, expected 0 matches whatever
    // the bytes; a wrong expected value does not.
    RunTable(host, {
        {"210 expected 0", "210 u8:0 u16:0 u16:3\n", 2, true},
        {"454 expected 0 stops", "454 u8:0 u16:0 u16:3\n", 2, false},
        {"210 a wrong sum", "210 u8:0 u16:1 u16:3\n", 0, true},
        {"486 expected 0", "486 u8:0 u32:0 u32:3\n", 2, true},
        {"487 a wrong sum", "487 u8:0 u32:1 u32:3\n", 0, true},
        {"210 too short", "210 u8:0 u16:0\n", 0, false},
    });
}

}  // namespace

}  // namespace vm_ops_detection_tests_test
