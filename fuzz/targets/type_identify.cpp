// Fuzz target: the file-type identifier identifies the input from its content
// with a marker probe and document readers at hand, then every handler it
// hands out is driven: PE lookups, ELF conversions, the SWF tag and action
// walk, text line reads. Properties: the mask's handler bits match the
// handlers handed out, a repeated identification gives the same mask, every
// reference taken comes back, nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/identify/format_handler_interfaces.h"
#include "formats/swf/swf_handler_interface.h"
#include "formats/text/text_handler.h"
#include "formats/identify/type_identify.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/identify/test_identify_host.h"

namespace {

// Four input bytes at an offset that wraps modulo size - 3, so the read stays inside; 0 for inputs
// under four bytes.
uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

// Built once and used for all inputs, so its doubles keep state between runs: RunOne sets their
// answers again at its start. The registry holds the addresses of the factories, which must live
// as long as the engine is in use.
struct Host {
    FuzzScanHost cache;
    testhost::TestEngineContext engine;
    EngineContext* context;
    testhost::TestDocumentReader reader;
    testhost::TestDocumentStorage storage;
    testhost::TestMarkerProbe probe;
    testhost::FakeClassFactory factory12{12}, factory13{13}, factory18{18};

    Host() {
        context = engine.SetMemoryManager(&cache.memory).Build();
        // The reader hands out the storage double when asked for this interface; RunOne later
        // checks that the references on both came back.
        reader.interfaces[IID_DOCUMENT_STORAGE] = &storage;
        testhost::ServeObject(factory12, &reader);
        testhost::ServeObject(factory13, &reader);
        testhost::ServeObject(factory18, &probe);
        engine.services.Registry().Register(12, &factory12).Register(13, &factory13).Register(18, &factory18);
    }
};

// The lookups are driven for their memory accesses, so most answers are dropped. What is checked
// is that the section count fits 16 bits and that each index below it has a row.
void DrivePE(IPEHandler* pe, const uint8_t* data, size_t size) {
    const uint32_t count = pe->GetSectionCount();
    FUZZ_CHECK(count <= 0xFFFF);
    pe->GetEntryPointOffset();
    pe->GetEntryPointRVA();
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        const PESectionRecord* row = pe->GetSection(static_cast<int32_t>(i));
        FUZZ_CHECK(row != nullptr);
        // The row's own addresses are looked up, whatever values the input put there.
        pe->FindSectionByRVA(row->VirtualAddress);
        pe->FindSectionByOffset(row->PointerToRawData);
    }
    for (size_t k = 0; k < 4; ++k) {
        pe->VAToOffset(Word(data, size, k));
        pe->OffsetToVA(Word(data, size, k + 4));
        // The index runs from 0 to 16, one past the last of the sixteen PE data directories.
        pe->GetDirectorySize(Word(data, size, k) % 17);
    }
}

void DriveSWF(ISWFHandler* swf, const uint8_t* data, size_t size) {
    // The first tag follows the frame rectangle (5 bits of field width, then
    // four fields) and two words; a movie whose header reaches its end has no
    // first tag to go back to.
    const size_t rectangle = (5 + 4 * (data[8] >> 3) + 7) / 8;
    FUZZ_CHECK(swf->Rewind() == (12 + rectangle < size));
    SWFTagRecord tag;
    uint32_t tags = 0;
    while (tags < 4096 && swf->NextTag(nullptr, 0, &tag)) {
        FUZZ_CHECK(tag.dataStart <= tag.dataEnd);
        ++tags;
    }
    FUZZ_CHECK(tags <= size);
    // The tag walk has moved the handler on, so it goes back before the actions are walked.
    swf->Rewind();
    for (uint32_t i = 0; i < 4096 && swf->NextAction(nullptr, 0, &tag); ++i) {
    }
    uint64_t first = 0, end = 0;
    if (swf->GetABCSection(0, &first, &end)) FUZZ_CHECK(first <= end);
}

void DriveText(TextHandler* text, size_t size) {
    char line[256];
    uint32_t lines = 0;
    for (;;) {
        uint32_t consumed = 0;
        text->ReadLine(line, sizeof line, &consumed);
        // Only a read that consumes nothing ends the loop. The answer is ignored, as an empty line
        // can answer 0 and still consume its line end.
        if (consumed == 0) break;
        FUZZ_CHECK(text->Position() <= size);
        // Since a counted read consumed something, more reads than bytes means that the position
        // is not moving on.
        FUZZ_CHECK(++lines <= size);
    }
}

void RunOne(Host* host, const uint8_t* data, size_t size) {
    host->probe.answers.clear();
    host->probe.answers[66] = {Word(data, size, 1) & 1};
    // The offset can lie up to 63 bytes past the end of the input, so the identifier also meets a
    // probe answer that points outside the object.
    host->probe.farOffset = Word(data, size, 2) % (size + 64);
    host->probe.farLength = Word(data, size, 3) % 4096;
    host->reader.kindFlags = Word(data, size, 4);
    host->reader.opens = (Word(data, size, 5) & 1) != 0;

    testhost::MemoryScanObject* object =
        new testhost::MemoryScanObject(std::vector<uint8_t>(data, data + size), "input");
    object->SetSmallCache(1);
    CTypeIdentify* identify = new CTypeIdentify(&host->engine.services);
    FUZZ_CHECK(identify != nullptr);
    // This reference keeps the identifier alive until ComponentRelease below; the handlers are
    // used only in between.
    identify->ComponentAddRef();

    const bool identified = identify->Identify(object->Itf(), IDENTIFY_CONTENT, host->context);
    const uint32_t mask = identify->GetFileTypeMask();
    // Content identification must succeed for any input of at least one byte and fail for an empty
    // one.
    FUZZ_CHECK(identified == (size > 0));
    if (identified) FUZZ_CHECK(mask != 0);

    IPEHandler* pe = identify->GetPEHandler();
    // Either of the two bits goes with a PE handler, and neither may be set without one.
    FUZZ_CHECK((pe != nullptr) == ((mask & (0x40 | 0x400000)) != 0));
    if (pe) DrivePE(pe, data, size);
    IELFHandler* elf = identify->GetELFHandler();
    FUZZ_CHECK((elf != nullptr) == ((mask & 0x10000) != 0));
    if (elf) {
        elf->GetEntryPointOffset();
        elf->AddressToOffset(Word(data, size, 6));
        elf->OffsetToAddress(Word(data, size, 7));
    }
    void* swf = nullptr;
    // The call must succeed even when there is no SWF handler; the null pointer tells that. The
    // next check compares the whole mask, not single bits.
    FUZZ_CHECK(identify->GetHandler(HANDLER_SWF, &swf));
    FUZZ_CHECK((swf != nullptr) == (mask == 0x4004));
    if (swf) DriveSWF(static_cast<ISWFHandler*>(swf), data, size);
    TextHandler* text = identify->GetTextHandler();
    if (text && text->IsReady()) DriveText(text, size);

    // Runs after the handlers have been driven, so their moved positions must not change the
    // result. The handler pointers taken above are not used after it.
    FUZZ_CHECK(identify->Reidentify() == identified);
    FUZZ_CHECK(identify->GetFileTypeMask() == mask);

    identify->ComponentRelease();
    object->Release();
    // The doubles start with one reference of their own, so 1 means that all others came back.
    // This holds only once the identifier and the object are released, hence the order.
    FUZZ_CHECK(host->reader.references == 1);
    FUZZ_CHECK(host->storage.references == 1);
    FUZZ_CHECK(host->probe.references == 1);
    FUZZ_CHECK(host->factory12.Count() == 0 && host->factory18.Count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* host = new Host;
    host->cache.RunReturningBlocks([&] { RunOne(host, data, size); });
    // What the probe recorded for this input is dropped so that it does not pile up over the
    // inputs.
    host->probe.slots.clear();
    host->probe.markersAsked.clear();
    return 0;
}
