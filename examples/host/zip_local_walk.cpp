// A ZIP archive whose central directory is not found, walked from its first
// local header by the ZIP handler, as other tools read such files.

#include "zip_local_walk.h"

#include <cstring>

#include <algorithm>

#include "formats/zip/zip_handler.h"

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

// Whether a local header at `at` is one a walk can start from: what the
// handler needs of it (its signature, a name and extra field with a byte
// after them; sizes in the header, not after the data as a walk without a
// directory cannot learn them) and what tells it from bytes that only hold
// its signature: a version and a method of the format, a name, a stored
// member's two sizes alike, and where its data ends, another header or
// record of the archive, or the object's end (past it when a limit cut the
// object). A header whose sizes are in a Zip64 field is taken as it is.
bool IsSoundLocalHeader(ScanTarget& target, u64 at, bool cut) {
    u8 head[ZIP_LOCAL_FIXED];
    if (at > target.size || target.size - at < sizeof head || target.ReadAt(at, head, sizeof head) != sizeof head ||
        ZipU32(head) != ZIP_SIG_LOCAL)
        return false;
    const u16 version = ZipU16(head + 4), flags = ZipU16(head + 6), method = ZipU16(head + 8);
    const u64 compressed = ZipU32(head + 18), uncompressed = ZipU32(head + 22);
    const u16 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    if ((version & 0xFF) > 63 || (flags & ZIP_FLAG_DESCRIPTOR) || name == 0) return false;
    if (method > 20 && (method < 93 || method > 99)) return false;
    if (method == 0 && !(flags & ZIP_FLAG_ENCRYPTED) && compressed != uncompressed) return false;
    const u64 data = at + ZIP_LOCAL_FIXED + name + extra;
    if (data >= target.size) return false;
    if (compressed == 0xFFFFFFFF) return true;
    const u64 next = data + compressed;
    if (next >= target.size) return next == target.size || cut;
    u8 follows[4];
    if (target.size - next < sizeof follows || target.ReadAt(next, follows, sizeof follows) != sizeof follows)
        return false;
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
    // One pass over the object for the signature, a piece at a time: its
    // first byte found by memchr (memmem slows to nanoseconds a byte over
    // runs of one byte), its hits tested apart from the piece.
    const u64 end = std::min(size, most);
    for (u64 offset = 0; offset < end && end - offset >= 4;) {
        const u64 count = std::min<u64>(end - offset, kSearchPiece);
        const u8* piece = bytes.At(offset, count);
        if (!piece) return ZIP_START_NONE;
        const u8* const stop = piece + count;
        for (const u8* hit = piece; (hit = static_cast<const u8*>(memchr(hit, 'P', static_cast<size_t>(stop - hit))));
             ++hit) {
            if (stop - hit < 4 || ZipU32(hit) != ZIP_SIG_LOCAL) continue;
            const u64 position = offset + static_cast<u64>(hit - piece);
            if (IsSoundLocalHeader(target, position, cut)) {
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

}  // namespace example::scan
