// The scanned-object record over arbitrary bytes: the entry-point sampler for
// every type mask, then region loads, patches and reads, with a table-11
// double. Reads of the object must stay inside it and be bounded in number.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/identify/test_sampling_database.h"
#include "host/identify/test_type_identify.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Each value becomes the whole type mask of its own fresh record, so nothing found under one mask
// carries over to the next.
const u32 kMasks[] = {0x0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x30, 0x50, 0x400010, 0x810, 0x10000, 0x100004};
const std::vector<std::pair<u8, u8>> kPoints = {{0, 0}, {0, 0x3C}, {0, 0xFF}, {1, 0}, {1, 0xFF},
                                                {2, 7}, {3, 1}, {200, 2}, {0, 4}};

// Little-endian, with bytes past the end read as zero, so callers may pass an offset beyond the
// input: with size 6 and at 4, bytes 4 and 5 fill the low half and the upper half is 0.
u32 Dword(const uint8_t* data, size_t size, size_t at) {
    u32 v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<u32>(at + i < size ? data[at + i] : 0) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    testhost::HostMemory memory;
    testhost::ScopedAllocator scoped(&memory.allocator);
    testhost::TestEngineContext engine;
    engine.SetMemoryManager(&memory.manager);
    EngineContext* context = engine.Build();

    testhost::TestSamplingDatabase database;
    // An empty input has no first byte to read, hence the test on size.
    database.Set(10, static_cast<u32>(kPoints.size()), size ? data[0] % 4 : 0, kPoints);
    testhost::TestPEHandler pe;
    pe.entryOffset = Dword(data, size, 4);
    pe.sections = {{Dword(data, size, 8), Dword(data, size, 12)}};
    testhost::TestELFHandler elf;
    elf.entryOffset = Dword(data, size, 16);
    testhost::TestTypeIdentify types;
    types.pe = &pe;
    types.elf = &elf;

    testhost::MemoryScanObject* object =
        new testhost::MemoryScanObject(std::vector<u8>(data, data + size), "sample.com");
    u64 reads = 0;
    // The hook stays installed for the region part below too. An offset equal to size passes, and
    // one beyond it only with a zero count.
    object->SetReadHook([&](u64 offset, u64 count) {
        FUZZ_CHECK(offset <= size || count == 0);
        ++reads;
    });

    for (u32 mask : kMasks) {
        types.mask = mask;
        // Cleared before the record is constructed, so the bound below also covers reads made by
        // the constructor.
        reads = 0;
        FileBufferPlus record(object->Itf(), &types, nullptr, context, &engine.services, &database, true);
        if (!record.IsValid()) continue;
        record.AnalyseEntryPoint();
        // The head, at most 255 blocks for each of two chains, the header
        // words, and the LE fixup walk, which stays inside the file.
        FUZZ_CHECK(reads <= 2 * 255 + 64 + 4 * static_cast<u64>(size));
        for (u32 r = 0; r < 10; ++r)
            for (u32 k = 0; k < kPoints.size(); ++k) FUZZ_CHECK(record.flagRows[r][k] <= 1);
        record.IsComFile();
        u64 entry = 0;
        record.ComputeDosEntryOffset(&entry);
        record.GetExeEntryOffset(&entry);
        // The index is cast to signed, so the input can also ask for a negative section.
        record.ResolveSection(static_cast<i32>(Dword(data, size, 20)), Dword(data, size, 24));
    }

    // Regions at input-chosen places, patched, folded and read at their edges.
    {
        FileBufferPlus record(object->Itf(), &types, nullptr, context, &engine.services, &database, size & 1);
        // Up to four 8-byte steps, at 28, 36, 44 and 52; an input under 36 bytes loads no region.
        for (size_t at = 28; at + 8 <= size && at < 28 + 8 * 4; at += 8) {
            RegionState state = {0};
            RegionRequest request = {0, static_cast<u16>(Dword(data, size, at))};
            u64 offset = Dword(data, size, at + 4);
            // Inverting a 32-bit offset puts it just below 2^64 (0 becomes 0xFFFFFFFFFFFFFFFF),
            // which tests the loader's range arithmetic.
            if (data[at] & 0x80) offset = ~offset;
            record.SetFilterFlags(data[at + 1] & 1);
            if (!record.LoadRegion(&state, &request, offset)) continue;
            FUZZ_CHECK(state.regionLength <= REGION_MAX_LENGTH && record.regionLength == state.regionLength);
            FUZZ_CHECK(record.regionBase + record.regionLength <= size);
            u8 patch[2 + 255];
            memset(patch, 0x5A, sizeof patch);
            patch[1] = data[at + 2];
            // The start lies 0 to 255 bytes past the base and the count is up to 255, so a patch
            // can run over the region's end or begin beyond it.
            record.PatchRegion(patch, record.regionBase + data[at + 3], data[at + 2]);
            if (data[at + 1] & 2) record.UpperCaseRegion();
            u64 base = record.regionBase;
            u64 end = base + record.regionLength;
            // Offsets on both sides of each edge; with base 0, base - 1 wraps to the largest u64.
            for (u64 o : {base - 1, base, end - 2, end - 1, end, end + 1, u64(size) - 1, u64(size)}) {
                u32 flags = 0;
                record.GetByte(o, &flags);
                // At or past the end of the object the flag must be 1; inside it either result is
                // accepted.
                FUZZ_CHECK(o < size || flags == 1);
                record.GetWord(o);
                record.GetDword(o);
                u8 out[32];
                u32 got = record.ReadBytes(o, out, sizeof out);
                FUZZ_CHECK(got <= sizeof out && (got == 0 || o + got <= size));
            }
        }
        record.FreeRegionBuffer();
        FUZZ_CHECK(!record.IsRegionLoaded());
    }
    // Everything the records and the object allocated is given back.
    object->Release();
    // Holds only after both record scopes have closed and the object is released.
    FUZZ_CHECK(memory.Empty());
    return 0;
}
