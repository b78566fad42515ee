// The Scanner's read of a compressed movie's one member: its stream decoded
// with the library's inflater as far as it goes, whatever the movie's length
// field says.

#include "scan/scanner.h"

#include <algorithm>

#include "codecs/zip_decode.h"
#include "kit/host_kit.h"
#include "scan/work_count.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/input_handler.h"

namespace example::scan {

namespace {

// The movie's header: the signature, the version and the length field; its
// zlib stream's two header bytes follow it.
const u64 kMovieHeader = 8;
const u64 kMovieData = 10;

// What the inflater makes of a compressed movie.
struct MovieStream {
    u64 produced = 0;     // bytes of the movie, header included, counted up to one past the limit
    bool kept = true;     // false when the bytes could not all be kept
    bool failed = false;  // the stream stopped at a fault of its own, not at its end
    bool spent = false;   // the file's work bound stopped it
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
// deflate data is read raw by the library's inflater, as the ZIP members'
// streams are, so that one stream gets one reading wherever it lies: the
// stream ends at its last block, where it is cut or where it turns invalid.
MovieStream InflateMovie(ScanTarget& target, u64 limit, MemberBytes* out) {
    MovieStream movie;
    u8 header[kMovieHeader];
    if (target.ReadAt(0, header, sizeof header) != sizeof header) return movie;
    header[0] = 'F';
    if (!Take(&movie, header, sizeof header, limit, out) || movie.produced > limit || target.size < kMovieData)
        return movie;
    CScanObjectInput source(target.itf);
    InputBuffer input(&source, kMovieData, target.size - kMovieData);
    CZIPDecode_inflate inflater;
    if (!inflater.Open(nullptr, &input, nullptr)) {
        movie.failed = true;
        return movie;
    }
    std::vector<u8> window(32768);
    u64 position = 0;
    for (;;) {
        if (WorkSpent()) {
            movie.spent = true;
            break;
        }
        // Up to one byte past the limit: that byte tells a movie over it.
        const u64 left = limit - movie.produced;
        const u16 room = static_cast<u16>(left < window.size() ? left + 1 : window.size());
        OutputBuffer piece(window.data(), position, position, room, ~0ull >> 1);
        inflater.Decode(&piece);
        const u32 made = std::min<u32>(piece.filled, room);
        CountDecoded(made);
        position += made;
        if (!Take(&movie, window.data(), made, limit, out)) break;
        if (movie.produced > limit) break;
        // A window left short: the stream ended or stopped.
        if (made < room) {
            movie.failed = inflater.StreamFailed();
            break;
        }
    }
    // The compressed bytes the inflater took.
    CountRead(input.NextOffset() - std::min<u64>(input.NextOffset(), kMovieData));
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
    } else if (movie.failed && bytes.Size() < stated) {
        outcome = READ_SHORT;
    } else if (movie.failed) {
        // As a ZIP member's stream that stops at a fault is told.
        const std::string fails = "its deflate stream fails after " + example::Counted(bytes.Size(), "byte");
        damage = bytes.Size() != stated
                     ? "damaged member: its stated length is " + example::Counted(stated, "byte") + ", " + fails
                     : "damaged member: " + fails;
        outcome = READ_DAMAGED;
    } else if (bytes.Size() != stated && !movie.spent) {
        // Whole at its last block: longer or shorter than stated.
        outcome = READ_LONGER;
    }
    if (movie.spent) {
        damage += (damage.empty() ? "" : "; ") + WorkLimitNote();
        budget->spent = true;
    }
    ScanMemberBytes(&bytes, outcome, stated, shown, parentPath, depth, budget, parent, damage);
}

}  // namespace example::scan
