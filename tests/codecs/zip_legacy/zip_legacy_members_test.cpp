// The shrink, reduce and implode decoders on real members made by the old
// tools: every member equal to its oracle (the stored twin of the same
// content, CRC-32 and size, and the peer tools' output for shrink and
// implode) through any window sizes and after a mid-stream reset; every
// truncation ends quickly with bounded output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codecs/decoder.h"
#include "host/fixtures.h"
#include "host/decoders/legacy_zip.h"
#include "host/services/test_allocator.h"
#include "host/decoders/legacy_member.h"

namespace zip_legacy_members_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::LegacyMember;
using testhost::ZipMember;

const uint64_t kOpenEnded = 0x7FFFFFFFFFFFFFFFull;

class LegacyMembers : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

const char* const kFiles[] = {
    "zip-ada_many_formats.zip", "shrink.zip",         "reduce.zip",         "implode.zip",
    "corkami_shrunk.zip",       "corkami_reduced2.zip", "corkami_reduced4.zip", "corkami_implode.zip",
    "Zip.reduce1.zip",          "Zip.reduce3.zip",      "clam.impl.zip",
};

struct Sample {
    std::string file;
    ZipMember member;
};

std::vector<Sample> LegacySamples() {
    testhost::PreloadFixtureZips(std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
    std::vector<Sample> samples;
    for (const char* file : kFiles)
        for (ZipMember& member : testhost::FixtureZipMembers(file))
            if (member.method >= 1 && member.method <= 6) samples.push_back(Sample{file, member});
    return samples;
}

Bytes Decode(const ZipMember& member, uint32_t window, uint64_t limit) {
    LegacyMember opened(member.method, member.flags, member.raw);
    EXPECT_TRUE(opened.Opened());
    return testhost::DrainDecoder(opened.Decoder(), limit, window);
}

TEST_F(LegacyMembers, EveryMemberMatchesItsOracleThroughAnyWindows) {
    SKIP_WITHOUT_FIXTURES();
    std::vector<Sample> samples = LegacySamples();
    ASSERT_EQ(samples.size(), 23u);
    // The stored twin of the many-formats archive.
    Bytes stored;
    for (const ZipMember& m : testhost::FixtureZipMembers("zip-ada_many_formats.zip"))
        if (m.method == 0) stored = m.raw;
    ASSERT_EQ(stored.size(), 81682u);

    std::mt19937 random(12);
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file + " " + s.member.name);
        const ZipMember& m = s.member;
        Bytes whole = Decode(m, 32768, m.size);
        ASSERT_EQ(whole.size(), m.size);
        EXPECT_EQ(testhost::Crc32(whole), m.crc);
        if (s.file == "zip-ada_many_formats.zip") {
            EXPECT_TRUE(whole == stored);
        }

        EXPECT_TRUE(Decode(m, 1, m.size) == whole);
        EXPECT_TRUE(Decode(m, 65535, m.size) == whole);
        {
            LegacyMember opened(m.method, m.flags, m.raw, nullptr, 7);  // the source hands out 7 bytes a read
            uint32_t seed = random();
            std::mt19937 sizes(seed);
            Bytes pieces = testhost::DrainDecoder(
                opened.Decoder(), m.size, [&](uint32_t) { return 1 + sizes() % 5000; });
            EXPECT_TRUE(pieces == whole) << "seed " << seed;
        }
        // Reset in the middle of the stream, then the whole stream again.
        {
            LegacyMember opened(m.method, m.flags, m.raw);
            testhost::DrainDecoder(opened.Decoder(), m.size, 1000, m.size / 2);
            ASSERT_TRUE(opened.Decoder()->Reset());
            EXPECT_TRUE(testhost::DrainDecoder(opened.Decoder(), m.size, 4096) == whole);
        }
    }
}

// The member's size is below what its last copy writes or unknown: an
// open-ended limit decodes until the input is used up. Shrink ignores the
// limit; implode and reduce stop at the input's end, where the output is the
// member's content plus at most what trailing padding bits decode to.
TEST_F(LegacyMembers, OpenEndedLimitDecodesTheWholeInput) {
    SKIP_WITHOUT_FIXTURES();
    for (const Sample& s : LegacySamples()) {
        SCOPED_TRACE(s.file + " " + s.member.name);
        Bytes whole = Decode(s.member, 32768, s.member.size);
        Bytes open = Decode(s.member, 32768, kOpenEnded);
        ASSERT_GE(open.size(), whole.size());
        EXPECT_LE(open.size(), whole.size() + 400);
        EXPECT_TRUE(Bytes(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(whole.size())) == whole);
    }
}

// Truncated members end at the input's end: never more than the declared
// size with the declared limit, and with an open-ended limit never more than
// the input's bits can carry.
TEST_F(LegacyMembers, TruncationsEndQuicklyWithBoundedOutput) {
    SKIP_WITHOUT_FIXTURES();
    for (const Sample& s : LegacySamples()) {
        SCOPED_TRACE(s.file + " " + s.member.name);
        const ZipMember& m = s.member;
        Bytes whole = Decode(m, 32768, m.size);
        size_t step = m.raw.size() / 23 + 1;
        for (size_t cut = 0; cut < m.raw.size(); cut += (cut < 16 ? 1 : step)) {
            ZipMember truncated = m;
            truncated.raw.resize(cut);
            Bytes limited = Decode(truncated, 32768, m.size);
            EXPECT_LE(limited.size(), m.size) << "cut " << cut;
            // The stream ends at the first item that needs bits past the
            // cut: everything delivered is the content's start.
            ASSERT_LE(limited.size(), whole.size());
            EXPECT_TRUE(std::equal(limited.begin(), limited.end(), whole.begin())) << "cut " << cut;
            Bytes open = Decode(truncated, 32768, kOpenEnded);
            // Largest expansion per input bit: implode 320 bytes for 9 bits,
            // reduce 385 for 6, shrink 8192 for 9.
            uint64_t bound = (cut * 8 + 64) * (m.method == 1 ? 8192 / 9 + 1 : 65);
            EXPECT_LE(open.size(), bound) << "cut " << cut;
        }
    }
}

// Shrink and implode members byte for byte against the peer tools: one run
// of each tool per archive, its members in archive order.
TEST_F(LegacyMembers, ShrinkAndImplodeAgreeWithPeerTools) {
    SKIP_WITHOUT_FIXTURES();
    testhost::PreloadFixtureZips(std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
    const char* tools[] = {"unzip -p", "7zz e -so"};
    for (const char* tool : tools) {
        std::string program = std::string(tool).substr(0, std::string(tool).find(' '));
        if (system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) continue;
        for (const char* file : kFiles) {
            std::string command = std::string(tool) + " '" + testhost::FixturePath(std::string("zip/") + file) + "'";
            Bytes ours;
            for (const ZipMember& m : testhost::FixtureZipMembers(file)) {
                if (m.method != 1 && m.method != 6) continue;
                command += " '" + m.name + "'";
                Bytes one = Decode(m, 32768, m.size);
                ours.insert(ours.end(), one.begin(), one.end());
            }
            if (ours.empty()) continue;
            SCOPED_TRACE(command);
            FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            Bytes peer;
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) peer.insert(peer.end(), chunk, chunk + got);
            pclose(pipe);
            EXPECT_TRUE(ours == peer);
        }
    }
}

Bytes WithCrLf(const Bytes& text) {
    Bytes out;
    for (uint8_t c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

TEST_F(LegacyMembers, RawStreamsGiveTheirTexts) {
    SKIP_WITHOUT_FIXTURES();
    Bytes implode, implodeText, reduce, reduceText;
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("zip-legacy-raw/implode_hamlet_256.bin"), &implode));
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("zip-legacy-raw/implode_hamlet_256.out"), &implodeText));
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("zip-legacy-raw/reduce_hamlet_2048.bin"), &reduce));
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("zip-legacy-raw/implode_hamlet_2048.out"), &reduceText));
    {
        LegacyMember opened(6, 0, implode);
        EXPECT_TRUE(testhost::DrainDecoder(opened.Decoder(), 256, 32768) == WithCrLf(implodeText));
    }
    {
        LegacyMember opened(5, 0, reduce);
        EXPECT_TRUE(testhost::DrainDecoder(opened.Decoder(), 2048, 32768) == WithCrLf(reduceText));
    }
}

}  // namespace

}  // namespace zip_legacy_members_test
