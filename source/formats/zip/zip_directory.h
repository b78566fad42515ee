// One ZIP central directory: found from the end record (or right after the
// local headers), read record by record, kept in directory order and by
// absolute local-header offset. The archive base (bytes prepended to the
// archive, as in self-extracting files) is worked out when the recorded
// directory offset does not hold the directory.
#pragma once

#include "formats/zip/zip_records.h"
#include "runtime/memory/checked_array.h"

// Searches [start, start + range) of the archive for a 4-byte signature, the
// first hit forward or the last one backward; true with its offset.
bool ZipFindSignature(CFileCache* cache, IScanObject* archive, u64 start, u64 range, u32 signature, bool backward,
                      u64* hit);

class CZCDHandler : public MemoryBase {
public:
    enum Zip64State : u32 { ZIP64_PRESENT = 0, ZIP64_ABSENT = 1, ZIP64_UNDECIDED = 2 };

    CZCDHandler(CZIPHandler* handler, EngineContext* context, bool lenient);
    ~CZCDHandler() override;
    CZCDHandler(const CZCDHandler&) = delete;
    CZCDHandler& operator=(const CZCDHandler&) = delete;

    // From the end record, allowing `trailingLimit` bytes after it and its
    // comment; derived: the start comes from the end record's position.
    bool OpenFromEnd(IScanObject* archive, CFileCache* cache, u64 trailingLimit, bool derived);
    // A directory found at `position` after the local headers.
    bool OpenAfterLocals(IScanObject* archive, CFileCache* cache, u64 position);

    CCDEntry* NextRecord();
    void Restart() { m_iterator = 0; }
    CCDEntry* FindRecord(u64 offset) const;
    // Lowest local-header offset named, 0 when none.
    u64 FirstLocalOffset() const;
    u64 LastLocalOffset() const;
    u64 NextLocalOffsetAfter(u64 offset) const;
    void RemoveRecord(u64 offset);

    // Rewriting. Shift moves the directory and every record above offset by
    // delta; LoadTrailers copies the Zip64 extensible data and the comment
    // (once); WriteDirectory writes the records and the end records at the
    // directory start.
    void Shift(u64 offset, i64 delta);
    bool LoadTrailers();
    bool WriteDirectory();

    // Undo of one replacement: Begin before any change, then End (keep the
    // changes) or Undo, which also moves back the records that Shift moved
    // (those above offset, or at it too after a removal) and restores a
    // removed record.
    void BeginChange();
    void EndChange();
    void UndoChange(u64 offset, i64 delta, CCDEntry* removed);

    u64 GetStart() const { return m_start; }
    u64 Base() const { return m_base; }
    bool IsDamaged() const { return m_damaged != 0; }
    bool IsInconsistent() const { return m_inconsistent != 0; }
    bool HasZip64() const { return m_zip64State == ZIP64_PRESENT; }
    u64 TotalSize() const;
    u32 RecordCount() const { return m_records.Count(); }
    u64 EndRecordEntries() const { return m_zip64State == ZIP64_PRESENT ? m_z64TotalEntries : m_totalEntries; }

private:
    struct MapSlot {
        u64 offset;
        CCDEntry* record;
    };

    bool FindEndRecord(u64 limit, u64* position);
    bool ReadEndRecord(u64 position);
    bool CheckZip64(u64 position);
    bool ReadLocator(u64 position);
    bool ReadZip64End(u64 position);
    // The Zip64 end record the locator at `locatorPosition` points to, or the
    // one right before the locator when the archive was moved.
    bool FindZip64End(u64 locatorPosition);
    bool ComputeStart(u64 recordPosition, u64 recordedOffset, u64 size, bool derived);
    void ReadRecords(u64 start, bool hasEnd, u64 expectedEnd);
    // Builds the map from the list: sorted by offset, the first record of an
    // offset kept.
    bool BuildMap();
    void ApplyBase();
    bool ReadExact(u64 offset, u8* buffer, u32 count);
    void ForgetRecords();
    bool WriteZip64End(u64 position);
    bool WriteLocator(u64 position);
    bool WriteEndRecord(u64 position);

    // The end records' fields and the positions that a rewrite changes.
    struct EndState {
        u32 zip64State;
        u64 z64Size;
        u16 z64VersionMadeBy, z64VersionNeeded;
        u32 z64Disk, z64DirectoryDisk;
        u64 z64DiskEntries, z64TotalEntries, z64DirectorySize, z64DirectoryOffset;
        u32 locatorDisk;
        u64 locatorOffset;
        u32 locatorTotalDisks;
        u16 disk, directoryDisk, diskEntries, totalEntries;
        u32 directorySize, directoryOffset;
        u64 endPosition, start;
    };
    EndState GetEndState() const;
    void SetEndState(const EndState& state);

    CZIPHandler* m_handler;
    EngineContext* m_context;
    u32 m_zip64State;
    IScanObject* m_archive;
    CFileCache* m_cache;
    TCheckedArray<CCDEntry*> m_records;
    // Where the records and their pieces live.
    ZipBlockPool m_pool;
    TCheckedArray<MapSlot> m_map;

    u64 m_z64Size;
    u16 m_z64VersionMadeBy, m_z64VersionNeeded;
    u32 m_z64Disk, m_z64DirectoryDisk;
    u64 m_z64DiskEntries, m_z64TotalEntries, m_z64DirectorySize, m_z64DirectoryOffset;

    u32 m_locatorDisk;
    u64 m_locatorOffset;
    u32 m_locatorTotalDisks;

    u16 m_disk, m_directoryDisk, m_diskEntries, m_totalEntries;
    u32 m_directorySize, m_directoryOffset;
    u16 m_commentLength;
    u64 m_endPosition;

    u64 m_start;
    u64 m_base;
    u64 m_recordBytes;
    u32 m_iterator;
    u8 m_damaged, m_lenient, m_inconsistent;
    u8* m_extensible;  // Zip64 end record data after its fixed part
    u64 m_extensibleLength;
    u8* m_comment;
    u8 m_trailersLoaded;
    u8 m_changing;
    EndState m_savedEnd;
};
