// The scan command's options: what its arguments ask for, and its usage.
#pragma once

#include <vector>

#include "runtime/types.h"

namespace example::scan {

const u64 kMiB = 1024 * 1024;

struct Limits {
    u64 depth = 16;
    u64 memberBytes = 100 * kMiB;
    u64 fileBytes = 400 * kMiB;
    u64 members = 10000;
};

// The work one file's scan may do: bytes read (from the file and from its
// members' bytes), checked and decoded. Within the limits the file and what
// its members decode are at most fileBytes together, and each of those bytes
// is worked on a few times (read by the identification and the container's
// walk, searched for ZIP headers, decoded twice for gzip): eight times
// fileBytes leaves room for them, so that no scan within the limits is cut.
const u64 kWorkPerByte = 8;
inline u64 WorkBound(const Limits& limits) {
    return limits.fileBytes > ~0ull / kWorkPerByte ? ~0ull : limits.fileBytes * kWorkPerByte;
}

struct Options {
    Limits limits;
    const char* repairDir = nullptr;
    bool stats = false;
    bool help = false;
    const char* setDir = nullptr;
    std::vector<const char*> paths;
};

// False, told on standard error, when the arguments are not a scan's.
bool ParseOptions(int argc, char** argv, Options* options);

}  // namespace example::scan
