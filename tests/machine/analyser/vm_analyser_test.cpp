// The file analyser's position and test services and the opcodes that call
// them: jump following over nasm-built COM and MZ code and mingw-built PE
// files, the sampling-table tests, listed-byte skipping, SWF walks against the
// Python tag reader, PE section tests against pefile, region conversions,
// ELF entry points against readelf, Palm code resources from the Palm
// database builder, and the hostile rows.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/identify/test_sampling_database.h"
#include "host/identify/test_type_identify.h"
#include "host/machine/vm_assembler.h"
#include "host/shell_tools.h"
#include "host/machine/vm_machine_host.h"
#include "host/temp_folder.h"
#include "machine/analyser/palm_resource.h"
#include "machine/analyser/resource_signature.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "../type_identifier.h"

namespace vm_analyser_test {

using namespace testhost;

namespace analysertest {

std::string ToolPath(const std::string& name) { return std::string(SCANCORE_SOURCE_DIR) + "/tests/tools/" + name; }

// The result of the read is dropped, so callers that can go on without the file test for an empty
// vector.
std::vector<u8> ReadAll(const std::string& path) {
    std::vector<u8> bytes;
    ReadWholeFile(path, &bytes);
    return bytes;
}

// Owns a scratch directory and deletes it with its contents when it goes out of scope. Helpers
// take it by reference, because a copy would delete the directory in its own destructor.
class TempDir {
public:
    TempDir() {
        std::string name = testhost::TempPath("vm_analyser_XXXXXX");
        // mkdtemp replaces the X characters in `name` in place. On failure the path stays empty,
        // and the destructor then runs no removal.
        if (mkdtemp(&name[0])) m_path = name;
    }
    ~TempDir() {
        if (!m_path.empty()) RunTool("rm -rf '" + m_path + "'");
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    bool Write(const std::string& name, const std::string& text) const {
        FILE* f = fopen(File(name).c_str(), "wb");
        if (!f) return false;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return true;
    }

private:
    std::string m_path;
};

// Lines of a tool's output split into words.
std::vector<std::vector<std::string>> Lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string w;
        while (words >> w) row.push_back(w);
        // Blank lines are dropped, so each row has at least one word and callers may read
        // `line[0]` without a check. Further words need a length test or a known format.
        if (!row.empty()) lines.push_back(row);
    }
    return lines;
}

using machinetest::Identifier;

std::string Header(u32 mask) {
    char text[64];
    // Only the low 15 bits reach the program, so a mask of 0x8040 would arrive as 0x0040. This is
    // the program's own mask and is independent of the type given to the object.
    snprintf(text, sizeof text, "129 u8:1 u16:0x%04X u32:0\n", mask & 0x7FFF);
    return text;
}

// Position = v through register 5.
std::string SetPosition(u64 v) {
    // Three rows: load the constant, store it in register 5, then set the position from that
    // register. Register 5 is therefore overwritten before the body of a test runs.
    return "431 u8:15 u8:0x40 text:\"H\" u64:" + std::to_string(v) + "\n431 u8:16 text:\"A\" text:\"H\" u8:5\n218 u8:5\n";
}

class AnalyserOps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Ready()); }
    // Runs `body` from `start` and answers register 63 (the position after
    // the body), or -1 when the body failed before it was stored.
    long long PositionAfter(const std::string& body, u64 start, u32 mask) {
        // Without the reset, a value left by an earlier run would pass for the result of a body
        // that failed.
        host.Reset();  // register 63 unset
        // The closing 219 row writes the position to register 63, which the host sees as option 4.
        // If the body fails or stops the program, that row is not reached and the option stays
        // unset, so -1 covers both outcomes.
        host.Detect(VmProgram(Header(mask) + SetPosition(start) + body + "219 u8:63\n"));
        return host.engine.options.Has(4) ? static_cast<long long>(host.engine.options.Value(4)) : -1;
    }
    // The value a program leaves in register 63, -1 when none.
    long long Register63(const std::string& body, u32 mask) {
        // Unlike PositionAfter, nothing is appended: the body has to set its own position and
        // write register 63 itself. A skipped write therefore shows up as -1.
        host.Reset();
        host.Detect(VmProgram(Header(mask) + body));
        return host.engine.options.Has(4) ? static_cast<long long>(host.engine.options.Value(4)) : -1;
    }
    // `mask` is the type of the object. The mask a program runs under is passed separately, and
    // some tests let the two differ on purpose.
    bool Attach(const std::vector<u8>& content, u32 mask) {
        host.SetObject(content, mask);
        return host.AttachAll();
    }

    VmMachineHost host;
};

// False covers a missing tool, a failed assembly and an empty result; the callers skip their test
// in each case.
bool Nasm(const TempDir& dir, const std::string& source, std::vector<u8>* out) {
    if (!HaveTool("nasm")) return false;
    dir.Write("code.asm", source);
    if (!RunTool("nasm -f bin -o '" + dir.File("code.bin") + "' '" + dir.File("code.asm") + "'")) return false;
    *out = ReadAll(dir.File("code.bin"));
    return !out->empty();
}

// COM code with every jump form at fixed offsets; ends with an E9 whose
// operand lies past the end.
const char kComSource[] = R"(org 0x100
    jmp near $              ; 0x00: displacement -3, w wraps to 0
    jz $+0x22               ; 0x03
    jmp short $-2           ; 0x05
    call 0x1234:0x0150      ; 0x07
    times 0x200-($-$$) nop
    call near $-0x100       ; 0x200: w = 0xFF00, above the call limit
    times 0x210-($-$$) nop
    jmp near $-0x100        ; 0x210: w = 0xFF00, within the jump limit
    times 0x220-($-$$) nop
    jmp near $+0x7003       ; 0x220: w = 0x7003
    times 0x230-($-$$) nop
    call near $+0x10        ; 0x230
    times 0x8000-1-($-$$) nop
    db 0xE9
)";

TEST_F(AnalyserOps, FollowJumpOverComCode) {
    TempDir dir;
    std::vector<u8> com;
    if (!Nasm(dir, kComSource, &com)) GTEST_SKIP() << "nasm missing";
    // The expected positions are fixed numbers, so the assembled size is checked first: the
    // padding must end exactly at 0x8000, with the last E9 at 0x7FFF.
    ASSERT_EQ(0x8000u, com.size());
    ASSERT_TRUE(Attach(com, 0x4));
    // A near jump adds w, its displacement plus 3, and takes off 0x10000 when w is above a limit.
    // From 0x210, w = 0xFF00 gives 0x10110, past the 0x8000 bytes. Opcode 209 with 0x6000 lowers
    // the jump limit, so the same jump lands at 0x110. From 0x220, w = 0x7003 normally gives
    // 0x7223, but with the lowered limit the result is negative and the jump fails.
    struct Case {
        const char* body;
        u64 start;
        long long expected;
    } cases[] = {
        {"1\n", 0x0, 0x0},
        {"1\n", 0x3, 0x25},
        {"1\n", 0x5, 0x3},
        {"1\n", 0x7, 0x157},          // + 0x150 - the DOS IP (0: never computed)
        {"1\n", 0x200, 0x100},        // backward across the call limit
        {"1\n", 0x210, -1},           // forward to 0x10110, past the end
        {"209 u16:0x6000\n1\n", 0x210, 0x110},
        {"1\n", 0x220, 0x7223},
        {"209 u16:0x6000\n1\n", 0x220, -1},  // moved back below 0
        {"1\n", 0x230, 0x240},
        {"1\n", 0x1, -1},             // no jump there
        {"86\n", 0x1, 0x1},           // failure ignored
        {"86\n", 0x3, 0x25},
        {"1\n", 0x7FFF, -1},          // E9 without its operand
        {"1\n", 0x8000, -1},          // at the end
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, PositionAfter(c.body, c.start, 0x4)) << c.body << " at " << c.start;
    // The limits come back with the next program.
    EXPECT_EQ(0x7223, PositionAfter("1\n", 0x220, 0x4));
    // The PE route is taken by the program's mask: without a PE handler it fails.
    EXPECT_EQ(-1, PositionAfter("1\n", 0x230, 0x44));
}

TEST_F(AnalyserOps, FollowJumpFromTheDosHeader) {
    TempDir dir;
    std::vector<u8> exe;
    // The entry is computed from three header words: 2 paragraphs of header make 0x20, code
    // segment 0 adds nothing and the instruction pointer adds 0x10, which gives 0x30.
    const char source[] = R"(db 'MZ'
    dw 0x0200, 1, 0, 2, 0, 0xFFFF, 0, 0x100, 0
    dw 0x10, 0              ; ip, cs
    dw 0x1C, 0
    times 0x30-($-$$) db 0
    call 0x0000:0x0150      ; the entry: header 0x20 + ip 0x10
    times 0x200-($-$$) db 0x90
)";
    if (!Nasm(dir, source, &exe)) GTEST_SKIP() << "nasm missing";
    ASSERT_TRUE(Attach(exe, 0x10));
    // At position 0 the opcode moves to the program entry instead of decoding a jump. Running it a
    // second time then decodes the far call there: 0x30 + 0x150 - 0x10 = 0x170.
    EXPECT_EQ(0x30, PositionAfter("1\n", 0, 0x10));
    // At the entry the far call subtracts the IP the header gave.
    EXPECT_EQ(0x30 + 0x150 - 0x10, PositionAfter("1\n1\n", 0, 0x10));
    // Position 1 is the Z of the signature, neither the start of the header nor a jump. Opcode 1
    // fails there, while 86 tolerates the failure and leaves the position alone.
    EXPECT_EQ(-1, PositionAfter("1\n", 1, 0x10));
    EXPECT_EQ(1, PositionAfter("86\n", 1, 0x10));
}

struct PEFacts {
    // `entry`, `callAt` and `callTarget` are compared with positions in the file, so they are file
    // offsets, not addresses. A `callAt` of 0 means that the script reported no call.
    u64 base = 0;
    u32 entry = 0;
    struct Section {
        u32 rawOffset, rawSize, characteristics, headerOffset;
    };
    std::vector<Section> sections;
    u32 callAt = 0, callTarget = 0;
};

// Each output line begins with a keyword that selects the field. The numbers after "section" fill
// the struct in declaration order, so the script's column order and the struct must change
// together.
bool ReadPEFacts(const std::string& path, PEFacts* facts) {
    std::string out;
    if (!RunTool(PythonCommand() + " '" + ToolPath("pe_facts.py") + "' '" + path + "'", &out)) return false;
    for (const auto& line : Lines(out)) {
        if (line[0] == "base") facts->base = std::stoull(line[1]);
        if (line[0] == "entry") facts->entry = static_cast<u32>(std::stoul(line[1]));
        if (line[0] == "section")
            facts->sections.push_back({static_cast<u32>(std::stoul(line[1])), static_cast<u32>(std::stoul(line[2])),
                                       static_cast<u32>(std::stoul(line[3])), static_cast<u32>(std::stoul(line[4]))});
        if (line[0] == "call") {
            facts->callAt = static_cast<u32>(std::stoul(line[1]));
            facts->callTarget = static_cast<u32>(std::stoul(line[2]));
        }
    }
    // A run that exits cleanly but lists no section is refused, since the tests index the section
    // table directly.
    return !facts->sections.empty();
}

// A stripped mingw-w64 program (i686 or x86_64) with a resource directory.
bool MingwProgram(const TempDir& dir, const std::string& compiler, const std::string& name) {
    // Both tools are checked before any file is written. The caller turns a false result into a
    // skip, so a compile error would also appear as a skipped test.
    if (!HaveTool(compiler + "-gcc") || !HaveTool(compiler + "-windres")) return false;
    dir.Write("m.c", "int helper(int x) { return x * 3; }\nint main(int c, char** v) { return helper(c); }\n");
    std::string big(5000, 'x');
    dir.Write("big.bin", big);
    dir.Write("r.rc",
              "100 RCDATA { \"abcdef\" }\n"
              "BIGONE RCDATA \"" + dir.File("big.bin") + "\"\n"
              "STRINGTABLE { 1, \"one\" 2, \"two\" }\n"
              "MYTYPE NAMEDRES { \"x\" }\n");
    return RunTool(compiler + "-windres '" + dir.File("r.rc") + "' -O coff -o '" + dir.File("r.o") + "'") &&
           RunTool(compiler + "-gcc -s -O1 -o '" + dir.File(name) + "' '" + dir.File("m.c") + "' '" + dir.File("r.o") + "'");
}

// Adds a real PE program to the plain fixture. The object is identified by the actual type
// identifier, so the record carries a working PE handler, and the same file is described
// independently by the Python script for comparison.
class AnalyserPE : public AnalyserOps {
protected:
    void SetUp() override {
        AnalyserOps::SetUp();
        // A skip inside SetUp also keeps the test body from running, so the tests may rely on the
        // facts, the image and the record.
        if (!MingwProgram(dir, "i686-w64-mingw32", "p.exe")) GTEST_SKIP() << "mingw-w64 missing";
        ASSERT_TRUE(ReadPEFacts(dir.File("p.exe"), &facts));
        image = ReadAll(dir.File("p.exe"));
        record = host.SetIdentifiedObject(image, identifier.types);
        ASSERT_TRUE(record->typeCode & 0x40);
        ASSERT_TRUE(host.AttachAll());
    }
    TempDir dir;
    PEFacts facts;
    std::vector<u8> image;
    // Built from `host`, which belongs to the base class and therefore exists before this member
    // and outlives it.
    Identifier identifier{host};
    FileBufferPlus* record = nullptr;
};

TEST_F(AnalyserPE, FollowJumpTakesThePERouteByTheProgramMask) {
    // Guards the test against a program in which the script found no call, where the positions
    // below would mean nothing.
    ASSERT_NE(0u, facts.callAt);
    EXPECT_EQ(facts.callTarget, PositionAfter("1\n", facts.callAt, 0x40));
    // The same bytes under a program without the PE bits: a 16-bit call.
    u16 w = static_cast<u16>(image[facts.callAt + 1] | (image[facts.callAt + 2] << 8));
    // A 16-bit near call is 3 bytes long, so the distance from its first byte is the displacement
    // plus 3, wrapped to 16 bits. Only the two low bytes of the real 32-bit displacement take
    // part.
    w = static_cast<u16>(w + 3);
    // Values above 0xFC00 count as backward calls: w = 0xFF00 moves back by 0x100. The test works
    // out the result itself because the displacement depends on the compiler.
    long long expected = static_cast<long long>(facts.callAt) + w - (w > 0xFC00 ? 0x10000 : 0);
    // A target outside the file makes the opcode fail; a target exactly at the end is still
    // expected to be accepted.
    if (expected < 0 || expected > static_cast<long long>(image.size())) expected = -1;
    EXPECT_EQ(expected, PositionAfter("1\n", facts.callAt, 0x10));
}

TEST_F(AnalyserPE, SectionPositionsAndTheEntrySectionChoice) {
    // The entry section (.text) is not the last raw section: -1 takes the
    // last raw one.
    u32 last = 0;
    // Last means the highest raw offset, not the last row of the section table.
    for (u32 i = 1; i < facts.sections.size(); ++i)
        if (facts.sections[i].rawOffset > facts.sections[last].rawOffset) last = i;
    // Finds the section whose raw range holds the entry, start included and end excluded. Checking
    // the start first keeps the unsigned subtraction from wrapping.
    u32 text = 0;
    for (u32 i = 0; i < facts.sections.size(); ++i)
        if (facts.entry >= facts.sections[i].rawOffset &&
            facts.entry - facts.sections[i].rawOffset < facts.sections[i].rawSize)
            text = i;
    // If both were the same section, the operand -1 and the choice by position would give equal
    // answers and the checks below could not tell them apart.
    ASSERT_NE(last, text);
    const auto& s2 = facts.sections[1];
    const auto& lastSection = facts.sections[last];
    // The first operand picks the place: 0 the section's header row, 1 its raw start, 2 its raw
    // end. The second is a section number counted from 1, so 2 stands for `sections[1]`.
    EXPECT_EQ(s2.headerOffset, PositionAfter("401 u8:0 u8:2\n", 0, 0x40));
    EXPECT_EQ(s2.rawOffset, PositionAfter("401 u8:1 u8:2\n", 0, 0x40));
    EXPECT_EQ(s2.rawOffset + s2.rawSize, PositionAfter("401 u8:2 u8:2\n", 0, 0x40));
    EXPECT_EQ(lastSection.rawOffset, PositionAfter("401 u8:1 imm:-1\n", facts.entry, 0x40));
    EXPECT_EQ(facts.sections[text].rawOffset, PositionAfter("401 u8:1\n", facts.entry, 0x40)) << "0: the section holding the position";
    EXPECT_EQ(0, PositionAfter("401 u8:1 u8:99\n", facts.entry, 0x40)) << "no such section";
    EXPECT_EQ(facts.entry, PositionAfter("401 u8:7 u8:1\n", facts.entry, 0x40)) << "other kinds change nothing";
    EXPECT_EQ(-1, PositionAfter("401\n", facts.entry, 0x40)) << "no kind byte";
}

TEST_F(AnalyserPE, SectionTestsAgainstPefile) {
    // The zero-based index of the section holding the entry. The rows below add 1 because the
    // opcodes number sections from 1, and add 2 to name the section after it.
    const u32 text = [&] {
        for (u32 i = 0; i < facts.sections.size(); ++i)
            if (facts.entry >= facts.sections[i].rawOffset && facts.entry - facts.sections[i].rawOffset < facts.sections[i].rawSize) return i;
        return 0u;
    }();
    const auto& t = facts.sections[text];
    // 474: skip unless the position is in the chosen section.
    EXPECT_EQ(static_cast<long long>(facts.entry), Register63(SetPosition(facts.entry) + "474 u8:" + std::to_string(text + 1) + "\n219 u8:63\n", 0x40));
    EXPECT_EQ(-1, Register63(SetPosition(facts.entry) + "474 u8:" + std::to_string(text + 2) + "\n219 u8:63\n", 0x40));
    EXPECT_EQ(-1, Register63(SetPosition(0) + "474 u8:1\n219 u8:63\n", 0x40)) << "the headers lie in no section";
    // 448 stops (2) when the test holds; the next instruction shows it did not.
    auto stops = [&](const std::string& row, u64 at) { return PositionAfter(row, at, 0x40) == -1; };
    // These are the execute and write bits of the PE section characteristics. Tests 0 and 1 of
    // opcode 448 hold when the bit is missing, hence the negations below.
    bool executable = t.characteristics & 0x20000000, writable = t.characteristics & 0x80000000;
    EXPECT_EQ(!executable, stops("448 u8:0 u8:" + std::to_string(text + 1) + "\n", 0));
    EXPECT_EQ(!writable, stops("448 u8:1 u8:" + std::to_string(text + 1) + "\n", 0));
    EXPECT_TRUE(stops("448 u8:0 u8:99\n", 0)) << "no section resolves";
    EXPECT_TRUE(stops("448 u8:2 u8:" + std::to_string(text + 2) + "\n", facts.entry)) << "held by another section";
    EXPECT_FALSE(stops("448 u8:2 u8:" + std::to_string(text + 1) + "\n", facts.entry));
    EXPECT_FALSE(stops("448 u8:2 u8:1\n", 0)) << "no section holds the headers";
    // Test 3 takes the last section and holds when its raw size is below the operand. One more
    // than the size stops the program, the size itself does not.
    const u32 lastRaw = facts.sections.back().rawSize;
    EXPECT_TRUE(stops("448 u8:3 u32:" + std::to_string(lastRaw + 1) + "\n", 0));
    EXPECT_FALSE(stops("448 u8:3 u32:" + std::to_string(lastRaw) + "\n", 0));
    EXPECT_FALSE(stops("448 u8:9\n", 0));
    // 449: stop when the distance to the section's raw end lies outside [low, limit).
    const u32 d = t.rawOffset + t.rawSize - facts.entry;
    // Runs 449 at the entry, whose distance to the raw end is d. The calls below probe both edges:
    // [d, d + 1) contains d, a lower bound of d + 1 is too high, and an upper bound of d already
    // excludes it.
    auto distance = [&](u32 low, u32 limit) {
        return stops("449 u32:" + std::to_string(low) + " u32:" + std::to_string(limit) + "\n", facts.entry);
    };
    EXPECT_FALSE(distance(d, d + 1));
    EXPECT_TRUE(distance(d + 1, d + 10));
    EXPECT_TRUE(distance(0, d));
    EXPECT_TRUE(stops("449 u32:0 u32:1\n", 0)) << "outside every section";
    // The opcode needs two 32-bit numbers. Three bytes are not enough, so it fails, which looks
    // the same from here as a stop.
    EXPECT_EQ(-1, PositionAfter("449 u8:1 u8:2 u8:3\n", 0, 0x40)) << "short operand";
}

TEST_F(AnalyserOps, SectionTestsWithoutSections) {
    // A PE without sections: test 3 answers false; the section tests never
    // stop on a PE handler that has none.
    TestPEHandler pe;
    TestTypeIdentify types;
    // 0x50 joins the bits 0x10 and 0x40, the MZ and PE types. The handler double supplies no
    // sections.
    types.mask = 0x50;
    types.pe = &pe;
    host.SetIdentifiedObject(std::vector<u8>(64, 0x90), &types);
    ASSERT_TRUE(host.AttachAll());
    // Even the largest possible operand does not stop the program, because there is no last
    // section whose size could fall below it.
    EXPECT_EQ(0x10, PositionAfter("448 u8:3 u32:0xFFFFFFFF\n", 0x10, 0x40));
    EXPECT_EQ(-1, PositionAfter("448 u8:0\n", 0x10, 0x40)) << "no section resolves";
    EXPECT_EQ(-1, Register63(SetPosition(0x10) + "474 u8:1\n219 u8:63\n", 0x40)) << "skips: the 219 after it is not run";
    // Without a PE handler the section opcodes neither stop nor move.
    ASSERT_TRUE(Attach(std::vector<u8>(64, 0x90), 0x4));
    // The three rows run in one program, so the unchanged position proves that none of them
    // stopped it and that 401 did not move.
    EXPECT_EQ(0x10, PositionAfter("448 u8:0\n449 u32:5 u32:6\n401 u8:1 u8:1\n", 0x10, 0x4));
}

// A PE handler whose resource directory lies at a given offset.
class ResourcePE : public TestPEHandler {
public:
    // Index 2 is the resource entry of the PE data directories; the other indexes report nothing.
    u32 GetDirectorySize(u32 index) override { return index == 2 ? 0x100 : 0; }
    u32 GetDirectoryRVA(u32 index) override { return index == 2 ? 0x2000 : 0; }
    u64 GetImageBase() override { return 0x400000; }
    // Maps a single address, image base 0x400000 plus directory address 0x2000. Any other address
    // yields 0, so the test also fails if the base is not added before the lookup.
    u32 VAToOffset(u32 va) override { return va == 0x402000 ? offset : 0; }
    u32 offset = 0;
};

TEST_F(AnalyserOps, ResourceSignatureOnlyForAValidDirectory) {
    // A one-entry directory at 0x40 of the object, or garbage at its end.
    std::vector<u8> content(0x100, 0);
    // The low byte of the id count at offset 14 of the header. The single entry points straight at
    // a data entry without lower directories, so the walk yields a count word, an id and a size: 3
    // values.
    content[0x40 + 14] = 1;              // one id entry
    content[0x40 + 16] = 5;              // id 5
    content[0x40 + 20] = 0x60;           // data entry at 0x60 of the directory
    content[0x40 + 0x60 + 4] = 0x34;     // size 0x1234
    content[0x40 + 0x60 + 5] = 0x12;
    ResourcePE pe;
    TestTypeIdentify types;
    types.mask = 0x50;
    types.pe = &pe;
    // Three outcomes in turn: a usable directory at 0x40, one at 0xF8 with 8 of the 0x100 bytes
    // left, too few for a 16-byte header, and 0 for an address that does not map.
    for (u32 offset : {0x40u, 0xF8u, 0u}) {
        pe.offset = offset;
        FileBufferPlus* record = host.SetIdentifiedObject(content, &types);
        CVirtranState state;
        CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
        ASSERT_FALSE(analyser.Error().IsSet());
        u8* data = nullptr;
        u32 length = 0;
        // The buffer can be fetched in all three rounds. Without a signature its bytes stay zero,
        // so success here does not show that a record exists.
        ASSERT_TRUE(state.buffers.GetBufferData(VM_BUFFER_RESOURCE_FIRST, &data, &length));
        if (offset == 0x40) {
            ASSERT_NE(nullptr, analyser.Resources());
            EXPECT_EQ(3, analyser.Resources()->Count());
            EXPECT_EQ(0x10, data[0]);
            EXPECT_EQ(0x34, data[4]);
            EXPECT_TRUE(analyser.CompareResourceSignature(data));
        } else {
            // 8 bytes left, or no offset: nothing is made or registered.
            EXPECT_EQ(nullptr, analyser.Resources()) << offset;
            EXPECT_EQ(0, data[0]) << offset;
            EXPECT_FALSE(analyser.CompareResourceSignature(data));
        }
    }
}

TEST_F(AnalyserOps, PEMaskWithoutAHandlerGivesNoAnalyser) {
    host.SetObject(std::vector<u8>(64, 0), 0x40);
    // The result is not checked, because the error recorded in the host is what this test is
    // about.
    host.AttachAll();
    EXPECT_TRUE(host.ErrorSet());
    EXPECT_EQ(12u, host.ErrorCode());
}

// Region conversions run on the analyser directly: a region is loaded by
// hand.
class PEDouble : public TestPEHandler {
public:
    // Offsets and addresses differ by the image base and by another 0x10. The extra shift makes a
    // file offset differ from a relative address, so a conversion that mixes up the two gives a
    // wrong number.
    u64 GetImageBase() override { return 0x400000; }
    u32 VAToOffset(u32 va) override { return va - 0x400000 + 0x10; }
    u32 OffsetToVA(u32 offset) override { return offset + 0x400000 - 0x10; }
};

class ELFDouble : public TestELFHandler {
public:
    // A plain shift by the load address, with no separate image base. That leaves only the two
    // conversions between offset and address for ELF objects.
    u32 AddressToOffset(u32 address) override { return address - 0x8048000; }
    u32 OffsetToAddress(u32 offset) override { return offset + 0x8048000; }
};

TEST_F(AnalyserOps, ConvertRegionDwordKinds) {
    PEDouble pe;
    ELFDouble elf;
    TestTypeIdentify types;
    std::vector<u8> content(256);
    for (u32 i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i);
    // With the PE double, kind 2 takes offset 0x20 to address 0x400010 and then to 0x10 by
    // removing the base. Kind 3 takes 0x1000 to address 0x401000 and then to offset 0x1010. Kinds
    // 6 and 7 only swap bytes and need no handler. A failed conversion must leave the dword as it
    // was.
    struct Case {
        u32 mask;
        u8 kind;
        u32 x;
        bool ok;
        u32 expected;  // the dword at the position afterwards
    } cases[] = {
        {0x50, 0, 0x00401234, true, 0x1234},
        {0x50, 1, 0x1234, true, 0x401234},
        {0x50, 2, 0x20, true, 0x10},
        {0x50, 3, 0x1000, true, 0x1010},
        {0x50, 4, 0x20, true, 0x400010},
        {0x50, 5, 0x400020, true, 0x30},
        {0x10004, 4, 0x20, true, 0x8048020},
        {0x10004, 5, 0x8048020, true, 0x20},
        {0x10004, 0, 0x20, false, 0x20},
        {0x4, 4, 0x20, false, 0x20},
        {0x4, 6, 0x11223344, true, 0x11224433},  // only two bytes change
        {0x4, 7, 0x11223344, true, 0x44332211},
        {0x50, 8, 0x11223344, false, 0x11223344},
    };
    for (const Case& c : cases) {
        types.mask = c.mask;
        types.pe = (c.mask & 0x40) ? &pe : nullptr;
        FileBufferPlus* record = host.SetIdentifiedObject(content, &types);
        // The type double does not supply an ELF handler here, so the record gets it directly,
        // before the analyser is built.
        record->elfHandler = (c.mask & 0x10000) ? &elf : nullptr;
        CVirtranState state;
        CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
        ASSERT_FALSE(analyser.Error().IsSet());
        // Checked before anything is loaded: even the plain byte swap needs a region to work on.
        EXPECT_FALSE(analyser.ConvertRegionDword(0x40, 7)) << "no region";
        RegionState region = {0};
        RegionRequest request = {0, 16};
        // Loads 16 bytes from file offset 0x40. The length is then copied into the record by hand,
        // because this test does not go through the opcode that would normally load a region.
        ASSERT_TRUE(record->LoadRegion(&region, &request, 0x40));
        record->regionLength = region.regionLength;
        // Four bytes into the region is position 0x44 in the file, the position passed to the
        // conversion below.
        u8* at = record->region.Own() + 4;
        memcpy(at, &c.x, 4);
        EXPECT_EQ(c.ok, analyser.ConvertRegionDword(0x44, c.kind)) << "kind " << int(c.kind) << " mask " << c.mask;
        u32 after = 0;
        memcpy(&after, at, 4);
        EXPECT_EQ(c.expected, after) << "kind " << int(c.kind);
        // The object was filled with its own offsets, so the byte at 0x48 must still be 0x48 if
        // the write stayed within four bytes.
        EXPECT_EQ(0x48, at[4]) << "the byte after the dword";
        EXPECT_FALSE(analyser.ConvertRegionDword(0x4D, 7)) << "three bytes left";
        // The region covers 0x40 up to 0x50, so 0x4C is the last position with a whole dword
        // behind it.
        EXPECT_TRUE(analyser.ConvertRegionDword(0x4C, 7)) << "four bytes left";
        EXPECT_FALSE(analyser.ConvertRegionDword(0x3F, 7)) << "before the region";
    }
}

TEST_F(AnalyserOps, ConvertRegionDwordOpcodeWithoutARegionFails) {
    ASSERT_TRUE(Attach(std::vector<u8>(64, 1), 0x4));
    // The first row has a valid kind but no loaded region, the second lacks the kind byte as well.
    EXPECT_EQ(-1, PositionAfter("476 u8:7\n", 0, 0x4));
    EXPECT_EQ(-1, PositionAfter("476\n", 0, 0x4));
}

TEST_F(AnalyserOps, TypeClassSamples) {
    TestSamplingDatabase sampling;
    // Gives the tables 11 rows and 4 columns, as the two size checks below confirm. Valid rows are
    // therefore 0 to 10 and valid columns 0 to 3.
    sampling.Set(11, 4, 1);
    // Reference counted, hence created with new and given back with Release. The inner block makes
    // the record go away first.
    MemoryScanObject* object = new MemoryScanObject(std::vector<u8>(64, 0), "x");
    {
        FileBufferPlus record(object->Itf(), nullptr, nullptr, host.engine.Build(), &host.engine.services, &sampling,
                              false);
        ASSERT_EQ(11u, record.SampleTableRows());
        ASSERT_EQ(4u, record.SampleTableColumns());
        // 0x50 sets the MZ and the PE bit, so rows 1 and 3 both apply to this record. Only row 3
        // is filled.
        record.typeCode = 0x50;
        record.flagRows[3][2] = 1;  // row 3: PE
        // 0xFFFE is -2 when read as a signed 16-bit number, the value the instructions below ask
        // for.
        record.sampleRows[3][2] = 0xFFFE;
        CVirtranState state;
        CVirtranFileAnalyser analyser(&record, host.engine.Build(), 0, &state);
        auto test = [&](u8 column, u32 mask, i16 value, u8 length = 7) {
            // The instruction is laid out as opcode byte, length, column, 32-bit mask and 16-bit
            // value. The operands take 1 + 4 + 2 = 7 bytes, so a stated length of 6 must be
            // refused.
            u8 instruction[9] = {0x93, length, column};
            memcpy(instruction + 3, &mask, 4);
            memcpy(instruction + 7, &value, 2);
            return analyser.TestTypeClassSample(instruction);
        };
        EXPECT_TRUE(test(2, 0x40, -2));
        EXPECT_TRUE(test(2, 0xFFFFFFFF, -2)) << "row 1 (MZ) misses, row 3 (PE) hits";
        EXPECT_FALSE(test(2, 0x10, -2)) << "row 1 only";
        EXPECT_FALSE(test(2, 0x8, -2)) << "only a bit without a row";
        EXPECT_FALSE(test(2, 0x40, -3));
        EXPECT_FALSE(test(3, 0x40, 0)) << "presence word clear";
        EXPECT_FALSE(test(4, 0x40, 0)) << "column outside the table";
        EXPECT_FALSE(test(2, 0x40, -2, 6)) << "short instruction";
        EXPECT_FALSE(analyser.TestSampleEntry(2, 11, -2)) << "row outside the table";
        EXPECT_TRUE(analyser.TestSampleEntry(2, 3, -2));
        // The record now has only the bit 0x400000. The mask 0x400040 names two types, but the PE
        // bit no longer applies, so the hit has to come from row 9.
        record.typeCode = 0x400000;
        record.flagRows[9][0] = 1;
        record.sampleRows[9][0] = 7;
        EXPECT_TRUE(test(0, 0x400040, 7)) << "row 9 for 0x400000";
    }
    object->Release();
    // Without tables every test is false.
    host.SetObject(std::vector<u8>(64, 0), 0x50);
    CVirtranState state;
    CVirtranFileAnalyser bare(host.Record(), host.engine.Build(), 0, &state);
    EXPECT_FALSE(bare.TestSampleEntry(0, 0, 0));
}

TEST_F(AnalyserOps, SkipListedBytes) {
    // Longer than the 16384 bytes a single skip covers, so both the limit and a real end of the
    // run can be tested on one object.
    std::vector<u8> content(20000 + 16, 0x90);
    content[20000] = 0xCC;
    content[10] = 0x41;
    host.SetObject(content, 0x4);
    CVirtranState state;
    CVirtranFileAnalyser analyser(host.Record(), host.engine.Build(), 0, &state);
    // The list starts at the second byte with a count, followed by that many byte values. 0x41 is
    // listed because it interrupts the run at offset 10.
    const u8 nops[] = {0xFF, 2, 0x90, 0x41};
    u64 position = 0;
    EXPECT_TRUE(analyser.SkipListedBytes(nops, position));
    // Reaching the limit still counts as success, with the position left where the skip gave up.
    EXPECT_EQ(0x4000u, position) << "gives up after 16384 bytes";
    // Starting 10 bytes before the 0xCC, the skip stops on the first unlisted byte without
    // stepping over it.
    position = 19990;
    EXPECT_TRUE(analyser.SkipListedBytes(nops, position));
    EXPECT_EQ(20000u, position);
    const u8 none[] = {0xFF, 0};
    position = 5;
    EXPECT_TRUE(analyser.SkipListedBytes(none, position));
    EXPECT_EQ(5u, position);
    const u8 all[] = {0xFF, 3, 0x90, 0x41, 0xCC};
    // With 0xCC listed too, nothing ends the run before the file does. The call then fails, yet
    // the position has moved to the end of the 20016 bytes.
    position = 19999;
    EXPECT_FALSE(analyser.SkipListedBytes(all, position)) << "the end of the file";
    EXPECT_EQ(content.size(), position);
    EXPECT_FALSE(analyser.SkipListedBytes(all, position)) << "outside the file";
    // The masked comparison of no bytes holds even past the end.
    const u8 empty[] = {0xA5, 0};
    EXPECT_TRUE(analyser.CompareMaskedBytes(empty, content.size() + 100));
}

// SWF walks against the Python tag reader.
struct SWFItem {
    // 'T' marks a tag and 'A' an action. An action stands after the tag that contains it, an order
    // the tests below depend on.
    char kind;
    u32 code;
    u64 start, dataStart, dataEnd;
};

std::vector<SWFItem> WalkWithPython(const std::string& path) {
    std::string out;
    std::vector<SWFItem> items;
    if (!RunTool(PythonCommand() + " '" + ToolPath("swf_walk.py") + "' walk '" + path + "'", &out)) return items;
    for (const auto& line : Lines(out)) {
        // Other kinds of rows and rows with fewer than five words are ignored. An empty result
        // therefore means that the script failed or found nothing.
        if (line.size() < 5 || (line[0] != "T" && line[0] != "A")) continue;
        items.push_back({line[0][0], static_cast<u32>(std::stoul(line[1])), std::stoull(line[2]), std::stoull(line[3]),
                         std::stoull(line[4])});
    }
    return items;
}

TEST_F(AnalyserOps, SWFWalksMatchTheTagReader) {
    SKIP_WITHOUT_FIXTURES();
    Identifier identifier(host);
    for (const char* name : {"swf4opcode.swf", "version4-global.swf", "button-hittest-5.swf", "function2.swf"}) {
        const std::string path = FixturePath(std::string("swf/") + name);
        std::vector<u8> movie = ReadAll(path);
        std::vector<SWFItem> expected = WalkWithPython(path);
        // A movie that cannot be read, or that the script cannot follow, is passed over without a
        // failure.
        if (movie.empty() || expected.empty()) continue;
        FileBufferPlus* record = host.SetIdentifiedObject(movie, identifier.types);
        ASSERT_TRUE(record->typeCode & 0x4000) << name;
        CVirtranState state;
        CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
        ASSERT_TRUE(analyser.RewindSWF());
        // 469 [2] = 0 from position 0, then from each tag's end: every tag.
        std::vector<SWFItem> tags;
        u64 position = 0;
        // The bound ends the test if a walk stopped advancing; normally the loop ends when no tag
        // is found or at the end of the file.
        for (int guard = 0; guard < 10000; ++guard) {
            // The first byte is the low byte of the opcode, 469 - 256 = 213; 210 and 212 below
            // stand for 466 and 468 in the same way. Next come the operand length and the operand,
            // where 0 asks for tags.
            const u8 step[] = {213, 1, 0};
            // Starts at a value that is neither 0 nor 1, so the result can only come from the walk
            // writing it.
            u32 found = 7;
            ASSERT_TRUE(analyser.WalkSWF(step, found, position));
            if (!found) break;
            // A hit leaves the end in marker 1, the code in marker 2 and the start in marker 3,
            // while `position` moves to the data.
            tags.push_back({'T', static_cast<u32>(state.markers[2]), state.markers[3], position, state.markers[1]});
            // The markers were changed directly, so their register group has to be flagged; this
            // checks that the flags are set after each hit.
            EXPECT_EQ(VM_GROUP_0_7, state.dirtyGroups & VM_GROUP_0_7);
            position = state.markers[1];
            if (position >= movie.size()) break;
        }
        std::vector<SWFItem> expectedTags;
        for (const SWFItem& item : expected)
            if (item.kind == 'T') expectedTags.push_back(item);
        ASSERT_EQ(expectedTags.size(), tags.size()) << name;
        for (size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(expectedTags[i].code, tags[i].code) << name << " tag " << i;
            EXPECT_EQ(expectedTags[i].start, tags[i].start) << name << " tag " << i;
            EXPECT_EQ(expectedTags[i].dataStart, tags[i].dataStart) << name << " tag " << i;
            // A tag can state a length that runs past the file. The walk cuts the end off at the
            // file size, so the expected value is cut in the same way.
            EXPECT_EQ(std::min<u64>(expectedTags[i].dataEnd, movie.size()), tags[i].dataEnd) << name << " tag " << i;
        }
        // 466 with a code list finds the first action tag (12), then 468
        // with no list gives its actions in order.
        ASSERT_TRUE(analyser.RewindSWF());
        // Four operand bytes hold two 16-bit tag codes, 12 and 59, low byte first. Either one may
        // match.
        const u8 doAction[] = {210, 4, 12, 0, 59, 0};
        u32 found = 0;
        position = 0;
        ASSERT_TRUE(analyser.WalkSWF(doAction, found, position));
        auto firstAction = std::find_if(expected.begin(), expected.end(), [](const SWFItem& i) { return i.kind == 'T' && (i.code == 12 || i.code == 59); });
        // In a movie without such a tag the walk itself still succeeds and only reports 0, so
        // there are no actions to compare.
        if (firstAction == expected.end()) {
            EXPECT_EQ(0u, found);
            continue;
        }
        ASSERT_EQ(1u, found) << name;
        EXPECT_EQ(firstAction->dataStart, position);
        // Length 0 means no code list, so any action matches. The walk keeps its own place between
        // calls, which is why nothing is passed back from the markers here.
        const u8 anyAction[] = {212, 0};
        size_t k = 0;
        // The actions of the tag follow it directly in the list, so the next 'T' row ends the
        // comparison.
        for (auto it = firstAction + 1; it != expected.end() && it->kind == 'A'; ++it, ++k) {
            ASSERT_TRUE(analyser.WalkSWF(anyAction, found, position));
            ASSERT_EQ(1u, found) << name << " action " << k;
            EXPECT_EQ(it->code, state.markers[2]) << name << " action " << k;
            EXPECT_EQ(it->start, state.markers[3]) << name << " action " << k;
            EXPECT_EQ(it->dataStart, position) << name << " action " << k;
        }
    }
}

TEST_F(AnalyserOps, SWFABCSectionsAndActionSteps) {
    TempDir dir;
    // Lets the script write its sample movies into the directory; the empty name leaves a path
    // ending in a slash.
    if (!RunTool(PythonCommand() + " '" + ToolPath("swf_walk.py") + "' make '" + dir.File("") + "'")) GTEST_SKIP() << "no writer";
    const std::string path = dir.File("abc.swf");
    std::string out;
    ASSERT_TRUE(RunTool(PythonCommand() + " '" + ToolPath("swf_walk.py") + "' walk '" + path + "'", &out));
    // Maps a section number to its start and end. Only the first row for a number is kept, so a
    // later block with the same section does not replace it.
    std::map<u32, std::pair<u64, u64>> sections;
    for (const auto& line : Lines(out))
        if (line[0] == "S" && line.size() >= 4 && !sections.count(std::stoul(line[1])))
            sections[static_cast<u32>(std::stoul(line[1]))] = {std::stoull(line[2]), std::stoull(line[3])};
    // Fixes the number of sections, so the loop below cannot pass by having nothing to run.
    ASSERT_EQ(2u, sections.size());
    Identifier identifier(host);
    host.SetIdentifiedObject(ReadAll(path), identifier.types);
    ASSERT_TRUE(host.AttachAll());
    // The block is the current tag's: 466 finds the DoABC tag (82) first.
    for (const auto& s : sections) {
        const std::string row = "466 u16:82\n467 u8:" + std::to_string(s.first) + "\n";
        EXPECT_EQ(static_cast<long long>(s.second.first), PositionAfter(row, 0, 0x4)) << row;
        // Register 1 mirrors marker 1, here the end of the section. 218 copies it into the
        // position and 219 copies that into register 63, where the host can see it.
        EXPECT_EQ(static_cast<long long>(s.second.second), Register63(row + "218 u8:1\n219 u8:63\n", 0x4)) << row;
    }
    // 469 [2] = 1 steps through the actions of the current tag: from the
    // tag's data start, then from each action's end.
    const std::string moviePath = FixturePath("swf/function2.swf");
    std::vector<u8> movie = ReadAll(moviePath);
    std::vector<SWFItem> expected = WalkWithPython(moviePath);
    // The fixture is optional. Returning here still counts the section checks above, which a skip
    // would hide.
    if (movie.empty() || expected.empty()) return;
    FileBufferPlus* record = host.SetIdentifiedObject(movie, identifier.types);
    CVirtranState state;
    CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
    ASSERT_TRUE(analyser.RewindSWF());
    const u8 doAction[] = {210, 2, 12, 0};
    u32 found = 0;
    u64 position = 0;
    ASSERT_TRUE(analyser.WalkSWF(doAction, found, position));
    ASSERT_EQ(1u, found);
    // The expected actions are those behind the first tag with code 12, the same tag that the walk
    // above has just made current.
    auto tag = std::find_if(expected.begin(), expected.end(), [](const SWFItem& i) { return i.kind == 'T' && i.code == 12; });
    ASSERT_NE(expected.end(), tag);
    const u8 step[] = {213, 1, 1};
    size_t k = 0;
    for (auto it = tag + 1; it != expected.end() && it->kind == 'A'; ++it, ++k) {
        ASSERT_TRUE(analyser.WalkSWF(step, found, position));
        ASSERT_EQ(1u, found) << "action " << k;
        EXPECT_EQ(it->code, state.markers[2]) << "action " << k;
        EXPECT_EQ(it->dataStart, position) << "action " << k;
        // Unlike 468, opcode 469 searches from the position it is given, so the end of the last
        // action has to be carried forward.
        position = state.markers[1];
    }
    // The loop would also pass without comparing anything, so at least one action is required.
    EXPECT_GT(k, 0u);
    // The operand selects 0 for tags or 1 for actions; 2 is neither and makes the call fail.
    const u8 bad[] = {213, 1, 2};
    EXPECT_FALSE(analyser.WalkSWF(bad, found, position));
}

TEST_F(AnalyserOps, SWFOpcodesThroughPrograms) {
    SKIP_WITHOUT_FIXTURES();
    const std::string path = FixturePath("swf/swf4opcode.swf");
    std::vector<u8> movie = ReadAll(path);
    std::vector<SWFItem> expected = WalkWithPython(path);
    if (movie.empty() || expected.empty()) GTEST_SKIP() << "no movie";
    Identifier identifier(host);
    host.SetIdentifiedObject(movie, identifier.types);
    ASSERT_TRUE(host.AttachAll());
    const u32 mask = 0x4000;
    // 466 for tag 12: the position is its data start, register 2 its code.
    const SWFItem* tag12 = nullptr;
    // Takes the first match only, since a search from position 0 stops at the first tag 12.
    for (const SWFItem& item : expected)
        if (item.kind == 'T' && item.code == 12 && !tag12) tag12 = &item;
    ASSERT_NE(nullptr, tag12);
    EXPECT_EQ(static_cast<long long>(tag12->dataStart), PositionAfter("466 u16:12\n", 0, mask));
    // Register 2 mirrors marker 2, the tag code. It is moved through the position because 219 can
    // store nothing else.
    EXPECT_EQ(12, Register63("466 u16:12\n218 u8:2\n219 u8:63\n", mask));
    // The found flag is the service result, tested by 421 (skip when it differs).
    const std::string found = "431 u8:15 text:\"I\" text:\"G\"\n431 u8:16 text:\"A\" text:\"G\" u8:63\n";
    // The program carries on after a search without a hit; only the service result tells the two
    // cases apart.
    EXPECT_EQ(0, Register63("466 u16:999\n" + found, mask)) << "a missing tag leaves 0 in the service result";
    EXPECT_EQ(1, Register63("466 u16:12\n" + found, mask)) << "a found one leaves 1";
    // On an object that is no movie every walk opcode fails.
    ASSERT_TRUE(Attach(std::vector<u8>(64, 0), 0x4));
    for (const char* row : {"466 u16:12\n", "467 u8:0\n", "468\n", "469 u8:0\n"})
        EXPECT_EQ(-1, PositionAfter(row, 0, 0x4)) << row;
}

TEST_F(AnalyserOps, ELFEntryAgainstReadelf) {
    TempDir dir;
    if (!HaveTool("gcc") || !HaveTool("readelf")) GTEST_SKIP() << "gcc or readelf missing";
    dir.Write("e.c", "int main(void) { return 0; }\n");
    if (!RunTool("gcc -m32 -o '" + dir.File("e") + "' '" + dir.File("e.c") + "'")) GTEST_SKIP() << "no 32-bit gcc";
    std::string header, segments;
    ASSERT_TRUE(RunTool("readelf -hlW '" + dir.File("e") + "'", &header));
    // Entry address to offset through the LOAD segment that holds it.
    u64 entry = 0;
    u64 offset = 0;
    bool mapped = false;
    for (const auto& line : Lines(header)) {
        // The line splits into "Entry", "point", "address:" and the number, so the address is word
        // 3.
        if (line.size() >= 4 && line[0] == "Entry" && line[1] == "point") entry = std::stoull(line[3], nullptr, 16);
        if (line.size() >= 6 && line[0] == "LOAD") {
            // The words of a LOAD row are type, file offset, virtual address, physical address,
            // file size and memory size. Word 3 is passed over.
            u64 fileOffset = std::stoull(line[1], nullptr, 16), vaddr = std::stoull(line[2], nullptr, 16),
                fileSize = std::stoull(line[4], nullptr, 16);
            // Uses the size in the file, not in memory, so the entry must have real bytes behind
            // it before an offset is derived.
            if (entry >= vaddr && entry - vaddr < fileSize) {
                offset = entry - vaddr + fileOffset;
                mapped = true;
            }
        }
    }
    ASSERT_TRUE(mapped);
    Identifier identifier(host);
    FileBufferPlus* record = host.SetIdentifiedObject(ReadAll(dir.File("e")), identifier.types);
    ASSERT_TRUE(record->typeCode & 0x10000);
    // What the entry-point sampler takes from the identifier.
    record->elfHandler = identifier.types->GetELFHandler();
    ASSERT_TRUE(host.AttachAll());
    EXPECT_EQ(static_cast<long long>(offset), PositionAfter("126\n", 0, 0x4));
    // Not an ELF object: 3.
    ASSERT_TRUE(Attach(ReadAll(dir.File("e")), 0x4));
    // The same bytes attached without the ELF type bit must fail, which shows that the opcode goes
    // by the identified type and not by the content.
    EXPECT_EQ(-1, PositionAfter("126\n", 0, 0x4));
}

TEST_F(AnalyserOps, ELFEntryOfTheFixtures) {
    SKIP_WITHOUT_FIXTURES();
    // The corpus's ELF files are hostile: whatever their headers, 126 either
    // moves to the handler's entry or fails, without a crash.
    Identifier identifier(host);
    std::string listing;
    RunTool("ls -1 '" + FixturePath("elf") + "'", &listing);
    for (const auto& line : Lines(listing)) {
        FileBufferPlus* record = host.SetIdentifiedObject(ReadAll(FixturePath("elf/" + line[0])), identifier.types);
        record->elfHandler = identifier.types->GetELFHandler();
        ASSERT_TRUE(host.AttachAll());
        // 0x7FFF is the widest mask Header can pass on, so the program is not tied to a single
        // type.
        long long moved = PositionAfter("126\n", 0, 0x7FFF);
        // Three conditions must hold for a move: a handler, the ELF type bit and an entry offset
        // other than 0. In the remaining cases the opcode has to fail and leave -1.
        if (record->elfHandler && (record->typeCode & 0x10000) && record->elfHandler->GetEntryPointOffset()) {
            EXPECT_EQ(record->elfHandler->GetEntryPointOffset(), moved) << line[0];
        } else {
            EXPECT_EQ(-1, moved) << line[0];
        }
    }
}

// Palm databases from the builder.
bool BuildPalm(const TempDir& dir, const std::string& arguments, std::vector<u8>* out, std::string* listing = nullptr) {
    std::string text;
    // Each `--res` argument gives type, id and size. The script prints one row per resource with
    // type, id and file offset, which the tests use as the expected positions.
    if (!RunTool(PythonCommand() + " '" + ToolPath("palm_db.py") + "' '" + dir.File("p.prc") + "' " + arguments, &text)) return false;
    if (listing) *listing = text;
    *out = ReadAll(dir.File("p.prc"));
    return !out->empty();
}

TEST_F(AnalyserOps, PalmCodeResources) {
    TempDir dir;
    std::vector<u8> prc;
    std::string listing;
    ASSERT_TRUE(BuildPalm(dir, "--res code:0:16 --res data:1:8 --res code:1:32 --res code:2:4", &prc, &listing));
    std::map<std::string, u32> offsets;
    // The key joins type and id, so the row for code resource 1 becomes "code1".
    for (const auto& line : Lines(listing)) offsets[line[0] + line[1]] = static_cast<u32>(std::stoul(line[2]));
    ASSERT_TRUE(Attach(prc, 0x4));
    // 370 has no operand and goes to code resource 1. 430 names the resource with a 16-bit id, so
    // 0 and 2 can be reached and 5 fails because there is none.
    EXPECT_EQ(offsets["code1"], PositionAfter("370\n", 0, 0x4));
    EXPECT_EQ(offsets["code1"], PositionAfter("370\n", 0, 0x4)) << "cached";
    EXPECT_EQ(offsets["code2"], PositionAfter("430 u16:2\n", 0, 0x4));
    EXPECT_EQ(offsets["code0"], PositionAfter("430 u16:0\n", 0, 0x4));
    EXPECT_EQ(-1, PositionAfter("430 u16:5\n", 0, 0x4));
    EXPECT_EQ(-1, PositionAfter("430 u8:1\n", 0, 0x4)) << "short operand";
    // Not a database: false, and it stays so.
    ASSERT_TRUE(Attach(std::vector<u8>(200, 'A'), 0x4));
    EXPECT_EQ(-1, PositionAfter("370\n", 0, 0x4));
    EXPECT_EQ(-1, PositionAfter("430 u16:1\n", 0, 0x4));
}

TEST_F(AnalyserOps, PalmStateIsKeptPerObject) {
    // A file that is no database is examined once.
    host.SetObject(std::vector<u8>(200, 'A'), 0x4);
    u64 reads = 0;
    // Counts the reads that reach the object. The absolute number does not matter; the test only
    // checks whether it grows.
    host.Object()->SetReadHook([&](u64, u64) { ++reads; });
    CVirtranState state;
    CVirtranFileAnalyser analyser(host.Record(), host.engine.Build(), 0, &state);
    u64 offset = 0;
    EXPECT_FALSE(analyser.GetPalmCodeOffset(offset, 1));
    const u64 first = reads;
    EXPECT_FALSE(analyser.GetPalmCodeOffset(offset, 2));
    EXPECT_FALSE(analyser.GetPalmCodeOffset(offset, 1));
    // The failed examination is remembered for the whole object, so asking for another id does not
    // read again either.
    EXPECT_EQ(first, reads) << "no second look at the file";
    // A database without code resource 1: resource 1 is answered from the
    // state, others are looked up.
    TempDir dir;
    std::vector<u8> prc;
    std::string listing;
    ASSERT_TRUE(BuildPalm(dir, "--res code:0:8 --res code:2:8", &prc, &listing));
    host.SetObject(prc, 0x4);
    reads = 0;
    // SetObject brought in a new object, so the hook has to be installed again and the counter
    // starts at 0.
    host.Object()->SetReadHook([&](u64, u64) { ++reads; });
    CVirtranFileAnalyser palm(host.Record(), host.engine.Build(), 0, &state);
    EXPECT_FALSE(palm.GetPalmCodeOffset(offset, 1));
    const u64 examined = reads;
    EXPECT_FALSE(palm.GetPalmCodeOffset(offset, 1));
    EXPECT_EQ(examined, reads);
    EXPECT_TRUE(palm.GetPalmCodeOffset(offset, 2));
    // Row 1 of the listing is the second resource built, code 2, and its word 2 is the offset.
    EXPECT_EQ(std::stoul(Lines(listing)[1][2]), offset);
}

TEST_F(AnalyserOps, PalmDatabaseChecks) {
    TempDir dir;
    struct Case {
        const char* arguments;
        bool ready;
        u32 collected;
    } cases[] = {
        {"--res code:0:4 --res code:1:4 --res code:2:4", true, 3},
        {"--res code:0:4 --attributes 0", false, 0},
        {"--res code:0:4 --type 'ap\\x1fl'", false, 0},
        {"--res code:0:4 --creator 'TES\\x7f'", false, 0},
        {"--res code:0:4 --res code:1:4 --swap-offsets 0", false, 0},
        {"--res code:0:4 --next-list 200", false, 0},
        {"--res data:0:4 --res tAIN:1:4", false, 0},
        {"--res code:1:4 --no-gap", true, 1},
    };
    for (const Case& c : cases) {
        std::vector<u8> prc;
        ASSERT_TRUE(BuildPalm(dir, c.arguments, &prc)) << c.arguments;
        host.SetObject(prc, 0x4);
        PalmResource palm(host.Record());
        EXPECT_EQ(c.ready, palm.IsReady()) << c.arguments;
        // The count is read only from a ready object; a refused one is compared as 0.
        EXPECT_EQ(c.collected, c.ready ? palm.Count() : 0u) << c.arguments;
    }
    // 40 code resources: the first 32 are collected.
    std::string many;
    for (int i = 0; i < 40; ++i) many += " --res code:" + std::to_string(i) + ":2";
    std::vector<u8> prc;
    ASSERT_TRUE(BuildPalm(dir, many, &prc));
    host.SetObject(prc, 0x4);
    PalmResource palm(host.Record());
    ASSERT_TRUE(palm.IsReady());
    EXPECT_EQ(32u, palm.Count());
    EXPECT_NE(0u, palm.GetCodeOffset(31));
    // The resources are numbered 0 to 39, so 31 is the last one collected. Asking for 32 yields 0
    // although the file contains that resource.
    EXPECT_EQ(0u, palm.GetCodeOffset(32));
    // Every truncation is refused or read within bounds.
    for (size_t cut = 0; cut < prc.size(); cut += 7) {
        host.SetObject(std::vector<u8>(prc.begin(), prc.begin() + cut), 0x4);
        PalmResource part(host.Record());
        if (part.IsReady()) {
            // A database header is 72 bytes plus 6 for the head of the resource list, and each
            // list entry takes 10. Being ready therefore needs at least 72 + 6 + 320 = 398 bytes,
            // enough for the 32 entries that are collected.
            EXPECT_GE(cut, 72u + 6 + 10 * 32);
        }
    }
}

TEST_F(AnalyserOps, HostileRowsFail) {
    ASSERT_TRUE(Attach(std::vector<u8>(64, 0x90), 0x4));
    // Each row has missing or too short operands. The section opcodes 401, 448 and 449 pass on
    // such an object when their operands are complete, so these failures come from the operand
    // length.
    for (const char* row : {"209 u8:1\n", "430\n", "401\n", "448\n", "449 u16:1\n", "476\n"})
        EXPECT_EQ(-1, PositionAfter(row, 0, 0x4)) << row;
    // The counterpart with a complete operand: 209 changes only the jump limit and leaves the
    // position alone.
    EXPECT_EQ(0x10, PositionAfter("209 u16:0x6000\n", 0x10, 0x4));
}

}  // namespace analysertest

}  // namespace vm_analyser_test
