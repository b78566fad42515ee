// Fuzz target: the PE handler attaches to the input, answers every lookup
// with values from the input and the section table, and edits a writable
// copy. Properties: a loaded section table lies inside the object, lookups
// answer rows that hold the value, edits never grow the object, nothing
// leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/pe/pe_handler.h"
#include "formats/pe/pe_header.h"
#include "host/objects/memory_scan_object.h"

namespace {

// Reads the index-th 32-bit word of the input, wrapping round so that a short input still supplies
// every word. The modulus size - 3 keeps the last possible start at size - 4: with 10 bytes, index
// 9 gives 36 % 7 = 1 and reads bytes 1 to 4. Inputs under 4 bytes give 0.
uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

// Needs an attached handler. The lookups come first, while the input's size still bounds the
// table; then one edit is made and the object is loaded again.
void Exercise(CPEHandler& handler, testhost::MemoryScanObject* object, const uint8_t* data, size_t size) {
    uint32_t count = handler.GetSectionCount();
    FUZZ_CHECK(count <= 0xFFFF);
    // The sum is taken in 64 bits, so a large table offset cannot wrap and pass the check.
    if (count) FUZZ_CHECK(static_cast<uint64_t>(handler.GetSectionTableOffset()) + 40ull * count <= size);
    FUZZ_CHECK(handler.GetSection(static_cast<int32_t>(count)) == nullptr);
    FUZZ_CHECK(handler.GetSection(-1) == nullptr);
    FUZZ_CHECK(handler.GetDirectorySize(16) == 0 && handler.GetDirectoryRVA(16) == 0);
    if (count) FUZZ_CHECK(handler.GetLastRawSection() < count);
    uint32_t base = static_cast<uint32_t>(handler.GetImageBase());
    // The count can reach 65535 and each row costs several lookups, so only the first 256 are
    // walked.
    for (uint32_t i = 0; i < count && i < 256; ++i) {
        const PESectionRecord* row = handler.GetSection(static_cast<int32_t>(i));
        FUZZ_CHECK(row != nullptr);
        // Sections may overlap, so the answer need not be row i; only its start is checked.
        int32_t byRVA = handler.FindSectionByRVA(row->VirtualAddress);
        if (byRVA >= 0) FUZZ_CHECK(handler.GetSection(byRVA)->VirtualAddress <= row->VirtualAddress);
        int32_t byOffset = handler.FindSectionByOffset(row->PointerToRawData);
        if (byOffset >= 0) FUZZ_CHECK(handler.GetSection(byOffset)->PointerToRawData <= row->PointerToRawData);
        handler.VAToOffset(base + row->VirtualAddress + row->EffectiveVirtualSize / 2);
        handler.OffsetToVA(row->PointerToRawData + row->SizeOfRawData / 2);
        handler.GetSectionCharacteristics(static_cast<int32_t>(i), false);
        int32_t next = handler.NextSectionByRawOffset(static_cast<int32_t>(i));
        if (next >= 0) FUZZ_CHECK(handler.GetSection(next)->PointerToRawData > row->PointerToRawData);
    }
    for (size_t k = 0; k < 8; ++k) {
        uint32_t value = Word(data, size, k);
        int32_t index = handler.FindSectionByRVA(value);
        if (index >= 0) FUZZ_CHECK(handler.GetSection(index)->VirtualAddress <= value);
        index = handler.FindSectionByOffset(value);
        if (index >= 0) FUZZ_CHECK(handler.GetSection(index)->PointerToRawData <= value);
        handler.VAToOffset(value);
        handler.OffsetToVA(value);
        handler.GetSectionHeaderOffset(value);
    }
    handler.GetEntryPointRVA();

    // Edits on the object, chosen by the input's last bytes.
    uint64_t before = object->Content().size();
    uint32_t choice = Word(data, size, 9);
    // The modulus is count + 1, so the index just past the table is tried too: 3 sections give 0
    // to 3.
    int32_t section = count ? static_cast<int32_t>(choice % (count + 1)) : 0;
    uint32_t offset = Word(data, size, 10), length = Word(data, size, 11) & 0xFFFF;
    // The top three bits pick the edit, with 7 falling to the default: 0x80000005 picks case 4
    // and, with 3 sections, section 1.
    switch (choice >> 29) {
        case 0: handler.RemoveSectionRange(section, offset, length, choice & 0xFF, false, (choice & 0x100) != 0); break;
        case 1: handler.RemoveSectionRange(section, 0, 0, 0, true, true); break;
        case 2: handler.RemoveSectionRange(section, offset, 0, 0, false, true); break;
        case 3: handler.DeleteSectionHeader(section); break;
        case 4: {
            // Null when section equals count; the edit is then skipped.
            const PESectionRecord* row = handler.GetSection(section);
            if (row) {
                PESectionRecord copy = *row;
                copy.Characteristics ^= offset;
                handler.WriteSectionHeader(section, &copy);
            }
            break;
        }
        case 5: handler.SetSectionCharacteristics(section, offset, true); break;
        case 6: handler.SetEntryPointRVA(offset); break;
        default: handler.UpdateSizeOfImage(); break;
    }
    FUZZ_CHECK(object->Content().size() <= before);
    FUZZ_CHECK(handler.GetSectionCount() <= count);
    // Compared with the object's present size, because the edit may have shortened it.
    if (handler.Reload()) {
        uint32_t reloaded = handler.GetSectionCount();
        if (reloaded)
            FUZZ_CHECK(static_cast<uint64_t>(handler.GetSectionTableOffset()) + 40ull * reloaded <=
                       object->Content().size());
    }
}

void RunOne(const uint8_t* data, size_t size) {
    // The object gets its own copy of the input, so edits never touch the fuzzer's buffer.
    testhost::MemoryScanObject* object =
        new testhost::MemoryScanObject(std::vector<uint8_t>(data, data + size), "input");
    object->SetSmallCache(1);
    object->OpenWrite();
    {
        // The inner scope destroys the handler before the object it is attached to is released.
        CPEHandler handler;
        if (handler.Attach(object->Itf())) Exercise(handler, object, data, size);
    }
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created on the first run and kept for all later ones.
    static FuzzScanHost* host = new FuzzScanHost;
    host->RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
