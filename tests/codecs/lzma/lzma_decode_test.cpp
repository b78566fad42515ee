// The LZMA block decoder against liblzma's raw decoder in the same process:
// streams from liblzma's encoder at presets and lc/lp/pb/dictionary
// variations, python3 and 7zz streams, the shared installer and .lzma
// samples, 32 KB windows against one run, Reset mid-stream, large
// dictionaries, and cut or damaged blocks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/output_buffer_unp.h"
#include "codecs/lzma/lzma_codec.h"
#include "codecs/lzma/lzma_decode.h"
#include "codecs/lzma/x86_call_filter.h"
#include "scanaccess/cache/file_cache.h"
#include "host/cache_host.h"
#include "host/decoders/decoder_driver.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/decoders/lzma_peer.h"
#include "host/decoders/lzma_runs.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/decoders/zip_members.h"

namespace lzma_decode_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::CacheHost;
using testhost::LzmaEncodeOptions;
using testhost::WindowPlan;

#define SKIP_WITHOUT_LIBLZMA()                                                  \
    do {                                                                        \
        if (!testhost::LzmaPeerAvailable()) GTEST_SKIP() << "liblzma missing"; \
    } while (0)

Bytes Block(const Bytes& input, const LzmaEncodeOptions& options) {
    Bytes alone;
    EXPECT_TRUE(testhost::LzmaPeerEncodeAlone(input, options, &alone));
    return testhost::LzmaAloneToBlock(alone);
}

Bytes PeerDecode(const Bytes& block, size_t limit = 256u << 20, bool* endMarker = nullptr) {
    testhost::LzmaPeerResult result;
    if (block.size() < 5) return {};
    u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    EXPECT_TRUE(testhost::LzmaPeerDecode(block[0], dictionary, block.data() + 5, block.size() - 5, &result, limit));
    if (endMarker) *endMarker = result.endMarker;
    return result.output;
}

WindowPlan Windows(uint32_t size) {
    WindowPlan plan;
    plan.size = size;
    return plan;
}

Bytes ThroughWindows(const Bytes& block, uint32_t chunk = 32768, uint32_t window = 32768, size_t prefix = 0) {
    testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(block.data(), block.size(), chunk, Windows(window), prefix);
    EXPECT_TRUE(run.opened);
    EXPECT_TRUE(run.result.allTrue);
    EXPECT_TRUE(run.result.lastPartial) << "the stream ends in a partly filled window";
    return run.result.output;
}

bool IsPrefix(const Bytes& shorter, const Bytes& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

TEST(LzmaDecode, OpenAndHeader) {
    CacheHost host;
    Bytes block = {0x5D, 0x00, 0x00, 0x01, 0x00};  // lc 3, lp 0, pb 2, 64 KB, no data
    testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(block.data(), 4, 32768, Windows(32768));
    EXPECT_FALSE(run.opened) << "a block of fewer than 5 bytes";
    run = testhost::LzmaThroughWindows(block.data(), 5, 272, Windows(272));
    EXPECT_FALSE(run.opened) << "a chunk shorter than the longest match";
    run = testhost::LzmaThroughWindows(block.data(), 5, 32768, Windows(32768), 3);
    ASSERT_TRUE(run.opened);
    EXPECT_TRUE(run.result.output.empty());
    EXPECT_EQ(run.historySize, 65536u);

    // The history ring: the dictionary, at least one chunk and 4 KB, at most 64 MB.
    struct Sizes {
        u32 dictionary, chunk, history;
    } sizes[] = {{4096, 32768, 32768}, {0, 512, 4096}, {1 << 20, 32768, 1 << 20}, {0xFFFFFFFFu, 32768, 0x4000000}};
    for (const Sizes& s : sizes) {
        Bytes header = {0x5D, static_cast<u8>(s.dictionary), static_cast<u8>(s.dictionary >> 8),
                        static_cast<u8>(s.dictionary >> 16), static_cast<u8>(s.dictionary >> 24)};
        run = testhost::LzmaThroughWindows(header.data(), 5, s.chunk, Windows(s.chunk));
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.historySize, s.history) << s.dictionary;
    }
    // Properties above 224 are taken as they come (pb 5).
    Bytes wide = {0xFF, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    run = testhost::LzmaThroughWindows(wide.data(), wide.size(), 32768, Windows(32768));
    EXPECT_TRUE(run.opened);

    // Without memory for the probability array Open fails.
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(Bytes(block.begin(), block.end()), "block");
    CFileCache* cache = object->Itf()->GetFileCache();
    u8 head[5];
    u64 got = 0;
    ASSERT_TRUE(cache->Read(0, head, 5, &got));
    CLZMADecode* decoder = new CLZMADecode();
    ASSERT_NE(decoder, nullptr);
    host.allocator.RefuseAfter(1);  // the codec object, not its array
    EXPECT_FALSE(decoder->Open(nullptr, cache, 0, 5, 32768));
    host.allocator.RefuseAfter(-1);
    delete decoder;
    object->Release();
}

TEST(LzmaDecode, CodecSlotsAndConfiguration) {
    CacheHost host;
    CLzmaCodec* codec = CreateLzmaCodecEmpty();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->GetFlags(), u32(CLzmaCodec::FLAG_NOT_CONFIGURED));
    EXPECT_FALSE((testhost::RawCall<bool, u32, u32>(codec, CODEC_SLOT_SET_PARAMETER, 0u, 225u)));
    EXPECT_TRUE((testhost::RawCall<bool, u32, u32>(codec, CODEC_SLOT_SET_PARAMETER, 0u, 0x5Du)));
    EXPECT_EQ(codec->GetFlags(), 0u);
    EXPECT_FALSE(codec->SetParameter(1, 0));
    EXPECT_FALSE(codec->SetParameter(2, 0));
    EXPECT_FALSE(codec->SetParameter(3, 1));
    std::vector<u16> array(1846 + 768);
    EXPECT_FALSE(codec->Configure(array.data(), static_cast<u32>(array.size() * 2), 1, 0, 2, 100));
    EXPECT_EQ(codec->GetFlags(), u32(CLzmaCodec::FLAG_NOT_CONFIGURED));
    EXPECT_TRUE(codec->Configure(array.data(), static_cast<u32>(array.size() * 2), 0, 0, 2, 100));
    delete codec;
    codec = CreateLzmaCodecOver(array.data(), static_cast<u32>(array.size() * 2), 0, 0, 0, 0);
    ASSERT_NE(codec, nullptr);
    EXPECT_NE(codec->GetFlags(), 0u) << "an output size of 0";
    delete codec;
    codec = CreateLzmaCodec(8, 4, 4, 1);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->GetFlags(), 0u) << "the largest array, about 6 MB";
    delete codec;
}

// Preset and lc/lp/pb/dictionary variations over real data and the shapes
// compressors treat specially: 32 KB windows, smaller chunks in windows of
// several chunks, 1-byte chunks, and one run without pauses, all equal to
// the input and to liblzma.
TEST(LzmaDecode, MatchesLiblzmaAcrossVariations) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes real = testhost::RealSample(120000);
    struct Variation {
        const char* name;
        LzmaEncodeOptions options;
    };
    std::vector<Variation> variations;
    // The presets' match finders and lengths with a 1 MB dictionary (the
    // largest presets' encoders would take hundreds of megabytes).
    for (int preset : {0, 3, 6, 9}) variations.push_back({"preset", {preset, preset == 9, 1 << 20, -1, -1, -1}});
    variations.push_back({"dict 4 KB", {6, false, 4096, -1, -1, -1}});
    variations.push_back({"lc0 lp0 pb0", {6, false, 65536, 0, 0, 0}});
    variations.push_back({"lc4 lp0 pb4", {6, false, 65536, 4, 0, 4}});
    variations.push_back({"lc0 lp4 pb2", {6, false, 65536, 0, 4, 2}});
    variations.push_back({"lc1 lp3 pb1", {2, false, 1 << 20, 1, 3, 1}});
    for (const Variation& v : variations) {
        Bytes block = Block(real, v.options);
        ASSERT_TRUE(PeerDecode(block) == real) << v.name;
        Bytes windowed = ThroughWindows(block);
        EXPECT_TRUE(windowed == real) << v.name << ": " << windowed.size();
        Bytes oneRun;
        ASSERT_TRUE(testhost::LzmaOneRun(block.data(), block.size(), 32768, 64u << 20, &oneRun));
        EXPECT_TRUE(oneRun == real) << v.name;
    }
    Bytes block = Block(real, {6, false, 65536, -1, -1, -1});
    EXPECT_TRUE(ThroughWindows(block, 4096, 61440) == real) << "fifteen 4 KB chunks a window";
    EXPECT_TRUE(ThroughWindows(block, 65535, 65535, 7) == real) << "one 64 KB window at a time";
    for (const auto& input : testhost::SyntheticInputs()) {
        Bytes small = Block(input.bytes, {6, false, 1 << 20, -1, -1, -1});
        EXPECT_TRUE(ThroughWindows(small) == input.bytes) << input.name;
        if (input.bytes.size() <= 70000) {
            EXPECT_TRUE(ThroughWindows(small, 273, 273) == input.bytes) << input.name << ": chunks of one longest match";
        }
    }
}

TEST(LzmaDecode, ResetMidStreamStartsOver) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes real = testhost::RealSample(120000);
    Bytes block = Block(real, {5, false, 1 << 20, -1, -1, -1});
    for (size_t after : {1u, 3u}) {
        WindowPlan plan = Windows(32768);
        plan.resetAfter = after;
        testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(block.data(), block.size(), 32768, plan);
        ASSERT_TRUE(run.opened);
        EXPECT_TRUE(run.result.resetTrue);
        EXPECT_TRUE(run.result.output == real) << "reset after " << after;
    }
    // A Reset after the end, too.
    Bytes tiny = Block(Bytes(100, 'x'), {1, false, 0, -1, -1, -1});
    WindowPlan plan = Windows(32768);
    plan.resetAfter = 2;
    testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(tiny.data(), tiny.size(), 32768, plan);
    EXPECT_TRUE(run.result.output == Bytes(100, 'x'));
}

// Matches far behind the 32 KB window come from the ring, up to the
// dictionary; a header dictionary above 64 MB still decodes such streams.
TEST(LzmaDecode, LargeDictionaries) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes text = testhost::TextSample(200000);
    Bytes noise = testhost::PatternBytes(400000, 11);
    Bytes input = text;
    input.insert(input.end(), noise.begin(), noise.end());
    input.insert(input.end(), text.begin(), text.end());  // 600 KB back
    Bytes block = Block(input, {1, false, 1 << 20, -1, -1, -1});
    ASSERT_LT(block.size(), input.size() - 150000) << "the repeat was found";
    EXPECT_TRUE(ThroughWindows(block) == input);
    for (u32 dictionary : {0x4000000u, 0x4000001u, 0xFFFFFFFFu}) {
        Bytes big = block;
        memcpy(big.data() + 1, &dictionary, 4);
        testhost::LzmaBlockRun run = testhost::LzmaThroughWindows(big.data(), big.size(), 32768, Windows(32768));
        EXPECT_EQ(run.historySize, 0x4000000u);
        EXPECT_TRUE(run.result.output == input) << dictionary;
    }
    // A ring smaller than the distances: the stream ends at the first match
    // that reaches past it, with everything before it delivered.
    Bytes small = block;
    u32 dictionary = 512 * 1024;
    memcpy(small.data() + 1, &dictionary, 4);
    Bytes cut = ThroughWindows(small);
    EXPECT_GE(cut.size(), 200000u);
    EXPECT_LT(cut.size(), input.size());
    EXPECT_TRUE(IsPrefix(cut, input));
}

// The codec without a history size keeps one chunk and reads older bytes
// back from its output stream (here a ring of the history size): the same
// output as the decoder, whose codec keeps the history itself, for matches
// far behind the chunk, and the same stop where they pass the ring.
TEST(LzmaDecode, CodecReadsBackFromItsOutputWithoutHistory) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes text = testhost::TextSample(60000);
    Bytes noise = testhost::PatternBytes(90000, 4);
    Bytes input = text;
    input.insert(input.end(), noise.begin(), noise.end());
    input.insert(input.end(), text.begin(), text.end());  // 150 KB back
    Bytes block = Block(input, {6, false, 1 << 20, -1, -1, -1});
    for (u32 history : {1u << 20, 100000u}) {
        Bytes expected = history == (1u << 20) ? input : Bytes();
        Bytes data(block.begin() + 5, block.end());
        BufUnp source(data.data(), static_cast<u32>(data.size()));
        OutputBufferUnp output(history);
        u32 p = block[0];
        CLzmaCodec* codec = CreateLzmaCodec(p % 45 % 9, p % 45 / 9, p / 45, 0xFFFFFFFFu);
        ASSERT_NE(codec, nullptr);
        ASSERT_TRUE(codec->SetParameter(2, 4096));
        codec->Run(&source, &output);
        Bytes out(static_cast<size_t>(output.WrittenTotal()));
        // The last history bytes stay readable in the ring.
        size_t kept = std::min<size_t>(out.size(), history);
        ASSERT_TRUE(output.Seek(static_cast<u32>(out.size() - kept)));
        ASSERT_TRUE(output.Read(out.data() + out.size() - kept, static_cast<u32>(kept)));
        Bytes windowed = ThroughWindows([&] {
            Bytes b = block;
            memcpy(b.data() + 1, &history, 4);
            return b;
        }(), 4096, 4096);
        EXPECT_EQ(output.WrittenTotal(), windowed.size()) << history;
        EXPECT_TRUE(std::equal(out.end() - kept, out.end(), windowed.end() - kept)) << history;
        if (history == (1u << 20)) {
            EXPECT_TRUE(windowed == input);
        } else {
            EXPECT_TRUE(IsPrefix(windowed, input));
            EXPECT_LT(windowed.size(), input.size()) << "the match 150 KB back passes a 100 KB ring";
            EXPECT_GE(windowed.size(), 150000u);
        }
        delete codec;
    }
}

// A block shorter than the size given at Open (the file ends early): input
// is taken in blocks up to the size, and where the file falls short, byte by
// byte: the output is that of the block opened with its true size.
TEST(LzmaDecode, DeclaredSizePastTheFileEnd) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes real = testhost::RealSample(200000);
    Bytes block = Block(real, {6, false, 1 << 20, -1, -1, -1});
    for (size_t cut : {block.size(), block.size() / 2, size_t(5000), size_t(5)}) {
        Bytes part(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
        Bytes exact = ThroughWindows(part);
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(part, "block");
        CLZMADecode* decoder = new CLZMADecode();
        ASSERT_TRUE(decoder->Open(nullptr, object->Itf()->GetFileCache(), 0, cut + 100000, 32768));
        testhost::DriveResult result = testhost::DriveDecoder(decoder, Windows(32768));
        EXPECT_TRUE(result.output == exact) << "cut at " << cut << ": " << result.output.size() << " vs "
                                            << exact.size();
        delete decoder;
        object->Release();
    }
}

TEST(LzmaDecode, CutAndDamagedBlocksEndCleanly) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    Bytes real = testhost::RealSample(120000);
    Bytes block = Block(real, {6, false, 1 << 20, -1, -1, -1});
    // Input is read in 4096-byte blocks behind the 5-byte header: cuts just
    // before, at and past the first blocks' ends, where the decoder passes
    // from its fast loop to the careful one, too.
    for (size_t cut : {size_t(5), size_t(6), size_t(9), size_t(10), size_t(100), size_t(4053), size_t(4100),
                       size_t(4101), size_t(4102), size_t(8150), size_t(8197), block.size() / 2, block.size() - 1}) {
        Bytes part(block.begin(), block.begin() + cut);
        Bytes out = ThroughWindows(part);
        EXPECT_TRUE(IsPrefix(out, real)) << "cut at " << cut;
        Bytes peer = PeerDecode(part);
        EXPECT_TRUE(IsPrefix(out, peer)) << "cut at " << cut << ": " << out.size() << " vs " << peer.size();
        if (cut > 1000) {
            EXPECT_GT(out.size(), (cut - 1000) * 2) << "cut at " << cut;
        }
    }
    std::mt19937 random(5);
    for (int flip = 0; flip < 12; ++flip) {
        Bytes damaged = block;
        size_t at = 5 + random() % (damaged.size() - 5);
        damaged[at] ^= static_cast<u8>(1u << (random() % 8));
        Bytes out = ThroughWindows(damaged);
        Bytes peer = PeerDecode(damaged);
        Bytes oneRun;
        ASSERT_TRUE(testhost::LzmaOneRun(damaged.data(), damaged.size(), 32768, 64u << 20, &oneRun));
        EXPECT_TRUE(out == oneRun) << "flip at " << at;
        // The same bits decode the same symbols: one output begins the other.
        EXPECT_TRUE(IsPrefix(out, peer) || IsPrefix(peer, out)) << "flip at " << at;
    }
}

// Streams of python3's lzma module and ZIP members from 7zz and the corpus.
TEST(LzmaDecode, ForeignProducers) {
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    testhost::TempDir temp("lzma");
    const std::string& dir = temp.Path();
    Bytes text = testhost::TextSample(150000);
    {
        std::ofstream(dir + "/input.txt", std::ios::binary).write(reinterpret_cast<const char*>(text.data()), text.size());
    }
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ASSERT_TRUE(testhost::RunCommand(python + " -c \"import lzma,sys; d=open(sys.argv[1],'rb').read(); "
                                     "open(sys.argv[2],'wb').write(lzma.compress(d, format=lzma.FORMAT_ALONE))\" " +
                                     dir + "/input.txt " + dir + "/py.lzma"));
    Bytes alone;
    ASSERT_TRUE(testhost::ReadWholeFile(dir + "/py.lzma", &alone));
    Bytes block = testhost::LzmaAloneToBlock(alone);
    EXPECT_TRUE(ThroughWindows(block) == text) << "python3";

    // ZIP method 14: a 4-byte version and size field, then the 5-byte header.
    std::vector<std::string> zips;
    if (testhost::RunCommand("cd " + dir + " && 7zz a -tzip -mm=LZMA made.zip input.txt >/dev/null"))
        zips.push_back(dir + "/made.zip");
    if (testhost::FixturesPresent()) {
        zips.push_back(testhost::FixturePath("zip/Zip.lzma.zip"));
        zips.push_back(testhost::FixturePath("zip/zip-ada_many_formats.zip"));
    }
    int members = 0;
    std::vector<std::vector<testhost::ZipMember>> lists;
    std::vector<bool> read;
    testhost::CutZipMembers(zips, &lists, &read);
    for (size_t z = 0; z < zips.size(); ++z) {
        const std::string& zip = zips[z];
        if (!read[z]) continue;
        const std::vector<testhost::ZipMember>& list = lists[z];
        for (const testhost::ZipMember& m : list) {
            if (m.method != 14 || m.raw.size() < 9) continue;
            ++members;
            Bytes member(m.raw.begin() + 4, m.raw.end());
            Bytes out = ThroughWindows(member);
            ASSERT_GE(out.size(), m.size) << zip << " " << m.name;
            out.resize(m.size);
            EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), m.crc) << zip << " " << m.name;
            Bytes peer = PeerDecode(member, m.size);
            EXPECT_TRUE(Bytes(peer.begin(), peer.begin() + std::min(peer.size(), out.size())) == out ||
                        peer.size() < out.size())
                << zip << " " << m.name;
        }
    }
    EXPECT_GT(members, 0);
}

TEST(LzmaDecode, CorpusSamples) {
    SKIP_WITHOUT_FIXTURES();
    SKIP_WITHOUT_LIBLZMA();
    CacheHost host;
    // .lzma files: liblzma's raw decoder gives these lengths.
    struct Sample {
        const char* name;
        size_t peerLength;
    } samples[] = {{"bad-too_big_size-with_eopm.lzma", 13},
                   {"bad-too_small_size-without_eopm-1.lzma", 13},
                   {"bad-too_small_size-without_eopm-3.lzma", 20},
                   {"good-known_size-without_eopm.lzma", 13},
                   {"good-unknown_size-with_eopm.lzma", 13}};
    for (const Sample& s : samples) {
        Bytes alone;
        ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath(std::string("lzma/") + s.name), &alone)) << s.name;
        Bytes block = testhost::LzmaAloneToBlock(alone);
        Bytes peer = PeerDecode(block);
        EXPECT_EQ(peer.size(), s.peerLength) << s.name;
        Bytes out = ThroughWindows(block);
        EXPECT_TRUE(IsPrefix(peer, out)) << s.name << ": " << out.size();
        EXPECT_LE(out.size(), peer.size() + 8) << s.name;
    }

    // Installers: the data after the 28-byte first header.
    auto firstHeaderEnd = [](const Bytes& file) -> size_t {
        const char* signature = "NullsoftInst";
        auto at = std::search(file.begin(), file.end(), signature, signature + 12);
        return at == file.end() ? 0 : static_cast<size_t>(at - file.begin()) - 8 + 28;
    };
    Bytes solid;
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("nsis/nsis_with_lzma_solid_flag.exe"), &solid));
    size_t start = firstHeaderEnd(solid);
    ASSERT_GT(start, 28u);
    Bytes stream(solid.begin() + start, solid.end());
    Bytes out = ThroughWindows(stream);
    ASSERT_GE(out.size(), 2016u);
    u32 headerLength;
    memcpy(&headerLength, out.data(), 4);
    EXPECT_EQ(headerLength, 2012u);
    EXPECT_TRUE(IsPrefix(Bytes(out.begin(), out.begin() + 2016), PeerDecode(stream)));

    Bytes plain;
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("nsis/clam-nsis.exe"), &plain));
    start = firstHeaderEnd(plain);
    ASSERT_GT(start, 28u);
    u32 length;
    memcpy(&length, plain.data() + start, 4);
    ASSERT_TRUE(length & 0x80000000u) << "a compressed header block";
    length &= 0x7FFFFFFFu;
    ASSERT_LE(start + 4 + length, plain.size());
    Bytes header(plain.begin() + start + 4, plain.begin() + start + 4 + length);
    out = ThroughWindows(header);
    ASSERT_GE(out.size(), 4357u);
    Bytes peer = PeerDecode(header);
    ASSERT_GE(peer.size(), 4357u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4357, peer.begin()));
}

TEST(LzmaDecode, X86CallFilterAsWritten) {
    CacheHost host;
    Bytes data(200, 0x90);
    // A CALL at offset 10 of the region (region starts at 1).
    data[11] = 0xE8;
    data[12] = 0x00;
    data[13] = 0x00;
    data[14] = 0x01;
    data[15] = 0x00;  // big-endian 0x100
    data[1 + 62] = 0xE9;  // among the last five bytes of the first piece
    data[1 + 63] = 0x00;
    data[1 + 64] = 0x00;
    data[1 + 65] = 0x00;
    data[1 + 66] = 0x40;
    Bytes expected = data;
    u32 first = 0x100 - 11;  // minus the offset of the byte after it
    memcpy(expected.data() + 12, &first, 4);
    u32 second = 0x40 - (62 + 1);
    memcpy(expected.data() + 64, &second, 4);
    BufUnp stream(data.data(), 200);
    ASSERT_TRUE(X86CallFilter(&stream, 1, 150));
    EXPECT_TRUE(data == expected);
    EXPECT_FALSE(X86CallFilter(&stream, 0, 10));
    EXPECT_FALSE(X86CallFilter(&stream, 1, 0));
    EXPECT_FALSE(X86CallFilter(&stream, 190, 20)) << "the read passes the stream's end";
    Bytes tail(8, 0);
    tail[5] = 0xE8;  // too close to the end to carry an operand
    Bytes before = tail;
    BufUnp tailStream(tail.data(), 8);
    EXPECT_TRUE(X86CallFilter(&tailStream, 1, 7));
    EXPECT_TRUE(tail == before);
}

}  // namespace

}  // namespace lzma_decode_test
