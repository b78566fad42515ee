// The range checksum opcodes 130 and 485 against a Python model written from
// their description (tests/tools/checksum_model.py), with the dump file, the
// log line, the forced match and the matched name; the masked byte stop, the
// hex-dump line and the editing of the interpreter's names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "host/temp_folder.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_service.h"

namespace vm_checksum_test {

using namespace testhost;

namespace {

const char kHeader[] = "129 u8:1 u16:0x7FFF u32:0\n";
const u32 kType = 0x1;

// The model's object.
std::vector<u8> ModelObject() {
    std::vector<u8> bytes(300);
    for (u32 i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(((i * 73 + 41) ^ (i >> 4)) & 0xFF);
    return bytes;
}

struct ModelRow {
    u32 opcode;        // the instructions hold its low byte; 485 runs behind a prefix
    const char* hit;   // expected = the model's masked sum (1 when that is 0)
    const char* miss;  // expected = another value
    const char* zero;  // expected 0
    u64 position;
    bool extended;
    u16 hitResult;     // 1 match, 3 no match (a byte outside the object)
    u32 sum;           // masked
    u32 extendedValue; // the extended checksum value of the hit instruction
};

const ModelRow kModel[] = {
// BEGIN checksum_model.py
    {130, "8206010129000000", "820601012a000000", "8206010100000000", 0, false, 1, 0x29, 0x00000000},
    {130, "820a0201b6260f0005000500", "820a0201b7260f0005000500", "820a020100000f0005000500", 10, false, 1, 0x26B6, 0x6F4E9A96},
    {130, "82120302b7452800000003006400780007000600", "82120302b8452800000003006400780007000600", "8212030200002800000003006400780007000600", 3, false, 1, 0x45B7, 0x1378D9E1},
    {485, "e51a040004b3aa223f0000000000000000000000c8000000fa000000", "e51a040005b3aa223f0000000000000000000000c8000000fa000000", "e51a0400000000003f0000000000000000000000c8000000fa000000", 20, false, 1, 0x22AAB304, 0x57BC5ABB},
    {485, "e50a05016a73a5332b010000", "e50a05016b73a5332b010000", "e50a0501000000002b010000", 0, false, 1, 0x33A5736A, 0x00000000},
    {130, "82060601a52d1400", "82060601a62d1400", "8206060100001400", 290, false, 3, 0x2DA5, 0x00000000},
    {130, "820a0701ab09040022013601", "820a0701ac09040022013601", "820a07010000040022013601", 0, false, 3, 0x9AB, 0x00000000},
    {485, "e50a08016ac3e6333c000000", "e50a08016bc3e6333c000000", "e50a0801000000003c000000", 250, false, 3, 0x33E6C36A, 0x00000000},
    {130, "8210030102038b551e000100020028003c00", "8210030102038c551e000100020028003c00", "82100301020300001e000100020028003c00", 7, true, 1, 0x558B, 0x565DB3E1},
    {485, "e5110090a2732e6400000096000000a0000000", "e5110091a2732e6400000096000000a0000000", "e51100000000006400000096000000a0000000", 0, true, 1, 0x2E73A290, 0xA9CD22D3},
    {130, "82050068000000", "82050069000000", "82050000000000", 50, true, 1, 0x68, 0x00000000},
    {130, "820a01093a16280000000100", "820a01093b16280000000100", "820a01090000280000000100", 280, true, 3, 0x163A, 0x8F044B95},
    {130, "821104aabbccdd85792b0100002b010a000a00", "821104aabbccdd86792b0100002b010a000a00", "821104aabbccdd00002b0100002b010a000a00", 0, true, 1, 0x7985, 0x95FD7CAE},
// END checksum_model.py
};

std::vector<u8> Hex(const char* hex) {
    std::vector<u8> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<u8>(strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string Raw(const std::vector<u8>& bytes) {
    std::string line = "raw";
    char text[4];
    for (u8 b : bytes) {
        snprintf(text, sizeof text, " %02X", b);
        line += text;
    }
    return line + "\n";
}

// Instructions that move the position to `position` through register 1.
std::string MoveTo(u64 position) {
    return "431 u8:15 u8:0x40 text:\"G\" u32:" + std::to_string(position) + "\n431 u8:16 text:\"A\" text:\"G\" u8:1\n27\n";
}

// A host over the model's object (or another) with parameters.
struct ChecksumHost {
    explicit ChecksumHost(std::vector<u16> parameters = {}, std::vector<u8> content = ModelObject(),
                          const char* name = "object.bin") {
        for (u16 id : parameters) host.engine.parameters.Add(id, 1);
        host.SetObject(content, kType, name);
        EXPECT_TRUE(host.AttachAll());
    }
    // Runs the instruction at the position; the run goes on to 219 63
    // unless it stops.
    u16 Run(const std::vector<u8>& instruction, u64 position, bool extended, u32 opcode = 130) {
        if (extended) host.Control(4);
        std::string prefix = opcode > 255 ? "raw FF 00\n" : "";
        u16 result = host.Detect(VmProgram(kHeader + MoveTo(position) + prefix + Raw(instruction) + "219 u8:63\n"));
        if (extended) host.Control(5);
        return result;
    }
    u32 MatchedName() {
        u32 out = 0;
        return host.GetMatchedNameId(&out);
    }
    // The offset of the checksum instruction from the code start, plus 1.
    static u32 ExtendedName(u64 position, u32 opcode) {
        return static_cast<u32>(AssembleVm(MoveTo(position)).bytes.size()) + (opcode > 255 ? 2 : 0) + 1;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const RecordedEvent& e : host.engine.callback.Events())
            if (e.event == EVENT_MESSAGE) lines.push_back(e.text);
        return lines;
    }
    VmMachineHost host;
};

}  // namespace

TEST(VmChecksum, AgainstTheModel) {
    for (const ModelRow& row : kModel) {
        SCOPED_TRACE(row.hit);
        {
            ChecksumHost c;
            EXPECT_EQ(row.hitResult, c.Run(Hex(row.hit), row.position, row.extended, row.opcode));
            u32 name = row.extended ? (Hex(row.hit)[2] ? ChecksumHost::ExtendedName(row.position, row.opcode) : 0)
                                    : (Hex(row.hit)[2] | Hex(row.hit)[3] << 8);
            EXPECT_EQ(row.hitResult == 1 && name ? 0x80000000u + name : 0u, c.MatchedName());
            // A match stops the run before 219 63; no match goes on.
            EXPECT_EQ(row.hitResult == 3, c.host.engine.options.Has(4));
        }
        {
            ChecksumHost miss;
            EXPECT_EQ(3, miss.Run(Hex(row.miss), row.position, row.extended, row.opcode));
            EXPECT_EQ(0u, miss.MatchedName());
        }
        ChecksumHost zero;
        EXPECT_EQ(1, zero.Run(Hex(row.zero), row.position, row.extended, row.opcode)) << "expected 0 always matches";
    }
}

TEST(VmChecksum, ExtendedValueAgainstTheModel) {
    VmMachineHost host;
    host.SetObject(ModelObject(), kType);
    ASSERT_TRUE(host.AttachAll());
    CVirtranState state;
    CVirtranFileAnalyser analyser(host.Record(), host.engine.Build(), 0, &state);
    CVirtranInterpreter vm(nullptr, 0);
    for (const ModelRow& row : kModel) {
        std::vector<u8> code = Hex(row.hit);
        code.resize(code.size() + 16, 0);
        vm.codeStart = vm.current = code.data();
        vm.position = row.position;
        EXPECT_EQ(row.extendedValue, vm.ExtendedChecksum(&analyser)) << row.hit;
    }
    // An instruction without room for expected and count gives 0.
    std::vector<u8> cut = {0x82, 0x03, 0x00, 0x01, 0x02, 0, 0};
    vm.codeStart = vm.current = cut.data();
    EXPECT_EQ(0u, vm.ExtendedChecksum(&analyser));
}

TEST(VmChecksum, TheModelStillAgrees) {
    std::string command = std::string("python3 ") + SCANCORE_SOURCE_DIR + "/tests/tools/checksum_model.py --check " +
                          SCANCORE_SOURCE_DIR + "/tests/machine/interpreter/vm_checksum_test.cpp > /dev/null 2>&1";
    if (system("python3 -c pass > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
    EXPECT_EQ(0, system(command.c_str()));
}

TEST(VmChecksum, LogLineForcedMatchAndExtendedOutput) {
    const ModelRow& row = kModel[2];  // plain 130, name id 0x0203
    const u32 driver = 77;
    {
        ChecksumHost c({509});
        c.host.detection.driverId = driver;
        c.host.database.AddName(driver, "Virus.Sample");
        EXPECT_EQ(1, c.Run(Hex(row.hit), row.position, false));
        char expected[64];
        snprintf(expected, sizeof expected, "Virus.Sample %X\r\n", row.sum);
        EXPECT_EQ(std::vector<std::string>{expected}, c.Lines());
    }
    {
        // The variant of the name id, and the extended output with 501; a
        // miss still logs.
        ChecksumHost c({509, 501});
        c.host.detection.driverId = driver;
        c.host.database.AddName(driver, "Virus.Sample");
        c.host.database.AddNameVariant(driver, 0x80000203, ".b");
        EXPECT_EQ(3, c.Run(Hex(row.miss), row.position, false));
        char expected[64];
        CVirtranState state;
        CVirtranFileAnalyser analyser(c.host.Record(), c.host.engine.Build(), 0, &state);
        CVirtranInterpreter vm(nullptr, 0);
        std::vector<u8> code = Hex(row.miss);
        vm.codeStart = vm.current = code.data();
        vm.position = row.position;
        snprintf(expected, sizeof expected, "Virus.Sample.b %X\r\n", vm.ExtendedChecksum(&analyser));
        EXPECT_EQ(std::vector<std::string>{expected}, c.Lines());
    }
    {
        // No line without a name, a detection context value or in the
        // extended layout.
        ChecksumHost c({509});
        c.host.detection.driverId = driver;
        EXPECT_EQ(1, c.Run(Hex(row.hit), row.position, false));
        c.host.database.AddName(driver, "Virus.Sample");
        c.host.detection.has = false;
        EXPECT_EQ(1, c.Run(Hex(row.hit), row.position, false));
        c.host.detection.has = true;
        EXPECT_EQ(1, c.Run(Hex(kModel[8].hit), kModel[8].position, true));
        EXPECT_TRUE(c.Lines().empty());
    }
    {
        // 507 forces a match.
        ChecksumHost c({507});
        EXPECT_EQ(1, c.Run(Hex(row.miss), row.position, false));
        EXPECT_EQ(0x80000203u, c.MatchedName());
        EXPECT_EQ(1, c.Run(Hex(kModel[5].hit), kModel[5].position, false)) << "also over a failed read";
    }
}

TEST(VmChecksum, EdgesAndHostileRows) {
    ChecksumHost c({}, ModelObject());
    // Expected 0 matches whatever; count 0 sums one byte, a range {5, 5}
    // adds the byte at position + 5.
    const std::vector<u8> object = ModelObject();
    u16 one = object[10];
    u16 withRange = static_cast<u16>(((one << 1) | (one >> 15)) ^ object[15]);
    struct Case {
        std::string instruction;
        u16 result;
    } cases[] = {
        {"130 u16:1 u16:" + std::to_string(one) + " u16:0", 1},
        {"130 u16:1 u16:" + std::to_string(withRange) + " u16:0 u16:5 u16:5", 1},
        {"130 u16:1 u16:" + std::to_string(one + 1) + " u16:0", 3},
        {"130 u16:1 u16:0 u16:1", 1},
        // A range past the end of the object with expected 0 just ends.
        {"130 u16:1 u16:0 u16:0 u16:0 u16:0xFFFF", 1},
        {"485 u16:1 u32:0 u32:0xFFFFFFFF", 1},
        {"485 u16:1 u32:5 u32:0xFFFFFFFF", 3},
        // Short rows fail the run (result 0 and 219 63 not reached).
        {"130 u16:1 u16:1 u8:0", 0},
        {"130", 0},
        {"485 u16:1 u32:1 u16:0", 0},
        // Partial ranges are not read: 3 extra bytes after the fields.
        {"130 u16:1 u16:" + std::to_string(one) + " u16:0 u8:0xFF u8:0xFF u8:0xFF", 1},
    };
    for (const Case& k : cases) {
        u16 result = c.host.Detect(VmProgram(kHeader + MoveTo(10) + k.instruction + "\n"));
        EXPECT_EQ(k.result, result) << k.instruction;
    }
    // Extended layout: a block that leaves no room for expected and count.
    for (const char* row : {"130 u8:3 u8:1 u8:2 u8:3 u16:1 u8:0", "485 u8:0 u32:1 u16:1", "130 u8:200 u16:1"}) {
        std::vector<u8> bytes = AssembleVm(std::string(row) + "\n").bytes;
        if (bytes[0] == 0xFF) bytes.erase(bytes.begin(), bytes.begin() + 2);
        EXPECT_EQ(0, c.Run(bytes, 10, true, strncmp(row, "485", 3) == 0 ? 485 : 130)) << row;
        EXPECT_FALSE(c.host.engine.options.Has(4));
    }
    EXPECT_EQ(1, c.Run(AssembleVm("130 u8:0 u16:0 u16:1\n").bytes, 10, true));
    EXPECT_EQ(0u, c.MatchedName()) << "an extended match without a block records 0";
}

TEST(VmChecksum, DumpFileHoldsTheCountedBytes) {
    std::string dir = testhost::TempPath("vm_checksum_XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    std::string base = dir;
    std::vector<u8> object = ModelObject();
    {
        ChecksumHost c({407}, object, (base + "/sample.bin").c_str());
        // Two checksums: the dump holds the bytes of the last one, count + 1
        // bytes from the position, no range bytes; an expected-0 count-1
        // checksum after them reads nothing and leaves the dump.
        std::string body = MoveTo(20) + "130 u16:1 u16:1 u16:30\n" + MoveTo(5) +
                           "130 u16:1 u16:1 u16:9 u16:100 u16:120\n" + MoveTo(40) + "130 u16:1 u16:0 u16:1\n";
        EXPECT_EQ(1, c.host.Detect(VmProgram(kHeader + body)));
        c.host.Control(6);
        std::ifstream in(base + "/sample.M", std::ios::binary);
        std::vector<u8> dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::vector<u8>(object.begin() + 5, object.begin() + 15), dumped);
        unlink((base + "/sample.M").c_str());
    }
    {
        // A ".M" object gets no dump file.
        ChecksumHost c({407}, object, (base + "/already.M").c_str());
        EXPECT_EQ(3, c.host.Detect(VmProgram(std::string(kHeader) + "130 u16:1 u16:1 u16:9\n")));
        c.host.Control(6);
        EXPECT_NE(0, access((base + "/already.M").c_str(), F_OK));
    }
    rmdir(dir.c_str());
}

TEST(VmServices, HexDumpLines) {
    ChecksumHost c({}, std::vector<u8>{'M', 'A', 'R', 'K', 0, 1, 2, 3, 0xFF, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    EXPECT_EQ(0, c.host.Detect(VmProgram(std::string(kHeader) + "17\n4\n17\n")));
    std::vector<std::string> expected = {"4d ", "41 ", "52 ", "4b ", "00 ", "01 ", "02 ", "03 ", "ff ",
                                         "09 ", "0a ", "0b ", "0c ", "0d ", "0e ", "0f ", "\r\n", "\r\n"};
    EXPECT_EQ(expected, c.Lines()) << "at the end of the object nothing but the line end";
}

namespace {

// 402 on a bare interpreter with an analyser over an object.
struct NameBench {
    NameBench() : vm(nullptr, 0), frame(0) {
        std::vector<u8> content(64, 'q');
        memcpy(content.data() + 10, "z.com\0", 6);
        host.SetObject(content, kType);
        EXPECT_TRUE(host.AttachAll());
        analyser.reset(new CVirtranFileAnalyser(host.Record(), host.engine.Build(), 0, &state));
    }
    u32 Edit(const std::string& instruction, u64 position = 0) {
        vm.objectName.SetPath("dir/sample.bin");
        vm.secondName.SetPath("keep/second.dat");
        code = VmProgram(instruction);
        vm.codeStart = vm.current = code.data() + 2;  // past the prefix of 402
        vm.position = position;
        return OpEditName(vm, 402, analyser.get(), &state, frame);
    }
    VmMachineHost host;
    CVirtranState state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
    CVirtranInterpreter vm;
    RunFrame frame;
    std::vector<u8> code;
};

}  // namespace

TEST(VmServices, NameEditing) {
    NameBench b;
    struct Case {
        std::string instruction;
        u64 position;
        const char* object;
        const char* second;
    } cases[] = {
        {"402 u8:2 text:\"x.exe\"", 0, "dir/sample.exe", "keep/second.dat"},
        {"402 u8:4 text:\"other.txt\"", 0, "dir/other.bin", "keep/second.dat"},
        {"402 u8:8 text:\"new/place.dat\"", 0, "new/sample.bin", "keep/second.dat"},
        {"402 u8:3 text:\"x.exe\"", 0, "dir/sample.bin", "keep/second.exe"},
        {"402 u8:0x12", 10, "dir/sample.com", "keep/second.dat"},  // the name read at the position
        {"402 u8:0x12", 64, "dir/sample.bin", "keep/second.dat"},  // nothing to read: no change
        {"402 u8:0", 0, "dir/sample.bin", "keep/second.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OP_CONTINUE, b.Edit(c.instruction, c.position)) << c.instruction;
        EXPECT_STREQ(c.object, b.vm.objectName.GetPath()) << c.instruction;
        EXPECT_STREQ(c.second, b.vm.secondName.GetPath()) << c.instruction;
    }
    EXPECT_EQ(OP_FAIL, b.Edit("402"));
}

TEST(VmServices, RenamingLeavesTheObjectRecord) {
    // 402 edits the interpreter's names only: the name condition still sees
    // the scanned object's own name.
    ChecksumHost c;
    std::string body = "402 u8:2 text:\".exe\"\n231 text:\"*.EXE\"\n219 u8:62\n232 text:\"*.bin\"\n219 u8:63\n";
    EXPECT_EQ(0, c.host.Detect(VmProgram(kHeader + body)));
    EXPECT_FALSE(c.host.engine.options.Has(4)) << "232 skipped the write of register 63";
    EXPECT_STREQ("object.bin", c.host.Record()->fullName);
    EXPECT_EQ(0, c.host.Detect(VmProgram(kHeader + std::string("231 text:\"OBJ*.BIN\"\n219 u8:63\n"))));
    EXPECT_TRUE(c.host.engine.options.Has(4));
}

}  // namespace vm_checksum_test
