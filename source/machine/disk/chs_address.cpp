/*
 * Converts between cylinder/head/sector triples and linear sector numbers, and between the plain
 * and the BIOS-packed cylinder. A geometry holds the highest head, so head + 1 is the number of
 * heads in each formula.
 */
#include "machine/disk/chs_address.h"

void CHSAddress::UnpackBios() {
    // Must run before the mask below, which drops the two cylinder bits: cylinder 0x2C with sector
    // 0xC1 becomes cylinder 0x32C, sector 1.
    cylinder = static_cast<u16>(cylinder + (sector & 0xC0) * 4);
    sector &= 0x3F;
}

void CHSAddress::PackBios() {
    sector = static_cast<u16>(sector + ((cylinder >> 2) & 0xC0));
    cylinder &= 0xFF;
}

bool CHSAddress::FromLBA(u32 lba, const CHSAddress& geometry, CHSAddress* out) {
    CHSAddress result = {0, 0, 0};
    u32 perTrack = geometry.sector;
    bool known = perTrack != 0;
    if (known) {
        u32 heads = static_cast<u32>(geometry.head) + 1;
        result.sector = static_cast<u16>(lba % perTrack + 1);
        result.head = static_cast<u16>((lba / perTrack) % heads);
        result.cylinder = static_cast<u16>(lba / perTrack / heads);
    }
    if (out) *out = result;
    return known;
}

u32 CHSAddress::ToLBA(const CHSAddress& geometry) const {
    u32 heads = static_cast<u32>(geometry.head) + 1;
    // Inverse of FromLBA: with highest head 254 and 63 sectors per track, cylinder 1, head 0,
    // sector 1 gives 255 * 63 = 16065.
    u32 sum = (static_cast<u32>(cylinder) * heads + head) * geometry.sector + sector;
    return sum ? sum - 1 : 0;
}

u32 CHSAddress::TotalSectors(const CHSAddress& geometry) {
    u64 total = (static_cast<u64>(geometry.cylinder) + 1) * (static_cast<u64>(geometry.head) + 1) * geometry.sector;
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
}
