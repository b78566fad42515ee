// Class 42 over the RAR samples of the shared corpus, as a host walks it:
// the listing against lsar's, every stored member and every member of the
// 1.5 and 2.0 methods against the header's CRC and unar's output, reads
// through several windows and backwards, encrypted members and damaged
// archives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/crc32_raw.h"
#include "host/fixtures.h"
#include "host/rar/rar_archive_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "rar_fixtures.h"

namespace rar_directory_test {

using namespace testhost;

namespace {

typedef std::vector<uint8_t> Bytes;

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A stored or listed member name as class 42 offers it: upper-cased, its
// folders kept and separated by '/'.
std::string MemberPath(const std::string& stored) {
    std::string text = Upper(stored);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

Bytes Fixture(const std::string& relative) {
    Bytes bytes;
    ReadWholeFile(FixturePath(relative), &bytes);
    return bytes;
}

u32 Crc(const Bytes& bytes) {
    return ~UpdateCRC32Raw(0xFFFFFFFFu, bytes.data(), static_cast<i32>(bytes.size()));
}

struct Listed {
    std::string name;  // MemberPath of the name
    uint64_t size = 0;
    bool operator==(const Listed& o) const { return name == o.name && size == o.size; }
    bool operator<(const Listed& o) const { return name < o.name || (name == o.name && size < o.size); }
};

// lsar's listing of every sample: (MemberPath of the name, size) of each
// entry that is not a directory; no entry for an archive lsar failed.
struct PeerListing {
    std::string folder;
    std::vector<Listed> entries;
    bool listed = false;
};

const std::map<std::string, PeerListing>& PeerListings() {
    static std::map<std::string, PeerListing> listings;
    static bool loaded = false;
    if (loaded) return listings;
    loaded = true;
    std::vector<uint8_t> raw;
    if (!ReadWholeFile(FixturePath("lsar-l.txt"), &raw)) return listings;
    std::istringstream lines(std::string(raw.begin(), raw.end()));
    std::string line;
    PeerListing* current = nullptr;
    while (std::getline(lines, line)) {
        if (line.compare(0, 10, "$ lsar -l ") == 0) {
            current = &listings[line.substr(10)];
            continue;
        }
        if (!current) continue;
        unsigned index = 0;
        char flags[8] = {0};
        unsigned long long size = 0;
        int consumed = 0;
        char ratio[16], mode[16], date[16], time[16];
        if (sscanf(line.c_str(), " %u. %7s %llu %15s %15s %15s %15s %n", &index, flags, &size, ratio, mode, date,
                   time, &consumed) < 7 || consumed == 0)
            continue;
        current->listed = true;
        if (flags[0] == 'D') continue;
        Listed entry;
        // A link is shown as "name -> target".
        std::string shown = line.substr(consumed);
        size_t arrow = shown.find(" -> ");
        if (arrow != std::string::npos) shown.resize(arrow);
        entry.name = MemberPath(shown);
        entry.size = size;
        current->entries.push_back(entry);
    }
    return listings;
}

std::vector<std::string> SampleNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(FixturePath(folder).c_str());
    if (!dir) return names;
    // 64-bit entries: a 32-bit readdir fails where inode numbers are large.
    while (dirent64* e = readdir64(dir)) {
        std::string name = e->d_name;
        if (name[0] == '.') continue;
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool Ascii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Equal listings; a name lsar shows in other than ASCII (decoded from the
// archive's Unicode name field, which is not read here) matches by size.
bool SameListing(std::vector<Listed> ours, const std::vector<Listed>& theirs) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Listed& l : theirs) {
            if (Ascii(l.name) != (pass == 0)) continue;
            auto match = std::find_if(ours.begin(), ours.end(), [&](const Listed& o) {
                return o.size == l.size && (pass == 1 || o.name == l.name);
            });
            if (match == ours.end()) return false;
            ours.erase(match);
        }
    }
    return ours.empty();
}

// The samples whose listing differs from lsar's, and why.
const std::map<std::string, std::string> kListingDifferences = {
    {"junrar_bad-header-crc.rar", "a header whose CRC fails ends the listing; lsar lists the member"},
    {"junrar_encname-truncated.rar", "named by the stored 8-bit name; lsar decodes the cut Unicode field to \".\""},
    {"junrar_v20-solid-negative-backref.rar",
     "the first file header lacks flag 0x8000, so its data are not skipped and the walk ends there"},
    {"test_read_format_rar_overflow.rar", "no main header after the marker: not a RAR archive here"},
    {"test_read_format_rar_ppmd_use_after_free.rar", "no main header after the marker: not a RAR archive here"},
    {"test_read_format_rar_symlink_huge.rar", "no main header after the marker: not a RAR archive here"},
    {"test_read_format_rar_seek_data_cursor0.rar",
     "the marker is written twice: no main header follows the first one, not a RAR archive here"},
};

// One file header of a sample, as tests/tools/rar_members.py reports it.
struct Header {
    u32 index = 0, version = 0, method = 0, flags = 0, crc = 0;
    uint64_t unpacked = 0;
    std::string name;  // MemberPath of the stored 8-bit name
};

// The file headers of each archive, from one run of the script.
std::map<std::string, std::vector<Header>> Headers(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<Header>> all;
    std::string command = PythonCommand() + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_members.py'";
    for (const std::string& path : paths) command += " '" + path + "'";
    std::string text;
    RunTool(command, &text);
    std::istringstream lines(text);
    std::string line;
    std::string current = paths.size() == 1 ? paths[0] : "";
    while (std::getline(lines, line)) {
        if (line.compare(0, 2, "# ") == 0) {
            current = line.substr(2);
            continue;
        }
        std::vector<Header>& headers = all[current];
        Header h;
        unsigned mainFlags = 0, dictionary = 0;
        unsigned long long offset = 0, pack = 0, unp = 0;
        char hex[4096] = {0};
        if (sscanf(line.c_str(), "%u\t%u\t%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%u\t%4095s", &h.index, &h.version,
                   &h.method, &h.flags, &mainFlags, &dictionary, &offset, &pack, &unp, &h.crc, hex) < 10)
            continue;
        h.unpacked = unp;
        std::string name;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
            char byte = static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
            if (byte == 0) break;
            name += byte;
        }
        h.name = MemberPath(name);
        headers.push_back(h);
    }
    return all;
}

class RARFixtures : public ::testing::Test {
protected:
    RARFixtures() { allocator.SetMemoryManager(&memory); }
    void SetUp() override {
        SKIP_WITHOUT_FIXTURES();
        allocator.RefuseAbove(kSanitizedBlockLimit);
    }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

}  // namespace

TEST_F(RARFixtures, ListingEqualsLsarForEverySample) {
    const auto& peers = PeerListings();
    ASSERT_FALSE(peers.empty());
    int compared = 0;
    for (const std::string& name : SampleNames("rar")) {
        if (name == "lsar-l.txt" || name == "MANIFEST.tsv" || name == "README.md") continue;
        SCOPED_TRACE(name);
        auto peer = peers.find(name);
        ASSERT_NE(peer, peers.end());
        RarArchiveHost host;
        bool opened = host.Open(Fixture("rar/" + name), name.c_str());
        std::vector<Listed> ours;
        if (opened) {
            for (const RarEntryView& e : RarListEntries(&host, false)) ours.push_back({e.name, e.size});
        }
        std::vector<Listed> theirs = peer->second.entries;
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (kListingDifferences.count(name)) {
            EXPECT_FALSE(SameListing(ours, theirs)) << "now equal: " << kListingDifferences.at(name);
            continue;
        }
        std::string text;
        for (const Listed& l : ours) text += " " + l.name + ":" + std::to_string(l.size);
        text += " | lsar";
        for (const Listed& l : theirs) text += " " + l.name + ":" + std::to_string(l.size);
        EXPECT_TRUE(SameListing(ours, theirs)) << text;
        ++compared;
    }
    EXPECT_GE(compared, 60);
}

TEST_F(RARFixtures, OtherFormatsAreNotRARArchives) {
    for (const std::string& folder : {std::string("rar5-not-supported"), std::string("rar14-not-supported")}) {
        for (const std::string& name : SampleNames(folder)) {
            SCOPED_TRACE(name);
            RarArchiveHost host;
            EXPECT_FALSE(host.Open(Fixture(folder + "/" + name), name.c_str()));
            RawErrorRecord* record = host.Record();
            EXPECT_EQ(0, record->set);
            EXPECT_EQ(0, record->detailSet);
            EXPECT_EQ(0x00524152u, RawCall<uint32_t>(host.Container(), RC_TYPE_CODE));
        }
    }
}

// Members are offered with their folders, in the order lsar lists them, and
// members of the same name in different folders stay apart.
TEST_F(RARFixtures, MembersKeepTheirFolders) {
    struct Case {
        const char* archive;
        std::vector<std::string> names;  // the first entries, in order
    };
    const Case cases[] = {
        {"test_read_format_rar.rar", {"TEST.TXT", "TESTLINK", "TESTDIR/TEST.TXT"}},
        {"junrar_gh-86-missing-data.rar",
         {"BUSHIDO_RED/.README", "BUSHIDO_RED/APPEARANCE/FOOTER.PHP", "BUSHIDO_RED/APPEARANCE/FOOTERMSWORD.PHP",
          "BUSHIDO_RED/APPEARANCE/FOOTERPRINT.PHP", "BUSHIDO_RED/APPEARANCE/HEADER.PHP",
          "BUSHIDO_RED/APPEARANCE/HEADERMSWORD.PHP", "BUSHIDO_RED/APPEARANCE/HEADERPRINT.PHP",
          "BUSHIDO_RED/CSS/.HTACCESS"}},
        {"Rar2.rar", {"EXE/TEST.EXE", "JPG/TEST.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(Fixture(std::string("rar/") + c.archive), c.archive));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_GE(entries.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(entries[i].name, c.names[i]) << i;
        std::vector<std::string> names;
        for (const RarEntryView& e : entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name offered twice";
    }
}

namespace {

// A sample's members as class 42 offers them, next to their headers and
// unar's output.
struct SampleMember {
    std::string archive;
    Header header;
    Bytes peer;           // unar's output
    bool peerOk = false;  // unar succeeded and its bytes match the header's CRC and size
};

const char* const kContentSamples[] = {
    "Rar15.rar", "Rar2.rar", "Rar.none.rar", "Rar.test_invalid_exttime.rar", "corkami_small4.rar",
    "corkami_SFX.RAR", "ctime1.rar", "junrar_bad-header-crc.rar", "junrar_BoatModernEnglish-audio-text-unpack20.rar",
    "junrar_BoatModernEnglish-regular-unpack15-dos.rar", "junrar_BoatModernEnglish-regular-unpack30.rar",
    "junrar_encname-truncated.rar", "junrar_gh-86-missing-data.rar", "junrar_mac-subblock.rar",
    "junrar_v20-solid-negative-backref.rar", "junrar_void-dist-v15.rar", "rar15-comment.rar",
    "rar202-comment-nopsw.rar", "rar3-owner.rar", "rar3-readonly-unix.rar", "rar3-readonly-win.rar",
    "rar3-symlink-unix.rar", "rar3-versions.rar", "seektest.rar", "test_read_format_rar.rar",
    "test_read_format_rar_compress_best.rar", "test_read_format_rar_compress_normal.rar",
    "test_read_format_rar_noeof.rar", "test_read_format_rar_sfx.exe",
    "test_read_format_rar_unicode.rar", "test_read_format_rar_windows.rar", "testfile.rar3.wincon.sfx.exe",
    "unicode2.rar",
};

// Members of the 2.9 method are compared in the optimised build only: the
// sanitized 32-bit runtime under emulation fails its own checks with the
// larger PPM models some of them ask for.
const u32 kHighestComparedMethod = kEmulatedSanitizer ? 20 : 29;

bool ReadableHere(const Header& h) {
    return !(h.flags & 0x04) &&
           (h.method == 0x30 ? h.version >= 13 && h.version <= 29 : h.version >= 13 && h.version <= kHighestComparedMethod);
}

const std::vector<SampleMember>& SampleMembers() {
    static std::vector<SampleMember> members;
    static bool loaded = false;
    if (loaded) return members;
    loaded = true;
    if (!FixturesPresent()) return members;
    // unar does not open read-only files: it reads copies. One run an
    // archive writes the members one after the other; when their lengths do
    // not add up (a member unar fails), each member gets a run of its own.
    RarScratchCopies scratch(testhost::TempPath("rarmembersXXXXXX"));
    if (!scratch.Ready()) return members;
    const std::string folder = scratch.Folder();
    std::vector<std::string> copies;
    for (const char* archive : kContentSamples)
        if (scratch.Add(archive)) copies.push_back(scratch.PathOf(archive));
    std::map<std::string, std::vector<Header>> headers = Headers(copies);
    std::string script;
    for (const char* archive : kContentSamples) {
        const std::string copy = std::string(folder) + "/" + archive;
        std::string indexes;
        for (const Header& h : headers[copy]) {
            if (!ReadableHere(h) || h.unpacked > (1u << 22)) continue;
            SampleMember m;
            m.archive = archive;
            m.header = h;
            members.push_back(m);
            indexes += " " + std::to_string(h.index);
        }
        if (indexes.empty()) continue;
        std::string out = std::string(folder) + "/" + archive + ".all";
        script += "(unar -q -o - -i '" + copy + "'" + indexes + " > '" + out + "' 2>/dev/null) & ";
    }
    script += "wait";
    RunTool(script);
    for (size_t first = 0; first < members.size();) {
        size_t last = first;
        uint64_t total = 0;
        while (last < members.size() && members[last].archive == members[first].archive)
            total += members[last++].header.unpacked;
        std::string out = std::string(folder) + "/" + members[first].archive + ".all";
        Bytes all;
        ReadWholeFile(out, &all);
        unlink(out.c_str());
        const std::string copy = std::string(folder) + "/" + members[first].archive;
        uint64_t at = 0;
        for (size_t i = first; i < last; ++i) {
            SampleMember& m = members[i];
            if (all.size() == total) {
                m.peer.assign(all.begin() + at, all.begin() + at + m.header.unpacked);
                at += m.header.unpacked;
            } else {
                m.peer.clear();
                std::vector<uint8_t> bytes;
                std::string one = std::string(folder) + "/one";
                RunTool("unar -q -o - -i '" + copy + "' " + std::to_string(m.header.index) + " > '" + one + "'");
                ReadWholeFile(one, &bytes);
                unlink(one.c_str());
                m.peer.assign(bytes.begin(), bytes.end());
            }
            m.peerOk = m.peer.size() == m.header.unpacked && Crc(m.peer) == m.header.crc;
        }
        first = last;
    }
    return members;
}

}  // namespace

TEST_F(RARFixtures, DecodableMembersEqualTheirCRCAndUnar) {
    const std::vector<SampleMember>& members = SampleMembers();
    if (members.empty()) GTEST_SKIP() << "python3 or unar missing";
    int checked = 0, peerFailed = 0;
    for (const char* archive : kContentSamples) {
        SCOPED_TRACE(archive);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(Fixture(std::string("rar/") + archive), archive));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        std::vector<bool> used(entries.size(), false);
        for (const SampleMember& m : members) {
            if (m.archive != archive) continue;
            SCOPED_TRACE(m.header.name + " #" + std::to_string(m.header.index));
            // The entry of this header: same name and announced size.
            size_t found = entries.size();
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!used[i] && entries[i].name == m.header.name) {
                    found = i;
                    break;
                }
            }
            if (found == entries.size()) continue;  // a directory
            used[found] = true;
            const RarEntryView& e = entries[found];
            if (!m.peerOk) {
                // The peer fails it too: whatever comes, it comes without a crash.
                EXPECT_LE(e.bytes.size(), m.header.unpacked);
                ++peerFailed;
                continue;
            }
            EXPECT_EQ(e.size, m.header.unpacked);
            EXPECT_EQ(Crc(e.bytes), m.header.crc);
            EXPECT_TRUE(e.bytes == m.peer) << e.bytes.size() << " bytes against " << m.peer.size();
            ++checked;
        }
    }
    EXPECT_GE(checked, kHighestComparedMethod == 29 ? 100 : 65);
    EXPECT_GE(peerFailed, 3);
}

namespace {

// The entry of the sample with this header's name, or null; the entries
// before it are released.
void* FindEntry(RarArchiveHost* host, const std::string& name) {
    for (int guard = 0; guard < 10000; ++guard) {
        void* entry = host->Next();
        if (!entry) return nullptr;
        if (RarEntryName(entry) == name) return entry;
        RawCall<uint32_t>(entry, SLOT_RELEASE);
    }
    return nullptr;
}

bool Decoded(const SampleMember& m) { return m.peerOk && m.header.method != 0x30 && m.header.version <= 20; }

}  // namespace

TEST_F(RARFixtures, DecodedMembersReadAlikeThroughEveryWindowAndBackwards) {
    const std::vector<SampleMember>& members = SampleMembers();
    if (members.empty()) GTEST_SKIP() << "python3 or unar missing";
    int checked = 0;
    for (const SampleMember& m : members) {
        if (!Decoded(m) || m.header.unpacked == 0) continue;
        SCOPED_TRACE(m.archive + " " + m.header.name);
        for (uint32_t piece : {1u, 4096u, 65536u}) {
            RarArchiveHost host;
            ASSERT_TRUE(host.Open(Fixture("rar/" + m.archive), m.archive.c_str()));
            void* entry = FindEntry(&host, m.header.name);
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(RarReadEntry(entry, piece) == m.peer) << "piece " << piece;
            RawCall<uint32_t>(entry, SLOT_RELEASE);
        }
        // Backwards, with a cache too small for the member: every read goes
        // back to the restart point at the member's start.
        RarArchiveHost host;
        host.engine.options.Set(1, 4096);
        ASSERT_TRUE(host.Open(Fixture("rar/" + m.archive), m.archive.c_str()));
        void* entry = FindEntry(&host, m.header.name);
        ASSERT_NE(entry, nullptr);
        const uint64_t size = m.peer.size();
        const uint64_t piece = 3000;
        Bytes backwards(size);
        for (uint64_t end = size; end > 0;) {
            uint64_t start = end > piece ? end - piece : 0;
            uint64_t done = 0;
            RawCall<uint32_t>(entry, RS_READ, start, backwards.data() + start, end - start, &done);
            ASSERT_EQ(done, end - start) << "at " << start;
            end = start;
        }
        EXPECT_TRUE(backwards == m.peer);
        RawCall<uint32_t>(entry, SLOT_RELEASE);
        ++checked;
    }
    // Rar15 and Rar2 (3 each), the audio, Boat 1.5 and rar15-comment members.
    EXPECT_GE(checked, 9);
}

TEST_F(RARFixtures, EncryptedAndLaterMethodMembersAreListedAndReadNothing) {
    struct Case {
        const char* archive;
        u32 encrypted;    // entries with 0x2000
        u32 unreadable;   // entries that read nothing
    };
    const Case cases[] = {
        {"Rar.encrypted_filesOnly.rar", 3, 3},
        {"junrar_rar20-password-compressed.rar", 1, 1},
        {"test_read_format_rar_encryption_data.rar", 2, 2},
        {"test_read_format_rar4_encrypted.rar", 2, 2},  // and two stored members in the clear
        {"test_read_format_rar4_solid_encrypted.rar", 4, 4},
        // 2.9 members read, but for the sanitized build's block limit.
        {"Rar.rar", 0, kSanitizedBlockLimit ? 3u : 0u},
        {"Rar.solid.rar", 0, kSanitizedBlockLimit ? 3u : 0u},
        {"junrar_method36.rar", 0, 1},  // above the highest unpack version (lsar reads it)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(Fixture(std::string("rar/") + c.archive), c.archive));
        u32 encrypted = 0, unreadable = 0;
        for (const RarEntryView& e : RarListEntries(&host, true)) {
            if (e.properties & 0x2000) ++encrypted;
            if (e.bytes.empty() && e.size != 0) {
                ++unreadable;
                EXPECT_TRUE(e.properties & 0x8000) << e.name;
            }
        }
        EXPECT_EQ(encrypted, c.encrypted);
        EXPECT_EQ(unreadable, c.unreadable);
    }
    // Enciphered block headers (made with rar's -hp; unar asks for the
    // password): the archive opens as a RAR archive marked 0x2000 and lists
    // no entry, and the walk's end is no error.
    for (const char* archive : {"rar3-comment-hpsw.rar", "test_read_format_rar_encryption_header.rar",
                                "test_read_format_rar4_solid_encrypted_filenames.rar"}) {
        SCOPED_TRACE(archive);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(Fixture(std::string("rar/") + archive), archive));
        EXPECT_TRUE(RawCall<uint32_t>(host.Container(), RC_HAS_PROPERTIES, 0x2002u) & 0xFF);
        EXPECT_TRUE(RarListEntries(&host, true).empty());
        EXPECT_EQ(0, host.Record()->set);
    }
}

TEST_F(RARFixtures, TruncatedAndFlippedArchivesEndWithoutCrashOrHang) {
    const char* const samples[] = {
        "Rar15.rar", "Rar2.rar", "junrar_BoatModernEnglish-audio-text-unpack20.rar",
        "junrar_BoatModernEnglish-regular-unpack15-dos.rar", "rar15-comment.rar", "test_read_format_rar_sfx.exe",
    };
    uint32_t seed = 0x2545F491;
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        const Bytes original = Fixture(std::string("rar/") + sample);
        ASSERT_FALSE(original.empty());
        std::vector<Bytes> variants;
        for (size_t cut = 0; cut < original.size(); cut += original.size() / 23 + 1)
            variants.push_back(Bytes(original.begin(), original.begin() + cut));
        for (int i = 0; i < 24; ++i) {
            Bytes flipped = original;
            for (int k = 0; k < 1 + i % 3; ++k) {
                seed = seed * 1103515245u + 12345u;
                // Half of the flips land in the first 512 bytes: the headers.
                size_t at = (i % 2 ? seed >> 8 : (seed >> 8) % 512) % flipped.size();
                flipped[at] ^= static_cast<uint8_t>(1u << (seed % 8));
            }
            variants.push_back(flipped);
        }
        for (const Bytes& variant : variants) {
            RarArchiveHost host;
            if (!host.Open(variant, sample)) continue;
            for (const RarEntryView& e : RarListEntries(&host, true, 1u << 20))
                EXPECT_LE(e.bytes.size(), e.size) << e.name;
        }
    }
}

}  // namespace rar_directory_test
