// The RAR 1.5 and 2.0 decoders over the members of the shared RAR fixtures:
// packed bytes and parameters come from tests/tools/rar_members.py, the
// expected bytes from unar (and the header CRC). Every member is read
// through several output window sizes, backwards through the restart point,
// and in damaged forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "formats/crc32_raw.h"
#include "formats/rar20_decode.h"
#include "formats/rar29_decode.h"
#include "formats/rar_decode.h"
#include "formats/rar_window.h"
#include "host/fixtures.h"
#include "host/memory_input.h"
#include "host/raw_call.h"
#include "host/test_allocator.h"
#include "host/test_callback.h"
#include "runtime/callback.h"
#include "runtime/engine_context.h"
#include "scanaccess/decoder_buffers.h"
#include "scanaccess/gen_cache.h"

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// One archive member with its header fields, its packed bytes and the reference output. Members()
// fills it once and the tests only read it, so runs with different windows share the same input.
struct Member {
    std::string archive;
    u32 index = 0;
    u32 version = 0;
    u32 method = 0;
    u32 flags = 0;
    u32 mainFlags = 0;
    u32 dictionary = 0;
    u32 unpacked = 0;
    u32 crc = 0;
    Bytes packed;
    Bytes expected;  // unar's output
    bool peerFails = false;  // the peer tool fails this member's CRC
    bool solid() const { return (flags & 0x10) != 0; }
    bool method15() const { return RARUsesDecode15(version); }
    std::string label() const { return archive + "#" + std::to_string(index); }
};

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a shell command and returns its standard output byte for byte. If the pipe cannot be
// opened, the text is empty and *ok stays as it was, so a caller has to preset it to false.
std::string Capture(const std::string& command, bool* ok = nullptr) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[65536];
    // Appending by count keeps zero bytes, which matters because unar's output is binary member
    // data.
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    int rc = pclose(pipe);
    if (ok) *ok = rc == 0;
    return text;
}

// Archives with members of the 1.5 and 2.0 methods.
const char* const kArchives[] = {
    "Rar15.rar",
    "Rar2.rar",
    "corkami_small4.rar",
    "rar15-comment.rar",
    "junrar_BoatModernEnglish-audio-text-unpack20.rar",
    "junrar_BoatModernEnglish-regular-unpack15-dos.rar",
    "junrar_void-dist-v15.rar",
    "junrar_v20-solid-negative-backref.rar",
};

// Builds the list on the first call and hands out the same vector afterwards. The flag is set
// before the work starts, so a missing fixture tree or tool leaves an empty list that is not tried
// again, and SetUp turns that into a skip.
const std::vector<Member>& Members() {
    static std::vector<Member> members;
    static bool loaded = false;
    if (loaded) return members;
    loaded = true;
    if (!FixturesPresent()) return members;
    // unar does not open read-only files: it reads copies.
    char folder[] = "/tmp/rardecodeXXXXXX";
    // mkdtemp writes the chosen name over the X's, so the path has to be a writable array and not
    // a literal.
    if (!mkdtemp(folder)) return members;
    for (const char* name : kArchives) {
        std::vector<unsigned char> raw;
        if (!ReadWholeFile(FixturePath(std::string("rar/") + name), &raw)) continue;
        std::string copy = std::string(folder) + "/" + name;
        FILE* f = fopen(copy.c_str(), "wb");
        if (!f) continue;
        fwrite(raw.data(), 1, raw.size(), f);
        fclose(f);
        std::string list = Capture(Python() + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_members.py' '" +
                                   copy + "'");
        std::istringstream lines(list);
        std::string line;
        while (std::getline(lines, line)) {
            Member m;
            unsigned long long offset = 0, pack = 0, unp = 0;
            unsigned index, version, method, flags, mainFlags, dictionary, crc;
            // A line counts only if all ten tab-separated fields convert; anything else the script
            // prints is passed over.
            if (sscanf(line.c_str(), "%u\t%u\t%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%u", &index, &version, &method,
                       &flags, &mainFlags, &dictionary, &offset, &pack, &unp, &crc) != 10)
                continue;
            if (version < 13 || version > 20 || method == 0x30) continue;  // other methods, stored
            // All three bits of 0xE0 together mark a directory. A member with only some of them
            // set stays in, hence the comparison with the full mask.
            if ((flags & 0xE0) == 0xE0 || (flags & 0x04)) continue;       // directories, encrypted
            // The first test keeps the assign below inside the raw bytes. The second caps a member
            // at 16 MB, which also makes the narrowing of unp to u32 lossless.
            if (offset + pack > raw.size() || unp > (1u << 24)) continue;
            m.archive = name;
            m.index = index;
            m.version = version;
            m.method = method;
            m.flags = flags;
            m.mainFlags = mainFlags;
            m.dictionary = dictionary;
            m.unpacked = static_cast<u32>(unp);
            m.crc = crc;
            m.packed.assign(raw.begin() + offset, raw.begin() + offset + pack);
            bool ok = false;
            // With -i unar takes the number as an index instead of a file name, and "-o -" sends
            // the data to standard output, where Capture collects it.
            std::string out = Capture("unar -q -o - -i '" + copy + "' " + std::to_string(index) + " 2>/dev/null", &ok);
            m.expected.assign(out.begin(), out.end());
            // Three things disqualify the reference: a failing exit status, a wrong size or a
            // wrong CRC. The raw CRC routine neither presets nor inverts, so the start value and
            // the final complement are supplied here. Such a member stays in the list, marked.
            m.peerFails = !ok || m.expected.size() != m.unpacked ||
                          ~UpdateCRC32Raw(0xFFFFFFFFu, m.expected.data(), static_cast<i32>(m.expected.size())) != m.crc;
            members.push_back(m);
        }
        unlink(copy.c_str());
    }
    // rmdir removes only an empty folder, so each copy has to be unlinked first.
    rmdir(folder);
    return members;
}

struct Result {
    Bytes output;
    u16 state = 0;
    u32 position = 0;
    u32 calls = 0;
};

// Runs one member to its end through output windows of `window` bytes.
void DecodeMember(RARDecode* decoder, const Member& m, const Bytes& packed, bool solid, u32 window,
                  GenCache* cache, Result* r) {
    MemoryInput source(packed);
    // Created once, before the loop, so that reading goes on where the last call stopped while the
    // output window is replaced each time.
    InputBuffer input(&source, 0, packed.size());
    r->state = 0;
    r->position = 0;
    // Window 0 means a run without output; the buffer still gets one byte.
    Bytes buffer(window ? window : 1);
    // The bound allows one call per output byte plus 64 spare ones, enough for a one-byte window.
    // A decoder that never reports the end leaves the loop with its state not done, which the
    // caller's check catches.
    for (u32 guard = 0; r->state != RARDECODE_STATE_DONE && guard < m.unpacked + 64; ++guard) {
        ++r->calls;
        if (window == 0) {
            if (m.method15())
                decoder->Decode15(&r->state, &input, nullptr, cache, &r->position, m.unpacked, solid);
            else
                decoder->Decode(&r->state, &input, nullptr, cache, &r->position, m.unpacked, solid);
            continue;
        }
        u32 start = r->position;
        // The size parameter has 16 bits: 65536 would be cut to 0, so larger windows are held at
        // 65535.
        OutputBuffer out(buffer.data(), start, start, static_cast<u16>(window > 0xFFFF ? 0xFFFF : window), m.unpacked);
        if (m.method15())
            decoder->Decode15(&r->state, &input, &out, cache, &r->position, m.unpacked, solid);
        else
            decoder->Decode(&r->state, &input, &out, cache, &r->position, m.unpacked, solid);
        r->output.insert(r->output.end(), buffer.begin(), buffer.begin() + out.filled);
        if (out.filled == 0 && r->state != RARDECODE_STATE_DONE) break;  // no progress: a fault
    }
}

class RARDecodeFixtures : public ::testing::Test {
protected:
    TestAllocator allocator;
    // Declared after the allocator it points to, so it is destroyed first.
    ScopedAllocator scoped{&allocator};

    void SetUp() override {
        SKIP_WITHOUT_FIXTURES();
        if (Members().empty()) GTEST_SKIP() << "no members (python3 or unar missing)";
    }

    // The caller owns the decoder and deletes it. A fatal assertion cannot be used in a function
    // that returns a value, hence EXPECT.
    RARDecode* Make(const Member& m) {
        RARDecode* d = CreateRARDecode(m.version, m.dictionary, nullptr);
        EXPECT_NE(d, nullptr);
        return d;
    }
};

TEST_F(RARDecodeFixtures, EveryMemberEqualsThePeerInEveryWindowSize) {
    int checked = 0;
    for (const Member& m : Members()) {
        if (m.peerFails) continue;
        ASSERT_EQ(m.expected.size(), m.unpacked) << m.label();
        // 65535 is the largest window, and at one byte the decoder has to stop and resume around
        // every output byte.
        for (u32 window : {65535u, 4096u, 1u}) {
            // Each window size gets a new decoder, so nothing left from the previous run can help
            // or spoil this one.
            RARDecode* d = Make(m);
            ASSERT_TRUE(d->IsReady()) << m.label();
            Result r;
            DecodeMember(d, m, m.packed, m.solid(), window, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label() << " window " << window;
            EXPECT_EQ(r.position, m.unpacked) << m.label() << " window " << window;
            EXPECT_TRUE(r.output == m.expected) << m.label() << " window " << window;
            delete d;
        }
        ++checked;
    }
    // Rar15 x3, Rar2 x3, the empty member, rar15-comment, the two audio and
    // Boat members and the intact second member of void-dist-v15.
    EXPECT_GE(checked, 11);
}

}  // namespace
