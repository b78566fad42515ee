/*
 * Checks the stores that hold a temporary file's size and its block digests, and the helper
 * through which a user turns a store read-only. Most digest tests store made-up digests under
 * block offsets and ask the store to compare them again. The serialisation tests build the
 * expected bytes by hand and hold them against what the store writes and accepts. An allocator
 * installed for each test lets a test refuse memory at a chosen allocation or count the blocks
 * still held.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/services/test_allocator.h"
#include "scanaccess/layers/hash_metadata.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/virtual_metadata.h"

namespace decorator_metadata_test {

namespace {

// Member order matters: scoped takes the address of allocator, so allocator must be built first,
// and reverse destruction ends scoped before the allocator it points to.
class MetadataTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

// Sixteen bytes counting up from seed * 31, cut to 8 bits: seed 1 gives 31 to 46, seed 2 gives 62
// to 77. No hashing is needed, because the store only compares bytes.
std::vector<u8> Digest(u8 seed) {
    std::vector<u8> d(16);
    for (int i = 0; i < 16; ++i) d[i] = static_cast<u8>(seed * 31 + i);
    return d;
}

std::vector<u8> Bytes(const TCheckedArray<u8>& a) { return std::vector<u8>(a.Data(), a.Data() + a.Count()); }

// Low byte first, so 4096 in 4 bytes becomes 00 10 00 00. At most 8 bytes may be asked for, since
// a shift by 64 is undefined.
void PutLE(std::vector<u8>& v, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<u8>(value >> (8 * i)));
}

TEST_F(MetadataTest, SizeMetadataBecomesReadOnlyOnce) {
    CTempFileDecoratorStackSizeMetadata m;
    u64 size = 1;
    // The starting value 1 shows that the call really writes the 0.
    EXPECT_TRUE(m.GetSize(&size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(m.IsWritable());
    EXPECT_TRUE(m.SetWritable(true));
    size = 12345;
    EXPECT_TRUE(m.SetSize(&size));
    EXPECT_TRUE(m.SetWritable(false));
    // Repeating the switch to read-only succeeds; only the way back is refused, and in this test
    // Reset is what reopens the store.
    EXPECT_TRUE(m.SetWritable(false));
    EXPECT_FALSE(m.SetWritable(true));
    EXPECT_FALSE(m.IsWritable());
    EXPECT_TRUE(m.GetSize(&size));
    EXPECT_EQ(size, 12345u);
    m.Reset();
    EXPECT_TRUE(m.IsWritable());
}

// Gives a preset answer when asked whether the store may become read-only, and counts how often it
// was asked.
class RefusingUser : public CVirtualScanObjectMetadataUserHelper {
public:
    explicit RefusingUser(ItfVirtualScanObjectMetadata* m, bool answer) : CVirtualScanObjectMetadataUserHelper(m), m_answer(answer) {}
    bool OnBeforeReadOnly() override {
        ++asked;
        return m_answer;
    }
    int asked = 0;

private:
    bool m_answer;
};

TEST_F(MetadataTest, UserHelperReadOnlySwitch) {
    // Without a store the helper is neither writable nor read-only, so one is not the negation of
    // the other. The argument of IsWritableOr then decides.
    RefusingUser none(nullptr, true);
    EXPECT_FALSE(none.MakeReadOnly());
    EXPECT_FALSE(none.IsWritable());
    EXPECT_FALSE(none.IsReadOnly());
    EXPECT_TRUE(none.IsWritableOr(true));

    CTempFileDecoratorStackSizeMetadata m;
    RefusingUser refusing(&m, false);
    EXPECT_FALSE(refusing.MakeReadOnly());
    EXPECT_EQ(refusing.asked, 1);
    EXPECT_TRUE(m.IsWritable());
    EXPECT_FALSE(refusing.SetWritable(true));  // never back to writable, even when writable

    // A second helper on the same store: the state lives in the store, so the switch made here is
    // also seen through the first helper.
    RefusingUser agreeing(&m, true);
    EXPECT_TRUE(agreeing.MakeReadOnly());
    EXPECT_TRUE(agreeing.IsReadOnly());
    // With a store present the argument true is ignored.
    EXPECT_FALSE(agreeing.IsWritableOr(true));
    // Already read-only: true without asking.
    EXPECT_TRUE(refusing.MakeReadOnly());
    EXPECT_EQ(refusing.asked, 1);
}

TEST_F(MetadataTest, DigestStoreEntries) {
    CTempFileDecoratorStackHashMetadata h;
    std::vector<u8> d1 = Digest(1), d2 = Digest(2);
    EXPECT_FALSE(h.HasDigest(0));
    // The first digest sets the layout, 16-byte digests of 4096-byte blocks, which later stores
    // must match.
    EXPECT_TRUE(h.StoreDigest(4096, d1.data(), 16, 4096));
    EXPECT_TRUE(h.StoreDigest(4096, d2.data(), 16, 4096));  // replaces
    EXPECT_EQ(h.Count(), 1u);
    EXPECT_TRUE(h.VerifyDigest(4096, d2.data(), 16, 4096));
    EXPECT_TRUE(h.VerifyDigest(4096, d2.data(), 16, 1));  // the block length is not looked at
    EXPECT_FALSE(h.VerifyDigest(4096, d1.data(), 16, 4096));
    // Another length never compares, so no comparison runs past a digest.
    EXPECT_FALSE(h.VerifyDigest(4096, d2.data(), 8, 4096));
    std::vector<u8> longer(d2);
    longer.resize(32);
    // The first 16 bytes still equal d2, so only the length can cause the refusal.
    EXPECT_FALSE(h.VerifyDigest(4096, longer.data(), 32, 4096));
    EXPECT_FALSE(h.VerifyDigest(0, d2.data(), 16, 4096));
    // The layout of the first digest holds.
    EXPECT_FALSE(h.StoreDigest(0, d1.data(), 20, 4096));
    EXPECT_FALSE(h.StoreDigest(0, d1.data(), 16, 512));
    EXPECT_TRUE(h.StoreDigest(0, d1.data(), 16, 4096));
    EXPECT_TRUE(h.StoreDigest(8192, d1.data(), 16, 4096));
    EXPECT_EQ(h.Count(), 3u);
    EXPECT_TRUE(h.RemoveDigest(4096));
    EXPECT_FALSE(h.RemoveDigest(4096));
    EXPECT_EQ(h.Count(), 2u);
    EXPECT_TRUE(h.HasDigest(8192));
    h.Clear();
    // Clear also forgets the layout and returns the memory while the store is still alive.
    EXPECT_EQ(h.Count(), 0u);
    EXPECT_EQ(h.DigestLength(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(MetadataTest, ShrinkDropsBlocksAtOrAboveNewSize) {
    CTempFileDecoratorStackHashMetadata h;
    std::vector<u8> d = Digest(7);
    for (u64 o : {0ull, 4096ull, 8192ull}) ASSERT_TRUE(h.StoreDigest(o, d.data(), 16, 4096));
    u64 a = 10000, b = 20000;
    EXPECT_TRUE(h.OnSizeChanged(&a, &b));  // growth changes nothing
    EXPECT_EQ(h.Count(), 3u);
    b = 5000;
    // Shrinking to 5000 drops the entry at 8192. The one at 4096 stays although its block ends
    // past the new size, because only the start offset counts.
    EXPECT_TRUE(h.OnSizeChanged(&a, &b));
    EXPECT_EQ(h.Count(), 2u);
    EXPECT_TRUE(h.HasDigest(4096));
    EXPECT_FALSE(h.HasDigest(8192));
    a = 4096;
    b = 4096 - 1;
    // The variables swap roles here: b, 4095, is the old size and a, 4096, the new one, so this is
    // growth.
    EXPECT_TRUE(h.OnSizeChanged(&b, &a));
    a = 5000;
    b = 4096;
    // The new size equals the start of the block at 4096, which is enough to drop it.
    EXPECT_TRUE(h.OnSizeChanged(&a, &b));
    EXPECT_FALSE(h.HasDigest(4096));
    EXPECT_TRUE(h.HasDigest(0));
}

TEST_F(MetadataTest, SerialisedFormByteForByte) {
    CTempFileDecoratorStackHashMetadata h;
    TCheckedArray<u8> empty;
    ASSERT_TRUE(h.Serialize(&empty));
    EXPECT_EQ(Bytes(empty), std::vector<u8>(12, 0));
    CTempFileDecoratorStackHashMetadata back;
    EXPECT_TRUE(back.Deserialize(empty.Data(), empty.Count()));
    EXPECT_EQ(back.Count(), 0u);

    // Inserted out of order, written in ascending offset order.
    std::vector<u8> d1 = Digest(1), d2 = Digest(2);
    // An offset above 32 bits shows that all 8 offset bytes are written.
    ASSERT_TRUE(h.StoreDigest(0x100000000ull, d2.data(), 16, 4096));
    ASSERT_TRUE(h.StoreDigest(4096, d1.data(), 16, 4096));
    std::vector<u8> expected;
    // The head is count, digest length and block length, 4 bytes each. Every entry adds an 8-byte
    // offset and its 16-byte digest, so two entries make 12 + 2 * 24 = 60 bytes.
    PutLE(expected, 2, 4);
    PutLE(expected, 16, 4);
    PutLE(expected, 4096, 4);
    PutLE(expected, 4096, 8);
    expected.insert(expected.end(), d1.begin(), d1.end());
    PutLE(expected, 0x100000000ull, 8);
    expected.insert(expected.end(), d2.begin(), d2.end());
    TCheckedArray<u8> out;
    const u8 prefix = 0xAB;
    ASSERT_TRUE(out.Append(prefix));  // Serialize appends
    ASSERT_TRUE(h.Serialize(&out));
    std::vector<u8> got = Bytes(out);
    ASSERT_EQ(got.size(), 1 + expected.size());
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(std::vector<u8>(got.begin() + 1, got.end()), expected);
    EXPECT_TRUE(CTempFileDecoratorStackHashMetadata::CheckSerializedSize(2, expected.size()));
    EXPECT_FALSE(CTempFileDecoratorStackHashMetadata::CheckSerializedSize(2, expected.size() + 1));
    // The length agrees with the count in 64-bit arithmetic, yet a count this large is still
    // refused.
    EXPECT_FALSE(CTempFileDecoratorStackHashMetadata::CheckSerializedSize(0xFFFFFFFFu, 12 + 24ull * 0xFFFFFFFFu));

    CTempFileDecoratorStackHashMetadata read;
    ASSERT_TRUE(read.Deserialize(expected.data(), expected.size()));
    EXPECT_TRUE(read.VerifyDigest(4096, d1.data(), 16, 4096));
    EXPECT_TRUE(read.VerifyDigest(0x100000000ull, d2.data(), 16, 4096));
    TCheckedArray<u8> again;
    ASSERT_TRUE(read.Serialize(&again));
    EXPECT_EQ(Bytes(again), expected);

    // Every truncation: the head alone is needed; entries must all fit.
    for (size_t n = 0; n < expected.size(); ++n) {
        CTempFileDecoratorStackHashMetadata t;
        EXPECT_FALSE(t.Deserialize(expected.data(), n)) << n;
        EXPECT_EQ(t.Count(), 0u) << n;
        // From 12 bytes on the head has been read and its digest length taken over, even though
        // the call fails and no entry is kept.
        EXPECT_EQ(t.DigestLength(), n < 12 ? 0u : 16u) << n;
    }
}

TEST_F(MetadataTest, DeserializeRefusesCountsThatOverflowOrDoNotFit) {
    // The extra field is the number of bytes after the 12-byte head. In 32 bits, 0x20000000 * 24
    // wraps to 0 and 8 + 0xFFFFFFFF wraps to 7, so a narrow size check would let both cases
    // through.
    struct Case { u32 count, digestLength; size_t extra; bool ok; } cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFF8u, 64, false},  // 2^32 bytes an entry
        {0xFFFFFFFFu, 0, 64, false},
        {0x20000000u, 0x10, 48, false},        // count x 24 wraps 32 bits
        {2, 0, 16, true},                       // 8-byte entries without digests
        {1, 0xFFFFFFFFu, 64, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes;
        PutLE(bytes, c.count, 4);
        PutLE(bytes, c.digestLength, 4);
        PutLE(bytes, 4096, 4);
        // Steps of 8 make the two offsets of the accepted case differ, so neither replaces the
        // other and the count is 2.
        for (size_t i = 0; i < c.extra; ++i) bytes.push_back(static_cast<u8>(i * 8));
        CTempFileDecoratorStackHashMetadata h;
        EXPECT_EQ(h.Deserialize(bytes.data(), bytes.size()), c.ok) << c.count;
        EXPECT_EQ(h.Count(), c.ok ? c.count : 0u);
    }
}

TEST_F(MetadataTest, DeserializeKeepsEntriesOfItsLayoutOnly) {
    CTempFileDecoratorStackHashMetadata h;
    std::vector<u8> d = Digest(3), e = Digest(4);
    ASSERT_TRUE(h.StoreDigest(0, d.data(), 16, 4096));
    ASSERT_TRUE(h.StoreDigest(4096, d.data(), 16, 4096));
    std::vector<u8> bytes;
    PutLE(bytes, 1, 4);
    PutLE(bytes, 16, 4);
    PutLE(bytes, 4096, 4);
    PutLE(bytes, 4096, 8);
    bytes.insert(bytes.end(), e.begin(), e.end());
    // Reading merges into what is held instead of clearing it first.
    ASSERT_TRUE(h.Deserialize(bytes.data(), bytes.size()));
    EXPECT_EQ(h.Count(), 2u);  // entry 0 stays, 4096 replaced
    EXPECT_TRUE(h.VerifyDigest(4096, e.data(), 16, 4096));
    // A store of another digest length cannot join entries already held.
    bytes[4] = 20;
    // Byte 4 is the low byte of the digest length, so the head now says 20 while the store holds
    // 16. The refusal leaves the held length and the digest at 0 unchanged.
    EXPECT_FALSE(h.Deserialize(bytes.data(), bytes.size()));
    EXPECT_EQ(h.DigestLength(), 16u);
    EXPECT_TRUE(h.VerifyDigest(0, d.data(), 16, 4096));
}

TEST_F(MetadataTest, DeserializeOrdersEntriesAndTheLastDuplicateWins) {
    std::vector<u8> a = Digest(1), b = Digest(2), c = Digest(3);
    std::vector<u8> bytes;
    PutLE(bytes, 3, 4);
    PutLE(bytes, 16, 4);
    PutLE(bytes, 4096, 4);
    for (auto entry : {std::make_pair(8192ull, &a), std::make_pair(0ull, &b), std::make_pair(8192ull, &c)}) {
        PutLE(bytes, entry.first, 8);
        bytes.insert(bytes.end(), entry.second->begin(), entry.second->end());
    }
    CTempFileDecoratorStackHashMetadata h;
    ASSERT_TRUE(h.Deserialize(bytes.data(), bytes.size()));
    EXPECT_EQ(h.Count(), 2u);
    EXPECT_TRUE(h.VerifyDigest(0, b.data(), 16, 4096));
    EXPECT_TRUE(h.VerifyDigest(8192, c.data(), 16, 4096));
    TCheckedArray<u8> out;
    ASSERT_TRUE(h.Serialize(&out));
    EXPECT_EQ(out.Count(), 12u + 2 * 24);
    // The first digest starts at byte 20, after the head and one offset. Finding b there shows
    // that offset 0 was sorted to the front.
    EXPECT_EQ(out[12 + 8], b[0]);
}

TEST_F(MetadataTest, GrowthFailureRefusesTheDigest) {
    CTempFileDecoratorStackHashMetadata h;
    std::vector<u8> d = Digest(5);
    allocator.RefuseAfter(0);
    EXPECT_FALSE(h.StoreDigest(0, d.data(), 16, 4096));
    EXPECT_EQ(h.Count(), 0u);
    allocator.RefuseAfter(-1);
    for (u64 i = 0; i < 8; ++i) ASSERT_TRUE(h.StoreDigest(i * 4096, d.data(), 16, 4096));
    allocator.RefuseAfter(1);  // the offsets grow, the digests do not
    // The first allocation is granted and the second refused. The offset must not stay behind
    // without its digest, or the two arrays would fall out of step.
    EXPECT_FALSE(h.StoreDigest(8 * 4096, d.data(), 16, 4096));
    EXPECT_EQ(h.Count(), 8u);
    EXPECT_FALSE(h.HasDigest(8 * 4096));
    allocator.RefuseAfter(-1);
    TCheckedArray<u8> out;
    ASSERT_TRUE(h.Serialize(&out));
    EXPECT_EQ(out.Count(), 12u + 8 * 24);
}

}  // namespace

}  // namespace decorator_metadata_test
