#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host/services/test_allocator.h"
#include "scanaccess/cache/gen_cache.h"

namespace gen_cache_test {

namespace {

std::vector<u8> Bytes(u32 offset, u32 length) {
    std::vector<u8> v(length);
    for (u32 i = 0; i < length; ++i) v[i] = static_cast<u8>((offset + i) * 13 + 1);
    return v;
}

class GenCacheTest : public ::testing::Test {
protected:
    void Put(GenCache& cache, u32 offset, u32 length) {
        std::vector<u8> b = Bytes(offset, length);
        ASSERT_TRUE(cache.Insert(offset, length, b.data()));
    }
    bool Has(GenCache& cache, u32 offset, u32 length) {
        u32 o = offset, l = length;
        return cache.Lookup(&o, &l, nullptr);
    }
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(GenCacheTest, BudgetEvictsLeastRecentlyUsed) {
    GenCache cache(100);
    Put(cache, 0, 40);
    Put(cache, 40, 40);
    EXPECT_EQ(cache.Used(), 80u);
    Put(cache, 80, 40);
    EXPECT_EQ(cache.Used(), 80u);
    EXPECT_FALSE(Has(cache, 0, 1));
    EXPECT_TRUE(Has(cache, 40, 40));
    EXPECT_TRUE(Has(cache, 80, 40));
    // The hit on 40 made 80 the least recently used... then 40 again.
    EXPECT_TRUE(Has(cache, 40, 1));
    Put(cache, 200, 40);
    EXPECT_FALSE(Has(cache, 80, 1));
    EXPECT_TRUE(Has(cache, 40, 1));
}

TEST_F(GenCacheTest, ReplaceSameBlockAndOversized) {
    GenCache cache(100);
    Put(cache, 0, 40);
    Put(cache, 40, 40);
    std::vector<u8> other(40, 0x55);
    ASSERT_TRUE(cache.Insert(0, 40, other.data()));
    EXPECT_EQ(cache.Used(), 80u);
    u8 out[40];
    u32 o = 0, l = 40;
    ASSERT_TRUE(cache.Lookup(&o, &l, out));
    EXPECT_EQ(out[0], 0x55);
    // A block longer than the budget is held alone.
    Put(cache, 500, 150);
    EXPECT_EQ(cache.Used(), 150u);
    EXPECT_FALSE(Has(cache, 0, 1));
    EXPECT_FALSE(Has(cache, 40, 1));
    EXPECT_TRUE(Has(cache, 500, 150));
}

TEST_F(GenCacheTest, LookupSpansAndBreaks) {
    struct Case {
        std::vector<std::pair<u32, u32>> blocks;
        u32 offset, length;
        bool ok;
        u32 offsetAfter, lengthAfter;
    };
    const Case cases[] = {
        {{{0, 40}, {40, 40}}, 20, 60, true, 80, 0},
        {{{0, 40}, {50, 40}}, 20, 60, false, 40, 40},
        {{{0, 40}}, 40, 10, false, 40, 10},
        {{{0, 40}}, 39, 1, true, 40, 0},
        {{{10, 40}}, 5, 10, false, 5, 10},
    };
    for (const Case& c : cases) {
        GenCache cache(1000);
        for (auto& b : c.blocks) Put(cache, b.first, b.second);
        std::vector<u8> dst(c.length, 0);
        u32 o = c.offset, l = c.length;
        EXPECT_EQ(cache.Lookup(&o, &l, dst.data()), c.ok) << c.offset;
        EXPECT_EQ(o, c.offsetAfter);
        EXPECT_EQ(l, c.lengthAfter);
        std::vector<u8> expected = Bytes(c.offset, c.offsetAfter - c.offset);
        if (!expected.empty()) {
            EXPECT_EQ(0, memcmp(dst.data(), expected.data(), expected.size()));
        }
    }
}

TEST_F(GenCacheTest, SpanningLookupMovesBlocksToFront) {
    GenCache cache(120);
    Put(cache, 0, 40);
    Put(cache, 40, 40);
    Put(cache, 200, 40);
    u32 o = 20, l = 60;
    ASSERT_TRUE(cache.Lookup(&o, &l, nullptr));
    // Order now: [40,80), [0,40), [200,240); the next insert evicts 200.
    Put(cache, 300, 40);
    EXPECT_FALSE(Has(cache, 200, 1));
    Put(cache, 400, 40);
    EXPECT_FALSE(Has(cache, 0, 1));
    EXPECT_TRUE(Has(cache, 40, 1));
}

TEST_F(GenCacheTest, RemoveClearAndMemory) {
    {
        GenCache cache(1000);
        Put(cache, 0, 10);
        Put(cache, 10, 10);
        EXPECT_FALSE(cache.Remove(0, 11));
        EXPECT_TRUE(cache.Remove(0, 10));
        EXPECT_EQ(cache.Used(), 10u);
        cache.RebaseOffsets(100);
        EXPECT_TRUE(Has(cache, 110, 10));
        cache.Clear();
        EXPECT_EQ(cache.Used(), 0u);
        Put(cache, 0, 10);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(GenCacheTest, AllocationFailureEvictsThenGivesUp) {
    GenCache cache(1000);
    Put(cache, 0, 10);
    Put(cache, 10, 10);
    allocator.RefuseAfter(0);
    std::vector<u8> b(10, 1);
    // The least recently used block goes to make room, then the retry fails too.
    EXPECT_FALSE(cache.Insert(20, 10, b.data()));
    EXPECT_EQ(cache.Used(), 10u);
    EXPECT_TRUE(Has(cache, 10, 10));
    cache.Clear();
    allocator.RefuseAfter(-1);
    // After a refused data buffer only the cell fails: an eviction makes room.
    Put(cache, 0, 10);
    allocator.RefuseAfter(1);
    EXPECT_FALSE(cache.Insert(10, 10, b.data()));
    EXPECT_EQ(cache.Used(), 0u);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

TEST_F(GenCacheTest, LookupNeverWrapsPastTheTopOfTheStream) {
    // Offsets are 32-bit: a block at the top of the range is followed by
    // nothing, never by the block at offset 0.
    GenCache cache(1000);
    std::vector<u8> top(16, 0xA1), bottom(32, 0xB2);
    ASSERT_TRUE(cache.Insert(0xFFFFFFF0u, 16, top.data()));
    ASSERT_TRUE(cache.Insert(0, 32, bottom.data()));
    u8 out[16];
    memset(out, 0xCC, sizeof(out));
    u32 o = 0xFFFFFFF8u, l = 16;
    EXPECT_FALSE(cache.Lookup(&o, &l, out));
    EXPECT_EQ(l, 8u) << "only the 8 bytes below 4 GiB were served";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0xA1) << i;
    for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xCC) << i;

    // A block whose end lies past 4 GiB serves only what lies below it.
    GenCache wide(1000);
    std::vector<u8> over(64, 0xC3);
    ASSERT_TRUE(wide.Insert(0xFFFFFFE0u, 64, over.data()));
    ASSERT_TRUE(wide.Insert(0, 32, bottom.data()));
    u8 big[64];
    memset(big, 0xCC, sizeof(big));
    o = 0xFFFFFFF0u;
    l = 40;
    EXPECT_FALSE(wide.Lookup(&o, &l, big));
    EXPECT_EQ(l, 24u);
    EXPECT_EQ(big[15], 0xC3);
    EXPECT_EQ(big[16], 0xCC);
}

TEST_F(GenCacheTest, RandomBlocksServeOnlyTheirStreamBytes) {
    // Blocks cut from one stream, some near the top of the 32-bit range: a
    // lookup serves exactly the stream's bytes, never more than was asked,
    // and the budget holds unless one block alone is larger.
    auto streamByte = [](u32 offset) { return static_cast<u8>(offset * 13 + 1); };
    std::mt19937 random(77);
    GenCache cache(4000);
    std::vector<u8> data, out;
    for (int step = 0; step < 6000; ++step) {
        u32 base = random() % 3 == 0 ? 0xFFFFFFFFu - random() % 3000 : random() % 20000;
        u32 length = random() % (random() % 16 == 0 ? 6000 : 700);
        if (random() % 2) {
            data.resize(length);
            for (u32 i = 0; i < length; ++i) data[i] = streamByte(base + i);
            ASSERT_TRUE(cache.Insert(base, length, data.data()));
            ASSERT_LE(cache.Used(), std::max<u32>(4000, length));
        } else {
            out.assign(length + 16, 0xEE);
            u32 o = base, l = length;
            bool whole = cache.Lookup(&o, &l, out.data());
            u32 served = length - l;
            ASSERT_LE(l, length);
            if (length > 0) {
                ASSERT_EQ(whole, l == 0);  // an empty lookup still needs a block
            }
            ASSERT_LE(static_cast<u64>(base) + served, 1ull << 32) << step;
            ASSERT_EQ(o, static_cast<u32>(base + served));
            for (u32 i = 0; i < served; ++i) ASSERT_EQ(out[i], streamByte(base + i)) << step << " " << i;
            for (u32 i = served; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << step;
        }
    }
    cache.Clear();
    EXPECT_EQ(cache.Used(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The cache's algorithm as a plain list, most recently used first, walked
// from the front: what the cache answers must be what this answers.
class ListModel {
public:
    explicit ListModel(u32 budget) : m_budget(budget) {}
    void Insert(u32 offset, u32 length, const u8* data) {
        Remove(offset, length);
        while (static_cast<u64>(m_used) + length > m_budget && !m_blocks.empty()) {
            m_used -= m_blocks.back().length;
            m_blocks.pop_back();
        }
        m_blocks.insert(m_blocks.begin(), Block{offset, length, std::vector<u8>(data, data + length)});
        m_used += length;
    }
    bool Lookup(u32* offset, u32* length, u8* dst) {
        for (;;) {
            size_t i = 0;
            while (i < m_blocks.size() && !(m_blocks[i].offset <= *offset &&
                                             *offset < static_cast<u64>(m_blocks[i].offset) + m_blocks[i].length))
                ++i;
            if (i == m_blocks.size()) return false;
            Block block = m_blocks[i];
            u64 end = std::min<u64>(static_cast<u64>(block.offset) + block.length, 1ull << 32);
            u32 n = static_cast<u32>(std::min<u64>(end - *offset, *length));
            if (dst) {
                memcpy(dst, block.data.data() + (*offset - block.offset), n);
                dst += n;
            }
            m_blocks.erase(m_blocks.begin() + i);
            m_blocks.insert(m_blocks.begin(), block);
            bool whole = n == *length, atTop = static_cast<u64>(*offset) + n == 1ull << 32;
            *offset += n;
            *length -= n;
            if (whole) return true;
            if (atTop) return false;
        }
    }
    bool Remove(u32 offset, u32 length) {
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            if (m_blocks[i].offset == offset && m_blocks[i].length == length) {
                m_used -= length;
                m_blocks.erase(m_blocks.begin() + i);
                return true;
            }
        }
        return false;
    }
    void RebaseOffsets(u32 delta) {
        for (Block& block : m_blocks) block.offset += delta;
    }
    u32 Used() const { return m_used; }

private:
    struct Block {
        u32 offset, length;
        std::vector<u8> data;
    };
    std::vector<Block> m_blocks;
    u32 m_used = 0;
    u32 m_budget;
};

TEST_F(GenCacheTest, AnswersAsTheListWalkDoes) {
    // Overlapping blocks with their own bytes, so that a lookup shows which
    // block it took; blocks re-inserted, removed, rebased past 4 GiB; the
    // budget evicting all along.
    std::mt19937 random(115);
    for (u32 budget : {300u, 5000u}) {
        GenCache cache(budget);
        ListModel model(budget);
        std::vector<u8> data, got, want;
        u32 base = 0xFFFFF000u;
        for (int step = 0; step < 20000; ++step) {
            u32 offset = base + random() % 4000;
            u32 length = random() % 6 == 0 ? 0 : random() % (random() % 8 == 0 ? 400 : 40);
            switch (random() % 8) {
                case 0:
                case 1:
                case 2: {
                    data.resize(length);
                    for (u8& b : data) b = static_cast<u8>(random());
                    ASSERT_TRUE(cache.Insert(offset, length, data.data()));
                    model.Insert(offset, length, data.data());
                    break;
                }
                case 3:
                    ASSERT_EQ(cache.Remove(offset, length), model.Remove(offset, length)) << step;
                    break;
                case 4:
                    if (step % 500 == 4) {
                        u32 delta = random() % 3000;
                        cache.RebaseOffsets(delta);
                        model.RebaseOffsets(delta);
                        base += delta;
                    }
                    break;
                default: {
                    got.assign(length, 0xEE);
                    want.assign(length, 0xEE);
                    u32 o1 = offset, l1 = length, o2 = offset, l2 = length;
                    bool nullDst = random() % 4 == 0;
                    ASSERT_EQ(cache.Lookup(&o1, &l1, nullDst ? nullptr : got.data()),
                              model.Lookup(&o2, &l2, nullDst ? nullptr : want.data()))
                        << step;
                    ASSERT_EQ(o1, o2) << step;
                    ASSERT_EQ(l1, l2) << step;
                    ASSERT_EQ(got, want) << step;
                }
            }
            ASSERT_EQ(cache.Used(), model.Used()) << step;
        }
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(GenCacheTest, ManyTinyBlocksKeepTheirOrder) {
    // A decoder of one-byte pieces, as a stream of tiny members gives: each
    // read misses, its byte is stored, then read back. The cache keeps the
    // last `budget` bytes, evicts in the order stored, and serves the held
    // ones whole.
    const u32 count = 150000, budget = 100000;
    auto byteAt = [](u32 offset) { return static_cast<u8>(offset * 7 + offset / 256); };
    GenCache cache(budget);
    for (u32 at = 0; at < count; ++at) {
        u32 o = at, l = 1;
        u8 b = byteAt(at), out = 0;
        ASSERT_FALSE(cache.Lookup(&o, &l, &out)) << at;
        ASSERT_TRUE(cache.Insert(at, 1, &b));
        o = at;
        l = 1;
        ASSERT_TRUE(cache.Lookup(&o, &l, &out)) << at;
        ASSERT_EQ(out, b) << at;
        ASSERT_EQ(cache.Used(), std::min(at + 1, budget));
    }
    // The oldest went first: what lies before count - budget is gone.
    for (u32 at : {0u, 1u, count - budget - 1}) {
        u32 o = at, l = 1;
        EXPECT_FALSE(cache.Lookup(&o, &l, nullptr)) << at;
    }
    std::vector<u8> all(budget);
    u32 o = count - budget, l = budget;
    ASSERT_TRUE(cache.Lookup(&o, &l, all.data()));
    for (u32 i = 0; i < budget; ++i) ASSERT_EQ(all[i], byteAt(count - budget + i)) << i;
    // Stored again, the first held byte is the most recently used: the next
    // insert evicts the second.
    u8 b = 1;
    ASSERT_TRUE(cache.Insert(count - budget, 1, &b));
    ASSERT_TRUE(cache.Insert(count, 1, &b));
    o = count - budget + 1;
    l = 1;
    EXPECT_FALSE(cache.Lookup(&o, &l, nullptr));
    o = count - budget;
    l = 1;
    EXPECT_TRUE(cache.Lookup(&o, &l, nullptr));
    EXPECT_EQ(cache.Used(), budget);
}

}  // namespace gen_cache_test
