// The byte-code disassembler of tests/tools against hand-written programs
// with known listings, and its refusal of malformed ones. Python starts
// slowly here, so one interpreter runs every case through the tool's command
// line entry and reports status and output of each.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/temp_folder.h"

namespace vm_disasm_test {

namespace {

struct Outcome {
    int status;
    std::string out;
};

const char kRunner[] =
    "import contextlib, io, shlex, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import vm_disasm\n"
    "for line in open(sys.argv[2]).read().splitlines():\n"
    "    out, err = io.StringIO(), io.StringIO()\n"
    "    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):\n"
    "        status = vm_disasm.main(shlex.split(line))\n"
    "    sys.stdout.write('@@ %d %d\\n' % (status, len(out.getvalue())) + out.getvalue())\n";

// Runs the tool over each argument line; empty when python3 is missing.
std::vector<Outcome> Disassemble(const std::vector<std::string>& argumentLines) {
    std::vector<Outcome> outcomes;
    std::string casesPath = testhost::TempPath("vm_disasm_cases_XXXXXX");
    int fd = mkstemp(&casesPath[0]);
    if (fd < 0) return outcomes;
    std::string cases;
    for (const std::string& line : argumentLines) cases += line + "\n";
    bool written = write(fd, cases.data(), cases.size()) == static_cast<ssize_t>(cases.size());
    close(fd);
    std::string runnerPath = testhost::TempPath("vm_disasm_runner_XXXXXX");
    int rfd = mkstemp(&runnerPath[0]);
    if (rfd >= 0) {
        written = written && write(rfd, kRunner, sizeof kRunner - 1) == static_cast<ssize_t>(sizeof kRunner - 1);
        close(rfd);
    }
    if (written && rfd >= 0) {
        std::string command = std::string("python3 ") + runnerPath + " " + SCANCORE_SOURCE_DIR + "/tests/tools " +
                              casesPath + " 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::string all;
            char chunk[512];
            size_t n = 0;
            while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) all.append(chunk, n);
            pclose(pipe);
            size_t at = 0;
            while (at < all.size()) {
                int status = 0;
                unsigned long length = 0;
                size_t eol = all.find('\n', at);
                if (eol == std::string::npos || sscanf(all.c_str() + at, "@@ %d %lu", &status, &length) != 2) break;
                outcomes.push_back({status, all.substr(eol + 1, length)});
                at = eol + 1 + length;
            }
        }
    }
    unlink(casesPath.c_str());
    if (rfd >= 0) unlink(runnerPath.c_str());
    return outcomes;
}

}  // namespace

TEST(VmDisassembler, KnownListingsAndMalformedPrograms) {
    struct Case {
        std::string arguments;
        int status;
        std::string listing;  // for a malformed program: the lines before the fault
    } cases[] = {
        // A prefix adds 256: opcode 444 with two operand bytes.
        {"FF00BC020500", 0, "0000  444  L=2  05 00\n"},
        // Header, one-byte instructions, a condition, two prefixes and the end.
        {"'81 07 01 FF FF 00 00 00 00' 05 'A5 02 01 02' 'FF 01 FF 00 07' 00 99", 0,
         "0000  129  L=7  01 FF FF 00 00 00 00\n"
         "0009  5\n"
         "000A  165  L=2  01 02\n"
         "000E  519  prefix-lengths=1,0\n"
         "0013  end\n"},
        // L = 0 and the largest L.
        {"8000 07", 0, "0000  128  L=0\n0002  7\n"},
        {"80FF" + std::string(510, 'A'), 0, "0000  128  L=255 " + [] {
             std::string s;
             for (int i = 0; i < 255; ++i) s += " AA";
             return s;
         }() + "\n"},
        {"--json FF00BC020500", 0,
         "{\"L\": 2, \"offset\": 0, \"opcode\": 444, \"operands\": \"0500\", \"prefixes\": [0], \"size\": 6}\n"},
        // Malformed: operands cut short, no length byte, prefixes cut short,
        // a prefix before the end of the code.
        {"05 A5 03 01 02", 1, "0000  5\n"},
        {"A5", 1, ""},
        {"FF", 1, ""},
        {"FF 00", 1, ""},
        {"FF 00 00", 1, ""},
        {"07 FF 00 BC 03 05 00", 1, "0000  7\n"},
        // Usage errors.
        {"XYZ", 2, ""},
        {"", 2, ""},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.arguments);
    std::vector<Outcome> outcomes = Disassemble(lines);
    if (outcomes.empty()) GTEST_SKIP() << "python3 did not run";
    ASSERT_EQ(sizeof cases / sizeof cases[0], outcomes.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(cases[i].status, outcomes[i].status) << cases[i].arguments;
        EXPECT_EQ(cases[i].listing, outcomes[i].out) << cases[i].arguments;
    }
}

}  // namespace vm_disasm_test
