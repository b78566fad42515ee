// The Scanner's walk over containers (those of the container interface and
// ZIP) and the scan of each member read from them.

#include "scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <zlib.h>

#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "runtime/component/create_component.h"
#include "scanaccess/containers/container_interface.h"

#include "host_classes.h"
#include "host_kit.h"

namespace example::scan {

namespace {

// Property bits of container members (the engine file kinds 24 and 25).
const u32 kPropertyEncrypted = 0x2000;
const u32 kPropertyUndecodable = 0x4000;

// Why no container opened an object whose format one of them knows:
// what its first bytes tell, else the refusing container's record;
// empty for an object of no container format.
std::string WhyNotOpened(ScanTarget& target, const std::string& refused) {
    u8 head[16] = {};
    const size_t got = target.ReadAt(0, head, sizeof head);
    static const u8 kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 7, 1, 0};
    static const u8 kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 7, 0};
    static const u8 kRar14[4] = {'R', 'E', '~', '^'};
    if (got >= sizeof kRar5 && memcmp(head, kRar5, sizeof kRar5) == 0) return "RAR 5 format";
    if (got >= sizeof kRar14 && memcmp(head, kRar14, sizeof kRar14) == 0) return "RAR 1.4 format";
    // The main header follows the marker: its flags at 10, bit 0x80 for
    // headers encrypted with a password.
    if (got >= 12 && memcmp(head, kRar4, sizeof kRar4) == 0 && head[9] == 0x73 && (head[10] & 0x80))
        return "RAR archive with encrypted headers";
    return refused;
}

// Whether the object carries the marker of the container class's format
// (a container may record an error for an object of another format).
bool Recognises(u32 classNumber, ScanTarget& target) {
    static const char kNsis[] = "NullsoftInst";
    static const char kRar[] = "Rar!\x1A\x07";
    const char* marker = classNumber == 106 ? kNsis : classNumber == 42 ? kRar : nullptr;
    if (classNumber == 105) {
        u8 head[3] = {};
        return target.ReadAt(0, head, 3) == 3 && memcmp(head, "CWS", 3) == 0;
    }
    if (!marker) return false;
    // A self-extracting archive or an installer carries its marker after
    // the program: the object is searched.
    const size_t length = strlen(marker);
    std::vector<u8> piece(kReadPiece + length);
    size_t kept = 0;
    for (u64 offset = 0; offset < target.size;) {
        const size_t got = target.ReadAt(offset, piece.data() + kept, kReadPiece);
        if (got == 0) break;
        const size_t filled = kept + got;
        if (std::search(piece.begin(), piece.begin() + filled, marker, marker + length) != piece.begin() + filled)
            return true;
        kept = std::min(filled, length - 1);
        memmove(piece.data(), piece.data() + filled - kept, kept);
        offset += got;
    }
    return false;
}

// Stored, shrink, reduce, implode, deflate, Deflate64 and bzip2.
bool KnownZipMethod(u16 method) { return method <= 6 || method == 8 || method == 9 || method == 12; }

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
// (at most that many bytes after it and its comment; only the last one in
// reach is taken), the Zip64 records it names, and the directory at its
// recorded offset, or, when no record stands there, right before the end
// records, every recorded offset then shifted by `base` (bytes put before
// the archive).
struct ZipDirectoryPlace {
    u64 start = 0;
    u64 base = 0;
};

bool FindZipDirectory(ObjectBytes& bytes, u64 size, ZipDirectoryPlace* place) {
    if (size < ZIP_END_FIXED) return false;
    u64 end = size - ZIP_END_FIXED;
    const u8* last = bytes.At(end, 4);
    const bool searched = !last || ZipU32(last) != ZIP_SIG_END;
    if (searched) {
        // Backward from 18 bytes before the end, over as many bytes as an end
        // record and its comment can lie before the trailing bytes allowed.
        const u64 range = std::min<u64>(size - 18, kZipTrailingLimit + 65539);
        const u64 from = size - 18 - range;
        const u8* area = range >= 4 ? bytes.At(from, range) : nullptr;
        if (!area) return false;
        const u8* hit = nullptr;
        for (size_t left = static_cast<size_t>(range - 3); left > 0 && !hit;) {
            const u8* at = static_cast<const u8*>(memrchr(area, 'P', left));
            if (!at) break;
            if (ZipU32(at) == ZIP_SIG_END) hit = at;
            left = static_cast<size_t>(at - area);
        }
        if (!hit) return false;
        end = from + static_cast<u64>(hit - area);
    }
    const u8* record = bytes.At(end, ZIP_END_FIXED);
    if (!record) return false;
    const u16 disk = ZipU16(record + 4), directoryDisk = ZipU16(record + 6);
    const u16 diskEntries = ZipU16(record + 8), entries = ZipU16(record + 10);
    u64 directorySize = ZipU32(record + 12), recorded = ZipU32(record + 16);
    const u64 after = size - end - ZIP_END_FIXED;
    const u64 comment = std::min<u64>(ZipU16(record + 20), after);
    if (searched && after - comment > kZipTrailingLimit) return false;
    u64 recordsEnd = end;
    const bool marked = disk == 0xFFFF || directoryDisk == 0xFFFF || diskEntries == 0xFFFF || entries == 0xFFFF ||
                        directorySize == 0xFFFFFFFF || recorded == 0xFFFFFFFF;
    const u8* locator = marked && end > 76 ? bytes.At(end - ZIP_LOCATOR_SIZE, ZIP_LOCATOR_SIZE) : nullptr;
    if (locator && ZipU32(locator) == ZIP_SIG_LOCATOR) {
        // An archive of more than one disk is not read.
        if (ZipU32(locator + 16) > 1) return false;
        u64 zip64 = ZipU64(locator + 8);
        const u8* z = bytes.At(zip64, ZIP_ZIP64_END_FIXED);
        if (!z || ZipU32(z) != ZIP_SIG_ZIP64_END) {
            // Bytes put before an archive whose writer did not know of them:
            // a record without extensible data ends where the locator starts.
            const u64 locatorAt = end - ZIP_LOCATOR_SIZE;
            if (locatorAt < ZIP_ZIP64_END_FIXED || locatorAt - ZIP_ZIP64_END_FIXED <= zip64) return false;
            zip64 = locatorAt - ZIP_ZIP64_END_FIXED;
            z = bytes.At(zip64, ZIP_ZIP64_END_FIXED);
            if (!z || ZipU32(z) != ZIP_SIG_ZIP64_END || ZipU64(z + 4) != ZIP_ZIP64_END_FIXED - 12) return false;
        }
        recordsEnd = zip64;
        directorySize = ZipU64(z + 40);
        recorded = ZipU64(z + 48);
    }
    const u8* at = bytes.At(recorded, 4);
    if (at && ZipU32(at) == ZIP_SIG_CENTRAL) {
        place->start = recorded;
        place->base = 0;
    } else {
        if (directorySize > recordsEnd) return false;
        place->start = recordsEnd - directorySize;
        place->base = place->start - recorded;
    }
    // An end record with no directory record where it puts the directory is
    // no archive to walk.
    const u8* first = bytes.At(place->start, 4);
    return first && ZipU32(first) == ZIP_SIG_CENTRAL;
}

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
bool IsZipFolder(const ZIPEntryInfo& info) {
    const u8* name = reinterpret_cast<const u8*>(info.name);
    const u16 length = info.nameLength;
    if (!name || length == 0) return false;
    if (name[length - 1] == '/' && info.uncompressedSize == 0) return true;
    if (info.compressedSize != 0) return false;
    const auto separator = [&](u32 fromEnd) {
        return fromEnd <= length && (name[length - fromEnd] == '/' || name[length - fromEnd] == '\\');
    };
    if (separator(1)) return true;
    if (name[length - 1] != '.') return false;
    return separator(2) || (length >= 2 && name[length - 2] == '.' && separator(3));
}

// What the ZIP handler compares to tell whether a directory record is the
// local header at its offset: flags, method, both sizes and the name.
u64 ZipKey(const ZIPEntryInfo& info) {
    const u8* name = reinterpret_cast<const u8*>(info.name);
    const u16 length = name ? info.nameLength : 0;
    u64 key = 0x9E3779B97F4A7C15ull;
    const auto mix = [&key](u64 value) {
        key = (key ^ value) * 0xFF51AFD7ED558CCDull;
        key ^= key >> 32;
    };
    mix(static_cast<u64>(info.flags) | static_cast<u64>(info.method) << 16 | static_cast<u64>(length) << 32);
    mix(info.compressedSize);
    mix(info.uncompressedSize);
    u16 at = 0;
    for (; length - at >= 8; at += 8) mix(ZipU64(name + at));
    u64 tail = 0;
    for (u16 i = 0; at + i < length; ++i) tail |= static_cast<u64>(name[at + i]) << (8 * i);
    mix(tail);
    return key;
}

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
bool ZipHoldsNothing(const ZIPEntryInfo& info) { return info.uncompressedSize == 0 && info.compressedSize <= 2; }

// Entries a ZIP walk goes through at most: members with no bytes do not
// count toward the member limit, but the walk stays bounded, by twice the
// limit.
u64 ZipWalkBound(u64 members) { return members > ~0ull / 2 ? ~0ull : std::max<u64>(members * 2, members + 1); }

// The lowest local-header offset among the directory's records (at most
// `most` of them) where a local header signature stands.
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

}  // namespace

// Walks every container the object validly is, each with its own lines:
// the first container of the container interface that accepts it, gzip when
// it starts as a gzip file, and ZIP when a ZIP archive ends it or it starts
// as one. At the depth limit the first container found is named, not
// opened. A container that knows the format but refuses the object is told
// on its line, with the reason, when no other container opens it.
void Scanner::Walk(ScanTarget& target, ITypeIdentify* identify, FileBufferPlus* record, const std::string& path,
                   u64 depth, FileBudget* budget, Verdict* verdict) {
    if (budget->spent) return;
    const bool atLimit = depth >= m_options.limits.depth;
    // The containers being walked, outermost first: their lines tell of a
    // container below the depth limit.
    m_walking.push_back(verdict);
    double started = Now();
    std::string refused;
    bool walked = false;
    for (const ContainerClass& row : kContainerClasses) {
        const u32 classNumber = row.classNumber;
        void* created = nullptr;
        if (CreateComponent(&created, classNumber, IID_CONTAINER, m_services, nullptr) != RESULT_OK || !created)
            continue;
        IContainer* container = static_cast<IContainer*>(created);
        ContainerOpenParams params = {target.itf, identify, &m_context, nullptr, 0};
        if (!container->OpenContainer(&params)) {
            // A container refuses another format with no error recorded.
            ErrorRecord* error = container->GetError();
            if (refused.empty() && error && error->IsSet() && Recognises(classNumber, target))
                refused = std::string(row.format) + " refused: " + RecordText(container);
            container->Release();
            continue;
        }
        if (atLimit) {
            NoteDepthLimit(verdict);
        } else {
            u64 count = 0;
            IScanObject* member = nullptr;
            bool complete = false;
            for (;;) {
                if (budget->spent) {
                    // Asking for the next member may decode: what is left
                    // is not known (a movie holds one member).
                    if (classNumber != 105) verdict->restNotWalked = true;
                    break;
                }
                member = nullptr;
                if (!container->NextEntry(&member) || !member) {
                    complete = true;
                    break;
                }
                if (count >= m_options.limits.members) {
                    member->Release();
                    NoteMemberLimit(verdict);
                    // How many more follow only a walk would tell.
                    verdict->restNotWalked = true;
                    break;
                }
                ++count;
                const char* name = nullptr;
                std::string memberName = member->GetName(&name) && name ? name : "";
                const bool encrypted = member->HasProperties(kPropertyEncrypted);
                m_totals->containers += Now() - started;
                ScanMember(member, memberName, path, depth, budget, encrypted, verdict);
                started = Now();
                member->Release();
            }
            if (complete) {
                ErrorRecord* walk = container->GetError();
                if (walk && walk->IsSet()) NoteDamagedArchive(verdict, count, RecordText(container));
            }
            // A container that opens an archive whose headers it cannot
            // read hands out nothing.
            const std::string why = count == 0 ? WhyNotOpened(target, std::string()) : std::string();
            if (!why.empty()) {
                verdict->notes.push_back("not opened: " + why);
                verdict->damaged = true;
            }
        }
        container->Release();
        walked = true;
        break;
    }
    if (!(walked && atLimit) && !budget->spent &&
        WalkGzip(target, record, path, depth, budget, verdict, atLimit, &started))
        walked = true;
    if (!(walked && atLimit) && WalkZip(target, path, depth, budget, verdict, atLimit, &started)) walked = true;
    if (!walked) {
        const std::string why = WhyNotOpened(target, refused);
        if (!why.empty()) {
            verdict->notes.push_back("not opened: " + why);
            verdict->damaged = true;
        }
    }
    m_totals->containers += Now() - started;
    m_walking.pop_back();
}

// Reads one member up to the limits and scans what it holds.
// `crc`, when given, is the CRC-32 the archive records for the member.
void Scanner::ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                         FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc) {
    if (encrypted) {
        const std::string path = parentPath + "/" + (name.empty() ? "?" : name);
        ++m_totals->encrypted;
        PrintLine(path, "SKIPPED (encrypted member, not scanned)");
        CountMember(parent, false);
        return;
    }
    const double started = Now();
    m_member = ReadMark(m_reading);
    // A member that tells no size is read to its end, up to the limit. A
    // stated size is the archive's claim (some containers state a
    // placeholder until the member has been read to its end): a member
    // said to be over the limit is read up to it and judged by what comes.
    // Bytes past the limit are not kept: one more byte read tells a member
    // over it.
    u64 declared = 0;
    const bool sized = member->GetSize(&declared);
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    const bool claimedWithin = sized && declared <= limit;
    MemberBytes bytes;
    ReadOutcome outcome = READ_WHOLE;
    uLong sum = crc32(0L, Z_NULL, 0);
    MemberBytes::FillEnd end = bytes.Fill(claimedWithin ? declared : limit, [&](u8* out, u64 want, u64* done) {
        if (!member->Read(bytes.Size(), out, want, done)) return false;
        if (crc) sum = crc32(sum, out, static_cast<uInt>(std::min(*done, want)));
        return true;
    });
    bool over = false;
    if (end == MemberBytes::FILL_ENDED && !claimedWithin && bytes.Size() == limit) {
        u8 next = 0;
        u64 got = 0;
        if (!member->Read(limit, &next, 1, &got))
            end = MemberBytes::FILL_READ_FAILED;
        else
            over = got > 0;
    }
    if (end == MemberBytes::FILL_READ_FAILED) outcome = READ_FAILED;
    m_totals->containers += Now() - started;
    if (end == MemberBytes::FILL_NOT_STORED) {
        // What was decoded counts toward the file's bytes all the same.
        budget->left -= std::min<u64>(budget->left, bytes.Size());
        MemberNotStored(parentPath + "/" + (name.empty() ? "?" : name), bytes.Failure(), parent);
        return;
    }
    u64 statedSize = 0;
    if (!sized || (!over && member->GetSize(&statedSize) && statedSize == bytes.Size())) declared = bytes.Size();
    if (over)
        outcome = READ_OVER_LIMIT;
    else if (outcome == READ_WHOLE && bytes.Size() < declared)
        outcome = READ_SHORT;
    if (member->HasProperties(kPropertyUndecodable) && bytes.Size() == 0 && outcome != READ_OVER_LIMIT)
        outcome = READ_FAILED;
    if (crc && outcome == READ_WHOLE && (sum & 0xFFFFFFFFul) != *crc) outcome = READ_CRC_MISMATCH;
    ScanMemberBytes(&bytes, outcome, declared, name.empty() ? "?" : name, parentPath, depth, budget, parent);
}

// `damage`, when given, says how the member is damaged (in place of the
// outcome's own words). With READ_OVER_LIMIT the bytes are the first of a
// member larger than the smaller of the member limit and what is left of
// the file's: those of them up to that limit are scanned, and where the
// file's limit is the smaller, nothing more of the file is.
void Scanner::ScanMemberBytes(MemberBytes* bytes, ReadOutcome outcome, u64 declared, const std::string& name,
                              const std::string& parentPath, u64 depth, FileBudget* budget, Verdict* parent,
                              const std::string& damage) {
    const std::string path = parentPath + "/" + name;
    // Reads of the container's file failed while the member was decoded:
    // it could not be read, and what came of it is not damage.
    const int lost = m_member.FailedSince();
    const std::string unread = lost ? "cannot read: " + ReadErrorText(lost) : std::string();
    std::string limited;
    if (outcome == READ_OVER_LIMIT) {
        ++m_totals->limits;
        // The smaller of the two limits was the one applied.
        const bool perFile = budget->left < m_options.limits.memberBytes;
        const std::string reason =
            perFile ? "limit: " + std::to_string(m_options.limits.fileBytes) + " bytes per file reached"
                    : "limit: member larger than " + std::to_string(m_options.limits.memberBytes) + " bytes";
        const std::string rest = perFile ? ", the rest of the file is not scanned" : "";
        const u64 kept = std::min(bytes->Size(), perFile ? budget->left : m_options.limits.memberBytes);
        if (perFile) budget->spent = true;
        if (kept == 0) {
            CountMember(parent, false);
            PrintLine(path, "SKIPPED (" + reason + rest + ")");
            return;
        }
        bytes->Keep(kept);
        limited = reason + ", only its first " + std::to_string(kept) + " bytes scanned" + rest;
    }
    if (lost && bytes->Size() == 0) {
        PrintError(path, unread);
        CountMember(parent, false);
        if (parent) ++parent->failed;
        return;
    }
    if (outcome != READ_WHOLE && outcome != READ_OVER_LIMIT && bytes->Size() == 0) {
        SkipMember(path, damage.empty() ? "member cannot be decoded" : damage, parent);
        return;
    }
    budget->left -= std::min<u64>(budget->left, bytes->Size());
    Verdict verdict;
    if (lost) {
        verdict.notes.push_back(unread);
        verdict.error = true;
    } else if (!damage.empty())
        verdict.notes.push_back(damage);
    else if (outcome == READ_CRC_MISMATCH)
        verdict.notes.push_back("damaged member: its CRC-32 does not match");
    else if (outcome != READ_WHOLE && outcome != READ_OVER_LIMIT)
        verdict.notes.push_back("damaged member: " + std::to_string(bytes->Size()) + " of " +
                                std::to_string(declared) + " bytes decoded");
    if (!limited.empty()) verdict.notes.push_back(limited);
    verdict.damaged = !lost && outcome != READ_WHOLE && outcome != READ_OVER_LIMIT;
    {
        std::unique_ptr<ScanTarget> target(bytes->InMemory()
                                               ? new ScanTarget(std::move(bytes->Bytes()), parentPath, name)
                                               : new ScanTarget(bytes->TakeFile(), bytes->Size(), parentPath, name));
        ScanObject(*target, path, depth + 1, budget, false, &verdict, parent);
        // A temporary file that failed to be read back: not scanned.
        CountMember(parent, !lost && target->ReadError() == 0);
    }
    // A member whose line is an error: its container's line tells it.
    if (verdict.error && parent) ++parent->failed;
    ShowProgress();
}

// The members after a walk a limit ended, counted from the handler's
// entries without reading them, as members not scanned, up to the walk's
// bound: past it the rest is not walked.
void Scanner::CountZipRest(IZIPHandler* zip, u64 walked, u64 most, Verdict* verdict) {
    while (IZIPEntry* entry = zip->NextEntry()) {
        if (walked++ >= most) {
            verdict->restNotWalked = true;
            return;
        }
        const ZIPEntryInfo* info = entry->GetInfo();
        if (!info || IsZipFolder(*info)) continue;
        ++verdict->members;
        ++verdict->unscanned;
    }
}

// One member the handler gives: read and scanned, or told why not.
void Scanner::ScanZipEntry(IZIPHandler* zip, IZIPEntry* entry, const ZIPEntryInfo& info, const std::string& path,
                           u64 depth, FileBudget* budget, Verdict* verdict, double* started) {
    std::string name;
    if (info.name) name.assign(info.name, info.nameLength);
    const bool encrypted = (info.flags & ZIP_FLAG_ENCRYPTED) != 0;
    if (!encrypted && !KnownZipMethod(info.method)) {
        SkipMember(path + "/" + name, "compression method " + std::to_string(info.method) + " is not supported",
                   verdict);
        return;
    }
    if (!encrypted && info.compressedSize == 0 && info.uncompressedSize == 0 && info.crc == 0) {
        // Nothing stored and nothing to decode: the line an empty member
        // gets, without a member object.
        PrintLine(path + "/" + (name.empty() ? "?" : name), "OK (empty)");
        CountMember(verdict, true);
        ShowProgress();
        return;
    }
    m_totals->containers += Now() - *started;
    IScanObject* member = encrypted ? nullptr : entry->OpenMember(&info);
    if (encrypted || member) {
        ScanMember(member, name, path, depth, budget, encrypted, verdict, &info.crc);
    } else {
        SkipMember(path + "/" + name, "member cannot be opened: " + RecordText(zip), verdict);
    }
    *started = Now();
    if (member) member->Release();
}

// A ZIP archive: one that ends the object, whatever the object starts with
// (its end record and central directory found from the end), or an object
// that starts as one. The handler walks the local headers, then the
// directory's records they do not account for; its walk is set against the
// directory so that each member gets one line, under the name the directory
// gives it: a local header that disagrees with its record gives way to the
// record, a record whose local header cannot be read gets a line of its own,
// and members the directory does not list are scanned after the others.
// Members with no bytes do not count toward the member limit.
bool Scanner::WalkZip(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                      bool atLimit, double* started) {
    ObjectBytes bytes(target);
    ZipDirectoryPlace place;
    const bool atEnd = FindZipDirectory(bytes, target.size, &place);
    const u8* head = bytes.At(0, 4);
    const bool startsAsZip = head && ZipU32(head) == ZIP_SIG_LOCAL;
    if (!atEnd && !startsAsZip) return false;
    void* created = nullptr;
    if (CreateComponent(&created, kZipClass, IID_ZIP_HANDLER, m_services, nullptr) != RESULT_OK || !created)
        return false;
    IZIPHandler* zip = static_cast<IZIPHandler*>(created);
    EngineContext* context = &m_context;
    const u64 trailing = kZipTrailingLimit;
    const u64 most = ZipWalkBound(m_options.limits.members);
    bool open = zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) &&
                zip->SetOption(ZIP_OPTION_TRAILING_LIMIT, &trailing) && zip->Open(target.itf);
    u64 first = 0;
    // The first local header is damaged: the walk starts at the first one
    // in place.
    if (!open && atEnd && FirstLocalHeader(bytes, target.size, place, most, &first))
        open = zip->OpenAt(target.itf, first);
    if (!open && !atEnd) {
        // A file that starts as a ZIP archive but that the handler refuses
        // is told as damaged, and scanned as it is.
        ErrorRecord* record = zip->GetError();
        verdict->notes.push_back(record && record->IsSet() ? "damaged ZIP archive, not opened: " + RecordText(zip)
                                                           : "damaged ZIP archive, not opened");
        verdict->damaged = true;
        zip->Release();
        return false;
    }
    if (atLimit) {
        NoteDepthLimit(verdict);
        zip->Release();
        return true;
    }
    ZipListing listing(most);
    if (atEnd) {
        ForEachZipRecord(bytes, target.size, place, [&listing](const ZipRecord& record) {
            listing.Add(record, IsZipFolder(record.info));
            return true;
        });
        listing.Index();
    }
    const u64 before = verdict->members;
    u64 walked = 0;         // entries the handler gave
    u64 counted = 0;        // members with bytes taken: what the member limit counts
    u64 unlisted = 0;       // members the directory does not list
    bool stopped = false;   // a limit ended the scan
    bool cut = false;       // the walk's bound ended the walk
    std::vector<IZIPEntry*> apart;                     // local headers the directory does not list as they are
    std::unordered_set<const ZIPEntryInfo*> replaced;  // local headers a record that disagrees stands for
    // False when a limit ends the scan at this member.
    const auto take = [&](IZIPEntry* entry, const ZIPEntryInfo& info) {
        if (IsZipFolder(info)) return true;
        if (budget->spent) return false;
        if (!ZipHoldsNothing(info)) {
            if (counted >= m_options.limits.members) {
                NoteMemberLimit(verdict);
                return false;
            }
            ++counted;
        }
        ScanZipEntry(zip, entry, info, path, depth, budget, verdict, started);
        return true;
    };
    if (open) {
        zip->Rewind();
        while (!stopped) {
            IZIPEntry* entry = zip->NextEntry();
            if (!entry) break;
            if (walked >= most) {
                cut = true;
                break;
            }
            ++walked;
            const ZIPEntryInfo* info = entry->GetInfo();
            if (!info) continue;
            const u32 central = entry->IsCentral();
            if (central == 1)
                if (const ZIPEntryInfo* local = entry->GetLocalInfo()) replaced.insert(local);
            if (!atEnd || !listing.Take(ZipKey(*info))) {
                // Whether a local header the directory does not list is a
                // member of its own is known once the walk has ended.
                if (atEnd && central == 0) {
                    apart.push_back(entry);
                    continue;
                }
                if (!IsZipFolder(*info)) ++unlisted;
            }
            stopped = !take(entry, *info);
        }
    }
    for (IZIPEntry* entry : apart) {
        if (stopped || cut) break;
        const ZIPEntryInfo& info = *entry->GetInfo();
        if (replaced.count(&info)) continue;
        if (!IsZipFolder(info)) ++unlisted;
        stopped = !take(entry, info);
    }
    const bool whole = !stopped && !cut && listing.Complete();
    if (open && whole) {
        ErrorRecord* walk = zip->GetError();
        if (walk && walk->IsSet()) NoteDamagedArchive(verdict, walked, RecordText(zip));
    }
    if (whole) {
        // A record no entry stands for: its local header could not be read,
        // or is not there.
        for (const std::pair<u64, u64>& left : listing.Left()) {
            const u8* fixed = bytes.At(left.first, ZIP_CENTRAL_FIXED);
            const u16 length = fixed ? ZipU16(fixed + 28) : 0;
            const u8* stored = length ? bytes.At(left.first + ZIP_CENTRAL_FIXED, length) : nullptr;
            const std::string member =
                path + "/" + (stored ? std::string(reinterpret_cast<const char*>(stored), length) : "?");
            const ReadMark mark(&target);
            u8 header[ZIP_LOCAL_FIXED];
            target.ReadAt(left.second, header, sizeof header);
            if (const int lost = mark.FailedSince()) {
                PrintError(member, "cannot read: " + ReadErrorText(lost));
                CountMember(verdict, false);
                ++verdict->failed;
            } else {
                SkipMember(member, "damaged member: its local header is missing or damaged", verdict);
            }
        }
    } else if (atEnd) {
        // The members left are counted from the directory.
        const u64 given = verdict->members - before;
        const u64 total = listing.members + unlisted;
        if (total > given) {
            verdict->members += total - given;
            verdict->unscanned += total - given;
        }
    } else {
        // Without a directory the walk goes on to count them.
        const u64 given = verdict->members - before;
        if (unlisted > given) {
            verdict->members += unlisted - given;
            verdict->unscanned += unlisted - given;
        }
        if (cut)
            verdict->restNotWalked = true;
        else
            CountZipRest(zip, walked, most, verdict);
    }
    if (cut && !stopped) NoteWalkBound(verdict, most);
    zip->Release();
    return true;
}

}  // namespace example::scan
