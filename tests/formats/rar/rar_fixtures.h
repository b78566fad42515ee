// Members of the shared RAR fixtures for the decoder and archive tests:
// the member lines tests/tools/rar_members.py prints, scratch copies of the
// archives (unar does not open read-only files) and unar's output of
// members, all runs at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/shell_tools.h"
#include "host/temp_folder.h"
#include "runtime/types.h"

namespace testhost {

// One member line of the script: index, version, method, flags, main header
// flags, dictionary, packed offset and size, unpacked size, CRC.
struct RarMemberLine {
    unsigned index = 0, version = 0, method = 0, flags = 0, mainFlags = 0, dictionary = 0, crc = 0;
    unsigned long long offset = 0, pack = 0, unpacked = 0;
};

bool ParseRarMemberLine(const std::string& line, RarMemberLine* out);

// The script's listing of the archives at `paths` (each quoted, with a
// space before it).
std::string ListRarMembers(const std::string& paths);

// Calls visit(archive, member) for each member line of a listing of
// `archives` archives, archive counting them in the order they were named.
void ForEachRarMember(const std::string& listing, size_t archives,
                      const std::function<void(size_t, const RarMemberLine&)>& visit);

// Copies of fixture archives in a new folder; the copies and the folder are
// removed with the object.
class RarScratchCopies {
public:
    // `pattern` is mkdtemp's: a path ending in XXXXXX.
    explicit RarScratchCopies(const std::string& pattern);
    ~RarScratchCopies();
    RarScratchCopies(const RarScratchCopies&) = delete;
    RarScratchCopies& operator=(const RarScratchCopies&) = delete;

    bool Ready() const { return m_ready; }
    const std::string& Folder() const { return m_folder; }
    std::string PathOf(const std::string& name) const { return m_folder + "/" + name; }

    // Copies rar/<name> of the fixtures; *raw, when given, gets its bytes.
    // False when the copy could not be written.
    bool Add(const std::string& name, std::vector<unsigned char>* raw = nullptr);
    // The copies added so far, each quoted with a space before it.
    const std::string& Paths() const { return m_paths; }

private:
    std::string m_folder;
    bool m_ready;
    std::vector<std::string> m_names;
    std::string m_paths;
};

// unar's output of one member and whether unar exited with 0.
struct PeerOutput {
    std::vector<u8> bytes;
    bool exitedZero = false;
};

// unar's output of each (archive, index) of the copies in `copies`, all
// runs at once; at most `limit` bytes a member when it is not 0.
std::vector<PeerOutput> UnarMembers(const RarScratchCopies& copies,
                                    const std::vector<std::pair<std::string, u32>>& members, size_t limit = 0);

// True when unar failed the member: it did not exit with 0, or its output
// differs from the header's size or CRC.
bool PeerFails(const PeerOutput& peer, u32 unpacked, u32 crc);

}  // namespace testhost
