/*
 * File access for the tests: paths are built on the compiled-in SCANCORE_FIXTURES_DIR, and files
 * and folders are read whole into memory.
 */
#include "host/fixtures.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

namespace testhost {

std::string FixturePath(const std::string& relative) {
    return std::string(SCANCORE_FIXTURES_DIR) + "/" + relative;
}

bool FixturesPresent() {
    struct stat info;
    return stat(SCANCORE_FIXTURES_DIR, &info) == 0 && S_ISDIR(info.st_mode);
}

// If the file cannot be opened, *out keeps its old contents; after a read error it holds the bytes
// read so far.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* out) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    out->clear();
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes)) bytes.clear();
    return bytes;
}

// Names come in the order the folder yields them, unsorted.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent64* entry = readdir64(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace testhost
