// Fuzz target: the set store over a find image and an extra drivers section.
// Input: u16 n, n bytes of the find image after its 48-byte prefix (the
// checksum is re-fixed and the image read in plain form), then the extra
// section's bytes, carried to the extra database as one record of its text.
// The store is built with the population double and the fallback file types,
// then the set-form signature flags are taken with the permissive provider.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_set_images.h"
#include "database/dat/dat_signature.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_store.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"

namespace {

const size_t kMaxExtra = 16384;

std::vector<u8> Item(u8 type, u16 length) {
    std::vector<u8> item = {type, static_cast<u8>(length >> 8), static_cast<u8>(length), 'Z', 'T', 1};
    item.resize(length, 0x5A);
    return item;
}

void CheckChunks(const DBStore& store) {
    for (u32 record : {3u, 4u, 5u, 10u}) {
        const CHUNK_STORAGE* storage = store.ChunksOf(record);
        FUZZ_CHECK(storage != nullptr && storage->built == storage->total);
        for (u32 i = 0; i < storage->built; ++i) FUZZ_CHECK(storage->stores[i] != nullptr && storage->stores[i]->IsGood());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t findSize = data[0] | (data[1] << 8);
    if (findSize > size - 2) return 0;
    const size_t extraSize = size - 2 - findSize;
    if (extraSize > kMaxExtra) return 0;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    testhost::TestCryptoProvider crypto;
    crypto.SetPermissive(true);
    testhost::TestHostServices host;
    host.SetCryptoProvider(&crypto).EnableRegistry(false);
    testhost::TestPopulate populate;
    {
        testhost::MemoryScanObject* findStream = new testhost::MemoryScanObject(FuzzSetImage(data + 2, findSize, 0));
        testhost::MemoryScanObject* extraStream =
            new testhost::MemoryScanObject(FuzzExtraText(data + 2 + findSize, extraSize));
        {
            FindDatabase find(findStream->Itf(), &crypto, true);
            ExtraDatabase extra(extraStream->Itf(), &find);
            DBStore store(&host, &find, nullptr, nullptr, &extra, &populate);
            const u32 answer = store.Build();
            FUZZ_CHECK(answer <= 2);
            if (answer == 1) {
                CheckChunks(store);
                FUZZ_CHECK(store.DriverCache().UsesFallback());
                FUZZ_CHECK(populate.ids <= populate.added.size());
                for (u32 type = 5; type <= 10; ++type) FUZZ_CHECK(store.LoadFindSection(type) <= 2);
            }
            std::vector<u8> block = Item(0xDD, 152);
            const std::vector<u8> certificate = Item(0xBB, 140);
            block.insert(block.end(), certificate.begin(), certificate.end());
            block.insert(block.end(), certificate.begin(), certificate.end());
            CDBDatSignature check(&host, &store, block.data(), static_cast<u32>(block.size()));
            const u32 flags = check.GetSignatureFlags();
            FUZZ_CHECK((flags & ~0x3Fu) == 0);
            FUZZ_CHECK((flags & 0x10) == 0 || (flags & 0x08) != 0);
        }
        extraStream->Release();
        findStream->Release();
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
