// A ZIP archive whose central directory is not found: where the walk of its
// local headers starts.
#pragma once

#include "zip_listing.h"

namespace example::scan {

// Where a ZIP archive begins whose directory is not found: at the object's
// start when it starts as one, or right after a program's image (where its
// sections' bytes end), as a self-extracting archive is laid out. False when
// no local header stands there.
bool FindZipLocalStart(ObjectBytes& bytes, u64 size, u64* start);

}  // namespace example::scan
