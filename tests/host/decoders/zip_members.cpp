/*
 * Gets ZIP members out by letting python3 do the parsing and doing the cutting here. A small
 * script goes into a temporary folder and runs once over all the paths; for each archive it can
 * read it prints an "ok" row and then one row of numbers per member. The rows are collected from a
 * pipe and matched to their file by the index k, and the raw bytes are copied out of the file's
 * own contents at the offset the row gives.
 */
#include "host/decoders/zip_members.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/fixtures.h"

namespace testhost {

namespace {

// The data offset comes from the local header: 30 fixed bytes plus the name and extra lengths
// stored at bytes 26 to 29, so a header at 100 with a 5-byte name and no extra field gives 135.
// Nothing is printed for a file until all its members were read, so an exception leaves no partial
// rows. Names travel as hex so that spaces or line breaks in them cannot split a row.
const char* kScript =
    "import sys, zipfile, struct\n"
    "for k, path in enumerate(sys.argv[1:]):\n"
    "    try:\n"
    "        z = zipfile.ZipFile(path)\n"
    "        f = open(path, 'rb')\n"
    "        rows = []\n"
    "        for i in z.infolist():\n"
    "            f.seek(i.header_offset)\n"
    "            h = f.read(30)\n"
    "            n, e = struct.unpack('<HH', h[26:30])\n"
    "            rows.append('%d %d %d %d %d %d %d %s' % (k, i.compress_type, i.flag_bits, i.compress_size,\n"
    "                        i.file_size, i.CRC, i.header_offset + 30 + n + e, i.filename.encode('utf-8', 'replace').hex()))\n"
    "        print('ok %d' % k)\n"
    "        for r in rows: print(r)\n"
    "    except Exception:\n"
    "        pass\n";

}  // namespace

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

bool CutZipMembers(const std::string& path, std::vector<ZipMember>* members) {
    std::vector<std::vector<ZipMember>> all;
    std::vector<bool> ok;
    CutZipMembers(std::vector<std::string>{path}, &all, &ok);
    *members = all[0];
    return ok[0];
}

void CutZipMembers(const std::vector<std::string>& paths, std::vector<std::vector<ZipMember>>* members,
                   std::vector<bool>* ok) {
    // Both lists get one entry per path before anything can fail, so the early returns leave every
    // file marked unread and the single-file overload can index entry 0.
    members->assign(paths.size(), {});
    ok->assign(paths.size(), false);
    std::string dir = MakeTempDir("zipcut");
    if (dir.empty()) return;
    std::string script = dir + "/cut.py";
    FILE* file = fopen(script.c_str(), "w");
    if (!file) return;
    fputs(kScript, file);
    fclose(file);
    std::string command = "python3 '" + script + "'";
    for (const std::string& path : paths) command += " '" + path + "'";
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe) {
        // A row longer than the buffer arrives in several pieces, which the appending joins again.
        char line[4096];
        while (fgets(line, sizeof(line), pipe)) text += line;
        pclose(pipe);
    }
    RunCommand("rm -rf '" + dir + "'");
    std::vector<std::vector<unsigned char>> files(paths.size());
    std::istringstream lines(text);
    std::string row;
    while (std::getline(lines, row)) {
        std::istringstream fields(row);
        size_t k = 0;
        if (row.compare(0, 3, "ok ") == 0) {
            std::string tag;
            fields >> tag >> k;
            // The "ok" row comes before its file's members, so the bytes are already loaded when
            // those rows are cut; if the file cannot be read here, its member rows are skipped
            // below.
            if (k < paths.size() && ReadWholeFile(paths[k], &files[k])) (*ok)[k] = true;
            continue;
        }
        ZipMember m;
        std::string hexName;
        if (!(fields >> k >> m.method >> m.flags >> m.compressedSize >> m.size >> m.crc >> m.dataOffset)) continue;
        if (k >= paths.size() || !(*ok)[k]) continue;
        fields >> hexName;
        for (size_t i = 0; i + 1 < hexName.size(); i += 2)
            m.name += static_cast<char>(std::strtoul(hexName.substr(i, 2).c_str(), nullptr, 16));
        const std::vector<unsigned char>& bytes = files[k];
        // Members whose recorded sizes run past the file are left out.
        if (m.dataOffset > bytes.size() || m.compressedSize > bytes.size() - m.dataOffset) continue;
        m.raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(m.dataOffset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(m.dataOffset + m.compressedSize));
        (*members)[k].push_back(m);
    }
}

}  // namespace testhost
