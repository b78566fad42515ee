// Shared pieces of the format handler tests: objects over byte vectors, byte
// stores, and running the peer tools that make and check real inputs.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/temp_folder.h"

namespace formattest {

struct ObjectRelease {
    void operator()(testhost::MemoryScanObject* object) const {
        if (object) object->Release();
    }
};
typedef std::unique_ptr<testhost::MemoryScanObject, ObjectRelease> ObjectPtr;

// A writable object over the bytes, with the small page cache.
inline ObjectPtr MakeObject(const std::vector<uint8_t>& bytes) {
    ObjectPtr object(new testhost::MemoryScanObject(bytes, "sample"));
    object->SetSmallCache(1);
    object->OpenWrite();
    return object;
}

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Runs a shell command; its standard output goes to *out. True on exit 0.
inline bool RunCommand(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
    int status = pclose(pipe);
    if (out) *out = text;
    return status == 0;
}

inline bool HaveTool(const std::string& name) { return RunCommand("command -v " + name + " >/dev/null"); }

inline bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out->insert(out->end(), chunk, chunk + n);
    fclose(f);
    return true;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A scratch folder removed with its contents at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testhost::TempPath("scancore-format-XXXXXX");
        if (mkdtemp(&pattern[0])) m_path = pattern;
    }
    ~TempFolder() {
        if (!m_path.empty()) RunCommand("rm -rf '" + m_path + "'");
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Prefix lengths to try for a file: every one for files up to 8 KB,
// otherwise every one in the first 1 KB, a spread of the rest and the last 64.
inline std::vector<size_t> PrefixLengths(size_t size) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= size; ++n) {
        if (size <= 8192 || n <= 1024 || n % 193 == 0 || n + 64 >= size) lengths.push_back(n);
    }
    return lengths;
}

}  // namespace formattest
