/*
 * Checks three layers that sit over a file content: one turns arbitrary reads and writes into
 * whole-block transfers, one gathers touching writes into a single pending run, and one picks the
 * read path from the writable state. The first and the last are tested with a shared metadata
 * object that holds the logical size and the writable flag, which may differ from the state of the
 * content beneath. That content logs its calls and can be told to fail, so the tests compare the
 * exact transfers as well as the bytes. Random sequences are also replayed against a plain vector
 * that serves as the model.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/objects/memory_file_content.h"
#include "host/services/test_allocator.h"
#include "scanaccess/layers/block_operations_layer.h"
#include "scanaccess/layers/read_only_router.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/write_buffer_layer.h"

namespace block_write_layers_test {

namespace {

using testhost::MemoryFileContent;
typedef MemoryFileContent::Call Call;

// The lowest bit is set in each byte, so the data holds no zeros and a 0 found later must be fill.
// Equal seeds give equal bytes.
std::vector<u8> Pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<u8>(rng() | 1);
    return v;
}

// Keeps the offset and count of one kind of call, in call order. Read and ReadConst are separate
// kinds, so a list for one does not show the other.
std::vector<std::pair<u64, u64>> Transfers(const MemoryFileContent& c, MemoryFileContent::Op op) {
    std::vector<std::pair<u64, u64>> out;
    for (const Call& call : c.Calls())
        if (call.op == op) out.push_back({call.offset, call.count});
    return out;
}

typedef std::vector<std::pair<u64, u64>> Spans;

class BlockLayerTest : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    CTempFileDecoratorStackSizeMetadata metadata;

    void SetLogical(u64 size) { metadata.SetSize(&size); }
    // Asks the metadata directly, so the tests see the size a layer stored there without going
    // through that layer.
    u64 Logical() {
        u64 size = 0;
        metadata.GetSize(&size);
        return size;
    }
};

TEST_F(BlockLayerTest, ReadsBecomeWholeBlocksWithinTheLogicalSize) {
    MemoryFileContent beneath(Pattern(3 * 4096, 1));
    CFileContentDecoratorBufferOperationsToBlockOperations ops(&beneath, 4096, &metadata);
    SetLogical(3 * 4096);
    u8 buf[4096];
    u64 done = 0;
    // The range 4090 to 4100 crosses the border at 4096, taking 6 bytes from the first block and 4
    // from the second, so both blocks are read whole.
    EXPECT_TRUE(ops.Read(4090, buf, 10, &done));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(memcmp(buf, beneath.Content().data() + 4090, 10), 0);
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_READ), (Spans{{0, 4096}, {4096, 4096}}));
    beneath.ClearCalls();
    // An aligned request for one full block needs a single transfer, and ReadConst uses the const
    // call beneath.
    EXPECT_TRUE(ops.ReadConst(8192, buf, 4096, &done));
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_READ_CONST), (Spans{{8192, 4096}}));
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 0u);
    EXPECT_EQ(memcmp(buf, beneath.Content().data() + 8192, 4096), 0);

    SetLogical(5000);
    // The content beneath still has 12288 bytes, so the logical size alone cuts these reads. From
    // 4950, 100 bytes become 50; at or past 5000 the read succeeds with 0 bytes.
    struct Case { u64 offset, count, done; } cases[] = {{4950, 100, 50}, {6000, 10, 0}, {5000, 1, 0}, {0, 5000, 5000}};
    for (const Case& c : cases) {
        std::vector<u8> out(c.count + 1);
        EXPECT_TRUE(ops.Read(c.offset, out.data(), c.count, &done)) << c.offset;
        EXPECT_EQ(done, c.done) << c.offset;
    }
    EXPECT_TRUE(ops.ReadConst(0, buf, 4096, &done));
    // An offset of 1 << 63 does not fit a signed 64-bit value and is refused, as is a null buffer
    // with a nonzero count.
    EXPECT_FALSE(ops.Read(1ull << 63, buf, 1, &done));
    EXPECT_FALSE(ops.Read(0, nullptr, 1, &done));
    // The request needs just the first 10 bytes, but its block is read whole, so a shortage at
    // offset 100 fails it too.
    beneath.ShortReadAt(100);
    EXPECT_FALSE(ops.Read(0, buf, 10, &done));  // short beneath: no partial data
    EXPECT_FALSE(ops.ReadConst(0, buf, 10, &done));
}

TEST_F(BlockLayerTest, PartialWritesReadModifyWrite) {
    // With 8192 bytes beneath, the second block exists and must be read before it is changed. With
    // 4096 it starts at the end of the content, so it is built from zeros without a read.
    struct Case { size_t innerSize; bool readsBlock; } cases[] = {{8192, true}, {4096, false}};
    for (const Case& c : cases) {
        MemoryFileContent beneath(Pattern(c.innerSize, 2));
        const std::vector<u8> before = beneath.Content();
        CFileContentDecoratorBufferOperationsToBlockOperations ops(&beneath, 4096, &metadata);
        SetLogical(c.innerSize == 8192 ? 8192 : 4096);
        std::vector<u8> data(10, 0xEE);
        u64 done = 0;
        beneath.ClearCalls();
        // Offset 5000 is 904 bytes into the block at 4096, and that entire block is written back.
        EXPECT_TRUE(ops.Write(5000, data.data(), 10, &done));
        EXPECT_EQ(done, 10u);
        EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{4096, 4096}}));
        EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_READ).size(), c.readsBlock ? 1u : 0u);
        // The logical size grows to the end of the data, 5010, not to the block end at 8192. A
        // size that is already larger stays.
        EXPECT_EQ(Logical(), std::max<u64>(5010, c.innerSize == 8192 ? 8192 : 5010));
        for (size_t i = 4096; i < 8192; ++i) {
            u8 expected = (i >= 5000 && i < 5010) ? 0xEE : (c.readsBlock ? before[i] : 0);
            ASSERT_EQ(beneath.Content()[i], expected) << i;
        }
    }
}

TEST_F(BlockLayerTest, GrowingReadsZerosBetweenOldEndAndNewData) {
    MemoryFileContent beneath;
    CFileContentDecoratorBufferOperationsToBlockOperations ops(&beneath, 4096, &metadata);
    std::vector<u8> data = Pattern(6000, 3);
    u64 done = 0;
    ASSERT_TRUE(ops.Write(0, data.data(), 6000, &done));
    ASSERT_TRUE(ops.SetSize(100));  // old bytes stay beneath past the logical end
    // The size beneath is rounded up to whole blocks, so 100 logical bytes keep one block, with
    // old data from byte 100 on.
    EXPECT_EQ(beneath.Content().size(), 4096u);
    EXPECT_EQ(Logical(), 100u);
    // A 0-byte write far out raises the size and writes the gap as zero blocks.
    beneath.ClearCalls();
    // The old end is at 100, so the first block is rewritten with its first 100 bytes kept and the
    // rest zeroed. Without that step the stale bytes would reappear once the size covers them.
    ASSERT_TRUE(ops.Write(10000, data.data(), 0, &done));
    EXPECT_EQ(Logical(), 10000u);
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{0, 4096}, {4096, 4096}, {8192, 4096}}));
    // Filled with ones, so the zeros checked below must have been delivered by the read.
    std::vector<u8> got(10000, 1);
    ASSERT_TRUE(ops.Read(0, got.data(), 10000, &done));
    EXPECT_EQ(done, 10000u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, data.begin()));
    EXPECT_EQ(std::vector<u8>(got.begin() + 100, got.end()), std::vector<u8>(9900, 0));
    // SetSize up zeroes too; SetSize to the same size changes nothing.
    ASSERT_TRUE(ops.SetSize(50));
    // Growing from 50 to 5000 has to clear bytes 50 to 99 as well, which held data before the cut.
    ASSERT_TRUE(ops.SetSize(5000));
    EXPECT_EQ(beneath.Content().size(), 8192u);
    EXPECT_EQ(Logical(), 5000u);
    ASSERT_TRUE(ops.Read(0, got.data(), 5000, &done));
    EXPECT_EQ(std::vector<u8>(got.begin() + 50, got.begin() + 5000), std::vector<u8>(4950, 0));
    beneath.ClearCalls();
    EXPECT_TRUE(ops.SetSize(5000));
    EXPECT_TRUE(beneath.Calls().empty() || beneath.CountCalls(MemoryFileContent::OP_SET_SIZE) == 0);
    EXPECT_FALSE(ops.SetSize(1ull << 63));
}

TEST_F(BlockLayerTest, WriteFailureMidwayKeepsTheLogicalSize) {
    MemoryFileContent beneath;
    CFileContentDecoratorBufferOperationsToBlockOperations ops(&beneath, 4096, &metadata);
    std::vector<u8> data = Pattern(12288, 4);
    beneath.RefuseWriteAt(8192);
    u64 done = 0;
    EXPECT_FALSE(ops.Write(0, data.data(), data.size(), &done));
    // The logical size is raised after the block writes succeed, so a failure in the third block
    // leaves it at 0 although two blocks are already beneath.
    EXPECT_EQ(Logical(), 0u);
    EXPECT_EQ(beneath.Content().size(), 8192u);  // the blocks before it are written
    EXPECT_FALSE(ops.Write(0, nullptr, 5, &done));
    // A block size of 1 << 32 is not accepted, and the layer then refuses even a 5-byte write.
    CFileContentDecoratorBufferOperationsToBlockOperations unconfigured(&beneath, 1ull << 32, &metadata);
    EXPECT_FALSE(unconfigured.Write(0, data.data(), 5, &done));
    // Block indexes beyond 32 bits are refused.
    EXPECT_FALSE(ops.Write(4096ull << 32, data.data(), 1, &done));
}

// Block operations over plain content against a flat model, with and without
// metadata.
TEST_F(BlockLayerTest, MatchesModel) {
    for (bool withMetadata : {true, false}) {
        SCOPED_TRACE(withMetadata);
        // The metadata belongs to the fixture, so the size left by one round must be cleared
        // before the next.
        metadata.Reset();
        MemoryFileContent beneath;
        CFileContentDecoratorBufferOperationsToBlockOperations ops(&beneath, 4096, withMetadata ? &metadata : nullptr);
        std::vector<u8> model;
        // Fixed seeds make a failing operation repeatable, and the two rounds run different
        // sequences.
        std::mt19937 rng(withMetadata ? 11 : 12);
        for (int op = 0; op < 300; ++op) {
            u64 offset = rng() % 40000;
            u64 count = rng() % 12000;
            u64 done = 0;
            switch (rng() % 4) {
            case 0:
            case 1: {
                std::vector<u8> data = Pattern(count, rng());
                ASSERT_TRUE(ops.Write(offset, data.data(), count, &done));
                ASSERT_EQ(done, count);
                // A write of 0 bytes past the end grows the model too, because this layer raises
                // the size to the offset. The write buffer does not, and its model below tests the
                // count first.
                if (offset + count > model.size()) model.resize(offset + count, 0);
                std::copy(data.begin(), data.end(), model.begin() + offset);
                // Without metadata the size is that of the content beneath, which is whole blocks:
                // 5000 becomes 8192.
                if (!withMetadata) model.resize((model.size() + 4095) / 4096 * 4096, 0);
                break;
            }
            case 2: {
                std::vector<u8> got(count);
                bool ok = op % 2 ? ops.Read(offset, got.data(), count, &done) : ops.ReadConst(offset, got.data(), count, &done);
                // Without metadata nothing cuts a read at the end.
                bool inside = withMetadata || count == 0 || offset + count <= model.size();
                ASSERT_EQ(ok, inside) << offset << " " << count;
                if (!inside) break;
                // The offset is compared first because the subtraction is unsigned and would wrap
                // for an offset past the end.
                u64 expect = offset >= model.size() ? 0 : std::min<u64>(count, model.size() - offset);
                ASSERT_EQ(done, expect) << offset << " " << count;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + offset));
                break;
            }
            case 3: {
                u64 size = rng() % 40000;
                ASSERT_TRUE(ops.SetSize(size));
                model.resize(withMetadata ? size : (size + 4095) / 4096 * 4096, 0);
                break;
            }
            }
            u64 size = 0;
            ASSERT_TRUE(ops.GetSize(&size));
            ASSERT_EQ(size, model.size());
            // The content beneath stays a whole number of blocks after each operation, whatever
            // the logical size is.
            ASSERT_EQ(beneath.Content().size() % 4096, 0u);
        }
    }
}

TEST_F(BlockLayerTest, WriteBufferGathersRuns) {
    MemoryFileContent beneath;
    CFileContentDecoratorWriteBuffer wb(&beneath, 0x40000, nullptr);
    std::vector<u8> a = Pattern(4096, 1), b = Pattern(4096, 2);
    u64 done = 0;
    // Each write starts where the run ends, so the three form one run of 12288 bytes and nothing
    // is sent beneath.
    for (u64 o : {0ull, 4096ull, 8192ull}) ASSERT_TRUE(wb.Write(o, a.data(), 4096, &done));
    EXPECT_EQ(wb.Pending().GetStart(), 0);
    EXPECT_EQ(wb.Pending().GetLength(), 12288);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 0u);
    u64 size = 0;
    EXPECT_TRUE(wb.GetSize(&size));
    // The size includes the pending run, since the content beneath is still empty at this point.
    EXPECT_EQ(size, 12288u);
    // Bytes inside the run are replaced in place, so its length does not change and no flush is
    // needed.
    ASSERT_TRUE(wb.Write(0, b.data(), 4096, &done));  // rewrite inside the run
    EXPECT_EQ(wb.Pending().GetLength(), 12288);
    u8 got[100];
    EXPECT_TRUE(wb.Read(10, got, 100, &done));  // served from memory
    EXPECT_EQ(memcmp(got, b.data() + 10, 100), 0);
    EXPECT_FALSE(wb.ReadConst(10, got, 100, &done));  // never flushes, never reads the run
    EXPECT_TRUE(wb.HasPending());
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_WRITE), 0u);
    EXPECT_TRUE(wb.SetSize(20000));  // the run ends before: kept
    EXPECT_TRUE(wb.HasPending());
    ASSERT_TRUE(wb.Write(20000, a.data(), 100, &done));  // not touching: flush, new run
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{0, 12288}}));
    EXPECT_EQ(wb.Pending().GetStart(), 20000);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), beneath.Content().begin()));
    EXPECT_TRUE(wb.SetSize(20100));  // the run reaches the new size: flushed first
    EXPECT_FALSE(wb.HasPending());
    EXPECT_TRUE(wb.Read(0, got, 100, &done));
    EXPECT_TRUE(wb.ReadConst(0, got, 100, &done));
    // Passing false gives up the memory when no run is pending; the failure test below shows it
    // refused while one is.
    EXPECT_TRUE(wb.ReleaseBuffer(false));
    EXPECT_FALSE(wb.HasBufferMemory());
}

TEST_F(BlockLayerTest, WriteBufferFillsToCapacityThenStartsANewRun) {
    MemoryFileContent beneath;
    CFileContentDecoratorWriteBuffer wb(&beneath, 0x40000, nullptr);
    std::vector<u8> big = Pattern(0x40000 - 2048, 5), more = Pattern(4096, 6);
    u64 done = 0;
    ASSERT_TRUE(wb.Write(0, big.data(), big.size(), &done));
    // 2048 bytes of this write fill the buffer to 0x40000, which goes beneath as one transfer. The
    // other 2048 start a new run there, and the caller still sees 4096 done.
    ASSERT_TRUE(wb.Write(big.size(), more.data(), 4096, &done));
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{0, 0x40000}}));
    EXPECT_EQ(wb.Pending().GetStart(), 0x40000);
    EXPECT_EQ(wb.Pending().GetLength(), 2048);
    // Longer than the capacity: straight beneath; the run stays unless it overlaps.
    std::vector<u8> huge = Pattern(0x50000, 7);
    beneath.ClearCalls();
    ASSERT_TRUE(wb.Write(0x100000, huge.data(), huge.size(), &done));
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{0x100000, 0x50000}}));
    EXPECT_TRUE(wb.HasPending());
    // The range 0x3F000 to 0x8F000 covers the pending run at 0x40000. The run must be flushed
    // before the long write, or its older bytes would overwrite the newer ones.
    ASSERT_TRUE(wb.Write(0x3F000, huge.data(), huge.size(), &done));
    EXPECT_EQ(Transfers(beneath, MemoryFileContent::OP_WRITE), (Spans{{0x100000, 0x50000}, {0x40000, 2048}, {0x3F000, 0x50000}}));
    EXPECT_FALSE(wb.HasPending());
    EXPECT_TRUE(std::equal(huge.begin(), huge.end(), beneath.Content().begin() + 0x3F000));
}

TEST_F(BlockLayerTest, WriteBufferFailures) {
    MemoryFileContent beneath;
    CFileContentDecoratorWriteBuffer wb(&beneath, 4096, nullptr);
    u8 data[100] = {1};
    u64 done = 0;
    ASSERT_TRUE(wb.Write(0, data, 100, &done));
    // A refused request reaches nothing beneath and keeps the run.
    EXPECT_FALSE(wb.Write(1ull << 63, data, 1, &done));
    EXPECT_FALSE(wb.Write(0, nullptr, 1, &done));
    EXPECT_TRUE(wb.HasPending());
    EXPECT_FALSE(wb.ReleaseBuffer(false));
    EXPECT_TRUE(wb.HasPending());
    // A failure beneath drops it.
    beneath.RefuseWriteAt(50);
    EXPECT_FALSE(wb.Flush());
    EXPECT_FALSE(wb.HasPending());
    // This succeeds because the bytes just go to memory. The caller learns of the refusal beneath
    // at the next flush or commit, when the data is dropped.
    ASSERT_TRUE(wb.Write(0, data, 100, &done));
    EXPECT_FALSE(wb.Commit());
    EXPECT_FALSE(wb.HasPending());
    beneath.ClearFaults();
    ASSERT_TRUE(wb.Write(0, data, 100, &done));
    beneath.RefuseSetSize(true);
    // The run ends at 100, before the new size, so it would normally be kept; the failure beneath
    // drops it all the same.
    EXPECT_FALSE(wb.SetSize(1000));
    EXPECT_FALSE(wb.HasPending());
    beneath.ClearFaults();
    ASSERT_TRUE(wb.Write(0, data, 100, &done));
    // Passing true discards the run without writing it, which is why the content beneath still has
    // 0 bytes.
    EXPECT_TRUE(wb.ReleaseBuffer(true));
    EXPECT_FALSE(wb.HasPending());
    EXPECT_EQ(beneath.Content().size(), 0u);
    ASSERT_TRUE(wb.Write(0, data, 100, &done));  // the buffer comes back on use
    EXPECT_TRUE(wb.Commit());
    // Commit writes the run out and then commits beneath. The count of 1 shows that the failed
    // Commit above was not counted there.
    EXPECT_EQ(beneath.Commits(), 1u);
    EXPECT_EQ(beneath.Content().size(), 100u);
}

TEST_F(BlockLayerTest, ReadOnlyWriteBufferKeepsItsRun) {
    MemoryFileContent beneath(std::vector<u8>(50, 4));
    CFileContentDecoratorWriteBuffer wb(&beneath, 4096, &metadata);
    u8 data[100] = {9};
    u64 done = 0;
    ASSERT_TRUE(wb.Write(0, data, 100, &done));
    // Going read-only does not flush. While a run is pending, reads, the size and Prepare(false)
    // are refused, so the holder of the run has to write it out first.
    metadata.SetWritable(false);
    u8 got[10];
    EXPECT_FALSE(wb.Read(0, got, 10, &done));  // even inside the run
    u64 size = 0;
    EXPECT_FALSE(wb.GetSize(&size));
    EXPECT_FALSE(wb.Prepare(false));
    EXPECT_TRUE(wb.HasPending());
    // Flush still works in the read-only state. Once the run is beneath, Prepare(true) and reads
    // succeed and return the new bytes.
    EXPECT_TRUE(wb.Flush());
    EXPECT_TRUE(wb.Prepare(true));
    EXPECT_TRUE(wb.Read(0, got, 10, &done));
    EXPECT_EQ(got[0], 9);
}

// The write buffer alone against the model, flushing at random.
TEST_F(BlockLayerTest, WriteBufferMatchesModel) {
    MemoryFileContent beneath;
    CFileContentDecoratorWriteBuffer wb(&beneath, 8192, nullptr);
    std::vector<u8> model;
    std::mt19937 rng(21);
    for (int op = 0; op < 2000; ++op) {
        u64 done = 0;
        u32 kind = rng() % 10;
        // Two of three offsets fall within the existing data, so runs are often touched or
        // overlapped; the rest reach up to 60000 and leave gaps.
        u64 offset = rng() % 3 ? (model.empty() ? 0 : rng() % model.size()) : rng() % 60000;
        // The longer counts can exceed the capacity of 8192 and so take the path straight beneath.
        u64 count = rng() % 3 ? rng() % 3000 : rng() % 12000;
        if (kind < 6) {
            std::vector<u8> data = Pattern(count, rng());
            ASSERT_TRUE(wb.Write(offset, data.data(), count, &done));
            if (count && offset + count > model.size()) model.resize(offset + count, 0);
            std::copy(data.begin(), data.end(), model.begin() + offset);
        } else if (kind < 8) {
            if (offset + count > model.size()) continue;
            std::vector<u8> got(count);
            ASSERT_TRUE(wb.Read(offset, got.data(), count, &done));
            ASSERT_EQ(done, count);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset));
        } else if (kind == 8) {
            ASSERT_TRUE(rng() % 2 ? wb.Flush() : wb.Commit());
            // After a flush or a commit nothing is pending, so the content beneath must equal the
            // model byte for byte.
            ASSERT_EQ(beneath.Content(), model);
        } else {
            u64 size = rng() % 60000;
            ASSERT_TRUE(wb.SetSize(size));
            // A run that reaches the new size is flushed before the size changes, so one still
            // pending ends below it. A run ending at 5000 with a new size of 20000 makes the model
            // 20000 long.
            if (size < model.size() || !wb.HasPending() || static_cast<u64>(wb.Pending().GetEnd()) < size)
                model.resize(std::max<u64>(size, wb.HasPending() ? wb.Pending().GetEnd() : 0), 0);
        }
        u64 size = 0;
        ASSERT_TRUE(wb.GetSize(&size));
        ASSERT_EQ(size, model.size());
    }
    ASSERT_TRUE(wb.Flush());
    EXPECT_EQ(beneath.Content(), model);
}

TEST_F(BlockLayerTest, RouterFollowsTheWritableState) {
    MemoryFileContent beneath(std::vector<u8>(100, 1));
    CFileContentDecoratorReadOnlyRouter router(&beneath, &metadata);
    // Set apart from the 100 bytes beneath, so the answer of GetSize reveals its source: 100 from
    // the content while writable, 60 from the metadata when read-only.
    SetLogical(60);
    u8 got[10];
    u64 done = 0;
    u64 size = 0;
    EXPECT_TRUE(router.Read(0, got, 10, &done));
    EXPECT_TRUE(router.GetSize(&size));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 1u);
    metadata.SetWritable(false);
    EXPECT_TRUE(router.Read(0, got, 10, &done));
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 1u);
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ_CONST), 1u);
    EXPECT_TRUE(router.GetSize(&size));
    EXPECT_EQ(size, 60u);
    EXPECT_FALSE(router.GetSize(nullptr));
    EXPECT_TRUE(router.Write(0, got, 10, &done));  // forwarded as it is
    EXPECT_TRUE(router.Commit());
    // Without metadata the size is refused, but a read still goes through as an ordinary Read,
    // which raises that count to 2.
    CFileContentDecoratorReadOnlyRouter bare(&beneath, nullptr);
    EXPECT_FALSE(bare.GetSize(&size));
    EXPECT_TRUE(bare.Read(0, got, 10, &done));
    EXPECT_EQ(beneath.CountCalls(MemoryFileContent::OP_READ), 2u);
}

}  // namespace

}  // namespace block_write_layers_test
