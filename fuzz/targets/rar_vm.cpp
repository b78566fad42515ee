// The RAR filter executor. Byte 0 picks the run: bits 0-2 the filter type,
// bit 3 takes R4 from the input instead of the block's length; bytes 1-32
// are the registers R0 to R7 (little-endian); the rest is the block (bytes of
// R4 past the input read as 0), which is also offered as filter code. Every
// filter stays inside the memory, a refused filter leaves its block as it
// was, and a second run over the same block gives the same output whatever
// the first left in the memory.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/rar/rar_vm.h"
#include "fuzz/fuzz_check.h"
#include "host/services/test_allocator.h"

namespace {

u32 Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

struct Outcome {
    bool ok;
    std::vector<u8> output;
};

Outcome Run(RARVM& vm, const RARVMCall& start, const std::vector<u8>& block) {
    // The decoder always fills the R4 bytes of the block: here the input
    // supplies the first ones and the rest are 0, the same for every run.
    vm.CopyIntoMemory(0, block.data(), static_cast<u32>(block.size()));
    u8* memory = vm.Memory();
    const u32 length = start.registers[4];
    if (length > block.size()) {
        u32 end = length < RARVM::kMemorySize ? length : RARVM::kMemorySize;
        memset(memory + block.size(), 0, end - block.size());
    }
    RARVMCall call = start;
    Outcome outcome;
    outcome.ok = vm.Execute(&call);
    if (!outcome.ok) {
        FUZZ_CHECK(call.filteredData == memory && call.filteredLength == length);
        size_t kept = block.size() < length ? block.size() : length;
        FUZZ_CHECK(kept == 0 || memcmp(memory, block.data(), kept) == 0);
        for (size_t i = kept; i < length && i < RARVM::kMemorySize; ++i) FUZZ_CHECK(memory[i] == 0);
        return outcome;
    }
    FUZZ_CHECK(length <= RARVM::kMaxBlock);
    if (call.type <= VMSF_ITANIUM) {
        FUZZ_CHECK(call.filteredData == memory && call.filteredLength == length);
    } else {
        FUZZ_CHECK(length <= RARVM::kMaxOutputBlock);
        FUZZ_CHECK(call.filteredData == memory + length && call.filteredLength <= length);
    }
    FUZZ_CHECK(call.filteredData + call.filteredLength <= memory + RARVM::kMemorySize);
    outcome.output.assign(call.filteredData, call.filteredData + call.filteredLength);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 33 || size > 33 + RARVM::kMemorySize) return 0;
    static testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    std::vector<u8> block(data + 33, data + size);

    u32 type = 99;
    bool known = RARVM::RecogniseFilter(block.data(), static_cast<u32>(block.size()), &type);
    FUZZ_CHECK(known == (type != VMSF_NONE) && type <= VMSF_UPCASE);

    RARVMCall call;
    call.type = data[0] & 7;
    for (u32 i = 0; i < 8; ++i) call.registers[i] = Get32(data + 1 + 4 * i);
    if (!(data[0] & 8)) call.registers[4] = static_cast<u32>(block.size());
    call.filteredData = nullptr;
    call.filteredLength = 0;
    {
        RARVM vm;
        FUZZ_CHECK(vm.HasMemory());
        // Leftovers of an earlier block must not matter.
        memset(vm.Memory(), 0xA5, RARVM::kMemorySize);
        Outcome first = Run(vm, call, block);
        Outcome second = Run(vm, call, block);
        FUZZ_CHECK(first.ok == second.ok && first.output == second.output);
        if (call.type == VMSF_NONE) FUZZ_CHECK(!first.ok);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
