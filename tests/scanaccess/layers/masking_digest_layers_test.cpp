/*
 * Puts the masking, digest and block cache layers over a file held in memory and checks both what
 * the caller gets and which bytes and calls arrive beneath. The masking layer combines each byte
 * with a repeating key, the digest layer keeps an MD5 for each block written and compares it on
 * reading, and the cache keeps one block and can hold back its write. Short transfers, refused
 * writes and refused allocations are switched on in the file or the allocator to test the failure
 * paths. A plain model and OpenSSL's MD5 supply expected results that do not come from the layers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/services/counting_observer.h"
#include "host/objects/memory_file_content.h"
#include "host/services/test_allocator.h"
#include "scanaccess/layers/block_cache_layer.h"
#include "scanaccess/layers/hash_metadata.h"
#include "scanaccess/layers/hash_validation_layer.h"
#include "scanaccess/layers/obfuscation_layer.h"

namespace masking_digest_layers_test {

namespace {

using testhost::MemoryFileContent;

// A reference value computed without the layer under test. MD5 digests are always 16 bytes, so the
// vector is sized up front.
std::vector<u8> OpenSslMd5(const u8* data, size_t length) {
    std::vector<u8> digest(16);
    unsigned int size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// The same length and seed give the same bytes on every run, because the standard defines the
// output of mt19937; each draw contributes its low byte.
std::vector<u8> Pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<u8>(rng());
    return v;
}

// Layers are locals of the test bodies, so they are destroyed before these members and release
// their memory while the allocator is still installed.
class LayerTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(LayerTest, MaskingKeyPositionWraps) {
    MemoryFileContent beneath;
    const u8 key[3] = {0xA1, 0xB2, 0xC3};
    CFileContentDecoratorObfuscationSimple mask(&beneath, key, 3, 4096);
    const u8 zeros[4] = {};
    u64 done = 0;
    // The key position is the file offset modulo the key length: offsets 1 to 4 use key bytes 1,
    // 2, 0, 1. Masking zeros leaves the key bytes themselves visible beneath. Byte 0 is the gap
    // before the write and stays an unmasked zero.
    EXPECT_TRUE(mask.Write(1, zeros, 4, &done));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(beneath.Content(), (std::vector<u8>{0, 0xB2, 0xC3, 0xA1, 0xB2}));
    u8 back[4] = {1, 1, 1, 1};
    EXPECT_TRUE(mask.Read(1, back, 4, &done));
    EXPECT_EQ(memcmp(back, zeros, 4), 0);
    // The const path accepts a null count and goes beneath as a const read, which the call counter
    // confirms.
    EXPECT_TRUE(mask.ReadConst(1, back, 4, nullptr));
    EXPECT_EQ(memcmp(back, zeros, 4), 0);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ_CONST), 1u);
}

// Masking alone against the model, with key lengths around the block size.
TEST_F(LayerTest, MaskingMatchesModel) {
    // A key of 4097 bytes shifts by one position with every 4096-byte block, and one of 3 does not
    // divide the block evenly either. Restarting the key at a block boundary would therefore show
    // up.
    for (u32 keyLength : {1u, 3u, 4096u, 4097u}) {
        SCOPED_TRACE(keyLength);
        std::vector<u8> key = Pattern(keyLength, keyLength);
        MemoryFileContent beneath;
        CFileContentDecoratorObfuscationSimple mask(&beneath, key.data(), keyLength, 4096);
        std::vector<u8> model;
        std::mt19937 rng(keyLength);
        for (int op = 0; op < 200; ++op) {
            // Offsets reach 29999 and counts 8999, so calls begin at arbitrary positions and can
            // span several blocks.
            u64 offset = rng() % 30000;
            u64 count = rng() % 9000;
            if (rng() % 2) {
                std::vector<u8> data = Pattern(count, rng());
                u64 done = 0;
                ASSERT_TRUE(mask.Write(offset, data.data(), count, &done));
                ASSERT_EQ(done, count);
                // A gap beneath holds zeros, which unmask to key bytes.
                for (size_t i = model.size(); i < offset + count; ++i) model.push_back(key[i % keyLength]);
                // The loop above also put key bytes where the data goes; this copy replaces them,
                // leaving key bytes only in the gap.
                std::copy(data.begin(), data.end(), model.begin() + offset);
            } else if (offset + count <= model.size()) {
                // Only ranges wholly inside the model are read, since a read past the end would
                // come back short and fail. Other draws do nothing.
                std::vector<u8> got(count);
                u64 done = 0;
                ASSERT_TRUE(op % 3 ? mask.Read(offset, got.data(), count, &done)
                                   : mask.ReadConst(offset, got.data(), count, &done));
                ASSERT_EQ(done, count);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset));
            }
        }
        ASSERT_EQ(beneath.Content().size(), model.size());
        // In a gap the model holds the key byte, and key ^ key gives the zero that lies beneath,
        // so this one check covers gaps and written bytes alike.
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(beneath.Content()[i], model[i] ^ key[i % keyLength]) << i;
    }
}

TEST_F(LayerTest, MaskingScratchAndFailures) {
    MemoryFileContent beneath;
    const u8 key[2] = {1, 2};
    CFileContentDecoratorObfuscationSimple mask(&beneath, key, 2, 4096);
    std::vector<u8> data(10000, 7);
    u64 done = 0;
    // 10000 bytes is more than the 4096-byte block size, so the layer's own scratch stays
    // unallocated. The one-block write below does leave a buffer there.
    EXPECT_TRUE(mask.Write(0, data.data(), data.size(), &done));
    EXPECT_FALSE(mask.Scratch().HasBuffer());  // a scratch of its own for the call
    EXPECT_EQ(data, std::vector<u8>(10000, 7));  // the caller's bytes stay as they are
    EXPECT_TRUE(mask.Write(0, data.data(), 4096, &done));
    EXPECT_TRUE(mask.Scratch().HasBuffer());
    // A short read beneath fails the whole read.
    beneath.ShortReadAt(4095);
    // The fault lies inside the range, at its last byte; neither read path passes a partial result
    // off as success.
    EXPECT_FALSE(mask.Read(0, data.data(), 4096, &done));
    EXPECT_FALSE(mask.ReadConst(0, data.data(), 4096, &done));
    beneath.ClearFaults();
    beneath.ShortWriteAt(100);
    EXPECT_FALSE(mask.Write(0, data.data(), 200, &done));
    beneath.ClearFaults();
    // Invalid ranges and empty ones.
    EXPECT_FALSE(mask.Write(1ull << 63, data.data(), 1, &done));
    // 2^63 is one more than a signed 64-bit value can hold, and it is refused both as offset and
    // as count. The buffer has only 10000 bytes, so the refusal must come before any data is
    // touched.
    EXPECT_FALSE(mask.Read(0, data.data(), 1ull << 63, &done));
    EXPECT_TRUE(mask.Read(5, data.data(), 0, &done));
    EXPECT_EQ(done, 0u);

    // A null key counts as no key even with length 5. Data is then refused in both directions
    // instead of passing through unmasked, while an empty write still succeeds.
    CFileContentDecoratorObfuscationSimple keyless(&beneath, nullptr, 5, 4096);
    EXPECT_FALSE(keyless.HasKey());
    EXPECT_FALSE(keyless.Write(0, data.data(), 1, &done));
    EXPECT_FALSE(keyless.Read(0, data.data(), 1, &done));
    EXPECT_TRUE(keyless.Write(0, data.data(), 0, &done));
    allocator.RefuseAfter(0);
    // The constructor copies the key and cannot return an error, so HasKey is how a caller learns
    // that the allocation failed.
    CFileContentDecoratorObfuscationSimple unlucky(&beneath, key, 2, 4096);
    EXPECT_FALSE(unlucky.HasKey());
    allocator.RefuseAfter(-1);
}

// Sees the key copy's bytes at the moment it is freed.
class KeyWatchingAllocator : public testhost::TestAllocator {
public:
    void* Allocate(u32 size) override {
        void* block = TestAllocator::Allocate(size);
        // The block is recognised by its size alone, so the test must choose a size that no other
        // allocation uses.
        if (size == watchedSize) watched = static_cast<u8*>(block);
        return block;
    }
    void Free(void* block) override {
        // The bytes have to be inspected before the base class frees the block, as reading them
        // afterwards is undefined. The null test comes first because watched is null until a block
        // matches.
        if (block && block == watched) wasZero = std::all_of(watched, watched + watchedSize, [](u8 b) { return b == 0; });
        TestAllocator::Free(block);
    }
    u32 watchedSize = 0;
    u8* watched = nullptr;
    bool wasZero = false;
};

// A plain TEST, because it installs its own allocator in place of the fixture's.
TEST(MaskingKey, CopyIsZeroedBeforeItIsFreed) {
    KeyWatchingAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    std::vector<u8> key = Pattern(1321, 9);
    allocator.watchedSize = 1321;
    MemoryFileContent beneath;
    { CFileContentDecoratorObfuscationSimple mask(&beneath, key.data(), 1321, 4096); }
    // The inner scope has already destroyed the layer. A null here would mean the key copy was
    // never seen, and the next check would say nothing about zeroing.
    ASSERT_NE(allocator.watched, nullptr);
    EXPECT_TRUE(allocator.wasZero);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Logs each size change and returns a preset answer, so a test can play a handler that refuses.
class RecordingSizeHandler : public ItfFileSizeChangeHandlerStrategy {
public:
    bool OnSizeChanged(const u64* oldSize, const u64* newSize) override {
        // The values are copied, not the pointers, which belong to the caller.
        calls.push_back({*oldSize, *newSize});
        return answer;
    }
    virtual ~RecordingSizeHandler() {}
    std::vector<std::pair<u64, u64>> calls;
    bool answer = true;
};

TEST_F(LayerTest, DigestLayerStoresAndChecksWholeBlocks) {
    MemoryFileContent beneath;
    CTempFileDecoratorStackHashMetadata store;
    RecordingSizeHandler sizes;
    testhost::CountingValidatorObserver observer;
    // The 1 selects strict mode, in which a block without a digest cannot be read.
    CFileContentDecoratorHashValidation hash(&beneath, 4096, &store, &sizes, 1, &observer);
    std::vector<u8> block = Pattern(4096, 1);
    u64 done = 0;
    // Starting at 4096 leaves block 0 as a gap with no digest, which the strict read below relies
    // on.
    EXPECT_TRUE(hash.Write(4096, block.data(), 4096, &done));
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.VerifyDigest(4096, OpenSslMd5(block.data(), 4096).data(), 16, 4096));
    ASSERT_EQ(sizes.calls.size(), 1u);  // the write extended the content
    EXPECT_EQ(sizes.calls[0], std::make_pair(u64(0), u64(8192)));
    EXPECT_TRUE(hash.Write(4096, block.data(), 4096, &done));
    EXPECT_EQ(sizes.calls.size(), 1u);  // a rewrite inside does not
    beneath.ClearCalls();
    // Offset 100 is off the block grid and length 100 is not a whole block. Both are refused
    // before any write goes beneath, as the count shows.
    EXPECT_FALSE(hash.Write(100, block.data(), 4096, &done));
    EXPECT_FALSE(hash.Write(0, block.data(), 100, &done));
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 0u);

    std::vector<u8> got(4096);
    EXPECT_TRUE(hash.Read(4096, got.data(), 4096, &done));
    EXPECT_EQ(got, block);
    EXPECT_FALSE(hash.Read(0, got.data(), 4096, &done));  // strict: never written
    EXPECT_FALSE(hash.Read(4096, got.data(), 100, &done));
    // A missing digest and a wrong length fail without being reported to the observer.
    EXPECT_EQ(observer.Failures(), 0);

    // A changed byte beneath fails every read of that block, once each.
    beneath.Content()[5000] ^= 0x40;
    // Byte 5000 lies in the block from 4096 to 8191. Flipping the same bit again further down
    // restores the content, and the block reads correctly once more.
    EXPECT_FALSE(hash.Read(4096, got.data(), 4096, &done));
    EXPECT_FALSE(hash.ReadConst(4096, got.data(), 4096, &done));
    EXPECT_EQ(observer.Failures(), 2);
    // The cast gives the pointer the type the observer records, so that the two can be compared.
    EXPECT_EQ(observer.LastSubject(), static_cast<ItfValidatorSubject*>(&hash));
    beneath.Content()[5000] ^= 0x40;
    EXPECT_TRUE(hash.ReadConst(4096, got.data(), 4096, &done));
    EXPECT_EQ(observer.Failures(), 2);

    // A short read beneath fails without a report.
    beneath.ShortReadAt(8000);
    EXPECT_FALSE(hash.Read(4096, got.data(), 4096, &done));
    EXPECT_EQ(observer.Failures(), 2);
}

TEST_F(LayerTest, DigestLayerDigestsBlocksOfZerosLikeAnyOther) {
    // Zero blocks between others, of two block sizes: each stored digest is
    // the MD5 of the bytes written.
    for (u32 blockSize : {4096u, 512u}) {
        MemoryFileContent beneath;
        CTempFileDecoratorStackHashMetadata store;
        RecordingSizeHandler sizes;
        CFileContentDecoratorHashValidation hash(&beneath, blockSize, &store, &sizes, 1, nullptr);
        std::vector<u8> zeros(blockSize, 0);
        std::vector<u8> pattern = Pattern(blockSize, 3);
        std::vector<u8> lastByte(blockSize, 0);
        lastByte.back() = 1;
        // Zero blocks come first, between others and twice in a row. The block whose last byte is
        // 1 would be mistaken for zeros by a test that stops early.
        const std::vector<u8>* blocks[] = {&zeros, &pattern, &zeros, &lastByte, &zeros, &zeros};
        u64 done = 0;
        for (u32 i = 0; i < 6; ++i) {
            ASSERT_TRUE(hash.Write(u64(i) * blockSize, blocks[i]->data(), blockSize, &done)) << i;
            EXPECT_TRUE(store.VerifyDigest(u64(i) * blockSize, OpenSslMd5(blocks[i]->data(), blockSize).data(), 16,
                                           blockSize))
                << blockSize << " " << i;
        }
        std::vector<u8> got(blockSize);
        for (u32 i = 0; i < 6; ++i) {
            // The layer is strict, so each read succeeds only if its digest was stored and still
            // matches.
            EXPECT_TRUE(hash.Read(u64(i) * blockSize, got.data(), blockSize, &done)) << i;
            EXPECT_EQ(got, *blocks[i]);
        }
    }
}

TEST_F(LayerTest, DigestLayerLenientObserverlessAndSizes) {
    // Both blocks hold 9s that were never written through the layer, so no digest covers them.
    MemoryFileContent beneath(std::vector<u8>(8192, 9));
    CTempFileDecoratorStackHashMetadata store;
    RecordingSizeHandler sizes;
    CFileContentDecoratorHashValidation hash(&beneath, 4096, &store, &sizes, 0, nullptr);
    std::vector<u8> got(4096, 1);
    u64 done = 0;
    // The buffer starts as 1s and the content is 9s, so the zeros can only come from the layer:
    // uncovered bytes are not handed out even in lenient mode.
    EXPECT_TRUE(hash.Read(0, got.data(), 4096, &done));  // no digest, lenient: zeros
    EXPECT_EQ(got, std::vector<u8>(4096, 0));
    EXPECT_EQ(done, 4096u);
    std::vector<u8> block = Pattern(4096, 2);
    EXPECT_TRUE(hash.Write(0, block.data(), 4096, &done));
    beneath.Content()[1] ^= 1;
    EXPECT_FALSE(hash.Read(0, got.data(), 4096, &done));  // no observer: only false

    u64 size = 0;
    EXPECT_TRUE(hash.GetSize(&size));
    EXPECT_EQ(size, 8192u);
    beneath.Content().resize(100);  // the size is cached until a change
    EXPECT_TRUE(hash.GetSize(&size));
    EXPECT_EQ(size, 8192u);
    sizes.calls.clear();
    EXPECT_TRUE(hash.SetSize(4096));
    ASSERT_EQ(sizes.calls.size(), 1u);
    // The old size reported is the cached 8192, not the 100 bytes now beneath.
    EXPECT_EQ(sizes.calls[0], std::make_pair(u64(8192), u64(4096)));
    EXPECT_TRUE(hash.SetSize(4096));
    // Setting the size it already has does not call the handler.
    EXPECT_EQ(sizes.calls.size(), 1u);
    sizes.answer = false;
    EXPECT_FALSE(hash.SetSize(0));  // refused by the handler: the content beneath already changed
    EXPECT_EQ(beneath.Content().size(), 0u);
    // The handler still answers false, and a write that would grow the empty content fails with
    // it.
    EXPECT_FALSE(hash.Write(0, block.data(), 4096, &done));

    // Lenient mode forgives a missing digest but not a missing store, so reads and writes both
    // fail.
    CFileContentDecoratorHashValidation storeless(&beneath, 4096, nullptr, nullptr, 0, nullptr);
    EXPECT_FALSE(storeless.Read(0, got.data(), 4096, &done));
    EXPECT_FALSE(storeless.Write(0, block.data(), 4096, &done));
}

// A digest store that refuses every new digest.
class FullStore : public CTempFileDecoratorStackHashMetadata {
public:
    bool StoreDigest(u64, const u8*, u32, u32) override { return false; }
};

TEST_F(LayerTest, DigestLayerWriteFailsWhenTheDigestCannotBeStored) {
    MemoryFileContent beneath;
    FullStore store;
    // One object serves as digest store and size handler, as its base class implements both roles.
    CFileContentDecoratorHashValidation hash(&beneath, 4096, &store, &store, 1, nullptr);
    std::vector<u8> block(4096, 3);
    u64 done = 0;
    // Success here would leave a block that strict reads could never return.
    EXPECT_FALSE(hash.Write(0, block.data(), 4096, &done));
}

TEST_F(LayerTest, BlockCacheKeepsTheLastBlockRead) {
    MemoryFileContent beneath(Pattern(3 * 4096, 3));
    CFileContentDecoratorBlockCacheSimple cache(&beneath, 4096);
    std::vector<u8> got(4096);
    u64 done = 0;
    EXPECT_TRUE(cache.ReadConst(0, got.data(), 4096, &done));  // a const miss fills nothing
    EXPECT_FALSE(cache.CachedRange().IsValid());
    EXPECT_TRUE(cache.Read(0, got.data(), 4096, &done));
    EXPECT_TRUE(cache.Read(0, got.data(), 4096, &done));
    EXPECT_TRUE(cache.ReadConst(0, got.data(), 4096, &done));  // hits serve both paths
    // Of the two plain reads only the first went beneath, and of the two const reads only the one
    // made while the cache was empty.
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 1u);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ_CONST), 1u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), beneath.Content().begin()));
    std::vector<u8> fresh(4096, 0x5A);
    EXPECT_TRUE(cache.Write(4096, fresh.data(), 4096, &done));  // another block: cache kept
    EXPECT_TRUE(cache.CachedRange().IsValid());
    EXPECT_TRUE(cache.Write(0, fresh.data(), 4096, &done));
    // Without held writes, writing the cached block empties the cache instead of updating it, so
    // the next read goes beneath for the new bytes.
    EXPECT_FALSE(cache.CachedRange().IsValid());
    EXPECT_TRUE(cache.Read(0, got.data(), 4096, &done));
    EXPECT_EQ(got, fresh);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 2u);
    // Offset 2048 is off the block grid and 100 bytes is not a whole block; both are refused.
    EXPECT_FALSE(cache.Read(2048, got.data(), 4096, &done));
    EXPECT_FALSE(cache.Read(0, got.data(), 100, &done));
    // Cutting the content through the cached block empties it, so old bytes
    // cannot come back when the content grows again.
    EXPECT_TRUE(cache.SetSize(0));
    EXPECT_TRUE(cache.SetSize(4096));
    EXPECT_TRUE(cache.Read(0, got.data(), 4096, &done));
    EXPECT_EQ(got, std::vector<u8>(4096, 0));
}

TEST_F(LayerTest, BlockCacheFailedFillEmptiesTheCache) {
    MemoryFileContent beneath(Pattern(8192, 4));
    CFileContentDecoratorBlockCacheSimple cache(&beneath, 4096);
    std::vector<u8> got(4096);
    u64 done = 0;
    allocator.RefuseAfter(0);
    // The cache buffer cannot be allocated, and the read fails although the caller's buffer is
    // already filled. Callers must go by the result, not by the buffer.
    EXPECT_FALSE(cache.Read(0, got.data(), 4096, &done));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), beneath.Content().begin()));  // the bytes were read
    EXPECT_FALSE(cache.CachedRange().IsValid());
    allocator.RefuseAfter(-1);
    beneath.ShortReadAt(4100);
    EXPECT_FALSE(cache.Read(4096, got.data(), 4096, &done));
    EXPECT_FALSE(cache.CachedRange().IsValid());
}

// Holding the block last written: repeated writes to one block reach the
// layer beneath as one write of its final bytes, when the writes move on, on
// Commit, on a size change or at destruction; a failed write-back is
// reported by the operation that caused it and drops the block.
TEST_F(LayerTest, BlockCacheHoldsTheBlockLastWritten) {
    const std::vector<u8> a = Pattern(4096, 10), b = Pattern(4096, 11), c = Pattern(4096, 12);
    MemoryFileContent beneath;
    std::vector<u8> got(4096);
    u64 done = 0;
    {
        CFileContentDecoratorBlockCacheSimple cache(&beneath, 4096);
        ASSERT_TRUE(cache.KeepWrites(true));
        ASSERT_TRUE(cache.Write(0, a.data(), 4096, &done));
        // The second write replaces the held block, so the bytes of a never arrive beneath.
        ASSERT_TRUE(cache.Write(0, b.data(), 4096, &done));
        EXPECT_EQ(done, 4096u);
        EXPECT_TRUE(cache.Read(0, got.data(), 4096, &done));
        EXPECT_EQ(got, b);
        EXPECT_TRUE(cache.ReadConst(0, got.data(), 4096, &done));
        EXPECT_EQ(got, b);
        u64 size = 0;
        ASSERT_TRUE(cache.GetSize(&size));
        EXPECT_EQ(size, 4096u);  // as it will be once the block is written
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 0u);
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 0u);

        // Only one block can be held, so a write to another one must first send the held block
        // down.
        ASSERT_TRUE(cache.Write(4096, c.data(), 4096, &done));  // moves on: block 0 goes beneath
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 1u);
        EXPECT_EQ(beneath.Content(), b);
        ASSERT_TRUE(cache.Commit());
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 2u);
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_COMMIT), 1u);
        EXPECT_TRUE(std::equal(c.begin(), c.end(), beneath.Content().begin() + 4096));
        EXPECT_TRUE(cache.Commit());  // nothing held: nothing written again
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 2u);

        // A read of another block writes the held one back before reading.
        ASSERT_TRUE(cache.Write(0, a.data(), 4096, &done));
        // Cleared while block 0 is still held, so the single write counted below is its
        // write-back.
        beneath.ClearCalls();
        EXPECT_TRUE(cache.Read(4096, got.data(), 4096, &done));
        EXPECT_EQ(got, c);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), beneath.Content().begin()));
        EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 1u);

        // A size change writes back first.
        ASSERT_TRUE(cache.Write(8192, b.data(), 4096, &done));
        // The held block goes down first and stretches the content to 12288 bytes, then the cut
        // brings it back to 8192. In the reverse order the late write would undo the cut.
        ASSERT_TRUE(cache.SetSize(8192));
        EXPECT_EQ(beneath.Content().size(), 8192u);
        EXPECT_FALSE(cache.HoldsWrite());

        // A refused write-back fails the write that moves on, and the block
        // is gone: nothing stale comes back from the cache.
        beneath.RefuseWriteAt(8192);
        // This write succeeds although offset 8192 is refused beneath, because the block is only
        // held. The error appears in the next call that has to write it back.
        ASSERT_TRUE(cache.Write(8192, a.data(), 4096, &done));
        EXPECT_FALSE(cache.Write(0, c.data(), 4096, &done));
        EXPECT_FALSE(cache.HoldsWrite());
        EXPECT_FALSE(cache.CachedRange().IsValid());
        ASSERT_TRUE(cache.Write(8192, a.data(), 4096, &done));
        // The same loss through Commit: the block is dropped along with the failure, so the later
        // Commit succeeds with nothing to write and the size stays 8192.
        EXPECT_FALSE(cache.Commit());
        beneath.ClearFaults();
        EXPECT_TRUE(cache.Commit());
        EXPECT_EQ(beneath.Content().size(), 8192u);
        EXPECT_FALSE(cache.Read(8192, got.data(), 4096, &done));  // short beneath: the block never arrived

        // Switching off writes back; destruction writes back what is held.
        ASSERT_TRUE(cache.Write(0, c.data(), 4096, &done));
        ASSERT_TRUE(cache.KeepWrites(false));
        EXPECT_TRUE(std::equal(c.begin(), c.end(), beneath.Content().begin()));
        ASSERT_TRUE(cache.KeepWrites(true));
        // Left held on purpose, so that leaving the scope has a block to write back.
        ASSERT_TRUE(cache.Write(4096, b.data(), 4096, &done));
    }
    // The content is declared outside the scope because the cache's destructor still writes to it.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), beneath.Content().begin() + 4096));
}

}  // namespace

}  // namespace masking_digest_layers_test
