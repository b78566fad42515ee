// The byte-code disassembler of tests/tools against hand-written programs
// with known listings, and its refusal of malformed ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out;
};

bool HavePython() {
    static int have = -1;
    if (have < 0) have = system("python3 -c '' >/dev/null 2>&1") == 0 ? 1 : 0;
    return have == 1;
}

Outcome Disassemble(const std::string& hex) {
    std::string command = std::string("python3 ") + SCANCORE_SOURCE_DIR + "/tests/tools/vm_disasm.py " + hex + " 2>/dev/null";
    Outcome outcome = {-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return outcome;
    char chunk[256];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) outcome.out.append(chunk, n);
    int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace

TEST(VmDisassembler, KnownListings) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    struct Case {
        const char* hex;
        const char* listing;
    } cases[] = {
        // A prefix adds 256: opcode 444 with two operand bytes.
        {"FF00BC020500", "0000  444  L=2  05 00\n"},
        // Header, one-byte instructions, a condition, two prefixes and the end.
        {"'81 07 01 FF FF 00 00 00 00' 05 'A5 02 01 02' 'FF 01 FF 00 07' 00 99",
         "0000  129  L=7  01 FF FF 00 00 00 00\n"
         "0009  5\n"
         "000A  165  L=2  01 02\n"
         "000E  519  prefix-lengths=1,0\n"
         "0013  end\n"},
        // L = 0 and the largest L.
        {"8000 07", "0000  128  L=0\n0002  7\n"},
    };
    for (const Case& c : cases) {
        Outcome o = Disassemble(c.hex);
        EXPECT_EQ(0, o.status) << c.hex;
        EXPECT_EQ(c.listing, o.out) << c.hex;
    }
    std::string longest = "80FF" + std::string(510, 'A');
    Outcome o = Disassemble(longest);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(0u, o.out.find("0000  128  L=255  AA AA"));
}

TEST(VmDisassembler, MalformedProgramsFail) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    struct Case {
        const char* hex;
        const char* before;  // lines decoded before the fault
    } cases[] = {
        {"05 A5 03 01 02", "0000  5\n"},  // operands cut short
        {"A5", ""},                         // length byte missing
        {"FF", ""},                         // prefix cut short
        {"FF 00", ""},                      // prefix with nothing after it
        {"FF 00 00", ""},                   // prefix before the end of the code
        {"07 FF 00 BC 03 05 00", "0000  7\n"},
    };
    for (const Case& c : cases) {
        Outcome o = Disassemble(c.hex);
        EXPECT_EQ(1, o.status) << c.hex;
        EXPECT_EQ(c.before, o.out) << c.hex;
    }
    EXPECT_EQ(2, Disassemble("XYZ").status);
}
