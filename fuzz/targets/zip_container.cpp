// Fuzz target: a ZIP archive walked the way a host walks it, through the raw
// slots only: the module's class object (class 92), the factory's
// CreateInstance, SetOption with an engine context, Open, NextEntry to the
// end, and for each entry OpenMember, GetSize and Read in pieces up to the
// member's end (or a cap), then Release. The input is the archive itself; its
// length picks small page caches (odd) and the read piece. A piece of one
// byte reads the first 4 KB of a member that way and the rest in 20,000-byte
// pieces, since byte reads all the way to the 256 KB cap would cost most of an
// input's time. Properties: the walk ends, no read claims more than it was asked or more than the member
// announces, a second walk after Rewind answers no central records (the
// directories are iterated once) and no more entries than the first, nothing
// leaks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/zip/zip_records.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_engine_context.h"
#include "runtime/component/component.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

u32 GetClassObjectTypeZip(u32 classNumber, u32 interfaceNumber, void** out);

using testhost::RawCall;

namespace {

typedef std::vector<uint8_t> Bytes;

enum : unsigned {
    H_SET_OPTION = 8, H_OPEN = 10, H_REWIND = 11, H_NEXT = 12,
    E_OPEN_MEMBER = 0, E_IS_CENTRAL = 1, E_GET_INFO = 2, E_GET_LOCAL_INFO = 3,
    S_GET_SIZE = 11, S_READ = 12,
};

const uint64_t kReadCap = 256u << 10;
// Bytes of a member read one at a time when the piece is one byte.
const uint64_t kByteReads = 4096;
const uint32_t kLongPiece = 20001;
const int kEntryCap = 256;

bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }

void RunOne(FuzzScanHost& host, const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return;
    testhost::TestEngineContext engine;
    engine.SetMemoryManager(&host.memory);
    if (size & 1) engine.options.SetByte(2, 1);
    const uint32_t piece = 1 + static_cast<uint32_t>(size % 3) * 20000;
    Bytes buffer(piece > kLongPiece ? piece : kLongPiece);
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(Bytes(data, data + size), "fuzz.zip");
    {
        void* factory = nullptr;
        FUZZ_CHECK(GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory) == 0);
        void* zh = nullptr;
        FUZZ_CHECK(RawCall<uint32_t>(factory, testhost::SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &zh) == 0);
        RawCall<uint32_t>(factory, testhost::SLOT_RELEASE);
        EngineContext* context = engine.Build();
        FUZZ_CHECK(Ok(RawCall<uint32_t>(zh, H_SET_OPTION, 2u, static_cast<const void*>(&context))));
        if (Ok(RawCall<uint32_t>(zh, H_OPEN, static_cast<IScanObject*>(archive->Itf())))) {
            std::vector<std::string> names[2];
            for (int walk = 0; walk < 2; ++walk) {
                FUZZ_CHECK(Ok(RawCall<uint32_t>(zh, H_REWIND)));
                while (void* entry = RawCall<void*>(zh, H_NEXT)) {
                    // A record takes 30 bytes at least; a local entry comes at
                    // most twice in a walk, a central record once.
                    FUZZ_CHECK(names[walk].size() <= size / 10 + 16);
                    const ZIPEntryInfo* info = RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO);
                    FUZZ_CHECK(info != nullptr && info->name != nullptr);
                    names[walk].push_back(std::string(info->name, strnlen(info->name, info->nameLength)));
                    RawCall<const ZIPEntryInfo*>(entry, E_GET_LOCAL_INFO);
                    // The directories' records are iterated once: a second
                    // walk answers local entries only.
                    if (walk == 1) FUZZ_CHECK(RawCall<uint32_t>(entry, E_IS_CENTRAL) == 0);
                    if (walk == 1 || static_cast<int>(names[walk].size()) > kEntryCap) continue;
                    void* member = RawCall<void*>(entry, E_OPEN_MEMBER, info);
                    if (!member) continue;
                    uint64_t announced = 0;
                    const bool sized = Ok(RawCall<uint32_t>(member, S_GET_SIZE, &announced));
                    uint64_t total = 0;
                    while (total < kReadCap) {
                        const uint32_t asked = piece == 1 && total >= kByteReads ? kLongPiece : piece;
                        uint64_t done = 0;
                        if (!Ok(RawCall<uint32_t>(member, S_READ, total, buffer.data(), static_cast<uint64_t>(asked),
                                                  &done)))
                            break;
                        FUZZ_CHECK(done <= asked);
                        if (done == 0) break;
                        total += done;
                    }
                    if (sized) {
                        uint64_t now = 0;
                        FUZZ_CHECK(Ok(RawCall<uint32_t>(member, S_GET_SIZE, &now)));
                        FUZZ_CHECK(total <= now);
                    }
                    RawCall<uint32_t>(member, testhost::SLOT_RELEASE);
                }
            }
            FUZZ_CHECK(names[1].size() <= names[0].size());
        }
        RawCall<uint32_t>(zh, testhost::SLOT_RELEASE);
    }
    archive->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    static const bool kKept = (host.KeepLargeBlocks(), true);
    (void)kKept;
    host.RunReturningBlocks([&] { RunOne(host, data, size); });
    return 0;
}
