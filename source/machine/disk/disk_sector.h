// One disk sector read and written by CHS address through the disk's
// FileBuffer, with the master boot record's partition entries and the tests
// that decide whether a sector is a plausible FAT or NTFS boot sector or a
// plausible partition table.
#pragma once

#include "machine/disk/chs_address.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class FileBuffer;

// The boot parameter fields of a boot sector (offsets 11 to 42).
struct BootParameters {
    u16 bytesPerSector;
    u8 sectorsPerCluster;
    u16 reservedSectors;
    u8 fatCount;
    u16 rootEntries;
    u16 totalSectors16;
    u8 media;
    u16 sectorsPerFat;
    u16 sectorsPerTrack;
    u16 heads;
    u32 hiddenSectors;
    u32 totalSectors32;
    u8 driveNumber;
    u8 reserved;
    u8 extendedSignature;
    u32 serialNumber;
};

const u32 kSectorBytes = 512;
const u32 kPartitionTableOffset = 446;
const u32 kPartitionEntrySize = 16;
const u8 kBootFlagActive = 0x80;

class Sector : public MemoryBase {
public:
    // Not read; HasError when the buffer could not be had.
    Sector(FileBuffer* file, u16 length);
    // Read at the address; HasError when the buffer could not be had or the
    // read failed.
    Sector(u16 cylinder, u16 head, u16 sector, FileBuffer* file, u16 length);
    Sector(const CHSAddress& address, FileBuffer* file, u16 length);
    ~Sector() override;
    Sector(const Sector&) = delete;
    Sector& operator=(const Sector&) = delete;

    bool HasError() const { return m_error; }
    u8* Data() { return m_buffer; }
    const u8* Data() const { return m_buffer; }
    u16 Length() const { return m_length; }
    const CHSAddress& Address() const { return m_address; }
    const CHSAddress& Geometry() const { return m_geometry; }
    const BootParameters& Parameters() const { return m_bpb; }

    // Reads the whole sector into `destination` (the buffer when none);
    // the address is recorded first.
    bool ReadAt(u16 cylinder, u16 head, u16 sector, u8* destination = nullptr);
    bool ReadAt(const CHSAddress& address) { return ReadAt(address.cylinder, address.head, address.sector); }
    // Writes the buffer at the address; the recorded address stays.
    bool WriteAt(u16 cylinder, u16 head, u16 sector);
    bool WriteAt(const CHSAddress& address) { return WriteAt(address.cylinder, address.head, address.sector); }

    void XorBytes(u8 key);

    // The 16 bytes of entry 0-3 (zeros for another index or without a
    // buffer holding the table).
    void GetPartitionEntry(u32 index, u8 out[16]) const;
    // The entry's 16 bytes as four little-endian words.
    void SetPartitionEntry(u32 index, u32 word0, u32 word1, u32 word2, u32 word3);
    // The first active entry's start or end address, unpacked.
    bool GetActivePartitionStart(CHSAddress* out) const;
    bool GetActivePartitionEnd(CHSAddress* out) const;

    void ParseBPB();
    bool IsFatBootSector(const CHSAddress& geometry);
    bool IsNtfsBootSector(const CHSAddress& geometry);
    // `base`: the linear number of the sector holding the table. With
    // `deep` each used entry's first sector is read and checked by type.
    bool ValidatePartitionTable(u32 base, bool deep);

private:
    bool HoldsTable() const { return m_buffer && m_length >= kSectorBytes; }
    bool GetActiveAddress(u32 at, CHSAddress* out) const;
    bool BootPreconditions();
    bool SameDiskShape(const CHSAddress& geometry) const;

    u8* m_buffer;
    bool m_error;
    FileBuffer* m_file;
    BootParameters m_bpb;
    CHSAddress m_geometry;
    CHSAddress m_address;
    u16 m_length;
};
