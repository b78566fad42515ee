// The macro text editor: a command string and a module text from the input,
// run over a document whose entry directory holds the module. Byte 0 picks
// the document kinds and the doubles' answers, byte 1 the run's found
// index, byte 2 the command string's length L; L bytes of commands follow,
// the rest is the module's text (module "M" at index 0, "Second" at 1 with
// the same text).
//   byte 0: bit 0 kind 0x200, bit 1 kind 0x400, bit 2 kind 0x1000,
//           bit 3 storage not ready, bit 4 stores accepted,
//           bit 5 writes accepted, bit 6 storage status 5 after a store
// Checks: a failed string leaves the editor reset; the text never grows;
// marks lie inside the text; at most one write, no longer than the module;
// logged lines are at most 422 characters; nothing leaks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/machine/test_documents.h"
#include "host/services/test_engine_context.h"
#include "machine/repair/vba_edit.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 16384) return 0;
    const u8 flags = data[0];
    const u32 foundIndex = data[1];
    size_t length = data[2];
    if (length > size - 3) length = size - 3;
    const std::vector<u8> commands(data + 3, data + 3 + length);
    const std::vector<u8> text(data + 3 + length, data + size);

    testhost::HostMemory memory;
    {
        testhost::ScopedAllocator scoped(&memory.allocator);
        testhost::TestEngineContext engine;
        engine.SetMemoryManager(&memory.manager);
        EngineContext* context = engine.Build();

        testhost::TestEntryDirectory directory;
        directory.entries = {{"M", text, 0, true}, {"Second", text, 0, true}};
        directory.acceptWrites = (flags & 0x20) != 0;
        testhost::TestDocumentStorage storage;
        storage.streams = {{"M", {}, 0, true}};
        storage.unusable = (flags & 0x08) ? 1 : 0;
        storage.storeAnswer = (flags & 0x10) != 0;
        if (flags & 0x40) storage.statusAfterStore = 5;
        testhost::TestEntrySource source;
        source.directory = &directory;
        source.storage = &storage;
        storage.interfaces[IID_STORAGE_ENTRY_SOURCE] = &source;

        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(std::vector<u8>(64, 0), "doc");
        FileBufferPlus* record =
            new FileBufferPlus(object->Itf(), nullptr, nullptr, context, &engine.services, nullptr, false);
        record->typeCode = ((flags & 1) ? 0x200u : 0) | ((flags & 2) ? 0x400u : 0) | ((flags & 4) ? 0x1000u : 0);
        record->documentStorage = &storage;
        {
            CVirtranState state;
            state.foundIndex = foundIndex;
            CVirtranFileAnalyser analyser(record, context, 0, &state);
            VBAEdit editor;
            FUZZ_CHECK(editor.IsReady());
            bool done = editor.RunCommands(&analyser, context, &state, commands.data(),
                                           static_cast<u32>(commands.size()));
            if (!done) FUZZ_CHECK(!editor.IsReady());
            u32 now = 0;
            if (editor.TextSize(&now)) {
                FUZZ_CHECK(now <= text.size());
                for (u32 i = 0; i < 2; ++i)
                    FUZZ_CHECK(editor.Mark(i) == TextEdit::kUnset || editor.Mark(i) <= now);
            }
            FUZZ_CHECK(directory.written.size() <= 1);
            for (const std::string& written : directory.writtenTexts) FUZZ_CHECK(written.size() <= text.size());
            for (const testhost::RecordedEvent& e : engine.callback.Events())
                FUZZ_CHECK(e.event != 13 || e.text.size() <= VBA_MESSAGE_LIMIT);
        }
        delete record;
        object->Release();
    }
    FUZZ_CHECK(memory.Empty());
    return 0;
}
