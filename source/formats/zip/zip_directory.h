// One ZIP central directory: found from the end record (or right after the
// local headers), read record by record, kept in directory order and by
// absolute local-header offset. The archive base (bytes prepended to the
// archive, as in self-extracting files) is worked out when the recorded
// directory offset does not hold the directory.
//
// A record is held as its local offset alone (with the place of every 16th
// record in the directory): a few bytes a record. Its entry is parsed from
// the archive when it is asked for, and kept from then on; records no caller
// asks for cost no entry.
#pragma once

#include "formats/zip/zip_records.h"
#include "runtime/memory/checked_array.h"

class VirtualFile;

// Searches [start, start + range) of the archive for a 4-byte signature, the
// first hit forward or the last one backward; true with its offset.
bool ZipFindSignature(CFileCache* cache, IScanObject* archive, u64 start, u64 range, u32 signature, bool backward,
                      u64* hit);

// A temporary copy of [offset, offset + length) of the archive, read past its
// cache; null when it cannot be made.
VirtualFile* ZipCopyRange(EngineContext* context, IScanObject* archive, u64 offset, u64 length);

class CZCDHandler : public MemoryBase {
public:
    enum Zip64State : u32 { ZIP64_PRESENT = 0, ZIP64_ABSENT = 1, ZIP64_UNDECIDED = 2 };

    CZCDHandler(CZIPHandler* handler, EngineContext* context, bool lenient);
    ~CZCDHandler() override;
    CZCDHandler(const CZCDHandler&) = delete;
    CZCDHandler& operator=(const CZCDHandler&) = delete;

    // From the end record, allowing `trailingLimit` bytes after it and its
    // comment; derived: the start comes from the end record's position. An
    // end record whose directory is not where it puts it, or with more
    // bytes after it, gives way to an earlier one in reach whose directory
    // is (the one that ends the archive, then up to 64 found by the
    // backward search, from the last back); with none, it stands.
    bool OpenFromEnd(IScanObject* archive, CFileCache* cache, u64 trailingLimit, bool derived);
    // A directory found at `position` after the local headers.
    bool OpenAfterLocals(IScanObject* archive, CFileCache* cache, u64 position);

    // The next record not removed, its entry made; null at the end.
    CCDEntry* NextRecord();
    // The same without making the entry: the record's index and its entry
    // record, whose name (not zero-terminated) stays until the next call
    // into the directory. False at the end.
    bool NextRecordInfo(u32* index, ZIPEntryInfo* info);
    // The pass ended because a record read at open could not be read again
    // (a failed read or no memory), not at the directory's end.
    bool ReadFailed() const { return m_readFailed != 0; }
    void Restart() {
        m_iterator = 0;
        m_iteratorKnown = 0;
        m_readFailed = 0;
    }
    // The entry of a record, made the first time it is asked for and kept
    // while the directory lives; null when it cannot be read or made.
    CCDEntry* RecordAt(u32 index);
    u64 RecordOffset(u32 index) const { return m_offsets[index]; }
    CCDEntry* FindRecord(u64 offset);
    // The entry record of the record at offset (name null) without making
    // its entry; false when there is none.
    bool FindRecordInfo(u64 offset, ZIPEntryInfo* info);
    // Lowest local-header offset named, 0 when none.
    u64 FirstLocalOffset() const;
    u64 LastLocalOffset() const;
    u64 NextLocalOffsetAfter(u64 offset) const;
    // False when the record cannot be marked (no memory); nothing changed.
    bool RemoveRecord(u64 offset);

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
    u32 RecordCount() const { return m_offsets.Count(); }
    u64 EndRecordEntries() const { return m_zip64State == ZIP64_PRESENT ? m_z64TotalEntries : m_totalEntries; }

private:
    // Every how many records the place of one is kept.
    static const u32 kCheckpointEvery = 16;
    static const u32 kNone = 0xFFFFFFFFu;

    // A record whose entry was made, with the bytes it takes in the archive.
    struct Made {
        u32 index;
        u32 rawSize;
        CCDEntry* entry;
    };

    bool FindEndRecord(u64 limit, u64* position);
    bool ReadEndRecord(u64 position);
    bool CheckZip64(u64 position);
    bool ReadLocator(u64 position);
    bool ReadZip64End(u64 position);
    // The Zip64 end record the locator at `locatorPosition` points to, or,
    // when the archive was moved, the one before the locator whose size
    // field ends it there.
    bool FindZip64End(u64 locatorPosition);
    bool ComputeStart(u64 recordPosition, u64 recordedOffset, u64 size, bool derived);
    // Reads the end record at `end` and the Zip64 records it names and
    // places the directory (start and base); `recordPosition` is where its
    // records should end. False when they cannot be read or placed.
    bool PlaceDirectory(u64 end, bool derived, u64* recordPosition);
    // The directory of Zip64 records that stand before an end record at
    // `end` whose fields do not mark them (as writers that stream an
    // archive leave them), placed from the Zip64 end record; false, with
    // nothing kept, when no directory record stands where they put it.
    bool PlaceUnmarkedZip64(u64 end, bool derived, u64* recordPosition);
    // An end record before `end`, in reach of `limit` trailing bytes, whose
    // directory is where it puts it, placed as PlaceDirectory does; `tries`
    // end records at most, from the last back.
    bool PlaceEarlierDirectory(u64 end, u64 limit, bool derived, u32 tries, u64* recordPosition);
    bool IsCentralAt(u64 position);
    void ReadRecords(u64 start, bool hasEnd, u64 expectedEnd);
    // Orders the records by offset, the first record of an offset kept and
    // removed ones left out; a directory already in that order needs no
    // index of its own.
    bool BuildMap();
    u32 MapCount() const { return m_inOrder ? m_offsets.Count() : m_order.Count(); }
    u32 MapIndex(u32 at) const { return m_inOrder ? at : m_order[at]; }
    u64 MapOffset(u32 at) const { return m_offsets[MapIndex(at)]; }
    // First place in the map whose offset is not below (or, `above`, is
    // above) offset.
    u32 MapBound(u64 offset, bool above) const;
    // The record at exactly this offset in the map, kNone when none.
    u32 FindIndex(u64 offset) const;
    void ApplyBase();
    bool ReadExact(u64 offset, u8* buffer, u32 count);
    void ForgetRecords();
    bool WriteZip64End(u64 position);
    bool WriteLocator(u64 position);
    bool WriteEndRecord(u64 position);

    // Per-record marks: removed, and absent (removed and no longer in the
    // archive, dropped by a rewrite).
    static bool TestBit(const TCheckedArray<u32>& bits, u32 index) {
        return (index >> 5) < bits.Count() && ((bits[index >> 5] >> (index & 31)) & 1) != 0;
    }
    bool IsRemovedAt(u32 index) const { return TestBit(m_removed, index); }
    bool IsAbsentAt(u32 index) const { return TestBit(m_absent, index); }
    bool SetRemovedAt(u32 index, bool removed);
    Made* FindMade(u32 index);
    u32 MadePlace(u32 index) const;
    // Where a record starts, from the directory start; false when the
    // records before it cannot be read.
    bool RecordPosition(u32 index, u64* position);
    // The bytes a record takes, from its fixed part at `position`.
    bool RawSizeAt(u64 position, u64* size);
    bool RawSize(u32 index, u64* size);
    // The rewrite's layout becomes the directory's: the places of the
    // records, their sizes, and the removed records gone from the archive.
    void CommitLayout();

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
    // Absolute local-header offset of each record, in directory order.
    TCheckedArray<u64> m_offsets;
    // Place of every kCheckpointEvery-th record, from the directory start.
    TCheckedArray<u64> m_checkpoints;
    // Record indexes by offset; unused while m_inOrder.
    TCheckedArray<u32> m_order;
    u8 m_inOrder;
    TCheckedArray<u32> m_removed;
    TCheckedArray<u32> m_absent;
    u32 m_removedCount;
    // The records whose entries were made, by index; the entries and their
    // pieces live in the pool.
    TCheckedArray<Made> m_made;
    ZipBlockPool m_pool;
    // Bytes of the records in the archive, and of the removed ones among them.
    u64 m_layoutBytes;
    u64 m_removedBytes;
    // A rewrite not yet kept: its record places and bytes.
    TCheckedArray<u64> m_pendingCheckpoints;
    u64 m_pendingBytes;
    u8 m_pending;
    // The stretch of the archive records are read from, and the view of the
    // record last read.
    ZipReadWindow m_window;
    ZipCentralView m_view;
    // The last place worked out (lookups in offset order walk on from it).
    u32 m_seekIndex;
    u64 m_seekPosition;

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
    u32 m_iterator;
    u64 m_iteratorPosition;
    u8 m_iteratorKnown;
    u8 m_readFailed;
    u8 m_damaged, m_lenient, m_inconsistent;
    u8* m_extensible;  // Zip64 end record data after its fixed part
    u64 m_extensibleLength;
    u8* m_comment;
    u8 m_trailersLoaded;
    u8 m_changing;
    EndState m_savedEnd;
};
