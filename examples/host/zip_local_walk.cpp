// A ZIP archive whose central directory is not found, walked from its first
// local header by the ZIP handler, as other tools read such files; and the
// place of the handler's walk.

#include "zip_local_walk.h"

#include <cstring>

#include <algorithm>

#include "formats/zip/zip_handler.h"
#include "scanaccess/objects/scan_object_interface.h"

#include "scanner.h"

namespace example::scan {

namespace {

// Bytes of the object the search for a local header looks at a time.
const u64 kSearchPiece = 4 * kReadPiece;

// Where the bytes of a PE program's sections end: the largest raw offset
// plus raw size over its section table; false for no such program.
bool ProgramImageEnd(ObjectBytes& bytes, u64 size, u64* end) {
    const u8* dos = bytes.At(0, 64);
    if (!dos || dos[0] != 'M' || dos[1] != 'Z') return false;
    const u64 header = ZipU32(dos + 60);
    const u8* file = bytes.At(header, 24);
    if (!file || ZipU32(file) != 0x00004550) return false;
    const u64 sections = ZipU16(file + 6);
    const u64 table = header + 24 + ZipU16(file + 20);
    const u8* rows = sections ? bytes.At(table, sections * 40) : nullptr;
    if (!rows) return false;
    u64 last = 0;
    for (u64 i = 0; i < sections; ++i) {
        const u8* row = rows + i * 40;
        const u64 length = ZipU32(row + 16);
        if (length) last = std::max<u64>(last, ZipU32(row + 20) + length);
    }
    if (last == 0 || last >= size) return false;
    *end = last;
    return true;
}

// The search's reads: from the piece of the object it holds where that has
// the bytes, else from a small stretch of the object read for them, so that
// reads scattered over a file neither copy much nor leave many read ranges
// behind. The stretches read about as many bytes as the object holds at
// most, whatever headers it holds: past that, a read out of the piece fails.
struct SearchBytes {
    explicit SearchBytes(ScanTarget& object) : target(object), stretchesLeft(object.size / sizeof stretch + 1) {}

    bool Read(u64 at, u8* out, size_t length) {
        if (at >= start && at - start <= count && count - (at - start) >= length) {
            memcpy(out, piece + (at - start), length);
            return true;
        }
        if (!(at >= stretchStart && at - stretchStart <= stretchHeld && stretchHeld - (at - stretchStart) >= length)) {
            if (at > target.size || target.size - at < length || stretchesLeft == 0) return false;
            --stretchesLeft;
            stretchStart = at;
            const u64 wanted = std::min<u64>(sizeof stretch, target.size - at);
            stretchHeld = target.ReadAt(at, stretch, static_cast<size_t>(wanted));
            if (stretchHeld < length) return false;
        }
        memcpy(out, stretch + (at - stretchStart), length);
        return true;
    }

    ScanTarget& target;
    const u8* piece = nullptr;
    u64 start = 0;
    u64 count = 0;

private:
    u8 stretch[4096];
    u64 stretchStart = 0;
    u64 stretchHeld = 0;
    u64 stretchesLeft;
};

// Whether a local header at `at` is one a walk can start from: what the
// handler needs of it (its signature, a name and extra field with a byte
// after them; sizes in the header, not after the data as a walk without a
// directory cannot learn them) and what tells it from bytes that only hold
// its signature: a version and a method of the format, a name, a stored
// member's two sizes alike, and where its data ends, another header or
// record of the archive, or the object's end (past it when a limit cut the
// object). A header whose sizes are in a Zip64 field is taken as it is.
bool IsSoundLocalHeader(SearchBytes& bytes, u64 at, bool cut) {
    u8 head[ZIP_LOCAL_FIXED];
    if (!bytes.Read(at, head, sizeof head) || ZipU32(head) != ZIP_SIG_LOCAL) return false;
    const u16 version = ZipU16(head + 4), flags = ZipU16(head + 6), method = ZipU16(head + 8);
    const u64 compressed = ZipU32(head + 18), uncompressed = ZipU32(head + 22);
    const u16 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    if ((version & 0xFF) > 63 || (flags & ZIP_FLAG_DESCRIPTOR) || name == 0) return false;
    if (method > 20 && (method < 93 || method > 99)) return false;
    if (method == 0 && !(flags & ZIP_FLAG_ENCRYPTED) && compressed != uncompressed) return false;
    const u64 size = bytes.target.size;
    const u64 data = at + ZIP_LOCAL_FIXED + name + extra;
    if (data >= size) return false;
    if (compressed == 0xFFFFFFFF) return true;
    const u64 next = data + compressed;
    if (next >= size) return next == size || cut;
    u8 follows[4];
    if (!bytes.Read(next, follows, sizeof follows)) return false;
    const u32 signature = ZipU32(follows);
    return signature == ZIP_SIG_LOCAL || signature == ZIP_SIG_CENTRAL || signature == ZIP_SIG_END ||
           signature == ZIP_SIG_ZIP64_END;
}

}  // namespace

ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, u64* start) {
    const u64 size = target.size;
    u64 at = 0;
    const u8* head = bytes.At(0, 4);
    if ((head && ZipU32(head) == ZIP_SIG_LOCAL) || ProgramImageEnd(bytes, size, &at)) {
        head = bytes.At(at, 4);
        if (head && ZipU32(head) == ZIP_SIG_LOCAL) {
            *start = at;
            return ZIP_START_PLACED;
        }
    }
    // One pass over the object for the signature, a piece at a time (an
    // object in memory is one piece), from where one may stand.
    const u64 end = std::min(size, most);
    const u64 pieceBytes = target.memory ? end : kSearchPiece;
    SearchBytes held(target);
    for (u64 offset = std::min(target.zipSearchFrom, end); offset < end && end - offset >= 4;) {
        const u64 count = std::min<u64>(end - offset, pieceBytes);
        const u8* piece = bytes.At(offset, count);
        if (!piece) return ZIP_START_NONE;
        held.piece = piece;
        held.start = offset;
        held.count = count;
        ZipSignatures signatures(piece, static_cast<size_t>(count));
        while (const u8* at = signatures.Next()) {
            const u64 position = offset + static_cast<u64>(at - piece);
            if (IsSoundLocalHeader(held, position, cut)) {
                *start = position;
                return ZIP_START_FOUND;
            }
        }
        if (count == end - offset) break;
        // A signature across two pieces is found in the second.
        offset += count - 3;
    }
    return ZIP_START_NONE;
}

// The walk starts at `start` when the handler gives an entry there; the
// file's line says how its members were found.
bool Scanner::OpenZipLocals(IZIPHandler* zip, ScanTarget& target, u64 start, Verdict* verdict) {
    if (!zip->OpenAt(target.itf, start) || !zip->NextEntry()) return false;
    // A limit that cut the object's bytes cut its directory off: no damage.
    verdict->notes.push_back(std::string(verdict->cut ? "ZIP directory past where a limit cut it"
                                                      : "ZIP directory not found") +
                             ": members read from their local headers");
    return true;
}

void ZipWalkPlace::Open(u64 offset) {
    m_known = false;
    u8 head[4];
    u64 got = 0;
    if (!ZipReadAt(m_target.itf->GetFileCache(), m_target.itf, offset, head, 4, &got) || got != 4) return;
    const u32 signature = ZipU32(head);
    if ((signature == ZIP_SIG_PK00 || signature == ZIP_SIG_DESCRIPTOR) && offset + 4 > offset) offset += 4;
    m_place = m_start = m_last = offset;
    m_known = true;
}

// As the handler parses a header (signatures strict): its fixed part, name
// and extra field with a byte after them, and, for sizes after the data,
// the directory's record (not known here). A folder is a name that ends in
// a separator with no compressed bytes: a size field of 0 stays 0 whatever
// a Zip64 field says.
ZipWalkPlace::Header ZipWalkPlace::Look(ZIPEntryInfo* folder, u64* extent) {
    // The walk looks at each place more than once (for folders, for the
    // headers' end, to follow an entry): the header is read once.
    if (m_looked != HEADER_UNREAD && m_lookedAt == m_place) {
        *folder = m_folder;
        *extent = m_extent;
        return m_looked;
    }
    m_lookedAt = m_place;
    m_looked = Read();
    *folder = m_folder;
    *extent = m_extent;
    return m_looked;
}

ZipWalkPlace::Header ZipWalkPlace::Read() {
    CFileCache* cache = m_target.itf->GetFileCache();
    const u64 size = m_target.size;
    u64 got = 0;
    if (!ZipReadAt(cache, m_target.itf, m_place, m_head, sizeof m_head, &got)) return HEADER_UNREAD;
    if (got != sizeof m_head || ZipU32(m_head) != ZIP_SIG_LOCAL) return HEADER_NONE;
    const u16 flags = ZipU16(m_head + 6), nameLength = ZipU16(m_head + 26), extraLength = ZipU16(m_head + 28);
    const u64 header = ZIP_LOCAL_FIXED + static_cast<u64>(nameLength) + extraLength;
    if (m_place > size || size - m_place < header + 1) return HEADER_NONE;
    m_name.resize(nameLength);
    if (nameLength && (!ZipReadAt(cache, m_target.itf, m_place + ZIP_LOCAL_FIXED, m_name.data(), nameLength, &got) ||
                       got != nameLength))
        return HEADER_UNREAD;
    if (flags & ZIP_FLAG_DESCRIPTOR) return HEADER_UNKNOWN;
    ZIPEntryInfo info = ZIPEntryInfo();
    info.flags = flags;
    info.method = ZipU16(m_head + 8);
    info.compressedSize = ZipU32(m_head + 18);
    info.uncompressedSize = ZipU32(m_head + 22);
    info.name = reinterpret_cast<const char*>(m_name.data());
    info.nameLength = nameLength;
    info.extraLength = extraLength;
    ZIPEntryInfo named = info;
    named.compressedSize = 0;
    if (nameLength == 0 || !IsZipFolder(named)) return HEADER_MEMBER;
    if (info.compressedSize == 0xFFFFFFFF || info.uncompressedSize == 0xFFFFFFFF) return HEADER_UNKNOWN;
    if (info.compressedSize != 0) return HEADER_MEMBER;
    m_folder = info;
    m_extent = header;
    return HEADER_FOLDER;
}

void ZipWalkPlace::PassFolders() {
    ZIPEntryInfo folder;
    u64 extent = 0;
    while (m_known && Look(&folder, &extent) == HEADER_FOLDER) {
        if (m_coverage) m_coverage->Walked(m_place, ZipKey(folder, m_key));
        m_place += extent;
    }
}

bool ZipWalkPlace::Follow(const ZIPEntryInfo& info) {
    PassFolders();
    if (!m_known) return false;
    ZIPEntryInfo folder;
    u64 extent = 0;
    const Header header = Look(&folder, &extent);
    const u16 length = info.name ? info.nameLength : 0;
    const u64 compressed = ZipU32(m_head + 18), uncompressed = ZipU32(m_head + 22);
    // Sizes that need no Zip64 field are the header's (the compressed size
    // cut at the object's end, as the handler cuts it).
    const u64 data = m_place + ZIP_LOCAL_FIXED + length + info.extraLength;
    // Sizes after the data are the directory's, as the entry gives them
    // (one whose header points to a Zip64 field is not followed).
    const bool streamed = (info.flags & ZIP_FLAG_DESCRIPTOR) != 0;
    const bool sized = streamed ? compressed != 0xFFFFFFFF && uncompressed != 0xFFFFFFFF
                                : compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF ||
                                      (info.uncompressedSize == uncompressed &&
                                       info.compressedSize ==
                                           std::min<u64>(compressed, m_target.size - std::min(data, m_target.size)));
    const bool same = (header == HEADER_MEMBER || header == HEADER_UNKNOWN) && ZipU16(m_head + 6) == info.flags &&
                      ZipU16(m_head + 8) == info.method && ZipU16(m_head + 26) == length &&
                      ZipU16(m_head + 28) == info.extraLength && sized &&
                      (length == 0 || (m_name.size() == length && memcmp(m_name.data(), info.name, length) == 0));
    u64 next = data + info.compressedSize;
    if (same && streamed && next > m_place) {
        // The descriptor after the data, as the handler steps over it: 12
        // bytes, 20 for sizes that need Zip64, 4 more for its signature.
        u8 head[4];
        u64 got = 0;
        const bool wide = ZipNeeds64(info.compressedSize) || ZipNeeds64(info.uncompressedSize);
        const bool read = ZipReadAt(m_target.itf->GetFileCache(), m_target.itf, next, head, 4, &got);
        const bool signature = read && got == 4 && ZipU32(head) == ZIP_SIG_DESCRIPTOR;
        next = read ? next + (wide ? 20 : 12) + (signature ? 4 : 0) : m_place;
    }
    if (!same || next <= m_place) {
        m_known = false;
        return false;
    }
    m_lastKey = ZipKey(info, m_key);
    m_lastRank = m_coverage ? m_coverage->Walked(m_place, m_lastKey) : ZipCoverage::kNoRank;
    m_last = m_place;
    m_place = next;
    return true;
}

bool ZipWalkPlace::LeavesHeaders() {
    PassFolders();
    ZIPEntryInfo folder;
    u64 extent = 0;
    return m_known && Look(&folder, &extent) == HEADER_NONE;
}

}  // namespace example::scan
