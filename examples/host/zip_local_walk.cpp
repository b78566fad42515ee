// A ZIP archive whose central directory is not found, walked from its first
// local header by the ZIP handler, as other tools read such files.

#include "zip_local_walk.h"

#include "formats/zip/zip_handler.h"

#include "scanner.h"

namespace example::scan {

namespace {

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

}  // namespace

bool FindZipLocalStart(ObjectBytes& bytes, u64 size, u64* start) {
    u64 at = 0;
    const u8* head = bytes.At(0, 4);
    if (!(head && ZipU32(head) == ZIP_SIG_LOCAL) && !ProgramImageEnd(bytes, size, &at)) return false;
    head = bytes.At(at, 4);
    if (!head || ZipU32(head) != ZIP_SIG_LOCAL) return false;
    *start = at;
    return true;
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
