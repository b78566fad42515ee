// A ZIP archive whose central directory is not found, walked from its first
// local header by the ZIP handler, as other tools read such files; and the
// place of the handler's walk.

#include "scan/zip/zip_local_walk.h"

#include <zlib.h>

#include <cstring>

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

#include "formats/zip/zip_handler.h"
#include "scanaccess/objects/scan_object_interface.h"

#include "scan/scanner.h"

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
// the bytes. A header's few bytes elsewhere come from a small stretch of the
// object read for them, so that scattered reads neither copy much nor leave
// many read ranges behind; the stretches read about as many bytes as the
// object holds at most: past that, such a read is refused (`refused`), and
// the header it was for is left unjudged. The checks of members' data read
// what they check.
struct SearchBytes {
    explicit SearchBytes(ScanTarget& object)
        : target(object), checksLeft(object.size > (~0ull - kDataChecks) / 8 ? ~0ull : object.size * 8 + kDataChecks),
          stretchesLeft(object.size / sizeof stretch + 1) {}

    // The object's bytes from `at` as the piece the search looks through
    // (null, and the piece held before kept, when they cannot be read).
    const u8* Hold(ObjectBytes& bytes, u64 at, u64 length) {
        const u8* got = bytes.At(at, length);
        if (!got) return nullptr;
        piece = got;
        start = at;
        count = length;
        return piece;
    }

    bool InPiece(u64 at, size_t length) const {
        return at >= start && at - start <= count && count - (at - start) >= length;
    }

    // A header's bytes: false when the object does not hold them, or the
    // stretches are spent (then `refused`).
    bool Head(u64 at, u8* out, size_t length) {
        if (InPiece(at, length)) {
            memcpy(out, piece + (at - start), length);
            return true;
        }
        if (at > target.size || target.size - at < length) return false;
        if (!(at >= stretchStart && at - stretchStart <= stretchHeld && stretchHeld - (at - stretchStart) >= length)) {
            if (stretchesLeft == 0) {
                refused = true;
                return false;
            }
            --stretchesLeft;
            stretchStart = at;
            stretchHeld = target.ReadAt(at, stretch, static_cast<size_t>(std::min<u64>(sizeof stretch, target.size - at)));
            if (stretchHeld < length) return false;
        }
        memcpy(out, stretch + (at - stretchStart), length);
        return true;
    }

    // The bytes a data check reads.
    bool Read(u64 at, u8* out, size_t length) {
        if (InPiece(at, length)) {
            memcpy(out, piece + (at - start), length);
            return true;
        }
        if (at > target.size || target.size - at < length) return false;
        return target.ReadAt(at, out, length) == length;
    }

    // Bytes the checks of members' data read and decode over one search at
    // most: eight times the object's size and 64 MiB, so that the search's
    // cost stays linear however many candidates state data.
    static constexpr u64 kDataChecks = 64ull << 20;

    ScanTarget& target;
    const u8* piece = nullptr;
    u64 start = 0;
    u64 count = 0;
    u64 checksLeft;
    bool refused = false;      // a bound refused a read or a check since it was cleared
    u64 unjudged = ~0ull;      // the first header a bound left unjudged
    u64 firstToCheck = ~0ull;  // the first header whose data was not checked
    // The data checks' buffers and stream, made once for the search.
    std::vector<u8> in;
    u8 out[16384];
    z_stream stream = z_stream();
    bool streamReady = false;

    ~SearchBytes() {
        if (streamReady) inflateEnd(&stream);
    }

private:
    u8 stretch[4096];
    u64 stretchStart = 0;
    u64 stretchHeld = 0;
    u64 stretchesLeft;
};

// Whether the data of a member whose header is `head` (at `data`,
// `compressed` bytes) checks out: a stored member whose CRC-32 matches, a
// deflate stream that ends at its stated compressed size, decoding to its
// stated size and CRC-32. A stream is read a little at first, as bytes that
// are none mostly fail at once. Reads, decodes and charges no more than
// the search's bytes left (a stream what it takes in); `bytes.refused`
// tells when they ran out first.
bool DataChecksOut(SearchBytes& bytes, const u8* head, u64 data, u64 compressed) {
    const u16 flags = ZipU16(head + 6), method = ZipU16(head + 8);
    const u32 crc = ZipU32(head + 14);
    const u64 stated = ZipU32(head + 22);
    if ((flags & ZIP_FLAG_ENCRYPTED) || (method != 0 && method != 8)) return false;
    if (data > bytes.target.size || bytes.target.size - data < compressed) return false;
    if (compressed == 0 || (method == 0 && compressed != stated)) return false;
    z_stream& stream = bytes.stream;
    if (method == 8) {
        if (!bytes.streamReady) {
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
            bytes.streamReady = true;
        } else if (inflateReset(&stream) != Z_OK) {
            return false;
        }
    }
    bytes.in.resize(kReadPiece);
    uLong sum = crc32(0L, Z_NULL, 0);
    u64 read = 0, decoded = 0;
    size_t step = method == 8 ? 256 : kReadPiece;
    bool ok = true, ended = method == 0;
    // What a stream takes in and gives out from `length` bytes, `last` when
    // they are its last.
    const auto inflateSome = [&](size_t length, bool last) {
        stream.next_in = bytes.in.data();
        stream.avail_in = static_cast<uInt>(length);
        for (;;) {
            stream.next_out = bytes.out;
            stream.avail_out = sizeof bytes.out;
            const uInt before = stream.avail_in;
            const int status = inflate(&stream, Z_NO_FLUSH);
            const u64 made = sizeof bytes.out - stream.avail_out;
            const u64 taken = before - stream.avail_in;
            decoded += made;
            CountChecked(made);
            // All that was given is taken in: the stream wants more.
            if (status == Z_BUF_ERROR && stream.avail_in == 0) return !last;
            if (status != Z_OK && status != Z_STREAM_END) return false;
            // More than the member states is decoded: not its data.
            if (decoded > stated) return false;
            if (made + taken > bytes.checksLeft) {
                bytes.refused = true;
                return false;
            }
            bytes.checksLeft -= made + taken;
            sum = crc32(sum, bytes.out, static_cast<uInt>(made));
            if (status == Z_STREAM_END) {
                // The stream ends at the stated compressed size.
                ended = last && stream.avail_in == 0;
                return ended;
            }
            if (stream.avail_in == 0 && stream.avail_out != 0) return !last;
            if (made == 0 && taken == 0) return false;
        }
    };
    while (ok && read < compressed) {
        const size_t want = static_cast<size_t>(std::min<u64>(compressed - read, step));
        if (method == 0) {
            if (want > bytes.checksLeft) {
                bytes.refused = true;
                return false;
            }
            bytes.checksLeft -= want;
        }
        if (!bytes.Read(data + read, bytes.in.data(), want)) return false;
        CountChecked(want);
        read += want;
        if (method == 0)
            sum = crc32(sum, bytes.in.data(), static_cast<uInt>(want));
        else
            ok = inflateSome(want, read == compressed);
        step = std::min<size_t>(step * 4, kReadPiece);
    }
    return ok && ended && (method == 0 ? read == compressed : decoded == stated) && sum == crc;
}

// What a local header at `at` states of itself, for a walk to start from
// it: what the handler needs of it (its signature, a name and extra field
// with a byte after them; sizes in the header, not after the data as a walk
// without a directory cannot learn them) and what tells it from bytes that
// only hold its signature: a version and a method of the format, a name, a
// stored member's two sizes alike. Where its data ends then tells: the
// object's end (past it when a limit cut the object), or another header or
// record of the archive standing there (JUDGE_LOOK: at `look`), or else
// data that checks out, whatever follows it. A header whose compressed size
// is all ones is taken as it is: its member ends where its Zip64 field or
// its stream says.
enum Judgement { JUDGE_UNSOUND, JUDGE_SOUND, JUDGE_LOOK };
Judgement JudgeLocalHeader(SearchBytes& bytes, u64 at, bool cut, u8 (&head)[ZIP_LOCAL_FIXED], u64* look) {
    if (!bytes.Head(at, head, sizeof head) || ZipU32(head) != ZIP_SIG_LOCAL) return JUDGE_UNSOUND;
    const u16 version = ZipU16(head + 4), flags = ZipU16(head + 6), method = ZipU16(head + 8);
    const u64 compressed = ZipU32(head + 18), uncompressed = ZipU32(head + 22);
    const u16 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    if ((version & 0xFF) > 63 || (flags & ZIP_FLAG_DESCRIPTOR) || name == 0) return JUDGE_UNSOUND;
    if (method > 20 && (method < 93 || method > 99)) return JUDGE_UNSOUND;
    if (method == 0 && !(flags & ZIP_FLAG_ENCRYPTED) && compressed != uncompressed) return JUDGE_UNSOUND;
    const u64 size = bytes.target.size;
    const u64 data = at + ZIP_LOCAL_FIXED + name + extra;
    if (data >= size) return JUDGE_UNSOUND;
    if (compressed == 0xFFFFFFFF) return JUDGE_SOUND;
    const u64 next = data + compressed;
    if (next >= size) return next == size || cut ? JUDGE_SOUND : JUDGE_UNSOUND;
    *look = next;
    return JUDGE_LOOK;
}

bool EndsAtRecord(const u8* follows) {
    const u32 signature = ZipU32(follows);
    return signature == ZIP_SIG_LOCAL || signature == ZIP_SIG_CENTRAL || signature == ZIP_SIG_END ||
           signature == ZIP_SIG_ZIP64_END;
}

// Whether the data of the header at `at`, which no record follows, may
// check out: a second pass looks at it.
bool MayCheckOut(const u8 (&head)[ZIP_LOCAL_FIXED]) {
    const u16 flags = ZipU16(head + 6), method = ZipU16(head + 8);
    return !(flags & ZIP_FLAG_ENCRYPTED) && (method == 0 || method == 8) && ZipU32(head + 18) != 0;
}

// A header whose judgement waits for the bytes where its data ends: the
// search comes to them as it goes, and reads them then from its piece.
struct Waiting {
    u64 at;
    u64 look;
    bool done;
    bool sound;
    bool mayCheck;
};
// Headers that wait at most: past that, each looks with a read of its own.
const size_t kWaitingMost = 1 << 16;

// The first sound local header from `from` up to `end` whose data need not
// be checked, one pass over the object a piece at a time (an object in
// memory is one piece). A header whose data ends past the piece waits for
// the piece that holds the place, so that a look costs no read of its own;
// the first header that is sound is had when every one before it is
// judged. Sets `bytes.firstToCheck`.
ZipLocalStart FirstPlainHeader(SearchBytes& held, ObjectBytes& bytes, u64 from, u64 end, bool cut, u64* start) {
    ScanTarget& target = held.target;
    const u64 pieceBytes = target.memory ? end : kSearchPiece;
    std::deque<Waiting> waiting;  // in the object's order, the first `gone` gone
    u64 gone = 0;
    // (place, header's rank) of those not judged, the nearest place first.
    using Pending = std::pair<u64, u64>;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> byLook;
    // Whether the first of the headers judged is sound: its offset.
    const auto first = [&]() -> bool {
        while (!waiting.empty() && waiting.front().done) {
            const Waiting one = waiting.front();
            waiting.pop_front();
            ++gone;
            if (one.sound) {
                *start = one.at;
                return true;
            }
            if (one.mayCheck) held.firstToCheck = std::min(held.firstToCheck, one.at);
        }
        return false;
    };
    const auto judged = [&](Waiting* one, const u8* follows) {
        one->done = true;
        one->sound = follows && EndsAtRecord(follows);
    };
    // A header a bound left unjudged is taken as unsound; the search tells it.
    const auto unjudged = [&](u64 at) {
        if (!held.refused) return false;
        held.refused = false;
        held.unjudged = std::min(held.unjudged, at);
        return true;
    };
    for (u64 offset = std::min(from, end); offset < end && end - offset >= 4;) {
        const u64 count = std::min<u64>(end - offset, pieceBytes);
        const u8* piece = held.Hold(bytes, offset, count);
        if (!piece) return ZIP_START_NONE;
        CountChecked(count);
        // Those that wait for bytes of this piece.
        while (!byLook.empty() && byLook.top().first <= offset + count - 4) {
            const Pending one = byLook.top();
            byLook.pop();
            if (one.second >= gone) judged(&waiting[one.second - gone], piece + (one.first - offset));
        }
        if (first()) return ZIP_START_FOUND;
        ZipSignatures signatures(piece, static_cast<size_t>(count));
        while (const u8* at = signatures.Next()) {
            const u64 position = offset + static_cast<u64>(at - piece);
            // A version no writer gives, as in runs of signatures: no header.
            if (piece + count - at > 4 && at[4] > 63) continue;
            u8 head[ZIP_LOCAL_FIXED];
            u64 look = 0;
            const Judgement judgement = JudgeLocalHeader(held, position, cut, head, &look);
            if (unjudged(position) || judgement == JUDGE_UNSOUND) continue;
            Waiting one = {position, look, judgement == JUDGE_SOUND, judgement == JUDGE_SOUND, MayCheckOut(head)};
            u8 follows[4];
            if (!one.done && (look + 4 <= offset + count || look + 4 > end)) {
                judged(&one, held.Head(look, follows, sizeof follows) ? follows : nullptr);
                unjudged(position);
            }
            // Too many wait: the first of them looks with a read of its own.
            while (waiting.size() >= kWaitingMost) {
                Waiting& oldest = waiting.front();
                if (!oldest.done) {
                    judged(&oldest, held.Head(oldest.look, follows, sizeof follows) ? follows : nullptr);
                    unjudged(oldest.at);
                }
                if (first()) return ZIP_START_FOUND;
            }
            waiting.push_back(one);
            if (!one.done)
                byLook.emplace(look, gone + waiting.size() - 1);
            else if (waiting.size() == 1 && first())
                return ZIP_START_FOUND;
            // Places of headers gone before their bytes came are let go.
            if (byLook.size() > 2 * kWaitingMost) {
                std::vector<Pending> left;
                for (size_t i = 0; i < waiting.size(); ++i)
                    if (!waiting[i].done) left.emplace_back(waiting[i].look, gone + i);
                byLook = decltype(byLook)(std::greater<Pending>(), std::move(left));
            }
        }
        if (count == end - offset) break;
        // A signature across two pieces is found in the second.
        offset += count - 3;
    }
    // Those whose place is past the search's end look with reads of their own.
    while (!byLook.empty()) {
        const Pending pending = byLook.top();
        byLook.pop();
        if (pending.second < gone) continue;
        Waiting* one = &waiting[pending.second - gone];
        u8 follows[4];
        judged(one, held.Head(one->look, follows, sizeof follows) ? follows : nullptr);
        unjudged(one->at);
    }
    return first() ? ZIP_START_FOUND : ZIP_START_NONE;
}

// The first header from `from` up to `end` that no record follows but
// whose data checks out. Every header there is known to have no record
// where its data ends. Where the checks' bytes run out, the headers left
// are unjudged.
ZipLocalStart FirstCheckedHeader(SearchBytes& held, ObjectBytes& bytes, u64 from, u64 end, bool cut, u64* start) {
    ScanTarget& target = held.target;
    const u64 pieceBytes = target.memory ? end : kSearchPiece;
    for (u64 offset = std::min(from, end); offset < end && end - offset >= 4;) {
        const u64 count = std::min<u64>(end - offset, pieceBytes);
        const u8* piece = held.Hold(bytes, offset, count);
        if (!piece) return ZIP_START_NONE;
        CountChecked(count);
        ZipSignatures signatures(piece, static_cast<size_t>(count));
        while (const u8* at = signatures.Next()) {
            const u64 position = offset + static_cast<u64>(at - piece);
            u8 head[ZIP_LOCAL_FIXED];
            u64 look = 0;
            held.refused = false;
            if (JudgeLocalHeader(held, position, cut, head, &look) == JUDGE_LOOK && MayCheckOut(head)) {
                const u16 name = ZipU16(head + 26), extra = ZipU16(head + 28);
                if (DataChecksOut(held, head, position + ZIP_LOCAL_FIXED + name + extra, ZipU32(head + 18))) {
                    *start = position;
                    return ZIP_START_FOUND;
                }
            }
            if (held.refused) {
                held.refused = false;
                held.unjudged = std::min(held.unjudged, position);
                if (held.checksLeft == 0) return ZIP_START_NONE;
            }
        }
        if (count == end - offset) break;
        offset += count - 3;
    }
    return ZIP_START_NONE;
}

// The first sound local header from `from` up to `end`. Headers that need
// no check of their data are found first, in one pass; then those before
// it whose data must be checked, in a second. `unjudged`: the first header
// before the one found (or anywhere, when none is) that a bound of the
// search left unjudged, ~0 for none.
ZipLocalStart SearchSoundHeader(ScanTarget& target, ObjectBytes& bytes, u64 from, u64 end, bool cut, u64* start,
                                u64* unjudged) {
    SearchBytes held(target);
    u64 plain = 0;
    const bool found = FirstPlainHeader(held, bytes, from, end, cut, &plain) == ZIP_START_FOUND;
    u64 checked = 0;
    const bool second = held.firstToCheck != ~0ull && (!found || held.firstToCheck < plain) &&
                        FirstCheckedHeader(held, bytes, held.firstToCheck, found ? std::min(end, plain + 3) : end,
                                           cut, &checked) == ZIP_START_FOUND;
    *unjudged = ~0ull;
    if (!second && !found) {
        *unjudged = held.unjudged;
        return ZIP_START_NONE;
    }
    *start = second ? checked : plain;
    if (held.unjudged < *start) *unjudged = held.unjudged;
    return ZIP_START_FOUND;
}

}  // namespace

ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, u64* start,
                                u64* unjudged) {
    const u64 size = target.size;
    *unjudged = ~0ull;
    u64 at = 0;
    const u8* head = bytes.At(0, 4);
    if ((head && ZipU32(head) == ZIP_SIG_LOCAL) || ProgramImageEnd(bytes, size, &at)) {
        head = bytes.At(at, 4);
        if (head && ZipU32(head) == ZIP_SIG_LOCAL) {
            *start = at;
            return ZIP_START_PLACED;
        }
    }
    return SearchSoundHeader(target, bytes, target.zipSearchFrom, std::min(size, most), cut, start, unjudged);
}

void PlaceZipRecords(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, ZipDirectoryPlace* place) {
    const u64 size = target.size;
    ObjectBytes headers(target);
    // Where the directory's reckoning puts the own local header (its name,
    // flags and method) of any of its first records, the base stands.
    ZIPEntryInfo info;
    u64 relative = 0, next = 0;
    u64 firsts[16];
    size_t count = 0;
    for (u64 at = place->start; count < 16 && ReadZipRecordAt(bytes, size, at, &info, &relative, &next); at = next) {
        firsts[count++] = relative;
        const u64 local = relative + place->base;
        if (local < size && ZipLocalHeaderIs(headers, size, local, info)) return;
    }
    // How many of the first records a base puts on a local header.
    const auto standing = [&](u64 base) {
        size_t found = 0;
        for (size_t i = 0; i < count; ++i) {
            const u64 local = firsts[i] + base;
            const u8* head = local < size && size - local >= 4 ? headers.At(local, 4) : nullptr;
            found += head && ZipU32(head) == ZIP_SIG_LOCAL;
        }
        return found;
    };
    // Else the base that puts the first record's own header under it, and
    // as many of the first records on a header as the reckoning does: one
    // that puts a record on another member's header would read that
    // member's bytes under the record's name, and where the records name
    // each other's headers the reckoning stands. Its name stays in `bytes`:
    // the headers are read apart.
    if (count == 0 || !ReadZipRecordAt(bytes, size, place->start, &info, &relative, &next)) return;
    const size_t reckoned = standing(place->base);
    const auto under = [&](u64 base) {
        const u64 at = relative + base;
        return at < size && ZipLocalHeaderIs(headers, size, at, info) && standing(base) >= reckoned;
    };
    if (place->base != 0 && under(0)) {
        place->base = 0;
        return;
    }
    u64 first = 0, unjudged = 0;
    if (FindZipLocalStart(target, headers, most, cut, &first, &unjudged) != ZIP_START_NONE && under(first - relative))
        place->base = first - relative;
}

ZipLocalStart ZipNextAfterUnsized(ScanTarget& target, ObjectBytes& bytes, u64 at, u64 most, bool cut, u64* next,
                                  u64* unjudged) {
    const u64 size = target.size;
    *unjudged = ~0ull;
    const u8* head = at <= size && size - at >= ZIP_LOCAL_FIXED ? bytes.At(at, ZIP_LOCAL_FIXED) : nullptr;
    if (!head || ZipU32(head) != ZIP_SIG_LOCAL || ZipU32(head + 18) != 0xFFFFFFFF) return ZIP_START_NONE;
    const u64 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    const u64 data = at + ZIP_LOCAL_FIXED + name + extra;
    if (data >= size) return ZIP_START_NONE;
    const u8* field = extra ? bytes.At(at + ZIP_LOCAL_FIXED + name, extra) : nullptr;
    if (extra && !field) return ZIP_START_NONE;
    for (u64 i = 0; i + 4 <= extra; i += 4 + ZipU16(field + i + 2))
        if (ZipU16(field + i) == ZIP_EXTRA_ZIP64) return ZIP_START_NONE;
    return SearchSoundHeader(target, bytes, data, std::min(size, most), cut, next, unjudged);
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
