// The boot repair's master boot record repairs: a record a boot virus moved
// elsewhere on track 0 put back, the clean loader over a valid table, an
// active entry made from a FAT boot sector, and a whole new record around
// the first boot sector found on the disk.
#include <cstring>

#include "machine/disk/bp_repair.h"
#include "runtime/little_endian.h"

namespace {

const u32 kLoaderAreaEnd = kPartitionTableOffset;
const u32 kFourthCountTop = kPartitionTableOffset + 3 * kPartitionEntrySize + 15;
const u8 kTypeExtended = 5;
const u8 kTypeNtfs = 7;

// Linear number of an address on the largest CHS geometry (1023, 255, 63).
u64 BiosLinear(const CHSAddress& address) {
    return (static_cast<u64>(address.cylinder) * 256 + address.head) * 63 + address.sector - 1;
}

}  // namespace

bool BPRepair::RestoreSavedMbr() {
    Sector scratch(m_file, m_sectorSize);
    if (scratch.HasError()) return false;
    for (u32 i = 2; i <= m_geometry.sector; ++i) {
        // A sector that cannot be read is skipped rather than judged by what
        // the buffer held before.
        if (!scratch.ReadAt(0, 0, static_cast<u16>(i))) continue;
        if (!scratch.ValidatePartitionTable(0, true)) continue;
        if (!scratch.WriteAt(0, 0, 1)) return false;
        memset(scratch.Data(), 0, scratch.Length());
        scratch.WriteAt(0, 0, static_cast<u16>(i));
        return true;
    }
    return false;
}

bool BPRepair::RewriteMbrCode() {
    Sector record(m_file, m_sectorSize);
    if (record.HasError() || !record.ReadAt(0, 0, 1)) return false;
    u8* bytes = record.Data();
    memcpy(bytes, kStandardMbrLoader, kStandardMbrLoaderSize);
    memset(bytes + kStandardMbrLoaderSize, 0, kLoaderAreaEnd - kStandardMbrLoaderSize);
    bytes[kFourthCountTop] = 0;
    if (!record.ValidatePartitionTable(0, true)) return false;
    return record.WriteAt(0, 0, 1);
}

bool BPRepair::RebuildPartitionEntry() {
    Sector scratch(m_file, m_sectorSize);
    if (scratch.HasError() || !scratch.ReadAt(m_cursor) || !scratch.IsFatBootSector(m_geometry)) return false;
    BootParameters bpb = scratch.Parameters();
    u32 size = bpb.totalSectors16 ? bpb.totalSectors16 : bpb.totalSectors32;
    u8 type = FatPartitionType(bpb);
    u32 first = m_cursor.ToLBA(m_geometry);
    u64 last = static_cast<u64>(first) + size - 1;
    CHSAddress end;
    if (last > 0xFFFFFFFFull || !CHSAddress::FromLBA(static_cast<u32>(last), m_geometry, &end)) return false;
    if (!scratch.ReadAt(0, 0, 1)) return false;
    u32 index = 0;
    for (u32 i = 0; i < 4; ++i)
        if (scratch.Data()[kPartitionTableOffset + i * kPartitionEntrySize] == kBootFlagActive) {
            index = i;
            break;
        }
    scratch.SetPartitionEntry(index, kBootFlagActive | PackedEntryAddress(m_cursor) << 8,
                              type | PackedEntryAddress(end) << 8, first, size);
    return scratch.WriteAt(0, 0, 1);
}

bool BPRepair::RebuildMbr() {
    Sector scratch(m_file, m_sectorSize);
    if (scratch.HasError() || !scratch.ReadAt(0, 0, 1)) return false;
    if (scratch.ValidatePartitionTable(0, true)) return RewriteMbrCode();
    if (RestoreSavedMbr()) return true;

    // The first boot sector after track 0 of head 0, up to the disk's end.
    u8 type = 0;
    for (u32 n = CHSAddress{0, 1, 1}.ToLBA(m_geometry); n < m_totalSectors; ++n) {
        CHSAddress at;
        if (!CHSAddress::FromLBA(n, m_geometry, &at) || !scratch.ReadAt(at)) return false;
        if (scratch.IsFatBootSector(m_geometry)) {
            type = FatPartitionType(scratch.Parameters());
            break;
        }
        if (scratch.IsNtfsBootSector(m_geometry)) {
            type = kTypeNtfs;
            break;
        }
    }
    if (type == 0) return false;
    if (!scratch.WriteAt(0, 1, 1)) return false;

    const u8* boot = scratch.Data();
    u32 first = LoadLE16(boot + 24);
    u32 size;
    if (type == kTypeNtfs)
        size = LoadLE32(boot + 40);
    else
        size = LoadLE16(boot + 19) ? LoadLE16(boot + 19) : LoadLE32(boot + 32);
    u64 last = static_cast<u64>(first) + size - 1;
    CHSAddress end;
    if (size == 0 || last > 0xFFFFFFFFull || !CHSAddress::FromLBA(static_cast<u32>(last), m_geometry, &end))
        return false;
    u32 entries[4][4] = {};
    u32 endPacked = PackedEntryAddress(end);
    entries[0][0] = kBootFlagActive | (1u << 8) | (1u << 16);  // head 1, sector 1, cylinder 0
    entries[0][1] = type | endPacked << 8;
    entries[0][2] = first;
    entries[0][3] = size;

    // An extended table right after the volume, when the volume ends before
    // the disk does.
    CHSAddress stored = {static_cast<u16>(endPacked >> 16), static_cast<u16>(endPacked & 0xFF),
                         static_cast<u16>((endPacked >> 8) & 0xFF)};
    stored.UnpackBios();
    u64 next = last + (type == kTypeNtfs ? 2 : 1);
    CHSAddress nextAt;
    if (BiosLinear(stored) < BiosLinear(m_geometry) && next <= 0xFFFFFFFFull &&
        CHSAddress::FromLBA(static_cast<u32>(next), m_geometry, &nextAt) && scratch.ReadAt(nextAt)) {
        u64 extendedSize = static_cast<u64>(m_geometry.sector) + LoadLE32(scratch.Data() + 458);
        if (extendedSize <= 0xFFFFFFFFull && scratch.ValidatePartitionTable(static_cast<u32>(next), true)) {
            CHSAddress lastAddress = m_geometry;
            if (extendedSize > m_totalSectors) lastAddress.cylinder = 1023;
            entries[1][0] = PackedEntryAddress(nextAt) << 8;
            entries[1][1] = kTypeExtended | PackedEntryAddress(lastAddress) << 8;
            entries[1][2] = static_cast<u32>(next);
            entries[1][3] = static_cast<u32>(extendedSize);
        }
    }

    memset(scratch.Data(), 0, scratch.Length());
    memcpy(scratch.Data(), kStandardMbrLoader, kStandardMbrLoaderSize);
    for (u32 i = 0; i < 4; ++i) scratch.SetPartitionEntry(i, entries[i][0], entries[i][1], entries[i][2], entries[i][3]);
    scratch.Data()[510] = 0x55;
    scratch.Data()[511] = 0xAA;
    return scratch.WriteAt(0, 0, 1);
}
