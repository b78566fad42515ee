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
