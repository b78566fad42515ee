/*
 * Checks the offset range type and the block helper that works on such ranges against answers
 * worked out separately. Range arithmetic is compared with a plain set of byte offsets over a
 * small exhaustive grid, and tables of numbers add what the grid cannot reach, such as ends close
 * to 63 bits. The block tests share a fixture with its own allocator, so they can also count live
 * blocks and have an allocation refused. A range that turns invalid is expected to read as start 0
 * and length 0, and both groups of tests rely on that cleared state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "host/services/test_allocator.h"
#include "scanaccess/layers/offset_range.h"
#include "scanaccess/layers/partition_blocks.h"

namespace offset_range_test {

namespace {

// The set model of a range: its bytes, its start (which an empty range keeps)
// and whether it is valid.
struct Model {
    // Kept beside the set because a valid empty range and an invalid one both hold no bytes, yet
    // must answer differently.
    bool valid;
    i64 start;
    std::set<i64> bytes;
};

Model ModelOf(const COffsetRange& r) {
    Model m{r.IsValid(), r.GetStart(), {}};
    for (i64 i = r.GetStart(); i < r.GetEnd(); ++i) m.bytes.insert(i);
    return m;
}

// Works from the raw numbers without using the range class, so a mistake in the class cannot leak
// into the expected result. An invalid pair keeps start 0, like a cleared range.
Model ModelOf(i64 start, i64 length) {
    Model m{start >= 0 && length >= 0, 0, {}};
    if (!m.valid) return m;
    m.start = start;
    for (i64 i = start; i < start + length; ++i) m.bytes.insert(i);
    return m;
}

// The set is sorted, so last minus first plus one equals the size only when there is no gap: {2,
// 3, 5} spans 4 but holds 3. The empty test must come first, since an empty set has no element to
// dereference.
bool Contiguous(const std::set<i64>& s) { return s.empty() || *s.rbegin() - *s.begin() + 1 == static_cast<i64>(s.size()); }

void ExpectCleared(const COffsetRange& r) {
    EXPECT_FALSE(r.IsValid());
    EXPECT_EQ(r.GetStart(), 0);
    EXPECT_EQ(r.GetLength(), 0);
}

// Every pair of ranges with start and length in -1..12 against the set model.
TEST(OffsetRange, SetOperationsMatchBruteForceModel) {
    // The value -1 supplies the invalid ranges, and the rest give separate, adjacent, overlapping
    // and nested pairs: 14 values in four loops make 38416 cases.
    for (i64 as = -1; as <= 12; ++as)
        for (i64 al = -1; al <= 12; ++al)
            for (i64 bs = -1; bs <= 12; ++bs)
                for (i64 bl = -1; bl <= 12; ++bl) {
                    // The trace prints start and length, not start and end, despite the bracket
                    // notation.
                    SCOPED_TRACE(testing::Message() << "[" << as << "," << al << ") [" << bs << "," << bl << ")");
                    const COffsetRange a(as, al), b(bs, bl);
                    const Model ma = ModelOf(as, al), mb = ModelOf(bs, bl);
                    ASSERT_EQ(a.IsValid(), ma.valid);
                    bool both = ma.valid && mb.valid;
                    // The initializer belongs to the second set alone; the first starts empty and
                    // is filled below.
                    std::set<i64> common, all = ma.bytes;
                    for (i64 x : mb.bytes) {
                        if (ma.bytes.count(x)) common.insert(x);
                        all.insert(x);
                    }
                    // A valid empty range touches any valid range, however far apart the two are.
                    bool emptyOne = (ma.valid && ma.bytes.empty()) || (mb.valid && mb.bytes.empty());
                    ASSERT_EQ(COffsetRange::Overlaps(a, b), both && !common.empty());
                    ASSERT_EQ(COffsetRange::Touches(a, b), both && (emptyOne || Contiguous(all)));
                    // Without this start value the loop would leave an empty second range counted
                    // as contained, since it has no byte that could fail the test.
                    bool subset = !ma.bytes.empty() && !mb.bytes.empty();
                    for (i64 x : mb.bytes) subset = subset && ma.bytes.count(x);
                    ASSERT_EQ(a.Contains(b), both && subset);
                    // The start is compared as well as the bytes, so two empty ranges at different
                    // offsets are not equal.
                    ASSERT_EQ(a.Equals(b), (!ma.valid && !mb.valid) || (both && ma.start == mb.start && ma.bytes == mb.bytes));

                    COffsetRange r(a);
                    // Disjoint ranges still intersect successfully, giving an empty range; failure
                    // is kept for an invalid operand.
                    ASSERT_EQ(r.Intersect(b), both);
                    if (both) {
                        Model mr = ModelOf(r);
                        ASSERT_EQ(mr.bytes, common);
                        if (common.empty()) {
                            ASSERT_EQ(r.GetStart(), std::max(as, bs));
                        }
                    } else {
                        ExpectCleared(r);
                    }

                    r = a;
                    bool touches = COffsetRange::Touches(a, b);
                    ASSERT_EQ(r.Merge(b), touches);
                    // This test comes before the one for an empty first range, so when both are
                    // empty the first keeps its own start. A refused merge also leaves the range
                    // as it was, whereas a refused subtraction clears it.
                    if (!touches || mb.bytes.empty()) {
                        ASSERT_TRUE(r.Equals(a));
                    } else if (ma.bytes.empty()) {
                        ASSERT_TRUE(r.Equals(b));
                    } else {
                        ASSERT_EQ(ModelOf(r).bytes, all);
                    }

                    r = a;
                    bool ok = r.Subtract(b);
                    // The early exit is needed because an invalid operand has no bytes, so the
                    // next branch would wrongly expect success.
                    if (!both) {
                        ASSERT_FALSE(ok);
                        ExpectCleared(r);
                        continue;
                    }
                    std::set<i64> rest;
                    for (i64 x : ma.bytes)
                        if (!mb.bytes.count(x)) rest.insert(x);
                    if (common.empty()) {
                        ASSERT_TRUE(ok);
                        ASSERT_TRUE(r.Equals(a));
                    } else if (rest.empty()) {
                        ASSERT_TRUE(ok);
                        ASSERT_TRUE(r.IsEmpty());
                        // Removing everything leaves an empty range at the old start, not a
                        // cleared one.
                        ASSERT_EQ(r.GetStart(), as);
                    } else if (Contiguous(rest)) {
                        ASSERT_TRUE(ok);
                        ASSERT_EQ(ModelOf(r).bytes, rest);
                    } else {
                        // A hole leaves two pieces, which one range cannot hold: 0..9 without 4..5
                        // would be 0..3 and 6..9.
                        ASSERT_FALSE(ok);
                        ExpectCleared(r);
                    }
                }
}

TEST(OffsetRange, PositionsAndTrims) {
    for (i64 s = -1; s <= 12; ++s)
        for (i64 l = -1; l <= 12; ++l) {
            const COffsetRange a(s, l);
            const bool valid = s >= 0 && l >= 0;
            // The largest end in the grid is 24, so positions up to 26 also probe beyond it. The
            // two queries differ at the end itself, which is a position but not an offset inside.
            for (i64 p = -1; p <= 26; ++p) {
                ASSERT_EQ(a.ContainsOffset(p), valid && l > 0 && s <= p && p < s + l);
                ASSERT_EQ(a.ContainsPosition(p), valid && s <= p && p <= s + l);
            }
            for (i64 d = -1; d <= 13; ++d) {
                COffsetRange r(a);
                bool ok = r.TrimFront(d);
                // Trimming the full length is allowed and leaves an empty range at the old end;
                // one byte more fails and clears.
                if (!valid || d < 0 || d > l) {
                    ASSERT_FALSE(ok) << s << " " << l << " " << d;
                    ExpectCleared(r);
                } else {
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(r.GetStart(), s + d);
                    ASSERT_EQ(r.GetLength(), l - d);
                }
            }
        }
}

TEST(OffsetRange, ValidationRules) {
    COffsetRange r(10, 5);
    EXPECT_FALSE(r.SetEnd(9));  // an end before the start clears, not keeps the length
    ExpectCleared(r);
    EXPECT_FALSE(r.SetLength(3));  // invalid stays invalid
    ExpectCleared(r);
    EXPECT_TRUE(COffsetRange().Equals(COffsetRange(-1, 4)));
    EXPECT_FALSE(COffsetRange().Equals(COffsetRange(0, 0)));
    // An empty range answers 0 here, not its start minus one, so a caller cannot tell it from a
    // real last offset of 0.
    EXPECT_EQ(COffsetRange(3, 0).GetLast(), 0);
    EXPECT_EQ(COffsetRange(3, 4).GetLast(), 6);
    i64 distance = 0;
    // Distance runs from start to start, 10 - 3 = 7, and is refused when the other range starts
    // earlier.
    EXPECT_TRUE(COffsetRange(3, 1).Distance(COffsetRange(10, 0), &distance));
    EXPECT_EQ(distance, 7);
    EXPECT_FALSE(COffsetRange(10, 1).Distance(COffsetRange(3, 0), &distance));
    // An end that would not fit 63 bits is no valid range.
    EXPECT_FALSE(COffsetRange(INT64_MAX, 1).IsValid());
    EXPECT_TRUE(COffsetRange(INT64_MAX - 1, 1).IsValid());
    // Each number fits 63 bits alone, but their sum is 5 times 2^61, above the limit of 4 times
    // 2^61.
    EXPECT_FALSE(COffsetRange(static_cast<i64>(1ull << 62), static_cast<i64>(3ull << 61)).IsValid());
}

TEST(OffsetRange, MergeAndSubtractExamples) {
    // In the third row byte 10 lies between the ranges, so the merge is refused. In the last row
    // the empty receiver takes over the other range, start included.
    struct Case { i64 as, al, bs, bl; bool merge; i64 ms, ml; } merges[] = {
        {0, 100, 20, 10, true, 0, 100}, {0, 10, 10, 10, true, 0, 20}, {0, 10, 11, 9, false, 0, 10},
        {20, 10, 0, 100, true, 0, 100}, {50, 0, 0, 10, true, 0, 10},
    };
    for (const Case& c : merges) {
        COffsetRange r(c.as, c.al);
        EXPECT_EQ(r.Merge(COffsetRange(c.bs, c.bl)), c.merge);
        EXPECT_EQ(r.GetStart(), c.ms);
        EXPECT_EQ(r.GetLength(), c.ml);
    }
    // Each row is subtracted from 0..9. Taking 6..11 leaves 0..5, while taking 0..19 leaves a
    // valid empty range.
    struct Sub { i64 bs, bl; bool ok; bool valid; i64 rs, rl; } subs[] = {
        {4, 2, false, false, 0, 0}, {0, 4, true, true, 4, 6}, {6, 6, true, true, 0, 6}, {0, 20, true, true, 0, 0},
        {20, 5, true, true, 0, 10},
    };
    for (const Sub& c : subs) {
        COffsetRange r(0, 10);
        EXPECT_EQ(r.Subtract(COffsetRange(c.bs, c.bl)), c.ok);
        EXPECT_EQ(r.IsValid(), c.valid);
        EXPECT_EQ(r.GetStart(), c.rs);
        EXPECT_EQ(r.GetLength(), c.rl);
    }
    COffsetRange r(0, 10);
    EXPECT_TRUE(r.Intersect(COffsetRange(20, 10)));
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.GetStart(), 20);
}

class PartitionTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    // Declared after the allocator it points to, so it is destroyed first.
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(PartitionTest, BlockMapping) {
    CPartitionBlocksHelper p(4096);
    // Bytes 4000..4199 lie in blocks 0 and 1, hence 8192 bytes from 0. An empty range has its
    // start rounded down but stays empty. Offset 2^44 - 1 is in block 2^32 - 1, the last one
    // allowed; the next offset fails.
    struct Case { i64 s, l; bool ok; i64 es, el; } expand[] = {
        {5000, 100, true, 4096, 4096}, {4000, 200, true, 0, 8192}, {5000, 0, true, 4096, 0},
        {8192, 4096, true, 8192, 4096}, {0, 1, true, 0, 4096}, {-1, 5, false, 0, 0},
        // The last block index must fit 32 bits.
        {static_cast<i64>(4096ull << 32) - 1, 1, true, static_cast<i64>(4095ull << 32) + static_cast<i64>(0xFFFFF000ull), 4096},
        {static_cast<i64>(4096ull << 32), 1, false, 0, 0},
    };
    for (const Case& c : expand) {
        COffsetRange r(c.s, c.l);
        EXPECT_EQ(p.ExpandToBlocks(&r), c.ok) << c.s;
        EXPECT_EQ(r.GetStart(), c.es) << c.s;
        EXPECT_EQ(r.GetLength(), c.el) << c.s;
    }
    COffsetRange r(4000, 200);
    // The range is cut at the first block border after its start, so 96 of its 200 bytes remain.
    EXPECT_TRUE(p.ClipToFirstBlock(&r));
    EXPECT_EQ(r.GetEnd(), 4096);
    r.Assign(4096, 100);
    EXPECT_TRUE(p.ClipToFirstBlock(&r));
    EXPECT_EQ(r.GetLength(), 100);
    EXPECT_TRUE(p.IsWholeBlock(COffsetRange(8192, 4096)));
    EXPECT_FALSE(p.IsWholeBlock(COffsetRange(2048, 4096)));
    EXPECT_TRUE(p.IsBlockAligned(COffsetRange(4096, 8192)));
    // The end 8192 is exclusive, so a full block still counts as lying within one.
    EXPECT_TRUE(p.IsWithinOneBlock(COffsetRange(4096, 4096)));
    EXPECT_FALSE(p.IsWithinOneBlock(COffsetRange(4095, 2)));
    i64 offset = 4097;
    EXPECT_TRUE(p.AlignUp(&offset));
    EXPECT_EQ(offset, 8192);
    offset = 8192;
    EXPECT_TRUE(p.AlignUp(&offset));
    EXPECT_EQ(offset, 8192);
    EXPECT_EQ(p.BlockIndex(8191), 1u);
    EXPECT_EQ(p.BlockStart(3), 12288u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(PartitionTest, BufferOperations) {
    CPartitionBlocksHelper p(16);
    // The part starts 4 bytes into the block, which is why it is later found at buffer offset 4.
    const COffsetRange block(32, 16), part(36, 4);
    u8 out[16] = {};
    u8* at = nullptr;
    EXPECT_FALSE(p.LocateInBlock(block, part, &at));  // no buffer was ever allocated
    EXPECT_FALSE(p.CopyOutOfBlock(block, out, part));
    EXPECT_FALSE(p.SaveBlock(out));
    const u8 src[4] = {1, 2, 3, 4};
    // This first successful copy obtains the buffer itself, and the lookups below depend on it
    // having run.
    EXPECT_TRUE(p.CopyIntoBlock(src, part, block));
    EXPECT_TRUE(p.LocateInBlock(block, part, &at));
    EXPECT_EQ(at, p.GetBuffer() + 4);
    EXPECT_TRUE(p.CopyOutOfBlock(block, out, part));
    EXPECT_EQ(memcmp(out, src, 4), 0);
    EXPECT_FALSE(p.CopyIntoBlock(src, COffsetRange(46, 4), block));  // sticks out of the block
    EXPECT_FALSE(p.CopyIntoBlock(src, part, COffsetRange(32, 17)));  // block longer than the buffer
    EXPECT_FALSE(p.CopyIntoBlock(nullptr, part, block));
    EXPECT_TRUE(p.ZeroBlock());
    EXPECT_TRUE(p.SaveBlock(out));
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(allocator.LiveBlocks(), 1);
    EXPECT_TRUE(p.FreeBuffer());
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    // The buffer was freed above, so the next request has to allocate and meets the refusal.
    allocator.RefuseAfter(0);
    EXPECT_FALSE(p.EnsureBuffer());
    EXPECT_EQ(p.GetBuffer(), nullptr);
}

TEST_F(PartitionTest, UnconfiguredAnswersFalse) {
    // Block size 0 stands for a helper that was not configured; its calls must answer false and
    // allocate nothing.
    CPartitionBlocksHelper p(0);
    COffsetRange r(0, 10);
    i64 offset = 5;
    u8 byte = 0;
    EXPECT_FALSE(p.IsAligned(0));
    EXPECT_FALSE(p.AlignUp(&offset));
    EXPECT_FALSE(p.EnsureBuffer());
    EXPECT_FALSE(p.ZeroBlock());
    EXPECT_FALSE(p.LoadBlock(&byte));
    EXPECT_FALSE(p.StartsAligned(r));
    EXPECT_FALSE(p.IsWithinOneBlock(r));
    EXPECT_FALSE(p.ClipToFirstBlock(&r));
    EXPECT_FALSE(p.ExpandToBlocks(&r));
    EXPECT_EQ(allocator.Allocations(), 0);
    // 2^32 does not fit 32 bits, so the result is 0, the same value that marks an unconfigured
    // helper.
    EXPECT_EQ(BlockSizeFrom(1ull << 32), 0u);
}

}  // namespace

}  // namespace offset_range_test
