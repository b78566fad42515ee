/*
 * Checks a growable memory buffer that acts as a scan object, with an initial capacity, a hard
 * maximum and a size that moves between them. Tests write, resize and read back, and watch
 * Capacity to tell growth inside the buffer from a reallocation. Writes past the maximum, or past
 * what the allocator grants, are cut and still answer true; a buffer that was never obtained makes
 * the calls fail. The last test fills the buffer from another object whose size and reads are
 * faked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "scanaccess/objects/tmp_memory.h"

namespace tmp_memory_test {

namespace {

using testhost::RawCall;

class TmpMemoryTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

std::vector<u8> ReadAll(IScanObject* object) {
    u64 size = 0;
    object->GetSize(&size);
    std::vector<u8> v(size);
    u64 done = 0;
    EXPECT_TRUE(object->Read(0, v.data(), size, &done));
    // A short read fails here, so callers can index the vector up to the object's size.
    EXPECT_EQ(done, size);
    return v;
}

TEST_F(TmpMemoryTest, InitialCapacity) {
    // An initial capacity of 0 means 32768, and the maximum cuts either: 0 with maximum 100 gives
    // 100, as does 500.
    struct Case { u32 initial, maximum, capacity; } cases[] = {
        {0, 0xFFFFFFFF, 32768}, {0, 100, 100}, {500, 100, 100}, {10, 100, 10}};
    for (const Case& c : cases) {
        CTmpMemory m(c.initial, c.maximum);
        EXPECT_FALSE(m.GetError()->IsSet());
        EXPECT_EQ(m.Capacity(), c.capacity);
        EXPECT_EQ(m.Maximum(), c.maximum);
    }
}

TEST_F(TmpMemoryTest, SlotsAsTheHostSeesThem) {
    CTmpMemory* m = new CTmpMemory(16, 100);
    void* object = static_cast<IScanObject*>(m);
    // Starts as its own address, so the null check below proves that the failing call cleared it.
    void* out = &out;
    EXPECT_EQ(RawCall<u32>(object, 2, 2u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RawCall<u32>(object, 3), 0xFFFFFFFFu);
    EXPECT_EQ(RawCall<u32>(object, 5), 0u);
    EXPECT_EQ(RawCall<void*>(object, 8), nullptr);
    EXPECT_FALSE(RawCall<bool>(object, 9, 0u));
    const char* name = nullptr;
    EXPECT_TRUE(RawCall<bool>(object, 10, &name));
    EXPECT_STREQ(name, "TMP");
    u64 done = 0;
    // The casts matter: a raw call passes arguments with the types given here, and the method
    // expects 64-bit values.
    EXPECT_TRUE(RawCall<bool>(object, 15, u64(0), "abc", u64(3), &done));
    u64 size = 0;
    EXPECT_TRUE(RawCall<bool>(object, 11, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(RawCall<bool>(object, 13));
    EXPECT_TRUE(RawCall<bool>(object, 14));
    EXPECT_FALSE(RawCall<bool>(object, 17, "x"));
    EXPECT_TRUE(RawCall<bool>(object, 18));
    EXPECT_FALSE(RawCall<bool>(object, 19));
    for (unsigned slot = 20; slot <= 23; ++slot) EXPECT_FALSE(RawCall<bool>(object, slot, &out));
    EXPECT_EQ(RawCall<u32>(object, 25), 0u);
    EXPECT_EQ(RawCall<u32>(object, 26), 0u);
    // Release deletes at once: no block stays.
    EXPECT_EQ(RawCall<u32>(object, 4), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(TmpMemoryTest, WritesAtTheLimits) {
    CTmpMemory m(16, 100);
    std::vector<u8> data(200, 0x41);
    // The rows share one object, so their order counts: the first two must leave it empty, and the
    // third grows it to 100 for the fourth.
    struct Case { u64 offset, count, done, sizeAfter; } cases[] = {
        {100, 10, 0, 0},        // at the maximum: nothing
        {~0ull, 10, 0, 0},      // an offset far out
        {95, 10, 5, 100},       // cut at the maximum, grows through SetSize
        {0, ~0ull, 100, 100},   // a count that would wrap
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a call that leaves done alone is noticed.
        u64 done = 77;
        EXPECT_TRUE(m.Write(c.offset, data.data(), c.count, &done)) << c.offset;
        EXPECT_EQ(done, c.done) << c.offset;
        u64 size = 0;
        m.GetSize(&size);
        EXPECT_EQ(size, c.sizeAfter) << c.offset;
    }
    EXPECT_EQ(m.Capacity(), 100u);
}

TEST_F(TmpMemoryTest, ReadEdges) {
    CTmpMemory m(16, 100);
    u64 done = 0;
    m.Write(0, "0123456789", 10, &done);
    u8 out[20];
    EXPECT_TRUE(m.Read(10, out, 5, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(m.Read(8, out, 5, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(0, memcmp(out, "89", 2));
    // An offset far past the end is a successful read of nothing here, unlike in CSparseFile,
    // which refuses it.
    EXPECT_TRUE(m.Read(~0ull, out, 5, &done));
    EXPECT_EQ(done, 0u);

    // The object is on the stack, so its buffer is the first allocation, and a count of 0 refuses
    // that one.
    allocator.RefuseAfter(0);
    CTmpMemory broken(16, 100);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(broken.GetError()->code, u32(ERR_OUT_OF_MEMORY));
    // With no buffer at all the calls answer false, not true with a count of 0.
    EXPECT_FALSE(broken.Read(0, out, 1, &done));
    EXPECT_FALSE(broken.Write(0, out, 1, &done));
    EXPECT_FALSE(broken.SetSize(1));
}

// Bytes exposed by growing never show what the buffer held before.
TEST_F(TmpMemoryTest, GrowthReadsZeros) {
    CTmpMemory m(64, 1000);
    std::vector<u8> full(64, 0xAB);
    u64 done = 0;
    ASSERT_TRUE(m.Write(0, full.data(), 64, &done));
    // Shrinking keeps the 64-byte buffer, so the 0xAB bytes may still lie behind the new end.
    ASSERT_TRUE(m.SetSize(10));
    EXPECT_EQ(m.Capacity(), 64u);
    ASSERT_TRUE(m.SetSize(40));          // inside the capacity
    std::vector<u8> v = ReadAll(&m);
    for (u32 i = 10; i < 40; ++i) ASSERT_EQ(v[i], 0) << i;
    ASSERT_TRUE(m.SetSize(20));
    // The gap runs from 20 to 49. Bytes 40 to 49 were outside the size at the earlier growth, so
    // this write has to clear them itself.
    ASSERT_TRUE(m.Write(50, "x", 1, &done));  // a gap inside the capacity
    v = ReadAll(&m);
    ASSERT_EQ(v.size(), 51u);
    for (u32 i = 20; i < 50; ++i) ASSERT_EQ(v[i], 0) << i;
    ASSERT_TRUE(m.Write(300, "y", 1, &done));  // a gap past the capacity
    // Growth by a write takes exactly what is needed, 300 + 1 bytes.
    EXPECT_EQ(m.Capacity(), 301u);
    v = ReadAll(&m);
    for (u32 i = 51; i < 300; ++i) ASSERT_EQ(v[i], 0) << i;
    EXPECT_EQ(v[300], 'y');
    ASSERT_TRUE(m.SetSize(600));         // a reallocation
    v = ReadAll(&m);
    for (u32 i = 301; i < 600; ++i) ASSERT_EQ(v[i], 0) << i;
    EXPECT_FALSE(m.SetSize(1001));
}

TEST_F(TmpMemoryTest, FailedGrowthCutsTheWrite) {
    CTmpMemory m(16, 1000);
    std::vector<u8> data(100, 0x11);
    u64 done = 0;
    // Set after construction, so the 16-byte buffer exists and only growth is refused.
    allocator.RefuseAfter(0);
    EXPECT_TRUE(m.Write(10, data.data(), 100, &done));
    // From offset 10 the old capacity of 16 has room for 6 bytes; a write at 20 starts beyond it
    // and stores nothing.
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(m.GetError()->code, u32(ERR_OUT_OF_MEMORY));
    EXPECT_TRUE(m.Write(20, data.data(), 100, &done));
    EXPECT_EQ(done, 0u);
    allocator.RefuseAfter(-1);
}

// A source that reports any size while holding a few bytes.
class SizedSource : public CTmpMemory {
public:
    SizedSource(u64 reported, u64 readCount, bool readOk)
        : CTmpMemory(16, 16), m_reported(reported), m_count(readCount), m_ok(readOk) {}
    bool GetSize(u64* out) override {
        *out = m_reported;
        return true;
    }
    bool Read(u64, void* buffer, u64 count, u64* done) override {
        // Limited by the caller's count as well, so the fake never writes past the buffer it is
        // given. It fills bytes even when it then reports failure.
        u64 n = std::min(count, m_count);
        memset(buffer, 0x5A, n);
        *done = n;
        return m_ok;
    }

private:
    u64 m_reported, m_count;
    bool m_ok;
};

TEST_F(TmpMemoryTest, CopyFrom) {
    // The cast passes the null as a source object, which picks the copying constructor.
    CTmpMemory none(static_cast<IScanObject*>(nullptr));
    EXPECT_EQ(none.GetError()->code, u32(ERR_PARAMETER));
    // A successful short read sets the size to the bytes delivered, 4 of 10. A failed read keeps
    // the stated 10 and records the error. Sizes over 32 bits are refused before they can be
    // truncated.
    struct Case { u64 reported, readCount; bool readOk; u32 code; u64 sizeAfter; } cases[] = {
        {0, 0, true, ERR_NOT_INITIALISED, 0},
        {0x100000000ull, 10, true, ERR_PARAMETER, 0},   // low 32 bits would be 0
        {0x100000010ull, 10, true, ERR_PARAMETER, 0},   // low 32 bits would be 16
        {10, 10, true, ERR_NOT_INITIALISED, 10},
        {10, 4, true, ERR_NOT_INITIALISED, 4},
        {10, 4, false, ERR_READ_FAILED, 10},
    };
    for (const Case& c : cases) {
        SizedSource source(c.reported, c.readCount, c.readOk);
        CTmpMemory copy(&source);
        // ERR_NOT_INITIALISED is the code of an error that was never set. The empty source carries
        // it in the table too, but is expected to end in ERR_PARAMETER.
        bool expectSet = c.code != ERR_NOT_INITIALISED || c.reported == 0;
        EXPECT_EQ(copy.GetError()->IsSet(), expectSet) << c.reported;
        if (c.reported == 0) EXPECT_EQ(copy.GetError()->code, u32(ERR_PARAMETER));
        else EXPECT_EQ(copy.GetError()->code, c.code) << c.reported;
        u64 size = 0;
        copy.GetSize(&size);
        EXPECT_EQ(size, c.sizeAfter) << c.reported;
        if (c.code == ERR_NOT_INITIALISED && c.sizeAfter) {
            std::vector<u8> v = ReadAll(&copy);
            for (u8 b : v) EXPECT_EQ(b, 0x5A);
        }
    }
}

}  // namespace

}  // namespace tmp_memory_test
