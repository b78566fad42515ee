// Where a ZIP archive's central directory lies, and what the walk reads of
// its records.

#include "scan/zip/zip_listing.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace example::scan {

namespace {

// End records tried at most, from the last one in reach back, after one
// that ends the object.
constexpr size_t kEndRecordsTried = 64;
// Extensible data a Zip64 end record may carry where the locator's offset
// misses it.
constexpr u64 kZip64DataSearched = 65536;

// The Zip64 end record before the locator at `locator` whose size field says
// it ends there: bytes put before an archive whose writer did not know of
// them leave the locator's offset `named` short.
bool FindZip64EndBefore(ObjectBytes& bytes, u64 locator, u64 named, u64* zip64) {
    if (locator < ZIP_ZIP64_END_FIXED) return false;
    const u64 last = locator - ZIP_ZIP64_END_FIXED;
    if (last <= named) return false;
    const u64 from = std::max<u64>(named + 1, last - std::min<u64>(last, kZip64DataSearched));
    const u64 span = locator - from;
    const u8* area = bytes.At(from, span);
    if (!area) return false;
    for (size_t left = static_cast<size_t>(last - from + 1); left > 0;) {
        const u8* at = static_cast<const u8*>(memrchr(area, 'P', left));
        if (!at) return false;
        const u64 position = from + static_cast<u64>(at - area);
        if (ZipU32(at) == ZIP_SIG_ZIP64_END && ZipU64(at + 4) >= ZIP_ZIP64_END_FIXED - 12 &&
            ZipU64(at + 4) == locator - position - 12) {
            *zip64 = position;
            return true;
        }
        left = static_cast<size_t>(at - area);
    }
    return false;
}

// The Zip64 end record the locator at `locator` names, or the one before it
// FindZip64EndBefore finds; false when the locator names another disk.
bool Zip64EndOf(ObjectBytes& bytes, u64 locator, const u8* record, u64* zip64) {
    // An archive of more than one disk is not read.
    if (ZipU32(record + 16) > 1) return false;
    const u64 named = ZipU64(record + 8);
    const u8* z = bytes.At(named, ZIP_ZIP64_END_FIXED);
    *zip64 = named;
    return (z && ZipU32(z) == ZIP_SIG_ZIP64_END) || FindZip64EndBefore(bytes, locator, named, zip64);
}

// The directory whose records end at `recordsEnd`: at its recorded offset
// where a record stands there, else right before `recordsEnd` with the
// shift between the two as the base; false when no record stands there.
bool PlaceDirectoryAt(ObjectBytes& bytes, u64 recordsEnd, u64 directorySize, u64 recorded,
                      ZipDirectoryPlace* place) {
    const u8* at = bytes.At(recorded, 4);
    if (at && ZipU32(at) == ZIP_SIG_CENTRAL) {
        place->start = recorded;
        place->base = 0;
    } else {
        if (directorySize > recordsEnd) return false;
        place->start = recordsEnd - directorySize;
        place->base = place->start - recorded;
    }
    place->recordsEnd = recordsEnd;
    const u8* first = bytes.At(place->start, 4);
    return first && ZipU32(first) == ZIP_SIG_CENTRAL;
}

// The directory the end record at `end` names, as FindZipDirectory tells it;
// false when no directory record stands where it puts the directory. Zip64
// records before an end record that does not mark them (as writers that
// stream an archive leave them) place the directory where the end record's
// own fields do not.
bool DirectoryOf(ObjectBytes& bytes, u64 size, u64 end, ZipDirectoryPlace* place) {
    const u8* record = bytes.At(end, ZIP_END_FIXED);
    if (!record || ZipU32(record) != ZIP_SIG_END) return false;
    const u16 disk = ZipU16(record + 4), directoryDisk = ZipU16(record + 6);
    const u16 diskEntries = ZipU16(record + 8), entries = ZipU16(record + 10);
    const u64 directorySize = ZipU32(record + 12), recorded = ZipU32(record + 16);
    const u64 after = size - end - ZIP_END_FIXED;
    const u64 comment = std::min<u64>(ZipU16(record + 20), after);
    if (after - comment > kZipTrailingLimit) return false;
    const bool marked = disk == 0xFFFF || directoryDisk == 0xFFFF || diskEntries == 0xFFFF || entries == 0xFFFF ||
                        directorySize == 0xFFFFFFFF || recorded == 0xFFFFFFFF;
    const u64 locatorAt = end - ZIP_LOCATOR_SIZE;
    const u8* locator = end > 76 ? bytes.At(locatorAt, ZIP_LOCATOR_SIZE) : nullptr;
    const bool zip64 = locator && ZipU32(locator) == ZIP_SIG_LOCATOR;
    if (!marked || !zip64) {
        const bool placed = PlaceDirectoryAt(bytes, end, directorySize, recorded, place);
        if (placed || !zip64) return placed;
        // The locator's bytes may be gone with the reads since.
        locator = bytes.At(locatorAt, ZIP_LOCATOR_SIZE);
    }
    u64 at = 0;
    if (!locator || !Zip64EndOf(bytes, locatorAt, locator, &at)) return false;
    const u8* z = bytes.At(at, ZIP_ZIP64_END_FIXED);
    return z && PlaceDirectoryAt(bytes, at, ZipU64(z + 40), ZipU64(z + 48), place);
}

}  // namespace

bool FindZipDirectory(ObjectBytes& bytes, u64 size, ZipDirectoryPlace* place) {
    place->endRecord = false;
    if (size < ZIP_END_FIXED) return false;
    const u64 last = size - ZIP_END_FIXED;
    if (DirectoryOf(bytes, size, last, place)) return true;
    const u8* tail = bytes.At(last, 4);
    place->endRecord = !tail || ZipU32(tail) == ZIP_SIG_END;
    // Backward from 18 bytes before the end, over as many bytes as an end
    // record and its comment can lie before the trailing bytes allowed.
    const u64 range = std::min<u64>(size - 18, kZipTrailingLimit + 65539);
    const u64 from = size - 18 - range;
    const u8* area = range >= 4 ? bytes.At(from, range) : nullptr;
    if (!area) {
        place->endRecord = place->endRecord || range >= 4;
        return false;
    }
    // The area is gone with the next read: the candidates are kept first.
    u64 ends[kEndRecordsTried];
    size_t found = 0;
    for (size_t left = static_cast<size_t>(range - 3); left > 0 && found < kEndRecordsTried;) {
        const u8* at = static_cast<const u8*>(memrchr(area, 'P', left));
        if (!at) break;
        const u64 end = from + static_cast<u64>(at - area);
        if (ZipU32(at) == ZIP_SIG_END && end != last) ends[found++] = end;
        left = static_cast<size_t>(at - area);
    }
    place->endRecord = place->endRecord || found != 0;
    for (size_t i = 0; i < found; ++i)
        if (DirectoryOf(bytes, size, ends[i], place)) return true;
    return false;
}

bool IsZipFolder(const ZIPEntryInfo& info) {
    const u8* name = reinterpret_cast<const u8*>(info.name);
    const u16 length = info.nameLength;
    if (!name || length == 0) return false;
    // Two bytes of an empty deflate stream are what writers store for a
    // folder they compress: nothing.
    if (name[length - 1] == '/' && ZipHoldsNothing(info)) return true;
    if (info.compressedSize != 0) return false;
    const auto separator = [&](u32 fromEnd) {
        return fromEnd <= length && (name[length - fromEnd] == '/' || name[length - fromEnd] == '\\');
    };
    if (separator(1)) return true;
    if (name[length - 1] != '.') return false;
    return separator(2) || (length >= 2 && name[length - 2] == '.' && separator(3));
}

bool ZipSameEntry(const ZIPEntryInfo& a, const ZIPEntryInfo& b) {
    const u16 length = a.name ? a.nameLength : 0;
    if ((b.name ? b.nameLength : 0) != length) return false;
    return a.flags == b.flags && a.method == b.method && a.compressedSize == b.compressedSize &&
           a.uncompressedSize == b.uncompressedSize && (length == 0 || memcmp(a.name, b.name, length) == 0);
}

namespace {

u64 Rotate(u64 value, int by) { return value << by | value >> (64 - by); }

// SipHash-1-3 over the words of a message given one by one.
class SipHash {
public:
    explicit SipHash(const ZipHashKey& key)
        : v0(key.k0 ^ 0x736F6D6570736575ull), v1(key.k1 ^ 0x646F72616E646F6Dull),
          v2(key.k0 ^ 0x6C7967656E657261ull), v3(key.k1 ^ 0x7465646279746573ull) {}
    void Word(u64 m) {
        v3 ^= m;
        Round();
        v0 ^= m;
    }
    u64 Finish() {
        v2 ^= 0xFF;
        Round();
        Round();
        Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    void Round() {
        v0 += v1;
        v1 = Rotate(v1, 13) ^ v0;
        v0 = Rotate(v0, 32);
        v2 += v3;
        v3 = Rotate(v3, 16) ^ v2;
        v0 += v3;
        v3 = Rotate(v3, 21) ^ v0;
        v2 += v1;
        v1 = Rotate(v1, 17) ^ v2;
        v2 = Rotate(v2, 32);
    }
    u64 v0, v1, v2, v3;
};

}  // namespace

ZipHashKey NewZipHashKey() {
    ZipHashKey key = {0, 0};
    if (getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
    // No random bytes to be had: the clock and an address stand in.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    key.k0 = static_cast<u64>(now.tv_nsec) * 0xC2B2AE3D27D4EB4Full ^ static_cast<u64>(now.tv_sec);
    key.k1 = reinterpret_cast<uintptr_t>(&now) * 0x9E3779B97F4A7C15ull ^ static_cast<u64>(getpid());
    return key;
}

u64 ZipKey(const ZIPEntryInfo& info, const ZipHashKey& key) {
    const u8* name = reinterpret_cast<const u8*>(info.name);
    const u16 length = name ? info.nameLength : 0;
    SipHash hash(key);
    hash.Word(static_cast<u64>(info.flags) | static_cast<u64>(info.method) << 16 | static_cast<u64>(length) << 32);
    hash.Word(info.compressedSize);
    hash.Word(info.uncompressedSize);
    u16 at = 0;
    for (; length - at >= 8; at += 8) hash.Word(ZipU64(name + at));
    // The last bytes with the name's length in the top one.
    u8 last[8] = {};
    if (length > at) memcpy(last, name + at, length - at);
    last[7] = static_cast<u8>(length);
    hash.Word(ZipU64(last));
    return hash.Finish();
}

void ZipListing::Index() {
    // The records go in local-header order: the directory's where it is
    // already theirs, as writers lay them out; else sorted, records of one
    // offset in directory order, each record's rank kept by its place in
    // the directory. The walk then reads them in the order it goes.
    const auto byLocal = [](const Record& a, const Record& b) { return a.local < b.local; };
    const size_t count = m_records.size();
    m_rank.clear();
    if (m_aside) {
        // Kept out of a longer directory: back to its order.
        if (count) m_lastKept = m_records.front();
        std::sort(m_records.begin(), m_records.end(), [](const Record& a, const Record& b) { return a.next < b.next; });
    }
    if (!std::is_sorted(m_records.begin(), m_records.end(), byLocal)) {
        for (size_t i = 0; i < count; ++i) m_records[i].next = static_cast<u32>(i);
        std::sort(m_records.begin(), m_records.end(), [](const Record& a, const Record& b) {
            return a.local != b.local ? a.local < b.local : a.next < b.next;
        });
        m_rank.resize(count);
        for (size_t i = 0; i < count; ++i) m_rank[m_records[i].next] = static_cast<u32>(i);
    }
    // The records under their hashes, each hash's in directory order.
    size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    m_groups.assign(capacity, Group{kNone, kNone});
    for (size_t place = count; place-- > 0;) {
        const u32 i = static_cast<u32>(Rank(place));
        Group& group = m_groups[Slot(m_records[i].key)];
        group.origin = i;
        m_records[i].next = group.first;
        if (group.first != kNone) m_records[group.first].marks &= static_cast<u8>(~kFirst);
        m_records[i].marks |= kFirst;
        group.first = i;
    }
    // A member for each local header some record names that is not a
    // folder's alone; the records of a header that has more than one are
    // marked shared.
    for (size_t i = 0; i < count;) {
        size_t end = i + 1;
        while (end < count && m_records[end].local == m_records[i].local) ++end;
        bool folder = true;
        for (size_t j = i; j < end; ++j) {
            Record& record = m_records[j];
            if (end - i > 1) record.marks |= kShared;
            folder = folder && (record.marks & kFolder);
        }
        if (!folder) ++members;
        i = end;
    }
}

std::vector<u64> ZipListing::LocalsLeft() const {
    std::vector<u64> locals;
    for (const Record& record : m_records)
        if (!(record.marks & (kAccounted | kFolder))) locals.push_back(record.local);
    return locals;
}

std::vector<std::pair<u64, u64>> ZipListing::Left() const {
    std::vector<std::pair<u64, u64>> offsets;
    std::vector<size_t> left;  // places in the directory
    for (size_t place = 0; place < m_records.size(); ++place)
        if (!(m_records[Rank(place)].marks & (kAccounted | kFolder))) left.push_back(place);
    if (left.empty()) return offsets;
    std::vector<std::pair<u64, u64>> taken;  // (local header, hash)
    for (const Record& record : m_records)
        if (record.marks & kAccounted) taken.emplace_back(record.local, record.key);
    std::sort(taken.begin(), taken.end());
    for (size_t place : left) {
        const Record& record = m_records[Rank(place)];
        if (!std::binary_search(taken.begin(), taken.end(), std::make_pair(record.local, record.key)))
            offsets.emplace_back(place, record.local);
    }
    return offsets;
}

bool ZipLocalHeaderAt(ObjectBytes& bytes, u64 size, u64 at, ZIPEntryInfo* header) {
    const u8* fixed = at <= size && size - at >= ZIP_LOCAL_FIXED ? bytes.At(at, ZIP_LOCAL_FIXED) : nullptr;
    if (!fixed || ZipU32(fixed) != ZIP_SIG_LOCAL) return false;
    const u16 length = ZipU16(fixed + 26);
    const u8* head = bytes.At(at, ZIP_LOCAL_FIXED + static_cast<u64>(length));
    if (!head) return false;
    *header = ZIPEntryInfo();
    header->flags = ZipU16(head + 6);
    header->method = ZipU16(head + 8);
    header->name = reinterpret_cast<const char*>(head + ZIP_LOCAL_FIXED);
    header->nameLength = length;
    return true;
}

u64 ZipHeaderKey(const ZIPEntryInfo& info, const ZipHashKey& key) {
    ZIPEntryInfo named = ZIPEntryInfo();
    named.flags = info.flags;
    named.method = info.method;
    named.name = info.name;
    named.nameLength = info.nameLength;
    return ZipKey(named, key);
}

bool FirstLocalHeader(ObjectBytes& bytes, u64 size, const ZipDirectoryPlace& place, u64 most, u64* first) {
    std::vector<u64> offsets;
    ForEachZipRecord(bytes, size, place, [&](const ZipRecord& record) {
        offsets.push_back(record.local);
        return offsets.size() < most;
    });
    std::sort(offsets.begin(), offsets.end());
    for (u64 offset : offsets) {
        const u8* head = bytes.At(offset, 4);
        if (head && ZipU32(head) == ZIP_SIG_LOCAL) {
            *first = offset;
            return true;
        }
    }
    return false;
}

}  // namespace example::scan
