// The managed byte buffer: views, own copies, zeroing and upper case.
#include <gtest/gtest.h>

#include <cstring>

#include "host/services/test_memory_manager.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/managed_buffer.h"

namespace managed_buffer_test {

using namespace testhost;

namespace {

// The buffer is declared last so that it is destroyed first, while the context and the memory
// manager it allocates from still exist.
struct BufferFixture {
    TestMemoryManager memory;
    EngineContext context = {};
    CManagedBuffer buffer;
    BufferFixture() {
        context.memoryManager = &memory;
        buffer.SetContext(&context);
    }
};

// Tests the half-open range from..to, so an empty range counts as zero.
bool AllZero(const u8* bytes, u32 from, u32 to) {
    for (u32 i = from; i < to; ++i)
        if (bytes[i]) return false;
    return true;
}

}  // namespace

TEST(ManagedBuffer, CaseTable) {
    for (int i = 0; i < 256; ++i) {
        // Only the 26 ASCII letters change, as 'a' 97 to 'A' 65; bytes from 128 up map to
        // themselves.
        int expected = (i >= 'a' && i <= 'z') ? i - 32 : i;
        EXPECT_EQ(g_upperCaseTable[i], expected) << i;
    }
}

TEST(ManagedBuffer, ViewsAreNeverModified) {
    BufferFixture f;
    u8 foreign[20];
    memcpy(foreign, "abcdefghijklmnopqrst", 20);
    f.buffer.SetUpperCase(true);
    f.buffer.SetView(foreign, 20);
    // Setting a foreign view drops the upper case asked for before, since folding would have to
    // write into the caller's bytes.
    EXPECT_FALSE(f.buffer.IsUpperCase());
    EXPECT_EQ(f.buffer.View(), foreign);
    f.buffer.UseOwnData();
    EXPECT_EQ(f.buffer.View(), foreign) << "no own storage: nothing changes";
    EXPECT_EQ(0, memcmp(foreign, "abcdefghijklmnopqrst", 20));
}

TEST(ManagedBuffer, OwnCopyIsCutToCapacityAndUpperCased) {
    BufferFixture f;
    ASSERT_TRUE(f.buffer.Reserve(10));
    u8 foreign[20];
    memcpy(foreign, "abcdefghijklmnopqrst", 20);
    f.buffer.SetView(foreign, 20);
    f.buffer.SetUpperCase(true);
    // Copies the view into the 10 reserved bytes and folds the copy, so 10 of the 20 letters
    // survive and the source stays lower case.
    f.buffer.UseOwnData();
    EXPECT_TRUE(f.buffer.ViewIsOwn());
    EXPECT_EQ(f.buffer.Length(), 10u);
    EXPECT_EQ(0, memcmp(f.buffer.View(), "ABCDEFGHIJ", 10));
    EXPECT_EQ(0, memcmp(foreign, "abcdefghij", 10));
}

TEST(ManagedBuffer, RefillZeroesTheStaleTail) {
    BufferFixture f;
    ASSERT_TRUE(f.buffer.Reserve(400));
    EXPECT_EQ(f.buffer.ZeroMark(), 400u) << "fresh storage counts as dirty";
    u8* storage = f.buffer.PrepareFill(300);
    memset(storage, 0xAB, 300);
    f.buffer.SetLength(300);
    // Bytes 100 to 299 still hold 0xAB from the longer fill and must be cleared, or a short refill
    // would expose them. Bytes below 100 are left alone, since the caller is about to overwrite
    // them.
    storage = f.buffer.PrepareFill(100);
    EXPECT_TRUE(AllZero(storage, 100, 400));
    EXPECT_EQ(f.buffer.Length(), 100u);
    EXPECT_EQ(storage[99], 0xAB);
    f.buffer.SetLength(5000);
    EXPECT_EQ(f.buffer.Length(), 400u) << "never beyond the own storage";
    // A request for 900 neither grows nor moves the storage: the caller gets the same block and
    // must go by Length, here 400, for how much it may write.
    EXPECT_EQ(f.buffer.PrepareFill(900), storage);
    EXPECT_EQ(f.buffer.Length(), 400u);
}

TEST(ManagedBuffer, ReserveAndFree) {
    BufferFixture f;
    ASSERT_TRUE(f.buffer.Allocate());
    EXPECT_EQ(f.buffer.OwnCapacity(), 10000u);
    u8* storage = f.buffer.Own();
    ASSERT_TRUE(f.buffer.Reserve(5000));
    EXPECT_EQ(f.buffer.Own(), storage) << "nothing reallocated";
    // Growing replaces the 10000-byte block; the single live block shows that the old one was
    // given back.
    ASSERT_TRUE(f.buffer.Reserve(20000));
    EXPECT_EQ(f.buffer.OwnCapacity(), 20000u);
    EXPECT_EQ(f.memory.LiveBlocks(), 1);
    f.buffer.Free(true);
    EXPECT_EQ(f.buffer.Own(), nullptr);
    EXPECT_EQ(f.buffer.View(), nullptr) << "no view on released storage";
    EXPECT_EQ(f.buffer.Length(), 0u);
    EXPECT_EQ(f.memory.LiveBlocks(), 0);

    u8 foreign[4] = {1, 2, 3, 4};
    f.buffer.SetView(foreign, 4);
    // Makes the next allocation fail, to show that Reserve leaves the foreign view in place when
    // it gets no storage.
    f.memory.RefuseAfter(0);
    EXPECT_FALSE(f.buffer.Reserve(64));
    EXPECT_EQ(f.buffer.OwnCapacity(), 0u);
    EXPECT_EQ(f.buffer.View(), foreign) << "a failed allocation loses nothing";

    CManagedBuffer orphan;  // no context: nothing to allocate from
    EXPECT_FALSE(orphan.Allocate());
}

TEST(ManagedBuffer, ZeroMarkNeverPassesTheOwnStorage) {
    // A mark set beyond the storage must not make a later zeroing run past it.
    BufferFixture f;
    ASSERT_TRUE(f.buffer.Reserve(16));
    u8* own = f.buffer.PrepareFill(16);
    memset(own, 0x41, 16);
    f.buffer.ZeroFrom(100);
    EXPECT_LE(f.buffer.ZeroMark(), 16u);
    // Shortening to 4 clears bytes 4 to 15. With the mark left at 100 the clearing would run 84
    // bytes past the 16-byte block.
    f.buffer.SetLength(4);
    EXPECT_EQ(f.buffer.Length(), 4u);
    EXPECT_TRUE(AllZero(own, 4, 16));
    EXPECT_EQ(own[3], 0x41);
    f.buffer.Free(true);
}

}  // namespace managed_buffer_test
