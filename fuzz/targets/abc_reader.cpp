// Fuzz target: the ActionScript 3 block walker alone. The input is the block
// (an abcFile), walked from offset 0 over a page cache of one small page and
// over one of the default size; single variable-length values and runs of
// them are read at offsets taken from the input and compared with a plain
// decoder. Properties: both walks agree; a walked block's sections follow
// one another inside the object; a run of values ends where as many single
// steps end; nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/swf/abc_reader.h"
#include "host/objects/memory_scan_object.h"

namespace {

uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

// The plain decoder: up to five bytes, seven bits each, low bits first.
bool PlainU30(const uint8_t* data, size_t size, uint64_t position, uint32_t* value, uint32_t* length) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        if (position + i >= size) return false;
        const uint8_t byte = data[position + i];
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = result;
            *length = i + 1;
            return true;
        }
    }
    return false;
}

bool SameTable(const ABCSectionTable& a, const ABCSectionTable& b) {
    return a.blockStart == b.blockStart && a.constantPool == b.constantPool && a.intPool == b.intPool &&
           a.uintPool == b.uintPool && a.doublePool == b.doublePool && a.stringPool == b.stringPool &&
           a.namespacePool == b.namespacePool && a.nsSetPool == b.nsSetPool && a.multinamePool == b.multinamePool &&
           a.methodInfo == b.methodInfo && a.metadata == b.metadata && a.classes == b.classes &&
           a.scripts == b.scripts && a.methodBodies == b.methodBodies && a.blockEnd == b.blockEnd &&
           a.walked == b.walked;
}

void RunOne(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    testhost::MemoryScanObject* small = new testhost::MemoryScanObject(bytes, "small");
    small->SetSmallCache(1);
    testhost::MemoryScanObject* plain = new testhost::MemoryScanObject(bytes, "plain");
    {
        CABCHandler first(small->Itf()->GetFileCache());
        CABCHandler second(plain->Itf()->GetFileCache());
        const bool walked = first.Walk(0);
        FUZZ_CHECK(walked == second.Walk(0));
        FUZZ_CHECK(SameTable(first.Table(), second.Table()));
        FUZZ_CHECK(walked == (first.GetSections() != nullptr));
        if (walked) {
            const ABCSectionTable& t = first.Table();
            const uint64_t order[] = {t.blockStart, t.constantPool, t.intPool, t.uintPool, t.doublePool,
                                      t.stringPool, t.namespacePool, t.nsSetPool, t.multinamePool,
                                      t.methodInfo, t.metadata, t.classes, t.scripts, t.methodBodies,
                                      t.blockEnd};
            for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) FUZZ_CHECK(order[i - 1] <= order[i]);
            // Every byte of a walked block was there to be read.
            FUZZ_CHECK(t.methodBodies < size && t.blockEnd <= size);
        }

        CABCFormatReader& reader = first.Reader();
        for (size_t i = 0; i < 4; ++i) {
            const uint64_t position = Word(data, size, i) % (size + 2);
            uint32_t value = 0, length = 0, plainValue = 0, plainLength = 0;
            const bool read = reader.ReadU30(position, &value, &length);
            FUZZ_CHECK(read == PlainU30(data, size, position, &plainValue, &plainLength));
            if (read) FUZZ_CHECK(value == plainValue && length == plainLength);

            // A run of values ends where that many single steps end.
            // At most a few thousand: the single steps are slow.
            const uint64_t count = Word(data, size, i + 4) % ((size < 4096 ? size : 4096) + 8);
            uint64_t runEnd = 0;
            const bool run = reader.SkipU30s(position, count, &runEnd);
            uint64_t at = position;
            bool steps = true;
            for (uint64_t n = 0; n < count && steps; ++n) steps = second.Reader().SkipU30(at, &at);
            FUZZ_CHECK(run == steps);
            if (run) FUZZ_CHECK(runEnd == at && runEnd <= size + (count == 0 ? 2 : 0));
        }
    }
    small->Release();
    plain->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
