// The layers stacked as the protected temporary-file store stacks them,
// checked against a flat model, OpenSSL's MD5 and real files.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/fixtures.h"
#include "host/objects/content_layer_stack.h"
#include "host/services/test_allocator.h"

namespace decorator_stack_test {

namespace {

const u32 kBlock = testhost::ContentLayerStack::kBlock;

// The same size and seed give the same bytes on each run, because the standard fixes the sequence
// of mt19937. A failure can therefore be repeated.
std::vector<u8> Pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<u8>(rng());
    return v;
}

struct Stack : testhost::ContentLayerStack {
    using ContentLayerStack::ContentLayerStack;

    // An ASSERT leaves only the function it stands in, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void CheckBeneath(const std::vector<u8>& model) { ASSERT_EQ(BeneathMismatch(model), ""); }
};

class DecoratorStackTest : public ::testing::Test {
protected:
    // Declared before `scoped`, which holds its address, so it is destroyed after it.
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(DecoratorStackTest, RandomOperationsMatchTheModel) {
    Stack stack(Pattern(1321, 77));
    std::vector<u8> model;
    std::mt19937 rng(2024);
    int flushes = 0;
    for (int op = 0; op < 700; ++op) {
        u64 done = 0;
        // Of twelve values 0 to 4 write, 5 to 7 read with 7 on the const path, 8 and 9 change the
        // size, and 10 and 11 commit.
        u32 kind = rng() % 12;
        if (kind < 5) {
            // Three writes in four start inside the content or right at its end. The others start
            // up to 29999 bytes past it and leave a gap.
            u64 offset = rng() % 4 ? rng() % (model.size() + 1) : model.size() + rng() % 30000;
            u64 count = rng() % 20001;
            std::vector<u8> data = Pattern(count, rng());
            ASSERT_TRUE(stack.top->Write(offset, data.data(), count, &done)) << op;
            ASSERT_EQ(done, count);
            // The gap before a write past the end is filled with zeros in the model, so the stack
            // must read it back as zeros too.
            if (offset + count > model.size()) model.resize(offset + count, 0);
            std::copy(data.begin(), data.end(), model.begin() + offset);
        } else if (kind < 8) {
            u64 offset = rng() % (model.size() + 5000);
            u64 count = rng() % 20000;
            std::vector<u8> got(count);
            bool viaConst = kind == 7;
            bool ok = viaConst ? stack.router.ReadConst(offset, got.data(), count, &done)
                               : stack.top->Read(offset, got.data(), count, &done);
            // A pending run is neither flushed nor read on the const path, so
            // only reads served above the write buffer can succeed; what they
            // give must still be right.
            if (viaConst && stack.writeBuffer.HasPending() && !ok) continue;
            ASSERT_TRUE(ok) << op;
            // A read at or past the end succeeds with 0 bytes, and one that crosses the end is
            // clipped: with 100 bytes of content, 50 asked for at 80 give 20.
            u64 expect = offset >= model.size() ? 0 : std::min<u64>(count, model.size() - offset);
            ASSERT_EQ(done, expect);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + offset)) << op;
        } else if (kind < 10) {
            u64 newSize = rng() % 2 ? rng() % (model.size() + 1) : model.size() + rng() % 20000;
            ASSERT_TRUE(stack.top->SetSize(newSize));
            model.resize(newSize, 0);
        } else {
            ASSERT_TRUE(stack.top->Commit());
            ++flushes;
            ASSERT_FALSE(stack.writeBuffer.HasPending());
            ASSERT_NO_FATAL_FAILURE(stack.CheckBeneath(model));
        }
        u64 size = 0;
        ASSERT_TRUE(stack.top->GetSize(&size));
        ASSERT_EQ(size, model.size());
    }
    ASSERT_TRUE(stack.top->Commit());
    ASSERT_NO_FATAL_FAILURE(stack.CheckBeneath(model));
    // Guards the test itself: the run must have contained enough commits for the checks beneath
    // the layers to mean something.
    EXPECT_GT(flushes, 20);
    EXPECT_EQ(stack.observer.Failures(), 0);
}

TEST_F(DecoratorStackTest, AFlippedByteFailsOnlyReadsOfItsBlock) {
    Stack stack(Pattern(1321, 5));
    std::vector<u8> data = Pattern(10 * kBlock + 123, 6);
    u64 done = 0;
    ASSERT_TRUE(stack.top->Write(0, data.data(), data.size(), &done));
    ASSERT_TRUE(stack.top->Commit());
    std::mt19937 rng(8);
    std::vector<u8> got(kBlock);
    for (int i = 0; i < 40; ++i) {
        size_t at = rng() % data.size();
        u64 block = at / kBlock * kBlock;
        // The next block, wrapped over the ten whole ones: damage in block 9 gives block 0, and
        // damage in the 123-byte tail gives block 1. It is therefore always a full block other
        // than the changed one.
        u64 other = (block + kBlock) % (10 * kBlock);
        // Move the one cached block away from the one to be changed.
        ASSERT_TRUE(stack.top->Read(other, got.data(), 1, &done));
        // The mask lies between 1 and 255 and cannot be 0, so the byte is sure to change.
        stack.bottom.Content()[at] ^= static_cast<u8>(1 + rng() % 255);
        int before = stack.observer.Failures();
        EXPECT_FALSE(stack.router.ReadConst(at, got.data(), 1, &done));
        EXPECT_EQ(stack.observer.Failures(), before + 1);
        EXPECT_FALSE(stack.top->Read(block, got.data(), kBlock, &done));
        // The second read of the damaged block is checked and reported again, so a failed block is
        // not kept as if it were good.
        EXPECT_EQ(stack.observer.Failures(), before + 2);
        EXPECT_TRUE(stack.top->Read(other, got.data(), kBlock, &done));
        EXPECT_EQ(stack.observer.Failures(), before + 2);
        // The bottom holds the data XORed with a key that repeats every 1321 bytes, so byte 1321
        // uses key[0] again. Putting the right value back makes the block readable, which shows
        // that the failure was not remembered.
        stack.bottom.Content()[at] = data[at] ^ stack.key[at % 1321];
        EXPECT_TRUE(stack.router.ReadConst(at, got.data(), 1, &done));
        EXPECT_EQ(got[0], data[at]);
    }
}

TEST_F(DecoratorStackTest, RealFilesRoundTripAndFinish) {
    SKIP_WITHOUT_FIXTURES();
    const char* files[] = {"rar/Rar.Audio_program.rar", "pe/clam-upx.exe", "zip/Zip.LongComment.zip"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        std::vector<u8> file;
        ASSERT_TRUE(testhost::ReadWholeFile(testhost::FixturePath(name), &file));
        Stack stack(Pattern(1321, static_cast<u32>(file.size())));
        std::mt19937 rng(static_cast<u32>(file.size()));
        u64 done = 0;
        for (size_t at = 0; at < file.size();) {
            // Pieces of 1 to 9000 bytes, with the last one cut to what is left, so the writes do
            // not line up with the blocks.
            size_t count = std::min<size_t>(file.size() - at, 1 + rng() % 9000);
            ASSERT_TRUE(stack.top->Write(at, file.data() + at, count, &done));
            at += count;
        }
        ASSERT_TRUE(stack.top->Commit());
        // Finishing: read-only, buffer memory released; reads take the const path.
        ASSERT_TRUE(stack.writeBuffer.ReleaseBuffer(false));
        ASSERT_TRUE(stack.size.SetWritable(false));
        std::vector<u8> back(file.size());
        // Forgets the calls made while writing, so that the count below covers this one read
        // alone.
        stack.bottom.ClearCalls();
        ASSERT_TRUE(stack.top->Read(0, back.data(), back.size(), &done));
        EXPECT_EQ(done, file.size());
        EXPECT_EQ(back, file);
        // Zero ordinary reads at the bottom while the content came back right means that the const
        // path served it all.
        EXPECT_EQ(stack.bottom.CountCalls(testhost::MemoryFileContent::OP_READ), 0u);
        u64 size = 0;
        ASSERT_TRUE(stack.top->GetSize(&size));
        EXPECT_EQ(size, file.size());
        ASSERT_NO_FATAL_FAILURE(stack.CheckBeneath(file));
    }
}

}  // namespace

}  // namespace decorator_stack_test
