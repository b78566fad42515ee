// The shrink, reduce and implode adaptors as their drivers see them: slot
// order through raw table calls, the progress event of each decoder and
// variant, a stream that ends on a window boundary, decoding after the end,
// and an adaptor that was never opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/decoder.h"
#include "host/cache_host.h"
#include "host/decoders/legacy_zip.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "legacy_bits.h"
#include "host/decoders/legacy_member.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"

namespace zip_decode_legacy_test {

namespace {

using Bytes = std::vector<uint8_t>;

class LegacyAdaptors : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

// A reduce stream with empty follower sets and the given raw bytes.
Bytes ReduceOf(const Bytes& content) {
    testhost::LsbBits bits;
    for (int x = 0; x < 256; ++x) bits.Put(0, 6);
    for (uint8_t b : content) {
        bits.Put(b, 8);
        if (b == 144) bits.Put(0, 8);
    }
    return bits.Bytes();
}

// A shrink stream of 9-bit literal codes.
Bytes ShrinkOf(const Bytes& content) {
    testhost::LsbBits bits;
    for (uint8_t b : content) bits.Put(b, 9);
    return bits.Bytes();
}

TEST_F(LegacyAdaptors, EachDecoderTicksWithItsValueOncePerFlush) {
    testhost::RecordingCallback recorder;
    CCallBack callback(recorder.UserData(), &testhost::RecordingCallback::Filtered, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &callback, nullptr, nullptr, nullptr};
    Bytes content = testhost::PatternBytes(40000, 3);  // two flushes of the 32 KB work window

    struct Case {
        uint32_t method;
        uint32_t flags;
        Bytes stream;
        u32 tick;
    };
    const Case cases[] = {
        {6, 6, testhost::Implode(content, 6), TICK_IMPLODE_LITERAL_8K},
        {6, 4, testhost::Implode(content, 4), TICK_IMPLODE_LITERAL_4K},
        {6, 2, testhost::Implode(content, 2), TICK_IMPLODE_PLAIN_8K},
        {6, 0, testhost::Implode(content, 0), TICK_IMPLODE_PLAIN_4K},
        {5, 0, ReduceOf(content), TICK_REDUCE_FLUSH},
        {1, 0, ShrinkOf(content), TICK_SHRINK_FLUSH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        recorder.Clear();
        testhost::LegacyMember member(c.method, c.flags, c.stream, &context);
        // Small windows: the decoder pauses inside its flushes many times,
        // yet ticks once per flush.
        EXPECT_TRUE(testhost::DrainDecoder(member.Decoder(), content.size(), 4000) == content);
        ASSERT_EQ(recorder.Events().size(), 2u);
        for (const auto& event : recorder.Events()) {
            EXPECT_EQ(event.event, EVENT_DECODER_TICK);
            EXPECT_EQ(event.value, c.tick);
        }
    }
}

TEST_F(LegacyAdaptors, SlotsEndOnAWindowBoundaryAndAfterTheEnd) {
    Bytes content = testhost::PatternBytes(3 * 700, 9);
    const Bytes streams[] = {testhost::Implode(content, 2), ReduceOf(content), ShrinkOf(content)};
    const uint32_t methods[] = {6, 3, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(methods[i]);
        testhost::LegacyMember member(methods[i], 2, streams[i]);
        IDecoder* decoder = member.Decoder();
        uint8_t bytes[700];
        uint64_t at = 0;
        for (int w = 0; w < 3; ++w) {
            OutputBuffer window(bytes, at, at, sizeof(bytes), content.size());
            EXPECT_TRUE(testhost::RawCall<bool>(decoder, DECODER_SLOT_DECODE, &window));
            ASSERT_EQ(window.filled, 700u);
            EXPECT_TRUE(std::equal(bytes, bytes + 700, content.begin() + static_cast<std::ptrdiff_t>(at)));
            at += 700;
        }
        // The stream ended exactly at the boundary: nothing more, still true,
        // and again after the end.
        for (int again = 0; again < 2; ++again) {
            OutputBuffer window(bytes, at, at, sizeof(bytes), content.size());
            EXPECT_TRUE(testhost::RawCall<bool>(decoder, DECODER_SLOT_DECODE, &window));
            EXPECT_EQ(window.filled, 0u);
        }
        // Reset through its slot: the first window again.
        EXPECT_TRUE(testhost::RawCall<bool>(decoder, DECODER_SLOT_RESET));
        OutputBuffer window(bytes, 0, 0, sizeof(bytes), content.size());
        EXPECT_TRUE(decoder->Decode(&window));
        EXPECT_TRUE(std::equal(bytes, bytes + 700, content.begin()));
    }
}

// A restarted decoder reads its stream as the first read did, damaged or
// not, wherever the restart falls: nothing left over from an earlier pass
// may show in the output.
TEST_F(LegacyAdaptors, RestartsReadAsTheFirstRead) {
    Bytes content = testhost::PatternBytes(30000, 5);
    // Shrink: the first code names a free slot (taken as its low byte), the
    // next one the slot this step defines; its chain ends in slot 300 while
    // it is still free. Literals then define 258..300, slot 300 last.
    testhost::LsbBits shrink;
    shrink.Put(300, 9).Put(257, 9);
    for (int i = 0; i < 60; ++i) shrink.Put('A' + i % 7, 9);
    // Reduce and implode: sound streams with bytes damaged in the middle.
    Bytes reduce = ReduceOf(content);
    for (size_t i = reduce.size() / 2; i < reduce.size() / 2 + 40; ++i) reduce[i] ^= 0x5A;
    Bytes reduceSets = testhost::PatternBytes(20000, 11);  // random follower sets and codes
    Bytes implode = testhost::Implode(content, 6);
    for (size_t i = implode.size() / 2; i < implode.size() / 2 + 40; ++i) implode[i] ^= 0xA5;
    Bytes implode4K = testhost::Implode(content, 0);
    implode4K.resize(implode4K.size() * 2 / 3);
    struct Case {
        uint32_t method;
        uint32_t flags;
        Bytes stream;
    };
    const Case cases[] = {
        {1, 0, shrink.Bytes()},  {1, 0, ShrinkOf(content)}, {2, 0, reduceSets}, {4, 0, reduce},
        {5, 0, reduceSets},      {6, 6, implode},           {6, 0, implode4K},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        testhost::LegacyMember member(c.method, c.flags, c.stream);
        IDecoder* decoder = member.Decoder();
        Bytes whole = testhost::DrainDecoder(decoder, 0x7FFFFFFF, 32768);
        ASSERT_FALSE(whole.empty());
        // The same decoder again, with a restart after 1, 2, 9 or 150 windows
        // of 97 bytes (past the end for the short ones).
        for (size_t windows : {1, 2, 9, 150}) {
            SCOPED_TRACE(windows);
            ASSERT_TRUE(decoder->Reset());
            testhost::WindowPlan plan;
            plan.size = 97;
            plan.resetAfter = windows;
            plan.limit = 0x7FFFFFFF;
            EXPECT_TRUE(testhost::DriveDecoder(decoder, plan).output == whole);
        }
    }
}

TEST_F(LegacyAdaptors, WithoutADecoderDecodeFailsAndNothingBreaks) {
    uint8_t bytes[16];
    OutputBuffer window(bytes, 0, 0, sizeof(bytes), 16);
    CZIPDecode_explode explode;
    CZIPDecode_reduce reduce;
    CZIPDecode_shrink shrink;
    IDecoder* decoders[] = {&explode, &reduce, &shrink};
    for (IDecoder* decoder : decoders) {
        EXPECT_FALSE(decoder->Decode(&window));
        EXPECT_TRUE(decoder->Reset());
        EXPECT_EQ(window.filled, 0u);
    }
    // No memory for the decoder: Open fails.
    allocator.RefuseAfter(0);
    Bytes none;
    testhost::MemoryInput source(none);
    InputBuffer input(&source, 0, 0);
    EXPECT_FALSE(explode.Open(nullptr, &input, 0));
    EXPECT_FALSE(reduce.Open(nullptr, &input, 2));
    EXPECT_FALSE(shrink.Open(nullptr, &input));
    allocator.RefuseAfter(-1);
}

}  // namespace

}  // namespace zip_decode_legacy_test
