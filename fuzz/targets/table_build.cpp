// Fuzz target: the table build of a whole set. Input: u16 f, u16 n, then f
// bytes of the find image, n bytes of the names image and the repair image
// (each after its 48-byte prefix; checksums re-fixed, read in plain form).
// The store is built, the engine builds every table with the permissive
// provider, then fixed ids 0 to 25 and a few others are queried on column 1
// and their first rows read in every column, extra columns included.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "database/db_engine.h"
#include "database/db_image.h"
#include "database/db_result_set.h"
#include "database/db_store.h"
#include "host/memory_scan_object.h"
#include "host/test_allocator.h"
#include "host/test_crypto_provider.h"
#include "host/test_host_services.h"

namespace {

std::vector<u8> Image(const uint8_t* data, size_t size) {
    std::vector<u8> image(size + 48 < 253 ? 253 : size + 48, 0);
    memset(image.data(), 0xFF, 48);
    if (size != 0) memcpy(image.data() + 48, data, size);
    image[68] = 0;  // plain form
    u32 sum = 1;
    for (size_t i = 52; i < image.size(); ++i) sum += image[i];
    image[50] = static_cast<u8>(sum);
    image[51] = static_cast<u8>(sum >> 8);
    return image;
}

void Walk(CDB5000& engine, u32 id) {
    CDBTable* table = engine.FixedTable(id);
    CDBResultSet* answer = engine.QueryTable(id, 1, nullptr);
    if (!answer) return;
    // The walk needs a stored column.
    u32 value = 0, rows = 0, stored = 0;
    bool ok = false;
    while (stored <= 85 && !(ok = answer->MoveFirst(stored, &value))) ++stored;
    for (; ok && rows < 64; ok = answer->MoveNext(stored, &value), ++rows) {
        for (u32 column = 0; column <= 85; ++column) {
            answer->GetValue(column, &value);
            if (table && table->HasExtraColumn(column)) {
                for (u32 key : {0u, 1u, 3u, 0x80000002u}) answer->GetExtraValue(column, key, &value);
            }
        }
    }
    answer->Face()->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t findSize = data[0] | (data[1] << 8);
    const size_t namesSize = data[2] | (data[3] << 8);
    if (findSize + namesSize > size - 4) return 0;
    const size_t repairSize = size - 4 - findSize - namesSize;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    testhost::TestCryptoProvider crypto;
    crypto.SetPermissive(true);
    testhost::TestHostServices host;
    host.SetCryptoProvider(&crypto).EnableRegistry(false);
    {
        std::vector<u8> images[3] = {Image(data + 4, findSize), Image(data + 4 + findSize, namesSize),
                                     Image(data + 4 + findSize + namesSize, repairSize)};
        testhost::MemoryScanObject* streams[3];
        for (int i = 0; i < 3; ++i) streams[i] = new testhost::MemoryScanObject(images[i]);
        {
            FindDatabase find(streams[0]->Itf(), &crypto, true);
            NamesDatabase names(streams[1]->Itf(), &find, true);
            RepairDatabase repair(streams[2]->Itf(), &find, true);
            DBStore store(&host, &find, &names, &repair, nullptr, nullptr);
            const u32 built = store.Build();
            // Code, names and repair bytes stand in the images themselves.
            std::vector<u8> code(images[0].begin() + 48, images[0].end());
            std::vector<u8> nameItems(images[1].begin() + 48, images[1].end());
            std::vector<u8> repairCode(images[2].begin() + 48, images[2].end());
            std::vector<u16> sampling(8, 0);
            for (u32 i = 0; i < 8 && 2 * i + 1 < code.size(); ++i) sampling[i] = code[2 * i] | (code[2 * i + 1] << 8);
            DBTableContext context{};
            context.store = &store;
            context.driverCode = code.data();
            context.driverCodeLength = static_cast<u32>(code.size());
            context.repairCode = repairCode.data();
            context.repairCodeLength = static_cast<u32>(repairCode.size());
            context.nameItems = nameItems.data();
            context.nameItemsLength = static_cast<u32>(nameItems.size());
            context.samplingEntries = sampling.data();
            context.samplingFirst = code.size() > 20 ? code[20] : 0;
            context.samplingCount = code.size() > 21 ? code[21] % 9 : 0;
            CDB5000 engine(&context, &host, nullptr, built != 1);
            engine.BuildTables();
            for (u32 id = 0; id <= 25; ++id) Walk(engine, id);
            for (u32 id : {26u, 100u, 0x10000u, 0xFFFFFFFFu}) Walk(engine, id);
            if (engine.IsInformationOnly()) FUZZ_CHECK(engine.FixedTable(9) == nullptr);
        }
        for (int i = 0; i < 3; ++i) streams[i]->Release();
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
