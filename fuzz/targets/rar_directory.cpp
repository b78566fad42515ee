// Fuzz target: the RAR container (class 42) over the input, as a host walks
// it: open, walk twice, read every entry forward up to a cap and once more
// from a point inside what was read. The input's length seeds the read
// pieces and, when odd, picks a small output budget (restart points).
// Properties: no entry reads more than it announces, the second walk lists
// the same names, a sound member reads alike from any point; nothing leaks.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "fuzz/targets/container_fuzz.h"
#include "formats/containers/container_shells.h"
#include "host/services/test_engine_context.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

const uint64_t kReadCap = 256u << 10;
const int kEntryCap = 64;

void RunOne(FuzzScanHost& host, const uint8_t* data, size_t size) {
    // Blocks above 2 MB are refused: a 32-bit sanitized process under
    // emulation fails the sanitizer's own checks after many 4 MB windows
    // and PPM models. 2.9 members are then listed and their decoder is
    // refused cleanly; the rar29_decode target fuzzes that decoder.
    host.allocator.RefuseAbove((2u << 20) + 0x10000);
    if (size > (1u << 20)) return;
    std::mt19937 random(static_cast<uint32_t>(size));
    testhost::TestEngineContext context;
    if (size & 1) context.options.Set(1, 16384);
    fuzzcontainer::Parent parent(data, size, "fuzz.rar");
    {
        IContainer* container = fuzzcontainer::ContainerOf(new RARContainerComponent(nullptr));
        ContainerOpenParams params = {parent.Itf(), nullptr, context.Build(), nullptr, 0};
        if (container->OpenContainer(&params)) {
            FUZZ_CHECK(container->GetTypeCode() == 0x00524152);
            std::vector<std::string> names[2];
            for (int walk = 0; walk < 2; ++walk) {
                container->Rewind();
                IScanObject* entry = nullptr;
                while (static_cast<int>(names[walk].size()) < kEntryCap && container->NextEntry(&entry)) {
                    FUZZ_CHECK(entry != nullptr);
                    const char* name = nullptr;
                    names[walk].push_back(entry->GetName(&name) && name ? name : "");
                    if (walk == 0) {
                        uint64_t announced = 0;
                        FUZZ_CHECK(entry->GetSize(&announced));
                        const uint64_t limit = announced < kReadCap ? announced : kReadCap;
                        const Bytes forward = fuzzcontainer::ReadForward(entry, limit, random, 70000);
                        FUZZ_CHECK(forward.size() <= announced);
                        uint64_t now = 0;
                        FUZZ_CHECK(entry->GetSize(&now));
                        FUZZ_CHECK(now <= announced);
                        if (!forward.empty()) {
                            // Once more from inside: a member that ended as
                            // announced decodes alike from its restart point or
                            // its group's start.
                            uint64_t at = random() % forward.size();
                            uint64_t count = forward.size() - at;
                            if (count > 40000) count = 40000;
                            Bytes again = FuzzReadAt(entry, at, count);
                            if (now == announced && forward.size() == announced)
                                FUZZ_CHECK(again.size() == count && memcmp(again.data(), forward.data() + at, count) == 0);
                        }
                    }
                    entry->Release();
                }
            }
            FUZZ_CHECK(names[0] == names[1]);
        }
        container->Release();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    static const bool kKept = (host.KeepLargeBlocks(), true);
    (void)kKept;
    host.RunReturningBlocks([&] { RunOne(host, data, size); });
    return 0;
}
