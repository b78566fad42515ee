// A ZIP archive whose central directory is not found: where the walk of its
// local headers starts.
#pragma once

#include "zip_listing.h"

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
// header's member may run past its end.
ZipLocalStart FindZipLocalStart(ScanTarget& target, ObjectBytes& bytes, u64 most, bool cut, u64* start);

}  // namespace example::scan
