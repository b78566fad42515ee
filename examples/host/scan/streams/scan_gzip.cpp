// The Scanner's walk over a gzip file: the library's reader, checked against
// what zlib decodes.

#include "scan/scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "formats/gzip/gzip_file.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_kit.h"
#include "scan/work_count.h"

namespace example::scan {

namespace {

// Past a gzip header, what the reader needs to open a member: the two bytes
// of a zlib header it skips, a first data byte and the 8-byte trailer.
const u64 kHeaderRoom = 11;

// What zlib makes of a gzip file.
struct GzipStream {
    u64 produced = 0;  // bytes decoded, counted up to one past the limit
    std::vector<std::string> notes;
    bool damaged = false;  // a member is cut short, undecodable or fails its trailer
    bool kept = true;      // false when the bytes could not all be kept
    bool decoded = true;   // false when zlib could not start
    u64 headerEnd = 0;     // the first member's deflate data, 0 when zlib did not get there
};

void AddNote(GzipStream* result, const std::string& damage) {
    if (std::find(result->notes.begin(), result->notes.end(), damage) == result->notes.end())
        result->notes.push_back(damage);
    result->damaged = true;
}

// The note for the bytes from `at` to the end of a gzip file, after its
// last member: zeros (a tape's padding) or other bytes.
std::string TrailingNote(ScanTarget& target, u64 at) {
    const u64 count = target.size - at;
    bool zeros = true;
    std::vector<u8> piece(kReadPiece);
    for (u64 offset = at; zeros && offset < target.size;) {
        const size_t got = target.ReadAt(offset, piece.data(), piece.size());
        if (got == 0) break;
        zeros = std::all_of(piece.begin(), piece.begin() + got, [](u8 byte) { return byte == 0; });
        offset += got;
    }
    return std::to_string(count) + (zeros ? " zero" : "") + (count == 1 ? " byte" : " bytes") +
           " after the last gzip member ignored";
}

// Decodes the gzip file as gzip -dc does up to one byte past `limit`,
// keeping the first `limit` bytes in `out` when given: each member's trailer is checked, and a member
// whose trailer does not match is told and the walk goes on to the next.
// Bytes after the last member that start no member header are ignored
// and told.
GzipStream InflateGzip(ScanTarget& target, u64 limit, MemberBytes* out) {
    GzipStream result;
    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        result.decoded = false;
        return result;
    }
    // Tells whether zlib got past the member's header (every reset drops it).
    gz_header header = {};
    inflateGetHeader(&stream, &header);
    std::vector<u8> input(kReadPiece), output(kReadPiece);
    u64 offset = 0;      // where the next read starts
    bool ended = false;  // the last member read is over, its trailer read
    std::string damage;
    for (;;) {
        if (stream.avail_in == 0) {
            const size_t got = offset < target.size ? target.ReadAt(offset, input.data(), input.size()) : 0;
            if (got == 0) {
                if (!ended) damage = "damaged gzip member: cut short";
                break;
            }
            offset += got;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(got);
        }
        if (ended) {
            // The file's work past its bound: no more members are walked.
            if (WorkSpent()) break;
            // Another member follows only where its header does.
            u8 next[2] = {stream.next_in[0], 0};
            const u64 at = offset - stream.avail_in;
            if (stream.avail_in >= 2)
                next[1] = stream.next_in[1];
            else if (target.ReadAt(at + 1, next + 1, 1) != 1)
                next[1] = 0;
            if (next[0] != 0x1F || next[1] != 0x8B) {
                result.notes.push_back(TrailingNote(target, at));
                break;
            }
            inflateReset(&stream);
            inflateGetHeader(&stream, &header);
            ended = false;
        }
        const uInt room = static_cast<uInt>(std::min<u64>(output.size(), limit + 1 - result.produced));
        stream.next_out = output.data();
        stream.avail_out = room;
        // Until the first member's header is read, zlib stops right after it.
        const bool first = result.headerEnd == 0 && header.done == 0;
        const int status = inflate(&stream, first ? Z_BLOCK : Z_NO_FLUSH);
        if (first && header.done == 1) result.headerEnd = stream.total_in;
        const uInt made = room - stream.avail_out;
        CountDecoded(made);
        // Bytes past the limit are counted, not kept.
        const uInt keep = static_cast<uInt>(std::min<u64>(made, limit - std::min(limit, result.produced)));
        if (keep && out && !out->Append(output.data(), keep)) {
            result.kept = false;
            break;
        }
        result.produced += made;
        if (status == Z_STREAM_END) {
            ended = true;
            continue;
        }
        if (status == Z_DATA_ERROR) {
            const std::string why = stream.msg ? stream.msg : "";
            // A check that fails leaves the input after the stored CRC-32
            // (its ISIZE follows) or after the ISIZE: the next member, if
            // any, is read from there.
            u64 resume = 0;
            if (why == "incorrect data check") {
                AddNote(&result, "damaged gzip member: its CRC-32 does not match");
                resume = offset - stream.avail_in + 4;
            } else if (why == "incorrect length check") {
                AddNote(&result, "damaged gzip member: its ISIZE does not match");
                resume = offset - stream.avail_in;
            } else {
                const std::string what = why.empty() ? std::string("bad data") : why;
                damage = "damaged gzip member: " + (header.done ? what : "zlib refused its header (" + what + ")");
                break;
            }
            if (resume >= target.size) break;
            offset = resume;
            stream.avail_in = 0;
            ended = true;
            continue;
        }
        // No memory, or no progress: what was decoded stands.
        if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) break;
        if (result.produced > limit) break;
    }
    inflateEnd(&stream);
    if (!damage.empty()) AddNote(&result, damage);
    return result;
}

// How the gzip reader's bytes compare with zlib's.
struct ReaderBytes {
    u64 size = 0;         // bytes given, up to one past the limit
    bool parted = false;  // they are not zlib's bytes or a start of them
};

// Reads the reader's bytes up to one past `limit`, compared piece by piece
// with zlib's `decoded`; none are kept.
ReaderBytes CompareThrough(GZIPFile* gzip, u64 limit, MemberBytes* decoded) {
    ReaderBytes result;
    std::vector<u8> piece(kReadPiece), theirs(kReadPiece);
    while (result.size <= limit) {
        const u32 want = static_cast<u32>(std::min<u64>(kReadPiece, limit + 1 - result.size));
        const u32 got = gzip->Read(piece.data(), want);
        if (got == 0 || WorkSpent()) break;
        CountDecoded(got);
        if (!result.parted && (decoded->ReadAt(result.size, theirs.data(), got) != got ||
                               memcmp(piece.data(), theirs.data(), got) != 0))
            result.parted = true;
        result.size += got;
    }
    return result;
}

// The reader's bytes from the start, up to `limit` of them, into `out`, and
// whether more follow (`over`); false when `out` could not keep them.
bool ReadThrough(GZIPFile* gzip, u64 limit, MemberBytes* out, bool* over) {
    *over = false;
    // A rewind fails only where the walk's first one did.
    if (!gzip->Rewind()) return true;
    if (out->Fill(limit, [gzip](u8* to, u64 want, u64* done) {
            *done = gzip->Read(to, static_cast<u32>(want));
            return true;
        }) == MemberBytes::FILL_NOT_STORED)
        return false;
    u8 next = 0;
    *over = out->Size() >= limit && gzip->Read(&next, 1) == 1;
    return true;
}

// Counts the reader's copy of a member, scanned with `copy` as its
// container's verdict, into the member that zlib's copy was counted as in
// `parent`: one member, scanned when either copy was, in error when either
// copy's line is.
void CountAsOne(const Verdict& copy, bool zlibScanned, bool zlibFailed, Verdict* parent, Totals* totals) {
    for (const std::string& name : copy.inside) AddName(&parent->inside, name);
    if (copy.failed && !zlibFailed) ++parent->failed;
    totals->members -= copy.members - copy.unscanned;
    totals->membersSkipped -= copy.unscanned;
    if (!zlibScanned && copy.members > copy.unscanned) {
        --parent->unscanned;
        --totals->membersSkipped;
        ++totals->members;
    }
}

// The first member's stored name (FNAME) whole, as its header holds it, up
// to kNameRoom bytes; empty where there is none or it does not end there.
std::string StoredName(ScanTarget& target) {
    const size_t kNameRoom = 4096;
    u8 head[12] = {};
    if (target.ReadAt(0, head, sizeof head) < 10 || !(head[3] & 0x08)) return std::string();
    u64 at = 10;
    if (head[3] & 0x04) at += 2 + (static_cast<u64>(head[10]) | static_cast<u64>(head[11]) << 8);
    std::vector<u8> name(kNameRoom);
    const size_t got = at < target.size ? target.ReadAt(at, name.data(), name.size()) : 0;
    CountChecked(got);
    const auto end = std::find(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(got), 0);
    if (end == name.begin() + static_cast<std::ptrdiff_t>(got)) return std::string();
    return std::string(name.begin(), end);
}

}  // namespace

// A gzip file (RFC 1952) walked with zlib as gzip -dc reads it: every
// member in turn, bytes after the last one ignored, a cut file as far as it
// decodes; and read through the library's gzip reader over the object's
// view, which sizes a member by its trailer and tolerates headers zlib does
// not. zlib's bytes are scanned; the reader's are scanned as well, on their
// own line, where they are not zlib's bytes or a start of them: one member,
// held one copy at a time.
bool Scanner::WalkGzip(ScanTarget& target, FileBufferPlus* record, const std::string& path, u64 depth,
                       FileBudget* budget, Verdict* verdict, bool atLimit, double* started) {
    u8 head[10] = {};
    if (!record || target.ReadAt(0, head, sizeof head) < sizeof head || head[0] != 0x1F || head[1] != 0x8B ||
        head[2] != 8)
        return false;
    if (atLimit) {
        NoteDepthLimit(verdict);
        return true;
    }
    const u64 size = target.size;
    if (size > 0xFFFFFFFFull) {
        // The reader's offsets are 32-bit.
        verdict->notes.push_back("not opened: gzip file of 4 GiB or more");
        verdict->damaged = true;
        return true;
    }
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    std::unique_ptr<MemberBytes> bytes(new MemberBytes);
    GzipStream stream = InflateGzip(target, limit, bytes.get());
    // Where zlib's bytes are not scanned whole (past the limit, or not
    // kept) the reader gives only the name and the header's verdict: it is
    // opened over the first header alone, so that it decodes nothing.
    const bool nameOnly = (stream.produced > limit || !stream.kept) && stream.headerEnd != 0;
    const u32 end = static_cast<u32>(nameOnly ? std::min<u64>(size, stream.headerEnd + kHeaderRoom) : size);
    GZIPFile gzip(record, &m_context, 0, end);
    if (gzip.GetStatus() != GZIP_STATUS_OK || !gzip.Rewind()) {
        verdict->notes.push_back("damaged gzip file, not opened");
        verdict->damaged = true;
        return true;
    }
    // The reader gives the name after its last '/' or ':'; the line shows
    // the stored name whole (escaped as every name is), so that no part of
    // it is lost or read as a line of its own.
    const char* stored = gzip.GetNameText();
    std::string name = stored && *stored ? stored : "";
    const std::string whole = name.empty() ? std::string() : StoredName(target);
    if (whole.size() > name.size() && whole.compare(whole.size() - name.size(), name.size(), name) == 0) name = whole;
    if (name.empty()) name = "?";
    if (!stream.kept) {
        MemberNotStored(path + "/" + name, bytes->Failure(), verdict);
        return true;
    }
    if (stream.produced > limit) {
        m_totals->containers += Now() - *started;
        ScanMemberBytes(bytes.get(), READ_OVER_LIMIT, bytes->Size(), name, path, depth, budget, verdict);
        *started = Now();
        return true;
    }
    if (!stream.decoded) {
        // zlib could not start: the reader's bytes stand alone, held to the
        // limit as zlib's are.
        bool over = false;
        if (!ReadThrough(&gzip, limit, bytes.get(), &over)) {
            MemberNotStored(path + "/" + name, bytes->Failure(), verdict);
            return true;
        }
        m_totals->containers += Now() - *started;
        ScanMemberBytes(bytes.get(), over ? READ_OVER_LIMIT : READ_WHOLE, bytes->Size(), name, path, depth, budget,
                        verdict);
        *started = Now();
        return true;
    }
    const ReaderBytes reader = CompareThrough(&gzip, limit, bytes.get());
    std::string notes;
    for (const std::string& note : stream.notes) notes += (notes.empty() ? "" : "; ") + note;
    const u64 decoded = bytes->Size();
    if (decoded == 0 && reader.parted)
        notes += (notes.empty() ? "" : "; ") + std::string("zlib decoded nothing, the gzip reader's ") +
                 std::to_string(reader.size) + " bytes are scanned on their own line";
    else if (decoded == 0 && stream.damaged)
        notes += ", nothing decoded";
    else if (reader.parted || reader.size < decoded)
        notes += (notes.empty() ? "" : "; ") + std::string("scanned through zlib: the gzip reader gave ") +
                 std::to_string(reader.size) +
                 (reader.parted ? " other bytes, scanned apart" : " of " + example::Counted(decoded, "byte"));
    m_totals->containers += Now() - *started;
    const u64 unscanned = verdict->unscanned;
    const u64 failed = verdict->failed;
    ScanMemberBytes(bytes.get(), stream.damaged ? READ_DAMAGED : READ_WHOLE, decoded, name, path, depth, budget,
                    verdict, notes);
    // zlib's copy is let go before the reader's is held.
    bytes.reset();
    if (reader.parted) {
        // The reader's copy is read again, up to what the scan left; once a
        // limit ended the file's scan it gets the limit's line.
        *started = Now();
        const u64 left = std::min(m_options.limits.memberBytes, budget->left);
        MemberBytes own;
        bool over = false;
        const bool kept = budget->spent || ReadThrough(&gzip, left, &own, &over);
        m_totals->containers += Now() - *started;
        const std::string apart = name + " (gzip reader)";
        Verdict copy;
        if (!kept)
            MemberNotStored(path + "/" + apart, own.Failure(), &copy);
        else if (budget->spent)
            ScanMemberBytes(&own, READ_OVER_LIMIT, reader.size, apart, path, depth, budget, &copy);
        else
            ScanMemberBytes(&own, over ? READ_OVER_LIMIT : READ_WHOLE, own.Size(), apart, path, depth, budget, &copy);
        CountAsOne(copy, verdict->unscanned == unscanned, verdict->failed != failed, verdict, m_totals);
    }
    *started = Now();
    return true;
}

}  // namespace example::scan
