/*
 * Tests the two buffers that stand between a decoder and its data. InputBuffer serves one-byte and
 * two-byte little-endian values from a source, bounded to a window that begins at a given offset,
 * and refills itself as it runs out. OutputBuffer does the reverse: it is offered runs of decoded
 * bytes and copies the part that falls inside a wanted window. A recording source shows when and
 * how much the input side asks for, and patterned bytes expose a wrong position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace decoder_buffers_test {

namespace {

// A byte source over a vector that records the lengths it is asked for and
// can refuse seeks.
class VectorSource : public CInputHandler {
public:
    explicit VectorSource(std::vector<u8> bytes) : data(std::move(bytes)) { size = data.size(); }
    // A refused seek leaves the position alone. A seek past the end is accepted, and the reads
    // after it return 0.
    bool Seek(u64 to) override {
        if (refuseSeek) return false;
        position = to;
        // The end mark is cleared only when there is something left to read at the new position.
        if (position < size) atEnd = 0;
        return true;
    }
    u64 Read(void* dst, u64 length) override {
        // Records the length as requested, before clipping, because the tests check what the
        // buffer asks for.
        asked.push_back(length);
        u64 n = 0;
        if (position < data.size()) n = std::min<u64>(length, data.size() - position);
        // Skipped when nothing is left, since the position may then lie beyond the vector.
        if (n) memcpy(dst, data.data() + position, n);
        position += n;
        if (position >= size) atEnd = 1;
        return n;
    }
    std::vector<u8> data;
    std::vector<u64> asked;
    bool refuseSeek = false;
};

// Gives 3, 10, 17 and so on. Neighbouring bytes differ, so a read that is off by one is caught.
std::vector<u8> Pattern(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 7 + 3);
    return v;
}

class DecoderBuffers : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    // Declared after the allocator, so it is destroyed first and the allocator outlives its
    // installation.
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(DecoderBuffers, LayoutIsFixed) {
#if !defined(SCANCORE_HOST_LAYOUT)
    GTEST_SKIP() << "the 32-bit host layout";
#endif
    InputBuffer in(static_cast<CInputHandler*>(nullptr), 0, 0);
    const u8* base = reinterpret_cast<const u8*>(&in);
    EXPECT_EQ(reinterpret_cast<const u8*>(&in.buffer) - base, 20);
    EXPECT_EQ(reinterpret_cast<const u8*>(&in.exhausted) - base, 8280);
    EXPECT_EQ(sizeof(OutputBuffer), 44u);
}

TEST_F(DecoderBuffers, SeekBounds) {
    VectorSource src(Pattern(1000));
    // The window is [100, 300). Construction already moves the source to its start.
    InputBuffer in(&src, 100, 200);
    EXPECT_EQ(src.position, 100u);
    struct Case { u64 offset; bool ok; } cases[] = {
        {99, false}, {100, true}, {299, true}, {300, false}, {~0ull, false}};
    for (const Case& c : cases) {
        // Marks left by an earlier read: a good seek must clear all three, and a refused one must
        // leave the buffered bytes usable.
        in.fill = 5;
        in.index = 2;
        in.exhausted = 1;
        EXPECT_EQ(in.Seek(c.offset), c.ok) << c.offset;
        if (c.ok) {
            EXPECT_EQ(in.fill, 0u);
            EXPECT_EQ(in.index, 0u);
            EXPECT_EQ(in.exhausted, 0u);
            EXPECT_EQ(src.position, c.offset);
        } else {
            EXPECT_EQ(in.fill, 5u);
        }
    }
    // The distance counts from the window start, not from the current position: 0 lands on 100,
    // and 200 is already outside.
    EXPECT_TRUE(in.SeekRelative(0));
    EXPECT_EQ(src.position, 100u);
    EXPECT_FALSE(in.SeekRelative(200));
    // Offset 150 is inside the window, so the failure can only come from the source.
    src.refuseSeek = true;
    EXPECT_FALSE(in.Seek(150));
    EXPECT_FALSE(in.SeekRelative(10));
}

TEST_F(DecoderBuffers, EmptyWindowAsksNothing) {
    VectorSource src(Pattern(100));
    InputBuffer in(&src, 10, 0);
    u32 v = 0;
    EXPECT_FALSE(in.ReadValue(&v, 1));
    EXPECT_FALSE(in.ReadValue(&v, 2));
    EXPECT_TRUE(src.asked.empty());
}

TEST_F(DecoderBuffers, RefillsByWindow) {
    std::vector<u8> bytes = Pattern(20000);
    VectorSource src(bytes);
    // One byte more than the first request takes, which forces a second refill of a single byte.
    InputBuffer in(&src, 5, 8193);
    u32 v = 0;
    for (u32 i = 0; i < 8193; ++i) {
        ASSERT_TRUE(in.ReadValue(&v, 1)) << i;
        ASSERT_EQ(v, bytes[5 + i]) << i;
        // The next byte's absolute offset follows the source position.
        if (i + 1 < 8193) {
            // The offset must stay right across the refill too, when the source has moved far
            // ahead of the byte being handed out.
            ASSERT_EQ(in.NextOffset(), 5u + i + 1);
        }
    }
    EXPECT_FALSE(in.ReadValue(&v, 1));
    ASSERT_GE(src.asked.size(), 2u);
    EXPECT_EQ(src.asked[0], 8192u);
    EXPECT_EQ(src.asked[1], 1u);
    // Nothing is asked once the source stands at the window's end.
    EXPECT_EQ(src.asked.size(), 2u);
}

// 16-bit reads at every position relative to the buffer and window edges.
TEST_F(DecoderBuffers, ReadValueAtEdges) {
    std::vector<u8> bytes = Pattern(20000);
    // The skipBytes single reads come first, then one read of the given width. An indexAfter of 0
    // means that read emptied the buffer and it was refilled or reset. With a 9000-byte window and
    // 8190 skipped, the pair ends at 8192 and the index restarts at 0. With 8191 skipped, the high
    // byte comes from the new fill, which leaves the index at 1.
    struct Case { u64 windowSize; u32 skipBytes; u32 width; bool ok; u32 expected; u32 indexAfter; };
    auto le16 = [&](size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
    const Case cases[] = {
        // Inside the buffer.
        {100, 0, 2, true, static_cast<u32>(le16(0)), 2},
        // Exactly the last two bytes of the buffer: taken, then an eager refill.
        {9000, 8190, 2, true, static_cast<u32>(le16(8190)), 0},
        // One byte left in the buffer, more in the window: the pair spans the refill.
        {9000, 8191, 2, true, static_cast<u32>(le16(8191)), 1},
        // One byte left in the window: zero-extended.
        {101, 100, 2, true, bytes[100], 0},
        // Nothing left.
        {100, 100, 2, false, 0, 0},
        {100, 100, 1, false, 0, 0},
        // Last byte with width 1.
        {100, 99, 1, true, bytes[99], 0},
    };
    for (const Case& c : cases) {
        VectorSource src(bytes);
        InputBuffer in(&src, 0, c.windowSize);
        u32 v = 0;
        for (u32 i = 0; i < c.skipBytes; ++i) ASSERT_TRUE(in.ReadValue(&v, 1));
        // Leaves bits set above the low byte, so a lone last byte passes only if the rest of the
        // value is cleared.
        v = 0xDEAD;
        EXPECT_EQ(in.ReadValue(&v, c.width), c.ok) << c.skipBytes;
        if (c.ok) {
            EXPECT_EQ(v, c.expected) << c.skipBytes;
            EXPECT_EQ(in.index, c.indexAfter) << c.skipBytes;
        }
    }
}

TEST_F(DecoderBuffers, LoneLastByteThenEnd) {
    std::vector<u8> bytes = Pattern(3);
    VectorSource src(bytes);
    InputBuffer in(&src, 0, 3);
    u32 v = 0;
    ASSERT_TRUE(in.ReadValue(&v, 2));
    EXPECT_EQ(v, static_cast<u32>(bytes[0] | bytes[1] << 8));
    // One byte is left for a two-byte read: it succeeds with a zero high byte, and only the next
    // read fails.
    ASSERT_TRUE(in.ReadValue(&v, 2));
    EXPECT_EQ(v, bytes[2]);
    EXPECT_FALSE(in.ReadValue(&v, 1));
    EXPECT_FALSE(in.ReadValue(&v, 3));
}

TEST_F(DecoderBuffers, RebaseKeepsBufferedBytes) {
    std::vector<u8> bytes = Pattern(1000);
    VectorSource src(bytes);
    InputBuffer in(&src, 100, 50);
    u32 v = 0;
    ASSERT_TRUE(in.ReadValue(&v, 1));
    // The first read buffered the whole 50-byte window, so the source stands at 150 here.
    u64 before = src.position;
    // Moves the window from 100 to 300 and shifts the source by the same 200, to 350. The buffered
    // bytes stay, so the next value is still the byte at 101.
    in.Rebase(300);
    EXPECT_EQ(in.start, 300u);
    EXPECT_EQ(src.position, before + 200);
    EXPECT_EQ(in.fill, 50u);
    ASSERT_TRUE(in.ReadValue(&v, 1));
    EXPECT_EQ(v, bytes[101]);
}

TEST_F(DecoderBuffers, WindowEndWrapsSafely) {
    VectorSource src(Pattern(100));
    // Start plus size wraps round to 9. Taken as it stands, that end would lie before the start
    // and make the window look empty.
    InputBuffer in(&src, 10, ~0ull);
    u32 v = 0;
    ASSERT_TRUE(in.ReadValue(&v, 1));
    EXPECT_EQ(v, src.data[10]);
}

// Put with runs before, across, inside and after the window.
TEST_F(DecoderBuffers, PutAtWindowEdges) {
    std::vector<u8> stream = Pattern(400);
    // The index counts the bytes of the run that were consumed, skipped ones included. For a run
    // of 100 at 90, 10 bytes are skipped and 50 copied, so it stops at 60 with the window full.
    struct Case { u64 runStart; u32 runLength; u32 copied; u32 indexAfter; bool full; };
    // Window [100, 150).
    const Case cases[] = {
        {0, 100, 0, 100, false},    // entirely before, ends at the window start
        {0, 120, 20, 120, false},   // reaches into the window
        {90, 60, 50, 60, true},     // ends exactly at the window end
        {90, 100, 50, 60, true},    // across the whole window
        {100, 50, 50, 50, true},    // exactly the window
        {150, 10, 0, 10, true},     // after the window
        {0, 0, 0, 0, false},        // empty run
    };
    for (const Case& c : cases) {
        u8 window[50];
        memset(window, 0xEE, sizeof(window));
        OutputBuffer out(window, c.runStart, 100, 50, 0xFFFFFFFF);
        u32 index = 0;
        u64 position = c.runStart;
        bool full = out.Put(stream.data() + c.runStart, c.runLength, &index, &position);
        EXPECT_EQ(full, c.full) << c.runStart << "+" << c.runLength;
        EXPECT_EQ(index, c.indexAfter) << c.runStart << "+" << c.runLength;
        EXPECT_EQ(position, c.runStart + index);
        // The run at 150 begins past the window and brings none of its bytes, so there is no
        // content to compare.
        if (c.runStart <= 100) {
            EXPECT_EQ(out.filled, c.copied) << c.runStart << "+" << c.runLength;
            EXPECT_EQ(0, memcmp(window, stream.data() + 100, out.filled));
        }
    }
}

TEST_F(DecoderBuffers, PutResumesAcrossRuns) {
    std::vector<u8> stream = Pattern(400);
    u8 window[50];
    OutputBuffer out(window, 0, 100, 50, 400);
    u32 index = 0;
    u64 position = 0;
    // Of these 120 bytes the first 100 lie before the window and 20 are stored.
    EXPECT_FALSE(out.Put(stream.data(), 120, &index, &position));
    EXPECT_EQ(out.filled, 20u);
    EXPECT_EQ(index, 120u);
    index = 0;
    // The window needs 30 more bytes, so Put stops inside the run and leaves index at 30 for
    // whoever takes the rest.
    EXPECT_TRUE(out.Put(stream.data() + 120, 40, &index, &position));
    EXPECT_EQ(index, 30u);
    EXPECT_EQ(position, 150u);
    EXPECT_EQ(0, memcmp(window, stream.data() + 100, 50));
    // The next window resumes with the same run at the kept index.
    u8 next[20];
    OutputBuffer out2(next, position, 150, 20, 400);
    // Starts at the kept index 30, so the 10 bytes left in the run go to the front of the new
    // window.
    EXPECT_FALSE(out2.Put(stream.data() + 120, 40, &index, &position));
    EXPECT_EQ(out2.filled, 10u);
    EXPECT_EQ(0, memcmp(next, stream.data() + 150, 10));
}

// A decoder pushing a long stream in runs of varied size fills every window
// with exactly the stream's bytes.
TEST_F(DecoderBuffers, PutRandomRunsMatchStream) {
    std::vector<u8> stream = Pattern(5000);
    unsigned seed = 12345;
    for (int round = 0; round < 200; ++round) {
        seed = seed * 1103515245 + 12345;
        // Starts up to 4499 and lengths up to 400 keep the window's end at 4899 at most, so the
        // 5000-byte stream can fill it.
        u64 windowStart = seed % 4500;
        u16 windowLength = static_cast<u16>(1 + (seed >> 8) % 400);
        std::vector<u8> window(windowLength);
        OutputBuffer out(window.data(), 0, windowStart, windowLength, 5000);
        u64 position = 0;
        bool full = false;
        while (!full && position < stream.size()) {
            seed = seed * 1103515245 + 12345;
            u32 run = 1 + (seed >> 4) % 300;
            if (run > stream.size() - position) run = static_cast<u32>(stream.size() - position);
            u32 index = 0;
            u64 runStart = position;
            full = out.Put(stream.data() + runStart, run, &index, &position);
            // Put may stop inside a run once the window is full, so the position follows the index
            // and not the run length.
            ASSERT_EQ(position, runStart + index);
        }
        u64 expected = std::min<u64>(windowLength, stream.size() - windowStart);
        ASSERT_EQ(out.filled, expected);
        ASSERT_EQ(0, memcmp(window.data(), stream.data() + windowStart, expected));
    }
}

}  // namespace

}  // namespace decoder_buffers_test
