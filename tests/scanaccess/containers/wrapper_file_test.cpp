// The content stream over an engine File: read splitting, status mapping,
// the memory image, 32-bit limits, refused seeks and files destroyed by a
// directory move.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/memory_engine_file.h"
#include "scanaccess/containers/wrapper_file.h"

namespace wrapper_file_test {

namespace {

// The first offset that no longer fits 32 bits; its low word is 0.
const u64 k4G = 0x100000000ull;

class WrapperFileTest : public ::testing::Test {
protected:
    testhost::CacheHost host;
};

}  // namespace

// A count up to 65535 goes to the file as one read. From 65536 on it is split into pieces of 32768
// and a remainder: 70000 gives 32768 + 32768 + 4464.
TEST_F(WrapperFileTest, LargeReadsGoToTheFileInPieces) {
    std::vector<u8> content = testhost::PatternBytes(200000, 9);
    struct Case {
        u32 count;
        std::vector<u32> pieces;
    };
    const Case cases[] = {
        {65535, {65535}},
        {65536, {32768, 32768}},
        {70000, {32768, 32768, 4464}},
        {98304, {32768, 32768, 32768}},
        {1, {1}},
    };
    for (const Case& c : cases) {
        // A new file for each case, so that `readCounts` holds only the reads of this one.
        testhost::MemoryEngineFile file(content);
        WrapperFile stream;
        ASSERT_TRUE(stream.AttachFile(&file));
        std::vector<u8> buffer(c.count);
        // Starts at 1000 and not at 0, so a stream that did not seek first would return the wrong
        // bytes.
        ASSERT_EQ(stream.Read(1000, buffer.data(), c.count), c.count);
        EXPECT_EQ(file.readCounts, c.pieces) << c.count;
        EXPECT_LE(file.largestRead, 65535u);
        EXPECT_EQ(0, memcmp(buffer.data(), content.data() + 1000, c.count));
    }
    // The last piece may fall short at the end of the file.
    testhost::MemoryEngineFile file(content);
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    std::vector<u8> buffer(100000);
    // Only 200000 - 150000 = 50000 bytes are left, and the stream reports what it got instead of
    // failing the whole read.
    EXPECT_EQ(stream.Read(150000, buffer.data(), 100000), 50000u);
    EXPECT_EQ(0, memcmp(buffer.data(), content.data() + 150000, 50000));
}

TEST_F(WrapperFileTest, AttachNamesSizesAndMapsTheFileStatus) {
    // `set` is the stream's error flag, and ERR_NOT_INITIALISED is the code found while no error
    // has been set. The cases vary the file's status and whether it can be rewound, since either
    // can make the attach fail.
    struct Case {
        u32 status;
        bool rewinds;
        u8 set;
        u32 code;
        u32 detail;
    };
    const Case cases[] = {
        {0, true, 0, ERR_NOT_INITIALISED, 0},
        {1, true, 1, ERR_COMPONENT_FAILED, 0},
        {2, true, 0, ERR_NOT_INITIALISED, 0},  // attaches without error
        {3, true, 0, ERR_NOT_INITIALISED, 0},
        {4, true, 1, ERR_OPERATION_FAILED, 0x10001},
        {8, true, 1, ERR_OPERATION_FAILED, 0x10001},
        {5, true, 1, ERR_OUT_OF_MEMORY, 0},
        {7, true, 1, ERR_OUT_OF_MEMORY, 0},
        {0, false, 1, ERR_OPERATION_FAILED, 0x10002},
    };
    for (const Case& c : cases) {
        testhost::MemoryEngineFile file(testhost::PatternBytes(300), "arc/inner/name.dat");
        file.status = c.status;
        file.rewindAnswer = c.rewinds;
        WrapperFile stream;
        EXPECT_EQ(stream.AttachFile(&file), c.set == 0) << c.status;
        // The name, cut to its last component, and the size are there even when the attach fails,
        // so a caller can still say which file it was.
        EXPECT_STREQ(stream.GetName(), "name.dat");
        EXPECT_EQ(stream.GetSize(), 300u);
        EXPECT_EQ(stream.Error()->set, c.set) << c.status;
        EXPECT_EQ(stream.Error()->code, c.code) << c.status;
        if (c.detail) {
            EXPECT_EQ(stream.Error()->detail, c.detail) << c.status;
        }
        // A failed status leaves the file alone; only a ready stream reads.
        EXPECT_EQ(file.rewinds, c.set && c.rewinds ? 0u : 1u) << c.status;
        u8 buffer[10];
        EXPECT_EQ(stream.Read(0, buffer, 10), c.set ? 0u : 10u) << c.status;
    }
}

TEST_F(WrapperFileTest, MemoryImageIsTheFilesImageNeverItsStoredName) {
    testhost::MemoryEngineFile file(testhost::PatternBytes(32));
    ASSERT_TRUE(file.SetNameBlock("stored\\name", 11));
    {
        WrapperFile stream;
        ASSERT_TRUE(stream.AttachFile(&file));
        const void* data = nullptr;
        u32 length = 0;
        EXPECT_FALSE(stream.GetMemoryImage(&data, &length));
    }
    // The image is set before a second stream attaches, while the stream above saw the file with
    // only a name block. The two streams differ in nothing else.
    file.SetMemoryImage(file.content.data(), 32);
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    const void* data = nullptr;
    u32 length = 0;
    ASSERT_TRUE(stream.GetMemoryImage(&data, &length));
    EXPECT_EQ(length, 32u);
    EXPECT_NE(data, static_cast<const void*>(file.content.data()));  // a copy
    EXPECT_EQ(0, memcmp(data, file.content.data(), 32));
}

TEST_F(WrapperFileTest, OffsetsNeverFoldToTheirLowWord) {
    testhost::MemoryEngineFile file(testhost::PatternBytes(64));
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    // The file has only 64 bytes. Raising the size the stream claims keeps the end-of-stream check
    // from stopping these reads first, so the 32-bit limit itself is what gets tested.
    stream.UpdateSize(k4G + 100);  // as large as a stream can claim
    u8 buffer[16];
    u32 seeks = file.seeks;
    EXPECT_EQ(stream.Read(k4G + 10, buffer, 10), 0u);
    EXPECT_EQ(stream.Read(k4G, buffer, 10), 0u);
    EXPECT_EQ(file.seeks, seeks);  // the file is not asked at offset 10 or 0
    // A count that would pass 4 GiB is clipped below it.
    stream.Read(0xFFFFFFF0u, buffer, 100);
    // 0xFFFFFFF0 + 15 is 0xFFFFFFFF, the last value 32 bits can hold, so of the 100 bytes asked
    // for only 15 are passed on.
    EXPECT_EQ(file.readCounts.back(), 15u);

    ASSERT_TRUE(stream.OpenWrite());
    u32 writes = file.writes;
    EXPECT_EQ(stream.Write(k4G + 10, "ab", 2), 0u);
    EXPECT_EQ(file.writes, writes);
    // Cut to 32 bits this size would be 16, and the file would shrink from 64 bytes. It must be
    // refused, and the file's size stays as it was.
    EXPECT_FALSE(stream.SetSize(k4G + 16));
    EXPECT_EQ(file.size, 64u);
    EXPECT_TRUE(stream.SetSize(0xFFFFu));
    EXPECT_EQ(file.size, 0xFFFFu);
}

TEST_F(WrapperFileTest, RefusedSeekEndsTheReadAndRefusesTheWrite) {
    testhost::MemoryEngineFile file(testhost::PatternBytes(4000));
    // Makes the file refuse to seek to 2000 although it has 4000 bytes, so the refusal comes from
    // the file and not from the stream's size check.
    file.seekLimit = 1000;
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    u8 buffer[16];
    ASSERT_EQ(stream.Read(10, buffer, 16), 16u);  // leaves the file at 26
    u32 reads = file.reads;
    EXPECT_EQ(stream.Read(2000, buffer, 16), 0u);
    EXPECT_EQ(file.reads, reads);  // nothing read from the old position
    ASSERT_TRUE(stream.OpenWrite());
    u32 writes = file.writes;
    // Were the refused seek ignored, the two bytes would land wherever the file happened to stand
    // and overwrite other content.
    EXPECT_EQ(stream.Write(2000, "zz", 2), 0u);
    EXPECT_EQ(file.writes, writes);
}

TEST_F(WrapperFileTest, WritesExtendAndCloseRewinds) {
    testhost::MemoryEngineFile file(std::vector<u8>(10, 1));
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    EXPECT_EQ(stream.Write(0, "abc", 3), 0u);  // the file is not open for writing
    file.openWriteAnswer = false;
    EXPECT_FALSE(stream.OpenWrite());
    file.openWriteAnswer = true;
    ASSERT_TRUE(stream.OpenWrite());
    // Writing 4 bytes at 8 passes the old end of 10 and grows the stream to 12. The one-byte write
    // at 0 that follows lies inside and must not change the size.
    EXPECT_EQ(stream.Write(8, "abcd", 4), 4u);
    EXPECT_EQ(stream.GetSize(), 12u);
    EXPECT_EQ(stream.Write(0, "x", 1), 1u);
    EXPECT_EQ(stream.GetSize(), 12u);
    // Attaching has already rewound the file once, so the close is measured against this count.
    u32 rewinds = file.rewinds;
    stream.CloseWrite();
    EXPECT_EQ(file.closes, 1u);
    EXPECT_EQ(file.rewinds, rewinds + 1);
    EXPECT_TRUE(stream.IsReady());
    u8 back[12];
    ASSERT_EQ(stream.Read(0, back, 12), 12u);
    EXPECT_EQ(0, memcmp(back + 8, "abcd", 4));
    EXPECT_TRUE(stream.Commit());
    EXPECT_EQ(file.commits, 1u);
    // A file that cannot be rewound after closing leaves the stream unready.
    ASSERT_TRUE(stream.OpenWrite());
    // Changed only after OpenWrite has succeeded, so that the rewind inside CloseWrite is the step
    // that fails.
    file.rewindAnswer = false;
    stream.CloseWrite();
    EXPECT_FALSE(stream.IsReady());
    EXPECT_EQ(stream.Read(0, back, 4), 0u);
    EXPECT_FALSE(stream.SetSize(4));
}

TEST_F(WrapperFileTest, ShortReadTakesTheFilesSmallerSize) {
    testhost::MemoryEngineFile file(testhost::PatternBytes(100));
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    // The content shrinks after the attach, so the stream still believes in 100 bytes until a read
    // falls short and makes it ask the file again.
    file.SetContent(testhost::PatternBytes(60));  // the file learnt its real end
    u8 buffer[100];
    EXPECT_EQ(stream.Read(0, buffer, 100), 60u);
    EXPECT_EQ(stream.GetSize(), 60u);
    // A short read of a file that keeps its size leaves the stream's.
    testhost::MemoryEngineFile early(testhost::PatternBytes(100));
    early.readableBytes = 30;
    WrapperFile other;
    ASSERT_TRUE(other.AttachFile(&early));
    EXPECT_EQ(other.Read(0, buffer, 100), 30u);
    // The new size comes from the file's `size`, not from the number of bytes read: here 30 bytes
    // arrived but the file still says 100.
    EXPECT_EQ(other.GetSize(), 100u);
}

TEST_F(WrapperFileTest, FileDestroyedByADirectoryMoveIsNotTouched) {
    testhost::MemoryEngineFile file(testhost::PatternBytes(100));
    // Starts at 7 so that the stream has to remember the value it was bound to and compare. A test
    // for zero would not do.
    u32 moves = 7;
    WrapperFile stream;
    ASSERT_TRUE(stream.AttachFile(&file));
    stream.BindMoveCounter(&moves);
    u8 buffer[10];
    EXPECT_EQ(stream.Read(0, buffer, 10), 10u);
    ++moves;  // the directory moved on: the file is gone
    // The file object still exists here, which makes it possible to count calls on it. The sum
    // covers the six counters, and after the move it must not change whichever method is tried.
    u32 calls = file.seeks + file.reads + file.writes + file.commits + file.closes + file.rewinds;
    EXPECT_FALSE(stream.FileAlive());
    EXPECT_EQ(stream.Read(0, buffer, 10), 0u);
    EXPECT_FALSE(stream.OpenWrite());
    EXPECT_EQ(stream.Write(0, "a", 1), 0u);
    EXPECT_FALSE(stream.SetSize(5));
    EXPECT_FALSE(stream.Commit());
    // CloseWrite returns nothing, so only the call count below can show that it left the file
    // alone.
    stream.CloseWrite();
    EXPECT_EQ(file.seeks + file.reads + file.writes + file.commits + file.closes + file.rewinds, calls);
}

}  // namespace wrapper_file_test
