// Fuzz target: a signature set loaded through the database manager from
// decoded images. Input: u16 n0, n0 bytes of the find image after its
// 48-byte prefix, u16 n1, n1 bytes of the names image, then the repair
// image; each image's checksum is re-fixed and it is read in plain form.
// The provider accepts every signature. After the load every table of the
// set and the MD5 database is queried and its rows walked.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_set_images.h"
#include "database/manager/db_manager.h"
#include "database/query/query_interfaces.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "host/services/test_host_services.h"

namespace {

const u32 kMaxRows = 256;

// Splits off a u16-prefixed part; false when the input is too short.
bool Take(const uint8_t*& data, size_t& size, const uint8_t** part, size_t* length) {
    if (size < 2) return false;
    const size_t n = data[0] | (data[1] << 8);
    if (n > size - 2) return false;
    *part = data + 2;
    *length = n;
    data += 2 + n;
    size -= 2 + n;
    return true;
}

void WalkRows(IResultSet* answer) {
    addr_word value = 0;
    u32 rows = 0;
    for (bool ok = answer->First(0, &value); rows < kMaxRows; ok = answer->Next(0, &value), ++rows) {
        if (!ok) break;
        for (u32 column = 0; column <= 86; ++column) answer->GetValue(column, &value);
        answer->GetExtraValue(16, 0, &value);
        answer->GetExtraValue(40, 0, &value);
    }
    IResultSet* clone = nullptr;
    if (answer->Clone(&clone) && clone) clone->Release();
}

void QueryEverything(IDatabase* database) {
    for (u32 table = 0; table <= 26; ++table) {
        IResultSet* answer = nullptr;
        if (database->Query(table, 1, nullptr, &answer) && answer) {
            WalkRows(answer);
            answer->Release();
        }
        const addr_word key = 0;
        answer = nullptr;
        if (database->Query(table, 29, &key, &answer) && answer) answer->Release();
    }
    for (u32 table : {0x100u, 0x1000u, 0xFFFFFFu, 0xFFFFFFFFu}) {
        IResultSet* answer = nullptr;
        if (database->Query(table, 1, nullptr, &answer) && answer) {
            WalkRows(answer);
            answer->Release();
        }
    }
    for (u16 index = 0; index < 5; ++index) database->GetStatus(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* parts[3] = {nullptr, nullptr, nullptr};
    size_t lengths[3] = {0, 0, 0};
    if (!Take(data, size, &parts[0], &lengths[0]) || !Take(data, size, &parts[1], &lengths[1])) return 0;
    parts[2] = data;
    lengths[2] = size;

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    testhost::TestCryptoProvider crypto;
    crypto.SetPermissive(true);
    testhost::TestHostServices host;
    // An older engine keeps the MD5 database in memory.
    host.SetCryptoProvider(&crypto).EnableRegistry(false).SetEngineVersion(5299);
    {
        testhost::MemoryScanObject* objects[3];
        IScanObject* streams[3];
        DatFileStatus files[3] = {};
        DatFileStatus* pointers[3] = {&files[0], &files[1], &files[2]};
        for (int f = 0; f < 3; ++f) {
            objects[f] = new testhost::MemoryScanObject(FuzzSetImage(parts[f], lengths[f], static_cast<u8>(f)));
            streams[f] = objects[f]->Itf();
        }
        DatSetStatus status = {};
        status.fileCount = 3;
        status.files = pointers;
        DatSetDescriptor descriptor = {3, streams, &status};

        CDBManager* manager = new CDBManager(&host);
        FUZZ_CHECK(manager != nullptr);
        FUZZ_CHECK(manager->SetDatabaseMode(1));
        FUZZ_CHECK(manager->RegisterDatabaseSet(2, &descriptor));
        const bool loaded = manager->LoadDatabaseSets(nullptr, false);
        // A loaded set may still carry code 4 on its find file: the MD5
        // database could not be finished (a set whose defaults ask for a
        // persistent MD5 store, which this host does not give).
        IDatabase* md5Face = nullptr;
        const bool md5Failed = status.setStatus == 4 && files[0].status == 4 && manager->GetMD5Database(&md5Face);
        FUZZ_CHECK(loaded ? status.setStatus == 0 || md5Failed : status.setStatus != 0);
        FUZZ_CHECK(status.setStatus <= 11);
        for (const DatFileStatus& file : files) FUZZ_CHECK(file.status <= 11 && file.kind <= 2);
        FUZZ_CHECK(manager->GetDatabaseCount() == (loaded ? 1 : 0));
        IDatabase* database = nullptr;
        FUZZ_CHECK(manager->GetNewestDatabase(&database) == loaded);
        if (loaded) QueryEverything(database);
        IDatabase* md5 = nullptr;
        if (manager->GetMD5Database(&md5)) {
            const u8 digest[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                   0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
            const addr_word key = AddressWord(digest);
            for (u32 table : {24u, 25u}) {
                IResultSet* answer = nullptr;
                if (md5->Query(table, 0, &key, &answer) && answer) answer->Release();
            }
        }
        FUZZ_CHECK(!manager->LoadDatabaseSets(nullptr, false));
        delete manager;
        for (testhost::MemoryScanObject* object : objects) object->Release();
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
