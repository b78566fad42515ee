// Fuzz target: the installer container (class 106) over the input, as a host
// walks it: the file-type identifier (class 68) first, then open with every
// block asked for, walk twice, read each entry forward up to a cap. A stop
// poll that answers "stop" at its first test bounds every decoded block.
// Properties: entries are named 1.bin, 2.bin, ... in order, no read gives
// more than was asked or more than the entry's size, a rewind repeats the
// walk's length when no stop was asked, nothing leaks.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "fuzz/targets/container_fuzz.h"
#include "formats/containers/container_shells.h"
#include "formats/identify/type_identify.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_scan_monitor.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

const uint64_t kReadCap = 256u << 10;
const int kEntryCap = 8;

// Reads the entry forward up to the cap; answers the bytes read.
uint64_t ReadForward(IScanObject* entry) {
    uint64_t announced = 0;
    FUZZ_CHECK(entry->GetSize(&announced));
    uint64_t offset = 0;
    while (offset < kReadCap) {
        Bytes got = FuzzReadAt(entry, offset, 65536);
        if (got.empty()) break;
        offset += got.size();
    }
    FUZZ_CHECK(offset <= announced);
    return offset;
}

// The walk's length.
int Walk(IContainer* container, bool read) {
    FUZZ_CHECK(container->Rewind());
    int entries = 0;
    IScanObject* entry = nullptr;
    while (entries < kEntryCap && container->NextEntry(&entry)) {
        FUZZ_CHECK(entry != nullptr);
        ++entries;
        const char* name = nullptr;
        FUZZ_CHECK(entry->GetName(&name) && name);
        char expected[32];
        snprintf(expected, sizeof(expected), "%d.bin", entries);
        FUZZ_CHECK(strcmp(name, expected) == 0);
        if (read) ReadForward(entry);
        entry->Release();
    }
    return entries;
}

void RunOne(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return;
    testhost::TestEngineContext engine;
    engine.parameters.Add(403, 1);
    EngineContext* context = engine.Build();
    testhost::TestScanMonitor monitor;
    monitor.StopAfter(0);
    fuzzcontainer::Parent parent(data, size, "fuzz.exe");
    CTypeIdentify* identify = new CTypeIdentify(&engine.services);
    FUZZ_CHECK(identify != nullptr);
    void* types = nullptr;
    FUZZ_CHECK(identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types) == 0);
    ITypeIdentify* typeIdentify = static_cast<ITypeIdentify*>(types);
    typeIdentify->Identify(parent.Itf(), IDENTIFY_CONTENT, context);

    IContainer* container = fuzzcontainer::ContainerOf(new NSISContainerComponent(&engine.services));
    ContainerOpenParams params = {parent.Itf(), typeIdentify, context, &monitor, 0};
    if (container->OpenContainer(&params)) {
        const int first = Walk(container, true);
        const bool stopped = monitor.StopTests() != 0;
        const int second = Walk(container, false);
        if (!stopped && monitor.StopTests() == 0 && first < kEntryCap && second < kEntryCap)
            FUZZ_CHECK(first == second);
    }
    container->Release();
    typeIdentify->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    static const bool kKept = (host.KeepLargeBlocks(), true);
    (void)kKept;
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
