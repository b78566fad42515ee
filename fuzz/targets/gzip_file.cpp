// Fuzz target: the gzip member reader over the input or a sub-range of it,
// seen as a scanned object. The first byte picks the range and the output
// budget, the second seeds the read order. Properties: reads in forward,
// backward and random order give the same bytes; where zlib inflates the
// deflate data of a lone member completely, the content is its output cut
// at ISIZE; nothing leaks.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "fuzz/targets/container_fuzz.h"
#include "formats/gzip/gzip_file.h"
#include "host/decoders/decoder_runs.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/objects/file_to_iscan.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

// Output read per input: enough for every window size and the budget.
const uint64_t kReadCap = 256u << 10;

void RunOne(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const uint8_t mode = data[0];
    std::mt19937 random(data[1]);
    data += 2;
    size -= 2;
    // Mode bit 0: the member lies in a sub-range with bytes around it.
    uint32_t start = 0, end = static_cast<uint32_t>(size);
    if ((mode & 1) && size >= 4) {
        start = data[0] % 16;
        uint32_t cut = data[1] % 16;
        end = cut < size - start ? static_cast<uint32_t>(size) - cut : start;
    }
    testhost::TestEngineContext context;
    // Mode bit 1: a 32 KB output budget, so backward reads restart inflate.
    if (mode & 2) context.options.Set(1, 32768);
    testhost::MemoryScanObject* object =
        new testhost::MemoryScanObject(Bytes(data, data + size), "fuzz.gz");
    {
        FileBuffer buffer(object->Itf(), nullptr, nullptr, false);
        GZIPFile* file = new GZIPFile(&buffer, context.Build(), start, end);
        const uint32_t announced = file->size;
        FUZZ_CHECK(file->GetStatus() == 0 || announced == 0);
        FUZZ_CHECK(file->IsA(file->GetStatus() == 0 ? 20 : 25));
        CFileToIScan scan(file, true);
        if (file->GetStatus() == 0 && file->Rewind()) {
            uint64_t limit = announced < kReadCap ? announced : kReadCap;
            const Bytes forward = fuzzcontainer::ReadForward(&scan, limit, random, 70000);
            const uint64_t known = forward.size();
            FUZZ_CHECK(known == limit || file->size == known);

            // Backward in 4 KB pieces, then at random.
            for (uint64_t stop = known; stop > 0;) {
                uint64_t from = stop > 4096 ? stop - 4096 : 0;
                Bytes got = FuzzReadAt(&scan, from, stop - from);
                FUZZ_CHECK(got.size() == stop - from);
                FUZZ_CHECK(memcmp(got.data(), forward.data() + from, got.size()) == 0);
                stop = from;
            }
            for (int i = 0; i < 4 && known > 0; ++i) {
                uint64_t at = random() % known;
                uint64_t count = 1 + random() % 65536;
                if (count > known - at) count = known - at;
                Bytes got = FuzzReadAt(&scan, at, count);
                FUZZ_CHECK(got.size() == count);
                FUZZ_CHECK(memcmp(got.data(), forward.data() + at, count) == 0);
            }
            // Nothing lies at or past 4 GiB.
            FUZZ_CHECK(FuzzReadAt(&scan, 0x100000000ull, 16).empty());

            // The peer: zlib over the same deflate data (one member).
            Bytes peer;
            const uint8_t* deflate = data + file->DataStart();
            if (file->MemberCount() == 0 && file->DataStart() + file->CompressedLength() <= size &&
                testhost::ZlibInflateAll(deflate, file->CompressedLength(), -15, &peer) && peer.size() < kReadCap &&
                known < kReadCap) {
                if (peer.size() > announced) peer.resize(announced);
                FUZZ_CHECK(forward == peer);
            }
        }
    }
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
