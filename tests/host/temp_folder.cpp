#include "host/temp_folder.h"

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <vector>

namespace testhost {

std::string TempRoot() {
    const char* folder = getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

std::string TempPath(const std::string& name) { return TempRoot() + "/" + name; }

std::string MakeTempDir(const char* tag) {
    std::string pattern = TempPath(std::string("scancore_") + tag + "_XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    char* made = mkdtemp(buffer.data());
    return made ? std::string(made) : std::string();
}

namespace {

int RemoveOne(const char* path, const struct stat64*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    // Children before their folder, links not followed. The 64-bit walk: a
    // 32-bit build's plain one stops at a file of 2 GiB or more (sparse
    // archives past 4 GiB are made here).
    nftw64(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testhost
