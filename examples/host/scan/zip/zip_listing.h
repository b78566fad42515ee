// The example host's own reading of a ZIP archive's structure: where its
// central directory lies, its records, and the listing the scan's walk is
// set against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "formats/zip/zip_records.h"

#include "kit/host_classes.h"
#include "scan/scan_objects.h"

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
// `recordsEnd` is where the records end in a directory the handler reads as
// whole: at the Zip64 end record, else at the end record. Where no directory
// is found, `endRecord` tells whether an end record stands in reach all the
// same (the handler then stands on it: what it reads there is not known).
struct ZipDirectoryPlace {
    u64 start = 0;
    u64 base = 0;
    u64 recordsEnd = 0;
    bool endRecord = false;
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
// `visit` answers false; answers where the records read end.
template <class Visit>
u64 ForEachZipRecord(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, Visit visit) {
    for (u64 position = place.start;;) {
        ZipRecord record;
        u64 relative = 0, next = 0;
        if (!ReadZipRecordAt(bytes, size, position, &record.info, &relative, &next)) return position;
        record.at = position;
        record.local = relative + place.base;
        if (!visit(record)) return next;
        position = next;
    }
}

// Folder entries hold nothing and are not counted: a name that ends in a
// separator (alone or followed by "." or "..", as the ZIP handler walks over
// folders) with nothing stored. A folder's name with stored bytes is a
// member: its bytes are scanned.
bool IsZipFolder(const ZIPEntryInfo& info);

// The key of a keyed hash, drawn for each walk: no file can be made whose
// records share hashes, or whose different fields hash alike.
struct ZipHashKey {
    u64 k0;
    u64 k1;
};
ZipHashKey NewZipHashKey();

// A keyed hash of what the ZIP handler compares to tell whether a directory
// record is the local header at its offset: flags, method, both sizes and
// the name. The walk compares entries and records by it: records need not
// be read again, and two that differ hash alike by chance only (one in 2^64).
u64 ZipKey(const ZIPEntryInfo& info, const ZipHashKey& key);

// Whether two entry records agree in what the ZIP handler compares.
bool ZipSameEntry(const ZIPEntryInfo& a, const ZIPEntryInfo& b);

// The members the directory lists (folders left out), and its records,
// each to be accounted for by one entry of the walk: an entry takes the
// first record not yet taken whose fields are its own. A record is kept as
// the hash of its fields and its local header's offset, 24 bytes.
class ZipListing {
public:
    u64 members = 0;

    // Beyond `most` records only the count is kept.
    explicit ZipListing(u64 most) : m_most(std::min<u64>(most, kNone - 1)), m_key(NewZipHashKey()) {}
    bool Complete() const { return m_records.size() == m_seen; }
    const ZipHashKey& HashKey() const { return m_key; }
    // Room for the records a directory of `bytes` bytes can hold, up to a
    // million: past that they make their room as they come.
    void Reserve(u64 bytes) {
        m_records.reserve(static_cast<size_t>(std::min<u64>({bytes / ZIP_CENTRAL_FIXED + 1, m_most, 1 << 20})));
    }

    // Past `most` records, those that name the lowest local headers are
    // kept (a walk bounded by as many entries reaches no others), the rest
    // only counted, each a member unless a folder's.
    void Add(const ZipRecord& record, bool folder) {
        Record added = {ZipKey(record.info, m_key), record.local, static_cast<u32>(std::min<u64>(m_seen, kNone - 1)),
                        static_cast<u8>(folder ? kFolder : 0)};
        ++m_seen;
        if (m_records.size() < m_most) {
            m_records.push_back(added);
            return;
        }
        if (!m_aside) std::make_heap(m_records.begin(), m_records.end(), Sooner);
        m_aside = true;
        if (!m_records.empty() && Sooner(added, m_records.front())) {
            std::pop_heap(m_records.begin(), m_records.end(), Sooner);
            std::swap(m_records.back(), added);
            std::push_heap(m_records.begin(), m_records.end(), Sooner);
        }
        if (!(added.marks & kFolder)) ++members;
    }
    // Whether the record at `place` in the directory, naming the local
    // header at `local`, is one only counted (valid after Index).
    bool Aside(u64 local, u64 place) const {
        return m_aside && (local != m_lastKept.local ? local > m_lastKept.local
                                                     : std::min<u64>(place, kNone - 1) > m_lastKept.next);
    }

    // Files the records under their hashes, orders them by local header,
    // marks those whose local header another record names too, and counts
    // the members they list: records that name one local header are one
    // member.
    void Index();

    // Takes the first record not yet accounted for whose fields are the
    // entry's (whose hash is `key`); whether one was left, whether another
    // record names its local header too, and the local header's offset it
    // names.
    bool Take(const ZIPEntryInfo& info, bool* shared = nullptr, u64* local = nullptr) {
        return Take(ZipKey(info, m_key), shared, local);
    }
    bool Take(u64 key, bool* shared = nullptr, u64* local = nullptr) {
        if (m_groups.empty()) return false;
        Group& group = m_groups[Slot(key)];
        if (group.origin == kNone) return false;
        // Records at the head that are taken are passed over for good.
        while (group.first != kNone && (m_records[group.first].marks & kAccounted))
            group.first = m_records[group.first].next;
        if (group.first == kNone) return false;
        return Account(m_records[group.first], shared, local);
    }
    // The same for the record at `rank` in local-header order, when it is
    // the one Take would take: the first of its hash in the directory, not
    // yet accounted for. False: Take decides.
    bool TakeRanked(size_t rank, bool* shared, u64* local) {
        Record& record = m_records[rank];
        return (record.marks & (kFirst | kAccounted)) == kFirst && Account(record, shared, local);
    }

    // Whether every record that names the local header at `local` has the
    // fields whose hash is `key`: the handler answers none of them.
    bool Alike(u64 local, u64 key) const {
        auto at = std::lower_bound(m_records.begin(), m_records.end(), local,
                                   [](const Record& record, u64 offset) { return record.local < offset; });
        for (; at != m_records.end() && at->local == local; ++at)
            if (at->key != key) return false;
        return true;
    }

    // The local headers that the records not accounted for name, folders
    // left out.
    std::vector<u64> LocalsLeft() const;

    // The records left of a complete listing, not folders, as (record's
    // place in the directory, local header) in directory order. A record
    // that repeats one accounted for (its fields and local header) is not
    // left: the handler walks such a header once.
    std::vector<std::pair<u64, u64>> Left() const;

    // The records by local header: how many, and the offset and hash of the
    // one at `rank` in that order.
    size_t Count() const { return m_records.size(); }
    u64 LocalAt(size_t rank) const { return m_records[rank].local; }
    u64 KeyAt(size_t rank) const { return m_records[rank].key; }

private:
    static constexpr u32 kNone = ~0u;
    // A folder's record, one accounted for, one whose local header another
    // record names too, the first record of its hash in the directory.
    enum : u8 { kFolder = 1, kAccounted = 2, kShared = 4, kFirst = 8 };
    struct Record {
        u64 key;
        u64 local;
        u32 next;  // the next record of its hash (while sorted: its place)
        u8 marks;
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
    // The rank in local-header order of the record at `place` in the
    // directory.
    size_t Rank(size_t place) const { return m_rank.empty() ? place : m_rank[place]; }
    // By local header, then by place in the directory.
    static bool Sooner(const Record& a, const Record& b) {
        return a.local != b.local ? a.local < b.local : a.next < b.next;
    }
    static bool Account(Record& record, bool* shared, u64* local) {
        record.marks |= kAccounted;
        if (shared) *shared = (record.marks & kShared) != 0;
        if (local) *local = record.local;
        return true;
    }

    std::vector<Record> m_records;
    std::vector<Group> m_groups;
    // The records' ranks by their places in the directory, where the
    // directory's order is not the local headers'.
    std::vector<u32> m_rank;
    u64 m_most;
    u64 m_seen = 0;
    // Records were put aside; the last kept, by Sooner.
    bool m_aside = false;
    Record m_lastKept = Record();
    ZipHashKey m_key;
};

// Whether a walk of local headers went over the offset of every record of
// the listing, and found there a header whose fields are the record's:
// then the ZIP handler answers none of the records after its walk. The
// walked offsets come in rising order.
class ZipCoverage {
public:
    static constexpr size_t kNoRank = ~size_t(0);
    explicit ZipCoverage(const ZipListing& listing) : m_listing(listing) {}
    // The header at `at` has fields whose hash is `key`: the rank in local
    // order of the first record there with those fields, or kNoRank.
    size_t Walked(u64 at, u64 key) {
        const size_t count = m_listing.Count();
        size_t rank = kNoRank;
        for (; m_next < count && m_listing.LocalAt(m_next) < at; ++m_next) m_missed = true;
        for (; m_next < count && m_listing.LocalAt(m_next) == at; ++m_next) {
            if (m_listing.KeyAt(m_next) != key)
                m_missed = true;
            else if (rank == kNoRank)
                rank = m_next;
        }
        return rank;
    }
    bool Whole() const { return !m_missed && m_next == m_listing.Count(); }
    // Whether a walk that goes on at `at` misses no record: every record
    // before it named a header walked, and the next names `at` (or none is
    // left).
    bool GoesOnAt(u64 at) const {
        return !m_missed && (m_next == m_listing.Count() || m_listing.LocalAt(m_next) == at);
    }

private:
    const ZipListing& m_listing;
    size_t m_next = 0;
    bool m_missed = false;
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
u64 ZipHeaderKey(const ZIPEntryInfo& info, const ZipHashKey& key);

// The lowest local-header offset among the directory's records (at most
// `most` of them) where a local header signature stands.
bool FirstLocalHeader(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, u64 most, u64* first);

}  // namespace example::scan
