// A detection program whose one search (the masked forward search to marker
// register 1, pattern absent) covers a 64 MB object, against the search
// driver called directly on the same object and glibc memmem over the same
// bytes. The ratio of the program to the direct driver is the machine's
// overhead on a long search.
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/virtran_if.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/search/search_strategy.h"

using namespace testhost;

namespace {

const size_t kObjectSize = 64u << 20;
// Bytes above 0x7F never occur in the object.
const u8 kPattern[] = {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x88};

const std::vector<u8>& Content() {
    static std::vector<u8> content = [] {
        std::vector<u8> bytes(kObjectSize);
        std::mt19937 rng(7);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            u32 r = rng() & 0x7F7F7F7F;
            memcpy(&bytes[i], &r, 4);
        }
        return bytes;
    }();
    return content;
}

void ProgramSearch(benchmark::State& state) {
    BenchMachine machine(Content());
    std::string text = "129 u8:1 u16:1 u32:0\n490 maskedhex:";
    char hex[3];
    for (u8 b : kPattern) {
        snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    text += "\n7\n";
    std::vector<u8> program = VmProgram(text);
    for (auto _ : state) benchmark::DoNotOptimize(machine.Run(program));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kObjectSize));
}

void DirectFind(benchmark::State& state) {
    BenchMachine machine(Content());
    CSearchStrategy strategy(machine.engine.Build(), machine.object->GetFileCache(), VM_PATTERN_MASK);
    u8 masked[sizeof kPattern];
    for (size_t i = 0; i < sizeof kPattern; ++i) masked[i] = static_cast<u8>(kPattern[i] ^ VM_PATTERN_MASK);
    strategy.SetKey(VM_PATTERN_MASK);
    for (auto _ : state) benchmark::DoNotOptimize(strategy.Find(0, kObjectSize, masked, sizeof masked));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kObjectSize));
}

void Memmem(benchmark::State& state) {
    const std::vector<u8>& content = Content();
    for (auto _ : state) benchmark::DoNotOptimize(memmem(content.data(), content.size(), kPattern, sizeof kPattern));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kObjectSize));
}

}  // namespace

BENCHMARK(ProgramSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectFind)->Unit(benchmark::kMillisecond);
BENCHMARK(Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
