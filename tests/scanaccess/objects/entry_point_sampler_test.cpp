/*
 * Checks how a record finds the entry point of a scanned object and samples 16-bit words from the
 * head and from the blocks reached by following jumps and calls. The sampler tests set the
 * database tables and `types.mask`, build a record with Make, run an analysis and compare
 * `flagRows` and `sampleRows`, often through CheckTables, with offsets worked out independently.
 * Those offsets come from nasm listings, hand-written bytes, python3's reading of real executables
 * or disk images made with system tools. A missing tool skips the test that needs it. The disk
 * tests reuse the tables but serve sectors through a disk double.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/machine/test_disk.h"
#include "host/machine/test_documents.h"
#include "host/temp_folder.h"
#include "record_fixture.h"

namespace entry_point_sampler_test {

namespace {

using recordtest::ObjectPtr;
using recordtest::RecordTest;
using testhost::MemoryScanObject;

// A scratch folder for generated inputs, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = testhost::TempPath("scancore_sampler_XXXXXX");
        if (mkdtemp(&name[0])) m_path = name;
    }
    ~ScratchDir() {
        if (!m_path.empty()) Run("rm -rf '" + m_path + "'");
    }
    const std::string& Path() const { return m_path; }
    static bool Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

private:
    std::string m_path;
};

bool ToolPresent(const char* tool) { return ScratchDir::Run(std::string("command -v ") + tool); }

std::vector<u8> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    testhost::ReadWholeFile(path, &bytes);
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// Assembles `source` with nasm -f bin; the listing gives the file offset of
// every label that starts an instruction line ("name: insn").
struct Assembled {
    std::vector<u8> bytes;
    std::map<std::string, u64> labels;
};

// When nasm fails the result is empty, which callers check before using it. The scratch folder
// goes on return, so the files are read into memory first.
Assembled Assemble(const std::string& source) {
    Assembled out;
    ScratchDir dir;
    std::string asmPath = dir.Path() + "/s.asm", bin = dir.Path() + "/s.bin", list = dir.Path() + "/s.lst";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nasm opens it.
    std::ofstream(asmPath) << source;
    if (!ScratchDir::Run("nasm -f bin -o " + bin + " -l " + list + " " + asmPath)) return out;
    out.bytes = ReadFile(bin);
    std::ifstream listing(list);
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string number, offset, hex, label;
        // A listing line reads like `2 00000000 E94000 start: jmp near L1`. Lines with fewer
        // fields, or whose fourth field does not end in a colon, carry no label to record and are
        // skipped.
        if (!(fields >> number >> offset >> hex >> label)) continue;
        if (label.size() < 2 || label.back() != ':' || offset.size() != 8) continue;
        out.labels[label.substr(0, label.size() - 1)] = std::stoull(offset, nullptr, 16);
    }
    return out;
}

u16 WordAt(const std::vector<u8>& bytes, u64 at) {
    u16 lo = at < bytes.size() ? bytes[at] : 0;
    u16 hi = at + 1 < bytes.size() ? bytes[at + 1] : 0;
    return static_cast<u16>(lo | hi << 8);
}

// Sample points: two in the head, one after the head run that is not taken
// there, then points in blocks 1 to 4.
const std::vector<std::pair<u8, u8>> kPoints = {{0, 0}, {0, 0x3C}, {1, 0}, {1, 1}, {2, 0},
                                                {3, 0}, {4, 0},    {0, 5}};
const u32 kRows = 10;

// Checks every row against the head samples and the chain of blocks each
// sampled row is expected to have read.
void CheckTables(FileBufferPlus& record, const std::vector<u8>& bytes, u32 headLength,
                 const std::map<u32, std::vector<u64>>& chains) {
    // `bytes` must not be empty: with got at 0, got - 1 would wrap round and every head point
    // would count as present.
    u64 got = bytes.size() < headLength ? bytes.size() : headLength;
    for (u32 row = 0; row < kRows; ++row) {
        auto chain = chains.find(row);
        for (u32 k = 0; k < kPoints.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "row " << row << " point " << k);
            u8 block = kPoints[k].first, position = kPoints[k].second;
            u32 flag = 0;
            u16 sample = 0;
            // A head point needs both bytes of its word, so its position must lie below got - 1.
            // The last point also has block 0 but stands outside the head run, so it falls through
            // both branches and is expected unset in every row.
            if (k < 2) {
                flag = position < got - 1;
                sample = flag ? WordAt(bytes, position) : 0;
            } else if (block && chain != chains.end() && block <= chain->second.size()) {
                // Block n is entry n - 1 of the chain. With the COM program's chain 0x43, 0x55,
                // 0x78 the point {1, 1} takes the word at 0x44 and the point {4, 0} has no block,
                // so its flag is 0.
                flag = 1;
                sample = WordAt(bytes, chain->second[block - 1] + position);
            }
            EXPECT_EQ(record.flagRows[row][k], flag);
            if (flag) {
                EXPECT_EQ(record.sampleRows[row][k], sample);
            }
        }
    }
}

class SamplerTest : public RecordTest {
protected:
    SamplerTest() { database.Set(kRows, static_cast<u32>(kPoints.size()), 10, kPoints); }
    void SetUp() override {
        // A skip in SetUp covers every test of this fixture and of the fixture derived from it,
        // including those that assemble nothing.
        if (!ToolPresent("nasm")) GTEST_SKIP() << "nasm absent";
    }
};

// The start jump is 3 bytes, so L1 lies at 3 + 0x40 = 0x43, L2 at 0x55 and L3 at 0x78. `org` moves
// the addresses but not the file offsets, and the relative jumps do not notice it.
const char kCom[] = R"(org 0x100
start: jmp near L1
times 0x40 db 0x90
L1: jmp short L2
times 0x10 db 0x90
L2: call L3
times 0x20 db 0x90
L3: ret
)";

// The header is 4 paragraphs long, so code begins at 4 * 16 = 64; with CS 0 and IP 1 the entry is
// at file offset 65, past the NOP.
const char kMz[] = R"(bits 16
db 'MZ'
dw 0, 1, 0
dw 4
dw 0, 0xFFFF
dw 0x10, 0x100
dw 0
dw entry - code
dw 0
times 64-($-$$) db 0
code: nop
entry: jmp near L1
times 0x100 db 0x90
L1: jc L2
times 0x30 db 0x90
L2: ret
)";

// NE: the MZ entry lands on the NE header; the NE entry is segment 1 at
// sector 0x10 << 4 plus ip.
const char kNe[] = R"(bits 16
db 'MZ'
dw 0, 1, 0
dw 4
dw 0, 0xFFFF, 0, 0, 0
dw 0, 0
times 60-($-$$) db 0
dd ne
ne: db 'NE'
times 18 db 0
dw entry - seg1
dw 1
times 10 db 0
dw segtab - ne
times 14 db 0
dw 4
times 0x40-($-ne) db 0
segtab: dw 0x10, 0x40, 0, 0x40
times 0x100-($-$$) db 0
seg1: nop
nop
entry: jmp short L1
nop
L1: retf
)";

// The word at offset 6 points to the strategy routine, the place where a driver's chain starts: 10
// header bytes plus 0x30 of padding give 0x3A.
const char kDriver[] = R"(bits 16
dd 0xFFFFFFFF
dw 0x8000
dw strategy
dw 0
times 0x30 db 0
strategy: jmp short L1
times 8 db 0x90
L1: retf
)";

// Rows that a case leaves out of `chains` must show no flags beyond the two head points, so each
// case also checks that its mask wakes no other row. In the NE case the MZ entry is 4 * 16 = 64,
// the NE header itself, whose first byte is no jump, so row 1 reads that one block.
TEST_F(SamplerTest, NasmSamples) {
    struct Case {
        const char* name;
        const char* source;
        u32 mask;
        // row -> labels of the blocks read along its chain
        std::map<u32, std::vector<std::string>> chains;
        const char* exeLabel;  // expected exeEntry, or null for 0
    } cases[] = {
        {"com", kCom, 0x4, {{0, {"L1", "L2", "L3"}}, {4, {"L1", "L2", "L3"}}}, nullptr},
        {"mz", kMz, 0x10, {{1, {"entry", "L1", "L2"}}}, nullptr},
        {"ne", kNe, 0x30, {{1, {"ne"}}, {2, {"entry", "L1"}}}, "entry"},
        {"driver", kDriver, 0x8, {{0, {"strategy", "L1"}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Assembled program = Assemble(c.source);
        ASSERT_FALSE(program.bytes.empty());
        std::map<u32, std::vector<u64>> chains;
        for (auto& row : c.chains)
            for (auto& label : row.second) {
                // Checked first because operator[] on a missing label would add it with offset 0
                // and quietly expect the wrong block.
                ASSERT_TRUE(program.labels.count(label)) << label;
                chains[row.first].push_back(program.labels[label]);
            }
        types.mask = c.mask;
        ObjectPtr object(new MemoryScanObject(program.bytes));
        auto record = Make(object.get());
        ASSERT_TRUE(record->AnalyseEntryPoint());
        CheckTables(*record, program.bytes, 2048, chains);
        EXPECT_EQ(record->exeEntry, c.exeLabel ? program.labels[c.exeLabel] : 0u);
        EXPECT_EQ(database.LiveCursors(), 0);
    }
}

TEST_F(SamplerTest, ComStartEdges) {
    struct Case {
        std::vector<u8> head;
        u32 mask;
        std::vector<u64> chain;
    } cases[] = {
        // E9 00 01: t = 0x103, a block of zeros there ends the chain.
        {{0xE9, 0x00, 0x01}, 0x4, {0x103}},
        // E8 00 FF: t = 0xFF03 - 0x10000 < 0: nothing read.
        {{0xE8, 0x00, 0xFF}, 0x4, {}},
        // E9 00 FF: t = 0xFF03, inside a 0x10000-byte file.
        {{0xE9, 0x00, 0xFF}, 0x4, {0xFF03}},
        // 9A: far call, offset less the load origin 0x100 of a COM image.
        {{0x9A, 0x20, 0x01, 0, 0}, 0x4, {0x20}},
        {{0x75, 0x10}, 0x0, {0x12}},
        // C3 first: nothing to follow.
        {{0xC3}, 0x4, {}},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes(0x10000, 0);
        std::copy(c.head.begin(), c.head.end(), bytes.begin());
        // A RET here stops the chain of the E9 00 01 case after one block: 3 + 0x100 = 0x103.
        bytes[0x103] = 0xC3;
        types.mask = c.mask;
        ObjectPtr object(new MemoryScanObject(bytes));
        auto record = Make(object.get());
        ASSERT_TRUE(record->AnalyseEntryPoint());
        std::map<u32, std::vector<u64>> chains;
        // Rows 0 and 4 follow the same chain. An empty chain leaves the map empty, so every row is
        // then expected to have just its head points.
        if (!c.chain.empty()) chains = {{0, c.chain}, {4, c.chain}};
        CheckTables(*record, bytes, 2048, chains);
    }
}

TEST_F(SamplerTest, ChainLimits) {
    // A self-jump with column 20 = 0 stops after 255 blocks.
    database.SetColumn(20, 0);
    std::vector<u8> bytes(8192, 0);
    bytes[0] = 0xEB;
    bytes[1] = 0x00;  // t = 2
    bytes[2] = 0xEB;
    bytes[3] = 0xFE;  // jumps to itself
    types.mask = 0x4;
    ObjectPtr object(new MemoryScanObject(bytes));
    auto record = Make(object.get(), true, true, true);
    object->ResetCounters();
    ASSERT_TRUE(record->AnalyseEntryPoint());
    EXPECT_LE(object->ReadCount(), 2u * 255 + 4);
    EXPECT_GE(object->ReadCount(), 2u * 255);
    EXPECT_EQ(record->flagRows[0][6], 1u);

    // Column 20 = 2: two blocks per chain.
    database.SetColumn(20, 2);
    auto limited = Make(object.get(), true, true, true);
    ASSERT_TRUE(limited->AnalyseEntryPoint());
    // Point 4 lies in block 2 and point 5 in block 3, so a chain cut after two blocks sets the
    // first and not the second.
    EXPECT_EQ(limited->flagRows[0][4], 1u);
    EXPECT_EQ(limited->flagRows[0][5], 0u);
}

TEST_F(SamplerTest, HeadSampleAtLastByteAndMissingParts) {
    // A 0x3D-byte file: the point at 0x3C is its last byte, so it has no word.
    std::vector<u8> bytes(0x3D, 0x90);
    types.mask = 0x4;
    ObjectPtr object(new MemoryScanObject(bytes));
    auto record = Make(object.get());
    ASSERT_TRUE(record->AnalyseEntryPoint());
    EXPECT_EQ(record->flagRows[3][0], 1u);
    EXPECT_EQ(record->flagRows[3][1], 0u);

    // No database: true, nothing done. No tables: false.
    auto plain = Make(object.get(), true, false);
    EXPECT_TRUE(plain->AnalyseEntryPoint());
    database.SetColumn(18, 0);
    auto empty = Make(object.get());
    EXPECT_FALSE(empty->AnalyseEntryPoint());
    // PE and ELF without their handlers: false.
    database.Set(kRows, static_cast<u32>(kPoints.size()), 10, kPoints);
    for (u32 mask : {0x50u, 0x10000u}) {
        types.mask = mask;
        EXPECT_FALSE(Make(object.get())->AnalyseEntryPoint()) << mask;
    }
    testhost::TestELFHandler elf;
    // `types.mask` is still 0x10000 from the last pass of the loop above. The entry 0x1234 lies
    // far beyond the 0x3D bytes of the object; it is reported all the same and the analysis
    // succeeds.
    elf.entryOffset = 0x1234;
    types.elf = &elf;
    auto withElf = Make(object.get());
    EXPECT_TRUE(withElf->AnalyseEntryPoint());
    EXPECT_EQ(withElf->exeEntry, 0x1234u);
    EXPECT_EQ(withElf->elfHandler, &elf);
    // An empty object and a read that gives nothing.
    ObjectPtr none(new MemoryScanObject(std::vector<u8>()));
    auto nothing = Make(none.get(), true, true, true);
    EXPECT_EQ(nothing->AnalyseObject(), 13u);
    object->RefuseAllReads(true);
    EXPECT_EQ(Make(object.get(), true, true, true)->AnalyseObject(), 2u);
}

TEST_F(SamplerTest, NeShiftAndLeRule) {
    Assembled ne = Assemble(kNe);
    ASSERT_FALSE(ne.bytes.empty());
    u64 shiftAt = ne.labels["ne"] + 50;
    u64 ip = ne.labels["entry"] - 0x100;
    // With a shift of 4 the segment base is 0x10 << 4 = 0x100 and the entry 0x102. From 16 upwards
    // the base must count as zero, which leaves the bare IP of 2.
    for (u16 shift : {16, 40, 0xFFFF}) {
        ne.bytes[shiftAt] = static_cast<u8>(shift);
        ne.bytes[shiftAt + 1] = static_cast<u8>(shift >> 8);
        types.mask = 0x30;
        ObjectPtr object(new MemoryScanObject(ne.bytes));
        auto record = Make(object.get());
        ASSERT_TRUE(record->AnalyseEntryPoint());
        EXPECT_EQ(record->exeEntry, ip) << shift;
    }

    // LE: one object starting at page 1, a 32-bit entry; a fixup of source
    // type 7 at the entry moves it to the fixup's target.
    std::vector<u8> le(0x800, 0);
    auto put = [&](u64 at, u32 value, int width) {
        for (int i = 0; i < width; ++i) le[at + i] = static_cast<u8>(value >> (8 * i));
    };
    put(0, 0x5A4D, 2);
    put(60, 0x80, 4);
    const u64 E = 0x80;
    put(E, 0x454C, 2);
    put(E + 0x28, 0x100, 4);    // page size
    put(E + 0x40, 0x100, 4);    // object table
    put(E + 0x5C, 0x130, 4);    // entry table
    put(E + 0x68, 0x140, 4);    // fixup page table
    put(E + 0x6C, 0x150, 4);    // fixup records
    // Counted from the start of the file, unlike the table offsets above, which are relative to
    // the LE header at E.
    put(E + 0x80, 0x400, 4);    // data pages
    put(E + 0x100 + 12, 1, 4);  // object 1: first page 1
    put(E + 0x100 + 16, 1, 4);  // one page
    le[E + 0x130] = 1;          // bundle: one entry
    le[E + 0x130 + 1] = 3;      // 32-bit
    put(E + 0x130 + 2, 1, 2);   // object 1
    put(E + 0x130 + 5, 0x20, 4);
    put(E + 0x140, 0, 4);  // page 1 fixups: [0, 7)
    put(E + 0x140 + 4, 7, 4);
    // The record takes 7 bytes: source type, flags, two for the source offset, the object number
    // and two for the target offset. That is the end mark 7 in the fixup page table.
    le[E + 0x150] = 7;  // source type 7
    le[E + 0x150 + 1] = 0;  // internal, 16-bit target offset
    put(E + 0x150 + 2, 0x20, 2);  // source: the entry
    le[E + 0x150 + 4] = 1;  // object 1
    put(E + 0x150 + 5, 0x60, 2);  // target offset
    types.mask = 0x810;
    ObjectPtr object(new MemoryScanObject(le));
    auto record = Make(object.get());
    ASSERT_TRUE(record->AnalyseEntryPoint());
    EXPECT_EQ(record->exeEntry, 0x400u + 0x60);
    EXPECT_EQ(record->typeCode, 0x810u);
    // Without the fixup the entry itself.
    object->Content()[E + 0x150 + 2] = 0x21;
    auto unfixed = Make(object.get(), true, true, true);
    ASSERT_TRUE(unfixed->AnalyseEntryPoint());
    EXPECT_EQ(unfixed->exeEntry, 0x400u + 0x20);
    // A page size that is not a multiple of 256: the LE bit goes.
    object->Content()[E + 0x28] = 0x80;
    auto broken = Make(object.get(), true, true, true);
    ASSERT_TRUE(broken->AnalyseEntryPoint());
    EXPECT_EQ(broken->typeCode, 0x10u);
}

// MZ fields and the PE entry of the fixture programs, as python3 reads them.
TEST_F(SamplerTest, FixturePrograms) {
    SKIP_WITHOUT_FIXTURES();
    if (!ToolPresent("python3")) GTEST_SKIP() << "python3 absent";
    // Prints CS, IP, header paragraphs and the file offset of the PE entry, or -1 when no section
    // with file data holds it. An entry of 0x1234 in a section at 0x1000 with data at 0x400 gives
    // 0x634.
    const char* script = R"(import struct,sys
for p in sys.argv[1:]:
  d=open(p,'rb').read()
  cp,=struct.unpack_from('<H',d,8); ip,cs=struct.unpack_from('<HH',d,20); e,=struct.unpack_from('<I',d,60)
  n,=struct.unpack_from('<H',d,e+6); opt,=struct.unpack_from('<H',d,e+20); ep,=struct.unpack_from('<I',d,e+40)
  off=-1
  for i in range(n):
    vs,va,rs,rp=struct.unpack_from('<IIII',d,e+24+opt+40*i+8)
    if va<=ep<va+max(vs,rs) and rp: off=ep-va+rp
  print(cs,ip,cp,off))";
    ScratchDir dir;
    std::ofstream(dir.Path() + "/pe.py") << script;
    const char* names[] = {"pe/clam.exe", "pe/corkami_normal.exe", "pe/corkami_compiled.exe", "pe/clam-upx.exe"};
    std::string command = "python3 " + dir.Path() + "/pe.py";
    for (const char* name : names) command += " " + testhost::FixturePath(name);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::vector<long>> peer;
    long cs = -1, ip = -1, paragraphs = -1, entry = -1;
    while (fscanf(pipe, "%ld %ld %ld %ld", &cs, &ip, &paragraphs, &entry) == 4) peer.push_back({cs, ip, paragraphs, entry});
    pclose(pipe);
    ASSERT_EQ(peer.size(), 4u);
    int checked = 0;
    for (size_t i = 0; i < peer.size(); ++i) {
        const char* name = names[i];
        std::vector<u8> bytes = ReadFile(testhost::FixturePath(name));
        cs = peer[i][0];
        ip = peer[i][1];
        paragraphs = peer[i][2];
        entry = peer[i][3];
        if (bytes.empty() || entry < 0) continue;
        SCOPED_TRACE(name);
        testhost::TestPEHandler pe;
        pe.entryOffset = static_cast<u32>(entry);
        types.pe = &pe;
        types.mask = 0x50;
        ObjectPtr object(new MemoryScanObject(bytes));
        auto record = Make(object.get());
        ASSERT_TRUE(record->AnalyseEntryPoint());
        EXPECT_EQ(record->dosCS, cs);
        EXPECT_EQ(record->dosIP, ip);
        EXPECT_EQ(record->dosHeaderParagraphs, paragraphs);
        EXPECT_EQ(record->exeEntry, static_cast<u64>(entry));
        EXPECT_EQ(record->flagRows[3][2], 1u);
        EXPECT_EQ(record->sampleRows[3][2], WordAt(bytes, entry));
        // Real-mode addresses wrap at 20 bits before the header length is added: CS 0xFFF0 and IP
        // 0x100 make 0x100000, which wraps to 0, so the entry is right behind the header.
        u64 mzEntry = ((cs * 16 + ip) & 0xFFFFF) + 16 * paragraphs;
        EXPECT_EQ(record->flagRows[1][2], mzEntry < bytes.size() ? 1u : 0u);
        if (mzEntry < bytes.size()) {
            EXPECT_EQ(record->sampleRows[1][2], WordAt(bytes, mzEntry));
        }
        // The mask becomes 0x400010. The PE chain then moves from row 3 to row 9.
        types.mask = 0x400050 & ~0x40u;
        auto library = Make(object.get());
        ASSERT_TRUE(library->AnalyseEntryPoint());
        EXPECT_EQ(library->flagRows[9][2], 1u);
        EXPECT_EQ(library->flagRows[3][2], 0u);
        ++checked;
    }
    // Files without bytes or entry are passed over, so without this check a run that compared
    // nothing would succeed.
    EXPECT_GT(checked, 0);
}

class DiskSamplerTest : public SamplerTest {
protected:
    // A disk object: interface 18 is the disk double, which serves `image`.
    std::unique_ptr<FileBufferPlus> MakeDisk(const std::vector<u8>& image, u32 mask) {
        disk.image = image;
        testhost::InterfaceScanObject* raw =
            new testhost::InterfaceScanObject(std::vector<u8>(disk.sectorSize, 0), "disk");
        raw->interfaces[18] = &disk;
        disk.Bind(raw);
        object.reset(raw);
        types.mask = mask;
        return Make(raw);
    }
    // Declared before `object` so that it is destroyed after it: the object holds a pointer to
    // this double.
    testhost::TestDisk disk;
    ObjectPtr object;
};

TEST_F(DiskSamplerTest, FloppyBootSector) {
    if (!ToolPresent("mkfs.fat")) GTEST_SKIP() << "mkfs.fat absent";
    ScratchDir dir;
    ASSERT_TRUE(ScratchDir::Run("mkfs.fat -C " + dir.Path() + "/fat.img 1440"));
    std::vector<u8> image = ReadFile(dir.Path() + "/fat.img");
    ASSERT_GE(image.size(), 512u);
    ASSERT_EQ(image[0], 0xEB);
    disk.flags = 1;
    {
        auto record = MakeDisk(image, 0x1);
        EXPECT_EQ(record->AnalyseBootObject(), 0u);
        ASSERT_EQ(disk.selections.size(), 1u);
        EXPECT_FALSE(disk.selections[0].chs);
        std::vector<u8> sector(image.begin(), image.begin() + 512);
        // The sector opens with a short jump, so the target is its displacement plus the 2 bytes
        // of the jump; EB 3C would give 0x3E.
        u64 start = static_cast<u64>(image[1]) + 2;
        CheckTables(*record, sector, 512, {{0, {start}}, {4, {start}}});
        // The second reference is the record's own and ends with it, so the count is back to 1
        // after the block.
        EXPECT_EQ(disk.references, 2);
    }
    EXPECT_EQ(disk.references, 1);

    struct Case {
        u32 mask;
        u32 flags;
        bool accept;
        u32 status;
    } cases[] = {{0x2, 1, true, 11}, {0x1, 0, true, 6}, {0x1, 1, false, 2}, {0x1, 1 | 64, true, 0}};
    for (const Case& c : cases) {
        disk.flags = c.flags;
        disk.accept = c.accept;
        EXPECT_EQ(MakeDisk(image, c.mask)->AnalyseBootObject(), c.status) << c.mask << " " << c.flags;
    }
    disk.accept = true;
    object.reset(new MemoryScanObject(std::vector<u8>(512, 0)));
    EXPECT_EQ(Make(object.get())->AnalyseBootObject(), 6u);
}

TEST_F(DiskSamplerTest, ActivePartitionOfAnMbr) {
    if (!ToolPresent("sfdisk")) GTEST_SKIP() << "sfdisk absent";
    ScratchDir dir;
    std::string path = dir.Path() + "/disk.img";
    ASSERT_TRUE(ScratchDir::Run("truncate -s 4M " + path));
    ASSERT_TRUE(ScratchDir::Run("printf 'label: dos\\n,1M\\n,,L,*\\n' | sfdisk -q " + path));
    std::vector<u8> image = ReadFile(path);
    ASSERT_EQ(image.size(), 4u << 20);
    // The partition table starts at byte 446 with 16 bytes an entry; the second entry is the one
    // the sfdisk script marks active.
    const u8* second = image.data() + 446 + 16;
    ASSERT_EQ(second[0], 0x80);
    // Little-endian start sector. The top byte is widened to u32 first, as shifting it by 24 as an
    // int could run into the sign bit.
    u32 lba = second[8] | second[9] << 8 | second[10] << 16 | static_cast<u32>(second[11]) << 24;
    // Boot code of the active partition: EB 02, then a RET at 4.
    image[lba * 512ull] = 0xEB;
    image[lba * 512ull + 1] = 0x02;
    image[lba * 512ull + 4] = 0xC3;
    disk.geometry = DiskGeometry{1024, 255, 63};
    disk.flags = 2 | 64;
    auto record = MakeDisk(image, 0x1);
    EXPECT_EQ(record->AnalyseBootObject(), 0u);
    ASSERT_EQ(disk.selections.size(), 2u);
    EXPECT_EQ(disk.selections[1].index, lba);
    std::vector<u8> sector(image.begin() + lba * 512ull, image.begin() + lba * 512ull + 512);
    // Offsets count from the partition's boot sector and not from the start of the disk: EB 02
    // leads to 2 + 2 = 4.
    CheckTables(*record, sector, 512, {{0, {4}}, {4, {4}}});

    // The whole-disk analysis reads the MBR itself (its code is empty).
    disk.selections.clear();
    EXPECT_EQ(MakeDisk(image, 0x2)->AnalyseDiskObject(), 0u);
    ASSERT_EQ(disk.selections.size(), 1u);
    EXPECT_EQ(disk.selections[0].index, 0u);
    disk.flags = 2;
    EXPECT_EQ(MakeDisk(image, 0x2)->AnalyseDiskObject(), 6u);
    // The flags are still those that gave 6 a moment ago, so 11 shows that the mask with bit 0x1
    // added is what decides.
    EXPECT_EQ(MakeDisk(image, 0x3)->AnalyseDiskObject(), 11u);
    disk.flags = 2 | 64;

    struct Case {
        u8 status;
        u16 sectorSize;
        u32 answer;
    } cases[] = {{0x00, 512, 1}, {0x80, 256, 2}, {0x80, 1024, 0}};
    for (const Case& c : cases) {
        std::vector<u8> changed = image;
        changed[446 + 16] = c.status;
        disk.sectorSize = c.sectorSize;
        auto r = MakeDisk(changed, 0x1);
        // SelectActivePartition is called directly here, so the test attaches the disk itself. The
        // AddRef pays for the reference the record gives up when it is destroyed.
        r->diskAccess = &disk;
        disk.AddRef();
        EXPECT_EQ(r->SelectActivePartition(), c.answer) << int(c.status) << " " << c.sectorSize;
    }
    disk.sectorSize = 512;
    manager.RefuseAfter(0);
    auto starved = MakeDisk(image, 0x1);
    manager.RefuseAfter(-1);
    starved->diskAccess = &disk;
    disk.AddRef();
    manager.RefuseAfter(0);
    EXPECT_EQ(starved->SelectActivePartition(), 4u);
    manager.RefuseAfter(-1);
}

// Three letters after the dot are compared without regard to case, so A.COMX passes as well, while
// b.co is too short.
TEST(ComFileName, Extensions) {
    struct Case {
        const char* name;
        bool com;
    } cases[] = {{"a.com", true}, {"A.COMX", true}, {"b.co", false}, {"c", false}, {"d.exe", false}, {"e.Com", true}};
    testhost::TestMemoryManager manager;
    for (const Case& c : cases) {
        ObjectPtr object(new MemoryScanObject({1}, c.name));
        FileBufferPlus record(object->Itf(), nullptr, nullptr, nullptr, nullptr, nullptr, true);
        EXPECT_EQ(record.IsComFile(), c.com) << c.name;
    }
}

}  // namespace

}  // namespace entry_point_sampler_test
