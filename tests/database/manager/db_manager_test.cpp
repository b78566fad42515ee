// The database manager's rules: mode and registration, the status codes a
// failing file or set leaves in the host's records (with the priorities
// they merge by and the codes a failed load maps to), the choice of the
// newest set, the MD5 database kept in memory or in the protected store, and
// the model's known-answer sets loaded through the manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../dat_model_sets.h"
#include "database/manager/db_buffer.h"
#include "../db_manager_kit.h"
#include "manager_test_fixture.h"
#include "host/objects/store_directory.h"
#include "../../scanaccess/store/md5_store_fixture.h"

namespace db_manager_test {

namespace {

using namespace mgrtest;
using dattest::Route;

// Two tables feed MergeStatus and MapLoadError directly; the other tests drive a manager through
// SetMode, Register and Load, in that order. The manager is given a descriptor of a HostSet and
// writes its answers into that set's status and file records, so the checks read the host's side
// after the calls. A manager takes its mode once and each type once, so tests that go through a
// table build a new ManagerHost per row, while the rest use the fixture's kit. In those per-row
// tests the manager is released while the HostSets it was given still exist.
class Manager : public ManagerTest {};

// MergeStatus takes the status already held first and the new one second, so the pairs listed in
// both orders show which rule decides: {1, 2} and {2, 1} both give 1 by priority, while {5, 10}
// gives 5 and {10, 5} gives 10 because equal ranks keep the first.
TEST(ManagerStatus, MergeKeepsTheHigherPriorityAndTheFirstOnATie) {
    // Priority: 4 over 5..10 over 1, 2 over 3 over 11 over 0.
    struct Case {
        // 12 stands for a code outside the ranking. It counts as low as 0, so {12, 0} stays 12,
        // {0, 12} stays 0, and 3 replaces it.
        u16 a, b, merged;
    } const cases[] = {
        {0, 0, 0},  {0, 11, 11}, {11, 3, 3},  {3, 1, 1},  {3, 2, 2},  {1, 2, 1},  {2, 1, 2},   {2, 5, 5},
        {5, 10, 5}, {10, 5, 10}, {9, 4, 4},   {4, 9, 4},  {4, 0, 4},  {6, 7, 6},  {11, 0, 11}, {0, 3, 3},
        {8, 2, 8},  {1, 11, 1},  {12, 0, 12}, {0, 12, 0}, {12, 3, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(CDBManager::MergeStatus(c.a, c.b), c.merged) << c.a << " " << c.b;
}

// The code alone does not always decide the answer: ERR_OPERATION_FAILED gives 3 with detail
// 0x10002, but 1 with detail 0x10003 or with no detail. Codes without a mapping of their own, such
// as 1000, also end as 1.
TEST(ManagerStatus, LoadErrorsMapToSetCodes) {
    struct Case {
        // When false, SetError is not called and the record stays unset. Such a record must map to
        // 0, whatever code the row names.
        bool set;
        u32 code;
        bool detail;
        // Applied only when detail is true, so a 0 here means that no detail was set, not a detail
        // of 0.
        u32 detailValue;
        u16 status;
    } const cases[] = {
        {false, ERR_DAT_CORRUPTED, false, 0, 0},
        {true, ERR_DAT_CONFIGURATION, false, 0, 10},
        {true, ERR_DAT_CORRUPTED, false, 0, 2},
        {true, ERR_READ_FAILED, false, 0, 3},
        {true, ERR_OPERATION_FAILED, true, 0x10002, 3},
        {true, ERR_OPERATION_FAILED, true, 0x10003, 1},
        {true, ERR_OPERATION_FAILED, false, 0, 1},
        {true, ERR_OUT_OF_MEMORY, false, 0, 4},
        {true, 22, false, 0, 11},
        {true, ERR_DRIVER_VERSION, false, 0, 1},
        {true, ERR_INFO_NOT_AVAILABLE, false, 0, 1},
        {true, 1000, false, 0, 1},
    };
    for (const Case& c : cases) {
        ErrorRecord record;
        if (c.set) record.SetError(c.code);
        if (c.detail) record.SetDetail(c.detailValue);
        EXPECT_EQ(CDBManager::MapLoadError(record), c.status) << c.code;
    }
}

// Follows one manager through refusals and successes, so the order of the calls matters: the
// registration numbers checked at the end depend on the refused calls before them having used
// none.
TEST_F(Manager, ModeAndRegistrationRules) {
    HostSet& set = Keep(Images(dattest::BuildSet(LoadableSet(Route::B, 2))));
    EXPECT_FALSE(kit.Register(2, set.Descriptor()));  // no mode yet
    EXPECT_FALSE(kit.SetMode(0));
    EXPECT_FALSE(kit.SetMode(3));
    ASSERT_TRUE(kit.SetMode(1));
    EXPECT_FALSE(kit.SetMode(1));
    EXPECT_FALSE(kit.SetMode(2));

    // Copies of a valid descriptor with one pointer cleared in each, so a refusal can only come
    // from that missing pointer.
    DatSetDescriptor noStatus = *set.Descriptor();
    noStatus.status = nullptr;
    DatSetDescriptor noStreams = *set.Descriptor();
    noStreams.streams = nullptr;
    EXPECT_FALSE(kit.Register(2, nullptr));
    EXPECT_FALSE(kit.Register(2, &noStatus));
    EXPECT_FALSE(kit.Register(2, &noStreams));
    for (u16 type : {0, 1, 6, 10, 0xFFFF}) EXPECT_FALSE(kit.Register(type, set.Descriptor())) << type;
    // Decoded images come only as types 2 and 4.
    for (u16 type : {3, 5, 7, 8, 9}) EXPECT_FALSE(kit.Register(type, set.Descriptor())) << type;
    // The refused calls left the host's record alone. They also used up no number, as the first
    // success below still gets 1.
    EXPECT_EQ(set.status.registration, 0u);

    // Stale values put in before registering: Register must clear info30 and setStatus but leave
    // hostUse, which belongs to the host, as it was.
    set.status.hostUse = 0xCAFEF00D;
    set.status.info30 = 9;
    set.status.setStatus = 4;
    ASSERT_TRUE(kit.Register(2, set.Descriptor()));
    EXPECT_EQ(set.status.registration, 1u);
    EXPECT_EQ(set.status.setType, 2);
    EXPECT_EQ(set.status.info30, 0u);
    EXPECT_EQ(set.status.setStatus, 0);
    EXPECT_EQ(set.status.hostUse, 0xCAFEF00Du);
    // A second registration of the type keeps the first.
    HostSet& other = Keep(Images(dattest::BuildSet(LoadableSet(Route::B, 2))));
    // The refused set keeps registration 0 and the count does not move, so the extra set
    // registered next gets 2, not 3.
    EXPECT_FALSE(kit.Register(2, other.Descriptor()));
    EXPECT_EQ(other.status.registration, 0u);
    // Ten blanks are enough because Register does not judge the text, and this test does not load.
    HostSet& extra = Keep(Single(Bytes(10, ' ')));
    ASSERT_TRUE(kit.Register(4, extra.Descriptor()));
    EXPECT_EQ(extra.status.registration, 2u);
}

// With a mode but no sets, Load fails and the lookups by newest and by index find nothing.
TEST_F(Manager, NothingRegisteredLoadsNothing) {
    ASSERT_TRUE(kit.SetMode(2));
    EXPECT_FALSE(kit.Load());
    void* db = nullptr;
    EXPECT_FALSE(RawCall<bool>(kit.Manager(), SLOT_NEWEST_DATABASE, &db));
    EXPECT_EQ(kit.Count(), 0);
    u32 registration = 0;
    EXPECT_EQ(kit.Database(0, &registration), nullptr);
    // The MD5 database exists even so.
    EXPECT_TRUE(RawCall<bool>(kit.Manager(), SLOT_MD5_DATABASE, &db));
}

// Set and file codes of DAT sets that fail, one case a row: each set is
// registered as type 3 with the parts the case gives.
TEST_F(Manager, FailingDatSetsLeaveTheirCodes) {
    const dattest::BuiltSet good = dattest::BuildSet(LoadableSet(Route::A, 3));
    const dattest::BuiltSet unsignedSet = dattest::BuildSet(LoadableSet(Route::None, 3));
    // Builds a signed type 3 set whose images pass through the given callback. It receives the
    // file's index (0 find, 1 names, 2 repair) and the image bytes, and edits just the file it
    // wants.
    auto tampered = [](std::function<void(int, Bytes&)> change) {
        dattest::DatSetDesc desc = LoadableSet(Route::A, 3);
        desc.tamperImage = change;
        return dattest::BuildSet(desc);
    };
    // Byte 247 of an image is the file kind. The names file normally has 1 here; 0 makes it claim
    // to be a second find file.
    const dattest::BuiltSet namesAsFind = tampered([](int f, Bytes& image) {
        if (f == 1) image[247] = 0;
    });
    // Byte 248 is the set type. The set is registered as 3, so a 5 in the repair file must give
    // code 9.
    const dattest::BuiltSet wrongType = tampered([](int f, Bytes& image) {
        if (f == 2) image[248] = 5;
    });
    const dattest::BuiltSet unknownKind = tampered([](int f, Bytes& image) {
        if (f == 2) image[247] = 4;
    });
    // Flipping one bit makes the value differ from the other files' whatever it was. The
    // disagreement is between files, so the set gets 10 while the file codes stay 0.
    const dattest::BuiltSet otherSetId = tampered([](int f, Bytes& image) {
        if (f == 1) image[69] ^= 1;
    });
    // The first file decides what the others are held to: the same signed names and repair files
    // that load in a good set get 6 when the find file is unsigned. A wrong stream or record count
    // gives the set 5 and leaves the file codes at 0.
    struct Case {
        const char* name;
        std::vector<Bytes> files;
        int records;  // file records given to the host's status (-1: all)
        std::vector<u16> marked;  // file statuses set by the host before loading
        u16 setStatus;
        // One entry per stream, even where the descriptor states fewer file records, so the row
        // with 2 records still expects three zeros.
        std::vector<u16> fileStatuses;
    } const cases[] = {
        {"two streams", {good.files[0], good.files[1]}, -1, {}, 5, {0, 0}},
        {"fewer file records than streams", {good.files[0], good.files[1], good.files[2]}, 2, {}, 5, {0, 0, 0}},
        {"no file records", {good.files[0], good.files[1], good.files[2]}, 0, {}, 5, {0, 0, 0}},
        {"only the first file signed", {good.files[0], unsignedSet.files[1], unsignedSet.files[2]}, -1, {}, 6,
         {0, 6, 6}},
        {"first file unsigned, others signed", {unsignedSet.files[0], good.files[1], good.files[2]}, -1, {}, 6,
         {0, 6, 6}},
        {"not a DAT file", {good.files[0], Bytes(300, 0x41), good.files[2]}, -1, {}, 6, {0, 6, 0}},
        {"names file with the find kind", {namesAsFind.files[0], namesAsFind.files[1], namesAsFind.files[2]}, -1,
         {}, 7, {0, 7, 0}},
        {"repair file of another set type", {wrongType.files[0], wrongType.files[1], wrongType.files[2]}, -1, {},
         9, {0, 0, 9}},
        {"unknown file kind", {unknownKind.files[0], unknownKind.files[1], unknownKind.files[2]}, -1, {}, 8,
         {0, 0, 8}},
        {"names file of another set", {otherSetId.files[0], otherSetId.files[1], otherSetId.files[2]}, -1, {}, 10,
         {0, 0, 0}},
        {"file marked by the host", {good.files[0], good.files[1], good.files[2]}, -1, {0, 0, 3}, 3, {0, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHost host(&func_table);
        std::unique_ptr<HostSet> set(new HostSet);
        for (const Bytes& file : c.files) set->Add(file);
        // Marks go in before Register, which clears the set's status but must leave these, or the
        // row marked {0, 0, 3} could not end with set status 3.
        for (size_t i = 0; i < c.marked.size(); ++i) set->File(i).status = c.marked[i];
        ASSERT_TRUE(host.SetMode(2));
        ASSERT_TRUE(host.Register(3, set->Descriptor(c.records)));
        EXPECT_FALSE(host.Load());
        EXPECT_EQ(set->SetStatus(), c.setStatus);
        EXPECT_EQ(set->FileStatuses(), c.fileStatuses);
        EXPECT_EQ(host.Count(), 0);
        // The manager goes first, while the set it was given still exists. The block count then
        // shows that a failed load gave back what it had allocated.
        host.Release();
        set.reset();
        EXPECT_EQ(host.allocator.LiveBlocks(), 0);
    }
}

// In mode 2 the same mark on the repair file fails the whole set with 3. For decoded images the
// set still loads with status 0, and the mark stays in the host's file record.
TEST_F(Manager, DecodedImagesToleratesAMarkedRepairFile) {
    HostSet& set = Keep(Images(dattest::BuildSet(LoadableSet(Route::B, 2))));
    set.File(2).status = 3;
    ASSERT_TRUE(kit.SetMode(1));
    ASSERT_TRUE(kit.Register(2, set.Descriptor()));
    ASSERT_TRUE(kit.Load());
    EXPECT_EQ(set.SetStatus(), 0);
    EXPECT_EQ(set.FileStatuses(), (std::vector<u16>{0, 0, 3}));
    u32 registration = 0;
    void* db = kit.Newest(&registration);
    ASSERT_NE(db, nullptr);
    // The database remembers the loss: its record for file 2 holds ERR_READ_FAILED, a code that
    // MapLoadError turns into 3.
    const ErrorRecord repair = RawStatus(db, 2);
    EXPECT_TRUE(repair.IsSet());
    EXPECT_EQ(repair.code, static_cast<u32>(ERR_READ_FAILED));
}

// An extra set must have exactly one stream. With two it gets 5 and its file is not looked at, so
// kind stays 0; in the other rows kind becomes 3 even when the file is unusable or marked, and the
// file's code becomes the set's.
TEST_F(Manager, ExtraSetCodes) {
    const dattest::BuiltSet built = dattest::BuildSet(LoadableSet(Route::A, 3));
    struct Case {
        const char* name;
        int streams;
        Bytes text;
        u16 marked;
        u16 setStatus;
        u16 fileStatus;
        u16 kind;
    } const cases[] = {
        {"two streams", 2, dattest::ExtraFileText(dattest::ModelSet(1).extra), 0, 5, 0, 0},
        {"no usable record", 1, dattest::ExtraFileText({}), 0, 11, 11, 3},
        {"marked by the host", 1, dattest::ExtraFileText(dattest::ModelSet(1).extra), 3, 3, 3, 3},
        {"usable", 1, dattest::ExtraFileText(dattest::ModelSet(1).extra), 0, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHost host(&func_table);
        std::unique_ptr<HostSet> set = DatFiles(built), extra(new HostSet);
        // Both streams carry the same usable text in the two-stream row, so only their number can
        // be the cause of the 5.
        for (int i = 0; i < c.streams; ++i) extra->Add(c.text);
        extra->File(0).status = c.marked;
        ASSERT_TRUE(host.SetMode(2));
        ASSERT_TRUE(host.Register(3, set->Descriptor()));
        ASSERT_TRUE(host.Register(4, extra->Descriptor()));
        // The extra set never fails the set it joins.
        EXPECT_TRUE(host.Load());
        EXPECT_EQ(set->SetStatus(), 0);
        EXPECT_EQ(extra->SetStatus(), c.setStatus);
        EXPECT_EQ(extra->File(0).status, c.fileStatus);
        EXPECT_EQ(extra->File(0).kind, c.kind);
        // The sets are declared after host and so are destroyed before it; releasing here ends the
        // manager while they still exist.
        host.Release();
    }
}

// The first set keeps the builder's value of 7 and the second gets 7 or 8. At 7 the values tie and
// the set loaded first, type 5, wins; at 8 the type 3 set wins although it loads later.
TEST_F(Manager, NewestSetHasTheLargestInformationValue) {
    for (u16 second : {7, 8}) {
        SCOPED_TRACE(second);
        ManagerHost host(&func_table);
        dattest::DatSetDesc a = LoadableSet(Route::A, 5), b = LoadableSet(Route::A, 3);
        b.images[0].word54 = second;
        std::unique_ptr<HostSet> first = DatFiles(dattest::BuildSet(a)), later = DatFiles(dattest::BuildSet(b));
        ASSERT_TRUE(host.SetMode(2));
        // Type 3 is registered first and gets number 1, type 5 gets 2. The tie at 7 must therefore
        // answer 2, which shows that load order settles it and not registration order.
        ASSERT_TRUE(host.Register(3, later->Descriptor()));
        ASSERT_TRUE(host.Register(5, first->Descriptor()));
        ASSERT_TRUE(host.Load());
        ASSERT_EQ(host.Count(), 2);
        u32 registration = 0;
        EXPECT_NE(host.Newest(&registration), nullptr);
        // Type 5 loads before type 3.
        EXPECT_EQ(registration, second == 7 ? first->status.registration : later->status.registration);
        EXPECT_EQ(later->File(0).info33, second);
        host.Release();
    }
}

// The type 9 set takes number 1, yet neither the lookup by number nor the one by type reports it.
// The type 3 set is still number 2, so numbers are not closed up around the skipped set. Both
// lookups work before any Load.
TEST_F(Manager, FindRegisteredSetSkipsTheBackingSet) {
    HostSet& set = Keep(DatFiles(dattest::BuildSet(LoadableSet(Route::A, 3))));
    HostSet& backing = Keep(Single(Bytes()));
    ASSERT_TRUE(kit.SetMode(2));
    ASSERT_TRUE(kit.Register(9, backing.Descriptor()));
    ASSERT_TRUE(kit.Register(3, set.Descriptor()));
    EXPECT_EQ(RawCall<DatSetStatus*>(kit.Manager(), SLOT_FIND_REGISTERED, 1u), nullptr);
    EXPECT_EQ(RawCall<DatSetStatus*>(kit.Manager(), SLOT_FIND_REGISTERED, 2u), &set.status);
    EXPECT_EQ(RawCall<DatSetStatus*>(kit.Manager(), SLOT_FIND_REGISTERED, 3u), nullptr);
    u32 number = 0;
    EXPECT_FALSE(RawCall<bool>(kit.Manager(), SLOT_REGISTRATION, u16{9}, &number));
    EXPECT_TRUE(RawCall<bool>(kit.Manager(), SLOT_REGISTRATION, u16{3}, &number));
    EXPECT_EQ(number, 2u);
}

// The known-answer sets of the model, registered as the type in their
// headers: a set whose images are not all signed where the set is checked
// is refused file by file; the others load with the header values stated.
TEST_F(Manager, ModelSetsLoadWithTheirStatedAnswers) {
    for (const datmodel::ModelDatSet& model : datmodel::kModelSets) {
        SCOPED_TRACE(model.name);
        ManagerHost host(&func_table);
        // An older engine keeps the MD5 database in memory unless told otherwise.
        host.host.SetEngineVersion(5299);
        std::unique_ptr<HostSet> set(new HostSet), extra;
        for (const datmodel::ModelDatFile& file : model.files) set->Add(dattest::FromHex(file.file));
        ASSERT_TRUE(host.SetMode(2));
        ASSERT_TRUE(host.Register(3, set->Descriptor()));
        if (model.extra) {
            extra = Single(dattest::FromHex(model.extra));
            ASSERT_TRUE(host.Register(4, extra->Descriptor()));
        }
        // Expected codes come from the model's rows: a row of kind 0 to 2 with bit 0 of signature
        // clear gives 2 to that file and to the set. One such row of kind 1 means {0, 2, 0}, set
        // status 2 and a failed Load. Kind 3 rows belong to the extra set and do not count.
        std::vector<u16> expected(3, 0);
        u16 setStatus = 0;
        for (u32 r = 0; r < model.infoRows; ++r) {
            const datmodel::ModelInfoRow& row = model.info[r];
            if (row.kind < 3 && (row.signature & 1) == 0) expected[row.kind] = 2;
            if (row.kind < 3 && (row.signature & 1) == 0) setStatus = 2;
        }
        EXPECT_EQ(host.Load(), setStatus == 0);
        EXPECT_EQ(set->SetStatus(), setStatus);
        EXPECT_EQ(set->FileStatuses(), expected);
        // Row 0 must be the find file's, as the set's information values are compared with it.
        // These checks also run for refused sets, so the header values have to reach the host even
        // when Load fails.
        const datmodel::ModelInfoRow& find = model.info[0];
        EXPECT_EQ(set->status.info30, find.long73);
        EXPECT_EQ(set->status.info31, find.long77);
        EXPECT_EQ(set->status.info32, find.setId);
        EXPECT_EQ(set->status.info37, find.long249);
        for (u32 r = 0; r < model.infoRows; ++r) {
            const datmodel::ModelInfoRow& row = model.info[r];
            if (row.kind < 3) {
                // The kind doubles as the file's index, which holds because the files were added
                // in the order find, names, repair.
                EXPECT_EQ(set->File(row.kind).info33, row.word54);
            }
        }
        host.Release();
    }
}

}  // namespace

}  // namespace db_manager_test
