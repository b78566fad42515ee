/*
 * Checks a file with a fixed address space whose content sits in two levels of tables and in
 * blocks that are allocated when a byte other than zero is written. A test builds the file from a
 * size and two bit widths, writes, reads back, and compares the count done, the bytes and
 * AllocatedBytes. The fixture installs a counting allocator for the length of a test, so refusals
 * can be staged and leaks show in LiveBlocks. Running out of memory appears as a true answer with
 * a short count, with the reason left in GetError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "scanaccess/objects/sparse_file.h"

namespace sparse_file_test {

namespace {

using testhost::RawCall;

class SparseFileTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    // Declared after the allocator it points to, so it is destroyed first.
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(SparseFileTest, FreshFileReadsZeros) {
    CSparseFile* f = new CSparseFile(65536, 7, 8);
    EXPECT_FALSE(f->GetError()->IsSet());
    EXPECT_EQ(RawCall<u32>(static_cast<IScanObject*>(f), 27), 1u);
    // The buffer is longer than the file and filled with 0xCC: zeros must really be written, and
    // byte 65536 shows that the read stopped at the end.
    std::vector<u8> out(70000, 0xCC);
    u64 done = 0;
    EXPECT_TRUE(f->Read(0, out.data(), out.size(), &done));
    EXPECT_EQ(done, 65536u);
    for (u32 i = 0; i < 65536; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[65536], 0xCC);
    EXPECT_EQ(f->AllocatedBytes(), 0u);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(SparseFileTest, ZerosAllocateNothing) {
    CSparseFile f(65536, 7, 8);
    std::vector<u8> zeros(4096, 0);
    u64 done = 0;
    EXPECT_TRUE(f.Write(0, zeros.data(), 256, &done));
    EXPECT_EQ(done, 256u);
    // Covers bytes 1000 to 5095, so it starts and ends inside 256-byte blocks and still allocates
    // nothing.
    EXPECT_TRUE(f.Write(1000, zeros.data(), 4096, &done));
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(f.AllocatedBytes(), 0u);
    u8 one = 7;
    EXPECT_TRUE(f.Write(300, &one, 1, &done));
    // The first-level table is not counted, since AllocatedBytes was 0 before this write.
    EXPECT_EQ(f.AllocatedBytes(), 128 * sizeof(u8*) + 256u);  // a table of 128 pointers and a block
    // A write of zeros over an existing block overwrites it.
    EXPECT_TRUE(f.Write(300, zeros.data(), 1, &done));
    u8 back = 1;
    EXPECT_TRUE(f.Read(300, &back, 1, &done));
    EXPECT_EQ(back, 0);
}

TEST_F(SparseFileTest, WriteAndReadBoundaries) {
    // An offset equal to the size is accepted with nothing done, one byte further is refused. At
    // 65500 only 36 of 100 bytes fit before 65536.
    struct Case { u64 offset, count; bool ok; u64 done; } cases[] = {
        {65436, 100, true, 100},
        {65500, 100, true, 36},
        {65536, 10, true, 0},
        {65537, 10, false, 0},
        {~0ull, 10, false, 0},
        {0, ~0ull, true, 65536},
    };
    std::vector<u8> data(70000);
    // Values run from 1 to 251, so a block that was never stored cannot pass by reading as zeros.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i % 251 + 1);
    for (const Case& c : cases) {
        CSparseFile f(65536, 7, 8);
        f.SetAllocationLimit(0xFFFFFFFF);
        u64 done = 99;
        // The count ~0ull goes to Write unchanged although data holds 70000 bytes; the file must
        // cut it to 65536 before it touches the source.
        const u64 count = c.count > data.size() && c.count != ~0ull ? data.size() : c.count;
        EXPECT_EQ(f.Write(c.offset, data.data(), count, &done), c.ok) << c.offset;
        EXPECT_EQ(done, c.done) << c.offset;
        std::vector<u8> out(70000, 0xCC);
        EXPECT_EQ(f.Read(c.offset, out.data(), count > 70000 ? 70000 : count, &done), c.ok);
        EXPECT_EQ(done, c.done) << c.offset;
        EXPECT_EQ(0, memcmp(out.data(), data.data(), static_cast<size_t>(c.done)));
    }
}

// Random writes compared with a flat copy, across block and table edges.
TEST_F(SparseFileTest, MatchesFlatCopy) {
    const u32 size = 100000;
    // One table spans 8 * 64 = 512 bytes, so a write of up to 699 bytes can touch three tables.
    CSparseFile f(size, 3, 6);  // 8-entry tables of 64-byte blocks
    f.SetAllocationLimit(0xFFFFFFFF);
    std::vector<u8> flat(size, 0);
    unsigned seed = 7;
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1103515245 + 12345;
        // The shift drops the low bits, which repeat after short periods in this kind of
        // generator.
        u32 offset = (seed >> 3) % size;
        seed = seed * 1103515245 + 12345;
        u32 count = (seed >> 5) % 700;
        std::vector<u8> data(count);
        // One bit of the seed makes the whole write zeros or data, so zeros land both on existing
        // blocks and on holes.
        for (u32 k = 0; k < count; ++k) data[k] = (seed >> 7) & 1 ? static_cast<u8>(k * 3 + i) : 0;
        u64 done = 0;
        ASSERT_TRUE(f.Write(offset, data.data(), count, &done));
        u32 expected = std::min(count, size - offset);
        ASSERT_EQ(done, expected);
        memcpy(flat.data() + offset, data.data(), expected);
    }
    std::vector<u8> out(size);
    u64 done = 0;
    ASSERT_TRUE(f.Read(0, out.data(), size, &done));
    ASSERT_EQ(done, size);
    EXPECT_EQ(out, flat);
}

TEST_F(SparseFileTest, LimitStopsWriting) {
    CSparseFile f(0x1000000, 7, 8);  // 16 MB of address space, 8 MB limit
    std::vector<u8> data(0x10000, 0x77);
    u64 total = 0;
    // Tables count towards the limit too. With 8-byte pointers a 64 KB write costs 65536 bytes of
    // blocks and two tables of 1024, 67584 in all, so the 125th write is cut.
    for (u64 offset = 0; offset < 0x1000000; offset += data.size()) {
        u64 done = 0;
        ASSERT_TRUE(f.Write(offset, data.data(), data.size(), &done));
        total += done;
        if (done < data.size()) break;
    }
    EXPECT_LT(total, 0x800000u);
    EXPECT_LT(f.AllocatedBytes(), 0x800000u);
    EXPECT_GT(f.AllocatedBytes(), 0x800000u - 1024);
    EXPECT_EQ(f.GetError()->code, u32(ERR_OUT_OF_MEMORY));
    u8 b = 0;
    u64 done = 0;
    EXPECT_TRUE(f.Read(total - 1, &b, 1, &done));
    EXPECT_EQ(b, 0x77);
    // The first byte that was not stored is still inside the address space and reads as zero.
    EXPECT_TRUE(f.Read(total, &b, 1, &done));
    EXPECT_EQ(b, 0);
}

TEST_F(SparseFileTest, ShrinkCloseRenameRefCount) {
    CSparseFile* f = new CSparseFile(65536, 7, 8);
    // SetSize can only shrink: even the current size is refused.
    EXPECT_FALSE(f->SetSize(65536));
    EXPECT_FALSE(f->SetSize(70000));
    EXPECT_TRUE(f->SetSize(1000));
    std::vector<u8> out(2000);
    u64 done = 0;
    EXPECT_TRUE(f->Read(0, out.data(), 2000, &done));
    EXPECT_EQ(done, 1000u);
    EXPECT_TRUE(f->Write(990, out.data(), 100, &done));
    EXPECT_EQ(done, 10u);

    const char* name = nullptr;
    EXPECT_TRUE(f->GetName(&name));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(f->Rename("history"));
    EXPECT_FALSE(f->Rename("other"));
    f->GetName(&name);
    EXPECT_STREQ(name, "history");

    EXPECT_TRUE(f->CloseWrite());
    // OpenWrite answers true after CloseWrite, yet writing stays refused and done keeps its old
    // value.
    EXPECT_TRUE(f->OpenWrite());
    done = 55;
    EXPECT_FALSE(f->Write(0, out.data(), 1, &done));
    EXPECT_EQ(done, 55u);

    EXPECT_EQ(f->AddRef(), 2u);
    EXPECT_EQ(f->Release(), 1u);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(SparseFileTest, FailedConstruction) {
    // The object itself comes first, then its first-level table is refused.
    allocator.RefuseAfter(1);
    CSparseFile* f = new CSparseFile(65536, 7, 8);
    allocator.RefuseAfter(-1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetError()->code, u32(ERR_OUT_OF_MEMORY));
    u8 b = 1;
    u64 done = 5;
    // Without its table the file still answers true, with nothing done.
    EXPECT_TRUE(f->Read(0, &b, 1, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(f->Write(0, &b, 1, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f->Release(), 0u);  // the creator's reference deletes it
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    // The constructor refuses two widths of 20 bits, while 30 and 1 pass in the last test.
    CSparseFile bad(100, 20, 20);
    EXPECT_EQ(bad.GetError()->code, u32(ERR_PARAMETER));
}

}  // namespace

TEST_F(SparseFileTest, SecondLevelTableTooLargeForThirtyTwoBits) {
    // 2^30 entries of 4 bytes do not fit a 32-bit size: the table cannot be
    // had, and nothing is written past a short allocation.
    CSparseFile f(4096, 30, 1);
    // Construction succeeds because second-level tables are requested at the first write that
    // needs one.
    ASSERT_FALSE(f.GetError()->IsSet());
    u8 one = 9;
    u64 done = 7;
    EXPECT_TRUE(f.Write(100, &one, 1, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f.GetError()->code, u32(ERR_OUT_OF_MEMORY));
    EXPECT_EQ(f.AllocatedBytes(), 0u);
    u8 back = 1;
    EXPECT_TRUE(f.Read(100, &back, 1, &done));
    EXPECT_EQ(back, 0);
}

}  // namespace sparse_file_test
