// The PE handler on crafted images: its slots as a host calls them, the
// section table with its gap limit and last-section stretch, the lookups and
// conversions, and the edits with their failures.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/pe/pe_handler.h"
#include "formats/pe/pe_header.h"
#include "pe_image_builder.h"
#include "host/raw_call.h"

namespace pe_handler_test {

using namespace formattest;
using testhost::RawCall;

namespace {

// Shared by the tests here and, through PEEditTest, by the editing tests. gtest builds a fresh
// fixture for each test, so allocation counts and limits set on the host in one test do not carry
// over to the next.
class PEHandlerTest : public ::testing::Test {
protected:
    // Declared in the base fixture, so it is constructed before the objects and handlers of a test
    // and destroyed after them; blocks they free in their destructors still find their allocator.
    testhost::CacheHost host;
};

// Methods are reached by table index, not by name, so moving, inserting or removing a virtual
// method shifts the numbers and fails here even where named C++ calls still compile. The order of
// the calls matters: the reads come first, against an untouched image, then edits that build on
// each other.
TEST_F(PEHandlerTest, EverySlotThroughTheRawTable) {
    PEImageSpec spec = ThreeSectionSpec();
    std::vector<uint8_t> original = BuildPE(spec);
    ObjectPtr object = MakeObject(original);
    CPEHandler handler;
    void* itf = handler.Interface();
    ASSERT_TRUE(RawCall<bool>(itf, 29, static_cast<void*>(object->Itf())));

    EXPECT_EQ(RawCall<uint32_t>(itf, 1), 0x634u);  // 0x1234 in .text
    // Slot 1 is the entry point as a file offset, slot 2 the RVA behind it: 0x1234 - 0x1000 +
    // 0x400 = 0x634.
    EXPECT_EQ(RawCall<uint32_t>(itf, 2), 0x1234u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 4), 16u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 5, 2u), 0x500u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 6, 2u), 0x4000u);
    // With 16 directories the last valid index is 15; index 16 answers 0 for both the address and
    // the size instead of reading beyond the directory array.
    EXPECT_EQ(RawCall<uint32_t>(itf, 5, 16u), 0u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 6, 16u), 0u);
    EXPECT_EQ(RawCall<uint64_t>(itf, 7), 0x400000u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 8), 0x5000u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 9), 0x1000u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 11), 3u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 12), 2u);
    // Section headers are 40 (0x28) bytes each, so header 1 lies at the table offset 0x178 + 0x28
    // = 0x1A0.
    EXPECT_EQ(RawCall<uint32_t>(itf, 13, 1u), 0x1A0u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 14), 0x178u);
    EXPECT_EQ(RawCall<int32_t>(itf, 15, 0x1C00u), 1);
    EXPECT_EQ(RawCall<int32_t>(itf, 16, 0x4FFFu), 2);
    const PESectionRecord* row = RawCall<const PESectionRecord*>(itf, 17, 1);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(row->Name), ".data");
    EXPECT_EQ(RawCall<const PESectionRecord*>(itf, 17, 3), nullptr);
    EXPECT_EQ(RawCall<const PESectionRecord*>(itf, 17, -1), nullptr);
    EXPECT_EQ(RawCall<uint32_t>(itf, 18, 2), 0x1000u) << "last section stretched to SizeOfImage";
    EXPECT_EQ(RawCall<uint32_t>(itf, 19, 1), 0x3000u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 20, 1), 0xA00u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 21, 1), 0x1C00u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 22, 1, true), 0xC0000040u);
    // 0x403010 less the image base 0x400000 is RVA 0x3010; .data starts at RVA 0x3000 and raw
    // 0x1C00, giving 0x1C10. The next call runs the same numbers backwards.
    EXPECT_EQ(RawCall<uint32_t>(itf, 25, 0x403010u), 0x1C10u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 26, 0x1C10u), 0x403010u);
    EXPECT_EQ(object->Content(), original) << "nothing written so far";

    // The last argument of slot 23 decides whether the new flags also go to the file. The last
    // argument of slot 22 picks the source: true reads the row in memory, false the header in the
    // file. That is how the two can be seen to differ after an edit in memory only.
    EXPECT_TRUE(RawCall<bool>(itf, 23, 1, 0x12345678u, false));
    EXPECT_EQ(RawCall<uint32_t>(itf, 22, 1, true), 0x12345678u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 22, 1, false), 0xC0000040u) << "not written";
    EXPECT_TRUE(RawCall<bool>(itf, 23, 1, 0x12345678u, true));
    EXPECT_EQ(RawCall<uint32_t>(itf, 22, 1, false), 0x12345678u);
    EXPECT_FALSE(RawCall<bool>(itf, 23, 3, 0u, true));

    // Writing the entry point updates the RVA at once, but the file offset was worked out when the
    // image was loaded and stays at 0x634. Slot 0 reloads, and 0x3010 then maps to 0x3010 - 0x3000
    // + 0x1C00 = 0x1C10.
    EXPECT_TRUE(RawCall<bool>(itf, 3, 0x3010u));
    EXPECT_EQ(RawCall<uint32_t>(itf, 2), 0x3010u);
    EXPECT_EQ(RawCall<uint32_t>(itf, 1), 0x634u) << "until reloaded";
    EXPECT_TRUE(RawCall<bool>(itf, 0));
    EXPECT_EQ(RawCall<uint32_t>(itf, 1), 0x1C10u);

    EXPECT_TRUE(RawCall<bool>(itf, 10));
    EXPECT_EQ(RawCall<uint32_t>(itf, 8), 0x5000u);  // 0x2000 + 0x1000 + 0x1000 + headers 0x1000
    // Slot 24: cut the raw tail of .rsrc without touching the headers' sizes.
    EXPECT_TRUE(RawCall<bool>(itf, 24, 2, 0x2800u, 0x400u, 0u, false, false));
    EXPECT_EQ(object->Content().size(), 0x2800u);
}

// One crafted image with its expected answers: effectiveSizes holds one entry per section in
// header order, and a probe's section is the expected index, or -1 where no section covers the
// RVA.
struct LookupCase {
    const char* what;
    PEImageSpec spec;
    struct Probe {
        uint32_t rva;
        int32_t section;
    };
    std::vector<uint32_t> effectiveSizes;
    std::vector<Probe> probes;
};

// Uses one value for both alignments, so a case has a single number to reason with. Each section
// lists VirtualSize, VirtualAddress, raw size, raw offset and characteristics after its name.
PEImageSpec WithSections(std::vector<PESectionSpec> sections, uint32_t alignment, uint32_t sizeOfImage) {
    PEImageSpec spec;
    spec.sections = std::move(sections);
    spec.sectionAlignment = spec.fileAlignment = alignment;
    spec.sizeOfImage = sizeOfImage;
    return spec;
}

// With a positive gap to the next section, the effective size is VirtualSize raised to the next
// file alignment multiple strictly above it: 0x1800 becomes 0x1A00 at 0x200, and 0x1000 becomes
// 0x2000 at 0x1000. The gap is a signed 32-bit difference, so 0xF0000000 - 0x10000010 counts as
// negative and leaves the size alone, while 0x10000000 - 0xF0000100 wraps to a positive one. The
// last section grows to SizeOfImage instead, unless that lies below its start.
TEST_F(PEHandlerTest, GapLimitStretchAndLookups) {
    std::vector<LookupCase> cases = {
        {"three sections", ThreeSectionSpec(), {0x1A00, 0xA00, 0x1000},
         {{0xFFF, -1}, {0x1000, 0}, {0x29FF, 0}, {0x2A00, -1}, {0x3000, 1}, {0x39FF, 1}, {0x3A00, -1},
          {0x4FFF, 2}, {0x5000, -1}}},
        {"a gap of 0x3000 after 0x1000 bytes",
         WithSections({{"a", 0x1000, 0x1000, 0x200, 0x400, 0}, {"b", 0x1000, 0x5000, 0x200, 0x600, 0}}, 0x1000,
                      0x6000),
         {0x2000, 0x1000}, {{0x2FFF, 0}, {0x3000, -1}, {0x5000, 1}}},
        {"the gap limit never reaches the next section",
         WithSections({{"a", 0x1F00, 0x1000, 0x200, 0x400, 0}, {"b", 0x1000, 0x3000, 0x200, 0x600, 0}}, 0x1000,
                      0x4000),
         {0x2000, 0x1000}, {{0x2FFF, 0}, {0x3000, 1}}},
        {"overlapping sections: the larger start wins",
         WithSections({{"a", 0x2000, 0x1000, 0x200, 0x400, 0}, {"b", 0x1000, 0x2000, 0x200, 0x600, 0}}, 0x1000,
                      0x3000),
         {0x2000, 0x1000}, {{0x1FFF, 0}, {0x2800, 1}}},
        {"equal starts: the later section wins",
         WithSections({{"a", 0x1000, 0x1000, 0x200, 0x400, 0}, {"b", 0x1000, 0x1000, 0x200, 0x600, 0}}, 0x1000,
                      0x2000),
         {0x1000, 0x1000}, {{0x1000, 1}, {0x1FFF, 1}}},
        {"a next section far above reads as a negative gap",
         WithSections({{"a", 0x10, 0x10000000, 0x200, 0x400, 0}, {"b", 0x10, 0xF0000000, 0x200, 0x600, 0}}, 0x200,
                      0x1000),
         {0x10, 0x10}, {{0x1000000F, 0}, {0x10000010, -1}}},
        {"a next section below wraps to a positive gap",
         WithSections({{"a", 0x100, 0xF0000000, 0x200, 0x400, 0}, {"b", 0x10, 0x10000000, 0x200, 0x600, 0}}, 0x200,
                      0x1000),
         {0x200, 0x10}, {{0xF00001FF, 0}, {0xF0000200, -1}}},
        {"no alignment: no gap limit",
         WithSections({{"a", 0x100, 0x1000, 0x200, 0x400, 0}, {"b", 0x100, 0x8000, 0x200, 0x600, 0}}, 0, 0x1000),
         {0x100, 0x100}, {{0x10FF, 0}, {0x1100, -1}}},
    };
    for (const LookupCase& c : cases) {
        ObjectPtr object = MakeObject(BuildPE(c.spec));
        CPEHandler handler;
        ASSERT_TRUE(handler.Attach(object->Itf())) << c.what;
        // Must stop the test on a mismatch: GetSection answers null for an index out of range, and
        // the loop below dereferences its result.
        ASSERT_EQ(handler.GetSectionCount(), c.effectiveSizes.size()) << c.what;
        for (size_t i = 0; i < c.effectiveSizes.size(); ++i)
            EXPECT_EQ(handler.GetSection(static_cast<int32_t>(i))->EffectiveVirtualSize, c.effectiveSizes[i])
                << c.what << " section " << i;
        for (const LookupCase::Probe& p : c.probes)
            EXPECT_EQ(handler.FindSectionByRVA(p.rva), p.section) << c.what << " rva " << std::hex << p.rva;
    }
}

TEST_F(PEHandlerTest, ConversionsAndEntryPoint) {
    PEImageSpec spec = ThreeSectionSpec();
    ObjectPtr object = MakeObject(BuildPE(spec));
    CPEHandler handler;
    ASSERT_TRUE(handler.Attach(object->Itf()));
    // An address below the image base comes back unchanged, and an RVA in no section is used as
    // the offset. 0x404FFF lies in the stretched part of .rsrc, so it converts to 0x35FF although
    // the file ends at 0x2C00: a result may point past the end of the file.
    struct {
        uint32_t va, offset;
    } toOffset[] = {{0x3FFFFF, 0x3FFFFF}, {0x401234, 0x634}, {0x402A00, 0x2A00}, {0x404FFF, 0x2600 + 0xFFF}};
    for (auto& c : toOffset) EXPECT_EQ(handler.VAToOffset(c.va), c.offset) << std::hex << c.va;
    // Offsets in the headers or past the last raw byte belong to no section and are just added to
    // the image base; 0x2BFF is the last byte of .rsrc: 0x2BFF - 0x2600 + 0x4000 = 0x45FF.
    struct {
        uint32_t offset, va;
    } toVA[] = {{0x100, 0x400100}, {0x634, 0x401234}, {0x2BFF, 0x4045FF}, {0x2C00, 0x402C00}};
    for (auto& c : toVA) EXPECT_EQ(handler.OffsetToVA(c.offset), c.va) << std::hex << c.offset;
    // This lookup goes by raw ranges, whose ends are exclusive: .text covers 0x400 up to 0x1BFF,
    // and 0x1C00 already belongs to .data.
    struct {
        uint32_t offset;
        int32_t section;
    } byOffset[] = {{0x3FF, -1}, {0x400, 0}, {0x1BFF, 0}, {0x1C00, 1}, {0x2BFF, 2}, {0x2C00, -1}};
    for (auto& c : byOffset) EXPECT_EQ(handler.FindSectionByOffset(c.offset), c.section) << std::hex << c.offset;

    // Entry point below every section: the RVA itself. A section without raw
    // data or at VirtualAddress 0 is never the entry point's.
    struct {
        uint32_t entry;
        std::vector<PESectionSpec> sections;
        uint32_t offset;
    } entries[] = {
        {0x800, ThreeSectionSpec().sections, 0x800},
        {0x3100, {{"z", 0x100, 0x3000, 0, 0x400, 0}, {"a", 0x2000, 0x1000, 0x200, 0x600, 0}}, 0x2700},
        {0x100, {{"h", 0x1000, 0, 0x200, 0x400, 0}}, 0x100},
        {0x1100, {{"a", 0x1000, 0x1000, 0x200, 0x400, 0}, {"b", 0x1000, 0x1000, 0x200, 0x800, 0}}, 0x500},
    };
    // In the second entry "z" holds RVA 0x3100 but has no raw data, so "a" supplies the offset:
    // 0x3100 - 0x1000 + 0x600 = 0x2700. In the last one both sections start at 0x1000 and the
    // first wins, 0x100 + 0x400 = 0x500, whereas FindSectionByRVA picks the later of two equal
    // starts.
    for (auto& e : entries) {
        PEImageSpec s;
        s.entry = e.entry;
        s.sections = e.sections;
        s.sizeOfImage = 0x8000;
        ObjectPtr o = MakeObject(BuildPE(s));
        CPEHandler h;
        ASSERT_TRUE(h.Attach(o->Itf()));
        EXPECT_EQ(h.GetEntryPointOffset(), e.offset) << std::hex << e.entry;
    }
}

// Each case damages one field of a good image, so a refusal can be traced to that field. The
// positions are those of the PE format: e_lfanew at 60, and from the PE signature the section
// count at 6, the optional header size at 20 and its magic at 24.
TEST_F(PEHandlerTest, AttachRefusesWhatItCannotRead) {
    PEImageSpec spec = ThreeSectionSpec();
    std::vector<uint8_t> good = BuildPE(spec);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool attaches;
    };
    std::vector<Case> cases;
    // The DOS header takes 64 bytes, with e_lfanew in the last four, so 63 bytes cannot hold it.
    cases.push_back({"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), false});
    std::vector<uint8_t> b = good;
    Put32(b, 60, static_cast<uint32_t>(b.size()));
    cases.push_back({"e_lfanew at the end", b, false});
    Put32(b, 60, static_cast<uint32_t>(b.size() - 1));
    cases.push_back({"e_lfanew on the last byte", b, false});
    Put32(b, 60, 0xFFFFFFFF);
    cases.push_back({"e_lfanew far out", b, false});
    b = good;
    // 0xFFFF headers of 40 bytes need about 2.6 MB, far more than this file of 0x2C00 bytes.
    Put16(b, spec.lfanew + 6, 0xFFFF);
    cases.push_back({"section table past the end", b, false});
    b = good;
    // The section table follows the optional header, so this size pushes the table out of the file
    // too.
    Put16(b, spec.lfanew + 20, 0xFFFF);
    cases.push_back({"optional header past the end", b, false});
    b = good;
    Put16(b, spec.lfanew + 6, 0);
    // This is entry 6 of the list, and the zero-section checks below fetch it by that index; a
    // case added before it shifts the index.
    cases.push_back({"no sections", b, true});
    b = good;
    Put16(b, spec.lfanew + 24, 0x20B);
    cases.push_back({"PE32 bytes read as PE32+", b, true});
    for (const Case& c : cases) {
        ObjectPtr object = MakeObject(c.bytes);
        CPEHandler handler;
        EXPECT_EQ(handler.Attach(object->Itf()), c.attaches) << c.what;
    }

    // Zero sections: every section answer is empty.
    ObjectPtr object = MakeObject(cases[6].bytes);
    CPEHandler handler;
    ASSERT_TRUE(handler.Attach(object->Itf()));
    EXPECT_EQ(handler.GetSectionCount(), 0u);
    EXPECT_EQ(handler.GetLastRawSection(), 0u);
    EXPECT_EQ(handler.FindSectionByRVA(0x1000), -1);
    EXPECT_EQ(handler.GetSection(0), nullptr);
    // Without sections there is nothing to map through, so an RVA serves as its own file offset
    // here and in VAToOffset.
    EXPECT_EQ(handler.GetEntryPointOffset(), 0x1234u);
    EXPECT_EQ(handler.VAToOffset(0x401234), 0x1234u);
    EXPECT_FALSE(handler.RemoveSectionRange(0, 0, 0, 0, true, true));
    EXPECT_FALSE(handler.DeleteSectionHeader(0));
    PESectionRecord row = {};
    EXPECT_FALSE(handler.WriteSectionHeader(0, &row));

    // A failed attach leaves nothing of an earlier one behind.
    EXPECT_FALSE(handler.Attach(nullptr));
    EXPECT_EQ(handler.GetSectionCount(), 0u);
    EXPECT_EQ(handler.GetImageBase(), 0u);
    EXPECT_FALSE(handler.Reload());
    EXPECT_FALSE(handler.UpdateSizeOfImage());
    EXPECT_FALSE(handler.SetEntryPointRVA(1));
}

TEST_F(PEHandlerTest, NoMemoryFailsTheAttach) {
    ObjectPtr object = MakeObject(BuildPE(ThreeSectionSpec()));
    // Asked for before the baseline is taken, so that blocks the object may allocate for its cache
    // are not counted as left behind by the handler.
    ASSERT_NE(object->Itf()->GetFileCache(), nullptr);
    // Allocations: the PE32+ header (refused by its magic), the PE32 header,
    // the rows and the raw section headers.
    long baseline = host.allocator.LiveBlocks();
    // With 0 to 3 allocations allowed, one of the four steps fails and so must the attach; 4 is
    // the first count that is enough.
    for (long allowed = 0; allowed < 5; ++allowed) {
        {
            // The limit covers only the construction and the attach; it is lifted before the
            // expectation runs. The inner braces destroy the handler before the live blocks are
            // counted, so blocks kept after a failure, or not freed after a success, show up as a
            // difference from the baseline.
            host.allocator.RefuseAfter(allowed);
            CPEHandler handler;
            bool attached = handler.Attach(object->Itf());
            host.allocator.RefuseAfter(-1);
            EXPECT_EQ(attached, allowed >= 4) << allowed;
        }
        EXPECT_EQ(host.allocator.LiveBlocks(), baseline) << allowed;
    }
}

// Adds an attached handler on the three-section image. In the file .text has raw data at
// 0x400-0x1C00, .data at 0x1C00-0x2600 and .rsrc at 0x2600-0x2C00; the header VirtualSizes are
// 0x1800, 0x900 and 0x500. The tests compare the edited bytes with the original or with a copy
// changed by hand.
class PEEditTest : public PEHandlerTest {
protected:
    void SetUp() override {
        spec = ThreeSectionSpec();
        original = BuildPE(spec);
        object = MakeObject(original);
        ASSERT_TRUE(handler.Attach(object->Itf()));
        table = PESectionTableOffset(spec);
    }
    // Refers to the live content, so a test that needs an earlier state has to copy it into a
    // vector before the next edit.
    const std::vector<uint8_t>& Now() { return object->Content(); }
    // Reads a header field from the file, not from the handler's rows. The field is a byte offset
    // within the 40-byte header: 8 VirtualSize, 16 SizeOfRawData, 20 PointerToRawData, 24 and 28
    // the relocation and line number pointers, 36 Characteristics.
    uint32_t HeaderField(int section, int field) { return Get32(Now(), table + 40 * section + field); }

    PEImageSpec spec;
    std::vector<uint8_t> original;
    ObjectPtr object;
    // Declared after the object it is attached to, so it is destroyed first.
    CPEHandler handler;
    uint32_t table = 0;
};

TEST_F(PEEditTest, WholeLastSectionIsRemoved) {
    // The fifth argument asks for the whole section, so offset, length and decrement stay zero.
    // The raw data goes, the section count drops, the header slot is zeroed and, through the last
    // argument, SizeOfImage is recomputed.
    ASSERT_TRUE(handler.RemoveSectionRange(2, 0, 0, 0, true, true));
    std::vector<uint8_t> expected(original.begin(), original.begin() + 0x2600);
    Put16(expected, spec.lfanew + 6, 2);
    // Directory entries are 8 bytes, so index 2, the resources, has its RVA at 16 and its size at
    // 20. It pointed into the removed section and is cleared in the file.
    Put32(expected, PEDirectoryOffset(spec) + 16, 0);  // resources lay inside
    Put32(expected, PEDirectoryOffset(spec) + 20, 0);
    std::fill(expected.begin() + table + 80, expected.begin() + table + 120, 0);
    Put32(expected, spec.lfanew + 80, 0x4000);  // 0x2000 + 0x1000 + headers 0x1000
    EXPECT_EQ(Now(), expected);
    EXPECT_EQ(handler.GetSectionCount(), 2u);
    EXPECT_EQ(handler.GetSizeOfImage(), 0x4000u);
    EXPECT_EQ(handler.GetDirectoryRVA(2), 0x4000u) << "cached directories stay";
}

TEST_F(PEEditTest, RangeOfAMiddleSectionMovesTheRestDown) {
    // Cutting 0x400 bytes takes the raw size from 0xA00 to 0x600, and the decrement takes
    // VirtualSize from 0x900 to 0x500. The raw pointer of .rsrc drops from 0x2600 to 0x2200, while
    // its RVA must stay, since code and data refer to it. The last argument is false, so comparing
    // the whole file also shows SizeOfImage untouched.
    ASSERT_TRUE(handler.RemoveSectionRange(1, 0x1E00, 0x400, 0x400, false, false));
    std::vector<uint8_t> expected(original.begin(), original.begin() + 0x2800);
    std::fill(expected.begin() + 0x1E00, expected.begin() + 0x2200, 0);
    std::copy(original.begin() + 0x2600, original.end(), expected.begin() + 0x2200);
    Put32(expected, table + 40 + 8, 0x500);
    Put32(expected, table + 40 + 16, 0x600);
    Put32(expected, table + 80 + 20, 0x2200);
    EXPECT_EQ(Now(), expected);
    EXPECT_EQ(handler.GetSectionRawOffset(2), 0x2200u);
    EXPECT_EQ(handler.GetSectionRawSize(1), 0x600u);
    EXPECT_EQ(handler.GetSectionVirtualSize(1), 0x500u);
}

TEST_F(PEEditTest, DefaultCutRunsToTheNextSection) {
    // From 0x1E00 to the next section at 0x2600, aligned down to 0x200: 0x800
    // bytes; VirtualSize loses what lies past the offset.
    ASSERT_TRUE(handler.RemoveSectionRange(1, 0x1E00, 0, 0, false, true));
    EXPECT_EQ(Now().size(), 0x2400u);
    EXPECT_TRUE(std::equal(original.begin() + 0x2600, original.end(), Now().begin() + 0x1E00));
    EXPECT_EQ(HeaderField(1, 8), 0x200u);
    EXPECT_EQ(HeaderField(1, 16), 0x200u);
    EXPECT_EQ(HeaderField(2, 20), 0x1E00u);
    // Each VirtualSize is rounded up to the section alignment: 0x1800 to 0x2000, and both 0x200
    // and 0x500 to 0x1000; with 0x1000 for the headers that is 0x5000 again.
    EXPECT_EQ(Get32(Now(), spec.lfanew + 80), 0x5000u) << "SizeOfImage recomputed from the file's sizes";

    // Only a virtual decrement: the size field alone changes.
    std::vector<uint8_t> before = Now();
    ASSERT_TRUE(handler.RemoveSectionRange(0, 0, 0, 0x100, false, false));
    // 0x1800 - 0x100; the file keeps its length because offset and length are both zero.
    Put32(before, table + 8, 0x1700);
    EXPECT_EQ(Now(), before);
}

TEST_F(PEEditTest, DecrementsOfTheLastSectionStartFromItsHeader) {
    // .rsrc's header holds VirtualSize 0x500; the table stretches it to
    // 0x1000 (SizeOfImage). A decrement lowers the header's value, and the
    // table shows what a reload of the edited file shows.
    struct {
        const char* what;
        uint32_t offset, length, decrement;
        bool fix;
        uint32_t virtualSize, rawSize, fileSize;
    } const cases[] = {
        {"decrement alone", 0, 0, 0x10, false, 0x4F0, 0x600, 0x2C00},
        {"cut with a decrement", 0x2800, 0x400, 0x100, false, 0x400, 0x200, 0x2800},
        {"cut without a decrement", 0x2800, 0x400, 0, false, 0x500, 0x200, 0x2800},
        {"default cut, SizeOfImage fixed", 0x2800, 0, 0, true, 0x200, 0x200, 0x2800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr edited = MakeObject(original);
        CPEHandler cut;
        ASSERT_TRUE(cut.Attach(edited->Itf()));
        ASSERT_EQ(cut.GetSectionVirtualSize(2), 0x1000u);
        ASSERT_TRUE(cut.RemoveSectionRange(2, c.offset, c.length, c.decrement, false, c.fix));
        EXPECT_EQ(Get32(edited->Content(), table + 80 + 8), c.virtualSize);
        EXPECT_EQ(Get32(edited->Content(), table + 80 + 16), c.rawSize);
        EXPECT_EQ(edited->Content().size(), c.fileSize);
        // The cut leaves SizeOfImage at 0x5000 in all four cases, even where it is recomputed, so
        // the table again stretches .rsrc from RVA 0x4000 to 0x1000 bytes. Without that stretch
        // after an edit, the value here and the one after Reload would differ.
        const uint32_t shown = cut.GetSectionVirtualSize(2);
        EXPECT_EQ(shown, 0x1000u);
        ASSERT_TRUE(cut.Reload());
        EXPECT_EQ(cut.GetSectionVirtualSize(2), shown);
        // A second decrement starts from the first one's result.
        ASSERT_TRUE(cut.RemoveSectionRange(2, 0, 0, 0x10, false, false));
        EXPECT_EQ(Get32(edited->Content(), table + 80 + 8), c.virtualSize - 0x10);
    }
}

TEST_F(PEEditTest, CutsOutsideTheSectionAreRefusedUntouched) {
    struct {
        const char* what;
        int32_t section;
        uint32_t offset, length;
    } cases[] = {
        {"offset before the section", 1, 0x1000, 0x100},
        {"length above the span", 1, 0x1C00, 0xB00},
        {"default cut from before the section", 1, 0x100, 0},
        {"section out of range", 3, 0x2600, 0x10},
        {"negative section", -1, 0x2600, 0x10},
    };
    // The handler is shared by all cases, which works only because a refused cut changes neither
    // the file nor the rows. .data spans 0xA00 bytes, so a length of 0xB00 from its start is too
    // long.
    for (auto& c : cases) {
        EXPECT_FALSE(handler.RemoveSectionRange(c.section, c.offset, c.length, 0, false, true)) << c.what;
        EXPECT_EQ(Now(), original) << c.what;
    }
    // A raw pointer past the end of the file.
    ASSERT_TRUE(handler.SetSectionCharacteristics(2, 0, false));
    // A copy, since the handler's own rows are not changed by WriteSectionHeader; the edited
    // pointer takes effect only after the Reload below.
    PESectionRecord row = *handler.GetSection(2);
    row.PointerToRawData = 0x10000;
    ASSERT_TRUE(handler.WriteSectionHeader(2, &row));
    ASSERT_TRUE(handler.Reload());
    std::vector<uint8_t> before = Now();
    // The cut lies well inside .data, but data of later sections has to move down, and .rsrc now
    // claims data at 0x10000, past the end of the file. One bad row therefore blocks cuts in the
    // sections before it too.
    EXPECT_FALSE(handler.RemoveSectionRange(1, 0x1C00, 0x10, 0, false, false));
    EXPECT_FALSE(handler.RemoveSectionRange(2, 0, 0, 0, true, false));
    EXPECT_EQ(Now(), before);
    // Raw data that begins inside the headers: cutting it would cut them.
    row.PointerToRawData = 0x100;
    ASSERT_TRUE(handler.WriteSectionHeader(2, &row));
    ASSERT_TRUE(handler.Reload());
    before = Now();
    // Three headers from 0x178 end at 0x1F0, so raw data at 0x100 overlaps the section table that
    // the edit itself has to update.
    EXPECT_FALSE(handler.RemoveSectionRange(2, 0, 0, 0, true, true));
    EXPECT_EQ(Now(), before);
}

TEST_F(PEEditTest, FailedMoveKeepsTheTail) {
    // 0x2800 lies in the raw data of .rsrc, which has to be read before it can move down. The file
    // may be shortened only after the whole move succeeded, otherwise the tail would be lost.
    object->RefuseReadAt(0x2800);
    EXPECT_FALSE(handler.RemoveSectionRange(1, 0x1E00, 0x400, 0, false, false));
    EXPECT_EQ(Now().size(), original.size()) << "not truncated";
    EXPECT_TRUE(std::equal(original.begin() + 0x2600, original.end(), Now().begin() + 0x2600));
    object->ClearFaults();
    // 0x2300 lies where the moved .rsrc data lands (0x2200-0x2800), so this time the read works
    // and the write stops partway.
    object->ShortWriteAt(0x2300);
    EXPECT_FALSE(handler.RemoveSectionRange(1, 0x1E00, 0x400, 0, false, false));
    EXPECT_EQ(Now().size(), original.size());
    object->ClearFaults();
    // The raw pointer field in the header of .rsrc. If it cannot be updated the call must answer
    // false, as the header would still name the old place of data that has moved.
    object->RefuseWriteAt(table + 80 + 20);
    EXPECT_FALSE(handler.RemoveSectionRange(1, 0x1E00, 0x400, 0, false, false)) << "raw pointer not written";
}

TEST_F(PEEditTest, HeaderWritesKeepRelocationFields) {
    // Starting from a copy of the row keeps the other fields as they are, so only the four bytes
    // of Characteristics may differ in the file.
    PESectionRecord row = *handler.GetSection(1);
    row.Characteristics = 0xE0000020;
    ASSERT_TRUE(handler.WriteSectionHeader(1, &row));
    std::vector<uint8_t> expected = original;
    Put32(expected, table + 40 + 36, 0xE0000020);
    EXPECT_EQ(Now(), expected);
    EXPECT_EQ(handler.GetSectionCharacteristics(1, true), 0xC0000040u) << "rows unchanged";

    // After a deletion, section 0 is the old section 1 with its own fields.
    ASSERT_TRUE(handler.DeleteSectionHeader(0));
    EXPECT_EQ(Get16(Now(), spec.lfanew + 6), 2u);
    EXPECT_EQ(std::vector<uint8_t>(Now().begin() + table, Now().begin() + table + 80),
              std::vector<uint8_t>(expected.begin() + table + 40, expected.begin() + table + 120));
    EXPECT_EQ(HeaderField(2, 0), 0u);
    row = *handler.GetSection(0);
    EXPECT_STREQ(reinterpret_cast<const char*>(row.Name), ".data");
    row.SizeOfRawData = 0x800;
    ASSERT_TRUE(handler.WriteSectionHeader(0, &row));
    // These pointers belonged to the old section 1. The handler has to shift its kept raw headers
    // together with the rows, or this write would put the old .text values into slot 0.
    EXPECT_EQ(HeaderField(0, 24), 0x11110001u);
    EXPECT_EQ(HeaderField(0, 28), 0x22220001u);
    EXPECT_EQ(HeaderField(0, 16), 0x800u);
    EXPECT_FALSE(handler.WriteSectionHeader(2, &row)) << "only two sections left";

    object->ShortWriteAt(table + 10);
    EXPECT_FALSE(handler.WriteSectionHeader(0, &row));
    object->ClearFaults();
    // The VirtualSize of the second remaining header. UpdateSizeOfImage takes the sizes from the
    // file and must fail rather than sum a partial set.
    object->RefuseReadAt(table + 40 + 8);
    EXPECT_FALSE(handler.UpdateSizeOfImage());
    EXPECT_FALSE(handler.DeleteSectionHeader(0)) << "the header move reads the next slot";
}

TEST_F(PEEditTest, ShortWritesAnswerFalse) {
    // Each short write stops inside a four-byte field: Characteristics covers 36-39 of header 1,
    // and SizeOfImage covers 80-83 from the PE signature. A partly written value has to count as a
    // failure.
    object->ShortWriteAt(table + 40 + 38);
    EXPECT_FALSE(handler.SetSectionCharacteristics(1, 1, true));
    object->ShortWriteAt(spec.lfanew + 82);
    EXPECT_FALSE(handler.UpdateSizeOfImage());
    EXPECT_EQ(handler.GetSizeOfImage(), 0x5000u) << "the copy follows only a written value";
    // AddressOfEntryPoint sits 16 bytes into the optional header, which starts 24 bytes after the
    // PE signature.
    object->RefuseWriteAt(spec.lfanew + 40);
    EXPECT_FALSE(handler.SetEntryPointRVA(0x2000));
}

}  // namespace

}  // namespace pe_handler_test
