// The driver cache: known types from the file-type identifier or the
// fallback, drivers sorted by flag word, 31-bit flags and the runtime check,
// the growing scratch list; and the token skip of the driver code.
#include "database/manager/driver_tokens.h"
#include "scanaccess/objects/file_type_mask.h"
#include "../set_store_fixture.h"

namespace driver_cache_test {

namespace {

using namespace storetest;

Bytes FlagChunk() {
    Bytes b = Item(1, 0x0001);
    Append(b, UniqueId(0x51));
    b.push_back(7);
    Append(b, Item(2, 0x0005));
    b.push_back(7);
    Append(b, Item(3, 0x8001));  // bit 15: 16 more bits follow
    Append(b, {0x80, 2, 0x00, 0x80});
    b.push_back(7);
    b.push_back(0);
    return b;
}

FindSections CacheSet(std::vector<Bytes> chunks) {
    FindSections s;
    for (Bytes& c : chunks) {
        s.quicks.push_back({0, 0, QuickRecord(0, 0)});
        s.drivers.push_back({1, 0, std::move(c)});
    }
    return s;
}

class DriverCacheTest : public SetStoreTest {
protected:
    DBStore* Built(std::vector<Bytes> chunks) {
        OpenFind(dattest::BuildImage(FindImageOf(CacheSet(std::move(chunks))), nullptr));
        DBStore* s = MakeStore(nullptr);
        EXPECT_EQ(s->Build(), 1u);
        return s;
    }
    std::vector<u8> Types(const CDriverCache& cache, u32 type, u32 chunk) {
        std::vector<u8> out;
        const DriverList* list = cache.List(type, chunk);
        for (u32 i = 0; list != nullptr && i < list->count; ++i) out.push_back(list->items[i][2]);
        return out;
    }
    KnownTypesFactory factory;
};

TEST_F(DriverCacheTest, SortsDriversByKnownTypeWith31BitFlags) {
    factory.identify.types = {0x1, 0x4, 0x80000000u, 0x10};
    host.Registry().Register(68, &factory);
    DBStore* s = Built({FlagChunk(), Item(4, 0x0014)});
    CDriverCache& cache = s->DriverCache();
    ASSERT_TRUE(cache.IsBuilt());
    EXPECT_FALSE(cache.UsesFallback());
    ASSERT_EQ(cache.TypeCount(), 4u);
    EXPECT_EQ(cache.TypeMask(2), 0x80000000u);
    EXPECT_EQ(cache.ChunkCount(), 2);
    EXPECT_EQ(Types(cache, 0, 0), (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(Types(cache, 1, 0), (std::vector<u8>{2}));
    EXPECT_EQ(Types(cache, 2, 0), (std::vector<u8>{3}));
    EXPECT_EQ(Types(cache, 1, 1), (std::vector<u8>{4}));
    EXPECT_EQ(Types(cache, 3, 1), (std::vector<u8>{4}));
    EXPECT_EQ(cache.List(4, 0), nullptr);
    EXPECT_EQ(cache.List(0, 2), nullptr);
    EXPECT_TRUE(host.Log().Lines().empty());
    EXPECT_EQ(factory.LiveComponents(), 0);

    // The unique-id walk ran once, with the first type.
    const u8* entry = nullptr;
    ASSERT_TRUE(FindDriverId(s->IdList(0), 0x51, &entry));
    EXPECT_EQ(entry, s->ChunksOf(3)->stores[0]->Data());
    EXPECT_EQ(s->IdList(0)->Used(), 1u);

    s->ReleaseDriverCache();
    EXPECT_FALSE(cache.IsBuilt());
    EXPECT_EQ(cache.List(0, 0), nullptr);
}

TEST_F(DriverCacheTest, TakesTheKnownTypesOfOwnIdentifier) {
    DBStore* s = Built({Item(1, 0x0004), Item(2, 0x0002)});
    const CDriverCache& cache = s->DriverCache();
    EXPECT_FALSE(cache.UsesFallback());
    ASSERT_EQ(cache.TypeCount(), KNOWN_FILE_TYPE_COUNT);
    for (u32 i = 0; i < KNOWN_FILE_TYPE_COUNT; ++i) EXPECT_EQ(cache.TypeMask(i), kKnownFileTypes[i]);
}

TEST_F(DriverCacheTest, FallsBackToOneMaskWithoutKnownTypes) {
    // An identifier with an empty table and a host without a registry each
    // leave the single mask 0x00100004.
    for (int variant = 1; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        if (variant == 1) host.Registry().Register(68, &factory);
        if (variant == 2) host.EnableRegistry(false);
        DBStore* s = Built({Item(1, 0x0004), Item(2, 0x0002)});
        const CDriverCache& cache = s->DriverCache();
        EXPECT_TRUE(cache.UsesFallback());
        ASSERT_EQ(cache.TypeCount(), 1u);
        EXPECT_EQ(cache.TypeMask(0), 0x00100004u);
        EXPECT_EQ(Types(cache, 0, 0), (std::vector<u8>{1}));
        EXPECT_TRUE(Types(cache, 0, 1).empty());
    }
}

TEST_F(DriverCacheTest, FlagWordAndRuntimeCheck) {
    CDriverCache cache(&host);
    struct Case {
        Bytes bytes;
        u32 flags;
        bool reported;
    } cases[] = {
        {Item(0, 0x1234), 0x1234, false},
        {Bytes{0x81, 3, 0, 0xFF, 0xFF, 0x80, 2, 0xFF, 0xFF}, 0xFFFF7FFFu, false},
        {Bytes{0x81, 3, 0, 0x02, 0x80, 0x80, 2, 0x02, 0x00}, 0x00020002u, false},
        {Bytes{0x81, 3, 0, 0x02, 0x80, 0x90, 2, 0x02, 0x00}, 0x8002, true},  // no 0x80 token
        {Bytes{0x81, 3, 0, 0x02, 0x80, 0x80, 2, 0x02}, 0x8002, true},        // flags past the end
        {Bytes{0x81, 3, 0, 0x02}, 0, false},                                  // no flag word
    };
    for (const Case& c : cases) {
        host.Log().ClearCaptured();
        cache.SetCurrentItem(c.bytes.data(), c.bytes.data() + c.bytes.size());
        EXPECT_EQ(cache.GetDriverFlags(), c.flags);
        if (c.reported) {
            ASSERT_EQ(host.Log().Lines().size(), 1u);
            EXPECT_EQ(host.Log().Lines()[0],
                      "\r\nRuntime Check failed: !\"rtc1\" in source/database/db_drvrcach at line 214.");
        } else {
            EXPECT_TRUE(host.Log().Lines().empty());
        }
    }
}

// The chunks are walked once whatever the number of known types: a driver
// whose long flag word is cut short is reported once, and still sorted by
// its low bits under every type.
TEST_F(DriverCacheTest, ACutFlagWordIsReportedOncePerDriver) {
    factory.identify.types = {0x2, 0x6, 0x10, 0x2};
    host.Registry().Register(68, &factory);
    Bytes chunk = Item(1, 0x8002);  // bit 15 without the 0x80 token after the item
    chunk.push_back(7);
    Append(chunk, Item(2, 0x0004));
    chunk.push_back(7);
    Append(chunk, Item(3, 0x8010));
    chunk.push_back(7);
    chunk.push_back(0);
    DBStore* s = Built({chunk});
    const CDriverCache& cache = s->DriverCache();
    EXPECT_EQ(Types(cache, 0, 0), (std::vector<u8>{1}));
    EXPECT_EQ(Types(cache, 1, 0), (std::vector<u8>{1, 2}));
    EXPECT_EQ(Types(cache, 2, 0), (std::vector<u8>{3}));
    EXPECT_EQ(Types(cache, 3, 0), (std::vector<u8>{1}));
    const std::string report = "\r\nRuntime Check failed: !\"rtc1\" in source/database/db_drvrcach at line 214.";
    EXPECT_EQ(host.Log().Lines(), (std::vector<std::string>{report, report}));
}

TEST_F(DriverCacheTest, ListsGrowPastTheScratchSizeAndEmptyChunkListsBuild) {
    Bytes many;
    // 16500 drivers of one type in one chunk, records of 100 items each: a
    // flag word is 0x0181 (the next item) or 0x8107 (the end token after it).
    for (int i = 0; i < 16500; ++i) {
        Append(many, {0x81, 1, 0});
        if (i % 100 == 99) many.push_back(7);
    }
    factory.identify.types = {0x1};
    host.Registry().Register(68, &factory);
    DBStore* s = Built({many});
    const DriverList* list = s->DriverCache().List(0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 16499u);  // the last item's flag word lies past the chunk
    EXPECT_EQ(list->items[16498], s->ChunksOf(3)->stores[0]->Data() + 3 * 16498 + 164);

    CDriverCache empty(&host);
    CHUNK_STORAGE none = {nullptr, nullptr, 0, 0};
    EXPECT_TRUE(empty.Build(none, nullptr));
    EXPECT_FALSE(empty.IsBuilt());
}

TEST(DriverTokens, SkipStopsAtTheTokenAnItemAZeroOrTheEnd) {
    const Bytes code = {0x10, 0x90, 2, 0x81, 0x81, 0xFF, 1, 0x22, 0x33, 0x81, 0, 0x40};
    struct Case {
        u8 token;
        size_t from;
        bool found;
        size_t at;
    } cases[] = {
        {0x33, 0, true, 8},   // an operand byte 0x81 is stepped over
        {0x40, 0, false, 9},  // an item ends the search
        {0x40, 10, false, 10},
        {0x81, 9, true, 9},
        {0x77, 11, false, 12},  // the end
    };
    for (const Case& c : cases) {
        const u8* cursor = code.data() + c.from;
        EXPECT_EQ(SkipDriverTokens(c.token, &cursor, code.data() + code.size()), c.found) << int(c.token);
        EXPECT_EQ(static_cast<size_t>(cursor - code.data()), c.at);
    }
    const Bytes cut = {0x10, 0x90, 5, 1};
    const u8* cursor = cut.data();
    EXPECT_FALSE(SkipDriverTokens(0x40, &cursor, cut.data() + cut.size()));
    EXPECT_EQ(cursor, cut.data() + 1);
}

}  // namespace

}  // namespace driver_cache_test
