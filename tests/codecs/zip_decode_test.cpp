// The bzip2 adaptor over a page cache: ZIP method 12 members (zip and the
// corpus), the two installer variants (bit-level rewrites and makensis
// installers), long windows and resets; the options of both adaptors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/zip_decode.h"
#include "host/decoders/bzip2_container.h"
#include "host/decoders/bzip2_headerless.h"
#include "host/cache_host.h"
#include "host/decoders/decoder_driver.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/decoders/zip_members.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"

namespace zip_decode_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::WindowPlan;

// An object holding `prefix` bytes and then the stream, read through a page cache.
struct CachedStream {
    testhost::CacheHost host;
    testhost::MemoryScanObject* object;
    CFileCache cache;
    explicit CachedStream(const Bytes& content) : object(new testhost::MemoryScanObject(content)) {
        EXPECT_TRUE(cache.Attach(object->Itf(), 1, 1u << 18, 15, 12, 0));
    }
    ~CachedStream() {
        cache.Invalidate();
        object->Release();
    }
};

Bytes DecodeBzip2(const Bytes& content, u64 start, int variant, const WindowPlan& plan, bool* allTrue = nullptr) {
    CachedStream cached(content);
    CZIPDecode_bzip2 decoder;
    if (variant >= 0) {
        EXPECT_TRUE(decoder.SetOption(static_cast<u32>(variant)));
    }
    EXPECT_TRUE(decoder.Open(nullptr, &cached.cache, start, nullptr));
    testhost::DriveResult r = testhost::DriveDecoder(&decoder, plan);
    if (allTrue) *allTrue = r.allTrue && r.resetTrue && r.lastPartial;
    return r.output;
}

Bytes WithPrefix(const Bytes& stream, size_t prefix) {
    Bytes content = testhost::PatternBytes(prefix, 4);
    content.insert(content.end(), stream.begin(), stream.end());
    return content;
}

TEST(ZipDecodeBzip2, MembersThroughEveryWindowPlanAndLongWindows) {
    Bytes data = testhost::RealSample(250000);
    Bytes content = WithPrefix(testhost::Bzip2Compress(data, 2), 777);
    for (WindowPlan plan : testhost::StandardPlans(data.size(), 0)) {
        bool ok = false;
        EXPECT_TRUE(DecodeBzip2(content, 777, -1, plan, &ok) == data);
        EXPECT_TRUE(ok);
    }
    // Windows longer than the adaptor's 32 KB read buffer.
    WindowPlan longWindows;
    longWindows.size = 65535;
    EXPECT_TRUE(DecodeBzip2(content, 777, -1, longWindows) == data);
    WindowPlan oneByte;
    oneByte.size = 1;
    Bytes text = testhost::TextSample(20000);
    EXPECT_TRUE(DecodeBzip2(WithPrefix(testhost::Bzip2Compress(text, 1), 3), 3, -1, oneByte) == text);
}

TEST(ZipDecodeBzip2, OptionsAndHeaderlessVariants) {
    CZIPDecode_bzip2 options;
    EXPECT_FALSE(options.SetOption(2));
    CZIPDecode_inflate inflate;
    EXPECT_FALSE(inflate.SetOption(4));
    EXPECT_TRUE(inflate.SetOption(INFLATE_MULTI_STREAM));

    Bytes data = testhost::RealSample(230000);
    Bytes standard = testhost::Bzip2Compress(data, 1);
    Bytes form1, form2;
    ASSERT_TRUE(testhost::RewriteBzip2Headerless(standard, testhost::HeaderlessForm::kWithRandomisedBit, &form1));
    ASSERT_TRUE(testhost::RewriteBzip2Headerless(standard, testhost::HeaderlessForm::kWithoutRandomisedBit, &form2));
    WindowPlan plan;
    plan.size = 0;
    EXPECT_TRUE(DecodeBzip2(WithPrefix(form1, 5), 5, 0, plan) == data);
    EXPECT_TRUE(DecodeBzip2(WithPrefix(form2, 5), 5, 1, plan) == data);
    // An unknown variant leaves the standard mode.
    {
        CachedStream cached(standard);
        CZIPDecode_bzip2 decoder;
        EXPECT_FALSE(decoder.SetOption(2));
        ASSERT_TRUE(decoder.Open(nullptr, &cached.cache, 0, nullptr));
        EXPECT_TRUE(testhost::DriveDecoder(&decoder, WindowPlan()).output == data);
    }
    // A broken stream: Decode still answers true and the window stays short.
    Bytes broken = standard;
    broken[broken.size() / 2] ^= 0x20;
    bool ok = false;
    Bytes out = DecodeBzip2(broken, 0, -1, WindowPlan(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_LT(out.size(), data.size());
}

// The stream with one bit of its stream CRC flipped: the 32 bits after the
// 48-bit end-of-stream magic, wherever the bits fall.
Bytes FlipStreamCrc(Bytes stream) {
    const auto bit = [&](size_t at) { return (stream[at / 8] >> (7 - at % 8)) & 1; };
    const u64 magic = 0x177245385090ull;
    for (size_t at = stream.size() * 8 - 79; at-- > 0;) {
        u64 read = 0;
        for (size_t i = 0; i < 48; ++i) read = read << 1 | bit(at + i);
        if (read != magic) continue;
        stream[(at + 48) / 8] ^= static_cast<u8>(0x80 >> ((at + 48) % 8));
        return stream;
    }
    ADD_FAILURE() << "no end-of-stream magic";
    return stream;
}

// Streams one after another, as bzip2 writes a file in parallel or files
// one after another: read through as one, as bzip2 -dc reads them, those
// that start before the end given; a stream after it is not read, nor any
// after the first without an end. A stream whose CRC does not match gives
// every byte of its blocks and is told as failed.
TEST(ZipDecodeBzip2, LaterStreamsWithinTheMemberAndAFailedStreamCrc) {
    const Bytes first = testhost::TextSample(30000), second = testhost::RealSample(120000);
    Bytes streams = testhost::Bzip2Compress(first, 1);
    const Bytes more = testhost::Bzip2Compress(second, 9);
    streams.insert(streams.end(), more.begin(), more.end());
    Bytes content = WithPrefix(streams, 11);
    const Bytes after = testhost::Bzip2Compress(testhost::TextSample(100), 1);
    content.insert(content.end(), after.begin(), after.end());
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const auto decode = [](const Bytes& bytes, u64 end, const WindowPlan& plan, bool* failed) {
        CachedStream cached(bytes);
        CZIPDecode_bzip2 decoder;
        EXPECT_TRUE(decoder.Open(nullptr, &cached.cache, 11, nullptr));
        if (end) decoder.ReadStreamsBefore(end);
        const Bytes out = testhost::DriveDecoder(&decoder, plan).output;
        *failed = decoder.StreamFailed();
        return out;
    };
    bool failed = true;
    for (WindowPlan plan : testhost::StandardPlans(both.size(), 0)) {
        EXPECT_TRUE(decode(content, 11 + streams.size(), plan, &failed) == both) << plan.size;
        EXPECT_FALSE(failed);
    }
    EXPECT_TRUE(decode(content, 0, WindowPlan(), &failed) == first);
    EXPECT_FALSE(failed);
    const Bytes wrong = WithPrefix(FlipStreamCrc(testhost::Bzip2Compress(second, 1)), 11);
    Bytes peer;
    ASSERT_FALSE(testhost::Bzip2DecompressWhole(Bytes(wrong.begin() + 11, wrong.end()), &peer));
    EXPECT_TRUE(decode(wrong, wrong.size(), WindowPlan(), &failed) == second);
    EXPECT_TRUE(failed);
}

// A stream cut anywhere gives what libbz2 gives of it, its whole blocks,
// however the windows fall: the read that meets the cut counts nothing, but
// the bytes it placed are delivered.
TEST(ZipDecodeBzip2, ACutStreamGivesItsWholeBlocks) {
    Bytes data = testhost::RealSample(250000);
    Bytes stream = testhost::Bzip2Compress(data, 1);  // three blocks
    WindowPlan random;
    random.size = 0;
    for (size_t cut = 8; cut < stream.size(); cut += stream.size() / 9) {
        Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        Bytes peer;
        ASSERT_FALSE(testhost::Bzip2DecompressWhole(truncated, &peer));
        for (const WindowPlan& plan : {WindowPlan(), random}) {
            bool ok = false;
            EXPECT_TRUE(DecodeBzip2(WithPrefix(truncated, 9), 9, -1, plan, &ok) == peer)
                << cut << " window " << plan.size;
            EXPECT_TRUE(ok);
        }
    }
}

TEST(ZipDecodeBzip2, ZipMethod12Members) {
    std::vector<std::string> paths;
    if (testhost::FixturesPresent()) {
        for (const char* name : {"zip/Zip.bzip2.zip", "zip/clam.bz2.zip", "zip/test_read_format_zip_bzip2.zipx"})
            paths.push_back(testhost::FixturePath(name));
    }
    testhost::TempDir temp("bz2zip");
    const std::string& dir = temp.Path();
    ASSERT_FALSE(dir.empty());
    Bytes data = testhost::RealSample(150000);
    FILE* f = fopen((dir + "/in.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    ASSERT_TRUE(testhost::RunCommand("cd '" + dir + "' && zip -q -Z bzip2 b.zip in.bin"));
    paths.push_back(dir + "/b.zip");
    std::vector<std::vector<testhost::ZipMember>> cut;
    std::vector<bool> ok;
    testhost::CutZipMembers(paths, &cut, &ok);
    int decoded = 0;
    for (size_t k = 0; k < paths.size(); ++k) {
        for (const auto& m : cut[k]) {
            if (m.method != 12 || (m.flags & 1)) continue;
            SCOPED_TRACE(paths[k] + ":" + m.name);
            std::vector<unsigned char> file;
            ASSERT_TRUE(testhost::ReadWholeFile(paths[k], &file));
            Bytes out = DecodeBzip2(Bytes(file.begin(), file.end()), m.dataOffset, -1, WindowPlan());
            EXPECT_EQ(out.size(), m.size);
            EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), m.crc);
            ++decoded;
        }
    }
    EXPECT_GE(decoded, 1);
}

// The data after an installer's 28-byte first header.
bool InstallerData(const std::string& path, size_t* start, Bytes* file) {
    std::vector<unsigned char> bytes;
    if (!testhost::ReadWholeFile(path, &bytes)) return false;
    const char kSignature[] = "NullsoftInst";
    auto it = std::search(bytes.begin(), bytes.end(), kSignature, kSignature + 12);
    if (it == bytes.end() || it - bytes.begin() < 8) return false;
    *start = static_cast<size_t>(it - bytes.begin()) - 8 + 28;
    file->assign(bytes.begin(), bytes.end());
    return *start + 4 <= file->size();
}

// Which of the two variants decodes the stream at `start`: the first u32 of
// the output must be `expectedLength` when given (a solid stream begins with
// its header block's length).
std::vector<int> VariantsThatDecode(const Bytes& file, size_t start, uint32_t expectedLength, size_t minimum) {
    std::vector<int> variants;
    for (int variant : {0, 1}) {
        Bytes out = DecodeBzip2(file, start, variant, WindowPlan());
        if (out.size() < minimum || out.size() < 4) continue;
        uint32_t first = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
        if (expectedLength && first != expectedLength) continue;
        variants.push_back(variant);
    }
    return variants;
}

TEST(ZipDecodeBzip2, InstallerStreams) {
    // The corpus's solid installer: its stream starts with the length 2012.
    if (testhost::FixturesPresent()) {
        size_t start = 0;
        Bytes file;
        ASSERT_TRUE(InstallerData(testhost::FixturePath("nsis/nsis_with_bzip_solid_flag.exe"), &start, &file));
        std::vector<int> variants = VariantsThatDecode(file, start, 2012, 2016);
        ASSERT_EQ(variants.size(), 1u);
        EXPECT_EQ(variants[0], 1) << "the solid fixture decodes in headerless mode 2 (variant 1)";
    }
    // Installers made here: solid (one stream) and not solid (blocks of a
    // 4-byte length, top bit set when compressed).
    testhost::TempDir temp("nsis");
    const std::string& dir = temp.Path();
    ASSERT_FALSE(dir.empty());
    Bytes payload = testhost::TextSample(60000);
    FILE* f = fopen((dir + "/payload.txt").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(payload.data(), 1, payload.size(), f);
    fclose(f);
    for (const char* kind : {"solid", "plain"}) {
        std::string script = std::string(kind) == "solid" ? "SetCompressor /SOLID bzip2\n" : "SetCompressor bzip2\n";
        script += std::string("OutFile \"") + kind + ".exe\"\nSection\nSetOutPath $TEMP\nFile payload.txt\nSectionEnd\n";
        f = fopen((dir + "/" + kind + ".nsi").c_str(), "w");
        ASSERT_TRUE(f);
        fputs(script.c_str(), f);
        fclose(f);
        ASSERT_TRUE(testhost::RunCommand("cd '" + dir + "' && makensis -V1 " + kind + ".nsi >/dev/null"));
        size_t start = 0;
        Bytes file;
        ASSERT_TRUE(InstallerData(dir + "/" + kind + ".exe", &start, &file));
        std::vector<int> variants;
        if (std::string(kind) == "solid") {
            variants = VariantsThatDecode(file, start, 0, payload.size());
        } else {
            uint32_t length = file[start] | (file[start + 1] << 8) | (file[start + 2] << 16) |
                              (static_cast<uint32_t>(file[start + 3]) << 24);
            ASSERT_TRUE(length & 0x80000000u);
            variants = VariantsThatDecode(file, start + 4, 0, 16);
        }
        ASSERT_EQ(variants.size(), 1u) << kind;
        EXPECT_EQ(variants[0], 1) << kind << ": makensis writes headerless mode 2 (variant 1)";
    }
}

}  // namespace

}  // namespace zip_decode_test
