// The RAR 1.5/2.0 decoder over raw packed bytes. The first four bytes pick
// the run: byte 0 bit 0 the 1.5 method (else 2.0), bits 1-3 the dictionary
// (64 KB shifted left, 2 MB and up are refused), bit 4 a second, solid
// member over the same bytes, bits 5-7 the output window size; bytes 1-3 the
// unpacked size (at most 256 KB, 16 KB through the small windows). Every run
// ends within a bounded number of calls and never passes the unpacked size;
// reading through any window, and again after the restart point, gives the
// same bytes.
#include <cstdint>
#include <vector>

#include "formats/rar/rar_decode.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets/rar_decode_fuzz.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

// Windows of up to a megabyte would wait in the sanitizer's quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

using fuzzrar::Decode;
using fuzzrar::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    bool method15 = data[0] & 1;
    u32 dictionary = 0x10000u << ((data[0] >> 1) & 7);
    bool solidSecond = (data[0] >> 4) & 1;
    const fuzzrar::Input input = fuzzrar::ReadInput(data, size);
    const u32 window = input.window;
    const u32 unpacked = input.unpacked;
    const std::vector<u8>& packed = input.packed;
    {
    RARDecode* d = CreateRARDecode(method15 ? 15 : 20, dictionary, nullptr);
    FUZZ_CHECK(d != nullptr);
    FUZZ_CHECK(d->IsReady() == (dictionary <= 0x100000));
    FUZZ_CHECK(d->SetRestartPoint(false) == d->IsReady());
    GenCache cache(1u << 20);
    Run first = Decode(d, method15, packed, unpacked, window, false, &cache);
    if (!d->IsReady()) {
        FUZZ_CHECK(first.position == 0);
    } else {
        // The cache holds what was delivered.
        const std::vector<u8> cached = fuzzrar::CachedOutput(cache, first, window);
        // Again from the restart point, through another window.
        FUZZ_CHECK(d->Restart());
        Run again = Decode(d, method15, packed, unpacked, 65535, false, nullptr);
        FUZZ_CHECK(again.position == first.position);
        if (window) FUZZ_CHECK(again.output == first.output);
        else FUZZ_CHECK(again.output == cached);
        if (solidSecond) {
            // The same bytes as the next member of a solid group, with a
            // restart point that copies the window and the state.
            FUZZ_CHECK(d->SetRestartPoint(true));
            Run solid = Decode(d, method15, packed, unpacked, 4096, true, nullptr);
            FUZZ_CHECK(d->Restart());
            Run solidAgain = Decode(d, method15, packed, unpacked, 65535, true, nullptr);
            FUZZ_CHECK(solidAgain.output == solid.output);
        }
    }
    delete d;
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
