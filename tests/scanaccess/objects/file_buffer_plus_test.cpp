/*
 * Builds FileBufferPlus records over in-memory scan objects and checks their memory layout,
 * sampling tables, byte and word reads, region handling, entry point arithmetic, section lookup,
 * event reports and document searches. A test sets up the fixture's fakes, calls Make, then
 * compares what the record returns with values worked out in the test itself. The loaded region is
 * the state that most tests turn on: LoadRegion or a document search lays bytes over the object,
 * and later reads come from there wherever the access fits. Code that alters the object's content
 * directly calls Refresh before it reads through the record again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/machine/test_documents.h"
#include "host/services/test_scan_monitor.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"
#include "record_fixture.h"

namespace file_buffer_plus_test {

namespace {

using recordtest::ObjectPtr;
using recordtest::RecordTest;
using testhost::MemoryScanObject;

// Letters and other bytes mixed, so that case folding shows.
std::vector<u8> Mixed(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The product is cut to 32 bits before the shift, so the pattern does not depend on the
        // width of size_t. Byte 0 is 0; for i = 1, x is 1296111, whose remainder by 26 is 11,
        // giving 'l'. Two of every three bytes are lowercase letters, and a later test relies on
        // that to find one in a short range.
        u32 x = static_cast<u32>(i * 2654435761u) >> 11;
        v[i] = static_cast<u8>(i % 3 ? 'a' + x % 26 : x);
    }
    return v;
}

// Only ASCII 'a' to 'z' change, so 0x61 becomes 0x41 while digits and bytes above 0x7F pass
// through. The read models below use this as their own fold, independent of the record's.
u8 Fold(u8 c) { return c >= 'a' && c <= 'z' ? static_cast<u8>(c - 32) : c; }

typedef RecordTest FileBufferPlusTest;

TEST_F(FileBufferPlusTest, LiveRecordLayout) {
#if !defined(SCANCORE_HOST_LAYOUT)
    // GTEST_SKIP returns from the test body, so the fixed offsets below are compared only in a
    // build that defines SCANCORE_HOST_LAYOUT.
    GTEST_SKIP() << "the 32-bit host layout";
#endif
    database.Set(10, 6, 4);
    types.mask = 0x10;
    ObjectPtr object(new MemoryScanObject(Mixed(5000), "a.exe"));
    auto record = Make(object.get());
    ASSERT_TRUE(record->IsValid());
    const u8* base = reinterpret_cast<const u8*>(record.get());
    // Copying through memcpy reads a word at any offset without breaking the aliasing or alignment
    // rules.
    auto word = [&](u32 offset) {
        u32 v;
        memcpy(&v, base + offset, 4);
        return v;
    };
    auto address = [](const void* p) { return AddressWord(p); };
    EXPECT_EQ(sizeof(FileBufferPlus), 8428u);
    EXPECT_EQ(word(4), address(object->Itf()));
    EXPECT_EQ(word(28), address(&types));
    EXPECT_EQ(word(40), 1u);
    EXPECT_EQ(word(8292), address(&database));
    EXPECT_EQ(word(8296), address(Context()));
    // The region buffer: table, context, view, own, zeroMark, length,
    // ownCapacity, wantedCapacity, reserved word, upper.
    EXPECT_EQ(word(8300 + 4), address(Context()));
    // The ten slots listed above take four bytes each, so this is wantedCapacity at +28, and the
    // buffer ends at 8300 + 40 = 8340, where the next field starts.
    EXPECT_EQ(word(8300 + 28), 10000u);
    EXPECT_EQ(word(8300 + 32), 0u);
    EXPECT_EQ(base[8300 + 36], 0);
    EXPECT_EQ(word(8340), address(&engine.services));
    EXPECT_EQ(word(8344), 0u);
    // The OR is zero only if both words are zero.
    EXPECT_EQ(word(8348) | word(8352), 0u);
    EXPECT_EQ(word(8372), 0u);
    EXPECT_EQ(word(8376), address(record->sampleRows));
    EXPECT_EQ(word(8380), address(record->flagRows));
    EXPECT_EQ(word(8384), address(record->samples));
    EXPECT_EQ(word(8388), address(record->flags));
    EXPECT_EQ(word(8392), 0x10u);

    RegionState state = {0};
    RegionRequest request = {0, 100};
    // The object has 5000 bytes, so 100 bytes from offset 4000 are there in full and the length is
    // not cut.
    ASSERT_TRUE(record->LoadRegion(&state, &request, 4000));
    EXPECT_EQ(word(8344), 1u);
    EXPECT_EQ(word(8356), 4000u);
    EXPECT_EQ(word(8364), 100u);
    EXPECT_EQ(word(8300 + 20), 100u);  // the buffer's length
    // A minimal DOS header with little-endian fields: 2 header paragraphs at 8, SS 0x34 at 14, SP
    // 0x78 at 16, IP 0x10 at 20 and CS 0x20 at 22. The values differ so that a swapped field shows
    // up in the offsets checked below.
    u8 mz[64] = {'M', 'Z'};
    mz[8] = 2;
    mz[14] = 0x34;
    mz[16] = 0x78;
    mz[20] = 0x10;
    mz[22] = 0x20;
    memcpy(object->Content().data(), mz, sizeof mz);
    // The header was written behind the record's back, so the record has to drop what it read
    // before.
    record->Refresh();
    u64 entry = 0;
    ASSERT_TRUE(record->ComputeDosEntryOffset(&entry));
    // CS * 16 + IP gives 0x210, and two header paragraphs add 32 bytes, so the entry lies at
    // 0x230.
    EXPECT_EQ(word(8396), 0x200u + 0x10 + 32);
    // A 16-bit field put together from its two bytes; the shift binds tighter than the OR.
    EXPECT_EQ(base[8404] | base[8405] << 8, 0x20);
    EXPECT_EQ(base[8406], 0x10);
    EXPECT_EQ(base[8408], 0x34);
    EXPECT_EQ(base[8410], 0x78);
    EXPECT_EQ(base[8412], 2);
    // A value wider than 32 bits shows both halves: the low word comes first at 8416 and the high
    // word, 1, follows at 8420.
    record->exeEntry = 0x123456789ull;
    EXPECT_EQ(word(8416), 0x23456789u);
    EXPECT_EQ(word(8420), 1u);
    EXPECT_EQ(word(8424), 0u);
}

TEST_F(FileBufferPlusTest, SamplingTablesAtConstruction) {
    database.Set(10, 6, 4);
    types.mask = 0x40;
    ObjectPtr object(new MemoryScanObject(Mixed(3000)));
    {
        // The enclosing braces destroy the record before LiveBlocks is checked, so the count of 0
        // covers what the destructor frees.
        auto record = Make(object.get(), true, true, true);
        ASSERT_TRUE(record->IsValid());
        EXPECT_EQ(record->typeCode, 0x40u);
        EXPECT_EQ(record->SampleTableRows(), 10u);
        EXPECT_EQ(record->SampleTableColumns(), 6u);
        for (u32 r = 0; r < 10; ++r) {
            // Rows lie back to back in one block, six elements apart, so row 9 starts at element
            // 54 of 60.
            EXPECT_EQ(record->sampleRows[r], record->samples + 6 * r);
            EXPECT_EQ(record->flagRows[r], record->flags + 6 * r);
            for (u32 k = 0; k < 6; ++k) EXPECT_EQ(record->flagRows[r][k], 0u);
        }
        // Checked while the record is alive: construction itself has to close its database
        // cursors.
        EXPECT_EQ(database.LiveCursors(), 0);
    }
    EXPECT_EQ(manager.LiveBlocks(), 0);

    // Without identifier or database: no tables, still valid.
    auto plain = Make(object.get(), false, false, true);
    EXPECT_TRUE(plain->IsValid());
    // The mask is still 0x40 here, but with no identifier it does not reach typeCode.
    EXPECT_EQ(plain->typeCode, 0x100004u);
    EXPECT_EQ(plain->sampleRows, nullptr);

    // Missing columns leave the tables out; a refused block clears valid.
    database.RemoveColumn(19);
    EXPECT_TRUE(Make(object.get(), true, true, true)->IsValid());
    // Puts back the table setup after the column removal, so that the loop below has tables to
    // allocate.
    database.Set(10, 6, 4);
    for (long allowed = 0; allowed < 4; ++allowed) {
        // Each pass lets one more request through before the refusal, so construction fails at a
        // different step each time.
        manager.RefuseAfter(allowed);
        auto refused = Make(object.get(), true, true, true);
        EXPECT_FALSE(refused->IsValid()) << allowed;
        // The half-built record has to go before the count, since it must free whatever blocks it
        // did get. The record in plain is still alive then, so a count of 0 also shows that it
        // holds none.
        refused.reset();
        manager.RefuseAfter(-1);
        EXPECT_EQ(manager.LiveBlocks(), 0) << allowed;
    }
}

// Every read of the record against a model of the object's bytes, the window,
// the region (patched, so that it differs from the object) and the case fold.
TEST_F(FileBufferPlusTest, ReadsAtEveryEdge) {
    const u64 n = 100000;
    const u64 regionAt = 70000;
    const u32 regionSize = 100;
    for (bool fold : {false, true}) {
        for (bool withRegion : {false, true}) {
            ObjectPtr object(new MemoryScanObject(Mixed(n)));
            const std::vector<u8> bytes = object->Content();
            auto record = Make(object.get());
            ASSERT_TRUE(record->IsValid());
            ASSERT_GT(record->windowLength, 0u);
            const u64 window = record->windowLength;
            // The filter is set before the region is loaded, and the model below therefore holds
            // folded bytes for the region. The patch comes afterwards and is modelled without
            // folding.
            record->SetFilterFlags(fold ? 1 : 0);
            std::vector<u8> regionBytes;
            if (withRegion) {
                RegionState state = {0};
                RegionRequest request = {0, regionSize};
                ASSERT_TRUE(record->LoadRegion(&state, &request, regionAt));
                // The second byte counts the data bytes that follow the two-byte prefix. Each data
                // byte is XORed with the last argument, so 1 to 4 become 0x81 to 0x84 and land on
                // the region's last four bytes, 70096 to 70099.
                u8 patch[2 + 4] = {0, 4, 1, 2, 3, 4};
                ASSERT_TRUE(record->PatchRegion(patch, regionAt + regionSize - 4, 0x80));
                for (u32 i = 0; i < regionSize; ++i) {
                    u8 c = bytes[regionAt + i];
                    regionBytes.push_back(fold ? Fold(c) : c);
                }
                for (u32 i = 0; i < 4; ++i) regionBytes[regionSize - 4 + i] = static_cast<u8>((i + 1) ^ 0x80);
            }
            // The whole access of w bytes must fit. At 70099 one byte fits, but two give 99 + 2 =
            // 101, which is over 100. Testing the lower bound first keeps the subtraction from
            // wrapping.
            auto inRegion = [&](u64 o, u64 w) {
                return withRegion && o >= regionAt && o - regionAt + w <= regionSize;
            };
            // Region bytes are returned as stored, since folding was already applied when the
            // model was filled.
            auto byteAt = [&](u64 o, bool* ok) -> u8 {
                *ok = o < n;
                if (!*ok) return 0;
                if (inRegion(o, 1)) return regionBytes[o - regionAt];
                return fold ? Fold(bytes[o]) : bytes[o];
            };
            // Words taken from the object are never folded, unlike single bytes. A word that runs
            // past the end keeps its real low bytes and has zeros above them: at n - 1 a dword
            // holds one real byte.
            auto rawWord = [&](u64 o, u32 w) -> u32 {
                // Offsets with the top bit set must stop here, or o + i would wrap: ~0 + 1 is 0
                // and would pick up the object's first byte.
                if (static_cast<i64>(o) < 0 || (withRegion && o >= n)) return 0;
                u32 v = 0;
                for (u32 i = 0; i < w; ++i) {
                    u8 b = 0;
                    // The test is on the whole word, not on the single byte, so a word that
                    // straddles an end of the region comes entirely from the object.
                    if (inRegion(o, w))
                        b = regionBytes[o - regionAt + i];
                    else if (o + i < n)
                        b = bytes[o + i];
                    v |= static_cast<u32>(b) << (8 * i);
                }
                return v;
            };
            // Offsets on both sides of each end of the window, the region and the object, then
            // values that are negative as signed 64-bit numbers. The window's length is taken from
            // the record, so the list follows it if it changes.
            std::vector<u64> edges = {0, 1, window - 4, window - 2, window - 1, window, window + 1,
                                      regionAt - 3, regionAt - 1, regionAt, regionAt + 1,
                                      regionAt + regionSize - 4, regionAt + regionSize - 2,
                                      regionAt + regionSize - 1, regionAt + regionSize, n - 4, n - 2, n - 1,
                                      n, n + 1, ~0ull, 1ull << 63, ~0ull - 1};
            for (u64 o : edges) {
                SCOPED_TRACE(testing::Message() << "offset " << o << " fold " << fold << " region " << withRegion);
                u32 flag = 0;
                bool ok = false;
                u8 expected = byteAt(o, &ok);
                EXPECT_EQ(record->GetByte(o, &flag), expected);
                // The flag is 0 for a byte inside the object and 1 outside it, which tells a real
                // zero byte from a failed read.
                EXPECT_EQ(flag, ok ? 0u : 1u);
                EXPECT_EQ(record->GetWord(o), rawWord(o, 2));
                EXPECT_EQ(record->GetDword(o), rawWord(o, 4));
                u8 out[16];
                memset(out, 0xEE, sizeof out);
                u32 got = record->ReadBytes(o, out, 8);
                // ReadBytes returns a short count at the end instead of failing: at n - 2 it gives
                // 2, and at n or at a negative offset it gives 0.
                u64 want = static_cast<i64>(o) < 0 || o >= n ? 0 : (n - o < 8 ? n - o : 8);
                ASSERT_EQ(got, want);
                for (u32 i = 0; i < got; ++i) {
                    bool fine = false;
                    EXPECT_EQ(out[i], byteAt(o + i, &fine)) << i;
                }
            }
            // One read over the whole region and past both its ends.
            std::vector<u8> span(regionSize + 64);
            // Reads 164 bytes from 69968: 32 from the object, 100 from the region and 32 from the
            // object again. One call has to switch source twice.
            const u64 from = regionAt - 32;
            ASSERT_EQ(record->ReadBytes(from, span.data(), static_cast<u32>(span.size())), span.size());
            for (u32 i = 0; i < span.size(); ++i) {
                bool fine = false;
                EXPECT_EQ(span[i], byteAt(from + i, &fine)) << i;
            }
        }
    }
}

TEST_F(FileBufferPlusTest, LoadRegionLengthsAndOwnership) {
    ObjectPtr object(new MemoryScanObject(Mixed(100000)));
    auto record = Make(object.get());
    RegionState state = {0};
    // A request for 65535 bytes is cut to 65280, and 100 bytes wanted ten before the end give 10.
    // Starting at or past the end fails, while asking for 0 bytes succeeds but leaves no region
    // loaded.
    struct Case {
        u64 offset;
        u16 wanted;
        bool ok;
        u32 length;
    } cases[] = {
        {0, 0xFFFF, true, 65280},  {100000 - 10, 100, true, 10}, {100000, 1, false, 0},
        {~0ull, 1, false, 0},      {5, 0, true, 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so a LoadRegion that succeeds without writing the length
        // is caught.
        state.regionLength = 77;
        RegionRequest request = {0, c.wanted};
        EXPECT_EQ(record->LoadRegion(&state, &request, c.offset), c.ok) << c.offset;
        if (!c.ok) continue;
        EXPECT_EQ(state.regionLength, c.length);
        EXPECT_EQ(record->regionLength, c.length);
        EXPECT_EQ(record->regionLoaded, c.length ? 1u : 0u);
    }

    // The region keeps its bytes when the object and its cache change.
    RegionRequest request = {0, 300};
    ASSERT_TRUE(record->LoadRegion(&state, &request, 1000));
    u16 before = record->GetWord(1000);
    object->Content()[1000] ^= 0xFF;
    object->Content()[1001] ^= 0xFF;
    record->Refresh();
    EXPECT_EQ(record->GetWord(1000), before);
    // A word straddling the region's end is read from the object.
    u64 last = 1000 + 300 - 1;
    // The region covers 1000 to 1299, and a word at 1299 also needs byte 1300. Both bytes then
    // come from the object, 0x11 low and 0x22 high; taking the low byte from the region would give
    // the old content.
    object->Content()[last] = 0x11;
    object->Content()[last + 1] = 0x22;
    record->Refresh();
    EXPECT_EQ(record->GetWord(last), 0x2211);

    // Freeing the buffer ends the region.
    record->FreeRegionBuffer();
    EXPECT_EQ(record->regionLoaded, 0u);
    // The byte flipped earlier in the object becomes visible once the region no longer covers it.
    // The flag pointer may be null.
    EXPECT_EQ(record->GetByte(1000, nullptr), object->Content()[1000]);
}

TEST_F(FileBufferPlusTest, PatchAndUpperCaseRegion) {
    ObjectPtr object(new MemoryScanObject(Mixed(20000)));
    const std::vector<u8> original = object->Content();
    auto record = Make(object.get());
    const u8 patch[] = {0, 3, 'x', 'y', 'z'};
    // With no region loaded there is nothing to patch or fold, and both calls return false.
    EXPECT_FALSE(record->PatchRegion(patch, 0, 0xFF));
    EXPECT_FALSE(record->UpperCaseRegion());

    RegionState state = {0};
    RegionRequest request = {0, 16};
    ASSERT_TRUE(record->LoadRegion(&state, &request, 500));
    EXPECT_TRUE(record->PatchRegion(patch, 500, 0xFF));
    // XOR with 0xFF inverts each byte, so 'x' (0x78) reads back as 0x87.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(record->GetByte(500 + i, nullptr), static_cast<u8>(~patch[2 + i]));
    // Patching changes the region's copy only.
    EXPECT_EQ(object->Content(), original);
    const u8 empty[] = {0, 0};
    // The region covers 500 to 515. Three bytes at 513 end exactly at 515, and at 514 they would
    // run one over. An empty patch may sit at the end, 516, but not beyond it.
    struct Case {
        u64 offset;
        const u8* patch;
        bool ok;
    } cases[] = {{499, patch, false}, {513, patch, true}, {514, patch, false}, {516, empty, true}, {517, empty, false}};
    for (const Case& c : cases) EXPECT_EQ(record->PatchRegion(c.patch, c.offset, 0), c.ok) << c.offset;

    u8 lower = 0;
    u64 at = 0;
    // Searches only bytes that no patch has touched: the first patch covered 500 to 502 and the
    // accepted one in the table 513 to 515. Ten bytes of this pattern always include a letter.
    for (u64 o = 503; o < 513; ++o)
        if (original[o] >= 'a' && original[o] <= 'z') {
            lower = original[o];
            at = o;
            break;
        }
    ASSERT_NE(lower, 0);
    EXPECT_EQ(record->GetByte(at, nullptr), lower);
    EXPECT_TRUE(record->UpperCaseRegion());
    EXPECT_EQ(record->GetByte(at, nullptr), Fold(lower));
    // Words are folded only inside the folded region.
    EXPECT_EQ(record->GetWord(at) & 0xFF, Fold(lower));
}

TEST_F(FileBufferPlusTest, FoldedReads) {
    ObjectPtr object(new MemoryScanObject({'a', 'b', 'c', '1'}));
    auto record = Make(object.get());
    record->SetFilterFlags(1);
    EXPECT_EQ(record->GetByte(0, nullptr), 'A');
    // The filter folds GetByte and ReadBytes but not GetWord, which still returns 'a' low and 'b'
    // high.
    EXPECT_EQ(record->GetWord(0), 0x6261);
    u8 out[4] = {0};
    EXPECT_EQ(record->ReadBytes(0, out, 4), 4u);
    EXPECT_EQ(0, memcmp(out, "ABC1", 4));
    record->ClearFilterFlags();
    EXPECT_EQ(record->GetByte(0, nullptr), 'a');
}

TEST_F(FileBufferPlusTest, DosEntryAndExeEntry) {
    // The segment sum wraps at 20 bits before the header is added. 0xFFFF:0x0010 is 0x100000,
    // which wraps to 0, and two paragraphs make 32. 0xF000:0xFFFF is 0xFFFFF, which just fits, and
    // the header then carries the result past 20 bits.
    struct Case {
        u16 cs, ip, paragraphs;
        u64 entry;
    } cases[] = {{0xFFFF, 0x0010, 2, 32}, {0x0000, 0x0100, 0, 0x100}, {0xF000, 0xFFFF, 0xFFFF, 0xFFFFF + 0xFFFF0}};
    for (const Case& c : cases) {
        std::vector<u8> bytes(64, 0);
        bytes[0] = 'M';
        bytes[1] = 'Z';
        bytes[8] = static_cast<u8>(c.paragraphs);
        bytes[9] = static_cast<u8>(c.paragraphs >> 8);
        bytes[20] = static_cast<u8>(c.ip);
        bytes[21] = static_cast<u8>(c.ip >> 8);
        bytes[22] = static_cast<u8>(c.cs);
        bytes[23] = static_cast<u8>(c.cs >> 8);
        ObjectPtr object(new MemoryScanObject(bytes));
        types.mask = 0x10;
        auto record = Make(object.get());
        u64 entry = 0;
        ASSERT_TRUE(record->ComputeDosEntryOffset(&entry));
        EXPECT_EQ(entry, c.entry);
        EXPECT_EQ(record->dosCS, c.cs);
        EXPECT_EQ(record->dosHeaderParagraphs, c.paragraphs);
        // A plain MZ leaves the caller's value; an NE, PE or LE gives exeEntry.
        record->exeEntry = 0x4444;
        // The 7 is a marker: GetExeEntryOffset can return true without writing, so the return
        // value alone does not tell the caller that an offset was stored.
        u64 exe = 7;
        EXPECT_TRUE(record->GetExeEntryOffset(&exe));
        EXPECT_EQ(exe, 7u);
        for (u32 bit : {0x20u, 0x40u, 0x400000u, 0x800u}) {
            record->typeCode = 0x10 | bit;
            exe = 7;
            EXPECT_TRUE(record->GetExeEntryOffset(&exe));
            EXPECT_EQ(exe, 0x4444u);
        }
        // Without bit 0x10 both calls fail, even though 0x40 together with 0x10 was accepted
        // above.
        record->typeCode = 0x40;
        EXPECT_FALSE(record->GetExeEntryOffset(&exe));
        EXPECT_FALSE(record->ComputeDosEntryOffset(&exe));
    }
}

TEST_F(FileBufferPlusTest, ResolveSection) {
    testhost::TestPEHandler pe;
    pe.sections = {{0x400, 0x200}, {0x1000, 0x100}};
    types.mask = 0x40;
    types.pe = &pe;
    ObjectPtr object(new MemoryScanObject(Mixed(100)));
    auto record = Make(object.get());
    ASSERT_EQ(record->peHandler, &pe);
    // Selector 0 looks for the section that holds the offset: 0x450 lies in 0x400 to 0x5FF, so
    // section 0. A positive selector is a one-based index, -1 means the last section, and all else
    // gives -1.
    struct Case {
        i32 selector;
        u32 offset;
        i32 section;
    } cases[] = {{-1, 0, 1}, {0, 0x450, 0}, {0, 0x1050, 1}, {0, 0x10, -1}, {1, 0, 0}, {2, 0, 1}, {3, 0, -1}, {-2, 0, -1}};
    for (const Case& c : cases) EXPECT_EQ(record->ResolveSection(c.selector, c.offset), c.section) << c.selector;
    pe.sections.clear();
    // With no sections there is no last one either, so -1 comes back as the failure value.
    EXPECT_EQ(record->ResolveSection(-1, 0), -1);
    record->peHandler = nullptr;
    EXPECT_EQ(record->ResolveSection(1, 0), -1);
}

TEST_F(FileBufferPlusTest, ReportEvent) {
    struct Seen {
        u16 kind;
        ScanEventRecord record;
        std::string name;
    };
    std::vector<Seen> seen;
    testhost::TestScanMonitor monitor;
    monitor.OnEvent([&](u32 event, u16 kind, void* data) {
        // A fatal assertion returns from this lambda only, not from the test; the event is then
        // not recorded and the size check below fails.
        ASSERT_EQ(event, 42u);
        Seen s{kind, *static_cast<ScanEventRecord*>(data), ""};
        // The name is copied during the callback, so the checks below do not depend on the pointer
        // staying good.
        if (s.record.data) s.name = static_cast<const char*>(s.record.data);
        seen.push_back(s);
    });
    std::string longName(5000, 'n');
    ObjectPtr object(new MemoryScanObject(Mixed(100), longName.c_str()));

    engine.parameters.Add(605, 1);
    auto record = Make(object.get());
    // Parameter 605 absent: nothing.
    testhost::TestEngineContext bare;
    record->context = bare.Build();
    record->reporter = &monitor;
    record->ReportEvent(1, 5, false, nullptr, false, nullptr);
    EXPECT_TRUE(seen.empty());
    record->context = Context();
    record->reporter = nullptr;
    record->ReportEvent(1, 5, false, nullptr, false, nullptr);
    EXPECT_TRUE(seen.empty());  // no reporter
    record->reporter = &monitor;
    // The callback reads whatever data points to as a C string. A zero int starts with a zero byte
    // and reads as an empty name; another value might have no terminator.
    int data = 0, extra = 0;
    record->ReportEvent(1, 0x12345, false, nullptr, false, nullptr);
    record->ReportEvent(6, 1, false, nullptr, true, &extra);
    record->ReportEvent(2, 1, false, nullptr, false, nullptr);
    record->ReportEvent(1, 1, true, &data, false, nullptr);
    engine.services.SetModeFlag(1);
    record->ReportEvent(1, 1, true, &data, false, nullptr);
    // Five calls were made with both the parameter and the reporter in place, and one of them must
    // produce no event.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].record.size, sizeof(seen[0].record));  // 12 in the product
    // The value is cut to 16 bits, so 0x12345 arrives as 0x2345.
    EXPECT_EQ(seen[0].record.value, 0x2345);
    EXPECT_EQ(seen[0].name, longName.substr(0, 4095));
    EXPECT_EQ(seen[1].kind, 6);
    EXPECT_EQ(seen[1].record.extra, &extra);
    EXPECT_EQ(seen[2].record.data, nullptr);
    EXPECT_EQ(seen[3].record.data, &data);
}

// Adds a fake document storage whose streams have known names, sizes and offsets. The searches
// report a stream by its zero-based place in this list, so the order matters.
class DocumentSearchTest : public RecordTest {
protected:
    DocumentSearchTest() {
        storage.streams = {
            {"", {1, 2, 3}, 0, true},
            {"Macros", {'m', 'a', 'c'}, 100, true},
            {"Data", std::vector<u8>(50, 0xD0), 200, true},
            {"macro2", {'M', '2'}, 300, true},
        };
        types.storage = &storage;
    }
    testhost::TestDocumentStorage storage;
};

TEST_F(DocumentSearchTest, StreamWalkAndOverlay) {
    ObjectPtr object(new MemoryScanObject(std::vector<u8>(1000, 0x55)));
    auto record = Make(object.get());
    u16 index = 0;
    u64 base = 0;
    u32 length = 0, found = 0;
    RegionState state = {0};
    // Stream 0 has an empty name and is passed over even by "*". The match is stream 1, and index
    // moves to 2 so that the next call goes on from there.
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "*", &base, &index, 0, 0, 9, &length, &found));
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(base, 100u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(state.regionLength, 3u);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(record->GetByte(101, nullptr), 'a');
    // The stream's three bytes cover offsets 100 to 102 only, so 103 comes from the object.
    EXPECT_EQ(record->GetByte(103, nullptr), 0x55);
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "*", &base, &index, 0, 0, 9, &length, &found));
    EXPECT_EQ(found, 2u);
    // The caller's 9 has to reach the storage's read unchanged.
    EXPECT_EQ(storage.readArguments.back(), 9u);
    // Pattern, case ignored, and size range.
    index = 0;
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "MACRO?", &base, &index, 0, 0, 0, nullptr, &found));
    EXPECT_EQ(found, 1u);
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "MACRO?", &base, &index, 0, 0, 0, nullptr, &found));
    EXPECT_EQ(found, 3u);
    index = 0;
    // The two numbers bound the stream's size, and 0, 0 sets no bound. No stream has 60 to 100
    // bytes; the next search, 4 to 50, finds the 50-byte one, so the upper bound is inclusive.
    EXPECT_FALSE(record->LoadNextMatchingStream(&state, "*", &base, &index, 60, 100, 0, nullptr, nullptr));
    index = 0;
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "*", &base, &index, 4, 50, 0, nullptr, &found));
    EXPECT_EQ(found, 2u);
    // Exact names: only from index 0, and the name must exist.
    index = 0;
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "Data", &base, &index, 0, 0, 0, &length, &found));
    EXPECT_EQ(found, 2u);
    EXPECT_FALSE(record->LoadNextMatchingStream(&state, "Data", &base, &index, 0, 0, 0, &length, &found));
    index = 0;
    EXPECT_FALSE(record->LoadNextMatchingStream(&state, "None", &base, &index, 0, 0, 0, &length, &found));
    storage.unusable = 1;
    index = 0;
    EXPECT_FALSE(record->LoadNextMatchingStream(&state, "*", &base, &index, 0, 0, 0, &length, &found));
    // All the searches above share one request: the record keeps the storage after first asking
    // for it.
    EXPECT_EQ(types.storageRequests, 1);
}

TEST_F(DocumentSearchTest, OverReportingStorage) {
    storage.streams.push_back({std::string(4096, 'L'), {}, 0, true});
    storage.extraCount = 3;
    // The storage claims to have read far more than the buffer holds. The length has to be cut to
    // the buffer's own capacity, or later reads would run past it.
    storage.overRead = 1000000;
    ObjectPtr object(new MemoryScanObject(std::vector<u8>(100000, 0x55)));
    auto record = Make(object.get());
    u16 index = 4;
    u32 length = 0, found = 0;
    u64 base = 0;
    RegionState state = {0};
    // The unterminated name is cut to 4095 characters; the phantom streams
    // have empty names.
    ASSERT_TRUE(record->LoadNextMatchingStream(&state, "L*", &base, &index, 0, 0, 0, &length, &found));
    EXPECT_EQ(found, 4u);
    EXPECT_EQ(length, record->region.OwnCapacity());
    EXPECT_FALSE(record->LoadNextMatchingStream(&state, "*", &base, &index, 0, 0, 0, &length, &found));
    // The failed search leaves index where the last match put it.
    EXPECT_EQ(index, 5);
}

TEST_F(DocumentSearchTest, EntriesThroughObjectOrStorage) {
    testhost::TestEntryDirectory directory;
    directory.entries = {
        {"", {9}, 0, true},
        {"Locked", {1, 2}, 0, false},
        {"Word", {'w', 'o', 'r', 'd'}, 0, true},
        {"Sheet", {'s'}, 0, true},
    };
    // The directory reports two entries more than it has, and the search has to end cleanly after
    // the last real one.
    directory.extraCount = 2;
    testhost::TestEntrySource source;
    source.directory = &directory;
    // The entry source is reached either through the object's own interface 9 or through interface
    // 12 of the storage, and both ways must give the same results.
    for (bool throughObject : {true, false}) {
        SCOPED_TRACE(throughObject);
        testhost::InterfaceScanObject* raw = new testhost::InterfaceScanObject(std::vector<u8>(100, 0x55));
        ObjectPtr object(raw);
        if (throughObject)
            raw->interfaces[9] = &source;
        else
            storage.interfaces[12] = &source;
        auto record = Make(object.get());
        u16 index = 0;
        u64 base = 7;
        u32 length = 0, found = 0;
        RegionState state = {0};
        // The found and length pointers come in the opposite order to LoadNextMatchingStream. Both
        // are u32, so the compiler will not notice a swap.
        ASSERT_TRUE(record->LoadNextMatchingEntry(&state, "*", &base, &index, 0, 0, &found, &length));
        // Entry 0 has no name and entry 1 cannot be opened, so "*" passes over both.
        EXPECT_EQ(found, 2u);
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(record->GetByte(0, nullptr), 'w');
        EXPECT_EQ(record->GetByte(4, nullptr), 0x55);
        ASSERT_TRUE(record->LoadNextMatchingEntry(&state, "*", &base, &index, 0, 0, &found, &length));
        EXPECT_EQ(found, 3u);
        EXPECT_FALSE(record->LoadNextMatchingEntry(&state, "*", &base, &index, 0, 0, &found, &length));
        index = 0;
        EXPECT_FALSE(record->LoadNextMatchingEntry(&state, "Locked", &base, &index, 0, 0, &found, &length));
        ASSERT_TRUE(record->LoadNextMatchingEntry(&state, "Sheet", &base, &index, 0, 0, &found, &length));
        directory.kind = 4;
        index = 0;
        EXPECT_FALSE(record->LoadNextMatchingEntry(&state, "*", &base, &index, 0, 0, &found, &length));
        // The directory is shared by both passes of the loop, so its kind must be put back for the
        // second.
        directory.kind = 5;
        storage.interfaces.clear();
        // The record is still alive here, so the searches themselves must have released each
        // reference they took, including those on opened streams.
        EXPECT_EQ(source.references, 1);
        for (testhost::TestEntryStream* stream : directory.opened) EXPECT_EQ(stream->references, 0);
    }
}

}  // namespace

}  // namespace file_buffer_plus_test
