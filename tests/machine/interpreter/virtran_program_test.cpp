// Programs against the signature machine: subroutines and their memos, the
// expression opcode, program buffers, the bounds every hostile program
// meets (jumps, operand fields, stacks, nesting, function ids, the
// expression limit, the step budget), the dump file, and random programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_records.h"
#include "host/objects/sparse_scan_object.h"
#include "host/temp_folder.h"
#include "scanaccess/search/search_strategy.h"

namespace virtran_program_test {

using namespace testhost;

namespace {

const u32 kType = 0x1;
const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";

std::vector<u8> Content(size_t size = 100) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    memcpy(bytes.data(), "MARK", 4);
    return bytes;
}

class VirtranProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Ready());
    }
    // The object and Attach; parameters are added before.
    bool Start() {
        host.SetObject(Content(), kType);
        return host.AttachAll();
    }
    u16 Detect(const std::string& body) { return host.Detect(VmProgram(kHeader + body)); }
    // Option 4 as the host sees it after a run: register 63, or none.
    long long Marker63() { return host.engine.options.Has(4) ? static_cast<long long>(host.engine.options.Value(4)) : -1; }
    u32 Function(const std::string& text) { return host.database.AddFunction(VmProgram(text)); }

    VmMachineHost host;
};

// 431 sub-operations.
std::string PushImm(u32 value) { return "431 u8:15 u8:0x40 text:\"G\" u32:" + std::to_string(value) + "\n"; }
std::string Word(u32 sub) { return "431 u8:" + std::to_string(sub) + "\n"; }
const char kPopTo63[] = "431 u8:16 text:\"A\" text:\"G\" u8:63\n";

}  // namespace

TEST_F(VirtranProgramTest, SubroutineCallReturnAndMemo) {
    // The function reports once per activation, so records count the runs.
    Function("444 u8:0 u16:5 u8:1 text:\"f\"\n4\n219 u8:2\n21\n");
    ASSERT_TRUE(Start());
    std::string main = "184 u16:0\n184 u16:0\n218 u8:2\n219 u8:63\n";
    EXPECT_EQ(0, Detect(main));
    EXPECT_EQ(1u, host.PopDetections().size()) << "the second call replays the memo";
    EXPECT_EQ(100, Marker63()) << "register 2 and the position come back from the subroutine";
    // The memo lives until the run state is reset.
    EXPECT_EQ(0, Detect(main));
    EXPECT_EQ(0u, host.PopDetections().size());
    host.Reset();
    EXPECT_EQ(0, Detect(main));
    EXPECT_EQ(1u, host.PopDetections().size());
}

TEST_F(VirtranProgramTest, Parameter603TurnsMemosOff) {
    host.engine.parameters.Add(603, 1);
    Function("444 u8:0 u16:5 u8:1 text:\"f\"\n21\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Detect("184 u16:0\n184 u16:0\n"));
    EXPECT_EQ(2u, host.PopDetections().size());
}

TEST_F(VirtranProgramTest, SubroutineRegistersAndStops) {
    // Function 0 stops inside; function 1 keeps the caller's register 3.
    Function("20\n441 u32:1\n21\n");
    Function("5\n21\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Detect("184 u16:0\n441 u32:9\n"));
    EXPECT_EQ(0xFFFFFFFFu, host.InfoU32(7)) << "the stop reaches the top level";
    EXPECT_EQ(0, Detect("184 u16:0\n441 u32:9\n"));
    EXPECT_EQ(0xFFFFFFFFu, host.InfoU32(7)) << "a replayed stop stops too";
    // A failure of an opcode the loop runs in place (the expression's
    // sub-op 26 always fails) stops the subroutine the same way.
    Function("431 u8:26\n441 u32:1\n21\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Detect("184 u16:2\n441 u32:9\n"));
    EXPECT_EQ(0xFFFFFFFFu, host.InfoU32(7)) << "the failure reaches the top level";
    // Registers 0-7 of the caller come back when the subroutine leaves
    // them unset.
    EXPECT_EQ(0, Detect("4\n219 u8:3\n184 u16:1\n218 u8:3\n219 u8:63\n"));
    EXPECT_EQ(100, Marker63());
}

TEST_F(VirtranProgramTest, SubroutineFailures) {
    struct Case {
        const char* what;
        const char* body;
        u64 position;  // a subroutine starts at position 0
    } cases[] = {
        {"id past the table", "184 u16:5\n", 100},
        {"return without a call", "21\n", 100},
        {"call without an id", "184\n", 100},
        {"recursion past the call stack", "184 u16:1\n", 0},
    };
    Function("21\n");
    Function("184 u16:1\n21\n");
    ASSERT_TRUE(Start());
    for (const Case& c : cases) {
        host.Reset();
        // A failed opcode ends the run where the position stands.
        EXPECT_EQ(0, Detect(std::string("4\n") + c.body + "5\n")) << c.what;
        EXPECT_EQ(c.position, host.SavedPosition()) << c.what;
    }
}

TEST(VirtranSubroutines, WithoutRowsOrDatabaseEveryCallFails) {
    VmMachineHost empty;
    empty.SetObject(Content(), kType);
    ASSERT_TRUE(empty.Attach());
    empty.SetParameter(0, empty.Record());
    EXPECT_EQ(0, empty.Detect(VmProgram(std::string(kHeader) + "4\n184 u16:0\n5\n")));
    EXPECT_EQ(100u, empty.SavedPosition());
    empty.SetParameter(2, static_cast<IDatabase*>(&empty.database));
    EXPECT_EQ(0, empty.Detect(VmProgram(std::string(kHeader) + "4\n184 u16:0\n5\n")));
    EXPECT_EQ(100u, empty.SavedPosition());
}

TEST_F(VirtranProgramTest, ExpressionTable) {
    ASSERT_TRUE(Start());
    struct Case {
        std::string body;
        long long marker;  // -1: register 63 stays unset (the opcode failed)
    } cases[] = {
        {PushImm(5) + PushImm(3) + Word(18) + kPopTo63, 2},
        {PushImm(3) + PushImm(5) + Word(34) + kPopTo63, 1},
        {PushImm(7) + PushImm(0) + Word(21) + kPopTo63, -1},  // division by zero
        {"431 u8:15 u8:0x40 text:\"H\" u64:0x300000002\n" + PushImm(32) + Word(41) + kPopTo63, 3},
        {"5\n431 u8:15 text:\"D\" text:\"G\"\n" + std::string(kPopTo63), 0x4B52414D},  // "MARK"
        {"4\n431 u8:15 text:\"D\" text:\"#\"\n" + std::string(kPopTo63), -1},         // past the end
        {"431 u8:15 text:\"A\" text:\"G\" u32:300\n" + std::string(kPopTo63), -1},    // no register 300
        {"431 u8:15 text:\"A\" text:\"G\" u32:9\n" + std::string(kPopTo63), -1},      // unset register
        {"4\n219 u8:9\n431 u8:15 text:\"A\" text:\"G\" u32:9\n" + std::string(kPopTo63), 100},
        {"431 u8:15 text:\"I\" text:\"G\"\n" + std::string(kPopTo63), 0xFFFFFFFFLL},
        {"431 u8:15 text:\"K\" text:\"G\"\n" + std::string(kPopTo63), -1},            // no region
        {"431 u8:15 text:\"Z\" text:\"G\"\n" + std::string(kPopTo63), -1},
        {std::string(kPopTo63), -1},                                                  // empty stack
        {Word(26) + PushImm(1) + kPopTo63, -1},
        {PushImm(1) + Word(99) + kPopTo63, -1},
        {PushImm(0x1234) + "431 u8:42 text:\"F\" u8:8\n" + kPopTo63, 0x3412},
        {PushImm(0x1234) + "431 u8:42 text:\"F\" u8:16\n" + kPopTo63, -1},
        {PushImm(1) + PushImm(2) + Word(38) + kPopTo63, -1},
        {"431 u8:15\n" + std::string(kPopTo63), -1},                                 // fields past L
        // begin ... until counting to ten.
        {PushImm(0) + Word(44) + PushImm(1) + Word(17) + Word(30) + PushImm(10) + Word(33) + Word(45) + kPopTo63,
         10},
    };
    for (const Case& c : cases) {
        host.Reset();
        Detect(c.body);
        EXPECT_EQ(c.marker, Marker63()) << c.body;
    }
    // Pop 'B' sets the run result.
    host.Reset();
    EXPECT_EQ(2, Detect(PushImm(1) + "431 u8:16 text:\"B\" text:\"G\"\n"));
}

TEST_F(VirtranProgramTest, ExpressionStepLimit) {
    ASSERT_TRUE(Start());
    std::string limit = "431 u8:46 u32:10\n";
    std::string pushes;
    for (int i = 0; i < 7; ++i) pushes += PushImm(i);
    // The tenth execution since the reset (the one that set the limit
    // included) fails.
    EXPECT_EQ(0, Detect(limit + pushes + kPopTo63));
    EXPECT_EQ(6, Marker63());
    host.Reset();
    EXPECT_EQ(0, Detect(limit + pushes + PushImm(7) + kPopTo63));
    EXPECT_EQ(-1, Marker63());
    // A loop that never ends meets the default limit.
    host.Reset();
    EXPECT_EQ(0, Detect(Word(44) + PushImm(0) + Word(45) + "4\n"));
    EXPECT_EQ(0u, host.SavedPosition());
}

TEST_F(VirtranProgramTest, ProgramBuffersAndExchange) {
    ASSERT_TRUE(Start());
    // Buffer 5 of 16 bytes gets an immediate of four bytes; the expression
    // opcode reads it back and the host reads it through the exchange.
    std::string body =
        "177 u32:5 u32:16\n"
        "225 u32:5 u32:0x08123456 u32:0x08000004\n"
        "431 u8:15 text:\"J\" text:\"G\" u32:5 u32:0x08000000\n" +
        std::string(kPopTo63);
    EXPECT_EQ(0, Detect(body));
    EXPECT_EQ(0x123456, Marker63());
    BufferReadRequest request = {nullptr, 0, 5, 100};
    EXPECT_EQ(4u, host.Exchange(2, &request));
    u8 out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    request = {out, sizeof out, 5, 2};
    EXPECT_EQ(2u, host.Exchange(2, &request));
    EXPECT_EQ(0x56, out[0]);
    EXPECT_EQ(0x34, out[1]);
    EXPECT_EQ(0xEE, out[2]);
    request = {out, 1, 5, 4};
    EXPECT_EQ(0u, host.Exchange(2, &request)) << "destination too small";
    request = {out, sizeof out, 6, 4};
    EXPECT_EQ(0u, host.Exchange(2, &request)) << "no such buffer";
    request = {nullptr, 0, 0x40000003, 0};
    EXPECT_EQ(8u, host.Exchange(2, &request)) << "a register is 8 bytes";
    EXPECT_EQ(0u, host.Exchange(2, nullptr));

    struct Case {
        const char* what;
        std::string body;
    } failing[] = {
        {"index 65536", "177 u32:0x10000 u32:16\n"},
        {"system id", "177 u32:0x40000101 u32:16\n"},
        {"short operands", "177 u32:5\n"},
        {"copy from nothing", "225 u32:5 u32:6 u32:0x08000004\n"},
        {"copy past the capacity", "177 u32:5 u32:2\n225 u32:5 u32:0x08123456 u32:0x08000004\n"},
        {"pop past the buffer", "177 u32:5 u32:4\n" + PushImm(1) + "431 u8:16 text:\"L\" text:\"G\" u32:5 u32:0x08000001\n"},
        {"read past the content", "177 u32:5 u32:8\n225 u32:5 u32:0x08000001 u32:0x08000001\n"
                                  "431 u8:15 text:\"J\" text:\"G\" u32:5 u32:0x08000000\n"},
    };
    for (const Case& c : failing) {
        host.Reset();
        // The failing opcode ends the run before the position moves.
        EXPECT_EQ(0, Detect(c.body + "4\n")) << c.what;
        EXPECT_EQ(0u, host.SavedPosition()) << c.what;
    }
}

TEST_F(VirtranProgramTest, JumpAndOperandBounds) {
    ASSERT_TRUE(Start());
    // The object starts with the marker, so a run that ends normally
    // answers 2 and one that fails answers 0.
    struct Case {
        const char* what;
        std::string body;
        u16 result;
    } cases[] = {
        {"forward jump", "165 masked:\"MARK\"\n241 jump:x\n85\nx:\n", 2},
        {"jump onto the terminating byte", "165 masked:\"MARK\"\n241 jump:end\n85\nend:\n", 2},
        {"jump past the terminating byte", "165 masked:\"MARK\"\n241 u16:3\n", 0},
        {"jump before the code start", "165 masked:\"MARK\"\n241 u16:0xFFF0\n", 0},
        {"jump far back", "165 masked:\"MARK\"\n241 u32:0x80000000\n", 0},
        {"jump onto the header", "165 masked:\"MARK\"\n241 i16:-16\n", 0},
        {"backward jump inside the code", "165 masked:\"MARK\"\n241 jump:x\nback:\n85\n7\nx:\n241 jump:back\n", 0},
        {"value field past L", "165 masked:\"MARK\"\n441 u16:1\n", 0},
        {"id field past L", "165 masked:\"MARK\"\n442\n", 0},
        {"register field past L", "165 masked:\"MARK\"\n219\n", 0},
        {"register field past L (218)", "165 masked:\"MARK\"\n218\n", 0},
        {"report fields past L", "165 masked:\"MARK\"\n445 u8:0\n", 0},
        {"note past L in repair mode only", "165 masked:\"MARK\"\n447 u16:1\n", 2},
    };
    for (const Case& c : cases) {
        host.Reset();
        EXPECT_EQ(c.result, Detect(c.body)) << c.what;
    }
}

TEST_F(VirtranProgramTest, StepBudgetEndsARunawayRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sixteen million steps take too long in the sanitized build; the lowered budget is tested there";
#else
    ASSERT_TRUE(Start());
    EXPECT_EQ(5, Detect("top:\n242 jump:top\n"));
    EXPECT_EQ(20u, host.ErrorCode());
    // The next run has a budget of its own.
    host.ClearError();
    EXPECT_EQ(0, Detect("5\n"));
    EXPECT_FALSE(host.ErrorSet());
#endif
}

TEST(VirtranDumpFile, NamesModeAndRefusals) {
    std::string dir = testhost::TempPath("vm_dump_XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    std::string base = dir;
    struct Case {
        std::string objectName;
        std::string dumpName;  // empty: no dump file
    } cases[] = {
        {base + "/sample.bin", base + "/sample.M"},
        {base + "/plain", base + "/plain.M"},
        {base + "/already.M", ""},
        {base + "/sub/../escape.bin", ""},
    };
    for (const Case& c : cases) {
        VmMachineHost dumping;
        dumping.engine.parameters.Add(407, 1);
        dumping.SetObject(Content(), kType, c.objectName.c_str());
        ASSERT_TRUE(dumping.AttachAll());
        std::vector<u8> program = VmProgram(std::string(kHeader) + "5\n");
        dumping.LoadProgram(program.data());
        dumping.Control(7);
        EXPECT_EQ(0, dumping.Run());
        dumping.Control(6);
        if (c.dumpName.empty()) continue;
        struct stat info;
        ASSERT_EQ(0, stat(c.dumpName.c_str(), &info)) << c.dumpName;
        EXPECT_EQ(0600u, info.st_mode & 0777);
        unlink(c.dumpName.c_str());
    }
    EXPECT_NE(0, access((base + "/escape.M").c_str(), F_OK));
    // A link planted at the dump name is not followed.
    std::string target = base + "/target";
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, write(fd, "keep", 4));
    close(fd);
    ASSERT_EQ(0, symlink(target.c_str(), (base + "/linked.M").c_str()));
    {
        VmMachineHost dumping;
        dumping.engine.parameters.Add(407, 1);
        dumping.SetObject(Content(), kType, (base + "/linked.bin").c_str());
        ASSERT_TRUE(dumping.AttachAll());
        dumping.Detect(VmProgram(std::string(kHeader) + "5\n"));
        dumping.Control(6);
    }
    struct stat info;
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(4, info.st_size);
    // Without parameter 407 nothing is written.
    {
        VmMachineHost quiet;
        quiet.SetObject(Content(), kType, (base + "/quiet.bin").c_str());
        ASSERT_TRUE(quiet.AttachAll());
        quiet.Detect(VmProgram(std::string(kHeader) + "5\n"));
    }
    EXPECT_NE(0, access((base + "/quiet.M").c_str(), F_OK));
    unlink((base + "/linked.M").c_str());
    unlink(target.c_str());
    rmdir((base + "/sub").c_str());
    rmdir(dir.c_str());
}

namespace {

// The component linked in, reached directly for what no slot shows.
class DirectMachine {
public:
    DirectMachine() {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
        vm = new CVirtranIF(&engine.services);
        vm->ComponentAddRef();
    }
    ~DirectMachine() {
        vm->ComponentRelease();
        record.reset();
        if (object) object->Release();
        EXPECT_EQ(0, allocator.LiveBlocks());
    }
    void Attach(const std::vector<u8>& content) { Attach(new MemoryScanObject(content, "direct")); }
    // Takes the creator's reference.
    void Attach(MemoryScanObject* scanned) {
        object = scanned;
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr,
                                        false));
        record->typeCode = kType;
        ASSERT_TRUE(vm->Attach(engine.Build()));
        vm->SetParameter(2, static_cast<IDatabase*>(&database), 0);
        vm->SetParameter(0, record.get(), 0);
    }
    // Loads `body` under the detection header as a detection program, clears
    // the error record and runs it.
    u16 Detect(const std::string& body) {
        std::vector<u8> program = VmProgram(std::string(kHeader) + body);
        vm->Control(6);
        vm->LoadProgram(program.data());
        vm->Control(7);
        vm->ComponentError()->Clear();
        return vm->Run();
    }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    TestEngineContext engine;
    VmDatabaseDouble database;
    MemoryScanObject* object = nullptr;
    std::unique_ptr<FileBufferPlus> record;
    CVirtranIF* vm = nullptr;
};

}  // namespace

TEST(VirtranNesting, NestedRunsStopAtTheLimitAndGiveTheStacksBack) {
    DirectMachine machine;
    machine.Attach(Content());
    std::vector<u8> program = VmProgram(std::string(kHeader) + "5\n4\n");
    machine.vm->LoadProgram(program.data());
    machine.vm->Control(7);
    CVirtranInterpreter* vm = machine.vm->Interpreter();
    ASSERT_NE(nullptr, vm);
    // The caller's stacks hold something; the nested run empties its own.
    u64 cell = 0x77;
    ASSERT_EQ(0u, vm->valueStack.Push(&cell));
    ASSERT_EQ(0u, vm->callStack.Push(&cell));
    vm->callDepth = 1;
    const u8* next = vm->next;
    RunFrame frame(0);
    u16 result = 9;
    vm->nesting = 1;
    ASSERT_TRUE(vm->RunNested(machine.vm->Analyser(), &machine.vm->State(), frame, &result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(100u, vm->position) << "the nested run ran the rest of the program";
    EXPECT_EQ(next, vm->next);
    EXPECT_EQ(1u, vm->valueStack.Depth());
    EXPECT_EQ(1u, vm->callStack.Depth());
    EXPECT_EQ(1, vm->callDepth);
    EXPECT_EQ(1, vm->nesting);
    vm->nesting = VM_NESTING_LIMIT;
    vm->position = 0;
    EXPECT_FALSE(vm->RunNested(machine.vm->Analyser(), &machine.vm->State(), frame, &result));
    EXPECT_EQ(0u, vm->position);
    vm->nesting = 0;
    vm->callDepth = 0;
}

TEST(VirtranStepBudget, CountsEveryInstructionOfTheTopLevelRun) {
    EXPECT_EQ(16777216u, VM_STEP_BUDGET);
    DirectMachine machine;
    // A subroutine that loops: its steps count against the caller's run.
    machine.database.AddFunction(VmProgram("top:\n242 jump:top\n21\n"));
    machine.Attach(Content());
    machine.vm->Interpreter()->SetStepBudget(1000);
    EXPECT_EQ(5, machine.Detect("top:\n242 jump:top\n"));
    EXPECT_EQ(20u, machine.vm->ComponentError()->code);
    EXPECT_EQ(5, machine.Detect("184 u16:0\n"));
    EXPECT_EQ(20u, machine.vm->ComponentError()->code);
    // 1000 instructions pass; the 1001st does not.
    std::string steps;
    for (int i = 0; i < 999; ++i) steps += "5\n";
    EXPECT_EQ(0, machine.Detect(steps + "4\n"));
    EXPECT_FALSE(machine.vm->ComponentError()->IsSet());
    EXPECT_EQ(5, machine.Detect(steps + "5\n4\n"));
}

// Bulk work costs a step a byte: a loop adding the key to all 8192 bytes of
// the work buffer (1 + 8192 steps) and jumping back (1 step) makes three
// passes under a budget of 20,000, where counting instructions alone would
// let it make 9999. The work buffer's bytes count the passes.
TEST(VirtranStepBudget, BulkWorkCountsAgainstTheBudget) {
    DirectMachine machine;
    machine.Attach(Content());
    machine.vm->Interpreter()->SetStepBudget(20000);
    u8* work = machine.vm->State().workBuffer;
    memset(work, 0, VM_WORK_BUFFER_SIZE);
    EXPECT_EQ(5, machine.Detect("389 u32:1\ntop:\n173 u16:8192\n242 jump:top\n"));
    EXPECT_TRUE(machine.vm->Interpreter()->TimedOut());
    EXPECT_EQ(20u, machine.vm->ComponentError()->code);
    EXPECT_EQ(3, work[0]);
    EXPECT_EQ(3, work[VM_WORK_BUFFER_SIZE - 1]);
}

// Steps of bulk work and of single instructions add up in one count: 1 + 1
// + 8192 steps for setting the key and summing the work buffer, then
// position moves; under a budget of 8200 six of them pass and the seventh
// does not, whichever way the opcodes are dispatched.
TEST(VirtranStepBudget, BulkWorkAndInstructionsShareTheCount) {
    DirectMachine machine;
    machine.Attach(Content());
    machine.vm->Interpreter()->SetStepBudget(8200);
    const std::string work = "389 u32:1\n173 u16:8192\n";
    EXPECT_EQ(0, machine.Detect(work + "5\n4\n5\n431 u8:38\n4\n219 u8:9\n"));
    EXPECT_FALSE(machine.vm->Interpreter()->TimedOut());
    EXPECT_EQ(5, machine.Detect(work + "5\n4\n5\n431 u8:38\n4\n219 u8:9\n5\n"));
    EXPECT_TRUE(machine.vm->Interpreter()->TimedOut());
    EXPECT_EQ(20u, machine.vm->ComponentError()->code);
}

// A search costs a step for each pattern byte and a few for its set-up, on
// top of its instruction: a loop searching the object for a 32-byte pattern
// it does not hold, adding 1 to the work buffer's first byte (1 + 1 steps)
// and jumping back makes as many rounds as the budget holds at that price,
// where counting instructions alone would let it make hundreds. The
// 100-byte object lies inside the head, whose byte index shows that the
// pattern's byte never occurs in it: the search examines no byte, so bytes
// examined add nothing here (the next test charges them).
TEST(VirtranStepBudget, SearchesCountAgainstTheBudget) {
    DirectMachine machine;
    machine.Attach(Content());
    const u32 budget = 1000;
    machine.vm->Interpreter()->SetStepBudget(budget);
    u8* work = machine.vm->State().workBuffer;
    memset(work, 0, VM_WORK_BUFFER_SIZE);
    const std::string pattern(32, 'z');
    EXPECT_EQ(5, machine.Detect("389 u32:1\ntop:\n490 masked:\"" + pattern + "\"\n173 u16:1\n242 jump:top\n"));
    EXPECT_TRUE(machine.vm->Interpreter()->TimedOut());
    const u32 round = 1 + CSearchStrategy::kSearchSetUpWork + 32 + 2 + 1;
    // After the key's step, a round adds to the byte once its search and
    // the add's own step fit in the budget.
    EXPECT_EQ((budget - 1 - (round - 2)) / round + 1, work[0]);
}

// The bytes a search examines are charged apart from the steps, a unit for
// each 64 bytes, against an allowance of 64 whole passes over the object (and
// one more for bytes read twice where windows overlap) or the step budget's
// count of units, whichever is more: loops that go back to the object's start
// and look through all of a 1 MiB object for what it does not hold (forward,
// backward, a line end) or pass over its one run of line ends make that many
// passes and end on the next, where counting the searches' set-up alone
// would let them run for the whole step budget. The work buffer's first byte
// counts the passes.
TEST(VirtranStepBudget, BytesSearchesExamineCountAgainstTheBudget) {
    EXPECT_EQ(64u, VM_SEARCH_PASSES);
    const u32 size = 1u << 20;
    const u32 pass = size / CSearchStrategy::kBytesPerWork;
    const std::string count = "173 u16:1\n242 jump:top\n";
    const std::string absent = "masked:\"" + std::string(32, 'z') + "\"\n";
    struct Search {
        const char* what;
        bool lineEnds;  // the object is all line ends, else all zeros
        std::string loop;
    } searches[] = {
        {"forward search", false, "5\n490 " + absent},
        {"backward search", false, "4\n496 " + absent},
        {"line-end search", false, "5\n196\n"},
        {"run of line ends", true, "5\n196\n"},
    };
    struct Allowance {
        u32 budget;
        int fewest, most;  // passes made
    } allowances[] = {
        {10000, 64, 65},                // the object's passes are more than the budget's units
        {pass * 201 / 2, 100, 100},     // the budget's units are more
    };
    for (const Allowance& a : allowances) {
        for (const Search& c : searches) {
            DirectMachine machine;
            if (c.lineEnds)
                machine.Attach(std::vector<u8>(size, '\n'));
            else
                machine.Attach(new SparseScanObject(size, "sparse"));
            machine.vm->Interpreter()->SetStepBudget(a.budget);
            u8* work = machine.vm->State().workBuffer;
            memset(work, 0, VM_WORK_BUFFER_SIZE);
            EXPECT_EQ(5, machine.Detect("389 u32:1\ntop:\n" + c.loop + count)) << c.what << " " << a.budget;
            EXPECT_TRUE(machine.vm->Interpreter()->TimedOut()) << c.what << " " << a.budget;
            EXPECT_GE(work[0], a.fewest) << c.what << " " << a.budget;
            EXPECT_LE(work[0], a.most) << c.what << " " << a.budget;
        }
    }
}

// Loops that go back to the start of an 8 MiB object and look through all
// of it (forward, backward, for a line end) until the step budget stops them
// read it in large pieces: a pass takes at most an eighth of the reads that
// loading it in 8 KB pages took.
TEST(VirtranStepBudget, LoopedSearchesReadTheObjectInLargePieces) {
    const u32 size = 8u << 20;
    const std::string absent = "masked:\"" + std::string(32, 'z') + "\"\n";
    const std::string loops[] = {"5\n490 " + absent, "4\n496 " + absent, "5\n196\n"};
    for (const std::string& loop : loops) {
        DirectMachine machine;
        machine.Attach(std::vector<u8>(size, 0));
        machine.vm->Interpreter()->SetStepBudget(400);
        u8* work = machine.vm->State().workBuffer;
        memset(work, 0, VM_WORK_BUFFER_SIZE);
        machine.object->ResetCounters();
        EXPECT_EQ(5, machine.Detect("389 u32:1\ntop:\n" + loop + "173 u16:1\n242 jump:top\n")) << loop;
        EXPECT_TRUE(machine.vm->Interpreter()->TimedOut()) << loop;
        EXPECT_GE(work[0], 4) << loop;
        EXPECT_LE(machine.object->ReadCount(), (work[0] + 1u) * (size / 0x10000)) << loop;
    }
}

// A begin ... until loop counting to 10 (2 + 6 x 10 expression steps), then
// the count compared with 10 into the run result: 2 when all of it ran.
// With sub-op 46 in front every instruction of the program is an expression
// execution, so the step budget and the calculator's limit meet at the same
// instruction.
TEST(VirtranStepBudget, ExpressionLoopsAtBothLimits) {
    DirectMachine machine;
    machine.Attach(Content());
    const std::string loop = PushImm(0) + Word(44) + PushImm(1) + Word(17) + Word(30) + PushImm(10) + Word(33) +
                             Word(45) + PushImm(10) + Word(33) + "431 u8:16 text:\"B\" text:\"G\"\n";
    struct Case {
        u32 budget;
        u32 limit;  // 0: the default limit
        u16 result;
        bool timedOut;
    } cases[] = {
        {65, 0, 2, false},      // 65 steps
        {64, 0, 5, true},       // the 65th step is over the budget
        {1000, 67, 2, false},   // 66 executions with sub-op 46
        {1000, 66, 0, false},   // the 66th reaches the limit and fails
        {66, 67, 2, false},
        {65, 67, 5, true},
        {65, 66, 5, true},      // the budget ends the run before the limit
    };
    for (const Case& c : cases) {
        machine.vm->Interpreter()->SetStepBudget(c.budget);
        const std::string body = (c.limit ? "431 u8:46 u32:" + std::to_string(c.limit) + "\n" : "") + loop;
        EXPECT_EQ(c.result, machine.Detect(body)) << c.budget << " " << c.limit;
        EXPECT_EQ(c.timedOut, machine.vm->Interpreter()->TimedOut()) << c.budget << " " << c.limit;
        if (c.timedOut) {
            EXPECT_EQ(20u, machine.vm->ComponentError()->code) << c.budget << " " << c.limit;
        }
    }
}

TEST(VirtranRandomPrograms, RunWithoutFaults) {
    DirectMachine machine;
    machine.database.AddFunction(VmProgram("5\n21\n"));
    machine.database.AddFunction(VmProgram("184 u16:0\n20\n21\n"));
    machine.Attach(Content(300));
    machine.vm->Interpreter()->SetStepBudget(100000);
    std::mt19937 random(32);
    // Opcodes the machine knows, so that random programs reach them.
    const u8 known[] = {4, 5, 7, 20, 21, 24, 27, 29, 62, 70, 71, 85, 0xA5, 0xB1, 0xB8, 0xDA, 0xDB, 0xE1, 0xF1, 0xF2};
    for (int round = 0; round < 300; ++round) {
        std::vector<u8> program = {0x81, 0x07, 0x01, 0x01, 0x00, 0, 0, 0, 0};
        size_t length = random() % 120;
        for (size_t i = 0; i < length; ++i) {
            u32 pick = random() % 8;
            if (pick < 3)
                program.push_back(known[random() % sizeof known]);
            else if (pick == 3)
                program.push_back(0xFF);
            else
                program.push_back(static_cast<u8>(random()));
        }
        program.resize(program.size() + 512, 0);
        bool repair = round % 3 == 2;
        if (repair) {
            machine.vm->Control(8);
            machine.vm->LoadProgram(program.data() + 9);
        } else {
            machine.vm->Control(6);
            machine.vm->LoadProgram(program.data());
            machine.vm->Control(7);
        }
        u16 result = machine.vm->Run();
        EXPECT_LE(result, 5) << round;
        machine.vm->Control(13);
        machine.vm->Control(14);
        if (round % 50 == 0) machine.vm->Reset();
    }
}

}  // namespace virtran_program_test
