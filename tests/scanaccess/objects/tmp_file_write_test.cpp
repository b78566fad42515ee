// The temporary-copy writer: the copy made at the first OpenWrite, reads and
// writes on it, and the two commit routes (encoder or plain copy).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/cache_host.h"
#include "host/decoders/fake_codecs.h"
#include "host/objects/memory_scan_object.h"
#include "host/objects/vector_reader.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/objects/tmp_file_write.h"
#include "scanaccess/objects/virtual_file.h"

namespace tmp_file_write_test {

namespace {

using testhost::VectorReader;

class Parent : public testhost::MemoryScanObject {
public:
    // A refusal short-circuits before the base class, so the object does not become open for
    // writing.
    bool OpenWrite() override {
        ++opens;
        return answer && MemoryScanObject::OpenWrite();
    }
    bool answer = true;
    u32 opens = 0;
};

struct ObjectRelease {
    // The parent is reference counted, so the smart pointer gives up its reference instead of
    // deleting it.
    void operator()(testhost::MemoryScanObject* object) const {
        if (object) object->Release();
    }
};

struct FileDelete {
    // A VirtualFile ignores Release, so its owner has to delete it.
    void operator()(VirtualFile* file) const { delete file; }
};
typedef std::unique_ptr<VirtualFile, FileDelete> FilePtr;

class TmpFileWriteTest : public ::testing::Test {
protected:
    TmpFileWriteTest() {
        context.SetMemoryManager(&host.memory);
        // Option 6 is a size threshold, here 64 MB. The largest member in these tests has about
        // 100000 bytes and stays well below it.
        context.options.Set(6, 1u << 26);  // temporary files stay in memory
        engine = context.Build();
    }
    std::vector<u8> Content(IScanObject* object) {
        u64 size = 0;
        EXPECT_TRUE(object->GetSize(&size));
        std::vector<u8> out(size);
        u64 done = 0;
        // An empty object is not read at all. A short read leaves a shorter vector, so the
        // comparison in the test fails on length.
        if (size) {
            EXPECT_TRUE(object->Read(0, out.data(), size, &done));
        }
        out.resize(done);
        return out;
    }
    std::vector<u8> Content(ReaderBase* stream) {
        std::vector<u8> out(stream->GetSize());
        // Read runs before resize, so the buffer still has its full size while it is being filled.
        out.resize(stream->Read(0, out.data(), out.size()));
        return out;
    }

    // Declared before the context that holds a pointer to its memory manager, and so destroyed
    // after it.
    testhost::CacheHost host;
    testhost::TestEngineContext context;
    EngineContext* engine;
    std::unique_ptr<Parent, ObjectRelease> parent{new Parent};
};

}  // namespace

TEST_F(TmpFileWriteTest, NothingChangesBeforeTheFirstOpenWrite) {
    VectorReader source("member.txt", testhost::PatternBytes(1000));
    CTmpFileWrite stream;
    ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
    EXPECT_STREQ(stream.GetName(), "member.txt");
    EXPECT_EQ(stream.GetSize(), 1000u);
    // Without a copy a write reports 0 bytes and SetSize fails, while name, size and content come
    // from the source.
    EXPECT_EQ(stream.Write(0, "abc", 3), 0u);
    EXPECT_FALSE(stream.SetSize(10));
    EXPECT_EQ(Content(&stream), source.data);  // read through the source
    EXPECT_EQ(stream.Copy(), nullptr);
    // The parent is asked before anything is copied: when it refuses, no copy exists and writes
    // still report 0.
    parent->answer = false;
    EXPECT_FALSE(stream.OpenWrite());
    EXPECT_EQ(stream.Copy(), nullptr);
    EXPECT_EQ(stream.Write(0, "abc", 3), 0u);
}

TEST_F(TmpFileWriteTest, WritesGoToTheCopyNeverToTheSource) {
    std::vector<u8> original = testhost::PatternBytes(100000, 3);  // four copy pieces
    VectorReader source("member.txt", original);
    CTmpFileWrite stream;
    ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
    ASSERT_TRUE(stream.OpenWrite());
    ASSERT_NE(stream.Copy(), nullptr);
    EXPECT_TRUE(parent->IsOpenForWrite());
    EXPECT_EQ(Content(stream.Copy()), original);
    // The read counter shows that a second OpenWrite does not copy again, which would discard
    // earlier writes.
    u32 reads = source.reads;
    ASSERT_TRUE(stream.OpenWrite());  // the copy is kept
    EXPECT_EQ(source.reads, reads);

    EXPECT_EQ(stream.Write(10, "HELLO", 5), 5u);
    EXPECT_EQ(stream.GetSize(), 100000u);
    // Starts two bytes before the end: two bytes overwrite, two extend, and the size becomes 99998
    // + 4 = 100002.
    EXPECT_EQ(stream.Write(99998, "TAIL", 4), 4u);
    EXPECT_EQ(stream.GetSize(), 100002u);
    std::vector<u8> expected = original;
    memcpy(expected.data() + 10, "HELLO", 5);
    // The flat copy must grow first, or the last two bytes of TAIL would land outside it.
    expected.resize(100002);
    memcpy(expected.data() + 99998, "TAIL", 4);
    EXPECT_EQ(Content(&stream), expected);
    EXPECT_EQ(source.data, original);
    // A write far past the end that the copy refuses claims nothing.
    EXPECT_EQ(stream.Write(~0ull - 10, "zz", 2), 0u);
    EXPECT_EQ(stream.GetSize(), 100002u);
    ASSERT_TRUE(stream.SetSize(20));
    EXPECT_EQ(stream.GetSize(), 20u);
    EXPECT_EQ(Content(&stream), std::vector<u8>(expected.begin(), expected.begin() + 20));
    // Closing is passed on to the parent, just as opening was.
    stream.CloseWrite();
    EXPECT_FALSE(parent->IsOpenForWrite());
}

TEST_F(TmpFileWriteTest, CommitEncodesTheCopyOrCopiesTheContent) {
    std::vector<u8> original = testhost::PatternBytes(40000, 5);
    testhost::RecordingEncoder encoder;
    FilePtr target(VirtualFile::CreateSized(engine, 0, 0));
    ASSERT_TRUE(target && !target->GetError()->IsSet());
    u64 done = 0;
    // Old bytes in the target show that a commit replaces content and does not add to it.
    ASSERT_TRUE(target->Write(0, "old content", 11, &done));
    {
        // An encoder and no copy: nothing was written, nothing to encode.
        VectorReader source("member.txt", original);
        CTmpFileWrite stream;
        ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
        ASSERT_TRUE(stream.SetCommitTarget(target.get(), &encoder));
        // The encoder route needs a copy from OpenWrite; without one Commit fails and the encoder
        // is not called.
        EXPECT_FALSE(stream.Commit());
        EXPECT_EQ(encoder.calls, 0u);
        // Without an encoder and without a target: true, nothing happens.
        ASSERT_TRUE(stream.SetCommitTarget(nullptr, nullptr));
        EXPECT_TRUE(stream.Commit());
        // Without an encoder: the current content, here the source's.
        ASSERT_TRUE(stream.SetCommitTarget(target.get(), nullptr));
        // The plain route works without OpenWrite, because the stream then still reads through to
        // the source.
        EXPECT_TRUE(stream.Commit());
        EXPECT_EQ(Content(target.get()), original);
    }
    {
        VectorReader source("member.txt", original);
        CTmpFileWrite stream;
        ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
        ASSERT_TRUE(stream.OpenWrite());
        ASSERT_EQ(stream.Write(0, "XY", 2), 2u);
        ASSERT_TRUE(stream.SetCommitTarget(target.get(), &encoder));
        EXPECT_TRUE(stream.Commit());
        EXPECT_EQ(encoder.calls, 1u);
        // The encoder gets the copy object itself, not the stream or the source. Both casts bring
        // the pointers to one type for the comparison.
        EXPECT_EQ(encoder.lastSource, static_cast<IScanObject*>(stream.Copy()));
        EXPECT_EQ(encoder.lastTarget, static_cast<IScanObject*>(target.get()));
        std::vector<u8> encoded = Content(target.get());
        ASSERT_EQ(encoded.size(), original.size());
        // The test encoder writes the complement of each byte, so 'X' (0x58) becomes 0xA7. The
        // cast is needed because ~ yields an int.
        EXPECT_EQ(encoded[0], u8(~'X'));
        EXPECT_EQ(encoded[100], u8(~original[100]));
        encoder.answer = false;
        // The encoder's failure becomes Commit's answer. The copy survives it, and the plain
        // commit below still finds XY in it.
        EXPECT_FALSE(stream.Commit());
        // Stored unpacked: the written content.
        ASSERT_TRUE(stream.SetCommitTarget(target.get(), nullptr));
        EXPECT_TRUE(stream.Commit());
        std::vector<u8> expected = original;
        expected[0] = 'X';
        expected[1] = 'Y';
        EXPECT_EQ(Content(target.get()), expected);
    }
}

TEST_F(TmpFileWriteTest, CopyFailuresLeaveTheMemberReadOnly) {
    {
        // The source delivers less than its size: no copy.
        VectorReader source("member.txt", testhost::PatternBytes(70000), 50000);
        CTmpFileWrite stream;
        ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
        EXPECT_FALSE(stream.OpenWrite());
        EXPECT_EQ(stream.Copy(), nullptr);
        EXPECT_EQ(stream.Write(0, "a", 1), 0u);
    }
    {
        // No memory manager for the copy buffer.
        testhost::TestEngineContext bare;
        bare.options.Set(6, 1u << 26);
        VectorReader source("member.txt", testhost::PatternBytes(100));
        CTmpFileWrite stream;
        ASSERT_TRUE(stream.AttachSource(bare.Build(), &source, parent->Itf()));
        EXPECT_FALSE(stream.OpenWrite());
        FilePtr target(VirtualFile::CreateSized(engine, 0, 0));
        // The target belongs to the complete engine, so the failure comes from the stream's bare
        // context. A null target succeeds, as Commit does with no target.
        EXPECT_FALSE(CopyContentToTemp(&stream, target.get()));
        EXPECT_TRUE(CopyContentToTemp(&stream, nullptr));
    }
    {
        // An empty member: an empty copy.
        VectorReader source("member.txt", {});
        CTmpFileWrite stream;
        ASSERT_TRUE(stream.AttachSource(engine, &source, parent->Itf()));
        ASSERT_TRUE(stream.OpenWrite());
        // Copy tells whether the stream was opened for writing, so it must not be null even when
        // there is nothing to copy.
        ASSERT_NE(stream.Copy(), nullptr);
        EXPECT_EQ(Content(stream.Copy()).size(), 0u);
    }
    // The buffers used for copying went back to the memory manager, after short and failed copies
    // as well.
    EXPECT_EQ(host.memory.LiveBlocks(), 0);
}

}  // namespace tmp_file_write_test
