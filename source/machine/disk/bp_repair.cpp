// The boot repair object: its tables, the cursor and the current sector,
// the locating steps, the floppy repairs and the active-partition growth.
// The master boot record repairs are in bp_repair_mbr.cpp.
#include "machine/disk/bp_repair.h"

#include <cstring>

#include "runtime/little_endian.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/cache/file_buffer.h"

// Repairs boot sectors by cylinder/head/sector addresses over a geometry that the constructor
// takes from the file or from a detected floppy format. The cursor methods move only m_cursor;
// ReadCurrent then fills m_current and sets m_loaded, without which the checks, XorSector,
// WriteCurrent and ExtendActivePartition refuse to work. The locating steps probe with a sector of
// their own, so ReadCurrent must follow them too. RestoreFloppyBootSector passes each candidate
// sector to TryRestoreBootSector and builds a new boot sector when no copy is found.
const FloppyFormat kFloppyFormatTable[kFloppyFormatRows] = {
    {79, 1, 36, 9, 15, 2, 4},  // 2.88 MB: 240 root entries
    {79, 1, 21, 3, 1, 4, 8},   // 1.68 MB: 16 root entries
    {79, 1, 18, 9, 14, 1, 3},  // 1.44 MB
    {79, 1, 15, 7, 14, 1, 1},  // 1.2 MB
    {79, 1, 9, 3, 7, 2, 2},    // 720 KB
    {39, 1, 9, 2, 7, 2, 0},    // 360 KB
    {39, 1, 8, 1, 7, 2, 5},    // 320 KB
    {39, 0, 9, 2, 4, 1, 6},    // 180 KB
    {39, 0, 8, 1, 4, 1, 7},    // 160 KB
    {0, 0, 0, 0, 0, 0, kNoFloppyFormat},
};

namespace {

// One BPB row: bytes per sector, sectors per cluster, reserved sectors,
// FATs, root entries, total, media, sectors per FAT, sectors per track,
// heads; little-endian as in the boot sector.
#define BPB_ROW(spc, root, total, media, fat, spt, heads)                                                     \
    {0x00, 0x02, spc, 0x01, 0x00, 0x02, (root) & 0xFF, (root) >> 8, (total) & 0xFF, (total) >> 8, media, fat, \
     0x00, spt, 0x00, heads, 0x00}

const u8 kFloppyLoader[] = {0x33, 0xC0, 0xFA, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x0E, 0x1F,
                            0x0E, 0x07, 0xFC, 0xBE, 0x57, 0x7C, 0xBB, 0x07, 0x00, 0xAC, 0x0A,
                            0xC0, 0x74, 0x06, 0xB4, 0x0E, 0xCD, 0x10, 0xEB, 0xF5, 0xEB, 0xFE};
// The loader is copied to offset 54 and the message starts at 87, so it must fill exactly 33
// bytes.
static_assert(sizeof(kFloppyLoader) == kFloppyMessageOffset - 54, "floppy loader size");

const u32 kDirectoryEntrySize = 32;
const u8 kDeletedEntry = 0xE5;
const u16 kBadCluster = 0xFF7;
const u32 kFatWindowSectors = 3;
const u32 kFatWindowEntries = 1024;

}  // namespace

// Indexed by FloppyFormat::bpbRow, so the row order must agree with the format table. The 1.44 MB
// format names row 3: 2880 sectors, which is 80 cylinders * 2 heads * 18 sectors, and 224 root
// entries, which fill its 14 root sectors.
const u8 kFloppyBpbTable[kFloppyBpbRows][kFloppyBpbSize] = {
    BPB_ROW(2, 112, 720, 0xFD, 2, 9, 2),   BPB_ROW(1, 224, 2400, 0xF9, 7, 15, 2),
    BPB_ROW(2, 112, 1440, 0xF9, 3, 9, 2),  BPB_ROW(1, 224, 2880, 0xF0, 9, 18, 2),
    BPB_ROW(2, 240, 5760, 0xF0, 9, 36, 2), BPB_ROW(2, 112, 640, 0xFF, 1, 8, 2),
    BPB_ROW(1, 64, 360, 0xFC, 2, 9, 1),    BPB_ROW(1, 64, 320, 0xFE, 1, 8, 1),
    BPB_ROW(4, 16, 3360, 0xF0, 3, 21, 2),
};

const CHSAddress kStandardBootPositions[3] = {{0, 1, 1}, {0, 0, 2}, {0, 0, 17}};

// A zero 16-bit total means that the size is in the 32-bit field, which gives type 6. Otherwise
// the 4085-cluster limit of FAT12 decides between 1 and 4: a 2880-sector volume with one reserved
// sector and two FATs of 9 leaves 2861, below 4085 * 1, so type 1. Multiplying the limit avoids
// dividing by a cluster size of zero.
u8 FatPartitionType(const BootParameters& bpb) {
    if (bpb.totalSectors16 == 0) return 6;
    i32 clusters = static_cast<i32>(bpb.totalSectors16) - static_cast<i32>(bpb.reservedSectors) -
                   static_cast<i32>(bpb.fatCount) * static_cast<i32>(bpb.sectorsPerFat);
    return clusters < 4085 * static_cast<i32>(bpb.sectorsPerCluster) ? 1 : 4;
}

BPRepair::BPRepair(FileBuffer* file)
    : m_sectorSize(static_cast<u16>(kSectorBytes)),
      m_totalSectors(0),
      m_geometry{0, 0, 0},
      m_format(kFloppyFormatTable[kFloppyFormatRows - 1]),
      m_cursor{0, 0, 1},
      m_current(file, static_cast<u16>(kSectorBytes)),
      m_loaded(false),
      m_file(file) {
    if (file) {
        file->GetDiskGeometry(&m_geometry.cylinder, &m_geometry.head, &m_geometry.sector);
        if (file->diskAccess && file->diskAccess->HasFlags(1)) DetectFloppyFormat(kFloppyFormatTable);
    }
    // Must come after the detection, which may replace the geometry.
    m_totalSectors = CHSAddress::TotalSectors(m_geometry);
}

// Gives head, sector and cylinder in bytes 0 to 2; callers shift the result left by 8 to make room
// for the boot flag or the type. Without the cap, cylinder 1024 would lose its top bit and read as
// 0.
u32 BPRepair::PackedEntryAddress(CHSAddress address) {
    if (address.cylinder > 1023) address.cylinder = 1023;
    address.PackBios();
    return static_cast<u32>(address.head & 0xFF) | static_cast<u32>(address.sector & 0xFF) << 8 |
           static_cast<u32>(address.cylinder & 0xFF) << 16;
}

// Tries to read the last sector of each format, then falls back to matching the boot parameters.
// Within a cylinder count the rows must run from the most sectors per track down: a 1.44 MB disk
// fails at sectors 36 and 21 and answers at 18, but would also answer at 9 if the 720 KB row came
// first.
void BPRepair::DetectFloppyFormat(const FloppyFormat* table) {
    if (!table) return;
    for (const FloppyFormat* row = table; row->bpbRow != kNoFloppyFormat; ++row) {
        if (!m_current.ReadAt(row->lastCylinder, row->lastHead, row->sectorsPerTrack)) continue;
        m_format = *row;
        m_geometry = CHSAddress{row->lastCylinder, row->lastHead, row->sectorsPerTrack};
        return;
    }
    if (!m_current.ReadAt(0, 0, 1)) return;
    m_current.ParseBPB();
    const BootParameters& bpb = m_current.Parameters();
    for (const FloppyFormat* row = table; row->bpbRow != kNoFloppyFormat; ++row) {
        u32 heads = static_cast<u32>(row->lastHead) + 1;
        if (heads != bpb.heads || row->sectorsPerTrack != bpb.sectorsPerTrack) continue;
        // Totals that leave out one track are accepted as well: 2880 or 2862 for 1.44 MB.
        u16 whole = static_cast<u16>((static_cast<u32>(row->lastCylinder) + 1) * heads * row->sectorsPerTrack);
        u16 lessOneTrack = static_cast<u16>(whole - row->sectorsPerTrack);
        if (bpb.totalSectors16 != whole && bpb.totalSectors16 != lessOneTrack) continue;
        m_format = *row;
        m_geometry = CHSAddress{row->lastCylinder, row->lastHead, row->sectorsPerTrack};
        return;
    }
}

bool BPRepair::CursorToFirst() {
    m_cursor = CHSAddress{0, 0, 1};
    return true;
}

bool BPRepair::CursorToLast() {
    m_cursor = m_geometry;
    return true;
}

// The geometry holds the last valid numbers, not counts, hence the inclusive comparisons; sectors
// start at 1. The cursor takes the address even when the result is false.
bool BPRepair::SetCursor(u16 cylinder, u16 head, u16 sector) {
    m_cursor = CHSAddress{cylinder, head, sector};
    return cylinder <= m_geometry.cylinder && head <= m_geometry.head && sector <= m_geometry.sector && sector != 0;
}

// Steps in linear numbers, so tracks and heads carry over: on an 18-sector track, one step from
// 0/0/18 leads to 0/1/1. The 64-bit sum keeps a large delta from wrapping, and a target off the
// disk leaves the cursor where it was.
bool BPRepair::MoveCursor(i32 delta) {
    i64 target = static_cast<i64>(m_cursor.ToLBA(m_geometry)) + delta;
    if (target < 0 || target >= static_cast<i64>(m_totalSectors)) return false;
    return CHSAddress::FromLBA(static_cast<u32>(target), m_geometry, &m_cursor);
}

bool BPRepair::ReadCurrent() {
    m_loaded = m_current.ReadAt(m_cursor);
    return m_loaded;
}

// Writes to where the cursor is now, not to where the sector was read; moving the cursor in
// between copies the sector.
bool BPRepair::WriteCurrent() { return m_loaded && m_current.WriteAt(m_cursor); }

bool BPRepair::IsValidBootSector() {
    return m_loaded && (m_current.IsFatBootSector(m_geometry) || m_current.IsNtfsBootSector(m_geometry));
}

bool BPRepair::IsValidPartitionTable() { return m_loaded && m_current.ValidatePartitionTable(0, true); }

// Changes the buffer only, so WriteCurrent must follow. Larger keys are refused because the cast
// would turn 0x141 into 0x41.
bool BPRepair::XorSector(u32 key) {
    if (!m_loaded || key > 255) return false;
    m_current.XorBytes(static_cast<u8>(key));
    return true;
}

// Prefers the start of the active partition in the master boot record; the standard positions
// serve when there is no usable table. The cursor stays put on failure.
bool BPRepair::LocateBootSector() {
    Sector probe(m_file, m_sectorSize);
    if (probe.HasError()) return false;
    CHSAddress start;
    if (probe.ReadAt(0, 0, 1) && probe.ValidatePartitionTable(0, false) && probe.GetActivePartitionStart(&start)) {
        m_cursor = start;
        return true;
    }
    for (const CHSAddress& at : kStandardBootPositions) {
        if (probe.ReadAt(at) && probe.IsFatBootSector(m_geometry)) {
            m_cursor = at;
            return true;
        }
    }
    return false;
}

bool BPRepair::LocateVolumeEnd() {
    Sector probe(m_file, m_sectorSize);
    if (probe.HasError()) return false;
    CHSAddress end;
    if (probe.ReadAt(0, 0, 1) && probe.ValidatePartitionTable(0, false) && probe.GetActivePartitionEnd(&end)) {
        m_cursor = end;
        return true;
    }
    for (const CHSAddress& at : kStandardBootPositions) {
        if (!probe.ReadAt(at) || !probe.IsFatBootSector(m_geometry)) continue;
        const BootParameters& bpb = probe.Parameters();
        u32 size = bpb.totalSectors16 ? bpb.totalSectors16 : bpb.totalSectors32;
        // A boot sector at linear 63 with 2000 sectors ends at 2062. The first FAT boot sector
        // found decides, even if its end cannot be expressed.
        u64 last = static_cast<u64>(at.ToLBA(m_geometry)) + size - 1;
        if (last > 0xFFFFFFFFull) return false;
        return CHSAddress::FromLBA(static_cast<u32>(last), m_geometry, &m_cursor);
    }
    return false;
}

// Needs room for a whole sector at the destination; a null one counts as success. Without a
// detected format the first BPB row is used.
bool BPRepair::BuildFloppyBootSector(u8* destination, const char* message) {
    if (!destination) return true;
    memset(destination, 0, kSectorBytes);
    static const u8 kHead[] = {0xEB, 0x34, 0x90, 'D', 'O', 'S', ' ', 'B', 'O', 'O', 'T'};
    memcpy(destination, kHead, sizeof(kHead));
    u32 row = m_format.bpbRow < kFloppyBpbRows ? m_format.bpbRow : 0;
    memcpy(destination + 11, kFloppyBpbTable[row], kFloppyBpbSize);
    destination[47] = 0x12;
    destination[52] = 0x01;
    memcpy(destination + 54, kFloppyLoader, sizeof(kFloppyLoader));
    // At most 422 characters fill offsets 87 to 508, so byte 509 stays zero and ends the message
    // before the signature.
    if (message)
        for (u32 i = 0; i < kFloppyMessageLimit && message[i]; ++i) destination[kFloppyMessageOffset + i] = message[i];
    destination[510] = 0x55;
    destination[511] = 0xAA;
    return true;
}

// *failed separates a read or write error from a sector that simply is no boot sector, so callers
// can stop on the first and go on after the second. It may be null.
bool BPRepair::TryRestoreBootSector(bool* failed, u32 linear, Sector& scratch, bool markDeleted) {
    CHSAddress at;
    bool read = CHSAddress::FromLBA(linear, m_geometry, &at) && scratch.ReadAt(at);
    if (failed) *failed = !read;
    if (!read) return false;
    if (!scratch.IsFatBootSector(m_geometry)) return false;
    bool written = scratch.WriteAt(0, 0, 1);
    if (failed) *failed = !written;
    if (!written) return false;
    // The old place is cleared only after the copy has reached 0/0/1, so a failed write does not
    // lose it.
    memset(scratch.Data(), 0, scratch.Length());
    // In a root directory a zero first byte would end the listing and hide later files, so all 16
    // entries are marked deleted instead.
    if (markDeleted)
        for (u32 offset = 0; offset < scratch.Length(); offset += kDirectoryEntrySize) scratch.Data()[offset] = kDeletedEntry;
    scratch.WriteAt(at);
    return true;
}

// Tries the sectors [first, end); a failed read or write ends the range.
bool BPRepair::TryRange(u32 first, u32 end, Sector& scratch, bool* found) {
    for (u32 n = first; n < end; ++n) {
        bool failed = false;
        if (TryRestoreBootSector(&failed, n, scratch, false)) {
            *found = true;
            return true;
        }
        if (failed) return false;
    }
    return true;
}

bool BPRepair::RestoreFromBadClusters(Sector& scratch, bool* found) {
    u32 fat = m_format.sectorsPerFat, root = m_format.rootDirectorySectors, perCluster = m_format.sectorsPerCluster;
    // The boot sector, two FATs and the root directory precede the data: 1 + 2 * 9 + 14 = 33 for
    // 1.44 MB.
    u32 data = root + 2 * fat + 1;
    if (perCluster == 0 || m_totalSectors <= data) return false;
    u16 clusters = static_cast<u16>((m_totalSectors - data) / perCluster);
    if (clusters <= 2) return false;
    u8 window[kFatWindowSectors * kSectorBytes];
    u32 loaded = ~0u;
    for (u32 k = 2; k < clusters; ++k) {
        u32 w = k / kFatWindowEntries;
        if (w != loaded) {
            // 1024 entries of 12 bits take 1536 bytes, exactly three sectors, so no entry
            // straddles two windows. The first FAT starts at linear 1.
            for (u32 i = 0; i < kFatWindowSectors; ++i) {
                CHSAddress at;
                if (!CHSAddress::FromLBA(1 + w * kFatWindowSectors + i, m_geometry, &at) ||
                    !scratch.ReadAt(at.cylinder, at.head, at.sector, window + i * kSectorBytes))
                    return false;
            }
            loaded = w;
        }
        // Two entries share three bytes: entry 5 starts at byte 7 and takes the upper 12 bits of
        // the pair, entry 4 at byte 6 the lower 12.
        u16 pair = LoadLE16(window + 3 * (k % kFatWindowEntries) / 2);
        u16 entry = (k & 1) ? static_cast<u16>(pair >> 4) : static_cast<u16>(pair & 0xFFF);
        if (entry != kBadCluster) continue;
        // Cluster numbers start at 2. On a 720 KB disk cluster 5 begins at 2 * 3 + 14 = 20.
        u32 first = perCluster * (k - 2) + data;
        for (u32 n = first; n < first + perCluster; ++n) {
            bool failed = false;
            if (TryRestoreBootSector(&failed, n, scratch, false)) {
                *found = true;
                return true;
            }
            // A truly bad cluster fails to read, so an error skips only this cluster, not the
            // search.
            if (failed) break;
        }
    }
    return false;
}

// Searches from the likeliest places to the rest of the disk. An error in the root directory or
// second FAT gives up without writing a new boot sector; errors in the later searches only end
// that search.
bool BPRepair::RestoreFloppyBootSector(const char* message) {
    if (m_format.bpbRow == kNoFloppyFormat) return false;
    Sector scratch(m_file, m_sectorSize);
    if (scratch.HasError()) return false;
    u32 root = m_format.rootDirectorySectors, fat = m_format.sectorsPerFat;
    bool found = false;
    // The root directory from its last sector down.
    for (u32 n = root + 2 * fat; n >= 2 * fat + 1 && n > 0; --n) {
        bool failed = false;
        if (TryRestoreBootSector(&failed, n, scratch, true)) return true;
        if (failed) return false;
    }
    // The second FAT.
    for (u32 n = fat + 1; n <= 2 * fat; ++n) {
        bool failed = false;
        if (TryRestoreBootSector(&failed, n, scratch, false)) return true;
        if (failed) return false;
    }
    RestoreFromBadClusters(scratch, &found);
    if (found) return true;
    // The middle tracks, and the last ones of an 80-track disk.
    TryRange(CHSAddress{39, 0, 1}.ToLBA(m_geometry), CHSAddress{41, 0, 1}.ToLBA(m_geometry), scratch, &found);
    if (found) return true;
    // Covers cylinders 79 and 80; the latter lies beyond the geometry, and a failure there just
    // ends the range.
    if (m_geometry.cylinder == 79) {
        TryRange(CHSAddress{79, 0, 1}.ToLBA(m_geometry), CHSAddress{81, 0, 1}.ToLBA(m_geometry), scratch, &found);
        if (found) return true;
    }
    BuildFloppyBootSector(scratch.Data(), message);
    return scratch.WriteAt(0, 0, 1);
}

// Adds six sectors to the volume and to each active entry. Only the table is written here: the
// boot sector changes in m_current, and WriteCurrent must store it.
bool BPRepair::ExtendActivePartition() {
    if (!m_loaded || !m_current.IsFatBootSector(m_geometry)) return false;
    const u32 kGrowth = 6;
    u8* boot = m_current.Data();
    u16 total16 = LoadLE16(boot + 19);
    u32 total32 = LoadLE32(boot + 32);
    // The 16-bit total counts when it is not zero, and may be at most 65529 to grow without
    // wrapping.
    if (total16 ? total16 > 0xFFFF - kGrowth : total32 > 0xFFFFFFFF - kGrowth) return false;
    Sector table(m_file, m_sectorSize);
    if (table.HasError() || !table.ReadAt(0, 0, 1)) return false;
    // Every active entry must be able to grow before anything changes.
    u8 entries[4][16];
    bool any = false;
    for (u32 i = 0; i < 4; ++i) {
        table.GetPartitionEntry(i, entries[i]);
        if (entries[i][0] != kBootFlagActive) continue;
        u64 end = static_cast<u64>(LoadLE32(entries[i] + 8)) + LoadLE32(entries[i] + 12) + kGrowth - 1;
        if (end > 0xFFFFFFFFull || m_geometry.sector == 0) return false;
        any = true;
    }
    if (total16)
        StoreLE16(boot + 19, static_cast<u16>(total16 + kGrowth));
    else
        StoreLE32(boot + 32, total32 + kGrowth);
    if (!any) return true;
    for (u32 i = 0; i < 4; ++i) {
        u8* entry = entries[i];
        if (entry[0] != kBootFlagActive) continue;
        u32 first = LoadLE32(entry + 8);
        u32 count = LoadLE32(entry + 12) + kGrowth;
        CHSAddress end;
        CHSAddress::FromLBA(first + count - 1, m_geometry, &end);
        u32 packed = PackedEntryAddress(end);
        // The first dword, with flag and start address, and the type byte are kept. An entry at 63
        // with 2000 sectors becomes 2006 long and ends at 2068.
        table.SetPartitionEntry(i, LoadLE32(entry), entry[4] | packed << 8, first, count);
    }
    return table.WriteAt(0, 0, 1);
}
