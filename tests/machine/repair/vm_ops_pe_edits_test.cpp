// The PE edits of repair programs on copies of a mingw-w64 program: whole
// sections removed, section tails cut, characteristics cleared except where
// a packer or the entry point needs them, the entry point set from each of
// its sources, bytes gathered in the work buffer and the host's external
// repair. Every edited copy is read back by pefile.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/machine/test_external_scanner.h"
#include "host/machine/vm_assembler.h"
#include "host/shell_tools.h"
#include "host/machine/vm_machine_host.h"
#include "host/temp_folder.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/little_endian.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "../type_identifier.h"

namespace vm_ops_pe_edits_test {

using namespace testhost;

namespace peedits {

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

struct Section {
    std::string name;  // up to the first zero byte
    u32 header, raw, rawSize, virtualSize, rva, characteristics;
};

struct Facts {
    u64 base = 0;
    u32 entry = 0, sizeOfImage = 0, alignment = 0;
    u64 fileSize = 0;
    std::vector<Section> sections;
    int Find(const std::string& name) const {
        for (size_t i = 0; i < sections.size(); ++i)
            if (sections[i].name == name) return static_cast<int>(i);
        return -1;
    }
};

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (c == 0) break;
        out += c;
    }
    return out;
}

// A temporary directory for the whole test program, gone at exit.
class Workspace {
public:
    Workspace() {
        std::string name = testhost::TempPath("vm_pe_edits_XXXXXX");
        if (mkdtemp(&name[0])) path = name;
    }
    ~Workspace() {
        if (!path.empty()) RunTool("rm -rf '" + path + "'");
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

Workspace& Dir() {
    static Workspace dir;
    return dir;
}

// pefile's view of each copy; a copy it refuses gets no sections.
std::vector<Facts> ReadAllFacts(const std::vector<std::vector<u8>>& copies) {
    std::vector<Facts> all(copies.size());
    std::string command = PythonCommand() + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/pe_edit_facts.py'";
    for (size_t i = 0; i < copies.size(); ++i) {
        const std::string path = Dir().File("probe" + std::to_string(i) + ".exe");
        if (!WriteFile(path, copies[i].data(), copies[i].size())) return all;
        command += " '" + path + "'";
    }
    std::string out;
    if (!RunTool(command, &out)) return all;
    std::istringstream lines(out);
    std::string kind;
    Facts* facts = nullptr;
    while (lines >> kind) {
        if (kind == "file") {
            size_t index = 0;
            lines >> index;
            facts = index < all.size() ? &all[index] : nullptr;
        } else if (kind == "refused") {
            size_t index = 0;
            lines >> index;
            facts = nullptr;
        } else if (kind == "image" && facts) {
            lines >> facts->base >> facts->entry >> facts->sizeOfImage >> facts->alignment >> facts->fileSize;
        } else if (kind == "section" && facts) {
            Section s;
            std::string hex;
            lines >> hex >> s.header >> s.raw >> s.rawSize >> s.virtualSize >> s.rva >> s.characteristics;
            s.name = FromHex(hex);
            facts->sections.push_back(s);
        }
    }
    return all;
}

bool ReadFacts(const std::vector<u8>& bytes, Facts* facts) {
    *facts = ReadAllFacts({bytes})[0];
    return !facts->sections.empty();
}

// A stripped i686 program with a 4 KiB initialised data section ".mine"
// between the others, built once.
struct Program {
    bool built = false;
    std::vector<u8> image;
    Facts facts;
};

const Program& Built() {
    static Program program;
    static bool tried = false;
    if (tried) return program;
    tried = true;
    if (!HaveTool("i686-w64-mingw32-gcc")) return program;
    const std::string source = Dir().File("p.c");
    const char text[] =
        "__attribute__((section(\".mine\"), used)) int mine[1024] = {1, 2, 3};\n"
        "int main(int c, char** v) { return mine[c & 3] + c; }\n";
    if (!WriteFile(source, text, strlen(text))) return program;
    const std::string exe = Dir().File("p.exe");
    if (!RunTool("i686-w64-mingw32-gcc -s -O1 -o '" + exe + "' '" + source + "'")) return program;
    if (!ReadWholeFile(exe, &program.image)) return program;
    // A VA and an RVA in the DOS stub for the entry-point sources.
    StoreLE32(program.image.data() + 0x40, 0x401234);
    StoreLE32(program.image.data() + 0x44, 0x2345);
    program.built = ReadFacts(program.image, &program.facts) && program.facts.Find(".mine") >= 0 &&
                    program.facts.base == 0x400000;
    return program;
}

using machinetest::Identifier;

struct Repaired {
    u16 result = 0xFFFF;
    std::vector<u32> notes;
    std::vector<u8> bytes;
    u16 outcome = 0;
};

// Runs a repair program over a copy of `image` (identified as a PE unless
// `plainMask` is given, which leaves it without a PE handler).
Repaired RunRepair(const std::vector<u8>& image, const std::string& program, u32 plainMask = 0,
                   TestExternalScanner* scanner = nullptr) {
    Repaired r;
    VmMachineHost host;
    Identifier identifier(host);
    if (!host.Ready()) return r;
    if (plainMask)
        host.SetObject(image, plainMask);
    else
        host.SetIdentifiedObject(image, identifier.types);
    if (!host.AttachAll()) return r;
    if (scanner) host.SetParameter(1, static_cast<IExternalScanner*>(scanner));
    // A repair follows a detection program, which sets the type mask; the
    // host opens the object for writing.
    host.Detect(VmProgram("129 u8:1 u16:0x7FFF u32:0\n5\n"));
    host.Object()->OpenWrite();
    r.result = host.Repair(VmProgram(program));
    r.notes = host.PopRepairNotes();
    r.outcome = host.InfoU16(1);
    r.bytes = host.Object()->Content();
    return r;
}

// Register r = v, through the calculator.
std::string SetRegister(u32 r, u64 v) {
    return "431 u8:15 u8:0x40 text:\"H\" u64:" + std::to_string(v) + "\n431 u8:16 text:\"A\" text:\"H\" u8:" +
           std::to_string(r) + "\n";
}

std::string SetPosition(u64 v) { return SetRegister(5, v) + "218 u8:5\n"; }

u32 AlignUp(u32 value, u32 alignment) { return (value + alignment - 1) / alignment * alignment; }

class PEEdits : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Built().built) GTEST_SKIP() << "mingw-w64 or pefile missing";
        image = Built().image;
        facts = Built().facts;
        mine = facts.Find(".mine");
    }
    // The 1-based selector of section i.
    static std::string Selector(int i) { return std::to_string(i + 1); }
    // The section after `i` in the file (by raw offset), or -1.
    int NextByRaw(int i) const {
        int best = -1;
        for (size_t j = 0; j < facts.sections.size(); ++j)
            if (facts.sections[j].raw > facts.sections[i].raw &&
                (best < 0 || facts.sections[j].raw < facts.sections[best].raw))
                best = static_cast<int>(j);
        return best;
    }
    std::vector<u8> image;
    Facts facts;
    int mine = -1;
};

TEST_F(PEEdits, RemovingTheLastSectionCutsTheFileAndFixesTheImageSize) {
    int last = 0;
    for (size_t i = 1; i < facts.sections.size(); ++i)
        if (facts.sections[i].raw > facts.sections[last].raw) last = static_cast<int>(i);
    Repaired r = RunRepair(image, "5\n392 imm:-1\n447 u32:1\n");
    EXPECT_EQ(0, r.result);
    EXPECT_TRUE(r.notes.empty()) << "392 stops";
    Facts after;
    ASSERT_TRUE(ReadFacts(r.bytes, &after));
    ASSERT_EQ(facts.sections.size() - 1, after.sections.size());
    EXPECT_EQ(-1, after.Find(facts.sections[last].name));
    EXPECT_EQ(facts.sections[last].raw, after.fileSize);
    const Section& top = after.sections.back();
    EXPECT_EQ(AlignUp(top.rva + top.virtualSize, after.alignment), after.sizeOfImage);
    EXPECT_LT(after.sizeOfImage, facts.sizeOfImage);
    // The raw data of the other sections is untouched.
    const u32 firstRaw = after.sections.front().raw;
    ASSERT_LE(firstRaw, r.bytes.size());
    EXPECT_EQ(0, memcmp(image.data() + firstRaw, r.bytes.data() + firstRaw, r.bytes.size() - firstRaw));
}

TEST_F(PEEdits, RemovingAMiddleSectionMovesTheLaterOnesDown) {
    const Section cut = facts.sections[mine];
    const int next = NextByRaw(mine);
    ASSERT_GE(next, 0);
    Repaired r = RunRepair(image, "5\n392 u8:" + Selector(mine) + "\n");
    EXPECT_EQ(0, r.result);
    Facts after;
    ASSERT_TRUE(ReadFacts(r.bytes, &after));
    ASSERT_EQ(facts.sections.size() - 1, after.sections.size());
    EXPECT_EQ(-1, after.Find(".mine"));
    EXPECT_EQ(image.size() - cut.rawSize, r.bytes.size());
    for (const Section& s : facts.sections) {
        if (s.name == ".mine") continue;
        const int now = after.Find(s.name);
        ASSERT_GE(now, 0) << s.name;
        const Section& moved = after.sections[now];
        EXPECT_EQ(s.raw > cut.raw ? s.raw - cut.rawSize : s.raw, moved.raw) << s.name;
        ASSERT_LE(static_cast<u64>(moved.raw) + s.rawSize, r.bytes.size());
        EXPECT_EQ(0, memcmp(image.data() + s.raw, r.bytes.data() + moved.raw, s.rawSize)) << s.name << " data";
        EXPECT_EQ(s.characteristics, moved.characteristics) << s.name;
    }
}

// 393 with no raw cut and a virtual decrement of 16 clears characteristics
// by the mask unless the section's name keeps them.
TEST_F(PEEdits, PackerNamedSectionsKeepTheirCharacteristics) {
    struct Case {
        const char name[9];  // the 8 name bytes
        bool kept;
    } cases[] = {
        {".mine", false},   {".UPX0", false},   {"UPX1", true},     {"upx", true},      {".petite", true},
        {".PETITEx", true}, {".petit", false},  {"pcs", true},      {".WWP32", true},   {".tlsdir", true},
        {".neolit", true},  {".avp-md", true},  {".ficken", true},  {".BJFnt", true},   {"pepack", true},
        {".pklstb", true},  {".data", false},   {".dat", false},    {".data\0x", true}, {".DATA\0y", true},
    };
    const Section& s = facts.sections[mine];
    std::vector<std::vector<u8>> copies;
    for (const Case& c : cases) {
        std::vector<u8> renamed = image;
        memcpy(renamed.data() + s.header, c.name, 8);
        Repaired r = RunRepair(renamed, SetPosition(s.raw) + "393 u8:" + Selector(mine) + " u32:0 u32:16\n");
        EXPECT_EQ(0, r.result) << c.name;
        copies.push_back(r.bytes);
    }
    const std::vector<Facts> all = ReadAllFacts(copies);
    for (size_t i = 0; i < copies.size(); ++i) {
        const Case& c = cases[i];
        const Facts& after = all[i];
        ASSERT_FALSE(after.sections.empty()) << c.name;
        const Section& now = after.sections[mine];
        EXPECT_EQ(c.kept ? s.characteristics : s.characteristics & 0x5FFFFFFE, now.characteristics) << c.name;
        EXPECT_EQ(s.virtualSize - 16, now.virtualSize) << c.name;
        EXPECT_EQ(image.size(), copies[i].size()) << c.name;
    }
    ASSERT_NE(s.characteristics, s.characteristics & 0x5FFFFFFE) << "the mask must show";
}

TEST_F(PEEdits, TheEntrySectionAndTheMaskDecideTheCharacteristics) {
    const int last = static_cast<int>(facts.sections.size()) - 1;
    const Section& top = facts.sections[last];
    const Section& s = facts.sections[mine];
    int text = -1;
    for (size_t i = 0; i < facts.sections.size(); ++i)
        if (facts.entry >= facts.sections[i].rva && facts.entry - facts.sections[i].rva < facts.sections[i].virtualSize)
            text = static_cast<int>(i);
    ASSERT_GE(text, 0);
    ASSERT_NE(last, text);
    ASSERT_GE(top.rawSize, 0x400u);
    struct Case {
        std::string program;
        int section;
        u32 expected;
        u32 cut;  // raw bytes removed
    } cases[] = {
        // The entry point in no section: nothing is cleared.
        {"390 u8:0 u32:0x7FFF0000\n393 u8:" + Selector(mine) + " u32:0 u32:16\n", mine, s.characteristics, 0},
        // The last section holding the entry point keeps them but still
        // loses the range; without the entry point it does not keep them.
        {"390 u8:0 u32:" + std::to_string(top.rva) + "\n393 u8:" + Selector(last) + " u32:0 u32:16\n", last,
         top.characteristics, 0},
        {"390 u8:0 u32:" + std::to_string(top.rva) + "\n" + SetPosition(top.raw + top.rawSize - 0x200) + "393 u8:" +
             Selector(last) + " u32:0x200 u32:16\n",
         last, top.characteristics, 0x200},
        {"393 u8:" + Selector(last) + " u32:0 u32:16\n", last, top.characteristics & 0x5FFFFFFE, 0},
        // An entry section that is not the last one is cleared.
        {"393 u8:" + Selector(text) + " u32:0 u32:16\n", text, facts.sections[text].characteristics & 0x5FFFFFFE, 0},
        // The mask operand: all ones changes nothing, others AND.
        {"393 u8:" + Selector(mine) + " u32:0 u32:16 u32:0xFFFFFFFF\n", mine, s.characteristics, 0},
        {"393 u8:" + Selector(mine) + " u32:0 u32:16 u32:0x7FFFFFFF\n", mine, s.characteristics & 0x7FFFFFFF, 0},
    };
    std::vector<std::vector<u8>> copies;
    for (const Case& c : cases) {
        Repaired r = RunRepair(image, "5\n" + c.program);
        EXPECT_EQ(0, r.result) << c.program;
        copies.push_back(r.bytes);
    }
    const std::vector<Facts> all = ReadAllFacts(copies);
    for (size_t i = 0; i < copies.size(); ++i) {
        const Case& c = cases[i];
        const Facts& after = all[i];
        ASSERT_FALSE(after.sections.empty()) << c.program;
        EXPECT_EQ(c.expected, after.sections[c.section].characteristics) << c.program;
        EXPECT_EQ(image.size() - c.cut, copies[i].size()) << c.program;
        EXPECT_EQ(facts.sections[c.section].rawSize - c.cut, after.sections[c.section].rawSize) << c.program;
        // (The handler's own row of the last section reaches to the image
        // size, so only the others show the plain decrement.)
        if (c.section != last) {
            EXPECT_EQ(facts.sections[c.section].virtualSize - 16, after.sections[c.section].virtualSize) << c.program;
        }
    }
}

TEST_F(PEEdits, CuttingASectionTailKeepsItsHeadAndMovesTheRest) {
    const Section s = facts.sections[mine];
    ASSERT_GE(s.rawSize, 0x800u);
    const u32 cut = 0x200;
    const u32 at = s.raw + s.rawSize - cut;
    struct Case {
        std::string program;
        u16 result;
        bool noted;
    } cases[] = {
        {SetPosition(at) + "393 u8:" + Selector(mine) + " u32:0x200 u32:0x200\n447 u32:1\n", 0, false},
        {SetPosition(at) + "475 u8:" + Selector(mine) + " u32:0x200 u32:0x200\n447 u32:1\n", 1, true},
        // No selector bytes (L = 8): the section holding the position.
        {SetPosition(at) + "475 u32:0x200 u32:0x200\n447 u32:1\n", 1, true},
        // Without a length the cut runs from the second position to the next
        // section, whatever the position.
        {SetPosition(at) + "76\n5\n393 u8:" + Selector(mine) + "\n", 0, false},
    };
    std::vector<std::vector<u8>> copies;
    for (const Case& c : cases) {
        Repaired r = RunRepair(image, c.program);
        EXPECT_EQ(c.result, r.result) << c.program;
        EXPECT_EQ(c.noted, !r.notes.empty()) << c.program;
        copies.push_back(r.bytes);
    }
    const std::vector<Facts> all = ReadAllFacts(copies);
    for (size_t k = 0; k < copies.size(); ++k) {
        const Case& c = cases[k];
        const Facts& after = all[k];
        const std::vector<u8>& bytes = copies[k];
        ASSERT_FALSE(after.sections.empty()) << c.program;
        ASSERT_EQ(facts.sections.size(), after.sections.size());
        ASSERT_EQ(image.size() - cut, bytes.size());
        EXPECT_EQ(s.rawSize - cut, after.sections[mine].rawSize);
        EXPECT_EQ(0, memcmp(image.data() + s.raw, bytes.data() + s.raw, s.rawSize - cut)) << "the head stays";
        for (size_t i = 0; i < facts.sections.size(); ++i) {
            const Section& was = facts.sections[i];
            if (was.raw <= s.raw) continue;
            EXPECT_EQ(was.raw - cut, after.sections[i].raw) << was.name;
            EXPECT_EQ(0, memcmp(image.data() + was.raw, bytes.data() + was.raw - cut, was.rawSize)) << was.name;
        }
    }
}

TEST_F(PEEdits, EntryPointFromEverySource) {
    // Register 7 and W are set by the program; the stub holds the VA
    // 0x401234 at 0x40 and the RVA 0x2345 at 0x44; ImageBase is 0x400000.
    const u32 atZero = LoadLE32(image.data());
    struct Case {
        std::string program;
        u32 entry;
    } cases[] = {
        {"390 u8:0 u32:0x1500\n", 0x1500},
        {"390 u8:0 imm:0x80\n", 0x80},
        {"5\n390 u8:1 u8:0x40\n", 0x1234},
        {SetPosition(0x40) + "390 u8:2 u8:4\n", 0x2345},
        {"432 maskedhex:11111111\n433 maskedhex:00200000\n390 u8:3 u8:4\n", 0x2000},
        {"432 maskedhex:11111111\n432 maskedhex:00300000\n390 u8:3 u8:0\n", 0x3000},
        {"390 u8:3 u16:8188\n", 0},
        {"390 u8:4 u16:0x100\n", 0x100 + atZero - 0x400000},
        {SetRegister(7, 0x401777) + "390 u8:5 u8:7\n", 0x1777},
        {SetRegister(7, 0x40) + "390 u8:6 u8:7\n", 0x1234},
    };
    std::vector<std::vector<u8>> copies;
    for (const Case& c : cases) {
        Repaired r = RunRepair(image, c.program + "447 u32:1\n");
        EXPECT_EQ(1, r.result) << c.program;
        EXPECT_EQ(std::vector<u32>{1}, r.notes) << c.program;
        copies.push_back(r.bytes);
    }
    const std::vector<Facts> all = ReadAllFacts(copies);
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_FALSE(all[i].sections.empty()) << cases[i].program;
        EXPECT_EQ(cases[i].entry, all[i].entry) << cases[i].program;
    }
}

TEST_F(PEEdits, HostileRowsFailWithoutTouchingTheFile) {
    const char* rows[] = {
        "390\n",                             // no source byte
        "390 u8:7 u8:0\n",                   // no such source
        "390 u8:5 u16:256\n",                // register above 255
        "390 u8:6 u16:300\n",
        "390 u8:5 u8:9\n",                   // unset register
        "390 u8:6 u8:9\n",
        "390 u8:3 u16:8189\n",               // past the work buffer
        "390 u8:3 imm:-1\n",
        "5\n390 u8:1 u32:0x7FFFFFF0\n",      // past the end of the object
        "392 u8:99\n",                       // no such section
        "393 u8:99 u32:0 u32:16\n",
        "475 u8:0x50 u32:0x200 u32:0\n",
    };
    for (const char* row : rows) {
        Repaired r = RunRepair(image, std::string("5\n447 u32:9\n") + row + "447 u32:1\n");
        EXPECT_EQ(1, r.result) << row;
        EXPECT_EQ(std::vector<u32>{9}, r.notes) << row << ": the run reaches the row and stops there";
        EXPECT_EQ(0, r.outcome) << row;
        EXPECT_TRUE(r.bytes == image) << row;
    }
    // A register holding a position past the end, and a position past the
    // end for the section edits.
    for (const std::string& program :
         {SetRegister(7, image.size() - 2) + "447 u32:9\n390 u8:6 u8:7\n",
          SetPosition(image.size() + 1) + "447 u32:9\n392 u8:1\n",
          SetPosition(image.size() + 1) + "447 u32:9\n475 u8:1 u32:0 u32:16\n"}) {
        Repaired r = RunRepair(image, program + "447 u32:1\n");
        EXPECT_EQ(std::vector<u32>{9}, r.notes) << program;
        EXPECT_TRUE(r.bytes == image) << program;
    }
    // Without a PE handler every edit fails.
    for (const char* row : {"390 u8:0 u8:1\n", "392 u8:1\n", "393 u8:1 u32:0 u32:16\n", "475 u8:1 u32:0 u32:16\n"}) {
        Repaired r = RunRepair(image, std::string("5\n447 u32:9\n") + row + "447 u32:1\n", 0x4);
        EXPECT_EQ(1, r.result) << row;
        EXPECT_EQ(std::vector<u32>{9}, r.notes) << row;
        EXPECT_TRUE(r.bytes == image) << row;
    }
}

TEST_F(PEEdits, TheWorkBufferTakesAppendsUpToItsEnd) {
    // 32 appends of 255 bytes and one of 32 fill the 8192 bytes exactly;
    // the last dword is then the entry point, and one byte more fails.
    const std::string block(510, 'A');  // 255 bytes 0xAA, masked 0x96
    std::string program = "432 maskedhex:" + block + "\n";
    for (int i = 0; i < 31; ++i) program += "433 maskedhex:" + block + "\n";
    program += "433 maskedhex:" + std::string(56, '0') + "78563412\n";
    program += "390 u8:3 u16:8188\n447 u32:1\n433 maskedhex:00\n447 u32:2\n";
    Repaired r = RunRepair(image, program);
    EXPECT_EQ(std::vector<u32>{1}, r.notes);
    Facts after;
    ASSERT_TRUE(ReadFacts(r.bytes, &after));
    EXPECT_EQ(0x12345678u, after.entry);
}

TEST_F(PEEdits, ImageSizeRecomputedThroughTheHandler) {
    std::vector<u8> wrong = image;
    const u32 peHeader = LoadLE32(image.data() + 0x3C);
    StoreLE32(wrong.data() + peHeader + 24 + 56, 0x00FFF000);
    VmMachineHost host;
    Identifier identifier(host);
    FileBufferPlus* record = host.SetIdentifiedObject(wrong, identifier.types);
    host.Object()->OpenWrite();
    CVirtranState state;
    {
        CVirtranFileAnalyser analyser(record, host.engine.Build(), 0, &state);
        EXPECT_EQ(1, analyser.UpdatePEImageSize());
    }
    Facts after;
    ASSERT_TRUE(ReadFacts(host.Object()->Content(), &after));
    EXPECT_EQ(facts.sizeOfImage, after.sizeOfImage);
    FileBufferPlus* plain = host.SetObject(image, 0x4);
    CVirtranFileAnalyser analyser(plain, host.engine.Build(), 0, &state);
    EXPECT_EQ(0, analyser.UpdatePEImageSize()) << "no PE handler";
}

TEST(PEEditsExternal, ExternalRepairAnswersOneOrFails) {
    const std::vector<u8> content(64, 0x90);
    TestExternalScanner scanner;
    for (u32 answer : {1u, 0u, 2u}) {
        scanner.answer = answer;
        Repaired r = RunRepair(content, "122\n447 u32:1\n", 0x4, &scanner);
        EXPECT_EQ(answer == 1, !r.notes.empty()) << answer;
    }
    Repaired r = RunRepair(content, "122\n447 u32:1\n", 0x4);
    EXPECT_TRUE(r.notes.empty()) << "no scanner";
}

}  // namespace peedits

}  // namespace vm_ops_pe_edits_test
