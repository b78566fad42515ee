/*
 * Reads a ZIP central directory into a compact list of local-header offsets and rewrites it after
 * members change. Opening finds the end record, from the back or by walking on behind the
 * directory, works out m_start and m_base, and lets ReadRecords fill m_offsets and m_checkpoints;
 * a full CCDEntry is made in m_pool when asked for. A record keeps its index across rewrites,
 * while BuildMap orders the live ones by offset for lookup. A change that may be undone starts
 * with BeginChange, before Shift and WriteDirectory, and finishes with EndChange or UndoChange.
 */
#include "formats/zip/zip_directory.h"

#include <algorithm>
#include <cstring>

#include "formats/zip/zip_handler.h"
#include "scanaccess/objects/virtual_file.h"

namespace {

const u32 kSearchPiece = 65536;
const u32 kDirectoryPiece = 65536;
// Records a directory makes room for before it reads them.
const u64 kReserveBound = 1u << 20;
// End records the backward search looks at, when the last one's directory
// is not there.
const u32 kEarlierEndRecords = 64;
// Extensible data a Zip64 end record may carry where the locator misses it.
const u64 kZip64DataSearched = 65536;

// Reads four bytes at p, so the caller must have that many there.
bool IsSignatureAt(const u8* p, u32 signature) { return ZipU32(p) == signature; }

// The bytes of a central record, from its fixed part.
u64 CentralRecordSize(const u8* fixed) {
    // The lengths of name, extra field and comment stand at 28, 30 and 32: with 10, 20 and 5 a
    // record takes 46 + 35 = 81 bytes. The largest takes 46 + 3 * 65535 = 196651, more than the
    // write buffer in WriteDirectory holds.
    return ZIP_CENTRAL_FIXED + static_cast<u64>(ZipU16(fixed + 28)) + ZipU16(fixed + 30) + ZipU16(fixed + 32);
}

}  // namespace

// Looks for a signature lying wholly inside the range, cut to the archive's size, and gives its
// absolute position in hit. Forward the lowest match wins, backward the highest. False stands for
// no match, a range under four bytes, a failed allocation or a failed read alike, and leaves hit
// unchanged.
bool ZipFindSignature(CFileCache* cache, IScanObject* archive, u64 start, u64 range, u32 signature, bool backward,
                      u64* hit) {
    if (range < 4) return false;
    u64 end = start + range;
    if (end < start) end = ~0ull;
    u64 size = ZipArchiveSize(archive);
    if (end > size) end = size;
    if (start >= end || end - start < 4) return false;
    u8* buffer = static_cast<u8*>(EngineAlloc(kSearchPiece));
    if (!buffer) return false;
    bool found = false;
    // Pieces overlap by three bytes so that no signature falls between two.
    if (!backward) {
        u64 at = start;
        while (!found && end - at >= 4) {
            u64 piece = end - at < kSearchPiece ? end - at : kSearchPiece;
            u64 got = 0;
            if (!ZipReadAt(cache, archive, at, buffer, piece, &got) || got < 4) break;
            for (u64 i = 0; i + 4 <= got; ++i) {
                // The byte test spares most four-byte compares. It also means that a signature
                // whose lowest byte is not 0x50 is not found here.
                if (buffer[i] == 0x50 && IsSignatureAt(buffer + i, signature)) {
                    *hit = at + i;
                    found = true;
                    break;
                }
            }
            if (got < piece) break;
            // A full piece from 0 tests the starts 0 to 65532; the next piece begins at 65533, the
            // first one untested.
            at += got - 3;
        }
    } else {
        u64 top = end;
        while (!found && top - start >= 4) {
            u64 piece = top - start < kSearchPiece ? top - start : kSearchPiece;
            u64 from = top - piece;
            u64 got = 0;
            // Going backward, a short read is a failure: it would leave a gap just below top,
            // where the nearest match may be.
            if (!ZipReadAt(cache, archive, from, buffer, piece, &got) || got != piece) break;
            // Runs i from piece - 4 down to 0. The decrement sits in the test because i is
            // unsigned and cannot drop below 0 to end the loop.
            for (u64 i = piece - 4 + 1; i-- > 0;) {
                if (buffer[i] == 0x50 && IsSignatureAt(buffer + i, signature)) {
                    *hit = from + i;
                    found = true;
                    break;
                }
            }
            if (from == start) break;
            top = from + 3;
        }
    }
    EngineFree(buffer);
    return found;
}

// The caller owns the copy and deletes it. A length of 0 gives an empty copy; a failed or short
// read or write gives null.
VirtualFile* ZipCopyRange(EngineContext* context, IScanObject* archive, u64 offset, u64 length) {
    VirtualFile* copy = VirtualFile::CreateSized(context, length, 0);
    if (!copy) return nullptr;
    const u32 piece = 0x8000;
    u8* buffer = static_cast<u8*>(EngineAlloc(piece));
    bool ok = buffer && !copy->GetError()->IsSet() && copy->OpenWrite() && copy->SetSize(0);
    for (u64 at = 0; ok && at < length;) {
        u64 n = length - at < piece ? length - at : piece;
        u64 got = 0;
        if (!archive->Read(offset + at, buffer, n, &got) || got != n || !ZipWriteAt(copy, at, buffer, n)) ok = false;
        at += n;
    }
    EngineFree(buffer);
    if (!ok) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// ---------------------------------------------------------------------------

CZCDHandler::CZCDHandler(CZIPHandler* handler, EngineContext* context, bool lenient)
    : m_handler(handler), m_context(context), m_zip64State(ZIP64_UNDECIDED), m_archive(nullptr), m_cache(nullptr),
      m_inOrder(1), m_removedCount(0), m_layoutBytes(0), m_removedBytes(0), m_pendingBytes(0), m_pending(0),
      m_window(kDirectoryPiece), m_seekIndex(kNone), m_seekPosition(0), m_z64Size(0), m_z64VersionMadeBy(0),
      m_z64VersionNeeded(0), m_z64Disk(0), m_z64DirectoryDisk(0), m_z64DiskEntries(0), m_z64TotalEntries(0),
      m_z64DirectorySize(0), m_z64DirectoryOffset(0), m_locatorDisk(0), m_locatorOffset(0), m_locatorTotalDisks(0),
      m_disk(0), m_directoryDisk(0), m_diskEntries(0), m_totalEntries(0), m_directorySize(0), m_directoryOffset(0),
      m_commentLength(0), m_endPosition(0), m_start(0), m_base(0), m_iterator(0), m_iteratorPosition(0),
      m_iteratorKnown(0), m_readFailed(0), m_damaged(0), m_lenient(lenient ? 1 : 0), m_inconsistent(0),
      m_extensible(nullptr), m_extensibleLength(0), m_comment(nullptr), m_trailersLoaded(0), m_changing(0) {
    memset(&m_savedEnd, 0, sizeof(m_savedEnd));
}

CZCDHandler::~CZCDHandler() {
    ForgetRecords();
    EngineFree(m_extensible);
    EngineFree(m_comment);
}

void CZCDHandler::ForgetRecords() {
    // The entries live in memory of m_pool, so they are destroyed before Release gives that memory
    // up.
    for (u32 i = 0; i < m_made.Count(); ++i) m_made[i].entry->Destroy();
    m_made.Free();
    m_offsets.Free();
    m_checkpoints.Free();
    m_order.Free();
    m_removed.Free();
    m_absent.Free();
    m_pendingCheckpoints.Free();
    m_removedCount = 0;
    m_inOrder = 1;
    m_pending = 0;
    m_iterator = 0;
    m_iteratorKnown = 0;
    m_readFailed = 0;
    // A leftover seek place would send RecordPosition into a directory no longer held.
    m_seekIndex = kNone;
    m_pool.Release();
}

// Treats a short read as a failure, so after true the whole buffer can be used.
bool CZCDHandler::ReadExact(u64 offset, u8* buffer, u32 count) {
    u64 got = 0;
    return ZipReadAt(m_cache, m_archive, offset, buffer, count, &got) && got == count;
}

// Opens an archive by its end record, accepting up to trailingLimit bytes behind that record's
// comment. With derived set, the directory's start is worked out from its size without trying the
// recorded offset.
bool CZCDHandler::OpenFromEnd(IScanObject* archive, CFileCache* cache, u64 trailingLimit, bool derived) {
    m_archive = archive;
    m_cache = cache;
    m_window.Bind(cache, archive);
    u64 end = ~0ull;
    // A record found too far from the archive's end still sets end, with inReach false, so the
    // earlier ones get their chance. No readable record leaves end at ~0.
    const bool inReach = FindEndRecord(trailingLimit, &end);
    if (end == ~0ull) return false;
    // A stray end record after the archive, or one in its comment, names no
    // directory: the archive's own end record comes before it. Up to 64 end
    // records the backward search finds are looked at, the last one among
    // them when none ends the archive.
    const bool endsArchive = end == ZipArchiveSize(m_archive) - ZIP_END_FIXED;
    u64 recordPosition = 0;
    // Three attempts, strictest first: the last end record if its directory starts with a central
    // record, an earlier one on the same terms, then the last one without that demand. The third
    // opens an empty archive, whose directory has no record to find. It calls PlaceDirectory anew
    // because the search has overwritten the fields.
    if (!(inReach && PlaceDirectory(end, derived, &recordPosition) && IsCentralAt(m_start)) &&
        !PlaceEarlierDirectory(end, trailingLimit, derived, endsArchive ? kEarlierEndRecords : kEarlierEndRecords - 1,
                               &recordPosition) &&
        !(inReach && PlaceDirectory(end, derived, &recordPosition)))
        return false;
    // ReadRecords stores the offsets as recorded and ApplyBase adds m_base to them, so it must
    // follow, and run once.
    ReadRecords(m_start, true, recordPosition);
    ApplyBase();
    Restart();
    return true;
}

// Sets m_start and m_base from the end record at end and the Zip64 records it names.
// recordPosition receives the place where the directory should stop: the Zip64 end record if one
// is used, otherwise the end record.
bool CZCDHandler::PlaceDirectory(u64 end, bool derived, u64* recordPosition) {
    // Nothing read of another end record carries over.
    m_zip64State = ZIP64_UNDECIDED;
    m_damaged = 0;
    if (!ReadEndRecord(end)) return false;
    *recordPosition = end;
    u64 recordedOffset = m_directoryOffset;
    u64 size = m_directorySize;
    if (m_zip64State == ZIP64_PRESENT) {
        if (!ReadLocator(end - ZIP_LOCATOR_SIZE) || !FindZip64End(end - ZIP_LOCATOR_SIZE)) return false;
        *recordPosition = m_locatorOffset;
        recordedOffset = m_z64DirectoryOffset;
        size = m_z64DirectorySize;
    }
    const bool placed = ComputeStart(*recordPosition, recordedOffset, size, derived);
    if ((placed && IsCentralAt(m_start)) || m_zip64State == ZIP64_PRESENT) return placed;
    if (PlaceUnmarkedZip64(end, derived, recordPosition)) return true;
    // The attempt above may have left its own m_start and m_base behind; this brings back those of
    // the plain end record.
    return placed && ComputeStart(*recordPosition, recordedOffset, size, derived);
}

// Tries a Zip64 locator in front of an end record that has no all-ones marker. It is believed when
// the directory it leads to starts with a central record.
bool CZCDHandler::PlaceUnmarkedZip64(u64 end, bool derived, u64* recordPosition) {
    u8 head[4];
    // 76 is the 56 bytes of a Zip64 end record plus the 20 of its locator.
    if (end <= 76 || !ReadExact(end - ZIP_LOCATOR_SIZE, head, 4) || !IsSignatureAt(head, ZIP_SIG_LOCATOR))
        return false;
    const u8 damaged = m_damaged;
    if (ReadLocator(end - ZIP_LOCATOR_SIZE) && FindZip64End(end - ZIP_LOCATOR_SIZE) &&
        ComputeStart(m_locatorOffset, m_z64DirectoryOffset, m_z64DirectorySize, derived) && IsCentralAt(m_start)) {
        m_zip64State = ZIP64_PRESENT;
        *recordPosition = m_locatorOffset;
        return true;
    }
    // ReadZip64End may have set m_damaged for a record now rejected; left set, it would make
    // WriteDirectory refuse.
    m_damaged = damaged;
    return false;
}

// Goes back over up to tries earlier end records and takes the first that leads to a central
// record and ends within limit bytes of the archive's end.
bool CZCDHandler::PlaceEarlierDirectory(u64 end, u64 limit, bool derived, u32 tries, u64* recordPosition) {
    const u64 size = ZipArchiveSize(m_archive);
    if (size < 18 || end > size - 18) return false;
    // 65539 is the longest comment, 65535, plus the signature's 4 bytes. A size of 100000 and a
    // limit of 0 give low = 99982 - 65539 = 34443, just where an end record with the longest
    // comment starts: 100000 - 22 - 65535.
    u64 span = limit + 65539;
    if (span < limit) span = ~0ull;
    const u64 range = size - 18 < span ? size - 18 : span;
    const u64 low = size - 18 - range;
    // Each search ends right before the last end record found.
    for (u32 tried = 0; tried < tries && end > low; ++tried) {
        u64 hit = 0;
        // The range stops at end + 3, so the last signature it can hold starts at end - 1 and the
        // record just rejected is not found again.
        if (!ZipFindSignature(m_cache, m_archive, low, end + 3 - low, ZIP_SIG_END, true, &hit)) return false;
        end = hit;
        // m_commentLength belongs to this hit once PlaceDirectory has read it, so the distance is
        // tested after that call.
        if (PlaceDirectory(hit, derived, recordPosition) && size - hit - ZIP_END_FIXED - m_commentLength <= limit &&
            IsCentralAt(m_start))
            return true;
    }
    return false;
}

bool CZCDHandler::IsCentralAt(u64 position) {
    u8 head[4];
    return ReadExact(position, head, 4) && IsSignatureAt(head, ZIP_SIG_CENTRAL);
}

// Finds the last end record. position is set even when the answer is false because more than limit
// bytes follow the record; OpenFromEnd relies on that.
bool CZCDHandler::FindEndRecord(u64 limit, u64* position) {
    u64 size = ZipArchiveSize(m_archive);
    if (size <= 21) return false;
    u8 head[4];
    // Without a comment the end record is the archive's last 22 bytes, so one read settles that
    // case before a search.
    if (ReadExact(size - ZIP_END_FIXED, head, 4) && IsSignatureAt(head, ZIP_SIG_END)) {
        *position = size - ZIP_END_FIXED;
        return ReadEndRecord(*position);
    }
    u64 span = limit + 65539;
    if (span < limit) span = ~0ull;
    u64 range = size - 18 < span ? size - 18 : span;
    u64 hit = 0;
    // The search stops 18 bytes before the archive's end, so a signature found has room for its
    // whole record, 4 + 18 = 22 bytes.
    if (!ZipFindSignature(m_cache, m_archive, size - 18 - range, range, ZIP_SIG_END, true, &hit)) return false;
    if (!ReadEndRecord(hit)) return false;
    *position = hit;
    return size - hit - ZIP_END_FIXED - m_commentLength <= limit;
}

bool CZCDHandler::ReadEndRecord(u64 position) {
    u8 record[ZIP_END_FIXED];
    if (!ReadExact(position, record, sizeof(record)) || !IsSignatureAt(record, ZIP_SIG_END)) return false;
    m_disk = ZipU16(record + 4);
    m_directoryDisk = ZipU16(record + 6);
    m_diskEntries = ZipU16(record + 8);
    m_totalEntries = ZipU16(record + 10);
    m_directorySize = ZipU32(record + 12);
    m_directoryOffset = ZipU32(record + 16);
    m_commentLength = ZipU16(record + 20);
    u64 size = ZipArchiveSize(m_archive);
    u64 remains = size > position + ZIP_END_FIXED ? size - position - ZIP_END_FIXED : 0;
    // A comment cut off by the archive's end counts as long as what is there: a stated 100 with 28
    // bytes left becomes 28. LoadTrailers and TotalSize go by this value.
    if (m_commentLength > remains) m_commentLength = static_cast<u16>(remains);
    m_endPosition = position;
    CheckZip64(position);
    return true;
}

bool CZCDHandler::CheckZip64(u64 position) {
    // A settled state is returned without another look, which is why PlaceDirectory sets it back
    // to undecided for a new end record.
    if (m_zip64State != ZIP64_UNDECIDED) return m_zip64State == ZIP64_PRESENT;
    m_zip64State = ZIP64_ABSENT;
    // One field of all ones is a hint, since 65535 can also be a true count; the locator right
    // before the end record decides.
    bool allOnes = m_disk == 0xFFFF || m_directoryDisk == 0xFFFF || m_diskEntries == 0xFFFF ||
                   m_totalEntries == 0xFFFF || m_directorySize == 0xFFFFFFFF || m_directoryOffset == 0xFFFFFFFF;
    if (!allOnes || position <= 76) return false;
    u8 head[4];
    if (!ReadExact(position - ZIP_LOCATOR_SIZE, head, 4) || !IsSignatureAt(head, ZIP_SIG_LOCATOR)) return false;
    m_zip64State = ZIP64_PRESENT;
    return true;
}

// The fields are stored even when more than one disk makes the answer false.
bool CZCDHandler::ReadLocator(u64 position) {
    u8 record[ZIP_LOCATOR_SIZE];
    if (!ReadExact(position, record, sizeof(record)) || !IsSignatureAt(record, ZIP_SIG_LOCATOR)) return false;
    m_locatorDisk = ZipU32(record + 4);
    m_locatorOffset = ZipU64(record + 8);
    m_locatorTotalDisks = ZipU32(record + 16);
    // Some writers leave the total at 0 in an archive of one disk; only a
    // count above 1 names a spanned archive, which is not read.
    return m_locatorTotalDisks <= 1;
}

bool CZCDHandler::FindZip64End(u64 locatorPosition) {
    if (ReadZip64End(m_locatorOffset)) return true;
    // Data put before an archive whose writer did not know of it leaves the
    // locator's offset short by that much. The record is then the one whose
    // size field ends it where the locator starts (its extensible data in
    // between), looked for over as much data before it; the locator's offset
    // is taken to be the record's own position from here on.
    if (locatorPosition < ZIP_ZIP64_END_FIXED) return false;
    const u64 last = locatorPosition - ZIP_ZIP64_END_FIXED;
    if (last <= m_locatorOffset) return false;
    u64 from = last - (last < kZip64DataSearched ? last : kZip64DataSearched);
    if (from <= m_locatorOffset) from = m_locatorOffset + 1;
    const u32 span = static_cast<u32>(locatorPosition - from);
    u8* area = static_cast<u8*>(EngineAlloc(span));
    if (!area) return false;
    u64 position = 0;
    bool found = false;
    if (ReadExact(from, area, span)) {
        // Say 1000 bytes were put in front: the locator at 6056 names 5000, but the record is at
        // 6000. last is then 6000 and from 5001, and the first place tested is 5001 + 999 = 6000.
        // Its size field of 44 equals 6056 - 6000 - 12, so it is taken.
        for (u32 at = static_cast<u32>(last - from) + 1; at-- > 0 && !found;) {
            if (area[at] != 0x50 || !IsSignatureAt(area + at, ZIP_SIG_ZIP64_END)) continue;
            // The size field leaves out the record's first 12 bytes, the signature and the field
            // itself; without extensible data it says 44.
            const u64 field = ZipU64(area + at + 4);
            position = from + at;
            found = field >= ZIP_ZIP64_END_FIXED - 12 && field == locatorPosition - position - 12;
        }
    }
    EngineFree(area);
    if (!found || !ReadZip64End(position)) return false;
    m_locatorOffset = position;
    return true;
}

bool CZCDHandler::ReadZip64End(u64 position) {
    u8 record[ZIP_ZIP64_END_FIXED];
    if (!ReadExact(position, record, sizeof(record)) || !IsSignatureAt(record, ZIP_SIG_ZIP64_END)) return false;
    m_z64Size = ZipU64(record + 4);
    m_z64VersionMadeBy = ZipU16(record + 12);
    m_z64VersionNeeded = ZipU16(record + 14);
    m_z64Disk = ZipU32(record + 16);
    m_z64DirectoryDisk = ZipU32(record + 20);
    m_z64DiskEntries = ZipU64(record + 24);
    m_z64TotalEntries = ZipU64(record + 32);
    m_z64DirectorySize = ZipU64(record + 40);
    m_z64DirectoryOffset = ZipU64(record + 48);
    u64 size = ZipArchiveSize(m_archive);
    u64 remaining = size > position + ZIP_ZIP64_END_FIXED ? size - position - ZIP_ZIP64_END_FIXED : 0;
    // Extensible data running past the archive's end is cut to what is there. A size field of 100
    // states 56 bytes; with 30 left it becomes 74 and the archive counts as damaged.
    if (m_z64Size > 44 && m_z64Size - 44 > remaining) {
        m_damaged = 1;
        m_z64Size = remaining + 44;
    }
    return true;
}

// Sets m_start, and m_base as the amount to add to a recorded offset to get the real one. A record
// at 6300, a directory of 300 bytes and a recorded offset of 5000 give m_start 6000 and m_base
// 1000. False means the stated size does not fit before the record; both fields are then
// unchanged.
bool CZCDHandler::ComputeStart(u64 recordPosition, u64 recordedOffset, u64 size, bool derived) {
    if (!derived) {
        u8 head[4];
        if (ReadExact(recordedOffset, head, 4) && IsSignatureAt(head, ZIP_SIG_CENTRAL)) {
            m_base = 0;
            m_start = recordedOffset;
            return true;
        }
    }
    if (size > recordPosition) return false;
    m_start = recordPosition - size;
    // Wraps when the start lies below the recorded offset; adding the wrapped value in ApplyBase
    // comes out right again.
    m_base = m_start - recordedOffset;
    return true;
}

// Parses records one after the other until one fails, then compares the place reached with
// expectedEnd if an end record is known. A mismatch does not stop the opening, but it sets
// m_damaged, and WriteDirectory then refuses.
void CZCDHandler::ReadRecords(u64 start, bool hasEnd, u64 expectedEnd) {
    m_start = start;
    u64 position = start;
    u64 size = ZipArchiveSize(m_archive);
    // Room for the records the end record counts, as far as the directory's
    // bytes can hold them (every record takes at least its fixed part), up
    // to a bound: past it the records read make the room.
    if (hasEnd && expectedEnd > start) {
        // 4600 bytes hold at most 100 records of 46 bytes, and a stated count of 70 lowers the
        // room to 70. A false count thus cannot reserve more than the directory's own bytes allow.
        u64 room = (expectedEnd - start) / ZIP_CENTRAL_FIXED;
        const u64 stated = EndRecordEntries();
        if (stated && stated < room) room = stated;
        if (room > kReserveBound) room = kReserveBound;
        if (m_offsets.Reserve(room)) m_checkpoints.Reserve(room / kCheckpointEvery + 1);
    }
    // Every record takes at least its fixed part: the file bounds the count.
    while (position < size && size - position >= ZIP_CENTRAL_FIXED) {
        bool parsed = m_view.Read(m_cache, m_archive, position, m_lenient != 0, &m_window);
        if (m_view.damaged) m_damaged = 1;
        if (!parsed) break;
        ZIPEntryInfo info;
        u64 offset = 0;
        m_view.Facts(&info, &offset);
        const u32 index = m_offsets.Count();
        // A checkpoint is the directory position of one record in kCheckpointEvery. It goes in
        // before the record's offset and is taken back if the offset cannot be stored, so the two
        // arrays keep matching.
        if (index % kCheckpointEvery == 0 && !m_checkpoints.Append(position - start)) break;
        if (!m_offsets.Append(offset)) {
            if (index % kCheckpointEvery == 0) m_checkpoints.Resize(m_checkpoints.Count() - 1);
            break;
        }
        position += m_view.Size();
    }
    m_layoutBytes = position - start;
    BuildMap();
    if (m_damaged || !hasEnd || position == expectedEnd) return;
    // Zip64 records may stand here although the end record did not name them. They account for the
    // gap if they fill it exactly: from 6000, a size field of 44 leads to 6056 and the locator to
    // 6076, where the end record must then be.
    if (m_zip64State != ZIP64_PRESENT) {
        u8 record[ZIP_ZIP64_END_FIXED];
        if (ReadExact(position, record, sizeof(record)) && IsSignatureAt(record, ZIP_SIG_ZIP64_END)) {
            u64 after = position + ZipU64(record + 4) + 12;
            u8 locator[4];
            if (after > position && ReadExact(after, locator, 4) && IsSignatureAt(locator, ZIP_SIG_LOCATOR))
                after += ZIP_LOCATOR_SIZE;
            if (after == expectedEnd) return;
        }
    }
    m_damaged = 1;
    m_inconsistent = 1;
}

// Rebuilds the order by offset; needed after a change to the removed marks. With nothing removed
// and offsets strictly ascending, m_order stays empty and m_inOrder is 1. Otherwise m_order lists
// the live indexes by offset. A failed allocation leaves it empty with m_inOrder at 0, which is
// why RemoveRecord takes its mark back and builds again.
bool CZCDHandler::BuildMap() {
    const u32 count = m_offsets.Count();
    // Most directories list their records in offset order already.
    bool ordered = m_removedCount == 0;
    // Equal offsets do not count as ordered, because dropping duplicates is left to the sorted
    // path.
    for (u32 i = 1; ordered && i < count; ++i) ordered = m_offsets[i - 1] < m_offsets[i];
    m_order.Free();
    m_inOrder = ordered ? 1 : 0;
    if (ordered) return true;
    if (!m_order.Reserve(count)) return false;
    for (u32 i = 0; i < count; ++i)
        if (!IsRemovedAt(i)) m_order.Append(i);
    // Same offset: directory order decides, so the first record is kept.
    const TCheckedArray<u64>& offsets = m_offsets;
    std::sort(m_order.Data(), m_order.Data() + m_order.Count(), [&offsets](u32 a, u32 b) {
        return offsets[a] != offsets[b] ? offsets[a] < offsets[b] : a < b;
    });
    u32 kept = 0;
    // Offsets 300, 100, 300 sort to the indexes 1, 0, 2; index 2 repeats 300 and is dropped,
    // leaving 1, 0. Its record stays in m_offsets, and WriteDirectory still writes it.
    for (u32 i = 0; i < m_order.Count(); ++i) {
        if (kept && m_offsets[m_order[kept - 1]] == m_offsets[m_order[i]]) continue;
        m_order[kept++] = m_order[i];
    }
    m_order.Resize(kept);
    return true;
}

// Binary search for the first map place whose offset is not below offset, or, with above, the
// first that is greater. In 100, 300, 500 the offset 300 gives 1, and 2 with above. MapCount()
// means there is none.
u32 CZCDHandler::MapBound(u64 offset, bool above) const {
    u32 low = 0, high = MapCount();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        u64 at = MapOffset(mid);
        if (at < offset || (above && at == offset))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Of several records with one offset this gives the one kept in the map. FindIndex(m_offsets[i])
// == i therefore asks whether record i is in the map, a test Shift and UndoChange use.
u32 CZCDHandler::FindIndex(u64 offset) const {
    u32 at = MapBound(offset, false);
    return at < MapCount() && MapOffset(at) == offset ? MapIndex(at) : kNone;
}

// Sets or clears one bit of m_removed; index 37 is bit 5 of word 1. A mark already as asked is
// left alone, so m_removedCount does not move twice. Callers rebuild the map afterwards.
bool CZCDHandler::SetRemovedAt(u32 index, bool removed) {
    if (IsRemovedAt(index) == removed) return true;
    if (removed && !m_removed.Resize((m_offsets.Count() + 31) / 32)) return false;
    const u32 bit = 1u << (index & 31);
    if (removed) {
        m_removed[index >> 5] |= bit;
        ++m_removedCount;
    } else {
        m_removed[index >> 5] &= ~bit;
        --m_removedCount;
    }
    return true;
}

void CZCDHandler::ApplyBase() {
    if (m_base == 0) return;
    for (u32 i = 0; i < m_made.Count(); ++i) m_made[i].entry->SetBase(m_base);
    const u32 count = m_offsets.Count();
    bool dropped = false;
    for (u32 i = 0; i < count; ++i) {
        m_offsets[i] += m_base;
        // Read as signed, an offset of 100 with a base of -200 gives -100, a place before the
        // archive. Such a record leaves the map and the archive counts as damaged.
        if (static_cast<i64>(m_offsets[i]) < 0) {
            SetRemovedAt(i, true);
            Made* made = FindMade(i);
            if (made) made->entry->MarkRemoved();
            m_damaged = 1;
            dropped = true;
        }
    }
    // The records dropped still lie in the directory: their bytes count
    // apart.
    u64 position = 0;
    // Walks from the directory's start because a record's place is the sum of the sizes before it.
    for (u32 i = 0; dropped && i < count; ++i) {
        u64 size = 0;
        if (!RawSizeAt(position, &size)) break;
        if (IsRemovedAt(i)) m_removedBytes += size;
        position += size;
    }
    BuildMap();
}

// Opens an archive whose directory start is known, going forward from it: the records, then Zip64
// end record, locator and end record as they are met. Reaching an end record completes the
// opening; another signature or a failed read ends it with false.
bool CZCDHandler::OpenAfterLocals(IScanObject* archive, CFileCache* cache, u64 position) {
    m_archive = archive;
    m_cache = cache;
    m_window.Bind(cache, archive);
    ReadRecords(position, false, 0);
    u64 at = position + m_layoutBytes;
    bool zip64Read = false;
    u64 z64Offset = 0;
    for (;;) {
        u8 head[4];
        if (!ReadExact(at, head, 4)) return false;
        u32 signature = ZipU32(head);
        if (signature == ZIP_SIG_ZIP64_END) {
            m_zip64State = ZIP64_PRESENT;
            if (!ReadZip64End(at)) return false;
            zip64Read = true;
            z64Offset = m_z64DirectoryOffset;
            u64 next = at + m_z64Size + 12;
            // A sum that does not move forward is refused, so the walk is sure to end.
            if (next <= at) return false;
            at = next;
        } else if (signature == ZIP_SIG_LOCATOR) {
            m_zip64State = ZIP64_PRESENT;
            ReadLocator(at);
            at += ZIP_LOCATOR_SIZE;
        } else if (signature == ZIP_SIG_END) {
            // ReadEndRecord may settle the state by its own rules. What this walk has met counts
            // instead, so all-ones fields with no Zip64 record or locator before them give
            // ZIP64_ABSENT.
            u32 state = m_zip64State;
            if (!ReadEndRecord(at)) return false;
            m_zip64State = state == ZIP64_UNDECIDED ? ZIP64_ABSENT : state;
            m_base = position - (zip64Read ? z64Offset : m_directoryOffset);
            ApplyBase();
            Restart();
            return true;
        } else {
            return false;
        }
    }
}

// Gives the first place in m_made whose index is not below index. RecordAt inserts there, which
// keeps the array sorted for this search.
u32 CZCDHandler::MadePlace(u32 index) const {
    u32 low = 0, high = m_made.Count();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_made[mid].index < index)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// The result points into m_made, so it does not outlast an insertion by RecordAt.
CZCDHandler::Made* CZCDHandler::FindMade(u32 index) {
    if (m_made.IsEmpty()) return nullptr;
    u32 at = MadePlace(index);
    return at < m_made.Count() && m_made[at].index == index ? &m_made[at] : nullptr;
}

bool CZCDHandler::RawSizeAt(u64 position, u64* size) {
    const u64 at = m_start + position;
    const u8* fixed = m_window.Get(at, ZIP_CENTRAL_FIXED);
    u8 copy[ZIP_CENTRAL_FIXED];
    u64 archiveSize = 0;
    if (fixed) {
        archiveSize = m_window.ArchiveSize();
    } else {
        if (!ReadExact(at, copy, sizeof(copy))) return false;
        fixed = copy;
        archiveSize = ZipArchiveSize(m_archive);
    }
    *size = CentralRecordSize(fixed);
    // A record that runs past the archive's end was read cut there, and
    // takes only the bytes the archive holds.
    const u64 held = archiveSize > at ? archiveSize - at : 0;
    // In an archive of 1000 bytes, a record at 900 that states 120 counts as 100.
    if (*size > held && held >= ZIP_CENTRAL_FIXED) *size = held;
    return true;
}

// The size the record has in the archive. A made entry answers with rawSize, because its
// HeaderSize may reflect a change not yet written.
bool CZCDHandler::RawSize(u32 index, u64* size) {
    Made* made = FindMade(index);
    if (made) {
        *size = made->rawSize;
        return true;
    }
    u64 position = 0;
    return RecordPosition(index, &position) && RawSizeAt(position, size);
}

// Finds where a record starts, counted from m_start, by adding up sizes from the nearest known
// place before it: its checkpoint, or the last place looked up if that is closer. Going through
// the records in order thus takes one step for each.
bool CZCDHandler::RecordPosition(u32 index, u64* position) {
    if (index >= m_offsets.Count()) return false;
    u32 at = index - index % kCheckpointEvery;
    u64 place = m_checkpoints[index / kCheckpointEvery];
    if (m_seekIndex != kNone && m_seekIndex <= index && m_seekIndex >= at) {
        at = m_seekIndex;
        place = m_seekPosition;
    }
    for (; at < index; ++at) {
        // A record gone from the archive keeps its index but takes no bytes.
        if (IsAbsentAt(at)) continue;
        Made* made = FindMade(at);
        u64 size = 0;
        if (made)
            size = made->rawSize;
        else if (!RawSizeAt(place, &size))
            return false;
        place += size;
    }
    m_seekIndex = index;
    m_seekPosition = place;
    *position = place;
    return true;
}

// Moves the pass to the next live record and gives its facts without making an entry. If one is
// made already it is asked, so changes to it show. After false, m_readFailed tells a failed read
// from the plain end.
bool CZCDHandler::NextRecordInfo(u32* index, ZIPEntryInfo* info) {
    const u32 count = m_offsets.Count();
    while (m_iterator < count) {
        const u32 at = m_iterator;
        // CommitLayout clears m_iteratorKnown because a rewrite moves the records; the place is
        // then found anew from the index.
        if (!m_iteratorKnown) {
            if (!RecordPosition(at, &m_iteratorPosition)) break;
            m_iteratorKnown = 1;
        }
        if (IsAbsentAt(at)) {
            ++m_iterator;
            continue;
        }
        const bool removed = IsRemovedAt(at);
        const u64 position = m_iteratorPosition;
        Made* made = FindMade(at);
        u64 size = 0;
        if (made) {
            size = made->rawSize;
            if (!removed) *info = *made->entry->GetInfo();
        } else if (removed) {
            // A removed record lies in the directory until the rewrite, so its size is needed to
            // step over it.
            if (!RawSizeAt(position, &size)) break;
        } else {
            if (!m_view.Read(m_cache, m_archive, m_start + position, m_lenient != 0, &m_window)) break;
            size = m_view.Size();
            m_view.Facts(info, nullptr);
        }
        m_iteratorPosition += size;
        ++m_iterator;
        if (removed) continue;
        // Leaves the place for RecordAt, which NextRecord calls next with this index and which
        // then has no sizes to add up.
        m_seekIndex = at;
        m_seekPosition = position;
        *index = at;
        return true;
    }
    // A directory that can no longer be read ends the pass, and says so.
    if (m_iterator < count) m_readFailed = 1;
    m_iterator = count;
    return false;
}

// A record whose entry cannot be made is passed over; it does not end the pass.
CCDEntry* CZCDHandler::NextRecord() {
    u32 index = 0;
    ZIPEntryInfo info;
    while (NextRecordInfo(&index, &info)) {
        CCDEntry* record = RecordAt(index);
        if (record) return record;
    }
    return nullptr;
}

// Makes the entry on the first request and keeps it in m_made, so later callers get the same one
// with its changes. Null stands for an index out of range, a record gone from the archive, or a
// failed parse or allocation.
CCDEntry* CZCDHandler::RecordAt(u32 index) {
    if (index >= m_offsets.Count()) return nullptr;
    const u32 place = MadePlace(index);
    if (place < m_made.Count() && m_made[place].index == index) return m_made[place].entry;
    u64 position = 0;
    if (IsAbsentAt(index) || !RecordPosition(index, &position)) return nullptr;
    const ZipBlockPool::Mark mark = m_pool.Here();
    CCDEntry* record = CZIPEntry::Make<CCDEntry>(&m_pool, m_handler, m_context, m_archive, m_cache);
    if (!record) return nullptr;
    Made made = {index, 0, record};
    bool ok = record->Parse(m_start + position, m_lenient != 0, &m_window);
    if (ok) {
        made.rawSize = static_cast<u32>(record->HeaderSize());
        record->SetBase(m_base);
        // m_offsets already includes m_base, so the entry receives the real offset.
        record->SetOffset(m_offsets[index]);
        if (IsRemovedAt(index)) record->MarkRemoved();
        ok = m_made.Insert(place, &made, 1);
    }
    if (!ok) {
        // The entry is destroyed before Rollback takes back the memory it lives in.
        record->Destroy();
        m_pool.Rollback(mark);
        return nullptr;
    }
    return record;
}

CCDEntry* CZCDHandler::FindRecord(u64 offset) {
    u32 index = FindIndex(offset);
    return index == kNone ? nullptr : RecordAt(index);
}

bool CZCDHandler::FindRecordInfo(u64 offset, ZIPEntryInfo* info) {
    u32 index = FindIndex(offset);
    if (index == kNone) return false;
    Made* made = FindMade(index);
    if (made) {
        *info = *made->entry->GetInfo();
    } else {
        u64 position = 0;
        if (!RecordPosition(index, &position) ||
            !m_view.Read(m_cache, m_archive, m_start + position, m_lenient != 0, &m_window))
            return false;
        m_view.Facts(info, nullptr);
    }
    // No name is given out here, whichever way info was filled.
    info->name = nullptr;
    return true;
}

// 0 stands for no record as well as for one at the very start. NextLocalOffsetAfter leaves no such
// doubt, since what it finds lies above offset.
u64 CZCDHandler::FirstLocalOffset() const { return MapCount() ? MapOffset(0) : 0; }

u64 CZCDHandler::LastLocalOffset() const { return MapCount() ? MapOffset(MapCount() - 1) : 0; }

u64 CZCDHandler::NextLocalOffsetAfter(u64 offset) const {
    u32 at = MapBound(offset, true);
    return at < MapCount() ? MapOffset(at) : 0;
}

// Marks the record and leaves its bytes in place for WriteDirectory to drop. An offset no live
// record has counts as done.
bool CZCDHandler::RemoveRecord(u64 offset) {
    u32 index = FindIndex(offset);
    if (index == kNone) return true;
    u64 size = 0;
    // The steps that can fail come before m_removedBytes and the entry are touched, so false
    // leaves the record as it was.
    if (!RawSize(index, &size) || !SetRemovedAt(index, true)) return false;
    if (!BuildMap()) {
        SetRemovedAt(index, false);
        BuildMap();
        return false;
    }
    m_removedBytes += size;
    Made* made = FindMade(index);
    if (made) made->entry->MarkRemoved();
    return true;
}

// Size of the directory and its end records. A layout of 300 with a removed record of 100 and an
// entry grown from 50 to 70 gives 220; an end record without comment makes it 242.
u64 CZCDHandler::TotalSize() const {
    u64 total = m_pendingBytes;
    if (!m_pending) {
        total = m_layoutBytes - m_removedBytes;
        // Entries changed since their records were read count as they are.
        for (u32 i = 0; i < m_made.Count(); ++i)
            if (!m_made[i].entry->IsRemoved()) total += m_made[i].entry->HeaderSize() - m_made[i].rawSize;
    }
    if (m_zip64State == ZIP64_PRESENT) total += m_z64Size + 12 + ZIP_LOCATOR_SIZE;
    return total + ZIP_END_FIXED + m_commentLength;
}

// ---------------------------------------------------------------------------
// Rewriting

void CZCDHandler::Shift(u64 offset, i64 delta) {
    // Follows members moved within the archive. For the offsets 0, 400 and 900, a call with offset
    // 400 and delta -150 turns 900 into 750 and moves the directory and end positions too; the
    // record at 400 stays.
    if (delta == 0) return;
    u64 d = static_cast<u64>(delta);
    m_start += d;
    m_endPosition += d;
    // Every record above offset moves by the same amount: the map stays in
    // order. Entries already made move with their records (and their
    // members with them).
    for (u32 i = 0; i < m_made.Count(); ++i) {
        const u32 index = m_made[i].index;
        // FindIndex searches m_offsets, so entries are relocated before the loop below changes it.
        // The test leaves out records not in the map, whose offsets that loop does not move
        // either.
        if (m_offsets[index] > offset && FindIndex(m_offsets[index]) == index) m_made[i].entry->Relocate(d);
    }
    for (u32 at = MapBound(offset, true); at < MapCount(); ++at) m_offsets[MapIndex(at)] += d;
    if (m_zip64State == ZIP64_PRESENT) {
        m_z64DirectoryOffset += d;
        m_locatorOffset += d;
    } else {
        m_directoryOffset = static_cast<u32>(m_directoryOffset + d);
    }
}

// Brings the extensible data and the comment into memory before WriteDirectory writes over the
// area they lie in.
bool CZCDHandler::LoadTrailers() {
    if (m_trailersLoaded) return true;
    if (m_zip64State == ZIP64_PRESENT && m_z64Size > 44) {
        // A copy that cannot be had is dropped: the rewritten record then
        // carries no extensible data.
        u64 length = m_z64Size - 44;
        u8* copy = length <= 0x7FFFFFFF ? static_cast<u8*>(EngineAlloc(static_cast<u32>(length))) : nullptr;
        if (copy && ReadExact(m_locatorOffset + ZIP_ZIP64_END_FIXED, copy, static_cast<u32>(length))) {
            m_extensible = copy;
            m_extensibleLength = length;
        } else {
            EngineFree(copy);
        }
    }
    if (m_commentLength) {
        u8* comment = static_cast<u8*>(EngineAlloc(m_commentLength));
        // Unlike the extensible data, a comment that cannot be had stops the rewrite, before
        // anything is written.
        if (!comment) return false;
        if (!ReadExact(m_endPosition + ZIP_END_FIXED, comment, m_commentLength)) {
            EngineFree(comment);
            return false;
        }
        m_comment = comment;
    }
    m_trailersLoaded = 1;
    return true;
}

bool CZCDHandler::WriteZip64End(u64 position) {
    u8 record[ZIP_ZIP64_END_FIXED];
    ZipPut32(record, ZIP_SIG_ZIP64_END);
    ZipPut64(record + 4, m_z64Size);
    ZipPut16(record + 12, m_z64VersionMadeBy);
    ZipPut16(record + 14, m_z64VersionNeeded);
    ZipPut32(record + 16, m_z64Disk);
    ZipPut32(record + 20, m_z64DirectoryDisk);
    ZipPut64(record + 24, m_z64DiskEntries);
    ZipPut64(record + 32, m_z64TotalEntries);
    ZipPut64(record + 40, m_z64DirectorySize);
    // Positions are real ones in memory; m_base comes off again for the file, so 6000 with a base
    // of 1000 is written as 5000.
    ZipPut64(record + 48, m_z64DirectoryOffset - m_base);
    if (!ZipWriteAt(m_archive, position, record, sizeof(record))) return false;
    if (m_z64Size <= 44) return true;
    if (!m_extensible || m_extensibleLength != m_z64Size - 44) return false;
    return ZipWriteAt(m_archive, position + ZIP_ZIP64_END_FIXED, m_extensible, m_extensibleLength);
}

bool CZCDHandler::WriteLocator(u64 position) {
    u8 record[ZIP_LOCATOR_SIZE];
    ZipPut32(record, ZIP_SIG_LOCATOR);
    ZipPut32(record + 4, m_locatorDisk);
    ZipPut64(record + 8, m_locatorOffset);
    ZipPut32(record + 16, m_locatorTotalDisks);
    return ZipWriteAt(m_archive, position, record, sizeof(record));
}

bool CZCDHandler::WriteEndRecord(u64 position) {
    u8 record[ZIP_END_FIXED];
    ZipPut32(record, ZIP_SIG_END);
    ZipPut16(record + 4, m_disk);
    ZipPut16(record + 6, m_directoryDisk);
    ZipPut16(record + 8, m_diskEntries);
    ZipPut16(record + 10, m_totalEntries);
    ZipPut32(record + 12, m_directorySize);
    // All ones is a marker pointing to the Zip64 record, so m_base must not be taken off it.
    ZipPut32(record + 16, m_directoryOffset == 0xFFFFFFFF ? m_directoryOffset
                                                           : static_cast<u32>(m_directoryOffset - m_base));
    ZipPut16(record + 20, m_commentLength);
    if (!ZipWriteAt(m_archive, position, record, sizeof(record))) return false;
    if (!m_commentLength) return true;
    if (!m_comment) return false;
    return ZipWriteAt(m_archive, position + ZIP_END_FIXED, m_comment, m_commentLength);
}

// Writes the live records anew at m_start and the end records behind them. A damaged directory is
// refused, since records that could not be read would be lost. On false m_pending stays 0, so the
// old layout remains the one UndoChange builds on.
bool CZCDHandler::WriteDirectory() {
    if (m_damaged) return false;
    if (!LoadTrailers()) return false;
    const u32 count = m_offsets.Count();
    // The layout this rewrite makes, and room to mark the removed records
    // gone from the archive once it is kept.
    m_pending = 0;
    m_pendingCheckpoints.Clear();
    if (!m_pendingCheckpoints.Reserve(count / kCheckpointEvery + 1) || !m_absent.Resize((count + 31) / 32))
        return false;
    // The records are rendered from a copy of the directory as it lies in
    // the archive: the new directory is written over the old one.
    VirtualFile* copy = ZipCopyRange(m_context, m_archive, m_start, m_layoutBytes);
    if (!copy) return false;
    ZipReadWindow source(kDirectoryPiece);
    source.Bind(nullptr, copy);
    // Records go out in pieces of up to 64 KB; a larger record on its own.
    const u32 piece = 0x10000;
    u8* buffer = static_cast<u8*>(EngineAlloc(piece));
    bool ok = buffer != nullptr;
    // written is the place in the new directory and read the one in the copy; they part once a
    // record is dropped or changes size.
    u64 written = 0;
    u64 read = 0;
    u64 records = 0;
    u32 used = 0;
    for (u32 i = 0; ok && i < count; ++i) {
        // Checkpoints go by index, with removed and absent records counted, because a rewrite does
        // not renumber. The Reserve above gives this unchecked Append its room.
        if (i % kCheckpointEvery == 0) m_pendingCheckpoints.Append(written);
        if (IsAbsentAt(i)) continue;
        Made* made = FindMade(i);
        const ZipBlockPool::Mark mark = m_pool.Here();
        // A made entry is written with its changes, another live record is parsed from the copy,
        // and a removed one is just measured to step over it.
        CCDEntry* record = made ? made->entry : nullptr;
        u64 rawSize = made ? made->rawSize : 0;
        if (!record && !IsRemovedAt(i)) {
            // A record no caller asked for: an entry of its own for as long
            // as it is written.
            record = CZIPEntry::Make<CCDEntry>(&m_pool, m_handler, m_context, copy, nullptr);
            ok = record && record->Parse(read, m_lenient != 0, &source);
            if (ok) {
                rawSize = record->HeaderSize();
                record->SetBase(m_base);
                record->SetOffset(m_offsets[i]);
            }
        } else if (!record) {
            const u8* fixed = source.Get(read, ZIP_CENTRAL_FIXED);
            ok = fixed != nullptr;
            if (ok) rawSize = CentralRecordSize(fixed);
        }
        if (ok && !IsRemovedAt(i)) {
            // The flag is set for made entries inside a change, on which EndChange later calls
            // Forget or UndoChange Restore. rawSize was taken before this call and size comes
            // after it, so read follows the old bytes and written the new.
            ok = record->Prepare(made && m_changing != 0);
            const u64 size = record->HeaderSize();
            // With 65000 bytes in use, a record of 700 exceeds the 536 left. The buffer goes out
            // first, to m_start + written - used, where its first byte belongs.
            if (ok && used && size > piece - used) {
                ok = ZipWriteAt(m_archive, m_start + written - used, buffer, used);
                used = 0;
            }
            // The buffer is empty here: a record this large exceeds whatever room was left, so the
            // step above has written out what waited.
            if (ok && size > piece) {
                u8* image = static_cast<u8*>(EngineAlloc(static_cast<u32>(size)));
                ok = image != nullptr;
                if (ok) {
                    record->Render(image);
                    ok = ZipWriteAt(m_archive, m_start + written, image, size);
                }
                EngineFree(image);
            } else if (ok) {
                record->Render(buffer + used);
                used += static_cast<u32>(size);
            }
            written += size;
            ++records;
        }
        if (record && !made) {
            record->Destroy();
            m_pool.Rollback(mark);
        }
        read += rawSize;
    }
    if (ok && used) ok = ZipWriteAt(m_archive, m_start + written - used, buffer, used);
    EngineFree(buffer);
    delete copy;
    // The window may hold bytes of the old directory, also after a failed write, so it is emptied
    // before ok is tested.
    m_window.Forget();
    if (!ok) return false;
    u64 end = m_start + written;
    // Zip64 end records from 0xFFFF entries and 0xFFFFFFFF bytes on: the
    // all-ones values are markers.
    bool zip64 = records >= 0xFFFF || ZipNeeds64(written) || ZipNeeds64(m_start - m_base);
    if (zip64) {
        if (m_zip64State == ZIP64_PRESENT) {
            m_z64VersionNeeded = 45;
            // Keeps the high byte and sets the low one: 0x0314 becomes 0x032D.
            m_z64VersionMadeBy = static_cast<u16>((m_z64VersionMadeBy & 0xFF00) | 45);
        } else {
            m_zip64State = ZIP64_PRESENT;
            m_z64Size = 44;
            m_z64VersionMadeBy = m_z64VersionNeeded = 45;
            m_z64Disk = m_z64DirectoryDisk = 0;
            m_locatorDisk = 0;
            m_locatorTotalDisks = 1;
        }
        // WriteZip64End refuses a size above 44 when LoadTrailers could not bring the data.
        if (m_z64Size > 44 && (!m_extensible || m_extensibleLength != m_z64Size - 44)) m_z64Size = 44;
        m_z64DiskEntries = m_z64TotalEntries = records;
        m_z64DirectorySize = written;
        m_z64DirectoryOffset = m_start;
        m_locatorOffset = end;
        u16 entries = records >= 0xFFFF ? 0xFFFF : static_cast<u16>(records);
        m_diskEntries = m_totalEntries = entries;
        m_directorySize = ZipField32(written);
        m_directoryOffset = ZipNeeds64(m_start - m_base) ? 0xFFFFFFFFu : static_cast<u32>(m_start);
        // The locator follows the whole Zip64 end record, 44 + 12 = 56 bytes without extensible
        // data.
        u64 z64End = end + m_z64Size + 12;
        if (!WriteZip64End(end) || !WriteLocator(z64End)) return false;
        m_endPosition = z64End + ZIP_LOCATOR_SIZE;
    } else {
        // An archive that had Zip64 records goes back to the plain form once its values fit.
        m_zip64State = ZIP64_ABSENT;
        m_diskEntries = m_totalEntries = static_cast<u16>(records);
        m_directorySize = static_cast<u32>(written);
        m_directoryOffset = static_cast<u32>(m_start);
        m_endPosition = end;
    }
    if (!WriteEndRecord(m_endPosition)) return false;
    m_pendingBytes = written;
    m_pending = 1;
    // Outside a replacement the new layout holds at once; within one, when
    // the replacement is kept.
    if (!m_changing) CommitLayout();
    return true;
}

// Makes the directory just written the one that reads go by. Without a pending one it does
// nothing, so EndChange can call it in either case.
void CZCDHandler::CommitLayout() {
    if (!m_pending) return;
    m_pending = 0;
    m_checkpoints.Swap(m_pendingCheckpoints);
    m_pendingCheckpoints.Free();
    m_layoutBytes = m_pendingBytes;
    m_removedBytes = 0;
    // Removed records become absent: their bytes are gone and RecordPosition skips them, while
    // their indexes stay taken.
    for (u32 i = 0; i < m_removed.Count() && i < m_absent.Count(); ++i) m_absent[i] |= m_removed[i];
    for (u32 i = 0; i < m_made.Count(); ++i) {
        CCDEntry* entry = m_made[i].entry;
        // What was rendered now lies in the archive, so TotalSize finds no difference for these
        // entries until the next change.
        m_made[i].rawSize = entry->IsRemoved() ? 0 : static_cast<u32>(entry->HeaderSize());
    }
    // These places were counted in the old layout.
    m_iteratorKnown = 0;
    m_seekIndex = kNone;
    m_window.Forget();
}

CZCDHandler::EndState CZCDHandler::GetEndState() const {
    // The values are matched by position, so they must stand in the order of EndState's fields. A
    // field added there belongs here and in SetEndState as well.
    EndState s = {m_zip64State, m_z64Size, m_z64VersionMadeBy, m_z64VersionNeeded, m_z64Disk, m_z64DirectoryDisk,
                  m_z64DiskEntries, m_z64TotalEntries, m_z64DirectorySize, m_z64DirectoryOffset, m_locatorDisk,
                  m_locatorOffset, m_locatorTotalDisks, m_disk, m_directoryDisk, m_diskEntries, m_totalEntries,
                  m_directorySize, m_directoryOffset, m_endPosition, m_start};
    return s;
}

void CZCDHandler::SetEndState(const EndState& s) {
    m_zip64State = s.zip64State;
    m_z64Size = s.z64Size;
    m_z64VersionMadeBy = s.z64VersionMadeBy;
    m_z64VersionNeeded = s.z64VersionNeeded;
    m_z64Disk = s.z64Disk;
    m_z64DirectoryDisk = s.z64DirectoryDisk;
    m_z64DiskEntries = s.z64DiskEntries;
    m_z64TotalEntries = s.z64TotalEntries;
    m_z64DirectorySize = s.z64DirectorySize;
    m_z64DirectoryOffset = s.z64DirectoryOffset;
    m_locatorDisk = s.locatorDisk;
    m_locatorOffset = s.locatorOffset;
    m_locatorTotalDisks = s.locatorTotalDisks;
    m_disk = s.disk;
    m_directoryDisk = s.directoryDisk;
    m_diskEntries = s.diskEntries;
    m_totalEntries = s.totalEntries;
    m_directorySize = s.directorySize;
    m_directoryOffset = s.directoryOffset;
    m_endPosition = s.endPosition;
    m_start = s.start;
}

// Must come before Shift and WriteDirectory, which alter the fields saved here. Changes do not
// nest: a second call would save over the first state. While m_changing is 1, WriteDirectory
// leaves its layout pending.
void CZCDHandler::BeginChange() {
    m_savedEnd = GetEndState();
    m_changing = 1;
}

// Keeps the change; if the directory was written, its layout takes effect now.
void CZCDHandler::EndChange() {
    if (!m_changing) return;
    m_changing = 0;
    for (u32 i = 0; i < m_made.Count(); ++i) m_made[i].entry->Forget();
    CommitLayout();
}

// Takes back a Shift made with the same offset and delta, and the removal of removed if one is
// given. The end fields and m_start come back from m_savedEnd; the offsets have no saved copy and
// are moved back one by one.
void CZCDHandler::UndoChange(u64 offset, i64 delta, CCDEntry* removed) {
    if (!m_changing) return;
    m_changing = 0;
    // The pending layout is dropped unused, so m_checkpoints and rawSize still describe the old
    // directory.
    m_pending = 0;
    m_pendingCheckpoints.Free();
    m_window.Forget();
    for (u32 i = 0; i < m_made.Count(); ++i) m_made[i].entry->Restore();
    if (delta != 0) {
        u64 back = static_cast<u64>(-delta);
        for (u32 i = 0; i < m_made.Count(); ++i) {
            const u32 index = m_made[i].index;
            const u64 at = m_offsets[index];
            // When a member of 150 bytes at 400 was removed, its follower at 550 moved to 400.
            // With removed given, an offset equal to offset therefore belongs to the follower and
            // returns to 550; the removed record is not in the map and keeps 400. As in Shift,
            // entries come before the offsets that FindIndex searches.
            if (FindIndex(at) == index && (at > offset || (removed && at == offset)))
                m_made[i].entry->Relocate(back);
        }
        for (u32 k = 0; k < MapCount(); ++k) {
            const u32 index = MapIndex(k);
            const u64 at = m_offsets[index];
            if (at > offset || (removed && at == offset)) m_offsets[index] = at + back;
        }
    }
    if (removed) {
        for (u32 i = 0; i < m_made.Count(); ++i) {
            if (m_made[i].entry != removed) continue;
            // With no layout committed, rawSize is still the amount RemoveRecord added.
            if (IsRemovedAt(m_made[i].index)) m_removedBytes -= m_made[i].rawSize;
            SetRemovedAt(m_made[i].index, false);
        }
        removed->Unremove();
    }
    SetEndState(m_savedEnd);
    // Comes last because the map is built from the offsets and removed marks restored above.
    BuildMap();
}
