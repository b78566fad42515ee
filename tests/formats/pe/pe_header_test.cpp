// The PE header's field access in its three modes and the clearing of data
// directories in the file.
#include <gtest/gtest.h>

#include "formats/pe/pe_header.h"
#include "pe_image_builder.h"

namespace pe_header_test {

using namespace formattest;

namespace {

// The tests build small PE images in memory, open them through the PE32 or PE32+ header class and
// compare the answers with the bytes BuildPE put there. They write a field through one access mode
// and read it back through the others, which tells the header's own copy apart from the file.
// Faults set on the object then make single reads and writes fail. Clearing of directories is
// checked on the file's bytes, because the header's copy keeps its old values.
class PEHeaderTest : public ::testing::Test {
protected:
    testhost::CacheHost host;
};

TEST_F(PEHeaderTest, LayoutFollowsTheOptionalHeaderMagic) {
    struct Case {
        bool plus;
        uint16_t magic;
        bool plusLoads;
        uint64_t imageBase;  // as the PE32 layout reads it when PE32+ does not load
    } cases[] = {
        {true, 0x20B, true, 0x140000000ull},
        {false, 0x10B, false, 0x400000},
        {false, 0x107, false, 0x400000},
        {false, 0xFFFF, false, 0x400000},
    };
    for (const Case& c : cases) {
        PEImageSpec spec = ThreeSectionSpec();
        spec.plus = c.plus;
        spec.magic = c.magic;
        spec.imageBase = c.plus ? 0x140000000ull : 0x400000;
        ObjectPtr object = MakeObject(BuildPE(spec));
        // Of the four magics only 0x20B loads as PE32+. The PE32 class accepts all four, 0x20B
        // included, so it is asserted valid in each case and is the one queried when PE32+
        // refuses.
        CPE32PlusHeader plus(object->Itf(), spec.lfanew);
        CPE32Header pe32(object->Itf(), spec.lfanew);
        EXPECT_EQ(plus.IsValid(), c.plusLoads) << c.magic;
        ASSERT_TRUE(pe32.IsValid());
        CPEHeader& header = c.plusLoads ? static_cast<CPEHeader&>(plus) : pe32;
        EXPECT_EQ(header.GetField(PE_FIELD_IMAGE_BASE, PE_ACCESS_CACHED), c.imageBase);
        EXPECT_EQ(header.GetField(PE_FIELD_IMAGE_BASE, PE_ACCESS_OBJECT), c.imageBase);
        EXPECT_EQ(header.GetField(PE_FIELD_IMAGE_BASE, PE_ACCESS_CACHE), c.imageBase);
        EXPECT_EQ(header.GetField(PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_CACHED), 16u);
        // The bytes P, E, 0, 0 read as one little-endian number give 0x00004550.
        EXPECT_EQ(header.GetField(PE_FIELD_SIGNATURE, PE_ACCESS_CACHED), 0x4550u);
        EXPECT_EQ(header.GetField16(PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_CACHE), 3u);
        // GetDirectory returns the size first and the address second, the reverse of the file's
        // order: entry 2 is stored as 0x4000, 0x500 and comes back as 0x500, 0x4000. The sevens
        // show whether the array was written.
        u32 directory[2] = {7, 7};
        EXPECT_TRUE(header.GetDirectory(2, directory));
        EXPECT_EQ(directory[0], 0x500u);
        EXPECT_EQ(directory[1], 0x4000u);
        // Index 16 is one past the last directory. The refused call must leave the caller's array
        // alone, so the 7 has to survive.
        directory[0] = 7;
        EXPECT_FALSE(header.GetDirectory(16, directory));
        EXPECT_EQ(directory[0], 7u);
    }
}

TEST_F(PEHeaderTest, ModesAndIndexesOutsideTheTable) {
    PEImageSpec spec = ThreeSectionSpec();
    ObjectPtr object = MakeObject(BuildPE(spec));
    CPE32Header header(object->Itf(), spec.lfanew);
    ASSERT_TRUE(header.IsValid());
    // The fields are numbered 0 to 10 and the access modes are three, so index 11 and mode 3 each
    // lie just outside. Both read as 0, which a caller cannot tell from a field that holds 0.
    EXPECT_EQ(header.GetField(11, PE_ACCESS_CACHED), 0u);
    EXPECT_EQ(header.GetField(PE_FIELD_SIZE_OF_IMAGE, 3), 0u);
    u64 value = 0x9000;
    // PE_ACCESS_CACHE serves reads only; a write has to name the header's copy or the object.
    EXPECT_FALSE(header.SetField(&value, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHE));
    EXPECT_FALSE(header.SetField(&value, 11, PE_ACCESS_CACHED));

    // The copy and the file are written apart.
    EXPECT_TRUE(header.SetField(&value, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHED));
    // BuildPE derived this value: the last section ends at 0x4000 + 0x500 = 0x4500, and rounding
    // up to the alignment of 0x1000 gives 0x5000.
    EXPECT_EQ(header.GetField(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT), 0x5000u);
    EXPECT_TRUE(header.SetField32(0x7000, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT));
    EXPECT_EQ(header.GetField(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHED), 0x9000u);
    // A read through the cache must see the write just made to the object and not a page kept from
    // before it.
    EXPECT_EQ(header.GetField(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_CACHE), 0x7000u);
    EXPECT_EQ(Get32(object->Content(), spec.lfanew + 80), 0x7000u);
    EXPECT_TRUE(header.SetField16(2, PE_FIELD_NUMBER_OF_SECTIONS, PE_ACCESS_OBJECT));
    EXPECT_EQ(Get16(object->Content(), spec.lfanew + 6), 2u);
    EXPECT_EQ(Get16(object->Content(), spec.lfanew + 8), 0u) << "only two bytes written";

    // Failed or short transfers: 0 and false.
    object->RefuseReadAt(spec.lfanew + 80);
    EXPECT_EQ(header.GetField(PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT), 0u);
    // The field covers offsets 80 to 83 of the NT headers, so a fault at 82 falls in its middle. A
    // partly written field has to count as a failure.
    object->ShortWriteAt(spec.lfanew + 82);
    EXPECT_FALSE(header.SetField32(0x8000, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT));
    object->RefuseWriteAt(spec.lfanew + 40);
    EXPECT_FALSE(header.SetField32(0x8000, PE_FIELD_ADDRESS_OF_ENTRY_POINT, PE_ACCESS_OBJECT));
}

TEST_F(PEHeaderTest, HeaderCutByTheEndOfFileReadsZerosBeyond) {
    PEImageSpec spec;
    // With the NT headers at 4, file offset 60 holds both e_lfanew and SectionAlignment (4 + 56).
    // BuildPE writes the alignment last, so the header's place cannot be read from the file and is
    // passed in as 4.
    spec.lfanew = 4;
    spec.fileSize = 4 + 100;  // the data directories lie past the end
    std::vector<uint8_t> bytes = BuildPE(spec);
    ObjectPtr object = MakeObject(bytes);
    CPE32Header header(object->Itf(), 4);
    ASSERT_TRUE(header.IsValid());
    EXPECT_EQ(header.GetField(PE_FIELD_SECTION_ALIGNMENT, PE_ACCESS_CACHED), 0x1000u);
    EXPECT_EQ(header.GetField(PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_CACHED), 0u);
    EXPECT_EQ(header.GetField(PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_CACHE), 0u);
    // A field past the end is not written: the file does not grow.
    EXPECT_FALSE(header.SetField32(16, PE_FIELD_NUMBER_OF_RVA_AND_SIZES, PE_ACCESS_OBJECT));
    EXPECT_TRUE(header.SetField32(0x2000, PE_FIELD_SIZE_OF_IMAGE, PE_ACCESS_OBJECT));
    EXPECT_EQ(object->Content().size(), 104u);

    // A magic that cannot be read whole: not valid.
    bytes.resize(4 + 25);
    ObjectPtr cut = MakeObject(bytes);
    EXPECT_FALSE(CPE32Header(cut->Itf(), 4).IsValid());
    EXPECT_FALSE(CPE32Header(cut->Itf(), 1000).IsValid());
}

TEST_F(PEHeaderTest, ClearDirectoriesInRangeTouchesOnlyOverlaps) {
    PEImageSpec spec = ThreeSectionSpec();
    uint32_t directories[][2] = {
        {0x1000, 0x100},  // ends exactly at the range start: kept
        {0x2000, 0x10},   // starts exactly at the range end: kept
        {0x10F0, 0x20},   // reaches into the range: cleared
        {0x1FFF, 0x1},    // last byte of the range: cleared
        {0x1500, 0},      // empty but inside: cleared
    };
    // ThreeSectionSpec fills entries 1, 2 and 12; they are wiped so that the five entries below
    // are the only ones with content.
    for (int i = 0; i < 16; ++i) spec.directories[i][0] = spec.directories[i][1] = 0;
    for (int i = 0; i < 5; ++i) {
        spec.directories[i][0] = directories[i][0];
        spec.directories[i][1] = directories[i][1];
    }
    std::vector<uint8_t> original = BuildPE(spec);
    ObjectPtr object = MakeObject(original);
    CPE32Header header(object->Itf(), spec.lfanew);
    ASSERT_TRUE(header.IsValid());
    // The range includes its start and excludes its end, so 0x1100 belongs to it and 0x2000 does
    // not.
    ASSERT_TRUE(header.ClearDirectoriesInRange(0x1100, 0x2000));
    const std::vector<uint8_t>& now = object->Content();
    uint32_t at = PEDirectoryOffset(spec);
    EXPECT_EQ(Get32(now, at + 0), 0x1000u);
    EXPECT_EQ(Get32(now, at + 8), 0x2000u);
    EXPECT_EQ(Get32(now, at + 16), 0u);
    EXPECT_EQ(Get32(now, at + 20), 0u);
    EXPECT_EQ(Get32(now, at + 24), 0u);
    EXPECT_EQ(Get32(now, at + 28), 0u);
    EXPECT_EQ(Get32(now, at + 32), 0u) << "an empty directory inside the range counts as overlapping";
    u32 cached[2];
    header.GetDirectory(2, cached);
    EXPECT_EQ(cached[1], 0x10F0u) << "the cached copy stays";

    // Nothing overlapping: true, nothing written.
    object->RefuseWriteAt(at);
    EXPECT_TRUE(header.ClearDirectoriesInRange(0x9000, 0xA000));
    EXPECT_FALSE(header.ClearDirectoriesInRange(0x1000, 0x1001)) << "refused write";
    object->ClearFaults();
    // Offset 8 is the second entry, so the failure comes after the first entry's position and
    // still has to fail the whole call.
    object->RefuseReadAt(at + 8);
    EXPECT_FALSE(header.ClearDirectoriesInRange(0, 0xFFFFFFFF)) << "refused read";
}

TEST_F(PEHeaderTest, ClearDirectoriesReadsAtMostSixteen) {
    PEImageSpec spec = ThreeSectionSpec();
    // Forty entries of 8 bytes would take 320 bytes, but the array has room for 128. Trusting the
    // count would run on through the section table, which starts right behind it.
    spec.rvaCount = 40;
    for (int i = 0; i < 16; ++i) {
        spec.directories[i][0] = 0x1000 + 0x10 * i;
        spec.directories[i][1] = 0x10;
    }
    std::vector<uint8_t> original = BuildPE(spec);
    ObjectPtr object = MakeObject(original);
    CPE32Header header(object->Itf(), spec.lfanew);
    ASSERT_TRUE(header.ClearDirectoriesInRange(0, 0xFFFFFFFF));
    uint32_t at = PEDirectoryOffset(spec);
    std::vector<uint8_t> expected = original;
    std::fill(expected.begin() + at, expected.begin() + at + 128, 0);
    EXPECT_EQ(object->Content(), expected) << "the section table after the directories is untouched";

    // No directories at all: nothing to do.
    Put32(object->Content(), spec.lfanew + 116, 0);
    object->RefuseWriteAt(at);
    EXPECT_TRUE(header.ClearDirectoriesInRange(0, 0xFFFFFFFF));
}

}  // namespace

}  // namespace pe_header_test
