// The Scanner's read of a compressed movie's one member: its stream decoded
// with zlib as far as it goes, whatever the movie's length field says.

#include "scan/scanner.h"

#include <algorithm>

#include <zlib.h>

#include "kit/host_kit.h"

namespace example::scan {

namespace {

// The movie's header: the signature, the version and the length field; its
// zlib stream's two header bytes follow it.
const u64 kMovieHeader = 8;
const u64 kMovieData = 10;

// What zlib makes of a compressed movie.
struct MovieStream {
    u64 produced = 0;  // bytes of the movie, header included, counted up to one past the limit
    bool kept = true;  // false when the bytes could not all be kept
};

// Keeps up to `limit` of the `count` bytes that follow the `produced` ones,
// and counts them all.
bool Take(MovieStream* movie, const u8* bytes, u64 count, u64 limit, MemberBytes* out) {
    const u64 keep = std::min(count, limit - std::min(limit, movie->produced));
    if (keep && !out->Append(bytes, static_cast<size_t>(keep))) {
        movie->kept = false;
        return false;
    }
    CountDecoded(count);
    movie->produced += count;
    return true;
}

// The movie as an uncompressed one, its signature's 'C' turned into 'F',
// up to one byte past `limit`, the first `limit` bytes kept in `out`. The
// deflate data is read raw, as the container reads it: the stream ends at
// its last block, where it is cut or where zlib finds it invalid.
MovieStream InflateMovie(ScanTarget& target, u64 limit, MemberBytes* out) {
    MovieStream movie;
    u8 header[kMovieHeader];
    if (target.ReadAt(0, header, sizeof header) != sizeof header) return movie;
    header[0] = 'F';
    if (!Take(&movie, header, sizeof header, limit, out) || movie.produced > limit) return movie;
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return movie;
    // A window of zeros before the stream: a distance reaching before its
    // start copies zeros and the stream goes on, as the library's inflater
    // reads it, where zlib alone would stop.
    static const u8 kZeros[1u << MAX_WBITS] = {};
    if (inflateSetDictionary(&stream, kZeros, sizeof kZeros) != Z_OK) {
        inflateEnd(&stream);
        return movie;
    }
    std::vector<u8> input(kReadPiece), output(kReadPiece);
    u64 offset = kMovieData;
    for (;;) {
        if (stream.avail_in == 0) {
            const size_t got = offset < target.size ? target.ReadAt(offset, input.data(), input.size()) : 0;
            if (got == 0) break;
            offset += got;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(got);
        }
        // Up to one byte past the limit: that byte tells a movie over it.
        const u64 left = limit - movie.produced;
        const uInt room = static_cast<uInt>(left < output.size() ? left + 1 : output.size());
        stream.next_out = output.data();
        stream.avail_out = room;
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (!Take(&movie, output.data(), room - stream.avail_out, limit, out)) break;
        if (movie.produced > limit || status == Z_STREAM_END) break;
        // Invalid data or no memory: what was decoded stands.
        if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) break;
    }
    inflateEnd(&stream);
    return movie;
}

}  // namespace

// The member is what the stream decodes, not what the length field states
// (the container's entry holds the stated length): a length field that
// understates the movie would hide the rest of it. The line says where the
// two differ.
void Scanner::ScanMovie(ScanTarget& target, const std::string& name, const std::string& parentPath, u64 depth,
                        FileBudget* budget, Verdict* parent, u64 stated) {
    WriteLines();
    const double started = Now();
    m_member = ReadMark(m_reading);
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    MemberBytes bytes;
    bytes.Expect(std::min(stated, limit));
    const MovieStream movie = InflateMovie(target, limit, &bytes);
    m_totals->containers += Now() - started;
    const std::string shown = name.empty() ? "?" : name;
    if (!movie.kept) {
        // What was decoded counts toward the file's bytes all the same.
        budget->left -= std::min<u64>(budget->left, bytes.Size());
        MemberNotStored(parentPath + "/" + shown, bytes.Failure(), parent);
        return;
    }
    ReadOutcome outcome = READ_WHOLE;
    std::string damage;
    if (movie.produced > limit) {
        outcome = READ_OVER_LIMIT;
        if (stated <= limit)
            damage = HoldsMoreNote(stated, limit);
    } else if (bytes.Size() < stated) {
        outcome = READ_SHORT;
    } else if (bytes.Size() > stated) {
        outcome = READ_LONGER;
    }
    ScanMemberBytes(&bytes, outcome, stated, shown, parentPath, depth, budget, parent, damage);
}

}  // namespace example::scan
