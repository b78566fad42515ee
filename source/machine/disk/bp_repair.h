// The repair object for disks: a cursor over the disk's sectors, the sector
// under it, and the whole repairs of boot sectors and partition tables of
// floppies and hard disks.
#pragma once

#include "machine/disk/chs_address.h"
#include "machine/disk/disk_sector.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class FileBuffer;

// A floppy format probed by its last sector.
struct FloppyFormat {
    u16 lastCylinder;
    u16 lastHead;
    u16 sectorsPerTrack;
    u16 sectorsPerFat;
    u16 rootDirectorySectors;
    u16 sectorsPerCluster;
    u32 bpbRow;
};

static_assert(sizeof(FloppyFormat) == 16, "FloppyFormat layout");

const u32 kNoFloppyFormat = 100;
const u32 kFloppyFormatRows = 10;  // the last row ends the table
const u32 kFloppyBpbRows = 9;
const u32 kFloppyBpbSize = 17;     // boot-sector offsets 11 to 27
const u32 kStandardMbrLoaderSize = 218;
const u32 kFloppyMessageOffset = 87;
const u32 kFloppyMessageLimit = 422;

extern const FloppyFormat kFloppyFormatTable[kFloppyFormatRows];
extern const u8 kFloppyBpbTable[kFloppyBpbRows][kFloppyBpbSize];
extern const CHSAddress kStandardBootPositions[3];
extern const u8 kStandardMbrLoader[kStandardMbrLoaderSize];

// The partition type of a FAT volume from its boot parameters.
u8 FatPartitionType(const BootParameters& bpb);

class BPRepair : public MemoryBase {
public:
    explicit BPRepair(FileBuffer* file);
    ~BPRepair() override {}
    BPRepair(const BPRepair&) = delete;
    BPRepair& operator=(const BPRepair&) = delete;

    // Cursor.
    bool CursorToFirst();
    bool CursorToLast();
    bool SetCursor(u16 cylinder, u16 head, u16 sector);
    bool MoveCursor(i32 delta);

    // The sector under the cursor.
    bool ReadCurrent();
    bool WriteCurrent();
    bool IsValidBootSector();
    bool IsValidPartitionTable();
    bool XorSector(u32 key);

    // Moving the cursor to the boot sector or to the volume's last sector.
    bool LocateBootSector();
    bool LocateVolumeEnd();

    // Repairs.
    bool RestoreSavedMbr();
    bool ExtendActivePartition();
    bool RestoreFloppyBootSector(const char* message);
    bool BuildFloppyBootSector(u8* destination, const char* message);
    bool TryRestoreBootSector(bool* failed, u32 linear, Sector& scratch, bool markDeleted);
    bool RewriteMbrCode();
    bool RebuildPartitionEntry();
    bool RebuildMbr();
    void DetectFloppyFormat(const FloppyFormat* table);

    const CHSAddress& Cursor() const { return m_cursor; }
    const CHSAddress& Geometry() const { return m_geometry; }
    u32 TotalSectors() const { return m_totalSectors; }
    u32 FloppyBpbRow() const { return m_format.bpbRow; }
    const FloppyFormat& Format() const { return m_format; }
    bool IsLoaded() const { return m_loaded; }
    Sector& Current() { return m_current; }

private:
    // The restore searches; *found when a copy was restored.
    bool TryRange(u32 first, u32 end, Sector& scratch, bool* found);
    bool RestoreFromBadClusters(Sector& scratch, bool* found);
    // The entry form of an address: cylinders past CHS reach saturate at
    // 1023, then the BIOS packing.
    static u32 PackedEntryAddress(CHSAddress address);

    u16 m_sectorSize;
    u32 m_totalSectors;
    CHSAddress m_geometry;
    FloppyFormat m_format;
    CHSAddress m_cursor;
    Sector m_current;
    bool m_loaded;
    FileBuffer* m_file;
};
