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
#include "formats/rar/rar20_decode.h"
#include "formats/rar/rar29_decode.h"
#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_window.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "rar_fixtures.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

namespace rar_decode_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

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

const std::vector<Member>& Members() {
    static std::vector<Member> members;
    static bool loaded = false;
    if (loaded) return members;
    loaded = true;
    if (!FixturesPresent()) return members;
    // unar does not open read-only files: it reads copies.
    RarScratchCopies copies(testhost::TempPath("rardecodeXXXXXX"));
    if (!copies.Ready()) return members;
    std::vector<std::vector<unsigned char>> raws;
    for (const char* name : kArchives) {
        std::vector<unsigned char> raw;
        copies.Add(name, &raw);
        raws.push_back(raw);
    }
    std::vector<Member> found;
    ForEachRarMember(ListRarMembers(copies.Paths()), raws.size(), [&](size_t archive, const RarMemberLine& line) {
        const std::vector<unsigned char>& raw = raws[archive];
        if (line.version < 13 || line.version > 20 || line.method == 0x30) return;  // other methods, stored
        if ((line.flags & 0xE0) == 0xE0 || (line.flags & 0x04)) return;           // directories, encrypted
        if (line.offset + line.pack > raw.size() || line.unpacked > (1u << 24)) return;
        Member m;
        m.archive = kArchives[archive];
        m.index = line.index;
        m.version = line.version;
        m.method = line.method;
        m.flags = line.flags;
        m.mainFlags = line.mainFlags;
        m.dictionary = line.dictionary;
        m.unpacked = static_cast<u32>(line.unpacked);
        m.crc = line.crc;
        m.packed.assign(raw.begin() + line.offset, raw.begin() + line.offset + line.pack);
        found.push_back(m);
    });
    // The peer's output of every member, all runs at once.
    std::vector<std::pair<std::string, u32>> runs;
    for (const Member& m : found) runs.emplace_back(m.archive, m.index);
    std::vector<PeerOutput> peers = UnarMembers(copies, runs);
    for (size_t i = 0; i < found.size(); ++i) {
        Member& m = found[i];
        m.expected = peers[i].bytes;
        m.peerFails = PeerFails(peers[i], m.unpacked, m.crc);
        members.push_back(m);
    }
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
    InputBuffer input(&source, 0, packed.size());
    r->state = 0;
    r->position = 0;
    Bytes buffer(window ? window : 1);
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
    ScopedAllocator scoped{&allocator};

    void SetUp() override {
        SKIP_WITHOUT_FIXTURES();
        if (Members().empty()) GTEST_SKIP() << "no members (python3 or unar missing)";
    }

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
        for (u32 window : {65535u, 4096u, 1u}) {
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

// Reads [position, position + length) the way a member file does: a read
// behind the output position goes back to the restart point first.
u32 ReadAt(RARDecode* d, const Member& m, InputBuffer* input, u16* state, u32* outPos, u32 position, u32 length,
           u8* dst, bool solid) {
    if (position < *outPos || (*state == RARDECODE_STATE_DONE && position < *outPos)) {
        if (!d->Restart()) return 0;
        *state = 0;
        *outPos = 0;
        input->Seek(0);
    }
    OutputBuffer out(dst, *outPos, position, static_cast<u16>(length), m.unpacked);
    if (m.method15())
        d->Decode15(state, input, &out, nullptr, outPos, m.unpacked, solid);
    else
        d->Decode(state, input, &out, nullptr, outPos, m.unpacked, solid);
    return out.filled;
}

TEST_F(RARDecodeFixtures, BackwardReadsThroughTheRestartPointEqualOneForwardRead) {
    for (const Member& m : Members()) {
        if (m.peerFails || m.unpacked < 2) continue;
        // Not solid: the restart point is an empty window. Solid (on a fresh
        // decoder, whose state is the start state): a copy of window and state
        // taken before the member, restored after the decoder moved on.
        for (bool solid : {false, true}) {
            RARDecode* d = Make(m);
            MemoryInput source(m.packed);
            InputBuffer input(&source, 0, m.packed.size());
            ASSERT_TRUE(d->SetRestartPoint(solid)) << m.label();
            u16 state = 0;
            u32 outPos = 0;
            const u32 chunk = m.unpacked > 1000 ? 8192 : 3;
            Bytes got(m.unpacked);
            u32 last = (m.unpacked - 1) / chunk * chunk;
            for (u32 start = last + chunk; start-- > 0;) {
                if (start % chunk) continue;
                u32 len = m.unpacked - start < chunk ? m.unpacked - start : chunk;
                u32 n = ReadAt(d, m, &input, &state, &outPos, start, len, got.data() + start, solid);
                ASSERT_EQ(n, len) << m.label() << " at " << start << (solid ? " solid" : "");
            }
            EXPECT_TRUE(got == m.expected) << m.label() << (solid ? " solid" : "");
            delete d;
        }
    }
}

TEST_F(RARDecodeFixtures, OneDecoderTakesTheMembersOfAnArchiveInOrder) {
    // A non-solid member resets everything the member before left behind.
    std::string archive;
    RARDecode* d = nullptr;
    int reused = 0;
    for (const Member& m : Members()) {
        if (m.peerFails) continue;
        if (m.archive != archive || !d) {
            delete d;
            d = Make(m);
            archive = m.archive;
        } else {
            ++reused;
        }
        Result r;
        DecodeMember(d, m, m.packed, m.solid(), 4096, nullptr, &r);
        EXPECT_TRUE(r.output == m.expected) << m.label();
    }
    delete d;
    EXPECT_GE(reused, 3);
}

TEST_F(RARDecodeFixtures, EveryBatchIsAnnouncedAndCachedOnceAtItsOffset) {
    RecordingCallback recorder;
    CCallBack filtered(recorder.UserData(), &RecordingCallback::Filtered, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &filtered, nullptr, nullptr, nullptr};
    for (const Member& m : Members()) {
        if (m.peerFails || m.unpacked < 40000) continue;
        recorder.Clear();
        RARDecode* d = CreateRARDecode(m.version, m.dictionary, &context);
        GenCache cache(1u << 24);
        Result r;
        DecodeMember(d, m, m.packed, m.solid(), 4096, &cache, &r);
        ASSERT_TRUE(r.output == m.expected) << m.label();
        u32 batches = (m.unpacked + 0x7FFF) / 0x8000;
        EXPECT_EQ(recorder.CountOf(EVENT_DECODER_TICK), static_cast<int>(batches)) << m.label();
        for (const auto& e : recorder.Events()) EXPECT_EQ(e.value, 53u);
        EXPECT_EQ(cache.Used(), m.unpacked) << m.label();
        Bytes cached(m.unpacked);
        u32 offset = 0, length = m.unpacked;
        EXPECT_TRUE(cache.Lookup(&offset, &length, cached.data())) << m.label();
        EXPECT_TRUE(cached == m.expected) << m.label();
        // Elements of whole batches: 32768 bytes at multiples of 32768, the rest last.
        for (u32 at = 0; at < m.unpacked; at += 0x8000) {
            u32 len = m.unpacked - at < 0x8000 ? m.unpacked - at : 0x8000;
            EXPECT_TRUE(cache.Remove(at, len)) << m.label() << " at " << at;
        }
        EXPECT_EQ(cache.Used(), 0u);
        delete d;
    }
}

TEST_F(RARDecodeFixtures, DamagedMembersEndWithoutCrashOrHang) {
    for (const Member& m : Members()) {
        if (m.packed.size() < 4) continue;
        RARDecode* d = Make(m);
        if (!d->IsReady()) {
            // The 4 MB dictionary of the hostile solid archive: nothing decodes.
            Result r;
            DecodeMember(d, m, m.packed, m.solid(), 4096, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
            EXPECT_EQ(r.position, 0u);
            delete d;
            continue;
        }
        size_t n = m.packed.size();
        std::vector<Bytes> variants;
        for (size_t cut : {size_t(0), size_t(1), n / 2, n - 3, n - 1}) variants.push_back(Bytes(m.packed.begin(), m.packed.begin() + cut));
        for (u32 k = 0; k < 12; ++k) {
            Bytes flipped = m.packed;
            size_t at = (static_cast<size_t>(k) * 2654435761u) % n;
            flipped[at] ^= static_cast<u8>(1u << (k % 8));
            variants.push_back(flipped);
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            Result r;
            DecodeMember(d, m, variants[v], m.solid(), v % 2 ? 65535 : 0, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label() << " variant " << v;
            EXPECT_LE(r.position, m.unpacked) << m.label() << " variant " << v;
            if (v == 2 && m.unpacked > 1000) {
                EXPECT_LT(r.position, m.unpacked) << m.label() << " cut in half";
            }
        }
        // The decoder still decodes the intact member afterwards.
        if (!m.peerFails) {
            Result r;
            DecodeMember(d, m, m.packed, m.solid(), 65535, nullptr, &r);
            EXPECT_TRUE(r.output == m.expected) << m.label();
        }
        delete d;
    }
}

TEST_F(RARDecodeFixtures, MembersThePeerFailsEndShortOrWrongUnlessTheirCRCHolds) {
    // The peer fails these members. FILE1.TXT of rar15-comment decodes to the
    // CRC its header gives (the peer trips over that archive, not over the
    // data); the others are damaged or hostile.
    struct Case {
        const char* archive;
        u32 index;
        bool crcHolds;
    };
    const Case cases[] = {
        {"rar15-comment.rar", 0, true},
        {"junrar_void-dist-v15.rar", 0, false},
        {"junrar_v20-solid-negative-backref.rar", 0, false},
        {"junrar_v20-solid-negative-backref.rar", 1, false},
    };
    int seen = 0;
    for (const Member& m : Members()) {
        if (!m.peerFails) continue;
        const Case* c = nullptr;
        for (const Case& k : cases)
            if (m.archive == k.archive && m.index == k.index) c = &k;
        ASSERT_NE(c, nullptr) << "the peer fails " << m.label();
        ++seen;
        RARDecode* d = Make(m);
        Result r;
        DecodeMember(d, m, m.packed, m.solid(), 4096, nullptr, &r);
        EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label();
        u32 crc = ~UpdateCRC32Raw(0xFFFFFFFFu, r.output.data(), static_cast<i32>(r.output.size()));
        bool holds = r.position == m.unpacked && crc == m.crc;
        EXPECT_EQ(holds, c->crcHolds) << m.label();
        delete d;
    }
    EXPECT_EQ(seen, 4);
}

}  // namespace

}  // namespace rar_decode_test
