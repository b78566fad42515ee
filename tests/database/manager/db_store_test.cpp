// The set store over builder-made find images: chunk, quick and section
// copies, the MD5 token rewrite through the population double, the unique
// driver-id lists and the build's failures.
#include <cstring>

#include "database/manager/db_sections.h"
#include "database/md5/md5_token_rewrite.h"
#include "host/machine/vm_machine_host.h"
#include "../set_store_fixture.h"

namespace db_store_test {

namespace {

using namespace storetest;
using dattest::Pattern;

// Two drivers in one chunk: the first with unique ids in both lists.
Bytes DriverChunk() {
    Bytes b = Item(1, 0x0003, 0x10);
    Append(b, UniqueId(0x1111));
    Append(b, UniqueId(0x2222, true));
    b.push_back(7);
    Append(b, Item(2, 0x0004, 0x20));
    Append(b, UniqueId(0x3333));
    b.push_back(7);
    b.push_back(0);
    return b;
}

// A detection chunk of type 3: an ordinary token, three digest tokens, and a
// block that holds one digest token after a two-digest token.
Bytes DetectionChunk() {
    Bytes b = Item(5, 0, 0);
    b.push_back(0x20);
    Append(b, Digest(0x10));
    Append(b, Digest(0x20));
    Append(b, Digest(0x30));
    Append(b, Block(0xD6, 1 + 21));
    b.push_back(0x08);  // two-digest token
    Append(b, Digest(0x40));
    b.push_back(7);
    b.push_back(0);
    return b;
}

Bytes RewrittenDetectionChunk() {
    Bytes b = Item(5, 0, 0);
    b.push_back(0x20);
    Append(b, IdToken(1));
    Append(b, Block(0xD6, 1 + 6));
    b.push_back(0x08);
    Append(b, IdToken(2));
    b.push_back(7);
    b.push_back(0);
    return b;
}

FindSections TwoChunkSet() {
    FindSections s;
    s.quicks = {{0, 0, QuickRecord(0, 13)}, {0, 0, QuickRecord(0, 0)}};
    s.drivers = {{1, 0, DriverChunk()}, {1, 0, Item(3, 0x0001)}};
    s.detections = {{3, 0x44, DetectionChunk()}, {2, 0x45, DetectionChunk()}};
    return s;
}

using SetStore = SetStoreTest;

Bytes Contents(const ChunkStore* chunk) { return Bytes(chunk->Data(), chunk->End()); }

TEST_F(SetStore, BuildCopiesChunksQuicksAndRewritesDetectionChunks) {
    ASSERT_EQ(OpenFind(dattest::BuildImage(FindImageOf(TwoChunkSet()), nullptr))->GetStatus(), 0u);
    DBStore* s = MakeStore(&populate);
    ASSERT_NE(s->Lut(), nullptr);
    ASSERT_EQ(s->Build(), 1u);
    EXPECT_EQ(s->Build(), 1u);  // already built

    const CHUNK_STORAGE* drivers = s->ChunksOf(3);
    ASSERT_NE(drivers, nullptr);
    ASSERT_EQ(drivers->built, 2);
    EXPECT_EQ(Contents(drivers->stores[0]), DriverChunk());
    EXPECT_EQ(drivers->stores[1]->Length(), 9);
    EXPECT_EQ(drivers->stores[0]->ChunkType(), 1);

    // Quick records: group 0 holds {offsets, values}, group 1 has no arrays.
    const Quicks* quicks = drivers->quicks[0];
    ASSERT_NE(quicks, nullptr);
    EXPECT_EQ(quicks->GroupCount(), 2u);
    EXPECT_EQ(quicks->GroupEntries(0), 2u);
    ASSERT_NE(quicks->First(0), nullptr);
    EXPECT_EQ(quicks->First(0)[1], 13);
    EXPECT_EQ(quicks->Second(0)[0], 0xAAAA);
    EXPECT_EQ(quicks->First(1), nullptr);
    EXPECT_EQ(quicks->Second(1), nullptr);
    EXPECT_EQ(quicks->First(2), nullptr);

    // The type-3 chunk is rewritten, the type-2 chunk copied unchanged.
    const CHUNK_STORAGE* detections = s->ChunksOf(4);
    ASSERT_EQ(detections->built, 2);
    EXPECT_EQ(Contents(detections->stores[0]), RewrittenDetectionChunk());
    EXPECT_EQ(detections->stores[0]->ChunkWord(), 0x44);
    EXPECT_EQ(Contents(detections->stores[1]), DetectionChunk());
    ASSERT_EQ(populate.added.size(), 4u);
    const u32 ids[] = {1, 1, 1, 2};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(populate.added[i].second, ids[i]);
        EXPECT_EQ(populate.added[i].first[0], 0x10 * (i + 1));
    }
    // Block records without chunks are skipped.
    EXPECT_EQ(s->ChunksOf(5)->built, 0);
    EXPECT_EQ(s->ChunksOf(10)->built, 0);
    EXPECT_EQ(s->ChunksOf(6), nullptr);

    // Unique ids of every driver, each in its list; a chunk store holds them.
    const u8* entry = nullptr;
    ASSERT_TRUE(FindDriverId(s->IdList(0), 0x3333, &entry));
    EXPECT_EQ(entry, drivers->stores[0]->Data() + 26);
    EXPECT_TRUE(FindDriverId(s->IdList(1), 0x2222, &entry));
    EXPECT_EQ(entry, drivers->stores[0]->Data());
    EXPECT_FALSE(FindDriverId(s->IdList(0), 0x2222, &entry));
    EXPECT_EQ(s->ChunkHolding(entry), drivers->stores[0]);
    EXPECT_EQ(s->ChunkHolding(Pattern(1, 1).data()), nullptr);
}

TEST_F(SetStore, UnreadyPopulationAndNoPopulationCopyUnchanged) {
    OpenFind(dattest::BuildImage(FindImageOf(TwoChunkSet()), nullptr));
    populate.ready = false;
    for (IDBPopulate* with : {static_cast<IDBPopulate*>(&populate), static_cast<IDBPopulate*>(nullptr)}) {
        DBStore* s = MakeStore(with);
        ASSERT_EQ(s->Build(), 1u);
        const ChunkStore* chunk = s->ChunksOf(4)->stores[0];
        EXPECT_EQ(Contents(chunk), DetectionChunk());
    }
    EXPECT_TRUE(populate.added.empty());
    EXPECT_EQ(populate.ids, 0u);
}

// Programs reach the signature machine as bare addresses into the chunk
// copies. A detection chunk whose last program lacks its end byte (or whose
// last instruction claims more bytes than the chunk holds) still loads, and
// running that program from the copy stops at the copy's end: the same
// answer as the program with its end byte, and no read past the copy.
TEST_F(SetStore, ProgramWithoutItsEndByteStopsAtTheChunkEnd) {
    Bytes unended = Item(1, 0x0001);
    Append(unended, {0xDB, 1, 63});
    Bytes overlong = unended;
    Append(overlong, {0xDB, 40, 63});  // 40 operand bytes, 1 present
    Bytes ended = unended;
    ended.push_back(0);

    testhost::VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    host.SetObject(std::vector<u8>(100, 0x41), 0x1);
    ASSERT_TRUE(host.AttachAll());
    const u16 expected = host.Detect(ended);

    for (const Bytes& program : {unended, overlong}) {
        FindSections sections = TwoChunkSet();
        sections.detections.push_back({2, 0x46, program});
        store.reset();
        ASSERT_EQ(OpenFind(dattest::BuildImage(FindImageOf(sections), nullptr))->GetStatus(), 0u);
        DBStore* s = MakeStore(nullptr);
        ASSERT_EQ(s->Build(), 1u);
        const CHUNK_STORAGE* detections = s->ChunksOf(4);
        ASSERT_EQ(detections->built, 3u);
        const ChunkStore* chunk = detections->stores[2];
        ASSERT_EQ(Contents(chunk), program);

        host.Reset();
        host.Control(6);
        host.LoadProgram(chunk->Data());
        host.Control(7);
        EXPECT_EQ(host.Run(), expected) << program.size();
    }
    // The set's blocks come from the engine allocator the host checks.
    store.reset();
    find.reset();
}

// A section whose length claims far more than can be read: the store is
// refused as unreadable before a block of that size is asked for.
TEST_F(SetStore, SectionStoreOfAnUnbackedLengthCostsNoMemory) {
    class ClaimingSection : public DBSection {
    public:
        bool Read(u8* buffer, u32 count, bool) override {
            if (m_position >= 16 || count > 16 - m_position) return false;
            memset(buffer, 0x5A, count);
            m_position += count;
            return true;
        }
        bool Seek(u32 offset) override {
            m_position = offset;
            return true;
        }
        u32 Tell() override { return m_position; }
        u32 GetLength() override { return m_length; }
        u32 GetWord12() override { return 0; }
        u32 GetWord14() override { return 0; }
        u32 m_length = 0x60000000;

    private:
        u32 m_position = 0;
    } section;
    SectionStore unbacked(&section, 0);
    EXPECT_FALSE(unbacked.IsGood());
    EXPECT_EQ(unbacked.Status(), static_cast<u32>(DB_STORE_READ_FAILED));
    EXPECT_LT(allocator.LargestRequest(), 1u << 20);
    section.m_length = 16;
    SectionStore held(&section, 0);
    ASSERT_TRUE(held.IsGood());
    EXPECT_EQ(Bytes(held.Data(), held.Data() + held.Length()), Bytes(16, 0x5A));
}

TEST_F(SetStore, SectionStoresByTypeAndOnDemand) {
    OpenFind(dattest::BuildImage(FindImageOf(TwoChunkSet()), nullptr));
    dattest::ExtraRecordDesc record = {Item(9, 1), 256, 50};
    const Bytes text = dattest::ExtraFileText({record});
    ASSERT_EQ(OpenExtra(text)->GetStatus(), 0u);
    DBStore* s = MakeStore(nullptr);
    for (u32 type : {3u, 4u, 5u, 11u}) EXPECT_EQ(SectionByType(s, type), nullptr) << type;
    ASSERT_EQ(s->Build(), 1u);

    SectionStore* drivers = SectionByType(s, SECTION_EXTRA_DRIVERS);
    ASSERT_NE(drivers, nullptr);
    EXPECT_EQ(drivers->Tag(), 1u);
    EXPECT_EQ(drivers->Length(), text.size() / 4);
    EXPECT_EQ(Bytes(drivers->Data(), drivers->Data() + 9), Item(9, 1));

    // Type 5 is find section 8; type 9 is find section 11 (absent: 1, no store).
    EXPECT_EQ(s->LoadFindSection(5), 1u);
    SectionStore* section = SectionByType(s, 5);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(Bytes(section->Data(), section->Data() + section->Length()), Pattern(9, 7, 4));
    EXPECT_EQ(section->Word12(), 0x1212);
    EXPECT_EQ(section->Word14(), 0x1414);
    EXPECT_EQ(section->Tag(), 0u);
    EXPECT_EQ(s->LoadFindSection(5), 1u);
    EXPECT_EQ(SectionByType(s, 5), section);
    EXPECT_EQ(s->LoadFindSection(9), 1u);
    EXPECT_EQ(SectionByType(s, 9), nullptr);
    EXPECT_EQ(s->LoadFindSection(3), 2u);

    // A copy that cannot be allocated answers 2.
    allocator.RefuseAfter(1);
    EXPECT_EQ(s->LoadFindSection(6), 2u);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(SectionByType(s, 6), nullptr);
    EXPECT_EQ(s->LoadFindSection(6), 1u);
    EXPECT_EQ(SectionByType(s, 6)->Length(), 5u);
}

TEST_F(SetStore, DriverIdListsChainBlocksAndFindTheFirstRecord) {
    CDriverIDList* list = new CDriverIDList();
    const u8 records[3] = {1, 2, 3};
    for (u32 i = 0; i < 100; ++i) ASSERT_TRUE(list->Add(&records[0], i));
    EXPECT_EQ(list->Next(), nullptr);
    ASSERT_TRUE(list->Add(&records[1], 100));  // the 101st goes into a second block
    ASSERT_NE(list->Next(), nullptr);
    EXPECT_EQ(list->Used(), 100u);
    EXPECT_EQ(list->Next()->Used(), 1u);
    ASSERT_TRUE(list->Add(&records[2], 100));
    const u8* found = nullptr;
    EXPECT_TRUE(FindDriverId(list, 100, &found));
    EXPECT_EQ(found, &records[1]);
    EXPECT_TRUE(FindDriverId(list, 0, &found));
    EXPECT_FALSE(FindDriverId(list, 101, &found));
    EXPECT_FALSE(FindDriverId(nullptr, 0, &found));
    allocator.RefuseAfter(0);
    for (u32 i = 0; i < 98; ++i) ASSERT_TRUE(list->Add(&records[0], 7));
    EXPECT_FALSE(list->Add(&records[0], 7));  // a third block cannot be had
    allocator.RefuseAfter(-1);
    EXPECT_EQ(list->Next()->Next(), nullptr);
    // The refused pair is not kept; the next one opens the third block.
    ASSERT_TRUE(list->Add(&records[2], 555));
    ASSERT_NE(list->Next()->Next(), nullptr);
    EXPECT_EQ(list->Next()->Used(), 100u);
    EXPECT_EQ(list->Next()->Next()->Used(), 1u);
    EXPECT_TRUE(FindDriverId(list, 555, &found));
    EXPECT_EQ(found, &records[2]);
    delete list;
}

TEST_F(SetStore, BuildFailures) {
    struct Case {
        const char* name;
        std::function<void(FindSections&)> change;
        u32 answer;
    } cases[] = {
        {"quick array past its chunk", [](FindSections& s) { s.quicks[0].data.resize(10); }, 2},
        {"quick record of the second entry damaged", [](FindSections& s) { s.quicks[1].data.resize(3); }, 0},
        {"fewer quick records than driver chunks", [](FindSections& s) { s.quicks.resize(1); }, 0},
        {"digest token past the chunk end",
         [](FindSections& s) {
             Bytes& d = s.detections[0].data;
             d.resize(d.size() - 12);
         },
         0},
        {"driver token past the chunk end", [](FindSections& s) { s.drivers[0].data.resize(3); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FindSections sections = TwoChunkSet();
        c.change(sections);
        OpenFind(dattest::BuildImage(FindImageOf(sections), nullptr));
        DBStore* s = MakeStore(&populate);
        EXPECT_EQ(s->Build(), c.answer);
        // A failed build is retried from the start.
        if (c.answer != 1) {
            EXPECT_EQ(s->Build(), c.answer);
        }
    }

    // Without a quick table nothing is built.
    FindSections sections = TwoChunkSet();
    dattest::ImageDesc image = FindImageOf(sections);
    image.sections[1].raw = {2};
    OpenFind(dattest::BuildImage(image, nullptr));
    EXPECT_EQ(MakeStore(nullptr)->Build(), 2u);

    // Every allocation of a build refused in turn: a failure answer, never a
    // crash or a leak.
    OpenFind(dattest::BuildImage(FindImageOf(TwoChunkSet()), nullptr));
    for (long n = 0;; ++n) {
        populate.added.clear();
        store.reset();
        allocator.RefuseAfter(n);
        DBStore* s = MakeStore(&populate);
        const u32 answer = s != nullptr ? s->Build() : 0;
        allocator.RefuseAfter(-1);
        if (answer == 1) break;
        ASSERT_LT(n, 200);
    }
}

// The rewrite on hand-made token runs: ids, Add calls and block counts.
TEST(Md5Rewrite, IdsAndBlockCounts) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes output;
        std::vector<u32> ids;
        bool whole;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) Append(b, p);
        return b;
    };
    const Case cases[] = {
        {"three digests after an ordinary token",
         cat({{0x20}, Digest(1), Digest(2), Digest(3), {0x21, 0}}), cat({{0x20}, IdToken(1), {0x21, 0}}), {1, 1, 1},
         true},
        {"two-digest token: own id, then a shared one",
         cat({{0xE7, 1, 9}, Digest(1), Digest(2), Digest(3), {0}}),
         cat({{0xE7, 1, 9}, IdToken(1), IdToken(2), {0}}), {1, 2, 2}, true},
        {"escaped two-digest token", cat({{0xFF, 1, 0x8A}, Digest(1), Digest(2), {0}}),
         cat({{0xFF, 1, 0x8A}, IdToken(1), IdToken(2), {0}}), {1, 2}, true},
        {"block holding a merged digest shrinks by 21",
         cat({{0x20}, Digest(1), Block(0xF1, 22), {0x30}, Digest(2), {0x31, 0}}),
         cat({{0x20}, IdToken(1), Block(0xF1, 7), {0x30}, IdToken(2), {0x31, 0}}), {1, 2}, true},
        {"block around a run: one id token inside",
         cat({Block(0xFA, 43), Digest(1), Digest(2), {0x31, 0}}),
         cat({Block(0xFA, 7), IdToken(1), {0x31, 0}}), {1, 1}, true},
        {"block ending exactly at a digest token",
         cat({{0x20}, Digest(1), Block(0xD7, 42), Digest(2), Digest(3), Digest(4), {0}}),
         cat({{0x20}, IdToken(1), Block(0xD7, 12), IdToken(2), IdToken(3), {0}}), {1, 2, 3, 3}, true},
        {"nested blocks", cat({Block(0xD8, 1 + 5 + 21 + 1), {0x40}, Block(0xD9, 22), {0x41}, Digest(1), {0x42, 0}}),
         cat({Block(0xD8, 1 + 5 + 6 + 1), {0x40}, Block(0xD9, 7), {0x41}, IdToken(1), {0x42, 0}}), {1}, true},
        {"item start closes every block",
         cat({Block(0xFB, 40), Item(1, 0), Digest(1), {0}}), cat({Block(0xFB, 40), Item(1, 0), IdToken(1), {0}}), {1},
         true},
        {"input without a 0 byte", cat({{0x20}, Digest(5)}), cat({{0x20}, IdToken(1), {0}}), {1}, true},
        {"token running past the end", cat({{0x20}, Digest(5), {0x90, 4, 1}}), cat({{0x20}, IdToken(1), {0}}), {1},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::TestPopulate populate;
        std::vector<OpenBlockList::Entry> entries(64);
        OpenBlockList blocks(entries.data(), 64);
        Bytes output(c.input.size() + 1);
        u32 written = 0;
        EXPECT_EQ(RewriteMd5Tokens(c.input.data(), static_cast<u32>(c.input.size()), output.data(), &written, &blocks,
                                   &populate),
                  c.whole);
        output.resize(written);
        EXPECT_EQ(output, c.output);
        std::vector<u32> ids;
        for (const auto& add : populate.added) ids.push_back(add.second);
        EXPECT_EQ(ids, c.ids);
    }
}

}  // namespace

}  // namespace db_store_test
