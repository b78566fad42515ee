// Repair programs that edit the scanned object, run by the real interpreter
// in repair mode over memory copies: file arithmetic through the work
// buffer, the second position, copies to the start of the object, tail cuts,
// DOS EXE header fixes on headers built here, the checksum-counter branch,
// option 0 and host events. Each run shows the object's bytes and size, the
// RunResult, RepairOutcome and whether the program went on past the row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/services/test_scan_monitor.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_ops_machine.h"
#include "host/temp_folder.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"

namespace vm_ops_file_edits_test {

using namespace testhost;

namespace {

// The value of a marker register that holds no position. Run uses it as the default for the first
// position, so a row that needs that position has to be given one.
const u64 kUnset = ~0ull;
// Run appends an instruction that notes this value behind each body. Finding it among the notes
// proves that the program went on past the row under test.
const u32 kSeen = 0x5EED;
const u32 kMaskEveryType = 0x7FFF;

// The result alone does not tell whether a row worked: a refused row and a row that lets the
// program go on can both leave 1. Tests therefore look at continued as well, and at the outcome
// for rows that finish the repair.
struct RepairRun {
    u16 result;      // RunResult
    bool continued;  // the instruction after the row ran
    u16 outcome;     // RepairOutcome
    u64 position;
};

std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

std::string Text(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Stores the low byte first, as DOS headers do. The vector is not grown, so both bytes must
// already exist.
void Put16(std::vector<u8>& bytes, size_t at, u16 value) {
    bytes[at] = static_cast<u8>(value);
    bytes[at + 1] = static_cast<u8>(value >> 8);
}

u16 Get16(const std::vector<u8>& bytes, size_t at) { return static_cast<u16>(bytes[at] | bytes[at + 1] << 8); }

// Runs repair programs on one machine: the header program loaded in idle
// mode admits every type of the low 15 bits, then Control 8 and the
// program without a header, as a host runs a repair.
class RepairMachine {
public:
    // The flag is stored before Attach uses it. With false, reads go through the object, and this
    // is what lets tests inject read faults.
    explicit RepairMachine(bool memoryImage = true) { machine.memoryImage = memoryImage; }

    // The host opens the object for writing before it runs a repair.
    bool Attach(const std::vector<u8>& content, u32 typeMask) {
        return machine.Attach(content, typeMask) && machine.object->OpenWrite();
    }

    // `first` is marker register 1, `second` the second position.
    RepairRun Run(const std::string& body, u64 start = 0, u64 first = kUnset, u64 second = 0) {
        // The program bytes live in members, so pointers given to the machine stay valid until the
        // next Run replaces them.
        m_header = VmProgram("129 u8:1 u16:" + std::to_string(kMaskEveryType) + " u32:0\n5\n");
        CVirtranIF* vm = machine.vm;
        // Ends what the previous run left before the header is loaded. The order then matters: the
        // header belongs to idle mode, and the repair body, which has no header, is loaded only
        // after the switch to repair mode.
        vm->Control(VIRTRAN_CONTROL_END);
        vm->LoadProgram(m_header.data());
        vm->Control(VIRTRAN_CONTROL_REPAIR);
        m_program = VmProgram(body + "447 u32:" + std::to_string(kSeen) + "\n");
        vm->LoadProgram(m_program.data());
        CVirtranState& state = machine.State();
        // The registers, the outcome and the position are set after both loads and directly before
        // Run. Clearing the outcome keeps an earlier failure from showing up in this result.
        state.markers[1] = first;
        state.secondPosition = second;
        state.repairOutcome = 0;
        machine.Interpreter()->position = start;
        RepairRun run;
        run.result = vm->Run();
        run.continued = false;
        // The loop drains the whole queue instead of stopping at the match. A note left behind
        // would make the next run look as if it had gone on.
        for (u32 note : PopNotes()) run.continued |= note == kSeen;
        run.outcome = state.repairOutcome;
        run.position = machine.Interpreter()->position;
        return run;
    }

    // The handler's own answer for one instruction, dispatched directly
    // after a run has set the machine up.
    u32 Answer(const std::string& instruction, u64 start = 0) {
        // Running an empty body sets up the mode, registers and position and drops old notes. The
        // instruction is then given to its handler without the interpreter loop, so the raw answer
        // can be seen.
        Run("", start);
        m_single = VmProgram(instruction);
        CVirtranInterpreter* vm = machine.Interpreter();
        const u8* at = m_single.data();
        u32 opcode = 0;
        // Each 0xFF prefix adds 256 and takes two bytes, and the byte after the prefixes gives the
        // rest. Opcode 482 is one prefix pair followed by 226. The pointer ends on that last byte,
        // which is where the instruction is taken to start.
        while (*at == 0xFF) {
            opcode += 256;
            at += 2;
        }
        opcode += *at;
        vm->codeStart = vm->current = at;
        // The current instruction must be set first, because the size is asked of the interpreter
        // and places the end of the operands. A handler can then tell when an operand is missing.
        vm->next = at + vm->InstructionSize();
        vm->position = start;
        OpHandler handler = g_repairOps.handlers[opcode];
        // Zero stands for an opcode without a repair handler. The tests expect 2 or 3, so a
        // missing table entry cannot pass as a correct answer.
        if (!handler) return 0;
        RunFrame frame(1);
        return handler(*vm, opcode, machine.vm->Analyser(), &machine.State(), frame);
    }

    // Takes the notes out in the order they were made, so a caller can also check the path a
    // program took. The value lies 4 bytes into a note and is copied out with memcpy, which needs
    // no alignment. A popped note belongs to this method and is freed here.
    std::vector<u32> PopNotes() {
        std::vector<u32> values;
        IQueue* queue = machine.State().GetRepairNoteQueue(false);
        while (queue && !queue->IsEmpty()) {
            u8* note = WordAddress<u8>(queue->PopFront(nullptr));
            if (!note) break;
            u32 value = 0;
            memcpy(&value, note + 4, 4);
            values.push_back(value);
            EngineFree(note);
        }
        return values;
    }

    // A reference to the object's live bytes, so it shows what the last run wrote. Compare or copy
    // it before the next Attach.
    std::vector<u8>& Content() { return machine.object->Content(); }
    u8* Work() { return machine.State().workBuffer; }

    VmOpsMachine machine;

private:
    std::vector<u8> m_header, m_program, m_single;
};

// A DOS EXE of `size` bytes whose header states an image of `image` bytes;
// the bytes after the header count up.
std::vector<u8> MakeExe(u32 size, u32 image) {
    // The size must be at least 24, because the header fields are written without a check. The
    // fill wraps at 256, and its step of 13 makes neighbouring bytes differ, so a shifted copy is
    // noticed.
    std::vector<u8> exe(size);
    for (u32 i = 0; i < size; ++i) exe[i] = static_cast<u8>(i * 13 + 1);
    exe[0] = 'M';
    exe[1] = 'Z';
    // The last-page count is the remainder and the page count is rounded up. 1000 gives 488 and 2
    // pages; 1024 gives 0 and 2 pages, as a full last page is stored as 0.
    Put16(exe, 2, static_cast<u16>(image % 512));
    Put16(exe, 4, static_cast<u16>(image / 512 + (image % 512 ? 1 : 0)));
    Put16(exe, 8, 2);  // header paragraphs
    // Each remaining header word holds 0x1100 plus its own offset. SS at 14 is 0x110E, SP at 16 is
    // 0x1110, IP at 20 is 0x1114 and CS at 22 is 0x1116, which are the values expected wherever a
    // repair must leave a register alone.
    for (u32 at = 6; at < 24; at += 2)
        if (at != 8) Put16(exe, at, static_cast<u16>(0x1100 + at));
    return exe;
}

// The image size the header's page counts state.
u32 StatedImage(const std::vector<u8>& exe) {
    // The reverse of the sums in MakeExe: 488 and 2 pages give 512 + 488 = 1000, while a last-page
    // count of 0 means that the last page is full, so 0 and 2 pages give 1024.
    u32 last = Get16(exe, 2), pages = Get16(exe, 4);
    return last ? (pages - 1) * 512 + last : pages * 512;
}


// A DOS EXE of 1300 bytes made by nasm: its header states the file's size,
// SS:SP 0040:0100 and CS:IP 0000:0000. Empty when nasm is missing.
std::vector<u8> NasmDosExe() {
    // The header fields are computed by nasm from the file's end: 1300 bytes give a last page of
    // 276 and 3 pages. The first padding brings the header to 32 bytes, matching its 2 paragraphs,
    // and the second fills the file up to 1300.
    static const char kSource[] = R"(bits 16
        db 'MZ'
        dw (file_end - $$) % 512
        dw (file_end - $$ + 511) / 512
        dw 0, 2, 0x10, 0xFFFF
        dw 0x0040, 0x0100
        dw 0
        dw 0x0000, 0x0000
        dw 0x1C, 0
        times 32-($-$$) db 0
start:
        push cs
        pop ds
        mov dx, message - start
        mov ah, 9
        int 0x21
        mov ax, 0x4C00
        int 0x21
message: db 'hello from a DOS host$'
        times 1300-($-$$) db 0x90
file_end:
)";
    std::vector<u8> exe;
    // Without the assembler the empty vector goes back to the test, which then skips itself.
    if (system("command -v nasm >/dev/null 2>&1") != 0) return exe;
    std::string dir = testhost::TempPath("vm_file_edits_XXXXXX");
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer.
    if (!mkdtemp(&dir[0])) return exe;
    const std::string source = std::string(dir) + "/host.asm", output = std::string(dir) + "/host.exe";
    // The steps are nested so that a failure in one of them leaves the vector empty. The source is
    // closed before nasm starts, because buffered text would otherwise not be on disk yet.
    if (FILE* file = fopen(source.c_str(), "w")) {
        fputs(kSource, file);
        fclose(file);
        if (system(("nasm -f bin -o '" + output + "' '" + source + "'").c_str()) == 0) {
            if (FILE* in = fopen(output.c_str(), "rb")) {
                // An int keeps EOF apart from the byte 0xFF.
                int c;
                while ((c = fgetc(in)) != EOF) exe.push_back(static_cast<u8>(c));
                fclose(in);
            }
        }
    }
    // Runs on success and failure alike once the folder exists. The files have to go first,
    // because rmdir removes only an empty folder.
    unlink(output.c_str());
    unlink(source.c_str());
    rmdir(dir.c_str());
    return exe;
}

// `exe` with a 64-byte body appended the way a file infector does it: the
// body saves SS, SP, IP and CS at its offset 6 (each plus `bias`), the
// header's page counts grow to the new size and its registers point into
// the body.
std::vector<u8> Infect(const std::vector<u8>& exe, u16 bias) {
    std::vector<u8> infected = exe;
    std::vector<u8> body(64, 0xCC);
    memcpy(body.data(), "VIRUS!", 6);
    // The header offsets of SS, SP, IP and CS; the word at 18 between them is the checksum and is
    // left out. The body receives them at its offsets 6, 8, 10 and 12, read from the untouched
    // host before the header copy is changed.
    const size_t registers[] = {14, 16, 20, 22};
    for (size_t i = 0; i < 4; ++i) Put16(body, 6 + 2 * i, static_cast<u16>(Get16(exe, registers[i]) + bias));
    infected.insert(infected.end(), body.begin(), body.end());
    const u32 size = static_cast<u32>(infected.size());
    // A host of 1300 bytes becomes 1364, which gives a last page of 340 and 3 pages.
    Put16(infected, 2, static_cast<u16>(size % 512));
    Put16(infected, 4, static_cast<u16>((size + 511) / 512));
    Put16(infected, 14, 0x0090);
    Put16(infected, 16, 0x0400);
    // CS:IP 0051:0004 is 0x51 * 16 + 4 = 1300 bytes into the image. With the 32-byte header that
    // is file offset 1332, inside the body that starts at 1300.
    Put16(infected, 20, 0x0004);
    Put16(infected, 22, 0x0051);
    return infected;
}
}  // namespace

// The work word starts as 0x0105 and the file word at 0 is 0x2010. Opcodes 45 to 54 leave the same
// value in file and work buffer: 46 gives 0x2010 + 0x0105 = 0x2115, 48 gives 0x2010 - 0x0105 =
// 0x1F0B, 50 negates to 0xDFF0 and 52 inverts to 0xDFEF. Opcodes 79 to 82 change the work buffer
// alone, so 80 is 0x0105 - 0x2010 = 0xE0F5. 83 and 84 read nothing from the file and so work at
// its end.
TEST(VmFileEditOps, ArithmeticOnFileBytesAndTheWorkBuffer) {
    RepairMachine m;
    const std::vector<u8> original = {0x10, 0x20, 0x30, 0x40};
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        bool continued;
        std::vector<u8> content;  // after the row
        u16 work;                 // W's first word after the row
    } cases[] = {
        {"45 at the last byte", "45\n", 3, true, {0x10, 0x20, 0x30, 0x45}, 0x0145},
        {"45 at the end", "45\n", 4, false, original, 0x0105},
        {"46 word", "46\n", 0, true, {0x15, 0x21, 0x30, 0x40}, 0x2115},
        {"46 one byte short", "46\n", 3, false, original, 0x0105},
        {"47", "47\n", 0, true, {0x0B, 0x20, 0x30, 0x40}, 0x010B},
        {"48", "48\n", 0, true, {0x0B, 0x1F, 0x30, 0x40}, 0x1F0B},
        {"49", "49\n", 0, true, {0xF0, 0x20, 0x30, 0x40}, 0x01F0},
        {"50", "50\n", 0, true, {0xF0, 0xDF, 0x30, 0x40}, 0xDFF0},
        {"51", "51\n", 0, true, {0xEF, 0x20, 0x30, 0x40}, 0x01EF},
        {"52", "52\n", 0, true, {0xEF, 0xDF, 0x30, 0x40}, 0xDFEF},
        {"53", "53\n", 0, true, {0x15, 0x20, 0x30, 0x40}, 0x0115},
        {"54", "54\n", 0, true, {0x15, 0x21, 0x30, 0x40}, 0x2115},
        {"79 work byte less v", "79\n", 0, true, original, 0x01F5},
        {"80 work word less v", "80\n", 0, true, original, 0xE0F5},
        {"81 work byte plus v", "81\n", 0, true, original, 0x0115},
        {"82 work word plus v", "82\n", 0, true, original, 0x2115},
        {"83 work byte negated", "83\n", 4, true, original, 0x01FB},
        {"84 work word negated", "84\n", 4, true, original, 0xFEFB},
        {"79 at the end", "79\n", 4, false, original, 0x0105},
        {"22 clears the work buffer", "22\n", 0, true, original, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(original, 0x1));
        m.Work()[0] = 0x05;
        m.Work()[1] = 0x01;
        // Marks the last byte of the 8192-byte work buffer. Only opcode 22 may change it, which
        // shows that 22 clears the whole buffer and that the arithmetic stays within its first
        // word.
        m.Work()[8191] = 0x77;
        RepairRun run = m.Run(c.body, c.start);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(1, run.result) << c.what;
        EXPECT_EQ(c.content, m.Content()) << c.what;
        EXPECT_EQ(c.work, Get16(std::vector<u8>(m.Work(), m.Work() + 2), 0)) << c.what;
        EXPECT_EQ(c.body == "22\n" ? 0 : 0x77, m.Work()[8191]) << c.what;
    }
    // A write the object refuses or shortens fails the row.
    for (bool refuse : {true, false}) {
        // The word written at position 0 covers bytes 0 and 1, so a fault at byte 1 hits its
        // second half. A shortened write has to count as a failure just like a refused one.
        ASSERT_TRUE(m.Attach(original, 0x1));
        if (refuse)
            m.machine.object->RefuseWriteAt(1);
        else
            m.machine.object->ShortWriteAt(1);
        m.Work()[0] = 0x05;
        m.Work()[1] = 0x01;
        EXPECT_FALSE(m.Run("46\n", 0).continued) << refuse;
    }
}

// Opcodes 73 and 207 join the size's high word, here 1, with the word in the file: 0x0100 becomes
// 0x10100, which lies inside 0x12345 bytes, while 0x3000 becomes 0x13000 and is refused. 72 takes
// a full dword, refuses 0 and needs four bytes, so it fails at 0x12343, two bytes before the end.
TEST(VmFileEditOps, SecondPositionFromTheFile) {
    // 0x12345 bytes: the word forms take the size's high word.
    std::vector<u8> content(0x12345, 0);
    Put16(content, 0x10, 0x0100);
    Put16(content, 0x20, 0x3000);
    content[0x30] = 0x00, content[0x31] = 0x10, content[0x32] = 0x01;  // dword 0x11000
    content[0x40] = 0x00, content[0x41] = 0x00, content[0x42] = 0x02;  // dword 0x20000
    RepairMachine m;
    ASSERT_TRUE(m.Attach(content, 0x1));
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        bool continued;
        u64 second;  // when continued
    } cases[] = {
        {"73 size's high word and the word", "73\n", 0x10, true, 0x10100},
        {"73 beyond the size", "73\n", 0x20, false, 0},
        {"73 at the last byte", "73\n", 0x12344, false, 0},
        {"207 with an offset", "207 imm:0x10\n", 0x00, true, 0x10100},
        {"207 offset before the start", "207 imm:-2\n", 0x00, false, 0},
        {"207 default offset", "207\n", 0x10, true, 0x10100},
        {"72 dword", "72\n", 0x30, true, 0x11000},
        {"72 zero", "72\n", 0x50, false, 0},
        {"72 beyond the size", "72\n", 0x40, false, 0},
        {"72 past the end", "72\n", 0x12343, false, 0},
    };
    for (const Case& c : cases) {
        // The second position starts as 7, a value that no successful case gives. Finding 7
        // afterwards shows that a refused row left the register alone.
        RepairRun run = m.Run(c.body, c.start, kUnset, 7);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.continued ? c.second : 7, m.machine.State().secondPosition) << c.what;
    }
    // One comparison after the loop is enough, because these rows only read and the object is
    // attached once for all of them.
    EXPECT_EQ(content, m.Content());
}

// Opcode 134 writes the first n bytes of the work buffer at the position, two by default. Four
// bytes at 8 make the ten-byte object twelve bytes long, but position 11 is refused, as it would
// leave a gap. 8193 is one more than the work buffer holds, and a count of 0 succeeds without a
// write.
TEST(VmFileEditOps, WorkBufferWrittenToTheFile) {
    RepairMachine m;
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        bool continued;
        std::string content;
    } cases[] = {
        {"default two bytes", "134\n", 1, true, "0ab3456789"},
        {"five bytes", "134 imm:5\n", 3, true, "012abcde89"},
        {"growing the object", "134 imm:4\n", 8, true, "01234567abcd"},
        {"none", "134 imm:0\n", 0, true, "0123456789"},
        {"position beyond the end", "134 imm:2\n", 11, false, "0123456789"},
        {"above the work buffer", "134 imm:8193\n", 0, false, "0123456789"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
        memcpy(m.Work(), "abcde", 5);
        EXPECT_EQ(c.continued, m.Run(c.body, c.start).continued) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
    }
    ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
    // The write covers bytes 1 to 4, so the fault at 3 lands in its middle.
    m.machine.object->ShortWriteAt(3);
    EXPECT_FALSE(m.Run("134 imm:4\n", 1).continued);
}

// These rows copy everything from the start offset to the end and do not cut, so old bytes remain
// behind the copy: 136 with 4 puts "456789" at 0 and leaves "6789". Opcode 137 looks at the low
// word, so 0x10004 is 4 and 0xFFFF stands for the first position. 183 takes the whole dword, so
// there 0xFFFF is a plain start beyond the end. A start at or beyond the size copies nothing and
// still goes on.
TEST(VmFileEditOps, TailCopiesToTheStartOrThePosition) {
    RepairMachine m;
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        u64 first;
        bool continued;
        std::string content;
    } cases[] = {
        {"136 from an offset to the start", "136 imm:4\n", 0, kUnset, true, "4567896789"},
        {"136 default start 0", "136\n", 5, kUnset, true, "0123456789"},
        {"137 to the position", "137 imm:6\n", 2, kUnset, true, "0167896789"},
        {"137 0xFFFF without the first position", "137 u16:0xFFFF\n", 0, kUnset, false, "0123456789"},
        {"137 0xFFFF is the first position", "137 u16:0xFFFF\n", 0, 5, true, "5678956789"},
        {"137 only the low word", "137 u32:0x10004\n", 0, kUnset, true, "4567896789"},
        {"137 start at the size", "137 imm:10\n", 0, kUnset, true, "0123456789"},
        {"137 start beyond the size", "137 imm:12\n", 0, kUnset, true, "0123456789"},
        {"183 all ones is the first position", "183 u32:0xFFFFFFFF\n", 0, 3, true, "3456789789"},
        {"183 0xFFFF as a dword is a start", "183 u32:0xFFFF\n", 0, 3, true, "0123456789"},
        {"189 to a later position", "189 imm:2\n", 5, kUnset, true, "0123423456789"},
        {"189 position outside the object", "189 imm:2\n", 11, kUnset, false, "0123456789"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
        RepairRun run = m.Run(c.body, c.start, c.first);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(1, run.result) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
    }
}

TEST(VmFileEditOps, CopiesSpanningBlocksKeepEveryByte) {
    std::vector<u8> content(20000);
    // The multiplication alone repeats every 256 bytes. Adding the high part makes the same place
    // in two neighbouring 8192-byte blocks differ by 32, so a block copied twice or left out is
    // found.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i * 31 + (i >> 8));
    // No memory image: reads go through the object, where the faults are.
    RepairMachine m(false);
    // Down to the start: several blocks of 8192.
    ASSERT_TRUE(m.Attach(content, 0x1));
    // The destination lies below the source, so copying from front to back reads each byte before
    // it is overwritten. The 19900 bytes take two full blocks and a shorter one.
    EXPECT_TRUE(m.Run("136 imm:100\n").continued);
    for (size_t i = 0; i < content.size() - 100; ++i) ASSERT_EQ(content[i + 100], m.Content()[i]) << i;
    // Up into the area itself: no block is read after it was overwritten.
    ASSERT_TRUE(m.Attach(content, 0x1));
    // Here the destination lies 100 bytes above the source. Copying front to back would write
    // bytes 100 to 8291 first and spoil the start of the second block before it was read.
    EXPECT_TRUE(m.Run("189 imm:0\n", 100).continued);
    ASSERT_EQ(content.size() + 100, m.Content().size());
    for (size_t i = 0; i < content.size(); ++i) ASSERT_EQ(content[i], m.Content()[i + 100]) << i;
    // A short read in the second block fails the row.
    ASSERT_TRUE(m.Attach(content, 0x1));
    // The first block reads bytes 100 to 8291, so 9000 falls into the second. The refused write at
    // 8200 below also belongs to the second block, whose output starts at 8192. Success of the
    // first block must not hide a later failure.
    m.machine.object->ShortReadAt(9000);
    EXPECT_FALSE(m.Run("136 imm:100\n").continued);
    ASSERT_TRUE(m.Attach(content, 0x1));
    m.machine.object->RefuseWriteAt(8200);
    EXPECT_FALSE(m.Run("136 imm:100\n").continued);
}

// Each row is run once with a write fault at its first destination byte and once with a read fault
// at the last byte it needs. For 141 that is 13, because it reads four bytes from 10; the others
// read up to the end at 19.
TEST(VmFileEditOps, EveryCopyFailsOnAShortReadOrWrite) {
    const std::string text = "ab\r\ncd\r\nef\r\ngh\r\nij\r\n";
    // Reads go through the object, where the faults are.
    RepairMachine m(false);
    struct Case {
        const char* what;
        u32 type;
        std::string body;
        u64 start;
        u64 destination;  // first byte written
        u64 lastRead;     // last byte read
    } cases[] = {
        {"136", 0x1, "136 imm:4\n", 0, 0, 19},
        {"137", 0x1, "137 imm:8\n", 2, 2, 19},
        {"183", 0x1, "183 imm:4\n", 0, 0, 19},
        {"189", 0x1, "189 imm:4\n", 1, 1, 19},
        {"197", 0x1, "197 imm:4\n", 0, 0, 19},
        {"185", 0x1, "185 imm:5\n", 0, 0, 19},
        {"190", 0x1, "190 imm:5\n", 0, 0, 19},
        {"141 on a COM file", 0x4, "141 i16:10 u16:4 u16:10\n", 0, 0, 13},
        {"249", 0x1, "249\n", 0, 0, 19},
    };
    for (const Case& c : cases) {
        for (int fault = 0; fault < 2; ++fault) {
            ASSERT_TRUE(m.Attach(Bytes(text), c.type));
            if (fault == 0) {
                m.machine.object->RefuseWriteAt(c.destination);
            } else {
                m.machine.object->ShortReadAt(c.lastRead);
                // Pages read while the object was viewed are dropped: a
                // write of the same first byte invalidates them.
                u64 done = 0;
                // The byte written equals the one already there, so the content is unchanged and
                // only the cached pages are dropped. Without this the reads could be served from
                // the cache and miss the fault.
                ASSERT_TRUE(m.machine.object->Write(0, text.data(), 1, &done));
                m.machine.Record()->Refresh();
            }
            RepairRun run = m.Run(c.body, c.start);
            EXPECT_FALSE(run.continued) << c.what << " fault " << fault;
            EXPECT_EQ(1, run.result) << c.what << " fault " << fault;
            // Some of these rows finish with a cut. After a failed copy the size must stay as it
            // was, since a cut would throw away bytes that were not yet copied.
            EXPECT_EQ(text.size(), m.Content().size()) << c.what << " fault " << fault;
        }
        // Without a fault the row does its copy.
        ASSERT_TRUE(m.Attach(Bytes(text), c.type));
        m.Run(c.body, c.start);
        // The unfaulted run must change the content. Otherwise a row that did nothing could pass
        // the fault checks above.
        EXPECT_NE(text, Text(m.Content())) << c.what;
    }
}

// Result 0 together with a stopped program means that the repair is finished. Opcode 185 moves the
// last n bytes to the start and cuts them from the end: with 100 bytes and n 40, bytes 60 to 99
// land at 0, bytes 40 to 59 stay and the size becomes 60. With n 60 the two areas would need 120
// bytes, so the program goes on unchanged. A second position other than 0 overrides the count of
// 135.
TEST(VmFileEditOps, MovesThatFinishWithACut) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    RepairMachine m;
    struct Case {
        const char* what;
        std::string object;
        std::string body;
        u64 first;
        u64 second;
        bool continued;
        u16 result;
        // Tells two kinds of failure apart: a missing first position leaves 0 in opcodes 197 and
        // 185, while a start or cut outside the file sets 1. In 164 the missing first position
        // also gives 1.
        u16 outcome;
        std::string content;
    } cases[] = {
        {"197 tail from an offset", "0123456789", "197 imm:4\n", kUnset, 0, false, 0, 0, "456789"},
        {"197 first position", "0123456789", "197\n", 3, 0, false, 0, 0, "3456789"},
        {"197 without the first position", "0123456789", "197\n", kUnset, 0, false, 1, 0, "0123456789"},
        {"197 start beyond the size", "0123456789", "197 imm:12\n", kUnset, 0, false, 1, 1, "0123456789"},
        {"185 100 bytes, n 60: too short", hundred, "185 imm:60\n", kUnset, 0, true, 1, 0, hundred},
        {"185 100 bytes, n 40", hundred, "185 imm:40\n", kUnset, 0, false, 0, 0, hundred.substr(60, 40) + hundred.substr(40, 20)},
        {"185 low word of n", hundred, "185 u32:0x10028\n", kUnset, 0, false, 0, 0, hundred.substr(60, 40) + hundred.substr(40, 20)},
        {"190 first position", hundred, "190\n", 30, 0, false, 0, 0, hundred.substr(70, 30) + hundred.substr(30, 40)},
        {"185 without the first position", hundred, "185\n", kUnset, 0, false, 1, 0, hundred},
        {"135 count", "0123456789", "135 imm:4\n", kUnset, 0, false, 0, 0, "012345"},
        {"135 default 0", "0123456789", "135\n", kUnset, 0, false, 0, 0, "0123456789"},
        {"135 to the second position", "0123456789", "135 imm:1\n", kUnset, 7, false, 0, 0, "0123456"},
        {"135 second position at the size", "0123456789", "135 imm:4\n", kUnset, 10, false, 0, 0, "0123456789"},
        {"135 second position beyond the size", "0123456789", "135 imm:4\n", kUnset, 12, false, 1, 1, "0123456789"},
        {"164 -1 cuts from the first position", "0123456789", "164 imm:-1\n", 5, 0, false, 0, 0, "01234"},
        {"164 -1 without the first position", "0123456789", "164 imm:-1\n", kUnset, 0, false, 1, 1, "0123456789"},
        {"164 more than the file", "0123456789", "164 imm:11\n", kUnset, 0, false, 1, 1, "0123456789"},
        {"164 the whole file", "0123456789", "164 imm:10\n", kUnset, 0, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes(c.object), 0x1));
        RepairRun run = m.Run(c.body, 0, c.first, c.second);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.outcome, run.outcome) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
    }
}

// The object has 23 bytes: 13 of host, 6 of "virus:" and the 4 saved ones at 19. From position 13
// the offset 6 leads to 19, four bytes go to the start, and the cut of 10 removes the label and
// the saved bytes.
TEST(VmFileEditOps, ComAreaCopiedToTheStart) {
    // A COM host whose first bytes the virus saved at its end.
    const std::string com = "JMPVhost-rest" + std::string("virus:") + "ORIG";
    RepairMachine m;
    struct Case {
        const char* what;
        u32 type;
        std::string body;
        u64 start;
        bool continued;
        u16 result;
        std::string content;
        // Shows how far a row came before it failed. A target outside the object leaves the
        // position at 13. When only the length is wrong, 19 + 5 being more than 23, the position
        // has already moved to 19.
        u64 position;
    } cases[] = {
        {"141 on a COM file", 0x4, "141 i16:6 u16:4 u16:10\n", 13, false, 0, "ORIGhost-rest", 19},
        {"175 on any file", 0x10, "175 i16:-13 u16:4 u16:10\n", 32, false, 0, "ORIGhost-rest", 19},
        {"position before the start", 0x4, "141 i16:-14 u16:4 u16:10\n", 13, false, 1, com, 13},
        {"position beyond the end", 0x4, "141 i16:11 u16:4 u16:10\n", 13, false, 1, com, 13},
        {"length past the end", 0x4, "141 i16:6 u16:5 u16:10\n", 13, false, 1, com, 19},
        {"operands cut short", 0x4, "141 i16:6 u16:4\n", 13, false, 1, com, 13},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes(com), c.type));
        RepairRun run = m.Run(c.body, c.start);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
        EXPECT_EQ(c.position, run.position) << c.what;
    }
}

// The operands of 141 are offsets from position 900 for SS, SP, IP and CS, then the number of
// bytes to cut. An offset of -1 keeps the header's own register. 204 adds four values to subtract,
// so 0x0202 less 2 gives 0x0200. 206 has three words in front, the third being the cut. A second
// position other than 0 replaces the count: 850 leaves 850 bytes, though the operand says 1.
TEST(VmFileEditOps, ExeHeaderRestoredAndTailCut) {
    // 1000 bytes, the virus body from 800 holds the host's registers at 900:
    // SS 0x0101, SP 0x0202, IP 0x0303, CS 0x0404.
    std::vector<u8> exe = MakeExe(1000, 1000);
    for (u16 i = 0; i < 4; ++i) Put16(exe, 900 + 2 * i, static_cast<u16>(0x0101 * (i + 1)));
    RepairMachine m;
    struct Case {
        const char* what;
        std::vector<u8> object;
        std::string body;
        u64 second;
        u16 result;
        u64 size;                      // after the row
        std::vector<u16> registers;    // SS, SP, IP, CS after the row
    } cases[] = {
        {"141 cut and registers", exe, "141 i16:0 i16:2 i16:4 i16:6 u16:200\n", 0, 0, 800,
         {0x0101, 0x0202, 0x0303, 0x0404}},
        {"141 keeps sources of -1", exe, "141 i16:-1 i16:2 i16:-1 i16:6 u16:200\n", 0, 0, 800,
         {0x110E, 0x0202, 0x1114, 0x0404}},
        {"141 cut to the second position", exe, "141 i16:0 i16:2 i16:4 i16:6 u16:1\n", 850, 0, 850,
         {0x0101, 0x0202, 0x0303, 0x0404}},
        {"204 subtracts", exe, "204 i16:0 i16:2 i16:4 i16:6 u16:200 u16:1 u16:2 u16:3 u16:4\n", 0, 0, 800,
         {0x0100, 0x0200, 0x0300, 0x0400}},
        {"206 layout", exe, "206 u16:0 u16:0 u16:200 i16:6 i16:4 i16:2 i16:0\n", 0, 0, 800,
         {0x0404, 0x0303, 0x0202, 0x0101}},
        {"cut above the header's image", MakeExe(1000, 512), "141 i16:0 i16:2 i16:4 i16:6 u16:600\n", 0, 1, 1000,
         {0x110E, 0x1110, 0x1114, 0x1116}},
        {"cut above the file", exe, "141 i16:0 i16:2 i16:4 i16:6 u16:1001\n", 0, 1, 1000,
         {0x110E, 0x1110, 0x1114, 0x1116}},
        {"second position beyond the file", exe, "141 i16:0 i16:2 i16:4 i16:6 u16:0\n", 1200, 1, 1000,
         {0x110E, 0x1110, 0x1114, 0x1116}},
        {"source outside the file", exe, "141 i16:0 i16:2 i16:200 i16:6 u16:200\n", 0, 1, 1000,
         {0x110E, 0x1110, 0x1114, 0x1116}},
        {"204 without its subtrahends", exe, "204 i16:0 i16:2 i16:4 i16:6 u16:200\n", 0, 1, 1000,
         {0x110E, 0x1110, 0x1114, 0x1116}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(c.object, 0x10));
        RepairRun run = m.Run(c.body, 900, kUnset, c.second);
        EXPECT_FALSE(run.continued) << c.what;
        EXPECT_EQ(c.result, run.result) << c.what;
        // For these rows result and outcome agree: a refused fix reports 1 in both, a finished one
        // 0 in both.
        EXPECT_EQ(c.result == 1 ? 1 : 0, run.outcome) << c.what;
        const std::vector<u8>& after = m.Content();
        // Has to be fatal, because the ranges compared below are built from this size.
        ASSERT_EQ(c.size, after.size()) << c.what;
        const size_t at[] = {14, 16, 20, 22};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.registers[i], Get16(after, at[i])) << c.what << " " << i;
        if (c.result == 0) {
            // A cut file must also state its new length, so the page counts are rewritten together
            // with the registers. Everything from offset 24 up to the cut stays as it was.
            EXPECT_EQ(c.size, StatedImage(after)) << c.what;
            EXPECT_EQ(std::vector<u8>(c.object.begin() + 24, c.object.begin() + c.size),
                      std::vector<u8>(after.begin() + 24, after.end()))
                << c.what;
        } else {
            // A refused row leaves the whole object unchanged, so its operands must be checked
            // before the first write. A half-restored header would be worse than none.
            EXPECT_EQ(c.object, after) << c.what;
        }
    }
}

// An operand below 0xF000 is taken from the image size in the header: 1000 less 100 gives 900,
// stored as 388 and 2 pages. With the top four bits set, the low 12 bits are taken from the file
// size instead: 0xF064 is 100, and 0xF3E9 is 1001, which is more than the 1000 bytes there are.
// The second form does not depend on the old page counts.
TEST(VmFileEditOps, ExeHeaderSizeFixes) {
    RepairMachine m;
    std::vector<u8> broken = MakeExe(1000, 1000);
    broken[0] = 'X';
    broken[1] = 'Y';
    struct Case {
        const char* what;
        std::vector<u8> object;
        std::string body;
        bool continued;
        u32 image;  // the header's image size afterwards
        u16 last;   // its last-page count
    } cases[] = {
        {"signature and the file less d", broken, "152 u16:0xF064\n", true, 900, 388},
        {"exact pages give a last-page count of 0", MakeExe(1124, 1124), "152 u16:0xF064\n", true, 1024, 0},
        {"the header's image less a", MakeExe(1000, 1000), "152 u16:100\n", true, 900, 388},
        {"a whole-page header image", MakeExe(2000, 1536), "152 u16:512\n", true, 1024, 0},
        {"a above the header's image", MakeExe(1000, 600), "152 u16:601\n", false, 600, 88},
        {"d above the file", broken, "152 u16:0xF3E9\n", false, 1000, 488},
        {"no operand", MakeExe(1000, 1000), "152\n", false, 1000, 488},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(c.object, 0x10));
        RepairRun run = m.Run(c.body);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.continued ? 0 : 1, run.outcome) << c.what;
        const std::vector<u8>& after = m.Content();
        ASSERT_EQ(c.object.size(), after.size()) << c.what;
        EXPECT_EQ(c.image, StatedImage(after)) << c.what;
        EXPECT_EQ(c.last, Get16(after, 2)) << c.what;
        if (c.continued) {
            // Success also writes the signature, which the broken header shows: it goes in as "XY"
            // and must come out as "MZ".
            EXPECT_EQ("MZ", std::string(after.begin(), after.begin() + 2)) << c.what;
        }
        // Only the first six bytes, signature and page counts, may change. The row does not cut
        // the file either, which is left to a later instruction.
        EXPECT_EQ(std::vector<u8>(c.object.begin() + 6, c.object.end()), std::vector<u8>(after.begin() + 6, after.end()))
            << c.what;
    }
}

// Opcode 186 takes two offsets from the position, the first for CS and the second for IP. From
// 504, -4 reads the word at 500 into header offset 22, and 6 reads the one at 510 into 20.
TEST(VmFileEditOps, ExeEntryRestoredFromThePosition) {
    std::vector<u8> exe = MakeExe(600, 600);
    Put16(exe, 500, 0xCAFE);
    Put16(exe, 510, 0xBEEF);
    RepairMachine m;
    ASSERT_TRUE(m.Attach(exe, 0x10));
    EXPECT_TRUE(m.Run("186 i16:-4 i16:6\n", 504).continued);
    EXPECT_EQ(0xCAFE, Get16(m.Content(), 22));
    EXPECT_EQ(0xBEEF, Get16(m.Content(), 20));
    // The first body points to 604, beyond the 600 bytes, and the second lacks an operand. Neither
    // may write one register and then fail on the other.
    for (const char* body : {"186 i16:100 i16:0\n", "186 i16:0\n"}) {
        ASSERT_TRUE(m.Attach(exe, 0x10));
        EXPECT_FALSE(m.Run(body, 504).continued) << body;
        EXPECT_EQ(exe, m.Content()) << body;
    }
}

// Each line is 7 bytes long with its line break. Position 9 lies inside the second line, and the
// row goes back to the line's start at 7 before it removes it. Success finishes the repair with 0;
// asking for more lines than remain changes nothing and lets the program go on.
TEST(VmFileEditOps, LinesMovedUpOverTheCutOnes) {
    const std::string text = "line1\r\nline2\r\nline3\r\n";
    RepairMachine m;
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        bool continued;
        u16 result;
        std::string content;
    } cases[] = {
        {"one line from inside it", "249\n", 9, false, 0, "line1\r\nline3\r\n"},
        {"two lines", "249 imm:2\n", 7, false, 0, "line1\r\n"},
        {"the first line", "249\n", 0, false, 0, "line2\r\nline3\r\n"},
        {"more lines than there are", "249 imm:5\n", 9, true, 1, text},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes(text), 0x1));
        RepairRun run = m.Run(c.body, c.start);
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
    }
}

// The first register is the first byte removed and the second the first byte kept: 2 and 5 take
// out bytes 2 to 4. The end may equal the size, and an empty range succeeds without a change.
// 0x80000000 is refused as a negative position.
TEST(VmFileEditOps, RangeBetweenRegistersTakenOut) {
    RepairMachine m;
    struct Case {
        const char* what;
        u64 a, b;
        bool continued;
        std::string content;
    } cases[] = {
        {"a range", 2, 5, true, "0156789"},
        {"up to the end", 4, 10, true, "0123"},
        {"an empty range", 4, 4, true, "0123456789"},
        {"b below a", 5, 2, false, "0123456789"},
        {"b beyond the object", 2, 11, false, "0123456789"},
        {"a negative", 0x80000000, 0x80000002, false, "0123456789"},
        {"a unset", kUnset, 5, false, "0123456789"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
        // Run sets only marker 1 itself, so the values put into 10 and 11 here are the ones the
        // row reads.
        m.machine.State().markers[10] = c.a;
        m.machine.State().markers[11] = c.b;
        EXPECT_EQ(c.continued, m.Run("482 u8:10 u8:11\n").continued) << c.what;
        EXPECT_EQ(c.content, Text(m.Content())) << c.what;
    }
}

// Opcode 158 compares the counter, here 2, with the bytes of its list. If it is listed, the
// instructions up to 25 run and note 1 appears; if not, the program continues behind 25. The empty
// list counts as not listed.
TEST(VmFileEditOps, ChecksumCounterBranch) {
    RepairMachine m;
    ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
    struct Case {
        const char* what;
        std::string list;
        std::vector<u32> notes;
    } cases[] = {
        {"listed", "hex:0102", {1, 2, kSeen}},
        {"not listed", "hex:03", {2, kSeen}},
        {"empty list", "", {2, kSeen}},
    };
    for (const Case& c : cases) {
        m.machine.State().checksumCounter = 2;
        // An empty run loads the header and drains old notes, so the list compared below holds
        // only what this program notes.
        m.Run("");
        std::vector<u8> program = VmProgram("158 " + c.list + "\n447 u32:1\n25\n447 u32:2\n447 u32:" +
                                            std::to_string(kSeen) + "\n");
        CVirtranIF* vm = m.machine.vm;
        vm->Control(VIRTRAN_CONTROL_REPAIR);
        vm->LoadProgram(program.data());
        // Set again after the load and directly before the run, so the branch sees 2 whatever the
        // setup run and the load did to the counter.
        m.machine.State().checksumCounter = 2;
        vm->Run();
        EXPECT_EQ(c.notes, m.PopNotes()) << c.what;
    }
}

// Both opcodes stop the program but leave result 1, unlike the rows that finish a repair and give
// 0.
TEST(VmFileEditOps, PlainStopsEndTheRepair) {
    RepairMachine m;
    ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
    for (const char* stop : {"371", "495"}) {
        RepairRun run = m.Run(std::string(stop) + "\n");
        EXPECT_FALSE(run.continued) << stop;
        EXPECT_EQ(1, run.result) << stop;
    }
}

TEST(VmFileEditOps, ObjectOptionAndHostEvents) {
    RepairMachine m;
    m.machine.engine.parameters.Add(605, 1);
    ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
    EXPECT_TRUE(m.Run("435 u16:0x1234\n").continued);
    u32 option = 0;
    ASSERT_TRUE(m.machine.engine.options.GetOption(0, &option));
    EXPECT_EQ(0x1234u, option);

    TestScanMonitor monitor;
    struct Seen {
        u16 kind;
        u16 value;
        std::string data, extra;
    };
    std::vector<Seen> seen;
    // The texts are copied into strings during the call, so the checks after Run do not depend on
    // how long the record lives. A null pointer becomes "(none)", which keeps it apart from an
    // empty text.
    monitor.OnEvent([&seen](u32 event, u16 kind, void* raw) {
        ASSERT_EQ(42u, event);
        ScanEventRecord* record = static_cast<ScanEventRecord*>(raw);
        seen.push_back({kind, static_cast<u16>(record->value),
                        record->data ? static_cast<const char*>(record->data) : "(none)",
                        record->extra ? static_cast<const char*>(record->extra) : "(none)"});
    });
    m.machine.Record()->reporter = &monitor;
    const std::string name = m.machine.Record()->fullName ? m.machine.Record()->fullName : "";
    struct Case {
        const char* what;
        std::string body;
        // Where the text goes depends on the second operand. For the values 3 and 4 the object's
        // name is the data and the text, if its flag is set, is the extra. For other values the
        // text takes the place of the name. With the flag at 0 a text that follows is ignored.
        std::string data, extra;
    } cases[] = {
        {"kind 1 value 3 with text", "440 u8:1 u8:3 u8:1 text:\"why\" u8:0\n", name, "why"},
        {"value 4 without text", "440 u8:2 u8:4 u8:0 text:\"why\" u8:0\n", name, "(none)"},
        {"other with text", "440 u8:2 u8:1 u8:1 text:\"why\" u8:0 text:\"not\"\n", "why", "(none)"},
        {"other without text", "440 u8:2 u8:1 u8:0\n", name, "(none)"},
        {"text without its end", "440 u8:2 u8:1 u8:1 text:\"cut\"\n", "cut", "(none)"},
    };
    for (const Case& c : cases) {
        seen.clear();
        EXPECT_TRUE(m.Run(c.body).continued) << c.what;
        ASSERT_EQ(1u, seen.size()) << c.what;
        EXPECT_EQ(c.data, seen[0].data) << c.what;
        EXPECT_EQ(c.extra, seen[0].extra) << c.what;
    }
    // The monitor is declared after the machine and so is destroyed first. The pointer has to be
    // cleared before that, or the record would keep the address of a dead object.
    m.machine.Record()->reporter = nullptr;
}

// These instructions go straight to their handlers, so the failure answer 3 can be told from the
// stop answer 2, which a whole run would not show. They cover missing operands, positions at the
// end or negative when read as signed, and unset registers. The object is attached once, since no
// row may change it.
TEST(VmFileEditOps, HostileOperandsAnswerFailure) {
    RepairMachine m;
    ASSERT_TRUE(m.Attach(Bytes("0123456789"), 0x1));
    struct Case {
        const char* what;
        std::string instruction;
        u64 start;
    } cases[] = {
        {"45 past the end", "45\n", 10},
        {"46 position negative", "46\n", 0xFFFFFFFFFFFFFFF0ull},
        {"72 past the end", "72\n", 8},
        {"73 negative position", "73\n", 0x8000000000000000ull},
        {"134 size above the work buffer", "134 u32:0xFFFFFFFF\n", 0},
        {"137 first position unset", "137 u16:0xFFFF\n", 0},
        {"186 without b", "186 i16:0\n", 0},
        {"186 a before the start", "186 i16:-1 i16:0\n", 0},
        {"186 on an object without a header", "186 i16:0 i16:2\n", 0},
        {"482 without b", "482 u8:1\n", 0},
        {"482 unset registers", "482 u8:200 u8:201\n", 0},
        {"435 without a value", "435 u8:1\n", 0},
        {"440 without a flag", "440 u8:1 u8:1\n", 0},
        {"152 without a", "152 u8:1\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(3u, m.Answer(c.instruction, c.start)) << c.what;
        EXPECT_EQ("0123456789", Text(m.Content())) << c.what;
    }
    // The finishing rows stop whatever the cut gives.
    EXPECT_EQ(2u, m.Answer("164 imm:11\n"));
    EXPECT_EQ(2u, m.Answer("141 i16:0\n"));
}

// The stated image may differ from the file by up to 5 bytes in either direction; 6 is too much.
// An object of another type counts as matching, while a DOS EXE whose header is too short to read
// does not.
TEST(VmFileEditOps, ExeSizeMatchesTheFile) {
    RepairMachine m;
    struct Case {
        const char* what;
        std::vector<u8> object;
        u32 type;
        bool matches;
    } cases[] = {
        {"no DOS EXE", std::vector<u8>(10, 0), 0x1, true},
        {"equal", MakeExe(1000, 1000), 0x10, true},
        {"five bytes more", MakeExe(1000, 1005), 0x10, true},
        {"five bytes less", MakeExe(1000, 995), 0x10, true},
        {"six bytes more", MakeExe(1000, 1006), 0x10, false},
        {"six bytes less", MakeExe(1000, 994), 0x10, false},
        {"whole pages", MakeExe(1024, 1024), 0x10, true},
        {"header cut short", std::vector<u8>{'M', 'Z', 0, 0}, 0x10, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(c.object, c.type));
        EXPECT_EQ(c.matches, m.machine.vm->Analyser()->ExeSizeMatches()) << c.what;
    }
}

TEST(VmFileEditOps, InfectedNasmExeRestoredByteForByte) {
    const std::vector<u8> exe = NasmDosExe();
    if (exe.empty()) GTEST_SKIP() << "nasm missing";
    // Checks the assembled file before it is used, because the offsets in the programs below are
    // counted for exactly this size.
    ASSERT_EQ(1300u, exe.size());
    ASSERT_EQ(1300u, StatedImage(exe));
    // The body's saved registers lie 58 bytes before the end.
    struct Case {
        const char* what;
        u16 bias;
        // The infected file has 1364 bytes, so 58 before the end is 1306, offset 6 of the body,
        // where the saved registers start. The third program goes back 64 bytes to the body's
        // start at 1300, keeps that as the second position and then moves on 6 bytes. Its cut
        // operand is 0 because the second position decides the new size.
        std::string body;
    } cases[] = {
        {"141 with the body's length", 0, "4\n132 imm:58\n141 i16:0 i16:2 i16:4 i16:6 u16:64\n"},
        {"204 takes the bias off", 0x10,
         "4\n132 imm:58\n204 i16:0 i16:2 i16:4 i16:6 u16:64 u16:0x10 u16:0x10 u16:0x10 u16:0x10\n"},
        {"206 cut at the second position", 0,
         "4\n132 imm:64\n76\n131 imm:6\n206 u16:0 u16:0 u16:0 i16:0 i16:2 i16:4 i16:6\n"},
    };
    RepairMachine m;
    for (const Case& c : cases) {
        ASSERT_TRUE(m.Attach(Infect(exe, c.bias), 0x10));
        RepairRun run = m.Run(c.body);
        EXPECT_EQ(0, run.result) << c.what;
        EXPECT_EQ(0, run.outcome) << c.what;
        // Comparing the whole file also covers the page counts, which must return from 340 to 276
        // for the last page.
        EXPECT_EQ(exe, m.Content()) << c.what;
    }
    // A header whose signature and sizes were overwritten: 152 sizes the
    // image as the file less the body, then 135 cuts the body.
    std::vector<u8> broken = Infect(exe, 0);
    // Puts the host's registers back into the header, because neither 152 nor 135 restores them.
    // What remains broken is the signature and the image size.
    for (const size_t at : {14, 16, 20, 22}) Put16(broken, at, Get16(exe, at));
    broken[0] = 'Z';
    broken[1] = 'M';
    ASSERT_TRUE(m.Attach(broken, 0x10));
    // 0xF040 makes the stated image 1364 - 64 = 1300, then 135 removes the 64 bytes. The order is
    // needed: 152 lets the program go on, whereas 135 ends it, so a header fix placed behind the
    // cut would not run.
    RepairRun run = m.Run("152 u16:0xF040\n135 imm:64\n");
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(exe, m.Content());
}

}  // namespace vm_ops_file_edits_test
