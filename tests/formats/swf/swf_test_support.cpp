/*
 * Turns movies into plain bytes and walks into text lines, so that a handler's walk and the Python
 * script's can be compared as string vectors. LoadMovie gives the bytes a handler is opened on;
 * WalkLines drives that handler, while PeerLines runs the script on the movie file itself. Both
 * sides must therefore agree on the line format and on offsets into the uncompressed movie.
 */
#include "swf_test_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "host/fixtures.h"
#include "host/temp_folder.h"

namespace swftest {

namespace {

// The system interpreter starts quicker than version-manager shims.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

std::string ToolPath(const char* name) { return std::string(SCANCORE_SOURCE_DIR) + "/tests/tools/" + name; }

bool LoadMovie(const std::string& path, std::vector<unsigned char>* out) {
    std::vector<unsigned char> raw;
    if (!testhost::ReadWholeFile(path, &raw) || raw.size() < 8) return false;
    if (memcmp(raw.data(), "CWS", 3) != 0) {
        *out = raw;
        return true;
    }
    // The little-endian length counts the 8 header bytes too: 00 01 00 00 is 256, leaving a
    // 248-byte body. The cast keeps a top byte of 0x80 or more out of an int's sign bit.
    uLongf declared = raw[4] | (raw[5] << 8) | (raw[6] << 16) | (static_cast<uLongf>(raw[7]) << 24);
    if (declared < 8 || declared > (64u << 20)) return false;
    std::vector<unsigned char> body(declared - 8);
    uLongf size = body.size();
    int status = uncompress(body.data(), &size, raw.data() + 8, raw.size() - 8);
    // Z_BUF_ERROR is tolerated: a body that inflates to more than declared keeps the part that
    // fits.
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    body.resize(size);
    out->assign(raw.begin(), raw.begin() + 8);
    (*out)[0] = 'F';
    out->insert(out->end(), body.begin(), body.end());
    return true;
}

namespace {

// A tag 12 at offset 100 with a long header and 100 data bytes gives "T 12 100 106 206".
std::string Line(char kind, const SWFTagRecord& r) {
    char text[96];
    snprintf(text, sizeof(text), "%c %u %llu %llu %llu", kind, r.code, static_cast<unsigned long long>(r.recordStart),
             static_cast<unsigned long long>(r.dataStart), static_cast<unsigned long long>(r.dataEnd));
    return text;
}

}  // namespace

std::vector<std::string> WalkLines(CSWFHandler& handler) {
    std::vector<std::string> lines;
    handler.Rewind();
    SWFTagRecord tag, action;
    while (handler.NextTag(nullptr, 0, &tag)) {
        lines.push_back(Line('T', tag));
        while (handler.NextAction(nullptr, 0, &action)) lines.push_back(Line('A', action));
    }
    // The loop above ran the walk to its end, so the search for the first DoABC has to start over.
    handler.Rewind();
    const u16 doABC = 82;
    if (handler.NextTag(&doABC, 1, &tag)) {
        u64 first = 0, end = 0;
        for (u32 which = 0; which < 2; ++which) {
            if (!handler.GetABCSection(which, &first, &end)) {
                lines.push_back("S none");
                break;
            }
            char text[64];
            snprintf(text, sizeof(text), "S %u %llu %llu", which, static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(end));
            lines.push_back(text);
        }
    }
    return lines;
}

bool PeerLines(const std::string& path, std::vector<std::string>* out) {
    std::string command = Python() + " '" + ToolPath("swf_walk.py") + "' walk '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    out->clear();
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        out->push_back(line);
    }
    // A failing script gives false here, yet the lines it printed stay in out.
    return pclose(pipe) == 0;
}

std::string MakeSyntheticMovies() {
    std::string folder = testhost::TempPath("swfwalkXXXXXX");
    // mkdtemp replaces the X's in place, so folder then holds the real name.
    if (!mkdtemp(&folder[0])) return std::string();
    std::string command = Python() + " '" + ToolPath("swf_walk.py") + "' make '" + folder + "'";
    if (system(command.c_str()) != 0) return std::string();
    return folder;
}

}  // namespace swftest
