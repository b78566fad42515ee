// The example host's own reading of a ZIP archive's structure: where its
// central directory lies, its records, and the listing the scan's walk is
// set against.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
        // Within the stretch held: the walk's reads mostly are.
        if (count != 0 && offset >= m_start && offset - m_start <= m_held && m_held - (offset - m_start) >= count)
            return m_copy.data() + (offset - m_start);
        return Fetch(offset, count);
    }

private:
    const u8* Fetch(u64 offset, u64 count) {
        const u64 size = m_target.size;
        if (count == 0 || offset > size || count > size - offset) return nullptr;
        if (m_target.memory) return m_target.memory->Content().data() + offset;
        if (Copy(offset, std::max<u64>(count, std::min<u64>(kStretch, size - offset))) >= count) return m_copy.data();
        return Copy(offset, count) >= count ? m_copy.data() : nullptr;
    }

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

// The directory record at `position`: its entry record (the name valid
// until the next read of `bytes`), its recorded local-header offset and
// where the next record starts; false when no record can be read there (as
// the ZIP handler reads them: an extra field or comment that runs past the
// object's end is cut short).
inline bool ReadZipRecordAt(ObjectBytes& bytes, u64 size, u64 position, ZIPEntryInfo* info, u64* local, u64* next) {
    if (position >= size || size - position < ZIP_CENTRAL_FIXED) return false;
    const u8* fixed = bytes.At(position, ZIP_CENTRAL_FIXED);
    if (!fixed || ZipU32(fixed) != ZIP_SIG_CENTRAL) return false;
    const u16 nameLength = ZipU16(fixed + 28);
    const u16 extraLength = ZipU16(fixed + 30), commentLength = ZipU16(fixed + 32);
    const u64 after = size - position - ZIP_CENTRAL_FIXED;
    if (after < nameLength) return false;
    const u64 extra = std::min<u64>(extraLength, after - nameLength);
    const u64 comment = std::min<u64>(commentLength, after - nameLength - extra);
    const u64 variable = nameLength + extra;
    const u8* held = nullptr;
    if (variable) {
        // The whole record at once: a second read may replace the stretch
        // the fixed part was in.
        fixed = bytes.At(position, ZIP_CENTRAL_FIXED + variable);
        if (!fixed) return false;
        held = fixed + ZIP_CENTRAL_FIXED;
    }
    ZipCentralFacts(fixed, held, nameLength, static_cast<u16>(extra), info, local);
    *next = position + ZIP_CENTRAL_FIXED + variable + comment;
    return true;
}

// Visits the directory's records in order until one cannot be read or
// `visit` answers false.
template <class Visit>
void ForEachZipRecord(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, Visit visit) {
    for (u64 position = place.start;;) {
        ZipRecord record;
        u64 relative = 0, next = 0;
        if (!ReadZipRecordAt(bytes, size, position, &record.info, &relative, &next)) return;
        record.at = position;
        record.local = relative + place.base;
        if (!visit(record)) return;
        position = next;
    }
}

// Folder entries hold nothing and are not counted: a name that ends in a
// separator (alone or followed by "." or "..", as the ZIP handler walks over
// folders) with nothing stored. A folder's name with stored bytes is a
// member: its bytes are scanned.
bool IsZipFolder(const ZIPEntryInfo& info);

// A hash, from `seed`, of what the ZIP handler compares to tell whether a
// directory record is the local header at its offset: flags, method, both
// sizes and the name. It only spreads the listing's records; ZipSameEntry
// compares the fields.
u64 ZipKey(const ZIPEntryInfo& info, u64 seed);

// Whether two entry records agree in what the ZIP handler compares.
bool ZipSameEntry(const ZIPEntryInfo& a, const ZIPEntryInfo& b);

// The members the directory lists (folders left out), and its records,
// each to be accounted for by one entry of the walk: an entry takes the
// first record not yet taken whose fields are its own (the records are
// read again to compare them).
class ZipListing {
public:
    u64 members = 0;

    // Beyond `most` records only the count is kept. The hash starts from a
    // value of this run (the listing's address and the clock), so that no
    // file can be made whose records all share a hash.
    explicit ZipListing(u64 most) : m_most(std::min<u64>(most, kNone - 1)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        m_seed = (reinterpret_cast<uintptr_t>(this) * 0x9E3779B97F4A7C15ull) ^
                 static_cast<u64>(now.tv_nsec) * 0xC2B2AE3D27D4EB4Full ^ static_cast<u64>(now.tv_sec);
    }
    bool Complete() const { return m_records.size() == m_seen; }
    u64 Seed() const { return m_seed; }

    void Add(const ZipRecord& record, bool folder) {
        if (m_seen++ >= m_most) {
            if (!folder) ++members;
            return;
        }
        m_records.push_back({ZipKey(record.info, m_seed), record.at, record.local, kNone, folder, false, false});
    }

    // Files the records under their hashes, marks those whose local header
    // another record names too, and counts the members they list: records
    // that name one local header are one member.
    void Index() {
        size_t capacity = 16;
        while (capacity < 2 * m_records.size()) capacity *= 2;
        m_groups.assign(capacity, Group{kNone, kNone});
        for (size_t i = m_records.size(); i-- > 0;) {
            Group& group = m_groups[Slot(m_records[i].key)];
            group.origin = static_cast<u32>(i);
            m_records[i].next = group.first;
            group.first = static_cast<u32>(i);
        }
        // The records by local header: in directory order where that is
        // already theirs, as writers lay them out.
        const auto byLocal = [](const Record& a, const Record& b) { return a.local < b.local; };
        std::vector<u32> sorted;
        if (!std::is_sorted(m_records.begin(), m_records.end(), byLocal)) {
            sorted.resize(m_records.size());
            for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<u32>(i);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [this](u32 a, u32 b) { return m_records[a].local < m_records[b].local; });
        }
        const auto record = [&](size_t i) -> Record& { return m_records[sorted.empty() ? i : sorted[i]]; };
        for (size_t i = 0; i < m_records.size();) {
            size_t end = i + 1;
            while (end < m_records.size() && record(end).local == record(i).local) ++end;
            bool folder = true;
            for (size_t j = i; j < end; ++j) {
                record(j).shared = end - i > 1;
                folder = folder && record(j).folder;
            }
            if (!folder) ++members;
            i = end;
        }
    }

    // Takes the first record not yet accounted for whose fields are the
    // entry's (`same(at)` reads the record at `at` and compares); whether one
    // was left, whether another record names its local header too, and the
    // local header's offset it names.
    template <class Same>
    bool Take(const ZIPEntryInfo& info, Same same, bool* shared = nullptr, u64* local = nullptr) {
        if (m_groups.empty()) return false;
        Group& group = m_groups[Slot(ZipKey(info, m_seed))];
        if (group.origin == kNone) return false;
        // Records at the head that are taken are passed over for good.
        while (group.first != kNone && m_records[group.first].accounted) group.first = m_records[group.first].next;
        for (u32 at = group.first; at != kNone; at = m_records[at].next) {
            Record& record = m_records[at];
            if (record.accounted || !same(record.at)) continue;
            record.accounted = true;
            if (shared) *shared = record.shared;
            if (local) *local = record.local;
            return true;
        }
        return false;
    }

    // The local headers that the records not accounted for name, folders
    // left out.
    std::vector<u64> LocalsLeft() const {
        std::vector<u64> locals;
        for (const Record& record : m_records)
            if (!record.accounted && !record.folder) locals.push_back(record.local);
        return locals;
    }

    // The records left, not folders, as (record, local header) offsets in
    // directory order. A record that repeats one accounted for (its fields
    // and local header, `same(at, other)` comparing the records at the two
    // offsets) is not left: the handler walks such a header once.
    template <class Same>
    std::vector<std::pair<u64, u64>> Left(Same same) const {
        std::vector<const Record*> left;
        for (const Record& record : m_records)
            if (!record.accounted && !record.folder) left.push_back(&record);
        std::vector<std::pair<u64, u64>> offsets;
        if (left.empty()) return offsets;
        std::vector<std::pair<std::pair<u64, u64>, u64>> taken;  // (local header, hash), record
        for (const Record& record : m_records)
            if (record.accounted) taken.push_back({{record.local, record.key}, record.at});
        std::sort(taken.begin(), taken.end());
        for (const Record* record : left) {
            const std::pair<u64, u64> place(record->local, record->key);
            auto it = std::lower_bound(taken.begin(), taken.end(), std::make_pair(place, u64(0)));
            bool repeats = false;
            for (; it != taken.end() && it->first == place && !repeats; ++it) repeats = same(record->at, it->second);
            if (!repeats) offsets.emplace_back(record->at, record->local);
        }
        return offsets;
    }

private:
    static constexpr u32 kNone = ~0u;
    struct Record {
        u64 key;
        u64 at;
        u64 local;
        u32 next;  // the next record of its hash
        bool folder;
        bool accounted;
        bool shared;  // another record names its local header
    };
    // A hash's records, from the first that may not be taken yet; the
    // record that gives the group its hash, none in an unused slot, which
    // ends a search.
    struct Group {
        u32 origin;
        u32 first;
    };
    // The hash's slot, or the free one where it would go.
    size_t Slot(u64 key) const {
        const size_t mask = m_groups.size() - 1;
        size_t at = static_cast<size_t>(key ^ key >> 29) & mask;
        while (m_groups[at].origin != kNone && m_records[m_groups[at].origin].key != key) at = (at + 1) & mask;
        return at;
    }

    std::vector<Record> m_records;
    std::vector<Group> m_groups;
    u64 m_most;
    u64 m_seen = 0;
    u64 m_seed;
};

// A member with no bytes: none stated, and no more stored than the two
// bytes of an empty deflate stream, which cannot decode to anything sizeable.
// Scanning it costs nothing: it does not count toward the member limit.
inline bool ZipHoldsNothing(const ZIPEntryInfo& info) { return info.uncompressedSize == 0 && info.compressedSize <= 2; }

// Entries a ZIP walk goes through at most: members with no bytes do not
// count toward the member limit and cost the walk little, but the walk stays
// bounded, by a hundred times the limit.
inline u64 ZipWalkBound(u64 members) {
    return members > ~0ull / 100 ? ~0ull : std::max<u64>(members * 100, members + 1);
}

// The flags, method and name (valid until the next read of `bytes`) of the
// local header at `at`, the rest 0; false when none stands there.
bool ZipLocalHeaderAt(ObjectBytes& bytes, u64 size, u64 at, ZIPEntryInfo* header);
// Whether a local header stands at `at` with the entry's flags, method and
// name: where a record names the entry's header (or one alike).
inline bool ZipLocalHeaderIs(ObjectBytes& bytes, u64 size, u64 at, const ZIPEntryInfo& info) {
    const u16 length = info.name ? info.nameLength : 0;
    if (at > size || size - at < ZIP_LOCAL_FIXED + static_cast<u64>(length)) return false;
    const u8* head = bytes.At(at, ZIP_LOCAL_FIXED + static_cast<u64>(length));
    return head && ZipU32(head) == ZIP_SIG_LOCAL && ZipU16(head + 6) == info.flags && ZipU16(head + 8) == info.method &&
           ZipU16(head + 26) == length && (length == 0 || memcmp(head + ZIP_LOCAL_FIXED, info.name, length) == 0);
}
// A hash of the flags, method and name, which ZipLocalHeaderIs compares.
u64 ZipHeaderKey(const ZIPEntryInfo& info, u64 seed);

// The lowest local-header offset among the directory's records (at most
// `most` of them) where a local header signature stands.
bool FirstLocalHeader(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, u64 most, u64* first);

}  // namespace example::scan
