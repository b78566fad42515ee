// Position and marker opcodes as program tables: each case is an object, a
// start position and a program; what is checked is the handler's answer,
// the position afterwards and what the row leaves in the state. DOS entry
// points come from MZ programs that nasm builds here; PE address
// conversions from the shared PE samples, with the offsets pefile gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/machine/vm_ops_machine.h"
#include "host/temp_folder.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"

namespace vm_ops_position_test {

using namespace testhost;

namespace {

// An object of `size` bytes of `fill` with `bytes` at `at`.
std::vector<u8> Object(size_t size, std::vector<u8> bytes = {}, size_t at = 0, u8 fill = 0x00) {
    std::vector<u8> out(size, fill);
    // The bound on at + i drops bytes that would land past `size`, so the object keeps the length
    // the case asked for and its end stays where the bounds rows expect it.
    for (size_t i = 0; i < bytes.size() && at + i < size; ++i) out[at + i] = bytes[i];
    return out;
}

// One row of a table. In these tables answer 1 means the handler succeeded, 2 that its condition
// did not hold and 3 that it failed. The position is compared in each case, because a bounded move
// that fails still leaves its target in the position register.
struct PositionCase {
    const char* what;
    std::vector<u8> object;
    u64 start;
    std::string body;
    u32 answer;
    u64 position;
};

// Each row gets a machine of its own, so position and markers never carry over from the row
// before. A failed ASSERT_TRUE returns from this function only: the remaining rows are skipped
// while the calling test goes on.
void RunTable(const std::vector<PositionCase>& cases, u32 type = 0x1) {
    for (const PositionCase& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(c.object, type)) << c.what;
        VmOpOutcome outcome = machine.Run(c.body, c.start);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.position, outcome.position) << c.what;
    }
}

// Negative targets are written relative to this value: kMinus - n stands for -(n + 1). Moving back
// 5 from position 3 gives -2, which the table writes as kMinus - 1.
const u64 kMinus = ~0ull;  // -1 as the position register holds it

}  // namespace

// Operands come from the instruction itself here. A target is accepted from 0 up to and including
// the size, so 0x100 passes in a 0x100-byte object and 0x101 gives 3. Operand width matters: 176,
// 131 and 132 use the low 16 bits, so 0x10005 moves to 5 and the bytes 05 00 01 move by 5, while
// 182 keeps 32 bits without sign extension and 163 takes a signed distance.
TEST(VmPositionOps, MovesByTheInstruction) {
    const std::vector<u8> obj = Object(0x100);
    // The rows for opcode 3 round the position up to a multiple of 16: 0x11 becomes 0x20 and 0x10
    // stays. From 0x101 the target is 0x110, which fails in a 0x105-byte object and passes when
    // the object is exactly 0x110 bytes long.
    RunTable({
        // The bounded move at size - 1, size and size + 1.
        {"182 to size - 1", obj, 0, "182 imm:0xFF\n", 1, 0xFF},
        {"182 to size", obj, 0, "182 imm:0x100\n", 1, 0x100},
        {"182 to size + 1", obj, 0, "182 imm:0x101\n", 3, 0x101},
        {"182 keeps 32 bits", obj, 0, "182 u32:0xFFFFFFFF\n", 3, 0xFFFFFFFF},
        {"182 default 0", obj, 0x50, "182\n", 1, 0},
        {"176 takes the low word", obj, 0x50, "176 u32:0x10005\n", 1, 5},
        {"176 beyond the size", obj, 0, "176 u16:0x101\n", 3, 0x101},
        {"176 default 0", obj, 0x50, "176\n", 1, 0},
        {"131 drops the bytes above 16 bits", obj, 0, "131 hex:050001\n", 1, 5},
        {"131 default 1", obj, 0xFF, "131\n", 1, 0x100},
        {"131 beyond the size", obj, 0xFF, "131 u16:2\n", 3, 0x101},
        {"132 back", obj, 0x10, "132 u16:0x10\n", 1, 0},
        {"132 default 1", obj, 0x10, "132\n", 1, 0xF},
        {"132 below 0", obj, 3, "132 u16:5\n", 3, kMinus - 1},
        {"132 takes the low word", obj, 0x20, "132 u32:0x10001\n", 1, 0x1F},
        {"163 forward", obj, 0x10, "163 imm:0xF0\n", 1, 0x100},
        {"163 back", obj, 0x10, "163 imm:-16\n", 1, 0},
        {"163 to a negative high word", obj, 0, "163 imm:-1\n", 3, kMinus},
        {"163 default 1", obj, 0x10, "163\n", 1, 0x11},
        {"163 past the size", obj, 0x10, "163 imm:0xF1\n", 3, 0x101},
        // Paragraph alignment.
        {"3 on a paragraph", Object(0x105), 0x10, "3\n", 1, 0x10},
        {"3 inside one", Object(0x105), 0x11, "3\n", 1, 0x20},
        {"3 at 0", Object(0x105), 0, "3\n", 1, 0},
        {"3 past the size", Object(0x105), 0x101, "3\n", 3, 0x110},
        {"3 onto the size", Object(0x110), 0x101, "3\n", 1, 0x110},
    });
}

// The distance or target is read from the object at the current position. For 38 the word is
// reduced by 256 first: 0x10 + 0x110 - 0x100 gives 0x20, while a word of 0x10 gives -0xE0, written
// kMinus - 0xDF. For 36 the word counts paragraphs: 8 + 16 x 0x0F is 0xF8. Reads at the end differ
// by width: 35 fails there and keeps its position, whereas 39 reads a zero word and moves to 0.
TEST(VmPositionOps, MovesByValuesAtThePosition) {
    RunTable({
        {"34 adds the word", Object(0x100, {0x20, 0x00}, 0x10), 0x10, "34\n", 1, 0x30},
        {"34 onto the size", Object(0x100, {0xF0, 0x00}, 0x10), 0x10, "34\n", 1, 0x100},
        {"34 past the size", Object(0x100, {0xF1, 0x00}, 0x10), 0x10, "34\n", 3, 0x101},
        {"34 adds the whole word", Object(0x100, {0x00, 0x01}, 0x0), 0x0, "34\n", 1, 0x100},
        {"38 adds the word less 256", Object(0x200, {0x10, 0x01}, 0x10), 0x10, "38\n", 1, 0x20},
        {"38 below 0", Object(0x200, {0x10, 0x00}, 0x10), 0x10, "38\n", 3, kMinus - 0xDF},
        {"35 adds the byte", Object(0x100, {0xFF, 0x01}, 0x1), 0x1, "35\n", 1, 0x100},
        {"35 at the end reads nothing", Object(0x100), 0x100, "35\n", 3, 0x100},
        {"36 adds 16 x the word", Object(0x100, {0x0F, 0x00}, 0x8), 0x8, "36\n", 1, 0xF8},
        {"36 past the size", Object(0x100, {0x10, 0x00}, 0x8), 0x8, "36\n", 3, 0x108},
        {"39 moves to the word", Object(0x100, {0x34, 0x00}, 0x50), 0x50, "39\n", 1, 0x34},
        {"39 past the size", Object(0x100, {0x01, 0x01}, 0x50), 0x50, "39\n", 3, 0x101},
        {"41 moves to the word less 256", Object(0x100, {0x10, 0x01}, 0x50), 0x50, "41\n", 1, 0x10},
        {"41 with 0x0010 goes negative", Object(0x100, {0x10, 0x00}, 0x50), 0x50, "41\n", 3, kMinus - 0xEF},
        {"42 moves to the dword", Object(0x100, {0x80, 0x00, 0x00, 0x00}, 4), 4, "42\n", 1, 0x80},
        {"42 high dword", Object(0x100, {0x80, 0x00, 0x00, 0x80}, 4), 4, "42\n", 3, 0x80000080},
        // A word read across the end has a zero high byte.
        {"34 on the last byte", Object(0x100, {0x01}, 0xFF), 0xFF, "34\n", 1, 0x100},
        {"39 at the end", Object(0x100, {}, 0, 0x11), 0x100, "39\n", 1, 0},
    });
}

TEST(VmPositionOps, SkipsFillerBytes) {
    // Three nops start at 0x10 and 0x91 follows, so 58 must stop at 0x13. Starting on 0x13 itself
    // succeeds without moving, since finding no filler is not a failure.
    std::vector<u8> nops = Object(0x40, {0x90, 0x90, 0x90, 0x91}, 0x10);
    // The first ten bytes are all passed over and 0x9A, lying between the accepted 0x99 and 0x9B,
    // ends the run at 0x1A. A change to the accepted ranges needs a matching edge byte here.
    std::vector<u8> filler = Object(0x40, {0x3F, 0x6F, 0x90, 0x99, 0x9B, 0x9F, 0xEC, 0xF5, 0xF8, 0xFD, 0x9A}, 0x10);
    RunTable({
        {"58 over nops", nops, 0x10, "58\n", 1, 0x13},
        {"58 on no nop", nops, 0x13, "58\n", 1, 0x13},
        {"58 to the end", Object(0x40, {}, 0, 0x90), 0x20, "58\n", 1, 0x40},
        {"59 over every range edge", filler, 0x10, "59\n", 1, 0x1A},
        {"59 stops below the first range", Object(0x40, {0x3E}, 0x10), 0x10, "59\n", 1, 0x10},
        {"59 stops on 0xF6", Object(0x40, {0x40, 0xF6}, 0x10), 0x10, "59\n", 1, 0x11},
        {"59 to the end", Object(0x40, {}, 0, 0x50), 0x30, "59\n", 1, 0x40},
        {"59 moves at most 0x4000", Object(0x5000, {}, 0, 0x41), 0x100, "59\n", 1, 0x4100},
    });
}

// Both opcodes look for four 0xFF bytes at the start of the object, whatever the current position
// is; the rows start at 0x30 to show that. Without that header, or with an object too short to
// hold it, the answer is 2 and the position stays. An entry beyond the size fails as a bounded
// move does.
TEST(VmPositionOps, DeviceDriverEntries) {
    // Little-endian words follow the four 0xFF bytes: 0x8000 at offset 4, the strategy entry 0x12
    // at offset 6 and the interrupt entry 0x3F at offset 8. 0x3F is the last byte of the 0x40-byte
    // object, so it is still in range.
    std::vector<u8> driver = Object(0x40, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x12, 0x00, 0x3F, 0x00});
    RunTable({
        {"65 strategy entry", driver, 0x30, "65\n", 1, 0x12},
        {"66 interrupt entry", driver, 0x30, "66\n", 1, 0x3F},
        {"65 entry past the size", Object(0x40, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x41, 0}), 0, "65\n", 3, 0x41},
        {"66 without the header", Object(0x40, {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0x3F, 0}), 0x30, "66\n", 2,
         0x30},
        {"65 on three bytes", Object(3, {0xFF, 0xFF, 0xFF}), 1, "65\n", 2, 1},
    });
}

TEST(VmPositionOps, SecondSavedPosition) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Object(0x100), 0x1));
    // The position moves to 0x44, 76 saves it, and by the end of the program the position is 0
    // again. secondPosition must therefore hold its own copy rather than follow the position.
    VmOpOutcome outcome = machine.Run("182 imm:0x44\n76\n5\n");
    EXPECT_EQ(1u, outcome.answer);
    EXPECT_EQ(0x44u, machine.State().secondPosition);
    EXPECT_EQ(0u, outcome.position);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, machine.State().markers[1]) << "76 writes no marker register";
}

namespace {

// Assembles an MZ program with nasm: CS:IP as given, a 32-byte header,
// and at image offset 0x13 the instruction mov ax, 0x4C00 (B8).
bool BuildMz(u16 cs, u16 ip, std::vector<u8>* out) {
    std::string dir = testhost::TempPath("vmposXXXXXX");
    // mkdtemp replaces the XXXXXX inside the string it is given, so it needs the writable buffer;
    // the path is usable only after this call.
    if (!mkdtemp(&dir[0])) return false;
    std::string base = dir;
    FILE* source = fopen((base + "/mz.asm").c_str(), "w");
    if (!source) return false;
    // The nine words after the signature fill the MZ header up to IP at offset 20 and CS at offset
    // 22; the 2 among them is the header size in paragraphs. After the 32 header bytes come 19
    // nops, which puts the entry at file offset 32 + 19 = 0x33, and the last line pads the file to
    // 0x60 bytes.
    fputs("bits 16\norg 0\n"
          "        db 'MZ'\n"
          "        dw 0x60, 1, 0, 2, 0, 0xFFFF, 0, 0x100, 0\n"
          "        dw IP_, CS_\n"
          "        dw 0x1C, 0\n"
          "        times 32-($-$$) db 0\n"
          "        times 16+3 db 0x90\n"
          "entry:  mov ax, 0x4C00\n"
          "        int 0x21\n"
          "        times 0x60-($-$$) db 0\n",
          source);
    fclose(source);
    // IP_ and CS_ are left undefined in the source and given on the command line, so one source
    // serves both the plain and the wrapping entry.
    std::string command = "nasm -f bin -DIP_=" + std::to_string(ip) + " -DCS_=" + std::to_string(cs) + " -o '" +
                          base + "/mz.bin' '" + base + "/mz.asm' 2>/dev/null";
    // The binary is read into memory before the next line removes the directory, which happens
    // whether nasm succeeded or not.
    bool built = system(command.c_str()) == 0 && ReadWholeFile(base + "/mz.bin", out);
    system(("rm -rf '" + base + "'").c_str());
    return built && out->size() == 0x60;
}

}  // namespace

// Both programs point to the same byte. With CS 1 and IP 3 the image offset is 16 + 3 = 0x13. With
// CS 0xFFFF and IP 0x23 it is 0xFFFF0 + 0x23 = 0x100013, which becomes 0x13 once cut to 20 bits.
// Adding the 32-byte header gives 0x33 for each.
TEST(VmPositionOps, DosEntryPoints) {
    std::vector<u8> plain, wrapped;
    if (!BuildMz(1, 3, &plain) || !BuildMz(0xFFFF, 0x23, &wrapped)) GTEST_SKIP() << "nasm is not installed";
    const u64 entry = 0x33;  // 32 header bytes + 16 x CS + IP
    // Confirms that the assembled layout has the mov at the expected offset, so a later mismatch
    // points at the opcode and not at the test program.
    ASSERT_EQ(0xB8, plain[entry]);
    struct Case {
        const char* what;
        const std::vector<u8>& object;
        u32 type;
        std::string body;
        u32 answer;
        u64 position;
    } cases[] = {
        {"2 on an MZ program", plain, 0x10, "2\n", 1, entry},
        {"2 with CS:IP past 1 MB wraps", wrapped, 0x10, "2\n", 1, entry},
        {"6 on an MZ program", plain, 0x10, "6\n", 1, entry},
        {"2 without the MZ type", plain, 0x4, "2\n", 3, 0x7},
        {"6 without the MZ type keeps the position", plain, 0x4, "6\n", 1, 0x7},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(c.object, c.type));
        // The start 0x7 is neither 0 nor the entry, which lets a row tell a position that was kept
        // from one that was moved.
        VmOpOutcome outcome = machine.Run(c.body, 0x7);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.position, outcome.position) << c.what;
        // The record receives the raw header words, CS from bytes 22-23 and IP from 20-21. In the
        // wrapping case dosCS must read 0xFFFF: the wrap applies to the computed offset and not to
        // the stored fields.
        if (c.type & 0x10) {
            EXPECT_EQ(c.object[22] | c.object[23] << 8, machine.Record()->dosCS) << c.what;
            EXPECT_EQ(c.object[20] | c.object[21] << 8, machine.Record()->dosIP) << c.what;
        }
    }
    // An entry beyond the object fails the bounded move.
    std::vector<u8> far = plain;
    far[8] = 6;  // 96 header bytes: the entry lies at 0x73, past the 0x60 bytes
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(far, 0x10));
    VmOpOutcome outcome = machine.Run("6\n");
    EXPECT_EQ(3u, outcome.answer);
    EXPECT_EQ(0x73u, outcome.position);
}

// Opcode 60 moves to the record's exeEntry when the MZ bit 0x10 comes with 0x40 or 0x400000. The
// MZ bit alone succeeds and keeps the position; 0x40 without it fails and keeps the position.
TEST(VmPositionOps, ExecutableEntryOffset) {
    struct Case {
        const char* what;
        u32 type;
        u64 entry;
        u32 answer;
        u64 position;
    } cases[] = {
        {"PE program", 0x50, 0x1E0, 1, 0x1E0},
        {"PE library", 0x400010, 0x20, 1, 0x20},
        {"entry past the size", 0x50, 0x201, 3, 0x201},
        {"no MZ bit", 0x40, 0x20, 3, 0x7},
        {"MZ without a new header keeps the position", 0x10, 0x20, 1, 0x7},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        // The object has no PE handler: its analyser is made for a plain
        // MZ object, then the record takes the type the row tests.
        ASSERT_TRUE(machine.Attach(Object(0x200), c.type & ~0x400040u));
        // These two writes must follow Attach, which would otherwise see the PE bits masked out
        // above. Setting exeEntry by hand also frees the rows from needing a real executable at
        // that offset.
        machine.Record()->typeCode = c.type;
        machine.Record()->exeEntry = c.entry;
        VmOpOutcome outcome = machine.Run("60\n", 0x7);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.position, outcome.position) << c.what;
    }
}

// With no PE handler the dword is used as the position unchanged, and neither opcode checks it
// against the size. They differ on zero: 123 answers 2 and stays, 125 succeeds and moves to 0.
TEST(VmPositionOps, AddressesWithoutAPEHandler) {
    RunTable({
        {"123 takes the dword", Object(0x100, {0x40, 0, 0, 0}, 0x10), 0x10, "123\n", 1, 0x40},
        {"123 on a zero dword stops", Object(0x100), 0x10, "123\n", 2, 0x10},
        {"123 takes a dword past the size as it is", Object(0x100, {0, 0x10, 0, 0}, 0x10), 0x10, "123\n", 1,
         0x1000},
        {"125 takes the dword", Object(0x100, {0x40, 0, 0, 0}, 0x10), 0x10, "125\n", 1, 0x40},
        {"125 on a zero dword", Object(0x100), 0x10, "125\n", 1, 0},
    });
}

namespace {

// The sample with `dword` appended (an overlay the PE headers do not see).
bool SampleWith(const std::string& name, u32 dword, std::vector<u8>* out) {
    if (!ReadWholeFile(FixturePath("pe/" + name), out)) return false;
    // Lowest byte first, as the opcodes read it. The value ends up in the last four bytes of the
    // object.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(dword >> (8 * i)));
    return true;
}

}  // namespace

TEST(VmPositionOps, AddressesThroughThePEHandler) {
    SKIP_WITHOUT_FIXTURES();
    // Image base 0x400000 in all three; offsets from pefile's
    // get_offset_from_rva. yara_tiny.exe: .text 0x1000/0x1000, .data
    // 0x3000/0x3000, .idata 0x6000/0x5000, .CRT 0x7000/0x6000, 32768 bytes;
    // corkami_normal64.exe (PE32+): one section 0x1000/0x200, 1024 bytes.
    struct Case {
        // 123 treats the dword as an RVA and 125 as an address that includes the image base. RVA
        // 0x6020 lies 0x20 into .idata, so its offset is 0x5000 + 0x20 = 0x5020; 0x406020 leads to
        // the same place through 125. An address below the base, 0x3FFFFF, fails and leaves the
        // position at the appended dword, 0x8000. A zero gives 2 for 123 and 3 for 125 here,
        // unlike without a handler.
        const char* file;
        const char* body;
        u32 dword;
        u32 answer;
        u64 position;
    } cases[] = {
        {"yara_tiny.exe", "123\n", 0x14E0, 1, 0x14E0},
        {"yara_tiny.exe", "123\n", 0x3010, 1, 0x3010},
        {"yara_tiny.exe", "123\n", 0x6020, 1, 0x5020},
        {"yara_tiny.exe", "123\n", 0x7010, 1, 0x6010},
        {"yara_tiny.exe", "123\n", 0x9000, 3, 0x9000},  // in no section: the RVA itself, past the size
        {"yara_tiny.exe", "123\n", 0, 2, 0x8000},
        {"yara_tiny.exe", "125\n", 0x406020, 1, 0x5020},
        {"yara_tiny.exe", "125\n", 0x4014E0, 1, 0x14E0},
        {"yara_tiny.exe", "125\n", 0x3FFFFF, 3, 0x8000},
        {"yara_tiny.exe", "125\n", 0, 3, 0x8000},
        {"corkami_normal64.exe", "123\n", 0x1010, 1, 0x210},
        {"corkami_normal64.exe", "125\n", 0x401010, 1, 0x210},
        {"corkami_normal.exe", "123\n", 0x1000, 1, 0x200},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes;
        ASSERT_TRUE(SampleWith(c.file, c.dword, &bytes)) << c.file;
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(bytes, 0, true)) << c.file;
        // The type was passed as 0, so the 0x40 bit and the handler checked next must come from
        // the attach itself. Without them the rows would exercise the plain dword path instead of
        // the section mapping.
        ASSERT_TRUE(machine.TypeMask() & 0x40) << c.file;
        ASSERT_NE(nullptr, machine.Record()->GetPEHandler()) << c.file;
        // Start of the appended dword. For yara_tiny.exe this is 0x8000, the position expected
        // wherever the opcode does not move.
        u64 at = bytes.size() - 4;
        VmOpOutcome outcome = machine.Run(c.body, at);
        EXPECT_EQ(c.answer, outcome.answer) << c.file << " " << c.body << std::hex << c.dword;
        EXPECT_EQ(c.position, outcome.position) << c.file << " " << c.body << std::hex << c.dword;
    }
}

}  // namespace vm_ops_position_test
