// The executable-packer decompressors: round trips through independent
// encoders (and, for the 32-bit-word LZ codec, the UCL library as producer
// and peer), hand-assembled bit streams for the codes' corner cases, and
// truncated or damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/packers/aplib_codec.h"
#include "codecs/packers/brieflz_codec.h"
#include "codecs/unpack/buf_unp.h"
#include "codecs/packers/ffce_codec.h"
#include "codecs/packers/jcalg1_codec.h"
#include "codecs/packers/lzunknown_codec.h"
#include "codecs/packers/petite_codec.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/decoders/packer_encoders.h"
#include "host/decoders/ucl_peer.h"

namespace packer_codecs_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::CacheHost;
using testhost::TagWriter;

struct Outcome {
    u32 result;
    Bytes out;
};

// Runs the codec from a memory input into a memory output of the given size.
Outcome RunCodec(PEUnpacker* codec, const Bytes& input, u32 capacity) {
    Bytes in = input;
    if (in.empty()) in.push_back(0);
    Bytes out(capacity ? capacity : 1, 0xCC);
    BufUnp source(in.data(), static_cast<u32>(input.size()));
    BufUnp target(out.data(), capacity);
    u32 result = codec->Run(&source, &target);
    out.resize(target.GetPosition());
    return {result, out};
}

// Text-like bytes: words drawn from a small vocabulary, with zero bytes.
Bytes Words(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"scan ", "object ", "stream ", "\0\0\0", "window ", "packer ",
                                         "offset ", "x",     "\n",      "length ", "AAAA",    "codec "};
    Bytes random = testhost::PatternBytes(size, seed);
    Bytes out;
    for (size_t i = 0; out.size() < size; ++i) {
        const char* word = kWords[random[i % size] % 12];
        size_t n = random[i % size] % 12 == 3 ? 3 : strlen(word);
        out.insert(out.end(), word, word + n);
    }
    out.resize(size);
    return out;
}

// Random bytes, repeated text, and the random bytes again: the repeat lies
// behind the 0x40000-byte window and is read back from the output stream.
Bytes FarRepeat() {
    Bytes random = testhost::PatternBytes(30000, 7);
    Bytes out = random;
    Bytes text = Words(3000, 3);
    while (out.size() < 270000) out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), random.begin(), random.end());
    return out;
}

// An output that cannot be read back: references behind the window fail.
class WriteOnlyUnp : public BufUnp {
public:
    using BufUnp::BufUnp;
    bool Read(void*, u32) override { return false; }
};

struct Format {
    const char* name;
    u32 type;
    u32 variant;
    std::function<Bytes(const Bytes&)> encode;
};

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        {"aplib32", CODEC_APLIB4, 0, [](const Bytes& d) { return testhost::EncodeAplib(d, 0); }},
        {"aplib8", CODEC_APLIB4, 1, [](const Bytes& d) { return testhost::EncodeAplib(d, 1); }},
        {"brieflz32", CODEC_BRIEFLZ, 0, [](const Bytes& d) { return testhost::EncodeBriefLZ(d, 0); }},
        {"brieflz16", CODEC_BRIEFLZ, 1, [](const Bytes& d) { return testhost::EncodeBriefLZ(d, 1); }},
        {"ffce0", CODEC_FFCE, 0, [](const Bytes& d) { return testhost::EncodeFFCE(d, 0); }},
        {"ffce1", CODEC_FFCE, 1, [](const Bytes& d) { return testhost::EncodeFFCE(d, 1); }},
        {"ffce2", CODEC_FFCE, 2, [](const Bytes& d) { return testhost::EncodeFFCE(d, 2); }},
        {"ffce3", CODEC_FFCE, 3, [](const Bytes& d) { return testhost::EncodeFFCE(d, 3); }},
        {"petite", CODEC_PETITE32, 0, [](const Bytes& d) { return testhost::EncodePetite(d); }},
        {"jcalg1", CODEC_JCALG1, 0, [](const Bytes& d) { return testhost::EncodeJCALG1(d); }},
    };
    return formats;
}

// A codec of the format, made through the type table and set up for data of
// the given size.
PEUnpacker* MakeCodec(const Format& format, u32 size) {
    PEUnpacker* codec = CreateUnpackerCodec(format.type);
    if (!codec) return nullptr;
    if (format.type == CODEC_APLIB4) {
        codec->SetParameter(0, format.variant);
    } else if (format.type != CODEC_PETITE32 && format.type != CODEC_JCALG1) {
        static_cast<PackerCodec*>(codec)->SetVariant(format.variant);
    }
    codec->SetGivenSize(size);
    codec->SetSizeHint(size);
    return codec;
}

TEST(PackerCodecs, RoundTripsThroughEncoders) {
    CacheHost host;
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"one byte", {0x5A}}, {"words", Words(6000, 1)}, {"zeros", Bytes(3000, 0)}, {"far repeat", FarRepeat()}};
    Bytes exe;
    if (testhost::FixturesPresent() && testhost::ReadWholeFile(testhost::FixturePath("pe/yara_tiny.exe"), &exe))
        inputs.push_back({"pe file", exe});
    for (const Format& format : Formats()) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(std::string(format.name) + " over " + input.first);
            const Bytes& data = input.second;
            Bytes packed = format.encode(data);
            PEUnpacker* codec = MakeCodec(format, static_cast<u32>(data.size()));
            ASSERT_NE(codec, nullptr);
            Outcome got = RunCodec(codec, packed, static_cast<u32>(data.size()));
            EXPECT_EQ(got.result, data.size());
            EXPECT_TRUE(got.out == data);
            if (input.first == "far repeat") {
                Bytes out(data.size());
                BufUnp source(packed.data(), static_cast<u32>(packed.size()));
                WriteOnlyUnp target(out.data(), static_cast<u32>(out.size()));
                // Petite keeps the part before the failed reference.
                EXPECT_LT(codec->Run(&source, &target), data.size()) << "the far repeat is read back from the output";
            }
            if (data.size() < 10000) {
                // A second run over the same codec reuses its window.
                Outcome again = RunCodec(codec, packed, static_cast<u32>(data.size()));
                EXPECT_TRUE(again.out == data);
            }
            delete codec;
        }
    }
}

TEST(PackerCodecs, TruncatedAndDamagedStreams) {
    CacheHost host;
    Bytes data = Words(5000, 9);
    for (const Format& format : Formats()) {
        SCOPED_TRACE(format.name);
        Bytes packed = format.encode(data);
        for (size_t cut : {size_t(0), size_t(1), packed.size() / 3, packed.size() / 2, packed.size() - 1}) {
            PEUnpacker* codec = MakeCodec(format, static_cast<u32>(data.size()));
            Bytes part(packed.begin(), packed.begin() + cut);
            Outcome got = RunCodec(codec, part, static_cast<u32>(data.size()));
            if (format.type == CODEC_PETITE32) {
                // What was decoded before the input ended is kept.
                EXPECT_EQ(got.result, got.out.size());
                EXPECT_LT(got.out.size(), data.size());
                EXPECT_TRUE(std::equal(got.out.begin(), got.out.end(), data.begin())) << "cut " << cut;
            } else {
                EXPECT_EQ(got.result, 0u) << "cut " << cut;
            }
            delete codec;
        }
        // Damaged streams end somehow, inside the output's bounds.
        Bytes noise = testhost::PatternBytes(packed.size(), 5);
        for (int round = 0; round < 20; ++round) {
            Bytes damaged = packed;
            for (int k = 0; k < 3; ++k) damaged[noise[(round * 3 + k) % noise.size()] * 131u % damaged.size()] ^= 0x5A;
            PEUnpacker* codec = MakeCodec(format, static_cast<u32>(data.size()));
            Outcome got = RunCodec(codec, damaged, 1 << 16);
            EXPECT_LE(got.result, 1u << 16);
            delete codec;
        }
    }
}

// A tag writer with the first literal already in place.
Bytes Expand(Bytes prefix, const std::vector<std::pair<u32, u32>>& copies) {
    for (auto copy : copies)
        for (u32 i = 0; i < copy.second; ++i) prefix.push_back(prefix[prefix.size() - copy.first]);
    return prefix;
}

TEST(PackerCodecs, AplibCodes) {
    CacheHost host;
    APLIB4Codec codec;
    EXPECT_FALSE(codec.SetParameter(1, 0)) << "only the variant is a parameter";
    // Literal a, literal b, short match (2, 2); after a match gamma 2 takes
    // the distance from the next byte (1, four bytes with the +2 below 128);
    // literal c, then gamma 2 right after it repeats distance 1; a four-bit
    // match of 0 puts a zero byte; a short-match byte of 1 ends the stream.
    TagWriter w(4);
    w.Byte('a');
    w.Bit(0), w.Byte('b');
    w.Bits(6, 3), w.Byte(2 << 1);
    w.Bits(2, 2), w.Gamma(2), w.Byte(1), w.Gamma(2);
    w.Bit(0), w.Byte('c');
    w.Bits(2, 2), w.Gamma(2), w.Gamma(3);
    w.Bits(0x70, 7);
    w.Bits(6, 3), w.Byte(1);
    Outcome got = RunCodec(&codec, w.out, 100);
    EXPECT_EQ(std::string(got.out.begin(), got.out.end()), std::string("ababbbbbcccc\0", 13));

    // The length added by distance: 127 → +2, 128 → 0, 1280 → +1, 32000 → +2.
    Bytes prefix = testhost::PatternBytes(32000, 2);
    for (auto cell : {std::make_pair(127u, 4u), std::make_pair(128u, 2u), std::make_pair(1280u, 3u),
                      std::make_pair(32000u, 4u)}) {
        TagWriter m(1);
        m.Byte(prefix[0]);
        for (size_t i = 1; i < prefix.size(); ++i) m.Bit(0), m.Byte(prefix[i]);
        m.Bits(2, 2), m.Gamma((cell.first >> 8) + 3), m.Byte(static_cast<uint8_t>(cell.first)), m.Gamma(2);
        m.Bits(6, 3), m.Byte(0);
        codec.SetParameter(0, 1);
        got = RunCodec(&codec, m.out, 40000);
        EXPECT_TRUE(got.out == Expand(prefix, {{cell.first, cell.second}})) << cell.first;
    }
    // A distance before the output start fails.
    TagWriter bad(4);
    bad.Byte('a');
    bad.Bits(6, 3), bad.Byte(4 << 1);
    codec.SetParameter(0, 0);
    EXPECT_EQ(RunCodec(&codec, bad.out, 100).result, 0u);
}

TEST(PackerCodecs, BriefLZAndFFCECodes) {
    CacheHost host;
    // A stored size of 1: one literal, no bit read.
    BRIEFLZCodec brief;
    Outcome got = RunCodec(&brief, {1, 0, 0, 0, 'x'}, 10);
    EXPECT_EQ(got.result, 1u);
    EXPECT_EQ(got.out, Bytes({'x'}));
    // The 16-bit variant without a given size has nothing to go by.
    brief.SetVariant(1);
    EXPECT_EQ(RunCodec(&brief, {'x', 0, 0}, 10).result, 0u);

    // FFCE variant 3 (6-bit offsets): Fibonacci 0 1 0 1 1 is v = 8, e = 5,
    // distance 5 * 64 + 1; 1921 gets +1 and the threshold 32769 gets +2.
    Bytes prefix = testhost::PatternBytes(33000, 4);
    struct Cell {
        u32 distance, count;
    };
    for (Cell cell : {Cell{321, 2}, Cell{1920, 2}, Cell{1921, 3}, Cell{32768, 3}, Cell{32769, 4}}) {
        TagWriter w(4);
        w.Byte(prefix[0]);
        for (size_t i = 1; i < prefix.size(); ++i) w.Bit(0), w.Byte(prefix[i]);
        w.Bit(1);
        u32 d = cell.distance - 1;
        if (cell.distance == 321)
            w.Bits(0xB, 5);  // 0 1 0 1 1
        else
            testhost::FibonacciCode(&w, (d >> 6) + 3);
        w.Bits(d & 63, 6), w.Gamma(2);
        FFCECodec ffce;
        ffce.SetVariant(3);
        Bytes want = Expand(prefix, {{cell.distance, cell.count}});
        ffce.SetGivenSize(static_cast<u32>(want.size()));
        got = RunCodec(&ffce, w.out, 40000);
        EXPECT_EQ(got.result, want.size()) << cell.distance;
        EXPECT_TRUE(got.out == want) << cell.distance;
    }
}

TEST(PackerCodecs, PetiteMasksAndKeepsPrefix) {
    CacheHost host;
    Petite32Codec codec;
    codec.SetSizeHint(0x10000);
    // The first byte goes with 0x00, the second with 0xFF; the input then
    // ends and both bytes are kept.
    TagWriter w(4);
    w.Byte(0x41);
    w.Bit(0), w.Byte(0x41);
    Outcome got = RunCodec(&codec, w.out, 100);
    EXPECT_EQ(got.result, 2u);
    EXPECT_EQ(got.out, Bytes({0x41, 0xBE}));
    // A repeat (gamma 2) of the initial distance 1 with m = 3.
    Petite32Codec small;
    small.SetSizeHint(4);
    TagWriter r(4);
    r.Byte('q' ^ 4);
    r.Bit(1), r.Gamma(2), r.Bits(3, 2);
    got = RunCodec(&small, r.out, 100);
    EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "qqqq");
}

TEST(PackerCodecs, JCALG1Codes) {
    CacheHost host;
    auto header = [](TagWriter* w) {
        w->Byte('J'), w->Byte('C');
        w->U32(0), w->U32(0);
    };
    // Literals, a new 4-bit index width (0 0 0, d 0, k 2, 5 bits), a match
    // at distance 0x13 = (4 - 3) << 4 + 3 with gamma 2 + 4 (below 128),
    // a control code to 7-bit literals over base 0x60, one such literal,
    // a zero byte, a one-byte copy at distance 2, then the end code.
    Bytes prefix = testhost::PatternBytes(40, 6);
    TagWriter w(4);
    header(&w);
    for (uint8_t b : prefix) w.Bit(1), w.Bits(b, 8);
    w.Bits(0, 3), w.Bits(0, 7), w.Bits(2, 2), w.Bits(4, 5);
    w.Bits(1, 2), w.Gamma(4), w.Bits(3, 4), w.Gamma(2);
    w.Bits(1, 3), w.Bits(0, 4), w.Bit(0), w.Bit(0), w.Bits(0x60, 8);
    w.Bit(1), w.Bits(0x05, 7);
    w.Bits(1, 3), w.Bits(1, 4);
    w.Bits(1, 3), w.Bits(3, 4);
    w.Bits(0, 12);
    JCALG1Codec codec;
    Outcome got = RunCodec(&codec, w.out, 1000);
    Bytes want = Expand(prefix, {{0x13, 6}});
    want.push_back(0x65);
    want.push_back(0);
    want.push_back(0x65);
    EXPECT_EQ(got.result, want.size());
    EXPECT_TRUE(got.out == want);

    // Raw blocks of 256 bytes while the bit after each is 1.
    TagWriter raw(4);
    header(&raw);
    raw.Bits(1, 3), raw.Bits(0, 4), raw.Bit(1);
    for (int block = 0; block < 2; ++block) {
        for (int i = 0; i < 256; ++i) raw.Bits(static_cast<uint8_t>(i + block), 8);
        raw.Bit(block == 0 ? 1 : 0);
    }
    raw.Bits(0, 12);
    got = RunCodec(&codec, raw.out, 1000);
    ASSERT_EQ(got.out.size(), 512u);
    EXPECT_EQ(got.out[300], static_cast<uint8_t>(300 - 256 + 1));

    // Index widths up to 63 bits: a distance past the output fails.
    TagWriter wide(4);
    header(&wide);
    wide.Bit(1), wide.Bits('z', 8);
    wide.Bits(0, 3), wide.Bits(0, 7), wide.Bits(3, 2), wide.Bits(63, 6);
    wide.Bits(1, 2), wide.Gamma(3), wide.Bits(1ull << 40, 63), wide.Gamma(2);
    EXPECT_EQ(RunCodec(&codec, wide.out, 1000).result, 0u);

    // Without the two letters nothing is produced; a short header fails.
    Bytes foreign = {'X', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    got = RunCodec(&codec, foreign, 100);
    EXPECT_EQ(got.result, 0u);
    EXPECT_TRUE(got.out.empty());
    EXPECT_EQ(RunCodec(&codec, {'J', 'C', 0, 0}, 100).result, 0u);
}

// An offset code o of the 32-bit-word LZ codec, worked back from o: the
// last step was o = 2p + bit with a stop bit 1, and every p other than the
// starting 1 came from p = 2(q - 1) + bit after a stop bit 0.
void OffsetCode(TagWriter* w, u32 o) {
    std::vector<std::vector<unsigned>> groups;
    bool last = true;
    for (;;) {
        u32 p = o >> 1;
        groups.push_back({o & 1, last ? 1u : 0u});
        last = false;
        if (p <= 1) break;
        groups.push_back({p & 1});
        o = (p >> 1) + 1;
    }
    for (auto group = groups.rbegin(); group != groups.rend(); ++group)
        for (unsigned bit : *group) w->Bit(bit);
}

TEST(PackerCodecs, LZUnknownCodes) {
    CacheHost host;
    Bytes prefix = testhost::PatternBytes(1300, 8);
    TagWriter w(4);
    for (uint8_t b : prefix) w.Bit(1), w.Byte(b);
    // x = 0xA00: distance 0x501, m = 1; length bit 0: l = 2, count 3 + 1.
    w.Bit(0), OffsetCode(&w, 13), w.Byte(0), w.Bit(0);
    // Offset code 2 repeats 0x501; m = 0 and bit 1: l = 1, count 2 + 1.
    w.Bit(0), OffsetCode(&w, 2), w.Bit(0), w.Bit(1);
    // x = 2: distance 2, m = 1, l = 3, count 4.
    w.Bit(0), OffsetCode(&w, 3), w.Byte(2), w.Bit(1);
    // The end: x = 0xFFFFFFFF.
    w.Bit(0), OffsetCode(&w, 0x1000002), w.Byte(0xFF);
    LZUnknownCodec codec;
    Outcome got = RunCodec(&codec, w.out, 2000);
    Bytes want = Expand(prefix, {{0x501, 4}, {0x501, 3}, {2, 4}});
    EXPECT_EQ(got.result, want.size());
    EXPECT_TRUE(got.out == want);
    // Without its end the stream fails.
    Bytes cut(w.out.begin(), w.out.end() - 1);
    EXPECT_EQ(RunCodec(&codec, cut, 2000).result, 0u);
}

TEST(PackerCodecs, LZUnknownAgainstUcl) {
    if (!testhost::UclPeerAvailable()) GTEST_SKIP() << "libucl absent";
    CacheHost host;
    std::vector<Bytes> inputs = {Words(20000, 2), Bytes(70000, 0x33), FarRepeat()};
    Bytes exe;
    if (testhost::FixturesPresent() && testhost::ReadWholeFile(testhost::FixturePath("pe/clam-pespin.exe"), &exe))
        inputs.push_back(exe);
    for (const Bytes& data : inputs) {
        Bytes packed;
        ASSERT_TRUE(testhost::UclNrv2dCompress(data, &packed, data.size() > 100000 ? 1 : 10));
        Bytes peer;
        ASSERT_EQ(testhost::UclNrv2dDecompress(packed.data(), static_cast<uint32_t>(packed.size()),
                                               static_cast<uint32_t>(data.size()), &peer),
                  0);
        PEUnpacker* codec = CreateLZUnknownCodec();
        Outcome got = RunCodec(codec, packed, static_cast<u32>(data.size()));
        EXPECT_EQ(got.result, data.size());
        EXPECT_TRUE(got.out == peer);
        EXPECT_TRUE(got.out == data);
        delete codec;
    }
}

}  // namespace

}  // namespace packer_codecs_test
