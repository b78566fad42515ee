// Fuzz target: the SWF walker opens the input as a movie (its signature is
// forced to "FWS"), walks every tag and action with and without code
// filters, seeks to tags and actions at offsets taken from the input and asks
// for both ABC sections. Properties: tags start inside the object, actions lie
// inside their tag, sections inside the object, the walk is bounded, nothing
// leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/swf/swf_handler.h"
#include "host/objects/memory_scan_object.h"

namespace {

uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

// Walks from the current position; answers the number of steps.
uint64_t Walk(CSWFHandler& handler, uint64_t size, const uint16_t* tagCodes, uint16_t tagCount,
              const uint8_t* actionCodes, uint16_t actionCount) {
    uint64_t steps = 0;
    SWFTagRecord tag, action;
    while (handler.NextTag(tagCodes, tagCount, &tag)) {
        FUZZ_CHECK(tag.recordStart < size);
        FUZZ_CHECK(tag.dataStart <= tag.dataEnd);
        FUZZ_CHECK(++steps <= 16 * size + 64);
        while (handler.NextAction(actionCodes, actionCount, &action)) {
            FUZZ_CHECK(action.recordStart >= tag.dataStart && action.recordStart < size);
            FUZZ_CHECK(action.dataStart <= tag.dataEnd && action.dataEnd <= tag.dataEnd);
            FUZZ_CHECK(++steps <= 16 * size + 64);
        }
        if (tag.code == 82) {
            uint64_t first = 0, end = 0;
            for (uint32_t which = 0; which < 3; ++which) {
                if (handler.GetABCSection(which, &first, &end) && which < 2) {
                    FUZZ_CHECK(first <= end && end <= size);
                }
            }
        }
    }
    return steps;
}

void RunOne(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() >= 3) memcpy(bytes.data(), "FWS", 3);
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(bytes, "input");
    object->SetSmallCache(1);
    {
        CSWFHandler handler;
        if (handler.Open(object->Itf(), 0)) {
            FUZZ_CHECK(size >= 13);
            Walk(handler, size, nullptr, 0, nullptr, 0);
            // Filters from the input.
            const uint16_t tagCodes[] = {12, 34, 7, 59, static_cast<uint16_t>(Word(data, size, 1) & 0x3FF)};
            const uint8_t actionCodes[] = {static_cast<uint8_t>(Word(data, size, 2)), 0x96, 0x00};
            handler.Rewind();
            Walk(handler, size, tagCodes, 5, actionCodes, 1);
            handler.Rewind();
            Walk(handler, size, tagCodes, 4, actionCodes + 1, 2);
            // Seeks to offsets from the input.
            for (size_t i = 3; i < 7; ++i) {
                uint64_t offset = size ? Word(data, size, i) % size : 0;
                if (handler.SeekTag(offset)) {
                    SWFTagRecord tag, action;
                    if (handler.NextTag(nullptr, 0, &tag)) {
                        uint64_t span = tag.dataEnd - tag.dataStart;
                        uint64_t at = tag.dataStart + (span ? Word(data, size, i + 4) % span : 0);
                        if (handler.SeekAction(at)) {
                            uint32_t steps = 0;
                            while (handler.NextAction(nullptr, 0, &action)) {
                                FUZZ_CHECK(action.recordStart >= tag.dataStart);
                                FUZZ_CHECK(action.dataEnd <= tag.dataEnd);
                                FUZZ_CHECK(++steps <= span + 1);
                            }
                        }
                    }
                }
            }
            FUZZ_CHECK(!handler.SeekTag(size));
        }
    }
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost* host = new FuzzScanHost;
    host->RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
