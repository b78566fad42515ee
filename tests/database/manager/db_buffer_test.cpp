// The loaded set: its load from the four database streams (a missing repair
// file, a names file of another set, damaged and missing files, a short
// sampling section), the records its databases' load statuses map to, the
// information-only engine of a failed set, the product lists that decide
// where the MD5 database keeps its records, and the key order of the index.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/dat/dat_ext_header.h"
#include "database/manager/db_buffer.h"
#include "database/tables/db_config_tables.h"
#include "database/query/db_engine.h"
#include "database/tables/db_table.h"
#include "database/query/db_value_kind.h"
#include "../db_manager_kit.h"
#include "host/services/test_populate.h"

namespace db_buffer_test {

namespace {

using mgrtest::Bytes;
using dattest::Route;

TEST(LoadedSet, CompareInt32OrdersSignedKeys) {
    i32 keys[] = {5, -3, INT_MAX, INT_MIN, 0, -3};
    std::qsort(keys, 6, sizeof(i32), CompareInt32);
    EXPECT_EQ(std::vector<i32>(keys, keys + 6), (std::vector<i32>{INT_MIN, -3, -3, 0, 5, INT_MAX}));
    DBIndexItem items[] = {{7, 0}, {-1, 1}, {INT_MIN, 2}};
    std::qsort(items, 3, sizeof(DBIndexItem), CompareInt32);
    EXPECT_EQ(items[0].row, 2u);
    EXPECT_EQ(items[1].row, 1u);
    EXPECT_EQ(items[2].row, 0u);
}

TEST(LoadedSet, DatabaseStatusesMapToRecords) {
    const u32 expected[] = {0, ERR_READ_FAILED, ERR_OUT_OF_MEMORY, ERR_DAT_CORRUPTED, ERR_DRIVER_VERSION,
                            ERR_DAT_CORRUPTED, 22, ERR_DAT_CONFIGURATION};
    for (u32 status = 0; status < 8; ++status) {
        const ErrorRecord record = CDBBuffer::MapDatabaseStatus(status);
        EXPECT_EQ(record.IsSet(), status != 0) << status;
        if (status != 0) {
            EXPECT_EQ(record.code, expected[status]) << status;
        }
    }
    EXPECT_EQ(CDBBuffer::MapDatabaseStatus(1000).code, static_cast<u32>(ERR_DAT_CONFIGURATION));
}

class ProductLists : public testing::Test {
protected:
    // The answer for `records` as the defaults (each {key, text} a text row,
    // a number row for an empty text), engine `engine`, product 17.
    bool Select(const std::vector<std::pair<u16, std::string>>& rows, u16 engine) {
        std::vector<cfgtest::Default> texts, numbers;
        for (const auto& row : rows) {
            if (row.second.empty()) {
                numbers.push_back({row.first, 17, ""});
            } else {
                texts.push_back({row.first, 0, row.second == "<empty>" ? std::string() : row.second});
            }
        }
        std::vector<std::pair<u8, std::vector<cfgtest::Default>>> groups;
        if (!numbers.empty()) groups.push_back({8, numbers});
        if (!texts.empty()) groups.push_back({9, texts});
        const Bytes area = cfgtest::ConfigArea({{11, cfgtest::DefaultsRecord(groups)}});
        host.SetEngineVersion(engine);
        CDATExtHdrDef definitions(area.data(), static_cast<u32>(area.size()));
        CDBDefaults defaults(&definitions, &host);
        EXPECT_FALSE(defaults.BuildStatus().IsSet());
        return CDBBuffer::SelectProductList(&defaults, 17, &host);
    }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestHostServices host;
};

TEST_F(ProductLists, ListsDecideWhereTheMD5RecordsGo) {
    struct Case {
        const char* name;
        std::vector<std::pair<u16, std::string>> rows;
        u16 engine;
        bool persistent;
    } const cases[] = {
        {"listed, blank after the first comma", {{25, "5, 17,9"}}, 5300, false},
        {"semicolon between 5 and 17", {{25, "5; 17,9"}}, 5300, true},
        {"not listed", {{25, "5,9"}}, 5300, true},
        {"listed in an older engine's rows", {{30, "17"}}, 5300, true},
        {"older engine, listed", {{30, "4,17"}}, 5299, true},
        {"older engine, not listed", {{30, "4"}}, 5299, false},
        {"older engine, listed in a newer engine's rows", {{23, "17"}}, 5299, false},
        {"trailing blanks, tabs and zeros", {{28, std::string("9, 17 \t ") + '\0'}}, 5300, false},
        {"blank row, then a listing row", {{23, "   "}, {24, "17"}}, 5300, false},
        {"empty row, then a listing row", {{23, "<empty>"}, {27, "17"}}, 5300, false},
        {"number row, then a listing row", {{23, ""}, {24, "17"}}, 5300, false},
        {"number above 65535", {{23, "65553,17"}}, 5300, true},
        {"65535 is a number", {{23, "65535,17"}}, 5300, false},
        {"malformed row ends the search", {{23, "x17"}, {24, "17"}}, 5300, true},
        {"a match before a malformed element", {{23, "17;x"}}, 5300, false},
        {"letters after a comma are skipped", {{23, "5,abc17"}}, 5300, false},
        {"17 as part of a longer number", {{23, "170,1"}}, 5300, true},
        {"no rows", {}, 5300, true},
    };
    for (const Case& c : cases) EXPECT_EQ(Select(c.rows, c.engine), c.persistent) << c.name;
}

TEST_F(ProductLists, WithoutDefaultsTheEngineDecides) {
    host.SetEngineVersion(5300);
    EXPECT_TRUE(CDBBuffer::SelectProductList(nullptr, 17, &host));
    host.SetEngineVersion(5299);
    EXPECT_FALSE(CDBBuffer::SelectProductList(nullptr, 17, &host));
}

// A stream that claims more bytes than it holds, as the content view of a
// DAT file whose body unpacks to less than its header's content size does.
class ClaimingObject : public testhost::MemoryScanObject {
public:
    ClaimingObject(const Bytes& bytes, u64 extra) : MemoryScanObject(bytes), m_extra(extra) {}
    bool GetSize(u64* out) override {
        if (!MemoryScanObject::GetSize(out)) return false;
        *out += m_extra;
        return true;
    }

private:
    u64 m_extra;
};

class BufferLoad : public testing::Test {
protected:
    BufferLoad() {
        host.SetCryptoProvider(&crypto);
        host.SetProductId(17).SetEngineVersion(5300);
    }
    ~BufferLoad() override {
        delete buffer;
        streams.clear();
        EXPECT_EQ(allocator.LiveBlocks(), 0);
    }

    // Loads the images of `desc` (unsigned, not checked); `present` says which
    // of find, names and repair are given.
    ErrorRecord Load(const dattest::DatSetDesc& desc, std::vector<bool> present = {true, true, true},
                     IDBPopulate* with = nullptr) {
        const dattest::BuiltSet built = dattest::BuildSet(desc);
        IScanObject* in[3] = {nullptr, nullptr, nullptr};
        for (int f = 0; f < 3; ++f) {
            if (!present[f]) continue;
            streams.push_back(claimed[f] ? dattest::ObjectPtr(new ClaimingObject(built.images[f], claimed[f]))
                                         : dattest::MakeObject(built.images[f]));
            in[f] = streams.back()->Itf();
        }
        delete buffer;
        buffer = new CDBBuffer();
        return buffer->Load(in[0], in[1], in[2], nullptr, &host, with, false, nullptr);
    }
    // Rows of the information (0) or defaults (21) table.
    size_t Rows(u32 table) {
        IResultSet* out = nullptr;
        if (!buffer->Database()->Query(table, 1, nullptr, &out)) return 0;
        const u32 key = table == 0 ? 29 : 59;
        size_t n = 0;
        addr_word v = 0;
        for (bool ok = out->First(key, &v); ok; ok = out->Next(key, &v)) ++n;
        out->Release();
        return n;
    }

    // Bytes each stream claims beyond what it holds (find, names, repair).
    u64 claimed[3] = {0, 0, 0};
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestCryptoProvider crypto;
    testhost::TestHostServices host;
    testhost::TestPopulate populate;
    std::vector<dattest::ObjectPtr> streams;
    CDBBuffer* buffer = nullptr;
};

dattest::DatSetDesc Unsigned(const Bytes& defaults = mgrtest::DefaultsRecord(23, "17")) {
    dattest::DatSetDesc desc = mgrtest::LoadableSet(Route::None, 3);
    desc.images[0].sections[9].raw = cfgtest::ConfigArea({{11, defaults}});
    return desc;
}

TEST_F(BufferLoad, SetLoadsAndStartsThePopulation) {
    const ErrorRecord result = Load(Unsigned(), {true, true, true}, &populate);
    EXPECT_FALSE(result.IsSet());
    for (u16 i = 0; i < 4; ++i) {
        const ErrorRecord status = buffer->Database()->GetStatus(i);
        EXPECT_EQ(status.IsSet(), i == 3) << i;  // no extra file
    }
    EXPECT_EQ(buffer->Database()->GetStatus(3).code, static_cast<u32>(ERR_READ_FAILED));
    EXPECT_EQ(populate.beginCalls, 1);
    EXPECT_FALSE(populate.lastPersistent);
    EXPECT_EQ(Rows(0), 3u);
    EXPECT_EQ(Rows(21), 4u);
    ASSERT_NE(buffer->Engine(), nullptr);
    EXPECT_NE(buffer->Engine()->Context()->repairCode, nullptr);
    EXPECT_NE(buffer->Engine()->Context()->samplingEntries, nullptr);
    EXPECT_EQ(buffer->Engine()->Context()->samplingFirst, 3u);
    EXPECT_EQ(buffer->Engine()->Context()->samplingCount, 2u);
    EXPECT_FALSE(buffer->Database()->Query(0, 1, nullptr, nullptr));
    // Defaults that do not list the product: persistent.
    testhost::TestPopulate other;
    EXPECT_FALSE(Load(Unsigned(mgrtest::DefaultsRecord(23, "16")), {true, true, true}, &other).IsSet());
    EXPECT_TRUE(other.lastPersistent);
}

TEST_F(BufferLoad, MissingRepairFileIsTolerated) {
    EXPECT_FALSE(Load(Unsigned(), {true, true, false}, &populate).IsSet());
    const ErrorRecord repair = buffer->Database()->GetStatus(2);
    EXPECT_TRUE(repair.IsSet());
    EXPECT_EQ(repair.code, static_cast<u32>(ERR_READ_FAILED));
    EXPECT_EQ(buffer->Engine()->Context()->repairCode, nullptr);
    // Without all three files the population is not begun.
    EXPECT_EQ(populate.beginCalls, 0);
    EXPECT_EQ(Rows(0), 2u);
}

TEST_F(BufferLoad, FailuresGiveTheFirstErrorInLoadOrder) {
    struct Case {
        const char* name;
        std::function<void(dattest::DatSetDesc&)> change;
        std::vector<bool> present;
        u32 code;
        u16 file;       // the database whose record is checked
        u32 fileCode;   // its record's code (0: unset)
        size_t infoRows;  // rows of table 0 the failed set still answers
    } const cases[] = {
        {"names file of another set", [](dattest::DatSetDesc& d) { d.images[1].setId ^= 1; }, {true, true, true},
         ERR_DAT_CONFIGURATION, 1, 0, 3},
        {"missing names file", nullptr, {true, false, true}, ERR_DAT_CORRUPTED, 1, ERR_READ_FAILED, 2},
        {"missing find file", nullptr, {false, true, true}, ERR_DAT_CORRUPTED, 0, ERR_READ_FAILED, 2},
        {"damaged names file",
         [](dattest::DatSetDesc& d) {
             d.tamperImage = [](int f, Bytes& image) {
                 if (f == 1) image[253] = 15;  // the block-record tag
             };
         },
         {true, true, true}, ERR_DAT_CORRUPTED, 1, ERR_DAT_CORRUPTED, 2},
        {"old find format", [](dattest::DatSetDesc& d) { d.images[0].formatLevel = 300; }, {true, true, true},
         ERR_DRIVER_VERSION, 0, ERR_DRIVER_VERSION, 2},
        {"short sampling section", [](dattest::DatSetDesc& d) { d.images[0].sections[1].raw = {3, 5, 0, 0}; },
         {true, true, true}, ERR_DAT_CORRUPTED, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dattest::DatSetDesc desc = Unsigned();
        if (c.change) c.change(desc);
        const ErrorRecord result = Load(desc, c.present);
        EXPECT_TRUE(result.IsSet());
        EXPECT_EQ(result.code, c.code);
        const ErrorRecord file = buffer->Database()->GetStatus(c.file);
        EXPECT_EQ(file.IsSet(), c.fileCode != 0);
        if (c.fileCode != 0) {
            EXPECT_EQ(file.code, c.fileCode);
        }
        // The information-only engine: table 0, nothing else.
        EXPECT_EQ(Rows(0), c.infoRows);
        EXPECT_EQ(Rows(21), 0u);
    }
}

// A section whose block record claims far more than its file holds, in a
// file whose stream claims as much: the copy is refused as damaged before
// any block of that size is asked for.
TEST_F(BufferLoad, SectionsTheFileDoesNotHoldCostNoMemory) {
    const struct {
        const char* name;
        int file;
        u32 record;  // the block record whose length is changed
    } cases[] = {{"find section 6", 0, 6}, {"repair section", 2, 0}};
    // With driver code in find section 6.
    auto withDriverCode = [] {
        dattest::DatSetDesc desc = Unsigned();
        desc.images[0].sections[6].raw = Bytes(64, 0);
        return desc;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dattest::DatSetDesc desc = withDriverCode();
        const int file = c.file;
        const u32 at = 253 + 16 * c.record + 6;  // the record's length
        desc.tamperImage = [file, at](int f, Bytes& image) {
            if (f != file) return;
            ASSERT_GT(image.size(), at + 4);
            const u32 length = 0x60000000;
            memcpy(&image[at], &length, 4);
        };
        claimed[file] = 0x70000000;
        const ErrorRecord result = Load(desc);
        claimed[file] = 0;
        EXPECT_TRUE(result.IsSet());
        EXPECT_EQ(result.code, static_cast<u32>(ERR_DAT_CORRUPTED));
        EXPECT_LT(allocator.LargestRequest(), 1u << 20);
    }
    // Untouched, both copies are made.
    EXPECT_FALSE(Load(withDriverCode()).IsSet());
    EXPECT_NE(buffer->Engine()->Context()->driverCode, nullptr);
    EXPECT_NE(buffer->Engine()->Context()->repairCode, nullptr);
}

}  // namespace

}  // namespace db_buffer_test
