// Fuzz target: the ELF handler parses the input and converts values from the
// input and from its program headers. Properties: the status is one of the
// defined ones, a loaded table lies inside the object, each conversion
// answers through the first header that covers the value, nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/elf/elf_handler.h"
#include "host/objects/memory_scan_object.h"

namespace {

uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

// The answer AddressToOffset must give: through the first covering header.
uint32_t ExpectedOffset(const CELFHandler& handler, uint32_t address) {
    for (uint32_t i = 0; i < handler.ProgramHeaderCount(); ++i) {
        const ELFProgramHeader& h = handler.ProgramHeaders()[i];
        if (h.p_vaddr <= address && address < static_cast<uint32_t>(h.p_vaddr + h.p_memsz))
            return address - h.p_vaddr + h.p_offset;
    }
    return 0;
}

void RunOne(const uint8_t* data, size_t size) {
    testhost::MemoryScanObject* object =
        new testhost::MemoryScanObject(std::vector<uint8_t>(data, data + size), "input");
    object->SetSmallCache(1);
    {
        CELFHandler handler(object->Itf());
        uint32_t status = handler.Status();
        FUZZ_CHECK(status == 0 || status == 1 || status == 3 || status == 6);
        uint32_t count = handler.ProgramHeaderCount();
        if (status != 0) FUZZ_CHECK(count == 0);
        if (count) {
            FUZZ_CHECK(handler.Header().e_phentsize >= 32);
            FUZZ_CHECK(static_cast<uint64_t>(handler.Header().e_phoff) +
                           static_cast<uint64_t>(handler.Header().e_phentsize) * count <=
                       size);
        }
        IELFHandler* itf = handler.Interface();
        uint32_t entry = itf->GetEntryPointOffset();
        FUZZ_CHECK(entry == ExpectedOffset(handler, handler.Header().e_entry));
        FUZZ_CHECK(itf->GetEntryPointOffset() == entry);
        for (uint32_t i = 0; i < count && i < 64; ++i) {
            const ELFProgramHeader& h = handler.ProgramHeaders()[i];
            uint32_t address = h.p_vaddr + h.p_memsz / 2;
            FUZZ_CHECK(itf->AddressToOffset(address) == ExpectedOffset(handler, address));
            itf->OffsetToAddress(h.p_offset + h.p_filesz / 2);
        }
        for (size_t k = 0; k < 8; ++k) {
            uint32_t value = Word(data, size, k);
            FUZZ_CHECK(itf->AddressToOffset(value) == ExpectedOffset(handler, value));
            itf->OffsetToAddress(value);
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
