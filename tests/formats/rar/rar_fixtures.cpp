/*
 * Gathers RAR test data by running outside tools and reading back what they leave. Each added
 * scratch copy extends a quoted path string, which goes onto the listing script's command line;
 * the listing is then split back into members by archive position. unar's runs write into the
 * copies' own folder, so that object must be ready and stay alive until the outputs are read.
 */
#include "rar_fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "formats/crc32_raw.h"
#include "host/fixtures.h"

namespace testhost {

bool ParseRarMemberLine(const std::string& line, RarMemberLine* out) {
    // Fields are parsed into a local, so *out stays untouched unless all ten convert.
    RarMemberLine m;
    if (sscanf(line.c_str(), "%u\t%u\t%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%u", &m.index, &m.version, &m.method,
               &m.flags, &m.mainFlags, &m.dictionary, &m.offset, &m.pack, &m.unpacked, &m.crc) != 10)
        return false;
    *out = m;
    return true;
}

std::string ListRarMembers(const std::string& paths) {
    std::string listing;
    RunTool(PythonCommand() + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_members.py'" + paths, &listing);
    return listing;
}

void ForEachRarMember(const std::string& listing, size_t archives,
                      const std::function<void(size_t, const RarMemberLine&)>& visit) {
    std::istringstream lines(listing);
    std::string line;
    size_t archive = 0;
    bool any = false;
    while (std::getline(lines, line)) {
        // "# path" opens each archive's lines.
        if (line.compare(0, 2, "# ") == 0) {
            // The first header keeps archive at 0 and the second makes it 1, so numbers match the
            // order of the paths.
            if (any) ++archive;
            any = true;
            continue;
        }
        if (archive >= archives) break;
        RarMemberLine m;
        if (ParseRarMemberLine(line, &m)) visit(archive, m);
    }
}

RarScratchCopies::RarScratchCopies(const std::string& pattern) : m_ready(false) {
    std::vector<char> folder(pattern.begin(), pattern.end());
    // mkdtemp rewrites the XXXXXX in place and needs a terminated, writable buffer.
    folder.push_back(0);
    if (mkdtemp(folder.data())) {
        m_folder = folder.data();
        m_ready = true;
    }
}

RarScratchCopies::~RarScratchCopies() {
    if (!m_ready) return;
    for (const std::string& name : m_names) unlink(PathOf(name).c_str());
    // rmdir removes only an empty folder, so the copies go first.
    rmdir(m_folder.c_str());
}

bool RarScratchCopies::Add(const std::string& name, std::vector<unsigned char>* raw) {
    std::vector<unsigned char> bytes;
    ReadWholeFile(FixturePath("rar/" + name), &bytes);
    // Recorded before the write, so the destructor also unlinks a partly written copy.
    m_names.push_back(name);
    const std::string copy = PathOf(name);
    m_paths += " '" + copy + "'";
    bool written = false;
    if (FILE* f = fopen(copy.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        written = true;
    }
    if (raw) raw->swap(bytes);
    return written;
}

std::vector<PeerOutput> UnarMembers(const RarScratchCopies& copies,
                                    const std::vector<std::pair<std::string, u32>>& members, size_t limit) {
    std::string script;
    const std::string cut = limit ? " | head -c " + std::to_string(limit) : std::string();
    for (size_t i = 0; i < members.size(); ++i) {
        std::string out = copies.Folder() + "/out" + std::to_string(i);
        script += "(unar -q -o - -i '" + copies.PathOf(members[i].first) + "' " + std::to_string(members[i].second) +
                  " 2>/dev/null" + cut + " > '" + out + "'; echo $? > '" + out + ".rc') & ";
    }
    // Each run is in the background; without this the shell could exit before the output files are
    // complete.
    script += "wait";
    RunTool(script);
    std::vector<PeerOutput> outputs(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        std::string out = copies.Folder() + "/out" + std::to_string(i);
        std::vector<unsigned char> bytes, rc;
        ReadWholeFile(out, &bytes);
        ReadWholeFile(out + ".rc", &rc);
        // The destructor knows only the copies' names, and leftover outputs would make its rmdir
        // fail.
        unlink(out.c_str());
        unlink((out + ".rc").c_str());
        outputs[i].bytes.assign(bytes.begin(), bytes.end());
        // echo prints no leading zeros, so a first '0' means status 0; an empty status file counts
        // as failure.
        outputs[i].exitedZero = !rc.empty() && rc[0] == '0';
    }
    return outputs;
}

bool PeerFails(const PeerOutput& peer, u32 unpacked, u32 crc) {
    u32 actual = ~UpdateCRC32Raw(0xFFFFFFFFu, peer.bytes.data(), static_cast<i32>(peer.bytes.size()));
    return !peer.exitedZero || peer.bytes.size() != unpacked || actual != crc;
}

}  // namespace testhost
