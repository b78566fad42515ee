// The scanned-object record over the entry-point sampling table (table 11) of
// a set the database manager loaded: the set comes from the DAT-set builder
// with its find section 1 (the sampling header {rows, n} and n entries of
// {block, position}) written here. The record reads the table's dimensions,
// the block count and the sample points from the loaded set and samples an
// object exactly as it does over the test double standing for that table.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../db_manager_kit.h"
#include "host/identify/test_sampling_database.h"
#include "host/identify/test_type_identify.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "manager_test_fixture.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace sampling_record_test {

namespace {

using namespace mgrtest;

// What the record read: dimensions, then per row the flag and sample of
// every point.
struct Sampled {
    u32 rows = 0, columns = 0;
    std::vector<std::vector<u32>> flags;
    std::vector<std::vector<u16>> samples;
    bool operator==(const Sampled& o) const {
        return rows == o.rows && columns == o.columns && flags == o.flags && samples == o.samples;
    }
};

class SamplingRecord : public ManagerTest {
protected:
    Sampled Sample(IDatabase* database, const Bytes& bytes) {
        Sampled out;
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(bytes, "entry.com");
        {
            FileBufferPlus record(object->Itf(), &types, nullptr, engine.Build(), &engine.services, database, false);
            EXPECT_TRUE(record.IsValid());
            EXPECT_TRUE(record.AnalyseEntryPoint());
            out.rows = record.SampleTableRows();
            out.columns = record.SampleTableColumns();
            for (u32 row = 0; row < out.rows; ++row) {
                out.flags.emplace_back(record.flagRows[row], record.flagRows[row] + out.columns);
                out.samples.emplace_back(record.sampleRows[row], record.sampleRows[row] + out.columns);
            }
        }
        object->Release();
        return out;
    }

    testhost::TestMemoryManager memory;
    testhost::TestEngineContext engine;
    testhost::TestTypeIdentify types;
};

TEST_F(SamplingRecord, LoadedTableElevenGivesWhatItsDoubleGives) {
    engine.SetMemoryManager(&memory);
    types.mask = 0x4;  // a COM image
    // A near jump at the start, a return where it lands: one block to follow.
    Bytes object(0x400, 0x90);
    object[0] = 0xE9;
    object[1] = 0x00;
    object[2] = 0x02;  // to 0x203
    object[0x203] = 0xC3;
    for (u32 i = 0x10; i < 0x40; ++i) object[i] = static_cast<u8>(i * 7);
    // Points {block, position}: four in the head, two in the first block of
    // the chain; the last names block 1, the number of blocks to follow.
    const std::vector<std::pair<u8, u8>> points = {{0, 0}, {0, 0x12}, {0, 0x3C}, {0, 0xFF}, {1, 0}, {1, 4}};
    const u32 rows = 6;

    dattest::DatSetDesc desc = LoadableSet(dattest::Route::A, 2);
    Bytes section = {static_cast<u8>(rows), static_cast<u8>(points.size())};
    for (const auto& p : points) {
        section.push_back(p.first);
        section.push_back(p.second);
    }
    desc.images[0].sections[1].raw = section;
    HostSet& set = Keep(DatFiles(dattest::BuildSet(desc)));
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(2, set.Descriptor()));
    ASSERT_TRUE(kit.Load());
    u32 registration = 0;
    void* loaded = kit.Newest(&registration);
    ASSERT_NE(loaded, nullptr);
    // The table as a host reads it: one row of columns 18 to 20.
    EXPECT_EQ(RawRows(loaded, 11, {18, 19, 20}), (std::vector<std::vector<addr_word>>{{rows, 6, 1}}));

    Sampled real = Sample(static_cast<IDatabase*>(loaded), object);
    testhost::TestSamplingDatabase standIn;
    standIn.Set(rows, static_cast<u32>(points.size()), 1, points);
    Sampled doubled = Sample(&standIn, object);
    EXPECT_EQ(standIn.LiveCursors(), 0);
    ASSERT_EQ(real.rows, rows);
    ASSERT_EQ(real.columns, points.size());
    EXPECT_TRUE(real == doubled);
    // The head points of a COM row: words of the object, the last one past
    // its head unflagged; the chain's first block at 0x203.
    EXPECT_EQ(real.flags[0][0], 1u);
    EXPECT_EQ(real.samples[0][0], 0x00E9u);
    EXPECT_EQ(real.samples[0][1], static_cast<u16>(object[0x12] | object[0x13] << 8));
    EXPECT_EQ(real.flags[0][4], 1u);
    EXPECT_EQ(real.samples[0][4], 0x90C3u);
}

}  // namespace

}  // namespace sampling_record_test
