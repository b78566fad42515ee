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

// Where a ZIP archive begins whose directory is not found, searched for
// over the object's first `most` bytes. In an object a limit `cut`, a
// header's member may run past its end. The search's reads and checks are
// bounded, linear in the object's size: `unjudged` is the first header they
// left unjudged before the start found (anywhere when none is), ~0 for none.
ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, u64* start,
                                u64* unjudged);

// Where the local headers of a ZIP archive whose directory is found stand:
// where the directory's reckoning puts them when a local header stands
// under one of its first records there, else at the base that puts the
// first record's own header under it, the object's start or the shift
// between the record's offset and the first sound local header;
// `place->base` is set to it. Unchanged where no base does.
void PlaceZipRecords(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, ZipDirectoryPlace* place);

// Where the walk of local headers goes on after the member whose header is
// at `at`, when that header states a compressed size of all ones with no
// Zip64 field (the handler takes its member to run to the object's end):
// at the next sound local header after its data starts. False for any
// other header, or when none follows (ZIP_START_NONE); `unjudged` as the
// search for a start tells it.
ZipLocalStart ZipNextAfterUnsized(ScanTarget& target, ObjectBytes& bytes, u64 at, u64 most, bool cut, u64* next,
                                  u64* unjudged);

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
