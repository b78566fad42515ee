// The test assembler of the signature byte code, and the check of every
// program the machine's tests assembled against the Python disassembler
// written from the byte-code format alone (once per test process).
#include <gtest/gtest.h>

#include <cstdio>

#include "host/machine/vm_assembler.h"

namespace vm_assembler_test {

using namespace testhost;

namespace {

// Registered as a global environment so that TearDown comes after the last test of the process,
// when the programs kept along the way are all there to compare. A mismatch is reported with
// ADD_FAILURE, so the run fails even if each single test passed.
class DisassemblerCheck : public ::testing::Environment {
public:
    void TearDown() override {
        bool skipped = false;
        size_t count = KeptProgramCount();
        std::vector<std::string> mismatches = CheckKeptProgramsWithDisassembler(&skipped);
        for (const std::string& mismatch : mismatches) ADD_FAILURE() << mismatch;
        // The summary separates a run that agreed from one where python3 did not start; with no
        // kept programs nothing is printed.
        if (count)
            printf("disassembler check: %zu assembled programs%s\n", count,
                   skipped ? " not checked (python3 did not run)" : " agree");
    }
};

::testing::Environment* const g_check = ::testing::AddGlobalTestEnvironment(new DisassemblerCheck);

// Drops the error and the warnings, so it suits only texts known to assemble.
std::vector<u8> Bytes(const std::string& text) { return AssembleVm(text).bytes; }

}  // namespace

// Numbers from 256 up are written as FF followed by the number less 256, high byte first: 444 -
// 256 = 188 gives FF 00 BC. In the rows from 128 up a byte with the operands' total size follows,
// so 129 with u8, u16 and u32 carries 1 + 2 + 4 = 7, and 131 without operands still carries 0.
TEST(VmAssembler, EncodingsLabelsAndPrefixes) {
    struct Case {
        const char* text;
        std::vector<u8> bytes;
    } cases[] = {
        {"5\n7", {0x05, 0x07}},
        {"129 u8:1 u16:0xFFFF u32:0", {0x81, 0x07, 0x01, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"444 u8:0 u16:5 u8:2 text:\"ab\"", {0xFF, 0x00, 0xBC, 0x06, 0x00, 0x05, 0x00, 0x02, 'a', 'b'}},
        {"165 masked:\"A?\"", {0xA5, 0x02, 'A' ^ 0x3C, 0xAA ^ 0x3C}},
        {"131 imm:5", {0x83, 0x01, 0x05}},
        {"131 imm:-1", {0x83, 0x01, 0xFF}},
        {"131 imm:300", {0x83, 0x02, 0x2C, 0x01}},
        {"131", {0x83, 0x00}},
        // Jump fields: target - address of the field's last byte.
        {"242 jump:x\nx:\n7", {0xF2, 0x02, 0x01, 0x00, 0x07}},
        {"x:\n242 jump:x", {0xF2, 0x02, 0xFD, 0xFF}},
        {"242 rel8:x\n5\nx:", {0xF2, 0x01, 0x02, 0x05}},
        {"raw 01 02\nend", {0x01, 0x02, 0x00}},
        {"431 u8:15 u8:0x40 text:\"G\" u32:7 ; comment", {0xFF, 0x00, 0xAF, 0x07, 15, 0x40, 'G', 7, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        AssembledProgram program = AssembleVm(c.text);
        EXPECT_EQ("", program.error) << c.text;
        EXPECT_EQ(c.bytes, program.bytes) << c.text;
    }
}

TEST(VmAssembler, RefusalsAndWarnings) {
    // 255 cannot be an instruction of its own because FF is the prefix byte, and 0 is the byte
    // that "end" emits.
    for (const char* bad : {"5 u8:1", "300x", "165 zz:1", "242 jump:nowhere", "0", "255", "165 hex:ABC"})
        EXPECT_NE("", AssembleVm(bad).error) << bad;
    // The operand size is a single byte, so 255 characters are the longest text that fits and 256
    // must be refused.
    std::string longText = "128 text:\"" + std::string(256, 'a') + "\"";
    EXPECT_NE("", AssembleVm(longText).error);
    EXPECT_EQ("", AssembleVm("128 text:\"" + std::string(255, 'a') + "\"").error);

    // The warning depends on 70 standing directly before 444: one instruction between them, or
    // another one in its place, silences it.
    AssembledProgram warned = AssembleVm("70\n444 u8:0 u16:5 u8:0");
    EXPECT_EQ(1u, warned.warnings.size());
    EXPECT_TRUE(AssembleVm("70\n5\n444 u8:0 u16:5 u8:0").warnings.empty());
    EXPECT_TRUE(AssembleVm("5\n444 u8:0 u16:5 u8:0").warnings.empty());
}

TEST(VmAssembler, ProgramsArePaddedWithZeros) {
    std::vector<u8> program = VmProgram("5\n7");
    ASSERT_EQ(2u + 512u, program.size());
    for (size_t i = 2; i < program.size(); ++i) EXPECT_EQ(0, program[i]);
    // A label at the very end is a valid target: address 4 less the field's last byte at 3 gives
    // 1. Bytes adds no padding, unlike VmProgram.
    EXPECT_EQ((std::vector<u8>{0xF2, 0x02, 0x01, 0x00}), Bytes("242 jump:x\nx:"));
}

// The example host's programs (the detection's marker program, the repair
// road's tail program): each .bin is its .txt assembled.
TEST(VmAssembler, ExampleHostProgramsMatchTheirText) {
    auto read = [](const std::string& path) {
        std::vector<u8> bytes;
        if (FILE* file = fopen(path.c_str(), "rb")) {
            // An int, so that EOF stays distinct from a data byte of 0xFF.
            int c;
            while ((c = fgetc(file)) != EOF) bytes.push_back(static_cast<u8>(c));
            fclose(file);
        }
        return bytes;
    };
    for (const char* name : {"marker_program", "tail_program"}) {
        std::string base = std::string(SCANCORE_SOURCE_DIR) + "/examples/host/samples/" + name;
        std::vector<u8> text = read(base + ".txt");
        std::vector<u8> bytes = read(base + ".bin");
        // A file that cannot be opened reads as empty, so this stops the test before it compares
        // nothing with nothing.
        ASSERT_FALSE(text.empty()) << name;
        AssembledProgram program = AssembleVm(std::string(text.begin(), text.end()));
        EXPECT_EQ("", program.error) << name;
        EXPECT_EQ(bytes, program.bytes) << name;
    }
}

}  // namespace vm_assembler_test
