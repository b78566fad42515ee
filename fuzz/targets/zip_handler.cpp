// Fuzz target: the ZIP structure handler over the input. The first byte
// picks the opening (bit 0: OpenAt 0 with lenient signatures, else Open),
// an engine context (bit 1), option 7 (bit 2) and a small resynchronisation
// window (bit 3). The walk must end, every entry's record must be sound, and
// every member reads up to a cap with the same bytes twice. With an engine
// context the first few members are then rewritten with fixed bytes (bit 4:
// deleted instead), and the result must walk again.
// A member that states no usable size is decoded to its end when it is
// opened, up to 2 GB, unless the host asks to stop. The harness plays a host
// with a scan limit: with an engine context, its monitor asks to stop from
// the third periodic test on (32 MB of such a member, or 640 KB of inflate),
// and reads after that may end early; without one there is nobody to ask,
// so the input is cut to 16 KB, which no member expands past a few hundred
// megabytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "runtime/host/scan_monitor.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

typedef std::vector<uint8_t> Bytes;

const uint64_t kReadCap = 256u << 10;
const size_t kInputCapWithoutEngine = 16u << 10;

class ScanLimit : public IScanMonitor {
public:
    u32 PeriodicStop() override { return ++m_tests > 2 ? 1 : 0; }
    u32 QuickStop() override { return 0; }
    void Reserved2() override {}
    void ReportEvent(u32, u16, void*) override {}
    bool Stopped() const { return m_tests > 2; }

private:
    unsigned m_tests = 0;
};

// Reads straight into the result, 16 KB at a time, with FuzzReadAt's checks.
Bytes ReadAll(IScanObject* member) {
    const uint64_t kPiece = 16384;
    Bytes out;
    while (out.size() < kReadCap) {
        const size_t at = out.size();
        out.resize(at + kPiece);
        u64 done = 0;
        FUZZ_CHECK(member->Read(at, out.data() + at, kPiece, &done));
        FUZZ_CHECK(done <= kPiece);
        out.resize(at + static_cast<size_t>(done));
        if (!done) break;
    }
    return out;
}

// Walks to the end; the number of entries, bounded.
uint32_t CountEntries(CZIPHandler* handler, size_t size) {
    uint32_t count = 0;
    handler->Rewind();
    while (IZIPEntry* entry = handler->NextEntry()) {
        FUZZ_CHECK(++count <= size / 10 + 16);
        const ZIPEntryInfo* info = entry->GetInfo();
        FUZZ_CHECK(info && info->name && strlen(info->name) <= info->nameLength);
    }
    return count;
}

// Rewrites (or deletes) each of the first few members; the archive must walk
// again, with the handler that changed it and with a fresh one.
void ReplaceMembers(CZIPHandler* handler, testhost::MemoryScanObject* archive, EngineContext* engine, bool remove) {
    static const uint8_t kContent[] = "replacement content replacement content replacement content";
    for (int k = 0; k < 3; ++k) {
        handler->Rewind();
        IZIPEntry* entry = nullptr;
        for (int i = 0; i <= k; ++i) entry = handler->NextEntry();
        if (!entry) break;
        IScanObject* member = entry->OpenMember(entry->GetInfo());
        if (!member) continue;
        if (remove) {
            member->Delete();
            member->Commit();
        } else if (member->OpenWrite()) {
            u64 done = 0;
            member->SetSize(0);
            member->Write(0, kContent, sizeof(kContent), &done);
            member->CloseWrite();
            if (member->Commit()) {
                Bytes now = ReadAll(member);
                FUZZ_CHECK(now.size() == sizeof(kContent) && memcmp(now.data(), kContent, now.size()) == 0);
            }
        }
        member->Release();
    }
    u64 size = 0;
    archive->GetSize(&size);
    CountEntries(handler, size + 64);
    CZIPHandler* fresh = new CZIPHandler(nullptr);
    fresh->ComponentAddRef();
    FUZZ_CHECK(fresh->SetOption(2, &engine));
    if (fresh->Open(archive->Itf())) CountEntries(fresh, size + 64);
    fresh->ComponentRelease();
}

void RunOne(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t mode = data[0];
    data += 1;
    size -= 1;
    if (!(mode & 2) && size > kInputCapWithoutEngine) size = kInputCapWithoutEngine;
    testhost::TestEngineContext context;
    testhost::TestMemoryManager memory;
    ScanLimit limit;
    context.SetMemoryManager(&memory);
    context.SetScanMonitor(&limit);
    context.parameters.Add(590, 1);
    context.services.SetModeFlag(1);
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(Bytes(data, data + size), "fuzz.zip");
    {
        CZIPHandler* handler = new CZIPHandler(nullptr);
        FUZZ_CHECK(handler != nullptr);
        handler->ComponentAddRef();
        if (mode & 2) {
            EngineContext* engine = context.Build();
            FUZZ_CHECK(handler->SetOption(2, &engine));
        }
        if (mode & 4) {
            uint8_t on = 1;
            handler->SetOption(7, &on);
        }
        if (mode & 8) {
            uint64_t window = 64;
            handler->SetOption(1, &window);
        }
        bool opened;
        if (mode & 1) {
            uint8_t on = 1;
            handler->SetOption(5, &on);
            opened = handler->OpenAt(archive->Itf(), 0);
        } else {
            opened = handler->Open(archive->Itf());
        }
        for (int walk = 0; opened && walk < 2; ++walk) {
            uint32_t count = 0;
            while (IZIPEntry* entry = handler->NextEntry()) {
                // A header takes 30 bytes at least; a local entry comes at most
                // twice in a walk (one jump back), a central record once.
                FUZZ_CHECK(++count <= size / 10 + 16);
                const ZIPEntryInfo* info = entry->GetInfo();
                FUZZ_CHECK(info && info->name && strlen(info->name) <= info->nameLength);
                entry->GetLocalInfo();
                if (walk == 1) continue;
                IScanObject* member = entry->OpenMember(info);
                if (!member) continue;
                Bytes first = ReadAll(member);
                u64 memberSize = 0;
                FUZZ_CHECK(member->GetSize(&memberSize));
                FUZZ_CHECK(first.size() <= memberSize);
                // Out-of-order reads restart the decoder: every member,
                // damaged or not, reads alike the second time (unless the
                // host has asked to stop).
                if (!first.empty() && !limit.Stopped()) {
                    // Read again from the middle: the same bytes.
                    uint64_t from = first.size() / 2;
                    // The re-read may itself meet the host's stop and come
                    // back short; what it gives is still the same bytes.
                    Bytes again = FuzzReadAt(member, from, first.size() - from);
                    FUZZ_CHECK(again.size() == first.size() - from || limit.Stopped());
                    FUZZ_CHECK(memcmp(again.data(), first.data() + from, again.size()) == 0);
                }
                member->Release();
            }
            handler->Rewind();
        }
        if (opened && (mode & 2)) ReplaceMembers(handler, archive, context.Build(), (mode & 16) != 0);
        handler->ComponentRelease();
    }
    archive->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    static const bool kKept = (host.KeepLargeBlocks(), true);
    (void)kKept;
    // The handler, its members and their caches are all given back.
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
