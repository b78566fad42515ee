// Disk addresses: linear numbers both ways on floppy and hard-disk
// geometries, the BIOS packing of the cylinder's high bits, and a geometry
// without sectors per track.
#include <gtest/gtest.h>

#include "machine/disk/chs_address.h"

namespace chs_address_test {

TEST(CHSAddressTest, LinearNumbersBothWays) {
    // A geometry holds the highest cylinder and head, both counted from 0, but the number of
    // sectors per track: floppy has 80 * 2 * 18 = 2880 sectors.
    const CHSAddress floppy = {79, 1, 18}, disk = {1023, 254, 63}, oneHead = {39, 0, 9};
    struct Case {
        CHSAddress geometry;
        u32 lba;
        CHSAddress address;
    } cases[] = {
        {floppy, 0, {0, 0, 1}},       {floppy, 17, {0, 0, 18}},     {floppy, 18, {0, 1, 1}},
        {floppy, 36, {1, 0, 1}},      {floppy, 2879, {79, 1, 18}},  {floppy, 2880, {80, 0, 1}},
        {disk, 63, {0, 1, 1}},        {disk, 16065, {1, 0, 1}},     {disk, 16450559, {1023, 254, 63}},
        {disk, 16450560, {1024, 0, 1}}, {oneHead, 9, {1, 0, 1}},   {oneHead, 359, {39, 0, 9}},
    };
    for (const Case& c : cases) {
        // No row expects 9/9/9, so an address that FromLBA leaves unwritten fails the comparison.
        CHSAddress got = {9, 9, 9};
        ASSERT_TRUE(CHSAddress::FromLBA(c.lba, c.geometry, &got)) << c.lba;
        EXPECT_TRUE(got == c.address) << c.lba << ": " << got.cylinder << "/" << got.head << "/" << got.sector;
        EXPECT_EQ(c.lba, c.address.ToLBA(c.geometry)) << c.lba;
    }
    // Sector 0 is no sector; at the disk's start it stays 0.
    EXPECT_EQ(0u, (CHSAddress{0, 0, 0}.ToLBA(floppy)));
    // (0 * 2 + 1) * 18 + 0 - 1 = 17, the last sector of the track before; at 0/0/0 the same sum
    // would drop below zero.
    EXPECT_EQ(17u, (CHSAddress{0, 1, 0}.ToLBA(floppy)));
    EXPECT_EQ(2880u, CHSAddress::TotalSectors(floppy));
    // 65536 * 65536 * 65535 does not fit in 32 bits: the count stops at the largest u32 instead of
    // wrapping.
    EXPECT_EQ(0xFFFFFFFFu, CHSAddress::TotalSectors(CHSAddress{0xFFFF, 0xFFFF, 0xFFFF}));
}

TEST(CHSAddressTest, NoSectorsPerTrackGivesNoAddress) {
    CHSAddress got = {5, 5, 5};
    // A failed conversion still writes its output: the 5s become zeros.
    EXPECT_FALSE(CHSAddress::FromLBA(100, CHSAddress{79, 1, 0}, &got));
    EXPECT_TRUE(got == (CHSAddress{0, 0, 0}));
    EXPECT_EQ(0u, CHSAddress::TotalSectors(CHSAddress{0, 0, 0}));
}

// Cylinder bits 8 and 9 move into bits 6 and 7 of the sector: 0x2AB with sector 17 packs to 0xAB
// and 0x80 | 0x11 = 0x91.
TEST(CHSAddressTest, BiosPacking) {
    struct Case {
        CHSAddress plain, packed;
    } cases[] = {
        {{0x3FF, 254, 63}, {0xFF, 254, 0xFF}},
        {{0x100, 0, 1}, {0x00, 0, 0x41}},
        {{0x2AB, 3, 17}, {0xAB, 3, 0x91}},
        {{12, 1, 9}, {12, 1, 9}},
    };
    for (const Case& c : cases) {
        CHSAddress a = c.plain;
        a.PackBios();
        EXPECT_TRUE(a == c.packed) << c.plain.cylinder;
        a.UnpackBios();
        EXPECT_TRUE(a == c.plain) << c.plain.cylinder;
    }
}

}  // namespace chs_address_test
