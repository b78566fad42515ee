// The walk of a ZIP archive's local headers: where it starts when the
// archive's central directory is not found, and where the ZIP handler's walk
// stands.
#pragma once

#include "scan/zip/zip_listing.h"

namespace example::scan {

// How the start of a ZIP archive whose directory is not found was had.
enum ZipLocalStart {
    ZIP_START_NONE,
    // At the object's start when it starts as one, or right after a
    // program's image (where its sections' bytes end), as a self-extracting
    // archive is laid out: a local header signature stands there.
    ZIP_START_PLACED,
    // The first sound local header in the object, wherever it stands.
    ZIP_START_FOUND,
};

// What a data descriptor states of the member before it (sizes after its
// data), as its stream checked out, and where it ends.
struct SearchStreamed {
    u64 compressed;
    u64 uncompressed;
    u32 crc;
    u64 after;
};

// The searches of one walk for sound local headers in an object whose
// directory is not found, or whose records name no header: they move
// forward, each from at or after where the one before started, so that every
// byte is searched once and every header's data checked at most once
// however many searches the walk makes (what earlier searches judged is
// kept). The reads and checks count as the scan's checked work; the checks
// of members' data are bounded over the walk, linear in the object's size,
// and a search stops where the scan's work is spent.
class ZipLocalSearch {
public:
    // Over the object's first `most` bytes; in an object a limit `cut`, a
    // header's member may run past its end.
    ZipLocalSearch(ScanTarget& target, u64 most, bool cut);
    ~ZipLocalSearch();
    ZipLocalSearch(const ZipLocalSearch&) = delete;
    ZipLocalSearch& operator=(const ZipLocalSearch&) = delete;

    // Where a ZIP archive begins whose directory is not found, from
    // `target.zipSearchFrom` on: placed, or the first sound header.
    ZipLocalStart Start(u64* start);
    // The first sound local header at or after `from`.
    ZipLocalStart Next(u64 from, u64* found);
    // The first header a bound of the searches left unjudged before one they
    // found (or anywhere, when one found none), told once a walk: ~0 when
    // none is, or it was told.
    u64 TakeUnjudged();
    // Whether a search stopped at the bound of the scan's work.
    bool Spent() const;

    // Whether the header at `at` is the last sound one found whose sizes
    // follow its data; `streamed` (when given) takes what its descriptor
    // states.
    bool Streamed(u64 at, SearchStreamed* streamed) const;

private:
    struct State;
    State* m_state;
};

// Where a ZIP archive begins whose directory is not found, searched for
// over the object's first `most` bytes, one search of its own.
// `unjudged` as ZipLocalSearch::TakeUnjudged tells it.
ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, u64* start,
                                u64* unjudged);

// Where the local headers of a ZIP archive whose directory is found stand:
// where the directory's reckoning puts them when a local header stands
// under one of its first records there, else at the base that puts the
// first record's own header under it, the object's start or the shift
// between the record's offset and the first sound local header;
// `place->base` is set to it. Unchanged where no base does.
void PlaceZipRecords(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, ZipDirectoryPlace* place);

// Where the data of the member whose header is at `at` start, when that
// header states a compressed size of all ones with no Zip64 field (the
// handler takes its member to run to the object's end: the walk searches on
// from there); false for any other header.
bool ZipUnsizedData(ObjectBytes& bytes, u64 size, u64 at, u64* data);

// Where the ZIP handler's walk of local headers stands: the offset of the
// header it parses next, followed from the entries it gives and the folders
// it walks over (read as it reads them, through the archive's page cache).
// An entry that is not the header there (the handler resynchronised, or a
// header whose extent depends on the directory: sizes after its data) loses
// the place for the rest of the walk. `coverage`, when given, learns every
// header walked.
class ZipWalkPlace {
public:
    ZipWalkPlace(ScanTarget& target, ZipCoverage* coverage, const ZipHashKey& key)
        : m_target(target), m_coverage(coverage), m_key(key) {}
    // The handler opened at `offset` (a "PK00" or spanning marker there is
    // passed over, as the handler does).
    void Open(u64 offset);
    bool Known() const { return m_known; }
    // Where the walk was opened; the offset of the last entry followed, the
    // hash of its fields and the rank of the record there with those fields
    // (ZipCoverage::Walked).
    u64 Start() const { return m_start; }
    // The offset of the header the handler parses next.
    u64 Place() const { return m_place; }
    u64 Last() const { return m_last; }
    u64 LastKey() const { return m_lastKey; }
    size_t LastRank() const { return m_lastRank; }
    // Whether the handler gave the header at the place: the place moves
    // past it. False: the place is lost.
    bool Follow(const ZIPEntryInfo& info);
    // Whether the handler's next step finds no header it reads at the place
    // (it resynchronises); false when that is not known.
    bool LeavesHeaders();
    void Lose() { m_known = false; }

private:
    // No header the handler reads, one it walks over, one it gives, one it
    // may give (as its directory tells), or one whose bytes could not be
    // read here.
    enum Header { HEADER_NONE, HEADER_FOLDER, HEADER_MEMBER, HEADER_UNKNOWN, HEADER_UNREAD };
    // What the handler makes of the local header at the place (its fixed
    // part in `m_head`, its name in `m_name`); with a folder, its entry
    // record and extent.
    Header Look(ZIPEntryInfo* folder, u64* extent);
    // Reads the header at the place for Look (a folder's record and extent
    // into `m_folder` and `m_extent`).
    Header Read();
    void PassFolders();

    ScanTarget& m_target;
    ZipCoverage* m_coverage;
    ZipHashKey m_key;
    bool m_known = false;
    u64 m_place = 0;
    u64 m_start = 0;
    u64 m_last = 0;
    u64 m_lastKey = 0;
    size_t m_lastRank = ZipCoverage::kNoRank;
    u8 m_head[ZIP_LOCAL_FIXED];
    std::vector<u8> m_name;
    // What Look last found and where (a header it could not read is read
    // again when looked at again).
    u64 m_lookedAt = 0;
    Header m_looked = HEADER_UNREAD;
    ZIPEntryInfo m_folder = ZIPEntryInfo();
    u64 m_extent = 0;
};

}  // namespace example::scan
