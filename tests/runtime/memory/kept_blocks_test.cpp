// The fuzz hosts' kept large blocks: a block given back comes out again
// zero-filled, out of reach while kept, and what is kept stays bounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEPT_TEST_ASAN 1
#endif
#endif
#if !defined(KEPT_TEST_ASAN) && defined(__SANITIZE_ADDRESS__)
#define KEPT_TEST_ASAN 1
#endif
#if defined(KEPT_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using testhost::KeptBlocks;

bool AllZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool Poisoned(const void* address) {
#if defined(KEPT_TEST_ASAN)
    return __asan_address_is_poisoned(address) != 0;
#else
    (void)address;
    return true;
#endif
}

TEST(KeptBlocks, AGivenBackBlockComesOutAgainZeroFilledAndOutOfReachWhileKept) {
    KeptBlocks kept;
    const size_t size = 1u << 20;
    uint8_t* block = static_cast<uint8_t*>(kept.Allocate(size));
    ASSERT_NE(block, nullptr);
    memset(block, 0xA5, size);
    kept.Free(block);
    EXPECT_EQ(kept.KeptCount(), 1u);
    EXPECT_EQ(kept.KeptBytes(), size);
    EXPECT_TRUE(Poisoned(block));
    EXPECT_TRUE(Poisoned(block + size - 1));

    // A request a little smaller takes the same block; past the request it
    // stays out of reach.
    const size_t smaller = size - 1000;
    uint8_t* again = static_cast<uint8_t*>(kept.Allocate(smaller));
    ASSERT_EQ(again, block);
    EXPECT_EQ(kept.Reuses(), 1u);
    EXPECT_EQ(kept.KeptCount(), 0u);
    EXPECT_TRUE(AllZero(again, smaller));
    EXPECT_TRUE(Poisoned(again + smaller));
    kept.Free(again);

    // One more than twice the request is too wasteful: a block of its own.
    uint8_t* small = static_cast<uint8_t*>(kept.Allocate(size / 2 - 1));
    EXPECT_NE(small, block);
    kept.Free(small);
}

// Only the pages in memory are filled when a block is handed out: bytes
// written here and there, in runs of pages and in single pages, at both
// unaligned ends, all read as zeros afterwards, from a kept block and from
// one the heap had handed out and taken back before.
TEST(KeptBlocks, SparselyWrittenBlocksComeOutZeroFilled) {
    const size_t size = (3u << 20) + 123;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto scribble = [&](uint8_t* block) {
        const size_t places[] = {0, 1, page - 1, page, 5 * page + 7, 6 * page, 7 * page, 200 * page + 3, size - 1};
        for (size_t place : places) block[place] = 0x5A;
        memset(block + 300 * page, 0xA5, 20 * page);
    };
    {
        KeptBlocks kept;
        uint8_t* block = static_cast<uint8_t*>(kept.Allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, size));
        scribble(block);
        kept.Free(block);
        uint8_t* again = static_cast<uint8_t*>(kept.Allocate(size));
        ASSERT_EQ(again, block);
        EXPECT_TRUE(AllZero(again, size));
        scribble(again);
        kept.Free(again);
    }
    // Straight from the heap, which may give back what it just took.
    for (int round = 0; round < 3; ++round) {
        KeptBlocks kept(0);
        uint8_t* block = static_cast<uint8_t*>(kept.Allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, size));
        scribble(block);
        kept.Free(block);
    }
}

TEST(KeptBlocks, WhatIsKeptStaysWithinItsBounds) {
    const size_t mb = 1u << 20;
    // At most three blocks, 5 MB, none above 2 MB.
    KeptBlocks kept(3, 5 * mb, 2 * mb);
    void* blocks[5];
    for (size_t i = 0; i < 5; ++i) blocks[i] = kept.Allocate(mb + i * 4096);
    for (void* block : blocks) kept.Free(block);
    EXPECT_EQ(kept.KeptCount(), 3u);
    EXPECT_LE(kept.KeptBytes(), 5 * mb);
    // The newest are kept: the last block's size is answered from them.
    void* last = kept.Allocate(mb + 4 * 4096);
    EXPECT_EQ(last, blocks[4]);
    kept.Free(last);

    // Above the largest, and below the smallest kept size: straight back.
    kept.Release();
    kept.Free(kept.Allocate(3 * mb));
    kept.Free(kept.Allocate(KeptBlocks::kMinKept - 1));
    EXPECT_EQ(kept.KeptCount(), 0u);
    EXPECT_EQ(kept.KeptBytes(), 0u);
    EXPECT_EQ(kept.Reuses(), 1u);
}

TEST(KeptBlocks, AnAllocatorKeepingItsBlocksCountsThemAsBefore) {
    KeptBlocks kept;
    testhost::TestAllocator allocator;
    allocator.KeepBlocksIn(&kept);
    void* window = allocator.Allocate(4u << 20);
    void* small = allocator.Allocate(100);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 2);
    allocator.Free(window);
    allocator.Free(small);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    EXPECT_EQ(kept.KeptCount(), 1u);
    EXPECT_EQ(allocator.Allocate(4u << 20), window);
    // The allocator gives back what is still live when it goes.
}

}  // namespace
