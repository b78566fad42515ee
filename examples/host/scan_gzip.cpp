// The Scanner's walk over a gzip file: the library's reader, checked against
// what zlib decodes.

#include "scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "formats/gzip/gzip_file.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "host_kit.h"

namespace example::scan {

namespace {

// What zlib makes of a gzip file.
struct GzipStream {
    u64 produced = 0;  // bytes decoded, counted up to one past the limit
    std::vector<std::string> notes;
    bool damaged = false;  // a member is cut short, undecodable or fails its trailer
    bool kept = true;      // false when the bytes could not all be kept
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

// Decodes the gzip file as gzip -dc does, into `out` when given, up to
// one byte past `limit`: each member's trailer is checked, and a member
// whose trailer does not match is told and the walk goes on to the next.
// Bytes after the last member that start no member header are ignored
// and told.
GzipStream InflateGzip(ScanTarget& target, u64 limit, MemberBytes* out) {
    GzipStream result;
    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return result;  // no memory: the reader's bytes stand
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
            ended = false;
        }
        const uInt room = static_cast<uInt>(std::min<u64>(output.size(), limit + 1 - result.produced));
        stream.next_out = output.data();
        stream.avail_out = room;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const uInt made = room - stream.avail_out;
        if (made && out && !out->Append(output.data(), made)) {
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
                damage = "damaged gzip member: " + (why.empty() ? std::string("bad data") : why);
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

}  // namespace

// A gzip file (RFC 1952) read through the library's gzip reader over the
// object's view, and walked with zlib as gzip -dc reads it: every member
// in turn, bytes after the last one ignored, a cut file as far as it
// decodes. The reader sizes a member by its trailer, which anyone can
// change: where it gives fewer bytes than zlib decodes, zlib's are scanned
// and the line says so.
bool Scanner::WalkGzip(ScanTarget& target, FileBufferPlus* record, const std::string& path, u64 depth,
                       FileBudget* budget, Verdict* verdict, bool atLimit, double* started) {
    u8 head[10] = {};
    if (!record || target.ReadAt(0, head, sizeof head) < sizeof head || head[0] != 0x1F || head[1] != 0x8B ||
        head[2] != 8)
        return false;
    const u64 size = target.size;
    if (size > 0xFFFFFFFFull) return false;  // the reader's offsets are 32-bit
    if (atLimit) {
        NoteDepthLimit(verdict);
        return true;
    }
    GZIPFile gzip(record, &m_context, 0, static_cast<u32>(size));
    if (gzip.GetStatus() != GZIP_STATUS_OK || !gzip.Rewind()) {
        verdict->notes.push_back("damaged gzip file, not opened");
        verdict->damaged = true;
        return true;
    }
    const char* stored = gzip.GetNameText();
    std::string name = stored && *stored ? stored : "";
    if (name.empty()) name = "?";
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    std::unique_ptr<MemberBytes> bytes(new MemberBytes);
    bool kept = bytes->Fill(limit + 1, [&](u8* out, u64 want, u64* done) {
        *done = gzip.Read(out, static_cast<u32>(want));
        return true;
    }) != MemberBytes::FILL_NOT_STORED;
    ReadOutcome outcome = bytes->Size() > limit ? READ_OVER_LIMIT : READ_WHOLE;
    std::string notes;
    if (kept && outcome == READ_WHOLE) {
        GzipStream stream = InflateGzip(target, limit, nullptr);
        if (stream.produced > limit) {
            outcome = READ_OVER_LIMIT;
        } else {
            if (stream.produced > bytes->Size()) {
                // Decoded again, this time kept: the reader's bytes are not all.
                const u64 given = bytes->Size();
                bytes.reset(new MemberBytes);
                stream = InflateGzip(target, limit, bytes.get());
                kept = stream.kept;
                stream.notes.push_back("scanned through zlib: the gzip reader gave " + std::to_string(given) +
                                       " of " + std::to_string(bytes->Size()) + " bytes");
            }
            for (const std::string& note : stream.notes) notes += (notes.empty() ? "" : "; ") + note;
            if (stream.damaged) {
                outcome = READ_DAMAGED;
                if (bytes->Size() == 0) notes += ", nothing decoded";
            }
        }
    }
    if (!kept) {
        MemberNotStored(path + "/" + name, bytes->Failure(), verdict);
        return true;
    }
    m_totals->containers += Now() - *started;
    ScanMemberBytes(bytes.get(), outcome, bytes->Size(), name, path, depth, budget, verdict, notes);
    *started = Now();
    return true;
}

}  // namespace example::scan
