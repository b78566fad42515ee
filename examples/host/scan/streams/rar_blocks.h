// The block headers of a RAR archive of the 1.5 to 2.9 formats, read by the
// host as the RAR container reads them (the same header CRC rules), for what
// the container does not tell: where its walk stopped at a damaged header,
// and where the data of a stored member cut off by the archive's end lie.
#pragma once

#include <string>

#include "runtime/types.h"

namespace example::scan {

struct ScanTarget;

struct RarBlocks {
    // Whether the blocks were read yet, and whether a RAR archive was
    // found: a walk reads them once, whatever it asks.
    bool read = false;
    bool found = false;
    // A block header before the archive's end fails its CRC: the walk, and
    // the container's, end there.
    bool damaged = false;
    // The last file header's data run past the object's end: where they
    // start, the sizes its header states, whether they are stored as they
    // are, and its name as the container shows it.
    bool cut = false;
    bool stored = false;
    u64 dataStart = 0;
    u64 packedSize = 0;
    u64 unpackedSize = 0;
    std::string name;
};

// Reads the blocks unless they were read: false when the object holds no
// RAR marker followed by a sound main header.
bool ReadRarBlocks(ScanTarget& target, RarBlocks* blocks);

// Whether the object starts as a RAR archive (1.5 to 2.9) whose main header
// is there and fails its CRC or is too short: the container refuses it as
// not its format.
bool RarMainHeaderBad(ScanTarget& target);

}  // namespace example::scan
