// The signature machine's dispatch rate against a bare switch loop over the
// same bytes: a program of simple opcodes (position, register and result
// opcodes), and an expression loop (begin ... until counting to 1000). The
// switch loop decodes the same encoding and does the same work without the
// machine's checks, tables and frames; the ratio of the two times is the
// interpreter's overhead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_machine.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_database_double.h"
#include "machine/virtran_if.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "scanaccess/objects/file_buffer_plus.h"

using namespace testhost;

namespace {

const u32 kSimpleBlocks = 1000;
const u32 kLoopCount = 1000;

std::string SimpleProgram() {
    std::string text = "129 u8:1 u16:1 u32:0\n";
    for (u32 i = 0; i < kSimpleBlocks; ++i) text += "4\n24\n5\n85\n219 u8:9\n70\n5\n";
    return text + "7\n";
}

std::string LoopProgram() {
    auto push = [](u32 v) { return "431 u8:15 u8:0x40 text:\"G\" u32:" + std::to_string(v) + "\n"; };
    return "129 u8:1 u16:1 u32:0\n" + push(0) + "431 u8:44\n" + push(1) + "431 u8:17\n431 u8:30\n" +
           push(kLoopCount) + "431 u8:33\n431 u8:45\n7\n";
}

// The bare loop: the same decoding and the same effects, nothing else.
u64 SwitchRun(const u8* code, u64 size) {
    u64 position = 0, reg[256] = {};
    u64 stack[256] = {};
    u32 depth = 0, marks[32] = {}, markDepth = 0;
    u16 result = 0;
    u32 skip = 0;
    const u8* start = code;
    const u8* p = code;
    while (*p) {
        u32 op = *p;
        const u8* at = p;
        if (op == 0xFF) {
            op = 256 + p[2];
            at = p + 2;
        }
        const u8* next = at + (*at < 0x80 ? 1 : 2 + at[1]);
        if (skip) {
            skip = 0;
            p = next;
            continue;
        }
        switch (op) {
            case 4: position = size; break;
            case 5: position = 0; break;
            case 7: return position + result;
            case 24: reg[1] = position; break;
            case 70: skip = result == 0; break;
            case 85: result = 0; break;
            case 219: reg[at[2]] = position; break;
            case 431:
                switch (at[2]) {
                    case 15: { u32 v; memcpy(&v, at + 5, 4); stack[depth++] = v; break; }
                    case 17: stack[depth - 2] += stack[depth - 1]; --depth; break;
                    case 30: stack[depth] = stack[depth - 1]; ++depth; break;
                    case 33: stack[depth - 2] = stack[depth - 2] == stack[depth - 1]; --depth; break;
                    case 44: marks[markDepth++] = static_cast<u32>(next - start); break;
                    case 45:
                        if (stack[--depth]) --markDepth;
                        else next = start + marks[markDepth - 1];
                        break;
                }
                break;
        }
        p = next;
    }
    return position + result + reg[1] + depth;
}

void BM_VirtranSimpleOpcodes(benchmark::State& state) {
    BenchMachine machine(std::vector<u8>(4096, 0x41));
    std::vector<u8> program = VmProgram(SimpleProgram());
    for (auto _ : state) benchmark::DoNotOptimize(machine.Run(program));
    state.SetItemsProcessed(state.iterations() * kSimpleBlocks * 7);
}

void BM_SwitchSimpleOpcodes(benchmark::State& state) {
    std::vector<u8> program = VmProgram(SimpleProgram());
    for (auto _ : state) benchmark::DoNotOptimize(SwitchRun(program.data() + 9, 4096));
    state.SetItemsProcessed(state.iterations() * kSimpleBlocks * 7);
}

void BM_VirtranExpressionLoop(benchmark::State& state) {
    BenchMachine machine(std::vector<u8>(4096, 0x41));
    std::vector<u8> program = VmProgram(LoopProgram());
    for (auto _ : state) benchmark::DoNotOptimize(machine.Run(program));
    state.SetItemsProcessed(state.iterations() * kLoopCount * 6);
}

// What every run costs besides its instructions: program load, run set-up
// and the hand-over to the host.
void BM_VirtranEmptyRun(benchmark::State& state) {
    BenchMachine machine(std::vector<u8>(4096, 0x41));
    std::vector<u8> program = VmProgram("129 u8:1 u16:1 u32:0\n7\n");
    for (auto _ : state) benchmark::DoNotOptimize(machine.Run(program));
}

void BM_SwitchExpressionLoop(benchmark::State& state) {
    std::vector<u8> program = VmProgram(LoopProgram());
    for (auto _ : state) benchmark::DoNotOptimize(SwitchRun(program.data() + 9, 4096));
    state.SetItemsProcessed(state.iterations() * kLoopCount * 6);
}

}  // namespace

BENCHMARK(BM_VirtranSimpleOpcodes);
BENCHMARK(BM_SwitchSimpleOpcodes);
BENCHMARK(BM_VirtranExpressionLoop);
BENCHMARK(BM_SwitchExpressionLoop);
BENCHMARK(BM_VirtranEmptyRun);
BENCHMARK_MAIN();
