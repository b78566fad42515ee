// The bzip2 decoder: libbz2 as producer and peer in the same process, the
// two headerless forms made by a bit-level rewrite of standard streams, the
// read interface's statuses, resets, truncations and bit flips.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/decoder.h"
#include "host/decoders/bzip2_container.h"
#include "host/decoders/bzip2_headerless.h"
#include "host/decoders/decoder_samples.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"

namespace bzip2_unpack_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::MemoryInput;

// libbz2's output and final result; partial output on an error is kept.
struct PeerResult {
    Bytes output;
    int result;
};
PeerResult PeerDecode(const Bytes& stream, size_t limit = 64u << 20) {
    bz_stream z = {};
    PeerResult r{{}, BZ_OK};
    BZ2_bzDecompressInit(&z, 0, 0);
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
    z.avail_in = static_cast<unsigned int>(stream.size());
    Bytes chunk(1 << 16);
    for (;;) {
        z.next_out = reinterpret_cast<char*>(chunk.data());
        z.avail_out = static_cast<unsigned int>(chunk.size());
        int rc = BZ2_bzDecompress(&z);
        r.output.insert(r.output.end(), chunk.begin(), chunk.end() - z.avail_out);
        if (rc != BZ_OK || r.output.size() > limit) {
            r.result = rc;
            break;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            r.result = BZ_UNEXPECTED_EOF;
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    return r;
}

struct Decoded {
    Bytes output;
    i32 status = 0;
};

class Bzip2Unpack : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};

    void TearDown() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    // Reads the whole stream in pieces of `piece` bytes (0: random 1..70000).
    Decoded DecodeAll(const Bytes& stream, u32 mode, u32 small = 0, i32 piece = 5000, EngineContext* context = nullptr,
                      unsigned seed = 1) {
        Decoded d;
        MemoryInput input(stream);
        BZIP2Unpack unpack(context, mode);
        i32 status = 0;
        BZIP2ReadHandle* handle = unpack.Open(&status, &input, 0, small, nullptr, 0);
        EXPECT_NE(handle, nullptr);
        if (!handle) return d;
        std::mt19937 random(seed);
        Bytes buffer(piece > 70000 ? static_cast<size_t>(piece) : 70000u);
        for (int guard = 0; guard < 100000000; ++guard) {
            i32 length = piece ? piece : static_cast<i32>(random() % 70000 + 1);
            i32 got = unpack.Read(&status, handle, buffer.data(), length);
            d.output.insert(d.output.end(), buffer.begin(), buffer.begin() + got);
            if (status != 0) break;
            EXPECT_EQ(got, length);
        }
        d.status = status;
        unpack.Close(&status, handle);
        EXPECT_EQ(status, 0);
        return d;
    }

    // Flips one random bit of the stream `trials` times: each damaged copy
    // ends as the peer ends it (its bytes where the peer decodes it whole),
    // and `after` gets every damaged copy.
    template <class After>
    void FlipBitsAsThePeer(const Bytes& stream, unsigned seed, int trials, size_t peerLimit, After after) {
        std::mt19937 random(seed);
        for (int trial = 0; trial < trials; ++trial) {
            Bytes broken = stream;
            size_t bit = random() % (broken.size() * 8);
            broken[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
            PeerResult peer = PeerDecode(broken, peerLimit);
            Decoded d = DecodeAll(broken, BZIP2_MODE_STANDARD, trial & 1, 0, nullptr, static_cast<unsigned>(trial));
            if (peer.result == BZ_STREAM_END) {
                EXPECT_EQ(d.status, BZIP2_STREAM_END) << bit;
                EXPECT_TRUE(d.output == peer.output) << bit;
            } else {
                EXPECT_NE(d.status, BZIP2_STREAM_END) << bit;
            }
            after(broken);
        }
    }
};

TEST_F(Bzip2Unpack, StandardStreamsEqualTheInputAtEveryBlockSizeAndPiece) {
    std::vector<testhost::SyntheticInput> inputs = testhost::SyntheticInputs();
    inputs.push_back({"real", testhost::RealSample(300000)});
    for (const auto& input : inputs) {
        for (int blockSize : {1, 9}) {
            Bytes stream = testhost::Bzip2Compress(input.bytes, blockSize);
            for (u32 small : {0u, 1u}) {
                SCOPED_TRACE(std::string(input.name) + " -" + std::to_string(blockSize) + " small " +
                             std::to_string(small));
                // Normal memory in 5000-byte pieces, small memory in random ones.
                Decoded d = DecodeAll(stream, BZIP2_MODE_STANDARD, small, small ? 0 : 5000);
                EXPECT_EQ(d.status, BZIP2_STREAM_END);
                EXPECT_TRUE(d.output == input.bytes);
            }
        }
    }
    // One-byte reads and every block-size digit on a smaller input.
    Bytes text = testhost::TextSample(60000);
    for (int blockSize = 1; blockSize <= 9; ++blockSize) {
        Decoded d = DecodeAll(testhost::Bzip2Compress(text, blockSize), BZIP2_MODE_STANDARD, blockSize & 1,
                              blockSize == 1 ? 1 : 777);
        EXPECT_EQ(d.status, BZIP2_STREAM_END) << blockSize;
        EXPECT_TRUE(d.output == text) << blockSize;
    }
}

// Runs of every length from 1 to 262 between pieces of real bytes, over
// several blocks and ending in a run: the output's groups (single bytes, a
// run of four and its count) fall on block ends and on every edge of the
// caller's room; damaged copies end as the peer's do.
TEST_F(Bzip2Unpack, RunsMeetBlockEndsAndReadEdges) {
    const Bytes filler = testhost::RealSample(60 * 5000);
    Bytes data;
    for (u32 i = 0; i < 5000; ++i) {
        data.insert(data.end(), i % 262 + 1, static_cast<u8>('a' + i % 3));
        data.insert(data.end(), filler.begin() + 60 * i, filler.begin() + 60 * (i + 1));
    }
    data.insert(data.end(), 263, 'z');
    const Bytes stream = testhost::Bzip2Compress(data, 1);
    ASSERT_TRUE(PeerDecode(stream).output == data);
    // Pieces one short of, equal to and one past the longest group; random
    // ones (0), also in small memory.
    const struct {
        i32 piece;
        u32 small;
    } reads[] = {{258, 0}, {259, 0}, {260, 0}, {0, 0}, {0, 1}};
    for (const auto& read : reads) {
        SCOPED_TRACE(std::to_string(read.piece) + " small " + std::to_string(read.small));
        Decoded d = DecodeAll(stream, BZIP2_MODE_STANDARD, read.small, read.piece);
        EXPECT_EQ(d.status, BZIP2_STREAM_END);
        EXPECT_TRUE(d.output == data);
    }
    FlipBitsAsThePeer(stream, 5, 16, 4u << 20, [](const Bytes&) {});
}

TEST_F(Bzip2Unpack, HeaderlessFormsDecodeInTheirModes) {
    // Several blocks (of 100000 bytes: any block size fits the headerless
    // forms' size 9), one block, runs, one byte.
    std::vector<Bytes> inputs = {testhost::RealSample(250000), testhost::TextSample(30000), Bytes(5000, 7), Bytes{1}};
    for (const Bytes& data : inputs) {
        Bytes standard = testhost::Bzip2Compress(data, 1);
        Bytes form1, form2;
        ASSERT_TRUE(testhost::RewriteBzip2Headerless(standard, testhost::HeaderlessForm::kWithRandomisedBit, &form1));
        ASSERT_TRUE(testhost::RewriteBzip2Headerless(standard, testhost::HeaderlessForm::kWithoutRandomisedBit, &form2));
        for (i32 piece : {5000, 0}) {
            Decoded one = DecodeAll(form1, BZIP2_MODE_HEADERLESS_RANDOMISED, 0, piece);
            Decoded two = DecodeAll(form2, BZIP2_MODE_HEADERLESS, piece == 0, piece);
            EXPECT_EQ(one.status, BZIP2_STREAM_END);
            EXPECT_EQ(two.status, BZIP2_STREAM_END);
            EXPECT_TRUE(one.output == data);
            EXPECT_TRUE(two.output == data);
        }
        // The wrong mode does not decode the other form to the same bytes.
        Decoded wrong = DecodeAll(form1, BZIP2_MODE_HEADERLESS);
        EXPECT_FALSE(wrong.status == BZIP2_STREAM_END && wrong.output == data && data.size() > 1);
    }
    // A stream made of the end byte alone.
    Decoded empty = DecodeAll(Bytes{0x17}, BZIP2_MODE_HEADERLESS);
    EXPECT_EQ(empty.status, BZIP2_STREAM_END);
    EXPECT_TRUE(empty.output.empty());
}

TEST_F(Bzip2Unpack, RandomisedBlocksFollowThePeer) {
    // Randomised blocks are no longer written by compressors: set the bit on
    // a normal block. libbz2 then undoes a randomisation that never happened
    // and fails the block CRC after delivering the block; without a CRC (mode
    // 1) the whole block decodes to libbz2's bytes.
    // 290000 bytes: the block goes once through the whole distance table.
    Bytes data = testhost::RealSample(290000);
    Bytes standard = testhost::Bzip2Compress(data, 3);
    ASSERT_TRUE(testhost::SetFirstBlockRandomised(&standard));
    PeerResult peer = PeerDecode(standard);
    ASSERT_EQ(peer.result, BZ_DATA_ERROR);
    ASSERT_GT(peer.output.size(), 280000u);
    Bytes form1;
    ASSERT_TRUE(testhost::RewriteBzip2Headerless(standard, testhost::HeaderlessForm::kWithRandomisedBit, &form1));
    for (u32 small : {0u, 1u}) {
        Decoded d = DecodeAll(form1, BZIP2_MODE_HEADERLESS_RANDOMISED, small, 0);
        EXPECT_EQ(d.status, BZIP2_STREAM_END);
        EXPECT_TRUE(d.output == peer.output);
        EXPECT_FALSE(d.output == data);
    }
    Decoded checked = DecodeAll(standard, BZIP2_MODE_STANDARD, 0, 1 << 20);
    EXPECT_EQ(checked.status, BZIP2_DATA_ERROR);
}

TEST_F(Bzip2Unpack, StatusesOfBrokenStreams) {
    Bytes data = testhost::TextSample(60000);
    Bytes good = testhost::Bzip2Compress(data, 3);
    struct Case {
        const char* name;
        Bytes stream;
        u32 mode;
        i32 status;
    };
    std::vector<Case> cases;
    Bytes digitZero = good;
    digitZero[3] = '0';
    cases.push_back({"digit 0", digitZero, 0, BZIP2_DATA_ERROR_MAGIC});
    Bytes badSignature = good;
    badSignature[2] = 'H';
    cases.push_back({"signature", badSignature, 0, BZIP2_DATA_ERROR_MAGIC});
    Bytes badCrc = good;
    badCrc[12] ^= 0x10;
    cases.push_back({"block crc", badCrc, 0, BZIP2_DATA_ERROR});
    Bytes badCombined = good;
    badCombined[badCombined.size() - 2] ^= 0x01;
    cases.push_back({"combined crc", badCombined, 0, BZIP2_DATA_ERROR});
    Bytes badMagic = good;
    badMagic[5] ^= 0x01;
    cases.push_back({"block magic", badMagic, 0, BZIP2_DATA_ERROR});
    cases.push_back({"empty input", Bytes(), 0, BZIP2_UNEXPECTED_EOF});
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 4), 0, BZIP2_UNEXPECTED_EOF});
    cases.push_back({"headerless bad block byte", Bytes{0x32, 0, 0}, 2, BZIP2_DATA_ERROR});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = DecodeAll(c.stream, c.mode, 0, 100000);
        EXPECT_EQ(d.status, c.status);
        // An error read reports none of its bytes.
        EXPECT_TRUE(d.output.empty());
    }
    // A bad block CRC shows at the end of that block's output: the reads
    // before it delivered their bytes.
    Decoded pieces = DecodeAll(badCrc, 0, 0, 1000);
    EXPECT_EQ(pieces.status, BZIP2_DATA_ERROR);
    EXPECT_GT(pieces.output.size(), 0u);
    EXPECT_TRUE(std::equal(pieces.output.begin(), pieces.output.end(), data.begin()));
}

TEST_F(Bzip2Unpack, ReadInterfaceRules) {
    Bytes data = testhost::TextSample(200000);
    Bytes stream = testhost::Bzip2Compress(data, 1);
    MemoryInput input(stream);
    BZIP2Unpack unpack(nullptr, BZIP2_MODE_STANDARD);
    i32 status = 99;
    EXPECT_EQ(unpack.Open(&status, nullptr, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Open(&status, &input, 0, 2, nullptr, 0), nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Open(&status, &input, 0, 0, nullptr, 3), nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Open(&status, &input, 0, 0, stream.data(), 5001), nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Open(&status, &input, 5, 0, nullptr, 0), nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(input.Reads(), 0);

    // Preset bytes come before the input's.
    MemoryInput rest(Bytes(stream.begin() + 100, stream.end()));
    BZIP2ReadHandle* handle = unpack.Open(&status, &rest, 0, 0, stream.data(), 100);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(rest.Reads(), 0);  // Open reads nothing
    Bytes out(data.size() + 10);
    EXPECT_EQ(unpack.Read(&status, handle, nullptr, 5), 0);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), -1), 0);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), 0), 0);
    EXPECT_EQ(status, BZIP2_OK);
    void* unused = nullptr;
    i32 unusedCount = -1;
    unpack.GetUnused(&status, handle, &unused, &unusedCount);
    EXPECT_EQ(status, BZIP2_SEQUENCE_ERROR);

    // Reset in the middle: the output starts again from the first byte.
    i32 got = unpack.Read(&status, handle, out.data(), 150000);
    EXPECT_EQ(got, 150000);
    EXPECT_EQ(status, BZIP2_OK);
    unpack.ResetStream(&status, handle);
    EXPECT_EQ(status, BZIP2_OK);
    rest.Seek(0);
    // Preset bytes are gone after a reset: the handle re-reads the input,
    // which lacks the first 100 bytes, so use a fresh handle over the whole
    // stream to check the restart.
    unpack.Close(&status, handle);

    handle = unpack.Open(&status, &input, 0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), 150000), 150000);
    unpack.ResetStream(&status, handle);
    input.Seek(0);
    got = unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size()));
    EXPECT_EQ(status, BZIP2_STREAM_END);
    ASSERT_EQ(static_cast<size_t>(got), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    unpack.GetUnused(&status, handle, &unused, nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    unpack.GetUnused(&status, handle, &unused, &unusedCount);
    EXPECT_EQ(status, BZIP2_OK);
    EXPECT_EQ(unusedCount, 0);
    // After the end: sequence error.
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), 10), 0);
    EXPECT_EQ(status, BZIP2_SEQUENCE_ERROR);
    unpack.ResetStream(&status, nullptr);
    EXPECT_EQ(status, BZIP2_PARAM_ERROR);
    unpack.Close(&status, handle);
    EXPECT_EQ(status, BZIP2_OK);
    unpack.Close(&status, nullptr);
    EXPECT_EQ(status, BZIP2_OK);
}

TEST_F(Bzip2Unpack, AFailedHandleAnswersSequenceErrorUntilReset) {
    Bytes data = testhost::TextSample(50000);
    Bytes stream = testhost::Bzip2Compress(data, 9);
    Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    MemoryInput input(truncated);
    BZIP2Unpack unpack(nullptr, BZIP2_MODE_STANDARD);
    i32 status = 0;
    BZIP2ReadHandle* handle = unpack.Open(&status, &input, 0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    Bytes out(data.size());
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size())), 0);
    EXPECT_EQ(status, BZIP2_UNEXPECTED_EOF);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), 10), 0);
    EXPECT_EQ(status, BZIP2_SEQUENCE_ERROR);
    unpack.Close(&status, handle);

    // Trailing bytes after the stream end are the unused input.
    Bytes withTail = stream;
    withTail.insert(withTail.end(), {1, 2, 3});
    MemoryInput tail(withTail);
    handle = unpack.Open(&status, &tail, 0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size())), static_cast<i32>(data.size()));
    // The stream ended exactly at the buffer's end: status 0, then 4 with nothing.
    if (status == BZIP2_OK) {
        EXPECT_EQ(unpack.Read(&status, handle, out.data(), 10), 0);
    }
    EXPECT_EQ(status, BZIP2_STREAM_END);
    void* unused = nullptr;
    i32 count = 0;
    unpack.GetUnused(&status, handle, &unused, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(static_cast<u8*>(unused)[2], 3);
    unpack.Close(&status, handle);
}

TEST_F(Bzip2Unpack, SelectorsPastTheListAreReadAndDropped) {
    // A block declaring 20000 selectors (the list holds 18002): the surplus
    // is read and dropped, as libbz2 does. The stream's padding bits move, so
    // the end is found by both decoders from the shifted bits.
    Bytes data = testhost::TextSample(40000);
    Bytes standard = testhost::Bzip2Compress(data, 1);
    Bytes surplus;
    ASSERT_TRUE(testhost::AddSurplusSelectors(standard, 20000, &surplus));
    PeerResult peer = PeerDecode(surplus);
    ASSERT_EQ(peer.result, BZ_STREAM_END);
    ASSERT_TRUE(peer.output == data);
    for (u32 small : {0u, 1u}) {
        Decoded d = DecodeAll(surplus, BZIP2_MODE_STANDARD, small, 0);
        EXPECT_EQ(d.status, BZIP2_STREAM_END);
        EXPECT_TRUE(d.output == data);
    }
}

TEST_F(Bzip2Unpack, ALargerBlockSizeAfterResetGetsLargerBuffers) {
    Bytes small = testhost::TextSample(30000);
    Bytes large = testhost::RealSample(250000);
    Bytes first = testhost::Bzip2Compress(small, 1);
    Bytes second = testhost::Bzip2Compress(large, 3);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    MemoryInput input(both);
    BZIP2Unpack unpack(nullptr, BZIP2_MODE_STANDARD);
    i32 status = 0;
    BZIP2ReadHandle* handle = unpack.Open(&status, &input, 0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    Bytes out(large.size() + 1);
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size())), static_cast<i32>(small.size()));
    EXPECT_EQ(status, BZIP2_STREAM_END);
    unpack.ResetStream(&status, handle);
    input.Seek(first.size());
    EXPECT_EQ(unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size())), static_cast<i32>(large.size()));
    EXPECT_EQ(status, BZIP2_STREAM_END);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), out.begin()));
    unpack.Close(&status, handle);
}

TEST_F(Bzip2Unpack, TruncationsAndBitFlipsEndCleanlyAndMatchThePeer) {
    Bytes data = testhost::RealSample(40000);
    Bytes stream = testhost::Bzip2Compress(data, 1);
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 4) {
        Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        Decoded d = DecodeAll(truncated, BZIP2_MODE_STANDARD, cut & 1, 3000);
        ASSERT_NE(d.status, BZIP2_STREAM_END) << cut;
        ASSERT_LE(d.output.size(), data.size());
        EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), data.begin())) << cut;
    }
    // The headerless reading of the same bytes never crashes either.
    FlipBitsAsThePeer(stream, 11, 150, 2000000,
                      [this](const Bytes& broken) { DecodeAll(broken, BZIP2_MODE_HEADERLESS_RANDOMISED, 0, 0); });
}

TEST_F(Bzip2Unpack, OutputTicksReachOnlyACallbackThatTakesEvent14) {
    Bytes data = testhost::TextSample(20000);
    Bytes stream = testhost::Bzip2Compress(data, 1);
    testhost::RecordingCallback recorder;
    CCallBack filtered(recorder.UserData(), &testhost::RecordingCallback::Filtered, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &filtered, nullptr, nullptr, nullptr};
    Decoded d = DecodeAll(stream, BZIP2_MODE_STANDARD, 0, 4096, &context);
    EXPECT_EQ(d.status, BZIP2_STREAM_END);
    EXPECT_TRUE(d.output == data);
    int ticks = recorder.CountOf(EVENT_DECODER_TICK);
    EXPECT_GE(ticks, static_cast<int>(data.size()));
    for (const auto& e : recorder.Events()) {
        EXPECT_TRUE(e.filtered);
        EXPECT_EQ(e.value, TICK_BZIP2_OUTPUT);
    }
    recorder.Clear();
    CCallBack direct(recorder.UserData(), &testhost::RecordingCallback::Direct, nullptr, nullptr);
    context.callback = &direct;
    d = DecodeAll(stream, BZIP2_MODE_STANDARD, 1, 4096, &context);
    EXPECT_TRUE(d.output == data);
    EXPECT_EQ(recorder.CountOf(EVENT_DECODER_TICK), 0);
}

TEST_F(Bzip2Unpack, AllocationFailuresGiveNoMemory) {
    Bytes data = testhost::TextSample(20000);
    Bytes stream = testhost::Bzip2Compress(data, 2);
    for (long allowed = 0; allowed < 4; ++allowed) {
        MemoryInput input(stream);
        BZIP2Unpack unpack(nullptr, BZIP2_MODE_STANDARD);
        allocator.RefuseAfter(allowed);
        i32 status = 0;
        BZIP2ReadHandle* handle = unpack.Open(&status, &input, 0, allowed & 1, nullptr, 0);
        if (!handle) {
            EXPECT_EQ(status, BZIP2_MEM_ERROR);
            allocator.RefuseAfter(-1);
            continue;
        }
        Bytes out(data.size());
        i32 got = unpack.Read(&status, handle, out.data(), static_cast<i32>(out.size()));
        allocator.RefuseAfter(-1);
        if (allowed < 3 || (allowed == 3 && (allowed & 1))) {
            EXPECT_EQ(status, BZIP2_MEM_ERROR) << allowed;
            EXPECT_EQ(got, 0);
        }
        unpack.Close(&status, handle);
    }
}

}  // namespace

}  // namespace bzip2_unpack_test
