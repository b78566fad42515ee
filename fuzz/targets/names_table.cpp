// Fuzz target: the detection names table over a hostile names section. Byte 0
// is the number k of drivers (at most 32), then k u16 name positions, then
// the section. Every driver gets a row; every row's variants are read by
// number and by offset, and every name is composed into 30- and 256-byte
// buffers, which must stay terminated within their capacity.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "database/query/db_engine.h"
#include "database/tables/db_names.h"
#include "database/query/db_result_set.h"
#include "database/tables/detection_name.h"
#include "host/services/test_allocator.h"
#include "tests/database/engine_tables.h"

namespace {

void Compose(IDatabase* database, u32 id, u32 variant, u32 capacity) {
    std::vector<char> out(capacity + 16, '#');
    out[0] = 0;
    FUZZ_CHECK(ComposeDetectionName(database, id, variant, out.data(), capacity));
    FUZZ_CHECK(std::memchr(out.data(), 0, capacity) != nullptr);
    for (u32 i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == '#');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    u32 drivers = data[0] % 33;
    if (size < 1 + 2 * static_cast<size_t>(drivers)) return 0;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    std::vector<u8> section(data + 1 + 2 * drivers, data + size);
    {
        DBTableContext context{};
        context.nameItems = section.data();
        context.nameItemsLength = static_cast<u32>(section.size());
        CDB5000 engine(&context, nullptr, nullptr, false);
        CDBNames* names = new CDBNames(&context, nullptr);
        FUZZ_CHECK(names != nullptr && engine.AdoptTable(DB_TABLE_NAMES, names));
        for (u32 d = 0; d < drivers; ++d) {
            u32 position = data[1 + 2 * d] | (data[2 + 2 * d] << 8);
            FUZZ_CHECK(names->AddName(static_cast<i32>(position)) == d);
        }
        names->Seal();
        FUZZ_CHECK(!names->BuildStatus().IsSet());
        dbtest::EngineDatabase database(&engine);
        char scratch[DB_RESULT_SCRATCH_SIZE];
        for (u32 id = 0; id <= drivers; ++id) {
            for (u32 key : {1u, 2u, 3u, 0x80000000u, 0x80000002u, 0x80000000u | (static_cast<u32>(section.size()) / 2)}) {
                addr_word text = 0, length = 0;
                bool a = names->GetExtraValue(16, key, id, scratch, &text);
                bool b = names->GetExtraValue(17, key, id, scratch, &length);
                FUZZ_CHECK(a == b);
                // The text may hold zero bytes; it is terminated after at
                // most 255 bytes and a leading '.'.
                if (a) FUZZ_CHECK(std::memchr(scratch, 0, 257) != nullptr);
            }
            for (u32 variant = 0; variant < 3; ++variant) {
                Compose(&database, id, variant, 30);
                Compose(&database, id, variant, 256);
            }
        }
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
