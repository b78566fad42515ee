// Inflate and Deflate64 through the inflate adaptor: zlib in the same process
// as producer and byte-exact peer, ZIP members made by zip and 7zz and those
// of the shared corpus, hand-built streams for the options and the variant's
// codes, and truncations, bit flips and stop requests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/decoder.h"
#include "codecs/zip_decode.h"
#include "codecs/deflate/zip_inflate.h"
#include "host/decoders/decoder_driver.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "host/services/test_scan_monitor.h"
#include "host/decoders/zip_members.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "host/decoders/zlib_deflate.h"

namespace zip_inflate_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::DriveDecoder;
using testhost::MemoryInput;
using testhost::WindowPlan;

// SCANCORE_INFLATE_NARROW=1 (a ctest entry of 64-bit builds) runs these tests
// with the decode loop of a 32-bit build.
const bool kNarrowLoop = [] {
    const char* narrow = getenv("SCANCORE_INFLATE_NARROW");
    const bool on = narrow && narrow[0] == '1';
    if (on) InflateUseNarrowLoop(true);
    return on;
}();

Bytes Deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, int windowBits = -15) {
    Bytes out;
    EXPECT_TRUE(testhost::ZlibDeflate(data, &out, level, windowBits, 9, strategy));
    return out;
}

// zlib's inflate of a raw (-15), zlib (15) or gzip (31) stream; complete is
// false unless the stream ended properly, and fault gets zlib's message.
Bytes ZlibInflate(const Bytes& stream, int windowBits, bool* complete, size_t limit = 16u << 20,
                  std::string* fault = nullptr) {
    z_stream z = {};
    inflateInit2(&z, windowBits);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    Bytes out, chunk(65536);
    int rc = Z_OK;
    while (rc == Z_OK && out.size() < limit) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
        if (rc == Z_BUF_ERROR) break;
    }
    if (complete) *complete = rc == Z_STREAM_END;
    if (fault) *fault = z.msg ? z.msg : "";
    inflateEnd(&z);
    return out;
}

// One stream decoded through an adaptor over memory.
struct InflateRun {
    MemoryInput source;
    InputBuffer input;
    CZIPDecode_inflate decoder;
    bool opened = false;

    explicit InflateRun(const Bytes& stream, std::vector<u32> options = {}, EngineContext* context = nullptr,
                        IScanMonitor* monitor = nullptr)
        : source(stream), input(&source, 0, stream.size()) {
        for (u32 option : options) decoder.SetOption(option);
        opened = decoder.Open(context, &input, monitor);
    }
    testhost::DriveResult Drive(const WindowPlan& plan = WindowPlan()) { return DriveDecoder(&decoder, plan); }
};

Bytes Inflate(const Bytes& stream, std::vector<u32> options = {}, uint32_t window = 32768) {
    InflateRun run(stream, options);
    WindowPlan plan;
    plan.size = window;
    return run.Drive(plan).output;
}

// Deflate bit writer (least significant bit first).
struct Bits {
    Bytes bytes;
    unsigned used = 0;
    void Put(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(1u << used);
            used = (used + 1) & 7;
        }
    }
    // A Huffman code goes most significant bit first.
    void Code(uint32_t code, unsigned length) {
        for (unsigned i = length; i > 0; --i) Put((code >> (i - 1)) & 1, 1);
    }
    void FixedLiteral(unsigned value) {
        if (value < 144) Code(0x30 + value, 8);
        else if (value < 256) Code(0x190 + value - 144, 9);
        else if (value < 280) Code(value - 256, 7);
        else Code(0xC0 + value - 280, 8);
    }
    // A deflate match (length 3-258, distance 1-32768) in the fixed codes.
    void FixedMatch(unsigned length, unsigned distance) {
        static const uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint16_t distanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                                  33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        unsigned l = 28;
        while (lengthBase[l] > length) --l;
        FixedLiteral(257 + l);
        Put(length - lengthBase[l], l < 8 || l == 28 ? 0 : (l - 8) / 4 + 1);
        unsigned d = 29;
        while (distanceBase[d] > distance) --d;
        Code(d, 5);
        Put(distance - distanceBase[d], d < 4 ? 0 : (d - 4) / 2 + 1);
    }
    void Align() { used = 0; }
};

class ZipInflate : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    void TearDown() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }
};

TEST_F(ZipInflate, ZlibStreamsOfEveryLevelAndStrategyThroughEveryWindowPlan) {
    std::vector<testhost::SyntheticInput> inputs = testhost::SyntheticInputs();
    inputs.push_back({"real", testhost::RealSample(120000)});
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto& input : inputs) {
        for (int level = 0; level <= 9; ++level) {
            for (int strategy : strategies) {
                if (level == 0 && strategy != Z_DEFAULT_STRATEGY) continue;
                Bytes stream = Deflate(input.bytes, level, strategy);
                bool complete = false;
                ASSERT_TRUE(ZlibInflate(stream, -15, &complete) == input.bytes);
                // Every plan (1-byte windows up to 120 KB of output) at levels
                // 0 and 6; 32 KB and random windows elsewhere.
                bool all = strategy == Z_DEFAULT_STRATEGY && (level == 6 || level == 0);
                std::vector<WindowPlan> plans = testhost::StandardPlans(input.bytes.size(), all ? 120000 : 0);
                if (!all) plans.resize(2);
                for (const WindowPlan& plan : plans) {
                    SCOPED_TRACE(std::string(input.name) + " level " + std::to_string(level) + " strategy " +
                                 std::to_string(strategy) + " window " + std::to_string(plan.size) + " reset " +
                                 std::to_string(plan.resetAfter));
                    InflateRun run(stream);
                    ASSERT_TRUE(run.opened);
                    testhost::DriveResult r = run.Drive(plan);
                    EXPECT_TRUE(r.allTrue);
                    EXPECT_TRUE(r.resetTrue);
                    EXPECT_TRUE(r.lastPartial);
                    EXPECT_TRUE(r.output == input.bytes);
                }
            }
        }
    }
}

// Matches of many lengths at short distances (overlapping copies) and at
// distances reaching around the window's wrap, hand-coded in one fixed block
// between random literals: byte for byte zlib's output, whatever the windows.
TEST_F(ZipInflate, MatchesOfEveryShapeFollowZlib) {
    std::mt19937 rng(11);
    Bits bits;
    bits.Put(1, 1);  // final
    bits.Put(1, 2);  // fixed codes
    auto literals = [&](unsigned n) {
        for (unsigned i = 0; i < n; ++i) bits.FixedLiteral(rng() & 0xFF);
    };
    auto match = [&](unsigned length, unsigned distance) { bits.FixedMatch(length, distance); };
    literals(33000);
    const unsigned lengths[] = {3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 24, 31, 32, 33, 63, 100, 257, 258};
    for (int round = 0; round < 3; ++round) {
        for (unsigned distance = 1; distance <= 40; ++distance)
            for (unsigned length : lengths) {
                match(length, distance);
                literals(rng() % 3);
            }
        for (unsigned distance : {32700u, 32757u, 32760u, 32763u, 32764u, 32766u, 32767u, 32768u})
            for (unsigned length : lengths) {
                match(length, distance);
                literals(rng() % 5);
            }
    }
    bits.FixedLiteral(256);
    bool complete = false;
    Bytes expected = ZlibInflate(bits.bytes, -15, &complete);
    ASSERT_TRUE(complete);
    for (uint32_t window : {32768u, 65535u, 1000u, 1u}) {
        SCOPED_TRACE(window);
        EXPECT_TRUE(Inflate(bits.bytes, {}, window) == expected);
    }
    WindowPlan random;
    random.size = 0;
    EXPECT_TRUE(InflateRun(bits.bytes).Drive(random).output == expected);
}

TEST_F(ZipInflate, MatchesWrappedRoundTheWindowAtItsEdges) {
    // In the window's second pass, 100 bytes in: a match whose source wraps
    // round the window's end and ends exactly there or one byte past it, or
    // whose target ends exactly at its source's start, one byte into it or
    // runs on 3 bytes behind it, for lengths of every copy shape.
    const uint32_t kWindow = 32768, kAt = 100;
    for (uint32_t length : {3u, 5u, 8u, 16u, 17u, 40u, 258u}) {
        for (uint32_t distance :
             {kAt + length, kAt + length - 1, kWindow - length, kWindow - length + 1, kWindow - 3}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", distance " << distance);
            std::mt19937 rng(length * 65536 + distance);
            Bits bits;
            bits.Put(1, 1);
            bits.Put(1, 2);
            for (uint32_t i = 0; i < kWindow + kAt; ++i) bits.FixedLiteral(rng() & 0xFF);
            bits.FixedMatch(length, distance);
            for (int i = 0; i < 700; ++i) bits.FixedLiteral(rng() & 0xFF);
            bits.FixedLiteral(256);
            bool complete = false;
            Bytes expected = ZlibInflate(bits.bytes, -15, &complete);
            ASSERT_TRUE(complete);
            EXPECT_TRUE(Inflate(bits.bytes) == expected);
        }
    }
}

TEST_F(ZipInflate, AnEndAtAWindowBoundaryAndDecodesAfterTheEnd) {
    // The stream is followed by bytes that make a whole stream from
    // whichever byte a decoder starting over after the end would begin at
    // (0x0A repeated is a fixed-code block of literals "R" from any byte;
    // 02 0C 00 close it and add an empty last block): windows that fill
    // exactly at the end get nothing more than windows that do not.
    Bytes data = testhost::RealSample(65536);
    Bytes stream = Deflate(data, 6);
    stream.insert(stream.end(), 300, 0x0A);
    stream.insert(stream.end(), {0x02, 0x0C, 0x00});
    for (u32 size : {32768u, 4096u, 1u, 5000u}) {
        InflateRun run(stream);
        Bytes window(size);
        u64 position = 0;
        const u32 full = 65536 / size;
        for (u32 i = 0; i < full + 3; ++i) {
            OutputBuffer out(window.data(), position, position, static_cast<u16>(size), ~0ull >> 1);
            EXPECT_TRUE(run.decoder.Decode(&out));
            const u32 expected = i < full ? size : i == full ? 65536 % size : 0;
            ASSERT_EQ(out.filled, expected) << size << " " << i;
            ASSERT_EQ(memcmp(window.data(), data.data() + position, expected), 0) << size << " " << i;
            position += out.filled;
        }
    }
    // No decoder: false.
    CZIPDecode_inflate unopened;
    Bytes window(100);
    OutputBuffer out(window.data(), 0, 0, 100, 100);
    EXPECT_FALSE(unopened.Decode(&out));
    EXPECT_FALSE(unopened.SetOption(4));
}

TEST_F(ZipInflate, ZipMembersOfTheCorpusAndOfZipAnd7zz) {
    std::vector<std::string> paths;
    if (testhost::FixturesPresent()) {
        for (const char* name : {"zip/Zip.deflate.zip", "zip/Zip.deflate64.zip", "zip/clam.d64.zip", "zip/clam.zip",
                                 "zip/corkami_deflate64.zip", "zip/test_read_format_zip_high_compression.zip",
                                 "zip/linux-7z.zip", "zip/windows-7zip.zip", "zip/Zip.deflate.dd.zip",
                                 "zip/raw_deflate64_index_out_of_bounds.zip", "zip/zip-ada_many_formats.zip"})
            paths.push_back(testhost::FixturePath(name));
    }
    // Inputs over 64 KB with repeats farther back than 32 KB, as 7zz writes
    // them in Deflate64, and as zip -9 writes them in deflate.
    testhost::TempDir temp("inflate");
    const std::string& dir = temp.Path();
    ASSERT_FALSE(dir.empty());
    std::vector<testhost::SyntheticInput> inputs = testhost::SyntheticInputs();
    Bytes real = testhost::RealSample(200000);
    for (const auto& input : {inputs[5].bytes, real}) {
        static int n = 0;
        std::string file = dir + "/in" + std::to_string(n++) + ".bin";
        FILE* f = fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
    }
    bool tools = testhost::RunCommand("cd '" + dir + "' && 7zz a -tzip -mm=Deflate64 -mx=9 d64.zip in0.bin in1.bin >/dev/null") &&
                 testhost::RunCommand("cd '" + dir + "' && zip -q -9 d.zip in0.bin in1.bin");
    ASSERT_TRUE(tools);
    paths.push_back(dir + "/d64.zip");
    paths.push_back(dir + "/d.zip");
    int decoded = 0, deflate64 = 0;
    std::vector<std::vector<testhost::ZipMember>> cut;
    std::vector<bool> ok;
    testhost::CutZipMembers(paths, &cut, &ok);
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string& path = paths[k];
        for (const auto& m : cut[k]) {
            if (m.method != 8 && m.method != 9) continue;
            if (m.flags & 1) continue;  // encrypted
            SCOPED_TRACE(path + ":" + m.name);
            std::vector<u32> options;
            if (m.method == 9) options.push_back(INFLATE_DEFLATE64);
            for (uint32_t window : {32768u, 0u}) {
                InflateRun run(m.raw, options);
                WindowPlan plan;
                plan.size = window;
                Bytes out = run.Drive(plan).output;
                if (path.find("index_out_of_bounds") != std::string::npos) continue;  // broken on purpose
                EXPECT_EQ(out.size(), m.size);
                EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), m.crc);
            }
            ++decoded;
            if (m.method == 9) ++deflate64;
        }
    }
    EXPECT_GE(deflate64, 2);
    EXPECT_GE(decoded, 4);
    // The generated members against 7zz's own extraction.
    std::vector<testhost::ZipMember> members = cut[paths.size() - 2];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].method, 9u);
    EXPECT_TRUE(Inflate(members[1].raw, {INFLATE_DEFLATE64}) == real);
    EXPECT_TRUE(Inflate(members[0].raw, {INFLATE_DEFLATE64}) == inputs[5].bytes);
    ASSERT_TRUE(testhost::RunCommand("cd '" + dir + "' && 7zz e -so d64.zip in1.bin > out7z.bin 2>/dev/null"));
    std::vector<unsigned char> extracted;
    ASSERT_TRUE(testhost::ReadWholeFile(dir + "/out7z.bin", &extracted));
    EXPECT_TRUE(Bytes(extracted.begin(), extracted.end()) == Inflate(members[1].raw, {INFLATE_DEFLATE64}, 0));
}

TEST_F(ZipInflate, GzipAndZlibWrappedStreamsOfTheCorpus) {
    SKIP_WITHOUT_FIXTURES();
    for (const char* name : {"gzip/clam.tar.gz", "gzip/test_compat_gzip_1.tgz", "gzip/test_read_filter_gzip_recursive.gz"}) {
        std::vector<unsigned char> file;
        ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath(name), &file));
        Bytes gz(file.begin(), file.end());
        // Skip the member header: fixed part, extra field, name, comment, header CRC.
        ASSERT_GE(gz.size(), 18u);
        size_t at = 10;
        uint8_t flags = gz[3];
        if (flags & 4) at += 2 + (gz[10] | (gz[11] << 8));
        if (flags & 8) while (at < gz.size() && gz[at++]) {}
        if (flags & 16) while (at < gz.size() && gz[at++]) {}
        if (flags & 2) at += 2;
        bool complete = false;
        // zlib reads every member; the multi-stream option does not cross
        // member trailers, so compare the first member.
        Bytes peer = ZlibInflate(Bytes(gz.begin() + static_cast<std::ptrdiff_t>(at), gz.end()), -15, &complete);
        Bytes ours = Inflate(Bytes(gz.begin() + static_cast<std::ptrdiff_t>(at), gz.end()), {}, 0);
        EXPECT_TRUE(ours == peer) << name;
        EXPECT_GT(ours.size(), 0u);
    }
    // zlib-wrapped: the two header bytes are skipped.
    Bytes data = testhost::TextSample(50000);
    Bytes wrapped = Deflate(data, 9, Z_DEFAULT_STRATEGY, 15);
    EXPECT_TRUE(Inflate(Bytes(wrapped.begin() + 2, wrapped.end())) == data);
}

TEST_F(ZipInflate, StoredBlocksAndTheLengthTolerance) {
    // A stored block whose NLEN is wrong: 10 bytes.
    Bytes payload = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    Bytes stream = {0x01, 10, 0, 0x12, 0x34};
    stream.insert(stream.end(), payload.begin(), payload.end());
    EXPECT_TRUE(Inflate(stream).empty());
    // With the tolerance the NLEN bytes become the first two data bytes.
    Bytes expected = {0x12, 0x34};
    expected.insert(expected.end(), payload.begin(), payload.end() - 2);
    EXPECT_TRUE(Inflate(stream, {INFLATE_STORED_LENGTH_TOLERANCE}) == expected);
    EXPECT_TRUE(Inflate(stream, {INFLATE_STORED_LENGTH_TOLERANCE}, 1) == expected);
    // A proper stored block, then a stored block cut short: every byte read
    // arrives through the end-of-stream flush.
    Bytes good = {0x00, 3, 0, 0xFC, 0xFF, 'x', 'y', 'z', 0x01, 5, 0, 0xFA, 0xFF, '1', '2'};
    EXPECT_TRUE(Inflate(good) == (Bytes{'x', 'y', 'z', '1', '2'}));
    // A failure at a block's start after 40000 bytes: the end-of-stream flush
    // delivers the last 7232 through as many windows as it takes.
    Bytes payload40 = testhost::RealSample(40000);
    Bytes failing = {0x00, 0x40, 0x9C, 0xBF, 0x63};
    failing.insert(failing.end(), payload40.begin(), payload40.end());
    failing.insert(failing.end(), {0x01, 5, 0, 5, 0});
    for (uint32_t window : {65535u, 32768u, 4096u, 1u, 0u}) EXPECT_TRUE(Inflate(failing, {}, window) == payload40) << window;
    // A stored block of 65535 cut short after 40000 bytes: the bytes past the
    // first window flush arrive whether or not the caller's window filled
    // at that flush (and paused the block).
    Bytes cut = {0x00, 0xFF, 0xFF, 0x00, 0x00};
    cut.insert(cut.end(), payload40.begin(), payload40.end());
    for (uint32_t window : {65535u, 32768u, 16384u, 4096u, 1u, 0u})
        EXPECT_TRUE(Inflate(cut, {}, window) == payload40) << window;
}

// Stored bytes wait in the decoder's window for its flush, as decoded bytes
// do: matches after them that reach back into them, from the nearest byte to
// the farthest, read the right bytes whatever the caller's windows.
TEST_F(ZipInflate, MatchesReachingBackIntoStoredBlocks) {
    std::mt19937 rng(5);
    auto stored = [&](Bits& bits, size_t length) {
        bits.Put(0, 1);
        bits.Put(0, 2);
        bits.Align();
        bits.Put(static_cast<uint32_t>(length), 16);
        bits.Put(static_cast<uint32_t>(~length & 0xFFFF), 16);
        for (size_t i = 0; i < length; ++i) bits.Put(rng() & 0xFF, 8);
    };
    // Fixed-code matches of length 258 (code 285) at distances given with
    // their codes' extra bits; then the end of the stream.
    auto matches = [](Bits& bits, std::vector<unsigned> distances) {
        static const uint16_t distanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                                  33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        bits.Put(1, 1);
        bits.Put(1, 2);
        for (unsigned distance : distances) {
            bits.FixedLiteral(285);
            unsigned d = 29;
            while (distanceBase[d] > distance) --d;
            bits.Code(d, 5);
            bits.Put(distance - distanceBase[d], d < 4 ? 0 : (d - 4) / 2 + 1);
        }
        bits.FixedLiteral(256);
    };
    const std::vector<unsigned> reaches = {32768, 32767, 30000, 20000, 1000, 258, 1};
    struct Case {
        std::vector<size_t> blocks;  // stored block lengths, in order
    };
    const Case cases[] = {{{65535}}, {{65535, 65535}}, {{40000}}, {{32768}}, {{100, 65535, 7}}, {{65535, 1}}};
    for (const Case& c : cases) {
        Bits bits;
        for (size_t length : c.blocks) stored(bits, length);
        matches(bits, reaches);
        bool complete = false;
        const Bytes expected = ZlibInflate(bits.bytes, -15, &complete);
        ASSERT_TRUE(complete);
        for (uint32_t window : {65535u, 32768u, 32767u, 4096u, 1u, 0u}) {
            SCOPED_TRACE(std::to_string(c.blocks.size()) + " blocks, window " + std::to_string(window));
            EXPECT_TRUE(Inflate(bits.bytes, {}, window) == expected);
        }
    }
}

// Long stored runs are read from the input's source without its buffer:
// a source that hands out a few bytes per read, and an input range that ends
// inside a block while the source goes on, give zlib's output of the same
// bytes.
TEST_F(ZipInflate, StoredRunsFromShortReadsAndACutInputRange) {
    const Bytes data = testhost::RealSample(200000);
    const Bytes stream = Deflate(data, 0);
    struct Case {
        u64 pieceLimit;   // the most bytes one read of the source gives (0: no limit)
        size_t rangeCut;  // bytes of the stream left out of the input's range
    };
    for (const Case& c : {Case{100, 0}, Case{5000, 0}, Case{0, 70000}, Case{3000, 1000}, Case{4, 0}}) {
        const Bytes inRange(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(c.rangeCut));
        bool complete = false;
        const Bytes expected = ZlibInflate(inRange, -15, &complete);
        EXPECT_EQ(complete, c.rangeCut == 0);
        for (uint32_t window : {32768u, 65535u, 0u}) {
            SCOPED_TRACE(std::to_string(c.pieceLimit) + " " + std::to_string(c.rangeCut) + " " + std::to_string(window));
            MemoryInput source(stream, c.pieceLimit);
            InputBuffer input(&source, 0, inRange.size());
            CZIPDecode_inflate decoder;
            ASSERT_TRUE(decoder.Open(nullptr, &input, nullptr));
            WindowPlan plan;
            plan.size = window;
            EXPECT_TRUE(DriveDecoder(&decoder, plan).output == expected);
        }
    }
}

// Reads at random offsets, as a member reader makes them: a window that
// starts ahead of the stream gets the bytes at its own offset, whether the
// decoder reaches it inside a stored window or at a window's start, and one
// behind the stream starts it again.
TEST_F(ZipInflate, StoredBytesReadAtRandomOffsets) {
    const Bytes data = testhost::RealSample(400000);
    const Bytes stream = Deflate(data, 0);
    MemoryInput source(stream);
    InputBuffer input(&source, 0, stream.size());
    ZIPInflate inflate(nullptr, &input, nullptr, nullptr, 0, 0, nullptr);
    ASSERT_TRUE(inflate.IsValid());
    std::mt19937 rng(7);
    u16 state = 0;
    u64 position = 0;
    Bytes window(65535);
    for (int read = 0; read < 80; ++read) {
        // Every third read goes on where the last one stopped.
        const u64 offset = read % 3 == 2 ? position : rng() % data.size();
        const u32 length = read % 4 == 0 ? 1000 + rng() % 31768 : 32768 + rng() % 32768;
        if (offset < position) {
            state = 0;
            position = 0;
            ASSERT_TRUE(input.Seek(0));
        }
        OutputBuffer out(window.data(), position, offset, static_cast<u16>(length), data.size());
        inflate.Decode(&state, &out, &position);
        const u64 expected = std::min<u64>(length, data.size() - offset);
        SCOPED_TRACE(std::to_string(read) + ": " + std::to_string(offset) + " + " + std::to_string(length));
        ASSERT_EQ(out.filled, expected);
        ASSERT_EQ(memcmp(window.data(), data.data() + offset, expected), 0);
    }
}

// Stored bytes wait for their window's flush wherever they are read to, and
// a failure after them (in a Huffman block's codes, at a block's start or
// inside a stored block) delivers them with every byte decoded before it, as
// zlib does; a stop at a stored window's flush delivers the windows before
// it.
TEST_F(ZipInflate, StoredBytesBeforeAFailureLaterInTheirWindow) {
    std::mt19937 rng(11);
    auto stored = [&](Bits& bits, size_t length, size_t written, bool badNlen) {
        bits.Put(0, 1);
        bits.Put(0, 2);
        bits.Align();
        bits.Put(static_cast<uint32_t>(length), 16);
        bits.Put(static_cast<uint32_t>(~length & 0xFFFF) ^ (badNlen ? 1u : 0u), 16);
        for (size_t i = 0; i < written; ++i) bits.Put(rng() & 0xFF, 8);
    };
    enum Tail { kHuffmanFails, kBadStoredLength, kStoredCut };
    struct Case {
        std::vector<size_t> blocks;  // stored block lengths, in order
        Tail tail;
    };
    const Case cases[] = {{{40000, 30000}, kHuffmanFails}, {{40000, 30000}, kBadStoredLength},
                          {{40000, 30000}, kStoredCut},    {{100, 32668, 5000}, kHuffmanFails},
                          {{32768}, kHuffmanFails},         {{65535, 1}, kStoredCut}};
    for (const Case& c : cases) {
        Bits bits;
        for (size_t length : c.blocks) stored(bits, length, length, false);
        if (c.tail == kHuffmanFails) {
            // A fixed block: a literal, then distance code 30, which deflate
            // does not have.
            bits.Put(1, 1);
            bits.Put(1, 2);
            bits.FixedLiteral('Z');
            bits.FixedLiteral(257);
            bits.Code(30, 5);
            bits.Put(0, 16);
        } else {
            stored(bits, 30000, c.tail == kStoredCut ? 10000 : 0, c.tail == kBadStoredLength);
        }
        bool complete = false;
        Bytes expected = ZlibInflate(bits.bytes, -15, &complete);
        ASSERT_FALSE(complete);
        if (c.tail == kHuffmanFails) {
            ASSERT_EQ(expected.back(), 'Z');
        }
        for (uint32_t window : {65535u, 32768u, 32767u, 4096u, 1u, 0u}) {
            SCOPED_TRACE(std::to_string(c.blocks.size()) + " blocks, tail " + std::to_string(c.tail) + ", window " +
                         std::to_string(window));
            EXPECT_TRUE(Inflate(bits.bytes, {}, window) == expected);
        }
    }
    const Bytes data = testhost::RealSample(600000);
    const Bytes stream = Deflate(data, 0);
    for (uint32_t window : {65535u, 32768u}) {
        testhost::TestScanMonitor monitor;
        monitor.StopAfter(window == 65535u ? 5 : 9);
        InflateRun run(stream, {}, nullptr, &monitor);
        WindowPlan plan;
        plan.size = window;
        const Bytes output = run.Drive(plan).output;
        EXPECT_EQ(output.size(), 9u * 32768) << window;
        EXPECT_TRUE(std::equal(output.begin(), output.end(), data.begin())) << window;
    }
}

// A decoder keeps the decode loop it was made with: switching the 32-bit loop
// on (or off) in the middle of a stream, while the decoder is paused inside a
// block with its bit buffer filled by the other loop, changes nothing.
TEST_F(ZipInflate, TheDecodeLoopIsChosenWhenTheDecoderIsMade) {
    const Bytes data = testhost::RealSample(1u << 20);
    const Bytes stream = Deflate(data, 6);
    WindowPlan plan;
    plan.sizes = [](uint32_t window) {
        if (window == 5) InflateUseNarrowLoop(!kNarrowLoop);
        return 4096u;
    };
    InflateRun run(stream);
    ASSERT_TRUE(run.opened);
    const Bytes output = run.Drive(plan).output;
    InflateUseNarrowLoop(kNarrowLoop);
    EXPECT_TRUE(output == data);
}

TEST_F(ZipInflate, AnEmptyDistanceCodeBesideLengthCodesThatAreNotUsed) {
    // A dynamic block (found by fuzzing) whose literal/length code gives
    // length 257 a code while every distance length is 0, and which uses no
    // length: it decodes as zlib decodes it.
    const Bytes stream = {
        0x0D, 0xCC, 0x41, 0x0A, 0x80, 0x20, 0x10, 0x46, 0xE1, 0xDF, 0xA4, 0x73, 0x34, 0x2B, 0x4F, 0xD0,
        0xBE, 0x40, 0xA8, 0x83, 0xE4, 0xA4, 0x11, 0x69, 0xD4, 0x14, 0x74, 0x11, 0x4F, 0xD7, 0x5D, 0xCA,
        0xD5, 0x16, 0x24, 0x43, 0x7F, 0xA6, 0x47, 0xFD, 0x02, 0x4A, 0xC1, 0x56, 0xC0, 0xD7, 0xE9, 0x01,
        0x40, 0x6E, 0x01, 0x1B, 0x78, 0x5A, 0xE9, 0x8A, 0x8E, 0xE7, 0x25, 0xB2, 0x23, 0xCF, 0x72, 0xD2,
        0x94, 0xE2, 0xCD, 0x87, 0x14, 0x4A, 0x22, 0x09, 0x4C, 0xBC, 0xED, 0xF2, 0xD0, 0x29, 0xC7, 0x12,
        0x3D, 0x4C, 0x56, 0xD0, 0x26, 0xEB, 0x72, 0xD0, 0xA3, 0x41, 0x5F, 0xFA, 0x03, 0xD5, 0xFA, 0x19, 0x47};
    bool complete = false;
    const Bytes peer = ZlibInflate(stream, -15, &complete);
    ASSERT_TRUE(complete);
    ASSERT_EQ(peer.size(), 9u);
    for (uint32_t window : {65535u, 4096u, 1u}) EXPECT_EQ(Inflate(stream, {}, window), peer) << window;
}

TEST_F(ZipInflate, VariantCodesAndOptions) {
    // Fixed block: literal 'A', length code 285 with distance code 0 (1).
    auto build = [](bool deflate64, unsigned distanceCode, uint32_t extraLength, unsigned distanceExtraBits) {
        Bits b;
        b.Put(1, 1);
        b.Put(1, 2);
        b.FixedLiteral('A');
        b.FixedLiteral(285);
        if (deflate64) b.Put(extraLength, 16);
        b.Code(distanceCode, 5);
        b.Put(0, distanceExtraBits);
        b.FixedLiteral(256);
        return b.bytes;
    };
    Bytes plain = Inflate(build(false, 0, 0, 0));
    EXPECT_EQ(plain.size(), 259u);
    EXPECT_EQ(plain, Bytes(259, 'A'));
    Bytes wide = Inflate(build(true, 0, 1000, 0), {INFLATE_DEFLATE64});
    EXPECT_EQ(wide, Bytes(1 + 3 + 1000, 'A'));
    Bytes widest = Inflate(build(true, 0, 65535, 0), {INFLATE_DEFLATE64}, 0);
    EXPECT_EQ(widest, Bytes(1 + 65538, 'A'));
    // Distance codes 30 and 31: invalid in deflate, 14 extra bits in Deflate64
    // (the window starts zeroed, so a far copy reads zeros).
    EXPECT_EQ(Inflate(build(false, 30, 0, 14)), Bytes(1, 'A'));
    EXPECT_EQ(Inflate(build(false, 31, 0, 14)), Bytes(1, 'A'));
    Bytes far = Inflate(build(true, 30, 0, 14), {INFLATE_DEFLATE64});
    ASSERT_EQ(far.size(), 4u);
    EXPECT_EQ(far[0], 'A');
    EXPECT_EQ(far[1], 0);

    // HDIST of 31 or 32 distance codes: only Deflate64 reads them.
    Bytes data = testhost::TextSample(20000);
    Bytes stream = Deflate(data, 9);
    ASSERT_EQ((stream[0] >> 1) & 3, 2);  // a dynamic block
    for (uint32_t hdist : {30u, 31u}) {
        Bits b;
        b.Put(1, 1);
        b.Put(2, 2);
        b.Put(0, 5);      // 257 literal codes
        b.Put(hdist, 5);  // 31 or 32 distance codes
        b.Put(0, 4);
        for (int i = 0; i < 10; ++i) b.Put(0, 8);
        EXPECT_TRUE(Inflate(b.bytes).empty());
    }

    // Exchanged block types: the dynamic block's type written as 1.
    Bytes exchanged = stream;
    exchanged[0] = static_cast<uint8_t>((exchanged[0] & ~6) | 2);
    EXPECT_FALSE(Inflate(exchanged) == data);
    EXPECT_TRUE(Inflate(exchanged, {INFLATE_EXCHANGE_BLOCK_TYPES}) == data);

    // Multi-stream: two streams back to back.
    Bytes second = testhost::RealSample(40000);
    Bytes both = stream;
    Bytes tail = Deflate(second, 1);
    both.insert(both.end(), tail.begin(), tail.end());
    Bytes joined = data;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_TRUE(Inflate(both) == data);
    EXPECT_TRUE(Inflate(both, {INFLATE_MULTI_STREAM}) == joined);
    EXPECT_TRUE(Inflate(both, {INFLATE_MULTI_STREAM}, 1000) == joined);
}

TEST_F(ZipInflate, LongFixedBlocksOfLiteralsAndMatchesOfEveryReach) {
    // Long fixed blocks, so most codes are decoded away from the input's and
    // the window's ends: runs of literals between matches of every length
    // (Deflate64's code 285 with all 16 extra bits among them) and of
    // distances from 1 to the variant's farthest, which read zeros before
    // the start. The expected bytes follow the format's definition.
    const unsigned kDistanceCodes[] = {0, 3, 4, 9, 16, 25, 29, 30, 31};
    const uint32_t kDistanceBase[] = {1, 4, 5, 25, 257, 6145, 24577, 32769, 49153};
    const unsigned kDistanceExtra[] = {0, 0, 1, 3, 7, 11, 13, 14, 14};
    for (bool deflate64 : {false, true}) {
        std::mt19937 random(deflate64 ? 64 : 32);
        Bits b;
        Bytes expected;
        b.Put(1, 1);
        b.Put(1, 2);
        while (expected.size() < 400000) {
            for (uint32_t n = random() % 40; n > 0; --n) {
                unsigned value = random() % 4 ? 'a' + random() % 8 : random() % 256;
                b.FixedLiteral(value);
                expected.push_back(static_cast<uint8_t>(value));
            }
            uint32_t length;
            if (random() % 3 == 0) {
                b.FixedLiteral(285);
                length = deflate64 ? 3 : 258;
                if (deflate64) {
                    uint32_t extra = random() % 4 ? random() % 300 : random() % 65536;
                    b.Put(extra, 16);
                    length += extra;
                }
            } else {
                length = 3 + random() % 8;  // codes 257-264, no extra bits
                b.FixedLiteral(254 + length);
            }
            size_t pick = random() % (deflate64 ? 9 : 7);
            uint32_t extra = kDistanceExtra[pick] ? random() % (1u << kDistanceExtra[pick]) : 0;
            b.Code(kDistanceCodes[pick], 5);
            b.Put(extra, kDistanceExtra[pick]);
            uint32_t distance = kDistanceBase[pick] + extra;
            for (uint32_t k = 0; k < length; ++k) {
                size_t at = expected.size();
                expected.push_back(at >= distance ? expected[at - distance] : 0);
            }
        }
        b.FixedLiteral(256);
        std::vector<u32> options;
        if (deflate64) options.push_back(INFLATE_DEFLATE64);
        for (uint32_t window : {32768u, 65535u, 1000u, 7u}) {
            SCOPED_TRACE(testing::Message() << "deflate64 " << deflate64 << ", window " << window);
            Bytes out = Inflate(b.bytes, options, window);
            ASSERT_EQ(out.size(), expected.size());
            EXPECT_TRUE(out == expected);
        }
    }
}

TEST_F(ZipInflate, ARestartedDamagedStreamReadsAsTheFirstTime) {
    // A damaged stream: its first code copies 3 bytes from before its start,
    // then 'B' runs on past the whole window (32 or 64 KB), so the first run
    // leaves the window full of 'B's. The restart reads zeros there again.
    Bits b;
    b.Put(1, 1);
    b.Put(1, 2);
    b.FixedLiteral(257);  // length 3
    b.Code(0, 5);         // distance 1
    b.FixedLiteral('B');
    for (int i = 0; i < 700; ++i) {
        b.FixedLiteral(280);  // length 115
        b.Put(0, 4);
        b.Code(0, 5);
    }
    b.FixedLiteral(256);
    Bytes expected(3, 0);
    expected.resize(3 + 1 + 700 * 115, 'B');
    for (bool deflate64 : {false, true}) {
        SCOPED_TRACE(deflate64 ? "deflate64" : "deflate");
        std::vector<u32> options;
        if (deflate64) options.push_back(INFLATE_DEFLATE64);
        InflateRun once(b.bytes, options);
        EXPECT_TRUE(once.Drive().output == expected);
        for (size_t resetAfter : {1u, 3u, 4u}) {
            InflateRun run(b.bytes, options);
            WindowPlan plan;
            plan.resetAfter = resetAfter;
            testhost::DriveResult r = run.Drive(plan);
            EXPECT_TRUE(r.resetTrue);
            EXPECT_TRUE(r.output == expected) << resetAfter;
        }
    }
}

// One decoder, streams one after another (as a reader of many gzip members
// runs them): a stream whose distances reach before its start reads zeros
// wherever the stream before it wrote, a short stream of literals or a
// stored block flushed straight into the caller's window.
TEST_F(ZipInflate, AStreamAfterAnotherOnOneDecoderReadsZerosBeforeItsStart) {
    // 10 literals, then matches that reach window positions 50 and 10000.
    Bits reach;
    reach.Put(1, 1);
    reach.Put(1, 2);
    for (int i = 0; i < 10; ++i) reach.FixedLiteral('A');
    reach.FixedMatch(20, 32768 + 10 - 50);
    reach.FixedMatch(20, 32768 + 30 - 10000);
    reach.FixedLiteral(256);
    Bytes expected(10, 'A');
    expected.resize(50, 0);

    Bits literals;
    literals.Put(1, 1);
    literals.Put(1, 2);
    for (int i = 0; i < 100; ++i) literals.FixedLiteral('B');
    literals.FixedLiteral(256);
    Bytes stored = {0x01, 0x40, 0x9C, 0xBF, 0x63};  // 40000 bytes
    stored.resize(stored.size() + 40000, 'S');
    for (const Bytes& first : {literals.bytes, stored}) {
        Bytes both = first;
        both.insert(both.end(), reach.bytes.begin(), reach.bytes.end());
        MemoryInput source(both);
        InputBuffer input(&source, 0, both.size());
        ZIPInflate inflate(nullptr, &input, nullptr, nullptr, 0, 0, nullptr);
        ASSERT_TRUE(inflate.IsValid());
        Bytes window(65535);
        const auto run = [&]() {
            Bytes out;
            u16 state = 0;
            u32 position = 0;
            for (int guard = 0; guard < 100; ++guard) {
                OutputBuffer buffer(window.data(), position, position, 65535, ~0ull);
                inflate.Decode32(&state, &buffer, &position);
                out.insert(out.end(), window.begin(), window.begin() + buffer.filled);
                if (buffer.filled < 65535) break;
            }
            return out;
        };
        const Bytes once = run();
        EXPECT_EQ(once.size(), first == stored ? 40000u : 100u);
        ASSERT_TRUE(input.Seek(first.size()));
        EXPECT_TRUE(run() == expected) << once.size();
    }
}

// A damaged stream gives what zlib's inflate gives before its fault, however
// the windows fall: cut anywhere (in a code, between blocks, in a block's
// header), or with a bit flipped. zlib refuses a distance reaching before the
// stream's start where this decoder reads zeros there: then zlib's output is
// where ours starts.
TEST_F(ZipInflate, DamagedStreamsDeliverWhatZlibDeliversBeforeTheFault) {
    Bytes data = testhost::RealSample(150000);
    Bytes stream = Deflate(data, 6);
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 6) {
        Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        bool complete = false;
        const Bytes peer = ZlibInflate(truncated, -15, &complete);
        for (uint32_t window : {32768u, 0u, 1u}) {
            if (window == 1 && cut % 7 != 0) continue;
            ASSERT_TRUE(Inflate(truncated, {}, window) == peer) << cut << " window " << window;
        }
    }
    std::mt19937 random(3);
    Bytes small = Deflate(testhost::TextSample(30000), 9);
    int reachedBack = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Bytes broken = small;
        size_t bit = random() % (broken.size() * 8);
        broken[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        std::string fault;
        Bytes peer = ZlibInflate(broken, -15, nullptr, 1u << 20, &fault);
        Bytes ours = Inflate(broken, {}, trial % 2 ? 0 : 32768);
        if (fault == "invalid distance too far back") {
            ++reachedBack;
            EXPECT_GT(ours.size(), peer.size()) << bit;
            EXPECT_TRUE(std::equal(peer.begin(), peer.end(), ours.begin())) << bit;
        } else {
            EXPECT_TRUE(ours == peer) << bit << " " << fault;
        }
    }
    EXPECT_GT(reachedBack, 0);
}

// The adaptor tells a stream that stopped at a fault from one that ended:
// where zlib ends the stream, it ended; where zlib meets a fault, it failed
// (but for distances before the stream's start, which it reads as zeros).
// A dynamic block with no end-of-block code, which zlib refuses at its
// header, gives its literals and fails at the input's end. A stop request
// is no fault of the stream's.
TEST_F(ZipInflate, AStreamThatFailsIsToldFromOneThatEnds) {
    const auto failed = [](const Bytes& stream, uint32_t window, Bytes* output = nullptr) {
        InflateRun run(stream);
        WindowPlan plan;
        plan.size = window;
        Bytes out = run.Drive(plan).output;
        if (output) *output = out;
        return run.decoder.StreamFailed();
    };
    Bytes data = testhost::TextSample(60000);
    Bytes stream = Deflate(data, 6);
    for (size_t cut = 0; cut <= stream.size(); cut += 1 + cut / 4) {
        Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        bool complete = false;
        ZlibInflate(truncated, -15, &complete);
        for (uint32_t window : {32768u, 0u})
            EXPECT_EQ(failed(truncated, window), !complete) << cut << " window " << window;
    }
    Bytes trailed = stream;
    trailed.insert(trailed.end(), {0x07, 0xFF, 0xFF});
    EXPECT_FALSE(failed(trailed, 32768)) << "bytes after the last block";
    std::mt19937 random(5);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes broken = stream;
        size_t bit = random() % (broken.size() * 8);
        broken[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        bool complete = false;
        std::string fault;
        ZlibInflate(broken, -15, &complete, 1u << 20, &fault);
        if (fault == "invalid distance too far back") continue;
        EXPECT_EQ(failed(broken, trial % 2 ? 0 : 32768), !complete) << bit << " " << fault;
    }
    // 257 literal/length codes (literals of 8 bits, none for 256), one
    // distance code of no length, from a code-length code of 0 and 8.
    Bits b;
    b.Put(1, 1);
    b.Put(2, 2);
    b.Put(0, 5);
    b.Put(0, 5);
    b.Put(1, 4);
    for (unsigned symbol : {16u, 17u, 18u, 0u, 8u}) b.Put(symbol == 0 || symbol == 8 ? 1 : 0, 3);
    for (int i = 0; i < 256; ++i) b.Code(1, 1);
    b.Code(0, 1);
    b.Code(0, 1);
    const Bytes text = testhost::TextSample(3000);
    for (uint8_t c : text) b.Code(c, 8);
    std::string fault;
    bool complete = true;
    EXPECT_TRUE(ZlibInflate(b.bytes, -15, &complete, 1u << 20, &fault).empty());
    EXPECT_EQ(fault, "invalid code -- missing end-of-block");
    for (uint32_t window : {32768u, 0u, 1u}) {
        Bytes out;
        EXPECT_TRUE(failed(b.bytes, window, &out)) << window;
        EXPECT_TRUE(out == text) << window;
    }
    {
        testhost::TestScanMonitor monitor;
        InflateRun run(Deflate(testhost::RealSample(400000), 6), {}, nullptr, &monitor);
        monitor.StopAfter(9);
        EXPECT_LT(run.Drive().output.size(), 400000u);
        EXPECT_FALSE(run.decoder.StreamFailed());
    }
    // A reset and the same stream again: the fault is learned again.
    InflateRun run(b.bytes);
    run.Drive();
    EXPECT_TRUE(run.decoder.StreamFailed());
    InflateRun whole(stream);
    EXPECT_TRUE(whole.Drive().output == data);
    EXPECT_FALSE(whole.decoder.StreamFailed());
}

TEST_F(ZipInflate, StopRequestsAndTicks) {
    Bytes data = testhost::RealSample(400000);
    Bytes stream = Deflate(data, 6);
    // A stop at the entry test: nothing at all.
    {
        testhost::TestScanMonitor monitor;
        monitor.StopAfter(0);
        InflateRun run(stream, {}, nullptr, &monitor);
        testhost::DriveResult r = run.Drive();
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(r.windows, 1u);
    }
    // A periodic test after ten Huffman flushes: the stream ends there.
    {
        testhost::TestScanMonitor monitor;
        InflateRun run(stream, {}, nullptr, &monitor);
        monitor.StopAfter(9);  // 9 quick tests (one per window) pass, then every test stops
        WindowPlan plan;
        testhost::DriveResult r = run.Drive(plan);
        EXPECT_LT(r.output.size(), data.size());
        EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), data.begin()));
        EXPECT_GE(monitor.QuickTests(), 9u);
    }
    // Ticks: 48 for each full window inside Huffman blocks, 49 at the end.
    testhost::RecordingCallback recorder;
    CCallBack filtered(recorder.UserData(), &testhost::RecordingCallback::Filtered, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &filtered, nullptr, nullptr, nullptr};
    InflateRun run(stream, {}, &context);
    EXPECT_TRUE(run.Drive().output == data);
    int huffman = 0, stored = 0;
    for (const auto& e : recorder.Events()) {
        EXPECT_EQ(e.event, EVENT_DECODER_TICK);
        if (e.value == TICK_INFLATE_HUFFMAN_FLUSH) ++huffman;
        if (e.value == TICK_INFLATE_STORED_FLUSH) ++stored;
    }
    EXPECT_EQ(huffman, static_cast<int>(data.size() / 32768));
    EXPECT_EQ(stored, 1);
}

TEST_F(ZipInflate, DecoderDirectlyWith32BitPositionAndAllocationFailure) {
    Bytes data = testhost::TextSample(100000);
    Bytes stream = Deflate(data, 9);
    MemoryInput source(stream);
    InputBuffer input(&source, 0, stream.size());
    ZIPInflate inflate(nullptr, &input, nullptr, nullptr, 0, 0, nullptr);
    ASSERT_TRUE(inflate.IsValid());
    Bytes out, window(1024);
    u16 state = 0;
    u32 position = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        OutputBuffer buffer(window.data(), position, position, 1024, ~0ull);
        EXPECT_EQ(inflate.Decode32(&state, &buffer, &position), 1024u);
        out.insert(out.end(), window.begin(), window.begin() + buffer.filled);
        if (buffer.filled < 1024) break;
    }
    EXPECT_TRUE(out == data);
    EXPECT_EQ(position, data.size());

    allocator.RefuseAfter(0);
    CZIPDecode_inflate refused;
    EXPECT_FALSE(refused.Open(nullptr, &input, nullptr));
    allocator.RefuseAfter(1);  // the object, not its window
    EXPECT_FALSE(refused.Open(nullptr, &input, nullptr));
    allocator.RefuseAfter(-1);
}

TEST_F(ZipInflate, InstallerDeflateBlockOfTheCorpus) {
    SKIP_WITHOUT_FIXTURES();
    std::vector<unsigned char> file;
    ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath("nsis/nsis_with_zlib.exe"), &file));
    const char kSignature[] = "NullsoftInst";
    auto it = std::search(file.begin(), file.end(), kSignature, kSignature + 12);
    ASSERT_NE(it, file.end());
    size_t header = static_cast<size_t>(it - file.begin()) - 8;
    size_t block = header + 28;
    ASSERT_LT(block + 4, file.size());
    uint32_t length = file[block] | (file[block + 1] << 8) | (file[block + 2] << 16) | (static_cast<uint32_t>(file[block + 3]) << 24);
    ASSERT_TRUE(length & 0x80000000u);
    length &= 0x7FFFFFFF;
    ASSERT_LE(block + 4 + length, file.size());
    Bytes raw(file.begin() + static_cast<std::ptrdiff_t>(block + 4),
              file.begin() + static_cast<std::ptrdiff_t>(block + 4 + length));
    EXPECT_EQ(Inflate(raw, {INFLATE_STORED_LENGTH_TOLERANCE}).size(), 2010u);
}

}  // namespace

}  // namespace zip_inflate_test
