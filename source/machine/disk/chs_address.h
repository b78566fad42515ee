// A disk address by cylinder, head and sector (sectors count from 1), and the
// same record used as a disk geometry: highest cylinder, highest head and
// sectors per track.
#pragma once

#include "runtime/types.h"

struct CHSAddress {
    u16 cylinder;
    u16 head;
    u16 sector;

    // The BIOS form keeps cylinder bits 8-9 in bits 6-7 of the sector byte.
    void UnpackBios();
    void PackBios();

    // The address of linear sector `lba` on `geometry`; false (and zeros)
    // when the geometry has no sectors per track. The cylinder is not
    // bounded by the geometry.
    static bool FromLBA(u32 lba, const CHSAddress& geometry, CHSAddress* out);
    // The linear number of this address on `geometry`; sector 0 of cylinder
    // 0, head 0 gives 0 as well.
    u32 ToLBA(const CHSAddress& geometry) const;
    // Sectors of the whole geometry, at most 0xFFFFFFFF.
    static u32 TotalSectors(const CHSAddress& geometry);

    bool operator==(const CHSAddress& other) const {
        return cylinder == other.cylinder && head == other.head && sector == other.sector;
    }
};

static_assert(sizeof(CHSAddress) == 6, "CHSAddress layout");
