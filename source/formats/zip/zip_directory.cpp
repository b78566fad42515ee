#include "formats/zip/zip_directory.h"

#include <cstdlib>
#include <cstring>

#include "formats/zip/zip_handler.h"

namespace {

const u32 kSearchPiece = 65536;
const u32 kDirectoryPiece = 65536;

bool IsSignatureAt(const u8* p, u32 signature) { return ZipU32(p) == signature; }

}  // namespace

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
                if (buffer[i] == 0x50 && IsSignatureAt(buffer + i, signature)) {
                    *hit = at + i;
                    found = true;
                    break;
                }
            }
            if (got < piece) break;
            at += got - 3;
        }
    } else {
        u64 top = end;
        while (!found && top - start >= 4) {
            u64 piece = top - start < kSearchPiece ? top - start : kSearchPiece;
            u64 from = top - piece;
            u64 got = 0;
            if (!ZipReadAt(cache, archive, from, buffer, piece, &got) || got != piece) break;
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

// ---------------------------------------------------------------------------

CZCDHandler::CZCDHandler(CZIPHandler* handler, EngineContext* context, bool lenient)
    : m_handler(handler), m_context(context), m_zip64State(ZIP64_UNDECIDED), m_archive(nullptr), m_cache(nullptr),
      m_z64Size(0), m_z64VersionMadeBy(0), m_z64VersionNeeded(0), m_z64Disk(0), m_z64DirectoryDisk(0),
      m_z64DiskEntries(0), m_z64TotalEntries(0), m_z64DirectorySize(0), m_z64DirectoryOffset(0), m_locatorDisk(0),
      m_locatorOffset(0), m_locatorTotalDisks(0), m_disk(0), m_directoryDisk(0), m_diskEntries(0),
      m_totalEntries(0), m_directorySize(0), m_directoryOffset(0), m_commentLength(0), m_endPosition(0), m_start(0),
      m_base(0), m_recordBytes(0), m_iterator(0), m_damaged(0), m_lenient(lenient ? 1 : 0), m_inconsistent(0),
      m_extensible(nullptr), m_extensibleLength(0), m_comment(nullptr), m_trailersLoaded(0), m_changing(0) {
    memset(&m_savedEnd, 0, sizeof(m_savedEnd));
}

CZCDHandler::~CZCDHandler() {
    ForgetRecords();
    EngineFree(m_extensible);
    EngineFree(m_comment);
}

void CZCDHandler::ForgetRecords() {
    for (u32 i = 0; i < m_records.Count(); ++i) m_records[i]->Destroy();
    m_records.Clear();
    m_map.Clear();
    m_iterator = 0;
    m_pool.Release();
}

bool CZCDHandler::ReadExact(u64 offset, u8* buffer, u32 count) {
    u64 got = 0;
    return ZipReadAt(m_cache, m_archive, offset, buffer, count, &got) && got == count;
}

bool CZCDHandler::OpenFromEnd(IScanObject* archive, CFileCache* cache, u64 trailingLimit, bool derived) {
    m_archive = archive;
    m_cache = cache;
    u64 end = 0;
    if (!FindEndRecord(trailingLimit, &end)) return false;
    u64 recordPosition = end;
    u64 recordedOffset = m_directoryOffset;
    u64 size = m_directorySize;
    if (m_zip64State == ZIP64_PRESENT) {
        if (!ReadLocator(end - ZIP_LOCATOR_SIZE) || !FindZip64End(end - ZIP_LOCATOR_SIZE)) return false;
        recordPosition = m_locatorOffset;
        recordedOffset = m_z64DirectoryOffset;
        size = m_z64DirectorySize;
    }
    if (!ComputeStart(recordPosition, recordedOffset, size, derived)) return false;
    ReadRecords(m_start, true, recordPosition);
    ApplyBase();
    Restart();
    return true;
}

bool CZCDHandler::FindEndRecord(u64 limit, u64* position) {
    u64 size = ZipArchiveSize(m_archive);
    if (size <= 21) return false;
    u8 head[4];
    if (ReadExact(size - ZIP_END_FIXED, head, 4) && IsSignatureAt(head, ZIP_SIG_END)) {
        *position = size - ZIP_END_FIXED;
        return ReadEndRecord(*position);
    }
    u64 span = limit + 65539;
    if (span < limit) span = ~0ull;
    u64 range = size - 18 < span ? size - 18 : span;
    u64 hit = 0;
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
    if (m_commentLength > remains) m_commentLength = static_cast<u16>(remains);
    m_endPosition = position;
    CheckZip64(position);
    return true;
}

bool CZCDHandler::CheckZip64(u64 position) {
    if (m_zip64State != ZIP64_UNDECIDED) return m_zip64State == ZIP64_PRESENT;
    m_zip64State = ZIP64_ABSENT;
    bool allOnes = m_disk == 0xFFFF || m_directoryDisk == 0xFFFF || m_diskEntries == 0xFFFF ||
                   m_totalEntries == 0xFFFF || m_directorySize == 0xFFFFFFFF || m_directoryOffset == 0xFFFFFFFF;
    if (!allOnes || position <= 76) return false;
    u8 head[4];
    if (!ReadExact(position - ZIP_LOCATOR_SIZE, head, 4) || !IsSignatureAt(head, ZIP_SIG_LOCATOR)) return false;
    m_zip64State = ZIP64_PRESENT;
    return true;
}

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
    // locator's offset short by that much. A record without extensible data
    // then ends where the locator starts; the locator's offset is taken to be
    // the record's own position from here on.
    if (locatorPosition < ZIP_ZIP64_END_FIXED) return false;
    u64 position = locatorPosition - ZIP_ZIP64_END_FIXED;
    if (position <= m_locatorOffset || !ReadZip64End(position)) return false;
    if (m_z64Size != ZIP_ZIP64_END_FIXED - 12) return false;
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
    if (m_z64Size > 44 && m_z64Size - 44 > remaining) {
        m_damaged = 1;
        m_z64Size = remaining + 44;
    }
    return true;
}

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
    m_base = m_start - recordedOffset;
    return true;
}

void CZCDHandler::ReadRecords(u64 start, bool hasEnd, u64 expectedEnd) {
    m_start = start;
    u64 position = start;
    u64 size = ZipArchiveSize(m_archive);
    // The records are parsed out of 64 KB pieces of the directory.
    ZipReadWindow window(kDirectoryPiece);
    window.Bind(m_cache, m_archive);
    // Every record takes at least its fixed part: the file bounds the count.
    while (position < size && size - position >= ZIP_CENTRAL_FIXED) {
        CCDEntry* record = CZIPEntry::Make<CCDEntry>(&m_pool, m_handler, m_context, m_archive, m_cache);
        if (!record) break;
        bool parsed = record->Parse(position, m_lenient != 0, &window);
        if (record->IsDamaged()) m_damaged = 1;
        if (!parsed || !m_records.Append(record)) {
            record->Destroy();
            break;
        }
        position += record->HeaderSize();
    }
    m_recordBytes = position - start;
    BuildMap();
    if (m_damaged || !hasEnd || position == expectedEnd) return;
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

namespace {

int CompareSlots(const void* a, const void* b) {
    struct Slot {
        u64 offset;
        void* record;
    };
    const Slot* x = static_cast<const Slot*>(a);
    const Slot* y = static_cast<const Slot*>(b);
    if (x->offset != y->offset) return x->offset < y->offset ? -1 : 1;
    // Same offset: directory order decides, so the first record is kept.
    return x->record < y->record ? -1 : (x->record > y->record ? 1 : 0);
}

}  // namespace

bool CZCDHandler::BuildMap() {
    m_map.Clear();
    if (!m_map.Reserve(m_records.Count())) return false;
    for (u32 i = 0; i < m_records.Count(); ++i) {
        CCDEntry* record = m_records[i];
        if (record->IsRemoved()) continue;
        // The list index stands in for the record while sorting.
        MapSlot slot = {record->GetOffset(), WordAddress<CCDEntry>(static_cast<addr_word>(i))};
        m_map.Append(slot);
    }
    // Most directories list their records in offset order already.
    bool ordered = true;
    for (u32 i = 1; ordered && i < m_map.Count(); ++i) ordered = m_map[i - 1].offset < m_map[i].offset;
    if (!ordered) qsort(m_map.Data(), m_map.Count(), sizeof(MapSlot), CompareSlots);
    u32 kept = 0;
    for (u32 i = 0; i < m_map.Count(); ++i) {
        if (kept && m_map[kept - 1].offset == m_map[i].offset) continue;
        m_map[kept++] = m_map[i];
    }
    for (u32 i = 0; i < kept; ++i) m_map[i].record = m_records[static_cast<u32>(AddressWord(m_map[i].record))];
    m_map.Resize(kept);
    return true;
}

void CZCDHandler::ApplyBase() {
    if (m_base == 0) return;
    for (u32 i = 0; i < m_records.Count(); ++i) {
        CCDEntry* record = m_records[i];
        record->SetBase(m_base);
        if (static_cast<i64>(record->GetOffset()) < 0) {
            record->MarkRemoved();
            m_damaged = 1;
        }
    }
    BuildMap();
}

bool CZCDHandler::OpenAfterLocals(IScanObject* archive, CFileCache* cache, u64 position) {
    m_archive = archive;
    m_cache = cache;
    ReadRecords(position, false, 0);
    u64 at = position + m_recordBytes;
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
            if (next <= at) return false;
            at = next;
        } else if (signature == ZIP_SIG_LOCATOR) {
            m_zip64State = ZIP64_PRESENT;
            ReadLocator(at);
            at += ZIP_LOCATOR_SIZE;
        } else if (signature == ZIP_SIG_END) {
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

CCDEntry* CZCDHandler::NextRecord() {
    while (m_iterator < m_records.Count()) {
        CCDEntry* record = m_records[m_iterator++];
        if (!record->IsRemoved()) return record;
    }
    return nullptr;
}

CCDEntry* CZCDHandler::FindRecord(u64 offset) const {
    u32 low = 0, high = m_map.Count();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_map[mid].offset < offset)
            low = mid + 1;
        else
            high = mid;
    }
    return low < m_map.Count() && m_map[low].offset == offset ? m_map[low].record : nullptr;
}

u64 CZCDHandler::FirstLocalOffset() const { return m_map.Count() ? m_map[0].offset : 0; }

u64 CZCDHandler::LastLocalOffset() const { return m_map.Count() ? m_map[m_map.Count() - 1].offset : 0; }

u64 CZCDHandler::NextLocalOffsetAfter(u64 offset) const {
    for (u32 i = 0; i < m_map.Count(); ++i)
        if (m_map[i].offset > offset) return m_map[i].offset;
    return 0;
}

void CZCDHandler::RemoveRecord(u64 offset) {
    CCDEntry* record = FindRecord(offset);
    if (!record) return;
    record->MarkRemoved();
    BuildMap();
}

u64 CZCDHandler::TotalSize() const {
    u64 total = 0;
    for (u32 i = 0; i < m_records.Count(); ++i)
        if (!m_records[i]->IsRemoved()) total += m_records[i]->HeaderSize();
    if (m_zip64State == ZIP64_PRESENT) total += m_z64Size + 12 + ZIP_LOCATOR_SIZE;
    return total + ZIP_END_FIXED + m_commentLength;
}

// ---------------------------------------------------------------------------
// Rewriting

void CZCDHandler::Shift(u64 offset, i64 delta) {
    if (delta == 0) return;
    u64 d = static_cast<u64>(delta);
    m_start += d;
    m_endPosition += d;
    // Every record above offset moves by the same amount: the map stays in
    // order.
    for (u32 i = 0; i < m_map.Count(); ++i) {
        if (m_map[i].offset <= offset) continue;
        m_map[i].record->Relocate(d);
        m_map[i].offset = m_map[i].record->GetOffset();
    }
    if (m_zip64State == ZIP64_PRESENT) {
        m_z64DirectoryOffset += d;
        m_locatorOffset += d;
    } else {
        m_directoryOffset = static_cast<u32>(m_directoryOffset + d);
    }
}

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
    ZipPut32(record + 16, m_directoryOffset == 0xFFFFFFFF ? m_directoryOffset
                                                           : static_cast<u32>(m_directoryOffset - m_base));
    ZipPut16(record + 20, m_commentLength);
    if (!ZipWriteAt(m_archive, position, record, sizeof(record))) return false;
    if (!m_commentLength) return true;
    if (!m_comment) return false;
    return ZipWriteAt(m_archive, position + ZIP_END_FIXED, m_comment, m_commentLength);
}

bool CZCDHandler::WriteDirectory() {
    if (m_damaged) return false;
    if (!LoadTrailers()) return false;
    // Records go out in pieces of up to 64 KB; a larger record on its own.
    const u32 piece = 0x10000;
    u8* buffer = static_cast<u8*>(EngineAlloc(piece));
    if (!buffer) return false;
    u64 written = 0;
    u64 count = 0;
    u32 used = 0;
    bool ok = true;
    for (u32 i = 0; ok && i < m_records.Count(); ++i) {
        CCDEntry* record = m_records[i];
        if (record->IsRemoved()) continue;
        if (!record->Prepare(m_changing != 0)) {
            ok = false;
            break;
        }
        u64 size = record->HeaderSize();
        if (used && size > piece - used) {
            ok = ZipWriteAt(m_archive, m_start + written - used, buffer, used);
            used = 0;
        }
        if (size > piece) {
            ok = ok && record->Write(m_start + written, m_changing != 0);
        } else {
            record->Render(buffer + used);
            used += static_cast<u32>(size);
        }
        written += size;
        ++count;
    }
    if (ok && used) ok = ZipWriteAt(m_archive, m_start + written - used, buffer, used);
    EngineFree(buffer);
    if (!ok) return false;
    u64 end = m_start + written;
    // Zip64 end records from 0xFFFF entries and 0xFFFFFFFF bytes on: the
    // all-ones values are markers.
    bool zip64 = count >= 0xFFFF || ZipNeeds64(written) || ZipNeeds64(m_start - m_base);
    if (zip64) {
        if (m_zip64State == ZIP64_PRESENT) {
            m_z64VersionNeeded = 45;
            m_z64VersionMadeBy = static_cast<u16>((m_z64VersionMadeBy & 0xFF00) | 45);
        } else {
            m_zip64State = ZIP64_PRESENT;
            m_z64Size = 44;
            m_z64VersionMadeBy = m_z64VersionNeeded = 45;
            m_z64Disk = m_z64DirectoryDisk = 0;
            m_locatorDisk = 0;
            m_locatorTotalDisks = 1;
        }
        if (m_z64Size > 44 && (!m_extensible || m_extensibleLength != m_z64Size - 44)) m_z64Size = 44;
        m_z64DiskEntries = m_z64TotalEntries = count;
        m_z64DirectorySize = written;
        m_z64DirectoryOffset = m_start;
        m_locatorOffset = end;
        u16 entries = count >= 0xFFFF ? 0xFFFF : static_cast<u16>(count);
        m_diskEntries = m_totalEntries = entries;
        m_directorySize = ZipField32(written);
        m_directoryOffset = ZipNeeds64(m_start - m_base) ? 0xFFFFFFFFu : static_cast<u32>(m_start);
        u64 z64End = end + m_z64Size + 12;
        if (!WriteZip64End(end) || !WriteLocator(z64End)) return false;
        m_endPosition = z64End + ZIP_LOCATOR_SIZE;
    } else {
        m_zip64State = ZIP64_ABSENT;
        m_diskEntries = m_totalEntries = static_cast<u16>(count);
        m_directorySize = static_cast<u32>(written);
        m_directoryOffset = static_cast<u32>(m_start);
        m_endPosition = end;
    }
    return WriteEndRecord(m_endPosition);
}

CZCDHandler::EndState CZCDHandler::GetEndState() const {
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

void CZCDHandler::BeginChange() {
    m_savedEnd = GetEndState();
    m_changing = 1;
}

void CZCDHandler::EndChange() {
    if (!m_changing) return;
    m_changing = 0;
    for (u32 i = 0; i < m_records.Count(); ++i) m_records[i]->Forget();
}

void CZCDHandler::UndoChange(u64 offset, i64 delta, CCDEntry* removed) {
    if (!m_changing) return;
    m_changing = 0;
    for (u32 i = 0; i < m_records.Count(); ++i) m_records[i]->Restore();
    if (delta != 0) {
        u64 back = static_cast<u64>(-delta);
        for (u32 i = 0; i < m_map.Count(); ++i) {
            u64 at = m_map[i].offset;
            if (at > offset || (removed && at == offset)) m_map[i].record->Relocate(back);
        }
    }
    if (removed) removed->Unremove();
    SetEndState(m_savedEnd);
    BuildMap();
}
