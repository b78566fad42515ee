// The RAR 2.9 decoder over the 2.9 members of the shared RAR fixtures:
// packed bytes and parameters come from tests/tools/rar_members.py, the
// expected bytes from unar (and the header CRC). Members are read through
// several output window sizes, solid groups with one decoder in order, and
// damaged forms must end without a fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "formats/crc32_raw.h"
#include "formats/rar/rar29_decode.h"
#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_match_copy.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/rar/rar_ppm_writer.h"
#include "host/services/filling_allocator.h"
#include "host/services/test_allocator.h"
#include "rar_fixtures.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

namespace rar29_decode_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

struct Member {
    std::string archive;
    u32 index = 0;
    u32 version = 0;
    u32 flags = 0;
    u32 unpacked = 0;
    u32 crc = 0;
    Bytes packed;
    Bytes expected;          // unar's output
    bool peerFails = false;  // unar fails the member or its CRC
    bool solid() const { return (flags & 0x10) != 0; }
    std::string label() const { return archive + "#" + std::to_string(index); }
};

// Members larger than this are left to the benchmark: they take too long
// under the sanitizers.
const u32 kLargestMember = 24u << 20;

// The 32-bit sanitized build under emulation (see test_allocator.h).
const bool kSanitized = kEmulatedSanitizer;

// A 32-bit sanitized process under emulation runs short of address space
// with the larger PPM models: members whose first block asks for 25 MB or
// more are read in the optimised build only.
bool TooLargeForSanitizer(const Member& m) {
    return kSanitized && m.packed.size() >= 2 && (m.packed[0] & 0xA0) == 0xA0 && m.packed[1] + 1 >= 25;
}

bool Is29(u32 version) { return version >= 21 && version <= 29 && version != 26; }

// Every member of every archive of the fixture folder, 2.9 members only,
// grouped by archive in archive order (a solid group needs the members
// before it).
const std::vector<Member>& Members() {
    static std::vector<Member> members;
    static bool loaded = false;
    if (loaded) return members;
    loaded = true;
    if (!FixturesPresent()) return members;
    std::vector<std::string> names;
    // readdir of a 32-bit process fails on file systems with large inode
    // numbers: ls lists the folder.
    std::string folder;
    RunTool("ls -1 '" + FixturePath("rar") + "'", &folder);
    std::istringstream listing(folder);
    for (std::string name; std::getline(listing, name);)
        if (!name.empty()) names.push_back(name);
    std::sort(names.begin(), names.end());
    // unar does not open read-only files: it reads copies.
    RarScratchCopies copies(testhost::TempPath("rar29decodeXXXXXX"));
    if (!copies.Ready()) return members;
    std::vector<std::vector<unsigned char>> raws;
    for (const std::string& name : names) {
        std::vector<unsigned char> raw;
        copies.Add(name, &raw);
        raws.push_back(raw);
    }
    std::vector<Member> found;
    ForEachRarMember(ListRarMembers(copies.Paths()), raws.size(), [&](size_t archive, const RarMemberLine& line) {
        const std::vector<unsigned char>& raw = raws[archive];
        if (!Is29(line.version) || line.method == 0x30) return;            // other methods, stored
        if ((line.flags & 0xE0) == 0xE0 || (line.flags & 0x04)) return;    // directories, encrypted
        if (line.offset + line.pack > raw.size() || line.unpacked > kLargestMember) return;
        Member m;
        m.archive = names[archive];
        m.index = line.index;
        m.version = line.version;
        m.flags = line.flags;
        m.unpacked = static_cast<u32>(line.unpacked);
        m.crc = line.crc;
        m.packed.assign(raw.begin() + line.offset, raw.begin() + line.offset + line.pack);
        found.push_back(m);
    });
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
};

// Runs one member to its end through output windows of `window` bytes (0:
// no output buffer, the output only advances).
void DecodeMember(RARDecode* decoder, const Bytes& packed, u32 unpacked, bool solid, u32 window,
                  GenCache* cache, Result* r) {
    MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    r->state = 0;
    r->position = 0;
    Bytes buffer(window ? window : 1);
    for (u64 guard = 0; r->state != RARDECODE_STATE_DONE && guard < u64(unpacked) + 64; ++guard) {
        if (window == 0) {
            decoder->Decode(&r->state, &input, nullptr, cache, &r->position, unpacked, solid);
            continue;
        }
        u32 start = r->position;
        OutputBuffer out(buffer.data(), start, start, static_cast<u16>(window > 0xFFFF ? 0xFFFF : window), unpacked);
        decoder->Decode(&r->state, &input, &out, cache, &r->position, unpacked, solid);
        r->output.insert(r->output.end(), buffer.begin(), buffer.begin() + out.filled);
        if (out.filled == 0 && r->state != RARDECODE_STATE_DONE) break;  // no progress: a fault
    }
}

class RAR29DecodeFixtures : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};

    void SetUp() override {
        SKIP_WITHOUT_FIXTURES();
        if (Members().empty()) GTEST_SKIP() << "no members (python3 or unar missing)";
    }
};

// Each archive's members in order through one decoder (a solid member
// continues the window and tables of the one before).
TEST_F(RAR29DecodeFixtures, EveryMemberEqualsThePeerInEveryWindowSize) {
    int checked = 0;
    for (u32 window : {65535u, 4096u, 1u}) {
        std::string archive;
        RARDecode* d = nullptr;
        bool usable = true;
        for (const Member& m : Members()) {
            if (m.archive != archive || !d) {
                delete d;
                d = CreateRARDecode(m.version, 0x400000, nullptr);
                ASSERT_NE(d, nullptr);
                ASSERT_TRUE(d->IsReady());
                archive = m.archive;
                usable = true;
            }
            // Output windows of one byte only for the smaller members.
            bool check = !m.peerFails && usable && (window > 1 || m.unpacked <= (1u << 20));
            if (TooLargeForSanitizer(m)) {
                usable = false;
                continue;
            }
            Result r;
            DecodeMember(d, m.packed, m.unpacked, m.solid(), check ? window : 65535u, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label();
            if (m.peerFails || r.output != m.expected) usable = false;
            if (!check) continue;
            EXPECT_EQ(r.position, m.unpacked) << m.label() << " window " << window;
            EXPECT_TRUE(r.output == m.expected) << m.label() << " window " << window << ": " << r.output.size()
                                                << " bytes";
            ++checked;
        }
        delete d;
    }
    // LZ, PPM, filters and solid members of a dozen archives.
    EXPECT_GE(checked, kSanitized ? 100 : 150);
    printf("%d member reads checked\n", checked);
}

TEST_F(RAR29DecodeFixtures, BatchesAreCachedAtTheirOffsetsWithoutAnOutputBuffer) {
    for (const Member& m : Members()) {
        if (m.peerFails || TooLargeForSanitizer(m) || m.solid() || m.unpacked < 100000 || m.unpacked > (8u << 20)) continue;
        RARDecode* d = CreateRARDecode(m.version, 0x400000, nullptr);
        GenCache cache(1u << 24);
        Result r;
        DecodeMember(d, m.packed, m.unpacked, false, 0, &cache, &r);
        EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
        EXPECT_EQ(r.position, m.unpacked) << m.label();
        EXPECT_EQ(cache.Used(), m.unpacked) << m.label();
        Bytes cached(m.unpacked);
        u32 offset = 0, length = m.unpacked;
        EXPECT_TRUE(cache.Lookup(&offset, &length, cached.data())) << m.label();
        EXPECT_TRUE(cached == m.expected) << m.label();
        delete d;
    }
}

// Truncated and damaged packed data ends the member, short or wrong, but
// without a fault or a hang.
TEST_F(RAR29DecodeFixtures, TruncationsAndFlipsEndCleanly) {
    int runs = 0;
    std::string archive;
    for (const Member& m : Members()) {
        if (m.solid() || TooLargeForSanitizer(m) || m.packed.size() < 16 || m.packed.size() > 300000 || m.unpacked > (1u << 20)) continue;
        if (m.archive == archive) continue;  // one member an archive
        archive = m.archive;
        const size_t size = m.packed.size();
        for (size_t cut : {size_t(1), size / 7, size / 2, size - 1}) {
            Bytes packed(m.packed.begin(), m.packed.begin() + cut);
            RARDecode* d = CreateRARDecode(m.version, 0x400000, nullptr);
            Result r;
            DecodeMember(d, packed, m.unpacked, false, 65535, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label() << " cut " << cut;
            EXPECT_LE(r.position, m.unpacked);
            delete d;
            ++runs;
        }
        for (u32 i = 0; i < 4; ++i) {
            Bytes packed = m.packed;
            size_t at = (size * (2 * i + 1)) / 13;
            packed[at] ^= static_cast<u8>(0x5A >> i);
            RARDecode* d = CreateRARDecode(m.version, 0x400000, nullptr);
            Result r;
            DecodeMember(d, packed, m.unpacked, false, 65535, nullptr, &r);
            EXPECT_EQ(r.state, RARDECODE_STATE_DONE) << m.label() << " flip at " << at;
            EXPECT_LE(r.position, m.unpacked);
            delete d;
            ++runs;
        }
    }
    EXPECT_GE(runs, 20);
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// The 241 MB member that switches between PPM and LZ blocks, in the
// optimised build only: its CRC equals the header's and unar's.
TEST(RAR29DecodeLarge, PPMAndLZSwitchingMemberMatchesItsCRC) {
    SKIP_WITHOUT_FIXTURES();
    const std::string name = "test_read_format_rar_ppmd_lzss_conversion.rar";
    std::vector<unsigned char> raw;
    if (!ReadWholeFile(FixturePath("rar/" + name), &raw)) GTEST_SKIP() << "no " << name;
    // Its single member: unpacked size, CRC and packed bytes from the lister.
    RarMemberLine line;
    if (!ParseRarMemberLine(ListRarMembers(" '" + FixturePath("rar/" + name) + "'"), &line))
        GTEST_SKIP() << "python3 missing";
    const unsigned long long offset = line.offset, pack = line.pack, unp = line.unpacked;
    const u32 version = line.version, dictionary = line.dictionary, crc = line.crc;
    ASSERT_LE(offset + pack, raw.size());
    ASSERT_GT(unp, 32ull << 20);
    Bytes packed(raw.begin() + offset, raw.begin() + offset + pack);
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    RARDecode* d = CreateRARDecode(version, dictionary, nullptr);
    MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    u16 state = 0;
    u32 position = 0;
    u32 running = 0xFFFFFFFFu;
    Bytes buffer(0xFFFF);
    while (state != RARDECODE_STATE_DONE) {
        OutputBuffer out(buffer.data(), position, position, 0xFFFF, unp);
        d->Decode(&state, &input, &out, nullptr, &position, static_cast<u32>(unp), false);
        running = UpdateCRC32Raw(running, buffer.data(), static_cast<i32>(out.filled));
        if (out.filled == 0 && state != RARDECODE_STATE_DONE) break;
    }
    delete d;
    EXPECT_EQ(position, unp);
    EXPECT_EQ(~running, crc);
}

}  // namespace
#endif

namespace {

// A small LZ stream writer: one table block with fixed code lengths (main:
// the 43 control and match symbols 7 bits, literals 9; distances 6; low
// distances and lengths 5), so the canonical codes are easy to write.
class LZWriter {
public:
    LZWriter() {
        Bits(0, 1);  // an LZ block
        Bits(0, 1);  // no old lengths
        for (int i = 0; i < 20; ++i) Bits(5, 4);  // the bit-length code: all 5 bits, code = symbol
        for (int i = 0; i < 404; ++i) Bits(i < 256 ? 9 : i < 299 ? 7 : i < 359 ? 6 : 5, 5);
    }
    void Bits(u32 value, u32 count) {
        for (u32 i = count; i-- > 0;) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++fill == 8) {
                bytes.push_back(static_cast<u8>(acc));
                acc = fill = 0;
            }
        }
    }
    void Main(u32 symbol) {
        if (symbol >= 256)
            Bits(symbol - 256, 7);
        else
            Bits(172 + symbol, 9);
    }
    void Literal(u8 value) { Main(value); }
    // Distances 1 to 32 only (slots without a low-distance code).
    void Match(u32 length, u32 distance) {
        static const u8 kBase[28] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
        static const u8 kBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                     2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
        u32 slot = 27;
        while (kBase[slot] + 3u > length) --slot;
        Main(271 + slot);
        Bits(length - 3 - kBase[slot], kBits[slot]);
        static const u8 kDistBase[10] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};
        static const u8 kDistBits[10] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3};
        u32 d = 9;
        while (kDistBase[d] + 1u > distance) --d;
        Bits(d, 6);
        Bits(distance - 1 - kDistBase[d], kDistBits[d]);
    }
    void Record(const Bytes& record, u32 first) {
        Main(257);
        Bits(first, 8);
        if ((first & 7) == 6) Bits(static_cast<u32>(record.size()) - 7, 8);
        for (u8 b : record) Bits(b, 8);
    }
    void EndOfMember() {
        Main(256);
        Bits(0, 2);
    }
    Bytes Finish() {
        Bytes out = bytes;
        if (fill) out.push_back(static_cast<u8>(acc << (8 - fill)));
        for (int i = 0; i < 8; ++i) out.push_back(0);
        return out;
    }

private:
    Bytes bytes;
    u32 acc = 0, fill = 0;
};

// 29 literals, then matches of 258 bytes at distance 29 past the 4 MB window
// end: a full-window write-out comes in the middle of a match.
const u32 kPeriod = 29;
const u32 kMatches = 16300;

Bytes PeriodicStream(Bytes* expected) {
    LZWriter w;
    for (u32 i = 0; i < kPeriod; ++i) w.Literal(static_cast<u8>(i * 37 + 11));
    for (u32 i = 0; i < kMatches; ++i) w.Match(258, kPeriod);
    w.EndOfMember();
    expected->clear();
    for (u32 i = 0; i < kPeriod + kMatches * 258; ++i) expected->push_back(static_cast<u8>((i % kPeriod) * 37 + 11));
    return w.Finish();
}

TEST(RAR29Decode, AMatchAcrossTheWindowEndSurvivesTheWriteOut) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    Bytes expected;
    Bytes packed = PeriodicStream(&expected);
    const u32 size = static_cast<u32>(expected.size());
    ASSERT_GT(size, 0x400000u);
    for (u32 window : {65535u, 4096u, 333u}) {
        RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
        Result r;
        DecodeMember(d, packed, size, false, window, nullptr, &r);
        EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
        EXPECT_EQ(r.position, size);
        EXPECT_TRUE(r.output == expected) << "window " << window;
        delete d;
    }
    // A read that starts behind the window end gets the right bytes: the
    // bytes before it only advance the output position.
    RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
    MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    u16 state = 0;
    u32 position = 0;
    const u32 start = 0x400000 - 1000;
    Bytes buffer(4096);
    OutputBuffer out(buffer.data(), 0, start, 4096, size);
    d->Decode(&state, &input, &out, nullptr, &position, size, false);
    ASSERT_EQ(out.filled, 4096u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + start));
    delete d;
}

// Matches that reach before the first byte ever written read zeros: in a new
// decoder, and in a member after a longer one (whose bytes lie above the new
// member's start, not where its matches reach).
TEST(RAR29Decode, MatchesBeforeTheFirstByteWrittenReadZeros) {
    FillingAllocator allocator;
    ScopedAllocator scoped(&allocator);
    RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
    ASSERT_NE(d, nullptr);
    // A new decoder whose first match reaches 4 bytes before the start.
    LZWriter first;
    first.Literal('Z');
    first.Match(12, 5);
    first.EndOfMember();
    const Bytes expected1 = {'Z', 0, 0, 0, 0, 'Z', 0, 0, 0, 0, 'Z', 0, 0};
    Result r1;
    DecodeMember(d, first.Finish(), static_cast<u32>(expected1.size()), false, 4096, nullptr, &r1);
    EXPECT_EQ(r1.state, RARDECODE_STATE_DONE);
    EXPECT_TRUE(r1.output == expected1);
    delete d;

    // A longer member first, with no match before its start, then a member
    // that reaches 28 bytes before its own start.
    d = CreateRARDecode(29, 0x400000, nullptr);
    LZWriter longer;
    Bytes expectedLonger;
    for (u32 i = 0; i < 60; ++i) {
        longer.Literal(static_cast<u8>(0x40 + i));
        expectedLonger.push_back(static_cast<u8>(0x40 + i));
    }
    longer.EndOfMember();
    Result r;
    DecodeMember(d, longer.Finish(), static_cast<u32>(expectedLonger.size()), false, 4096, nullptr, &r);
    EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
    EXPECT_TRUE(r.output == expectedLonger);

    LZWriter second;
    second.Literal('X');
    second.Literal('Y');
    second.Match(20, 30);  // 28 bytes before the start: 20 zeros
    second.Match(7, 22);   // from its own first byte
    second.EndOfMember();
    Bytes expected2 = {'X', 'Y'};
    for (u32 i = 0; i < 20; ++i) expected2.push_back(0);
    for (u32 i = 0; i < 7; ++i) expected2.push_back(expected2[i]);
    Result r2;
    DecodeMember(d, second.Finish(), static_cast<u32>(expected2.size()), false, 4096, nullptr, &r2);
    EXPECT_EQ(r2.state, RARDECODE_STATE_DONE);
    EXPECT_TRUE(r2.output == expected2);
    delete d;
}

// The longest PPM match (escape code 4, length byte 255: 287 bytes), from
// the member's first bytes, whose last byte is the 4 MB window's last: the
// full window is written out right after it and the bytes after it start
// the window again.
TEST(RAR29Decode, ALongestPPMMatchEndingAtTheWindowEnd) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    const u32 kWindow = RAR29Decode::kWindowSize;
    RarPpmWriter w(4, 1);
    for (u32 i = 0; i < 300; ++i) w.Literal(static_cast<u8>(i * 37 + 11));
    for (u64 left = kWindow - 287 - w.Produced(); left > 0;) {
        u32 n = left >= 259 + 4 ? 259 : static_cast<u32>(left > 259 ? left - 4 : left);
        if (n >= 4) {
            w.RunOfLast(n);
        } else {
            w.Literal(0x5A);
            n = 1;
        }
        left -= n;
    }
    ASSERT_EQ(w.Produced(), kWindow - 287);
    w.Match(287, kWindow - 287);
    ASSERT_EQ(w.Produced(), kWindow);
    for (u32 i = 0; i < 50; ++i) w.Literal(static_cast<u8>(i * 5 + 1));
    const Bytes packed = w.Finish();
    ASSERT_TRUE(w.Ok());
    const Bytes& expected = w.Output();
    ASSERT_TRUE(std::equal(expected.begin() + kWindow - 287, expected.begin() + kWindow, expected.begin()));
    for (u32 window : {65535u, 333u}) {
        RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
        Result r;
        DecodeMember(d, packed, static_cast<u32>(expected.size()), false, window, nullptr, &r);
        EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
        EXPECT_EQ(r.position, expected.size());
        EXPECT_TRUE(r.output == expected) << "window " << window;
        delete d;
    }
}

// A record whose block length is 0x3C000 is refused: the member ends with
// what came before it.
TEST(RAR29Decode, AFilterBlockOf0x3C000BytesEndsTheMember) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    for (u32 blockLength : {0x3C000u, 0x3BFFFu}) {
        LZWriter w;
        for (u32 i = 0; i < 100; ++i) w.Literal(static_cast<u8>(i));
        // Filter number 1 (a new filter), block start 0, the block length
        // (32-bit form), no code: a refused length fails before the code.
        Bytes rec;
        u32 acc = 0, fill = 0;
        auto put = [&](u32 value, u32 count) {
            for (u32 i = count; i-- > 0;) {
                acc = (acc << 1) | ((value >> i) & 1);
                if (++fill == 8) {
                    rec.push_back(static_cast<u8>(acc));
                    acc = fill = 0;
                }
            }
        };
        put(0, 2), put(1, 4);          // filter number 1
        put(0, 2), put(0, 4);          // block start 0
        put(3, 2), put(blockLength, 32);
        put(0, 2), put(1, 4);          // code length 1
        put(0, 8);                     // the code byte (no standard filter)
        if (fill) rec.push_back(static_cast<u8>(acc << (8 - fill)));
        while (rec.size() < 7) rec.push_back(0);
        w.Record(rec, 0x80 | 0x20 | 6);
        for (u32 i = 0; i < 100; ++i) w.Literal(static_cast<u8>(200 - i));
        w.EndOfMember();
        Bytes packed = w.Finish();
        RARDecode* d = CreateRARDecode(29, 0x400000, nullptr);
        Result r;
        DecodeMember(d, packed, 200, false, 4096, nullptr, &r);
        EXPECT_EQ(r.state, RARDECODE_STATE_DONE);
        if (blockLength == 0x3C000) {
            EXPECT_EQ(r.position, 100u);
        } else {
            // Accepted; its block never completes and the member's end
            // writes it out unfiltered.
            EXPECT_EQ(r.position, 200u);
        }
        delete d;
    }
}

// The block copy gives what a byte-by-byte forward copy gives, for sources
// behind the destination (overlapping at every short distance, and not at
// all), ahead of it, and lengths on both sides of the step sizes.
TEST(RAR29Decode, MatchCopyEqualsAByteByByteCopy) {
    Bytes start(500);
    for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<u8>(i * 37 + (i >> 3));
    for (int distance : {-70, -9, -8, -7, -1, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 130}) {
        for (u32 n : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 31u, 63u, 64u, 65u, 100u, 200u}) {
            const u32 dst = 140;
            const u32 src = static_cast<u32>(static_cast<int>(dst) - distance);
            Bytes expected = start, got = start;
            for (u32 i = 0; i < n; ++i) expected[dst + i] = expected[src + i];
            RARCopyForward(got.data() + dst, got.data() + src, n);
            EXPECT_TRUE(got == expected) << "distance " << distance << ", length " << n;
        }
    }
}

}  // namespace

}  // namespace rar29_decode_test
