// The example host's own reading of a ZIP archive's structure: where its
// central directory lies, its records, and the listing the scan's walk is
// set against.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "formats/zip/zip_records.h"

#include "host_classes.h"
#include "scan_objects.h"

namespace example::scan {

// Pieces of an object's bytes for the walk's own reads of its structure: the
// object's memory itself, or a copy of a stretch of its file.
class ObjectBytes {
public:
    explicit ObjectBytes(ScanTarget& target) : m_target(target) {}

    // The `count` bytes at `offset`, valid until the next call; null when the
    // object does not hold them all or a read of its file fails. A stretch of
    // the file is copied from `offset` on; where that read fails, only the
    // bytes asked for are read again.
    const u8* At(u64 offset, u64 count) {
        const u64 size = m_target.size;
        if (count == 0 || offset > size || count > size - offset) return nullptr;
        if (m_target.memory) return m_target.memory->Content().data() + offset;
        if (offset >= m_start && offset - m_start <= m_held && m_held - (offset - m_start) >= count)
            return m_copy.data() + (offset - m_start);
        if (Copy(offset, std::max<u64>(count, std::min<u64>(kStretch, size - offset))) >= count) return m_copy.data();
        return Copy(offset, count) >= count ? m_copy.data() : nullptr;
    }

private:
    static constexpr u64 kStretch = 4 * kReadPiece;

    u64 Copy(u64 offset, u64 count) {
        m_copy.resize(static_cast<size_t>(count));
        m_start = offset;
        m_held = 0;
        while (m_held < count) {
            const size_t got =
                m_target.ReadAt(offset + m_held, m_copy.data() + m_held, static_cast<size_t>(count - m_held));
            if (got == 0) break;
            m_held += got;
        }
        return m_held;
    }

    ScanTarget& m_target;
    std::vector<u8> m_copy;
    u64 m_start = 0;
    u64 m_held = 0;
};

// Where the central directory of a ZIP archive that ends the object starts,
// found as the ZIP handler finds it with kZipTrailingLimit: the end record
// (at most that many bytes after it and its comment), the Zip64 records it
// names (a Zip64 end record the locator misses is the one whose size field
// ends it at the locator), and the directory at its recorded offset, or,
// when no record stands there, right before the end records, every recorded
// offset then shifted by `base` (bytes put before the archive). An end
// record whose directory is not there gives way to the one before it: one
// that ends the object, then up to 64 more in reach, from the last back.
struct ZipDirectoryPlace {
    u64 start = 0;
    u64 base = 0;
};

bool FindZipDirectory(ObjectBytes& bytes, u64 size, ZipDirectoryPlace* place);

// One central-directory record as the walk reads it.
struct ZipRecord {
    u64 at;             // where the record lies
    u64 local;          // its local header's offset in the object
    ZIPEntryInfo info;  // its name valid while the record is visited
};

// Visits the directory's records in order until one cannot be read (as the
// ZIP handler reads them: an extra field or comment that runs past the
// object's end is cut short) or `visit` answers false.
template <class Visit>
void ForEachZipRecord(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, Visit visit) {
    for (u64 position = place.start; position < size && size - position >= ZIP_CENTRAL_FIXED;) {
        const u8* fixed = bytes.At(position, ZIP_CENTRAL_FIXED);
        if (!fixed || ZipU32(fixed) != ZIP_SIG_CENTRAL) return;
        const u16 nameLength = ZipU16(fixed + 28);
        const u64 after = size - position - ZIP_CENTRAL_FIXED;
        if (after < nameLength) return;
        const u64 extra = std::min<u64>(ZipU16(fixed + 30), after - nameLength);
        const u64 comment = std::min<u64>(ZipU16(fixed + 32), after - nameLength - extra);
        const u64 variable = nameLength + extra;
        const u8* held = variable ? bytes.At(position + ZIP_CENTRAL_FIXED, variable) : nullptr;
        if (variable && !held) return;
        ZipRecord record;
        record.at = position;
        u64 relative = 0;
        ZipCentralFacts(fixed, held, nameLength, static_cast<u16>(extra), &record.info, &relative);
        record.local = relative + place.base;
        if (!visit(record)) return;
        position += ZIP_CENTRAL_FIXED + variable + comment;
    }
}

// Folder entries hold nothing and are not counted: a name that ends in a
// slash with no bytes stated, or what the ZIP handler walks over as a folder
// (nothing stored under a name that ends in a separator, alone or followed
// by "." or "..").
bool IsZipFolder(const ZIPEntryInfo& info);

// What the ZIP handler compares to tell whether a directory record is the
// local header at its offset: flags, method, both sizes and the name.
u64 ZipKey(const ZIPEntryInfo& info);

// The members the directory lists (folders left out), and its records by
// key, each to be accounted for by one entry of the walk (records of one key
// in directory order).
class ZipListing {
public:
    u64 members = 0;

    // Beyond `most` records only the count is kept.
    explicit ZipListing(u64 most) : m_most(std::min<u64>(most, kNone - 1)) {}
    bool Complete() const { return m_records.size() == m_seen; }

    void Add(const ZipRecord& record, bool folder) {
        if (!folder) ++members;
        if (m_seen++ >= m_most) return;
        m_records.push_back({ZipKey(record.info), record.at, record.local, kNone, folder, false});
    }

    // Files the records added under their keys.
    void Index() {
        size_t capacity = 16;
        while (capacity < 2 * m_records.size()) capacity *= 2;
        m_groups.assign(capacity, Group{0, kNone, false});
        for (size_t i = m_records.size(); i-- > 0;) {
            Group& group = m_groups[Slot(m_records[i].key)];
            group.key = m_records[i].key;
            group.used = true;
            m_records[i].next = group.first;
            group.first = static_cast<u32>(i);
        }
    }

    // Takes the first record of this key not yet accounted for; false when
    // none is left.
    bool Take(u64 key) {
        if (m_groups.empty()) return false;
        Group& group = m_groups[Slot(key)];
        if (group.first == kNone) return false;
        Record& record = m_records[group.first];
        record.accounted = true;
        group.first = record.next;
        return true;
    }

    // The records left, not folders, as (record, local header) offsets in
    // directory order. A record that repeats one accounted for (its key and
    // local header) is not left: the handler walks such a header once.
    std::vector<std::pair<u64, u64>> Left() const {
        std::vector<const Record*> left;
        for (const Record& record : m_records)
            if (!record.accounted && !record.folder) left.push_back(&record);
        std::vector<std::pair<u64, u64>> taken, offsets;
        if (left.empty()) return offsets;
        for (const Record& record : m_records)
            if (record.accounted) taken.emplace_back(record.key, record.local);
        std::sort(taken.begin(), taken.end());
        for (const Record* record : left)
            if (!std::binary_search(taken.begin(), taken.end(), std::make_pair(record->key, record->local)))
                offsets.emplace_back(record->at, record->local);
        return offsets;
    }

private:
    static constexpr u32 kNone = ~0u;
    struct Record {
        u64 key;
        u64 at;
        u64 local;
        u32 next;  // the next record of its key
        bool folder;
        bool accounted;
    };
    // A key's records not yet taken, from the first; an unused slot ends a
    // search.
    struct Group {
        u64 key;
        u32 first;
        bool used;
    };

    // The key's slot, or the free one where it would go.
    size_t Slot(u64 key) const {
        const size_t mask = m_groups.size() - 1;
        size_t at = static_cast<size_t>(key ^ key >> 29) & mask;
        while (m_groups[at].used && m_groups[at].key != key) at = (at + 1) & mask;
        return at;
    }

    std::vector<Record> m_records;
    std::vector<Group> m_groups;
    u64 m_most;
    u64 m_seen = 0;
};

// A member with no bytes: none stated, and no more stored than the two
// bytes of an empty deflate stream, which cannot decode to anything sizeable.
// Scanning it costs nothing: it does not count toward the member limit.
inline bool ZipHoldsNothing(const ZIPEntryInfo& info) { return info.uncompressedSize == 0 && info.compressedSize <= 2; }

// Entries a ZIP walk goes through at most: members with no bytes do not
// count toward the member limit, but the walk stays bounded, by twice the
// limit.
inline u64 ZipWalkBound(u64 members) { return members > ~0ull / 2 ? ~0ull : std::max<u64>(members * 2, members + 1); }

// The lowest local-header offset among the directory's records (at most
// `most` of them) where a local header signature stands.
bool FirstLocalHeader(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, u64 most, u64* first);

}  // namespace example::scan
