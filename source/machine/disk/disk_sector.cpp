/*
 * Holds one sector in an owned buffer, moves it between that buffer and the disk, and judges
 * whether its bytes form a believable boot sector or partition table. The constructor takes the
 * geometry from the file once, and the table check measures entries against that copy. The boot
 * sector tests fill m_bpb through BootPreconditions and then compare it with a geometry given by
 * the caller. A deep table check reads the first sectors of typed partitions into a second Sector
 * and runs the tests there. Edits to entries change the buffer only; WriteAt takes them to the
 * disk.
 */
#include "machine/disk/disk_sector.h"

#include <cstring>

#include "runtime/little_endian.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

const u16 kBootSignature = 0xAA55;
const u32 kSignatureOffset = 510;
// The top byte of the fourth entry's sector count.
const u32 kFourthCountTop = kPartitionTableOffset + 3 * kPartitionEntrySize + 15;
// A CHS field at its largest cylinder stands for "beyond CHS reach": only the
// entry's linear fields say where the partition lies.
const u16 kSaturatedCylinder = 1023;

CHSAddress GeometryOf(FileBuffer* file) {
    CHSAddress geometry = {0, 0, 0};
    if (file) file->GetDiskGeometry(&geometry.cylinder, &geometry.head, &geometry.sector);
    return geometry;
}

// Three bytes from headAt on are head, packed sector and low cylinder byte; headAt is 1 for an
// entry's start and 5 for its end.
CHSAddress EntryAddress(const u8* entry, u32 headAt) {
    CHSAddress address = {entry[headAt + 2], entry[headAt], entry[headAt + 1]};
    address.UnpackBios();
    return address;
}

bool IsPowerOfTwo(u32 value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

Sector::Sector(FileBuffer* file, u16 length)
    : m_buffer(nullptr), m_error(false), m_file(file), m_bpb(), m_geometry(GeometryOf(file)), m_address{0, 0, 0},
      m_length(length) {
    m_buffer = static_cast<u8*>(EngineAlloc(length ? length : 1));
    m_error = m_buffer == nullptr;
    if (m_buffer) memset(m_buffer, 0, length);
}

Sector::Sector(u16 cylinder, u16 head, u16 sector, FileBuffer* file, u16 length) : Sector(file, length) {
    if (!m_error && !ReadAt(cylinder, head, sector)) m_error = true;
}

Sector::Sector(const CHSAddress& address, FileBuffer* file, u16 length)
    : Sector(address.cylinder, address.head, address.sector, file, length) {}

Sector::~Sector() { EngineFree(m_buffer); }

bool Sector::ReadAt(u16 cylinder, u16 head, u16 sector, u8* destination) {
    // Recorded before anything can fail, so Address() names the last sector asked for even when
    // the read failed. ValidatePartitionTable compares against it to notice an entry that leads
    // back to its own table.
    m_address = CHSAddress{cylinder, head, sector};
    if (!destination) destination = m_buffer;
    if (!destination || !m_file) return false;
    if (!m_file->SelectSectorCHS(cylinder, head, sector)) return false;
    return m_file->Read(0, destination, m_length) == m_length;
}

bool Sector::WriteAt(u16 cylinder, u16 head, u16 sector) {
    if (!m_buffer || !m_file) return false;
    if (!m_file->SelectSectorCHS(cylinder, head, sector)) return false;
    return m_file->Write(0, m_buffer, m_length) == m_length;
}

void Sector::XorBytes(u8 key) {
    if (!m_buffer) return;
    for (u32 i = 0; i < m_length; ++i) m_buffer[i] ^= key;
}

void Sector::GetPartitionEntry(u32 index, u8 out[16]) const {
    if (index > 3 || !HoldsTable()) {
        memset(out, 0, kPartitionEntrySize);
        return;
    }
    memcpy(out, m_buffer + kPartitionTableOffset + index * kPartitionEntrySize, kPartitionEntrySize);
}

void Sector::SetPartitionEntry(u32 index, u32 word0, u32 word1, u32 word2, u32 word3) {
    if (index > 3 || !HoldsTable()) return;
    u8* entry = m_buffer + kPartitionTableOffset + index * kPartitionEntrySize;
    StoreLE32(entry, word0);
    StoreLE32(entry + 4, word1);
    StoreLE32(entry + 8, word2);
    StoreLE32(entry + 12, word3);
}

bool Sector::GetActiveAddress(u32 headAt, CHSAddress* out) const {
    if (!HoldsTable()) return false;
    for (u32 index = 0; index < 4; ++index) {
        const u8* entry = m_buffer + kPartitionTableOffset + index * kPartitionEntrySize;
        // The whole flag byte must be 0x80; the first match wins, and `out` stays untouched when
        // there is none.
        if (entry[0] != kBootFlagActive) continue;
        if (out) *out = EntryAddress(entry, headAt);
        return true;
    }
    return false;
}

bool Sector::GetActivePartitionStart(CHSAddress* out) const { return GetActiveAddress(1, out); }

bool Sector::GetActivePartitionEnd(CHSAddress* out) const { return GetActiveAddress(5, out); }

void Sector::ParseBPB() {
    // The fields reach offset 42; a shorter buffer leaves them zero.
    if (!m_buffer) return;
    // Cleared first so that values of an earlier parse do not survive in a buffer too short to
    // parse.
    m_bpb = BootParameters();
    if (m_length < 43) return;
    const u8* p = m_buffer;
    m_bpb.bytesPerSector = LoadLE16(p + 11);
    m_bpb.sectorsPerCluster = p[13];
    m_bpb.reservedSectors = LoadLE16(p + 14);
    m_bpb.fatCount = p[16];
    m_bpb.rootEntries = LoadLE16(p + 17);
    m_bpb.totalSectors16 = LoadLE16(p + 19);
    m_bpb.media = p[21];
    m_bpb.sectorsPerFat = LoadLE16(p + 22);
    m_bpb.sectorsPerTrack = LoadLE16(p + 24);
    m_bpb.heads = LoadLE16(p + 26);
    m_bpb.hiddenSectors = LoadLE32(p + 28);
    m_bpb.totalSectors32 = LoadLE32(p + 32);
    m_bpb.driveNumber = p[36];
    m_bpb.reserved = p[37];
    m_bpb.extendedSignature = p[38];
    m_bpb.serialNumber = LoadLE32(p + 39);
}

bool Sector::BootPreconditions() {
    if (!HoldsTable() || LoadLE16(m_buffer + kSignatureOffset) != kBootSignature) return false;
    // The jump must land inside the sector: 0xE9 goes to 3 + displacement, so 0x1FA reaches at
    // most 509, the last byte before the signature. 0xEB takes a signed byte, and below 0x80 means
    // forward only.
    bool jump = (m_buffer[0] == 0xE9 && LoadLE16(m_buffer + 1) <= 0x1FA) || (m_buffer[0] == 0xEB && m_buffer[1] < 0x80);
    if (!jump) return false;
    // Callers rely on this parse: they read m_bpb only after this method has returned true.
    ParseBPB();
    return IsPowerOfTwo(m_bpb.sectorsPerCluster);
}

bool Sector::SameDiskShape(const CHSAddress& geometry) const {
    return m_bpb.bytesPerSector == m_length && m_bpb.heads == static_cast<u32>(geometry.head) + 1 &&
           m_bpb.sectorsPerTrack == geometry.sector;
}

bool Sector::IsFatBootSector(const CHSAddress& geometry) {
    if (!BootPreconditions()) return false;
    if (m_bpb.fatCount > 16 || m_bpb.reservedSectors == 0) return false;
    u32 total = m_bpb.totalSectors32 > m_bpb.totalSectors16 ? m_bpb.totalSectors32 : m_bpb.totalSectors16;
    // FAT32 keeps 0 in the root entry count and the 16-bit FAT size, so only FAT12 and FAT16
    // layouts get past here.
    if (m_bpb.rootEntries == 0 || total == 0 || m_bpb.sectorsPerFat == 0 || m_bpb.media == 0) return false;
    // Fewest sectors a volume with FATs of this size should have. A root sector holds 16 entries
    // and a FAT sector 256 16-bit entries; one FAT sector is left out because the last may be
    // partly filled. With 2 FATs of 9 sectors, 224 root entries, 1 reserved sector and 1 sector
    // per cluster: 18 + 14 + 1 + 2048 = 2081, which a total of 2880 satisfies.
    u32 needed = static_cast<u32>(m_bpb.fatCount) * m_bpb.sectorsPerFat + m_bpb.rootEntries / 16u +
                 m_bpb.reservedSectors + m_bpb.sectorsPerCluster * (static_cast<u32>(m_bpb.sectorsPerFat) * 256u - 256u);
    if (total < needed) return false;
    return SameDiskShape(geometry);
}

bool Sector::IsNtfsBootSector(const CHSAddress& geometry) {
    if (!BootPreconditions()) return false;
    // NTFS leaves these FAT fields zero; one that is set rules it out.
    if (m_bpb.reservedSectors || m_bpb.fatCount || m_bpb.rootEntries || m_bpb.totalSectors16 ||
        m_bpb.totalSectors32 || m_bpb.sectorsPerFat || !m_bpb.media)
        return false;
    return SameDiskShape(geometry);
}

bool Sector::ValidatePartitionTable(u32 base, bool deep) {
    if (!HoldsTable() || LoadLE16(m_buffer + kSignatureOffset) != kBootSignature) return false;
    struct Entry {
        u8 bytes[16];
        u32 first;
        u32 count;
    } entries[4];
    for (u32 i = 0; i < 4; ++i) {
        memcpy(entries[i].bytes, m_buffer + kPartitionTableOffset + i * kPartitionEntrySize, kPartitionEntrySize);
        // The top count byte of the fourth entry is left out of the checks, so a stray value there
        // cannot make the overlap test fail.
        if (i == 3) entries[i].bytes[15] = 0;
        entries[i].first = LoadLE32(entries[i].bytes + 8);
        entries[i].count = LoadLE32(entries[i].bytes + 12);
    }
    u32 used = 0, active = 0;
    for (const Entry& entry : entries) {
        // Only 0 and 0x80 are valid flags, and unused entries are held to this too.
        if (entry.bytes[0] & ~kBootFlagActive) return false;
        if (entry.first == 0) continue;
        ++used;
        if (entry.bytes[0] == kBootFlagActive) ++active;
        u64 start = static_cast<u64>(base) + entry.first;
        CHSAddress startAddress = EntryAddress(entry.bytes, 1);
        // The CHS and linear starts must agree: with 63 sectors per track and base 0, head 1,
        // sector 1 of cylinder 0 matches first sector 63. The end is only required not to lie
        // before the start.
        if (startAddress.cylinder != kSaturatedCylinder && startAddress.ToLBA(m_geometry) != start) return false;
        CHSAddress endAddress = EntryAddress(entry.bytes, 5);
        if (endAddress.cylinder != kSaturatedCylinder && endAddress.ToLBA(m_geometry) < start) return false;
    }
    if (used == 0 || active > 1) return false;
    // By first sector, unused entries last.
    for (u32 i = 1; i < 4; ++i)
        for (u32 j = i; j > 0 && entries[j].first - 1u < entries[j - 1].first - 1u; --j) {
            // Subtracting 1 turns an unused 0 into 0xFFFFFFFF, the largest key: first sectors 0,
            // 2048, 0, 63 end up as 63, 2048, 0, 0.
            Entry swap = entries[j];
            entries[j] = entries[j - 1];
            entries[j - 1] = swap;
        }
    // Relies on the sort having put the used entries in front, so comparing neighbours is enough.
    // Touching is allowed: 63 + 1985 may meet a next start of 2048.
    for (u32 i = 0; i + 1 < used; ++i)
        if (static_cast<u64>(entries[i].first) + entries[i].count > entries[i + 1].first) return false;
    if (deep) {
        // A separate sector keeps this table's buffer and address intact while partitions are
        // read.
        Sector probe(m_file, static_cast<u16>(kSectorBytes));
        if (probe.HasError()) return false;
        for (u32 i = 0; i < used; ++i) {
            const Entry& entry = entries[i];
            u8 type = entry.bytes[4];
            if (type == 0) continue;
            u64 start = static_cast<u64>(base) + entry.first;
            CHSAddress at = EntryAddress(entry.bytes, 1);
            // A saturated CHS start cannot be used for reading, so the address is worked out from
            // the linear start; otherwise it has already been matched to it above.
            if (at.cylinder == kSaturatedCylinder &&
                (start > 0xFFFFFFFFull || !CHSAddress::FromLBA(static_cast<u32>(start), m_geometry, &at)))
                return false;
            if (!probe.ReadAt(at)) return false;
            switch (type) {
                case 1:
                case 4:
                case 6:
                    if (!probe.IsFatBootSector(m_geometry)) return false;
                    break;
                case 5:
                case 15:
                    if (at == m_address || start > 0xFFFFFFFFull) return false;
                    // The nested table is checked without `deep`, which ends the descent after one
                    // level even if tables point at each other.
                    if (!probe.ValidatePartitionTable(static_cast<u32>(start), false)) return false;
                    break;
                case 7:
                    if (!probe.IsFatBootSector(m_geometry) && !probe.IsNtfsBootSector(m_geometry)) return false;
                    break;
                default:
                    break;
            }
        }
    }
    // Reached only when every check passed; a rejected table leaves the buffer as it was.
    if (LoadLE32(m_buffer + kPartitionTableOffset + 3 * kPartitionEntrySize + 8) == 0) m_buffer[kFourthCountTop] = 0;
    return true;
}
