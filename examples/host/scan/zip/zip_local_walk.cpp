// A ZIP archive whose central directory is not found, walked from its first
// local header by the ZIP handler, as other tools read such files, and on
// from each sound header found where the handler finds none; and the place
// of the handler's walk.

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
#include "scan/work_count.h"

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

// The searches' reads: from the piece of the object they hold where that
// has the bytes. A header's few bytes elsewhere come from a small stretch
// of the object read for them, so that scattered reads neither copy much
// nor leave many read ranges behind; the stretches read about as many bytes
// as the object holds at most over a walk: past that, such a read is
// refused (`refused`), and the header it was for is left unjudged. The
// checks of members' data read what they check.
struct SearchBytes {
    explicit SearchBytes(ScanTarget& object)
        : target(object), checksLeft(object.size > (~0ull - kDataChecks) / 2 ? ~0ull : object.size * 2 + kDataChecks),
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
            CountChecked(stretchHeld);
            if (stretchHeld < length) return false;
        }
        memcpy(out, stretch + (at - stretchStart), length);
        return true;
    }

    // The bytes a data check reads.
    bool Read(u64 at, u8* out, size_t length) {
        CountChecked(length);
        if (InPiece(at, length)) {
            memcpy(out, piece + (at - start), length);
            return true;
        }
        if (at > target.size || target.size - at < length) return false;
        return target.ReadAt(at, out, length) == length;
    }

    // The CRC-32 of `length` bytes of the object from `at`, from the CRC-32s
    // of its prefixes at every kCrcMark bytes (each byte read once for them
    // over the walk) and the few bytes between the range's ends and the
    // marks next to them: a stored member's check costs a few KiB however
    // far its data run and however many candidates' data overlap. False
    // when the bytes cannot be read, the checks' bytes are spent (then
    // `refused`) or the scan's work is (then `spent`).
    bool RangeCrc(u64 at, u64 length, u32* out) {
        if (at > target.size || target.size - at < length) return false;
        const u64 end = at + length;
        const u64 first = (at + kCrcMark - 1) / kCrcMark, last = end / kCrcMark;
        uLong sum = crc32(0L, Z_NULL, 0);
        if (first >= last) {
            if (!DirectCrc(at, length, &sum)) return false;
        } else {
            if (!MarksTo(last)) return false;
            uLong head = crc32(0L, Z_NULL, 0), tail = crc32(0L, Z_NULL, 0);
            if (!DirectCrc(at, first * kCrcMark - at, &head) || !DirectCrc(last * kCrcMark, end - last * kCrcMark, &tail))
                return false;
            const z_off64_t middle = static_cast<z_off64_t>((last - first) * kCrcMark);
            // A prefix's CRC-32 is its first part's shifted over the rest,
            // with the rest's added: the rest's is the two prefixes' combined.
            sum = crc32_combine64(head, crc32_combine64(crcMarks[first], crcMarks[last], middle), middle);
            sum = crc32_combine64(sum, tail, static_cast<z_off64_t>(end - last * kCrcMark));
        }
        *out = static_cast<u32>(sum);
        return true;
    }

    // Bytes the checks of members' data read and decode over a walk at
    // most: twice the object's size and 64 MiB, so that the walk's cost
    // stays linear however many candidates state data.
    static constexpr u64 kDataChecks = 64ull << 20;
    static constexpr u64 kCrcMark = 512;

    ScanTarget& target;
    const u8* piece = nullptr;
    u64 start = 0;
    u64 count = 0;
    u64 checksLeft;
    bool refused = false;      // a bound refused a read or a check since it was cleared
    bool spent = false;        // the scan's work reached its bound
    u64 unjudged = ~0ull;      // the first header a bound left unjudged
    // The data checks' buffers and stream, made once for the walk.
    std::vector<u8> in;
    u8 out[16384];
    z_stream stream = z_stream();
    bool streamReady = false;
    // The last streamed header whose descriptor checked out, and what it
    // states.
    u64 streamedAt = ~0ull;
    u64 streamedCompressed = 0;
    u64 streamedUncompressed = 0;
    u32 streamedCrc = 0;
    u64 streamedAfter = 0;

    ~SearchBytes() {
        if (streamReady) inflateEnd(&stream);
    }

private:
    // The CRC-32 of `length` bytes from `at` (a few KiB) added to `sum`.
    bool DirectCrc(u64 at, u64 length, uLong* sum) {
        u8 part[kCrcMark];
        while (length > 0) {
            const size_t want = static_cast<size_t>(std::min<u64>(length, sizeof part));
            if (want > checksLeft) {
                refused = true;
                return false;
            }
            checksLeft -= want;
            if (!Read(at, part, want)) return false;
            *sum = crc32(*sum, part, static_cast<uInt>(want));
            at += want;
            length -= want;
        }
        return true;
    }

    // The prefixes' CRC-32s up to mark `last`, read on from the last known.
    bool MarksTo(u64 last) {
        if (crcMarks.empty()) crcMarks.push_back(static_cast<u32>(crc32(0L, Z_NULL, 0)));
        if (crcMarks.size() > last) return true;
        in.resize(kReadPiece);
        uLong sum = crcMarks.back();
        u64 at = (crcMarks.size() - 1) * kCrcMark;
        while (crcMarks.size() <= last) {
            if (WorkSpent()) {
                spent = true;
                return false;
            }
            const u64 want = std::min<u64>((last + 1 - crcMarks.size()) * kCrcMark, kReadPiece);
            if (!Read(at, in.data(), static_cast<size_t>(want))) return false;
            for (u64 done = 0; done < want; done += kCrcMark) {
                sum = crc32(sum, in.data() + done, static_cast<uInt>(kCrcMark));
                crcMarks.push_back(static_cast<u32>(sum));
            }
            at += want;
        }
        return true;
    }

    std::vector<u32> crcMarks;  // crcMarks[i]: the CRC-32 of the object's first i * kCrcMark bytes
    u8 stretch[4096];
    u64 stretchStart = 0;
    u64 stretchHeld = 0;
    u64 stretchesLeft;
};

// What a local header states of its member, the sizes a Zip64 field gives
// read from it as the handler reads them.
struct LocalFields {
    u16 flags;
    u16 method;
    u32 crc;
    u64 compressed;
    u64 uncompressed;
    u64 data;    // where its data start
    bool zip64;  // its compressed size is its Zip64 field's
};

// The data of a streamed member (sizes after its data): its deflate stream
// from `data` to its end, then a data descriptor there (its signature or
// not; sizes of four bytes, or eight) that states what the stream took and
// gave and its CRC-32. Sets the search's streamed header to `at`.
bool StreamChecksOut(SearchBytes& bytes, u64 at, const LocalFields& fields);

// Whether the data of a member (`fields`) checks out: a stored member whose
// CRC-32 matches, a deflate stream that ends at its stated compressed size,
// decoding to its stated size (a CRC-32 that does not match is the member's
// damage, told when it is scanned). A stored member's CRC-32 comes from the
// walk's prefix CRC-32s (RangeCrc); a stream is read a little at first, as
// bytes that are none mostly fail at once. Reads, decodes and charges no
// more than the walk's bytes left (a stream what it takes in and gives);
// `bytes.refused` tells when they ran out first.
bool DataChecksOut(SearchBytes& bytes, const LocalFields& fields, bool toEnd, u64* took = nullptr,
                   u64* gave = nullptr, u32* sum32 = nullptr) {
    const u16 flags = fields.flags, method = fields.method;
    const u32 crc = fields.crc;
    const u64 stated = fields.uncompressed, data = fields.data;
    u64 compressed = fields.compressed;
    if ((flags & ZIP_FLAG_ENCRYPTED) || (method != 0 && method != 8)) return false;
    // A stream read to its end reads up to the object's end at most.
    if (toEnd) compressed = data < bytes.target.size ? bytes.target.size - data : 0;
    if (data > bytes.target.size || bytes.target.size - data < compressed) return false;
    if (compressed == 0 || (method == 0 && compressed != stated)) return false;
    if (method == 0) {
        u32 sum = 0;
        if (!bytes.RangeCrc(data, compressed, &sum)) return false;
        if (took) *took = compressed;
        if (gave) *gave = 0;
        if (sum32) *sum32 = sum;
        return toEnd || sum == crc;
    }
    z_stream& stream = bytes.stream;
    if (!bytes.streamReady) {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
        bytes.streamReady = true;
    } else if (inflateReset(&stream) != Z_OK) {
        return false;
    }
    bytes.in.resize(kReadPiece);
    uLong sum = crc32(0L, Z_NULL, 0);
    u64 read = 0, decoded = 0, taken = 0;
    size_t step = 256;
    bool ok = true, ended = false;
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
            const u64 took = before - stream.avail_in;
            decoded += made;
            taken += took;
            CountDecoded(made);
            // All that was given is taken in: the stream wants more.
            if (status == Z_BUF_ERROR && stream.avail_in == 0) return !last;
            if (status != Z_OK && status != Z_STREAM_END) return false;
            // More than the member states is decoded: not its data.
            if (!toEnd && decoded > stated) return false;
            if (made + took > bytes.checksLeft) {
                bytes.refused = true;
                return false;
            }
            bytes.checksLeft -= made + took;
            sum = crc32(sum, bytes.out, static_cast<uInt>(made));
            if (status == Z_STREAM_END) {
                // The stream ends at the stated compressed size, or where it
                // ends when it states none.
                ended = toEnd || (last && stream.avail_in == 0);
                return ended;
            }
            if (stream.avail_in == 0 && stream.avail_out != 0) return !last;
            if (made == 0 && took == 0) return false;
        }
    };
    while (ok && read < compressed && !(toEnd && ended)) {
        if (WorkSpent()) {
            bytes.spent = true;
            return false;
        }
        const size_t want = static_cast<size_t>(std::min<u64>(compressed - read, step));
        if (!bytes.Read(data + read, bytes.in.data(), want)) return false;
        read += want;
        ok = inflateSome(want, read == compressed);
        step = std::min<size_t>(step * 4, kReadPiece);
    }
    if (took) *took = taken;
    if (gave) *gave = decoded;
    if (sum32) *sum32 = static_cast<u32>(sum);
    if (toEnd) return ok && ended;
    return ok && ended && decoded == stated;
}

bool StreamChecksOut(SearchBytes& bytes, u64 at, const LocalFields& fields) {
    u64 took = 0, gave = 0;
    u32 sum = 0;
    if (fields.method != 8 || !DataChecksOut(bytes, fields, true, &took, &gave, &sum)) return false;
    const u64 after = fields.data + took;
    u8 descriptor[24];
    const u64 size = bytes.target.size;
    const u64 length = after < size ? std::min<u64>(sizeof descriptor, size - after) : 0;
    if (length < 12 || !bytes.Read(after, descriptor, static_cast<size_t>(length))) return false;
    const bool signature = ZipU32(descriptor) == ZIP_SIG_DESCRIPTOR;
    const u8* fieldsAt = descriptor + (signature ? 4 : 0);
    const u64 held = length - (signature ? 4 : 0);
    if (ZipU32(fieldsAt) != sum) return false;
    u64 extent = 0;
    if (held >= 12 && ZipU32(fieldsAt + 4) == took && ZipU32(fieldsAt + 8) == gave)
        extent = 12;
    else if (held >= 20 && ZipU64(fieldsAt + 4) == took && ZipU64(fieldsAt + 12) == gave)
        extent = 20;
    else
        return false;
    bytes.streamedAt = at;
    bytes.streamedCompressed = took;
    bytes.streamedUncompressed = gave;
    bytes.streamedCrc = sum;
    bytes.streamedAfter = after + extent + (signature ? 4 : 0);
    return true;
}

// What a local header at `at` states of itself, for a walk to start from
// it: what the handler needs of it (its signature, a name and extra field
// with a byte after them) and what tells it from bytes that only hold its
// signature: a version and a method of the format, a name, a stored
// member's two sizes alike. Where its data ends then tells: the object's
// end (past it when a limit cut the object), or another header or record of
// the archive standing there (JUDGE_LOOK: at `look`), or else data that
// checks out, whatever follows it. Sizes of all ones are those its Zip64
// field gives; a compressed size of all ones with no such field is taken as
// it is: its member ends where its stream says. A member whose sizes follow
// its data (a deflate stream) is judged by its stream and the descriptor
// after it (JUDGE_STREAMED).
enum Judgement { JUDGE_UNSOUND, JUDGE_SOUND, JUDGE_LOOK, JUDGE_STREAMED };
Judgement JudgeLocalHeader(SearchBytes& bytes, u64 at, bool cut, LocalFields* fields, u64* look) {
    u8 head[ZIP_LOCAL_FIXED];
    if (!bytes.Head(at, head, sizeof head) || ZipU32(head) != ZIP_SIG_LOCAL) return JUDGE_UNSOUND;
    const u16 version = ZipU16(head + 4), flags = ZipU16(head + 6), method = ZipU16(head + 8);
    u64 compressed = ZipU32(head + 18), uncompressed = ZipU32(head + 22);
    const u16 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    if ((version & 0xFF) > 63 || name == 0) return JUDGE_UNSOUND;
    if (method > 20 && (method < 93 || method > 99)) return JUDGE_UNSOUND;
    const u64 size = bytes.target.size;
    const u64 data = at + ZIP_LOCAL_FIXED + name + extra;
    if (data >= size) return JUDGE_UNSOUND;
    *fields = {flags, method, ZipU32(head + 14), compressed, uncompressed, data, false};
    if (flags & ZIP_FLAG_DESCRIPTOR)
        return method == 8 && !(flags & ZIP_FLAG_ENCRYPTED) ? JUDGE_STREAMED : JUDGE_UNSOUND;
    if (extra && (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF)) {
        // The Zip64 field, as the handler reads it: both sizes, or those
        // that read all ones, in order.
        u8 field[4 + 16];
        for (u64 i = 0; i + 4 <= extra;) {
            if (!bytes.Head(at + ZIP_LOCAL_FIXED + name + i, field, 4)) return JUDGE_UNSOUND;
            const u64 length = ZipU16(field + 2);
            if (ZipU16(field) == ZIP_EXTRA_ZIP64) {
                if (length > extra - i - 4) break;
                const size_t wanted = static_cast<size_t>(std::min<u64>(length, 16));
                if (wanted && !bytes.Head(at + ZIP_LOCAL_FIXED + name + i + 4, field + 4, wanted))
                    return JUDGE_UNSOUND;
                fields->zip64 = true;
                if (length >= 16) {
                    if (uncompressed == 0xFFFFFFFF) uncompressed = ZipClampU64(ZipU64(field + 4));
                    if (compressed == 0xFFFFFFFF) compressed = ZipClampU64(ZipU64(field + 12));
                } else if (length >= 8) {
                    if (uncompressed == 0xFFFFFFFF)
                        uncompressed = ZipClampU64(ZipU64(field + 4));
                    else if (compressed == 0xFFFFFFFF)
                        compressed = ZipClampU64(ZipU64(field + 4));
                }
                break;
            }
            i += 4 + length;
        }
        fields->compressed = compressed;
        fields->uncompressed = uncompressed;
        // A compressed size the field does not give: taken as it is.
        if (fields->zip64 && compressed == 0xFFFFFFFF) fields->zip64 = false;
    }
    if (method == 0 && !(flags & ZIP_FLAG_ENCRYPTED) && compressed != uncompressed) return JUDGE_UNSOUND;
    if (compressed == 0xFFFFFFFF && !fields->zip64) return JUDGE_SOUND;
    if (compressed > size - data) return cut ? JUDGE_SOUND : JUDGE_UNSOUND;
    const u64 next = data + compressed;
    if (next == size) return JUDGE_SOUND;
    *look = next;
    return JUDGE_LOOK;
}

bool EndsAtRecord(const u8* follows) {
    const u32 signature = ZipU32(follows);
    return signature == ZIP_SIG_LOCAL || signature == ZIP_SIG_CENTRAL || signature == ZIP_SIG_END ||
           signature == ZIP_SIG_ZIP64_END;
}

// Whether the data of a header no record follows may check out: a second
// pass looks at it.
bool MayCheckOut(const LocalFields& fields) {
    return !(fields.flags & ZIP_FLAG_ENCRYPTED) && (fields.method == 0 || fields.method == 8) &&
           fields.compressed != 0;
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

}  // namespace

// What the searches of one walk keep: the plain pass's place and the headers
// it has found and not yet given up (in the object's order), and how far the
// checks of data have gone.
struct ZipLocalSearch::State {
    State(ScanTarget& object, u64 most, bool limitCut)
        : target(object), bytes(object), held(object), end(std::min(object.size, most)), cut(limitCut) {}

    ZipLocalStart Plain(u64 from, u64* found);
    ZipLocalStart Checked(u64 from, u64 to, u64* found);
    // Whether the first of the headers waiting is judged sound (`found`).
    bool First(u64* found);
    void Judged(Waiting* one, const u8* follows) {
        one->done = true;
        one->sound = follows && EndsAtRecord(follows);
    }
    // A header a bound left unjudged is taken as unsound; the search tells it.
    bool Unjudged(u64 at) {
        if (!held.refused) return false;
        held.refused = false;
        held.unjudged = std::min(held.unjudged, at);
        return true;
    }

    ScanTarget& target;
    ObjectBytes bytes;
    SearchBytes held;
    const u64 end;
    const bool cut;
    bool failed = false;       // a piece could not be read: no search goes on
    // The plain pass: headers are found from `scanAt` on; `waiting` holds
    // those found after the last given, the first `gone` of all gone.
    u64 scanAt = ~0ull;
    std::deque<Waiting> waiting;
    u64 gone = 0;
    using Pending = std::pair<u64, u64>;  // (place, header's rank) of those not judged, the nearest first
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> byLook;
    u64 plainFound = ~0ull;  // the last header the plain pass gave
    // The checks: every header before `checkedTo` whose data may check out
    // was checked; the first and last of those the plain pass gave up on
    // that may.
    u64 checkedTo = 0;
    u64 firstToCheck = ~0ull;
    u64 lastToCheck = ~0ull;
    u64 from = 0;             // where the search at hand started
    u64 countedTo = 0;        // the plain pass's bytes before it are counted
    int toldUnjudged = 0;     // 1: told; 2: to tell
};

bool ZipLocalSearch::State::First(u64* found) {
    while (!waiting.empty() && waiting.front().done) {
        const Waiting one = waiting.front();
        waiting.pop_front();
        ++gone;
        if (one.sound) {
            *found = one.at;
            return true;
        }
        if (one.mayCheck) {
            if (firstToCheck == ~0ull || firstToCheck < std::max(from, checkedTo)) firstToCheck = one.at;
            lastToCheck = one.at;
        }
    }
    return false;
}

// The first sound local header from `from` on whose data need not be
// checked, in one pass over the object a piece at a time (an object in
// memory is one piece) that goes on where the last stopped. A header whose
// data ends past the piece waits for the piece that holds the place, so
// that a look costs no read of its own; the first header that is sound is
// had when every one before it is judged.
ZipLocalStart ZipLocalSearch::State::Plain(u64 from, u64* found) {
    if (plainFound != ~0ull && from <= plainFound) {
        *found = plainFound;
        return ZIP_START_FOUND;
    }
    plainFound = ~0ull;
    this->from = from;
    while (!waiting.empty() && waiting.front().at < from) {
        waiting.pop_front();
        ++gone;
    }
    if (waiting.empty()) byLook = decltype(byLook)();
    if (scanAt == ~0ull || scanAt < from) scanAt = from;
    const u64 pieceBytes = target.memory ? end : kSearchPiece;
    u8 follows[4];
    const auto give = [&]() {
        if (!First(found)) return false;
        plainFound = *found;
        return true;
    };
    if (give()) return ZIP_START_FOUND;
    while (!failed && scanAt < end && end - scanAt >= 4) {
        if (WorkSpent()) {
            held.spent = true;
            return ZIP_START_NONE;
        }
        // The piece held last, where the pass goes on inside it; else the
        // next one.
        const bool inHeld = held.piece && scanAt >= held.start && scanAt - held.start + 4 <= held.count;
        const u64 offset = inHeld ? held.start : scanAt;
        const u64 count = inHeld ? held.count : std::min<u64>(end - offset, pieceBytes);
        const u8* piece = held.Hold(bytes, offset, count);
        if (!piece) {
            failed = true;
            return ZIP_START_NONE;
        }
        CountChecked(offset + count - std::min(offset + count, std::max(offset, countedTo)));
        countedTo = std::max(countedTo, offset + count);
        // Those that wait for bytes of this piece.
        while (!byLook.empty() && byLook.top().first <= offset + count - 4) {
            const Pending one = byLook.top();
            byLook.pop();
            if (one.second < gone) continue;
            Waiting* waits = &waiting[one.second - gone];
            if (one.first >= offset)
                Judged(waits, piece + (one.first - offset));
            else
                Judged(waits, held.Head(one.first, follows, sizeof follows) ? follows : nullptr);
        }
        if (give()) return ZIP_START_FOUND;
        ZipSignatures signatures(piece + (scanAt - offset), static_cast<size_t>(count - (scanAt - offset)));
        while (const u8* at = signatures.Next()) {
            const u64 position = offset + static_cast<u64>(at - piece);
            scanAt = position + 1;
            // A version no writer gives, as in runs of signatures: no header.
            if (piece + count - at > 4 && at[4] > 63) continue;
            LocalFields fields;
            u64 look = 0;
            const Judgement judgement = JudgeLocalHeader(held, position, cut, &fields, &look);
            if (Unjudged(position) || judgement == JUDGE_UNSOUND) continue;
            const bool streamed = judgement == JUDGE_STREAMED;
            Waiting one = {position, look, judgement != JUDGE_LOOK, judgement == JUDGE_SOUND,
                           streamed || MayCheckOut(fields)};
            if (!one.done && (look + 4 <= offset + count || look + 4 > end)) {
                Judged(&one, held.Head(look, follows, sizeof follows) ? follows : nullptr);
                Unjudged(position);
            }
            // Too many wait: the first of them looks with a read of its own.
            while (waiting.size() >= kWaitingMost) {
                Waiting& oldest = waiting.front();
                if (!oldest.done) {
                    Judged(&oldest, held.Head(oldest.look, follows, sizeof follows) ? follows : nullptr);
                    Unjudged(oldest.at);
                }
                if (give()) return ZIP_START_FOUND;
            }
            waiting.push_back(one);
            if (!one.done)
                byLook.emplace(look, gone + waiting.size() - 1);
            else if (waiting.size() == 1 && give())
                return ZIP_START_FOUND;
            // Places of headers gone before their bytes came are let go.
            if (byLook.size() > 2 * kWaitingMost) {
                std::vector<Pending> left;
                for (size_t i = 0; i < waiting.size(); ++i)
                    if (!waiting[i].done) left.emplace_back(waiting[i].look, gone + i);
                byLook = decltype(byLook)(std::greater<Pending>(), std::move(left));
            }
        }
        if (count == end - offset) {
            scanAt = end;
            break;
        }
        // A signature across two pieces is found in the second.
        scanAt = std::max(scanAt, offset + count - 3);
    }
    // Those whose place is past the search's end look with reads of their own.
    while (!failed && !byLook.empty()) {
        const Pending pending = byLook.top();
        byLook.pop();
        if (pending.second < gone) continue;
        Waiting* one = &waiting[pending.second - gone];
        Judged(one, held.Head(one->look, follows, sizeof follows) ? follows : nullptr);
        Unjudged(one->at);
    }
    return give() ? ZIP_START_FOUND : ZIP_START_NONE;
}

// The first header from `from` up to `to` that no record follows but whose
// data checks out (a streamed one: its stream and descriptor). Every header
// there is known to have no record where its data ends. Where the checks'
// bytes run out, the headers left are unjudged. Headers before `checkedTo`
// were checked: each is checked once.
ZipLocalStart ZipLocalSearch::State::Checked(u64 from, u64 to, u64* found) {
    const u64 pieceBytes = target.memory ? to : kSearchPiece;
    from = std::max(from, checkedTo);
    for (u64 offset = std::min(from, to); !failed && offset < to && to - offset >= 4;) {
        if (WorkSpent()) {
            held.spent = true;
            return ZIP_START_NONE;
        }
        const u64 count = std::min<u64>(to - offset, pieceBytes);
        const u8* piece = held.Hold(bytes, offset, count);
        if (!piece) {
            failed = true;
            return ZIP_START_NONE;
        }
        CountChecked(count);
        ZipSignatures signatures(piece, static_cast<size_t>(count));
        while (const u8* at = signatures.Next()) {
            const u64 position = offset + static_cast<u64>(at - piece);
            LocalFields fields;
            u64 look = 0;
            held.refused = false;
            checkedTo = position + 1;
            const Judgement judgement = JudgeLocalHeader(held, position, cut, &fields, &look);
            const bool sound = judgement == JUDGE_STREAMED ? StreamChecksOut(held, position, fields)
                               : judgement == JUDGE_LOOK && MayCheckOut(fields) ? DataChecksOut(held, fields, false)
                                                                                 : false;
            if (held.spent) return ZIP_START_NONE;
            if (sound) {
                *found = position;
                return ZIP_START_FOUND;
            }
            if (held.refused) {
                held.refused = false;
                held.unjudged = std::min(held.unjudged, position);
            }
        }
        if (count == to - offset) break;
        offset += count - 3;
    }
    checkedTo = std::max(checkedTo, to > 3 ? to - 3 : 0);
    return ZIP_START_NONE;
}

ZipLocalSearch::ZipLocalSearch(ScanTarget& target, u64 most, bool cut) : m_state(new State(target, most, cut)) {}

ZipLocalSearch::~ZipLocalSearch() { delete m_state; }

bool ZipLocalSearch::Spent() const { return m_state->held.spent; }

// The first sound local header from `from` on. Headers that need no check
// of their data are found first, in one pass; then those before it whose
// data must be checked, in a second.
ZipLocalStart ZipLocalSearch::Next(u64 from, u64* found) {
    State& state = *m_state;
    if (state.held.spent) return ZIP_START_NONE;
    u64 plain = 0;
    const bool isPlain = state.Plain(from, &plain) == ZIP_START_FOUND;
    const u64 threshold = std::max(from, state.checkedTo);
    u64 checked = 0;
    bool second = false;
    if (!state.held.spent && state.lastToCheck != ~0ull && state.lastToCheck >= threshold &&
        (!isPlain || threshold < plain)) {
        const u64 start = state.firstToCheck != ~0ull && state.firstToCheck >= threshold ? state.firstToCheck : threshold;
        second = state.Checked(start, isPlain ? std::min(state.end, plain + 3) : state.end, &checked) ==
                 ZIP_START_FOUND;
    }
    const bool any = second || isPlain;
    if (any) *found = second ? checked : plain;
    if (state.held.unjudged != ~0ull && !state.toldUnjudged && (!any || state.held.unjudged < *found))
        state.toldUnjudged = 2;
    return any ? ZIP_START_FOUND : ZIP_START_NONE;
}

u64 ZipLocalSearch::TakeUnjudged() {
    if (m_state->toldUnjudged != 2) return ~0ull;
    m_state->toldUnjudged = 1;
    return m_state->held.unjudged;
}

ZipLocalStart ZipLocalSearch::Start(u64* start) {
    ScanTarget& target = m_state->target;
    ObjectBytes bytes(target);
    u64 at = 0;
    const u8* head = bytes.At(0, 4);
    if ((head && ZipU32(head) == ZIP_SIG_LOCAL) || ProgramImageEnd(bytes, target.size, &at)) {
        head = bytes.At(at, 4);
        if (head && ZipU32(head) == ZIP_SIG_LOCAL) {
            *start = at;
            return ZIP_START_PLACED;
        }
    }
    return Next(target.zipSearchFrom, start);
}

bool ZipLocalSearch::Streamed(u64 at, SearchStreamed* streamed) const {
    const SearchBytes& held = m_state->held;
    if (held.streamedAt != at) return false;
    if (streamed) *streamed = {held.streamedCompressed, held.streamedUncompressed, held.streamedCrc, held.streamedAfter};
    return true;
}

ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes&, u64 most, bool cut, u64* start, u64* unjudged) {
    ZipLocalSearch search(target, most, cut);
    const ZipLocalStart found = search.Start(start);
    *unjudged = search.TakeUnjudged();
    return found;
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

bool ZipUnsizedData(ObjectBytes& bytes, u64 size, u64 at, u64* data) {
    const u8* head = at <= size && size - at >= ZIP_LOCAL_FIXED ? bytes.At(at, ZIP_LOCAL_FIXED) : nullptr;
    if (!head || ZipU32(head) != ZIP_SIG_LOCAL || ZipU32(head + 18) != 0xFFFFFFFF) return false;
    const u64 name = ZipU16(head + 26), extra = ZipU16(head + 28);
    *data = at + ZIP_LOCAL_FIXED + name + extra;
    if (*data >= size) return false;
    const u8* field = extra ? bytes.At(at + ZIP_LOCAL_FIXED + name, extra) : nullptr;
    if (extra && !field) return false;
    for (u64 i = 0; i + 4 <= extra; i += 4 + ZipU16(field + i + 2))
        if (ZipU16(field + i) == ZIP_EXTRA_ZIP64) return false;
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
