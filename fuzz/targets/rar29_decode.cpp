// The RAR 2.9 decoder over raw packed bytes. The first four bytes pick the
// run: byte 0 bit 0 a second, solid member over the same bytes, bits 5-7 the
// output window size; bytes 1-3 the unpacked size (at most 256 KB, 16 KB
// through the small windows). Every run ends within a bounded number of
// calls and never passes the unpacked size; the cache holds what was
// delivered, and a fresh decoder reading through another window gives the
// same bytes.
#include <cstdint>
#include <vector>

#include "formats/rar/rar_decode.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/rar_decode_fuzz.h"
#include "host/objects/memory_input.h"
#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

// The decoder's 4 MB window would wait in the sanitizer's quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

using fuzzrar::Decode;
using fuzzrar::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // PPM models above 16 MB are refused (the block then fails): a 32-bit
    // sanitized process runs short of address space with larger ones.
    static testhost::TestAllocator allocator;
    // The decoder's window and models of one input serve the next.
    allocator.KeepBlocksIn(&testhost::FuzzKeptBlocks());
    allocator.RefuseAbove((16u << 20) + 0x10000);
    testhost::ScopedAllocator scoped(&allocator);
    bool solidSecond = data[0] & 1;
    const fuzzrar::Input input = fuzzrar::ReadInput(data, size);
    const u32 window = input.window;
    const u32 unpacked = input.unpacked;
    const std::vector<u8>& packed = input.packed;
    {
        RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
        FUZZ_CHECK(d != nullptr);
        FUZZ_CHECK(d->IsReady());
        FUZZ_CHECK(!d->SetRestartPoint(false) && !d->Restart());
        GenCache cache(1u << 20);
        Run first = Decode(d, false, packed, unpacked, window, false, &cache);
        const std::vector<u8> cached = fuzzrar::CachedOutput(cache, first, window);
        if (solidSecond) {
            // The same bytes again as the next member of a solid group.
            Run solid = Decode(d, false, packed, unpacked, 4096, true, nullptr);
            FUZZ_CHECK(solid.position <= unpacked);
        }
        delete d;
        // A fresh decoder through another window gives the same bytes.
        RARDecode* again = CreateRARDecode(29, 0x400000, nullptr);
        Run second = Decode(again, false, packed, unpacked, 65535, false, nullptr);
        FUZZ_CHECK(second.position == first.position);
        FUZZ_CHECK(second.output == cached);
        delete again;
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
