// Fuzz target: the compressed-movie container (class 105) over the input, as
// a host walks it: open, walk twice, read each entry forward and at random
// up to a cap. The input's length seeds the read order and, when odd, picks
// a small output budget. Properties: the entry never exceeds its stored length, starts with
// the rewritten header, reads alike in any order, matches zlib where zlib
// inflates the body completely; nothing leaks.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "fuzz/targets/container_fuzz.h"
#include "formats/containers/container_shells.h"
#include "host/decoders/decoder_runs.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

const uint64_t kReadCap = 512u << 10;


void CheckEntry(IScanObject* entry, const uint8_t* file, size_t size, std::mt19937& random) {
    uint64_t announced = 0;
    FUZZ_CHECK(entry->GetSize(&announced));
    FUZZ_CHECK(size >= 10);
    const uint64_t stored = file[4] | file[5] << 8 | file[6] << 16 | static_cast<uint64_t>(file[7]) << 24;
    FUZZ_CHECK(announced == stored);
    const uint64_t limit = stored < kReadCap ? stored : kReadCap;
    const Bytes forward = fuzzcontainer::ReadForward(entry, limit, random, 40000);
    for (size_t i = 0; i < 8 && i < forward.size(); ++i) FUZZ_CHECK(forward[i] == (i == 0 ? 'F' : file[i]));
    const uint64_t known = forward.size();
    Bytes peer;
    const bool whole =
        testhost::ZlibInflateAll(file + 10, size - 10, -15, &peer) && known < kReadCap && peer.size() + 8 < kReadCap;
    if (whole) {
        Bytes expected(forward.begin(), forward.begin() + (known < 8 ? known : 8));
        expected.insert(expected.end(), peer.begin(), peer.end());
        if (expected.size() > stored) expected.resize(stored);
        FUZZ_CHECK(forward == expected);
    }
    // Reads out of order restart the inflater: every stream, damaged or
    // not, reads alike the second time.
    for (int i = 0; i < 4 && known > 0; ++i) {
        uint64_t at = random() % known;
        uint64_t count = 1 + random() % 40000;
        if (count > known - at) count = known - at;
        Bytes got = FuzzReadAt(entry, at, count);
        FUZZ_CHECK(got.size() == count);
        FUZZ_CHECK(memcmp(got.data(), forward.data() + at, count) == 0);
    }
}

void RunOne(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return;
    std::mt19937 random(static_cast<uint32_t>(size));
    testhost::TestEngineContext context;
    if (size & 1) context.options.Set(1, 32768);
    fuzzcontainer::Parent parent(data, size, "fuzz.swf");
    {
        IContainer* container = fuzzcontainer::ContainerOf(new CWSContainerComponent(nullptr));
        ContainerOpenParams params = {parent.Itf(), nullptr, context.Build(), nullptr, 0};
        if (container->OpenContainer(&params)) {
            for (int walk = 0; walk < 2; ++walk) {
                container->Rewind();
                IScanObject* entry = nullptr;
                int entries = 0;
                while (container->NextEntry(&entry)) {
                    FUZZ_CHECK(entry != nullptr);
                    ++entries;
                    if (walk == 0) CheckEntry(entry, data, size, random);
                    entry->Release();
                }
                FUZZ_CHECK(entries == 1);
            }
        } else {
            FUZZ_CHECK(size < 10 || data[0] != 'C' || data[1] != 'W' || data[2] != 'S' || data[3] <= 5 ||
                       (data[8] & 0x0F) != 8 || (data[8] & 0x80) || (data[9] & 0x20) ||
                       (data[8] * 256 + data[9]) % 31 != 0);
        }
        container->Release();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
