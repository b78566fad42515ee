// Stream bases and the plain streams: names, sizes and images, the
// read-through stubs and the window streams over a parent object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/objects/vector_reader.h"
#include "scanaccess/containers/content_stream.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/window_stream.h"

namespace content_stream_test {

using testhost::RawCall;
using testhost::VectorReader;

namespace {

// The object is reference counted, so the smart pointer gives back its reference with Release
// instead of deleting the object.
struct ObjectRelease {
    void operator()(testhost::MemoryScanObject* object) const {
        if (object) object->Release();
    }
};
typedef std::unique_ptr<testhost::MemoryScanObject, ObjectRelease> ObjectPtr;

}  // namespace

TEST(CommonFile, NameSizeAndImage) {
    testhost::CacheHost host;
    {
        // The inner scope destroys the stream before the live blocks are counted, so anything it
        // failed to free would show up at the end of the test.
        NoRead stream;
        EXPECT_EQ(stream.GetName(), nullptr);
        EXPECT_EQ(stream.GetSize(), 0u);
        EXPECT_FALSE(stream.Error()->IsSet());
        // A new record already holds a code although it is not set, so IsSet has to be asked
        // before the code means anything.
        EXPECT_EQ(stream.Error()->code, u32(ERR_NOT_INITIALISED));
        ASSERT_TRUE(stream.SetNameAndSize("m.txt", 77));
        // A null name keeps the previous one and still sets the size.
        ASSERT_TRUE(stream.SetNameAndSize(nullptr, 99));
        EXPECT_STREQ(stream.GetName(), "m.txt");
        EXPECT_EQ(stream.GetSize(), 99u);
        u8 buffer[8];
        EXPECT_EQ(stream.Read(0, buffer, 8), 0u);  // NoRead reads nothing

        const void* data = nullptr;
        u32 length = 0;
        void* s = &stream;
        EXPECT_FALSE(RawCall<bool>(s, STREAM_SLOT_GET_MEMORY_IMAGE, &data, &length));
        ASSERT_TRUE(stream.KeepMemoryImage("abcdef", 6));
        long allocations = host.allocator.Allocations();
        // The 3 bytes go into the storage already held for 6, so the allocation count must not
        // move.
        ASSERT_TRUE(stream.KeepMemoryImage("xyz", 3));  // fits: no new storage
        EXPECT_EQ(host.allocator.Allocations(), allocations);
        ASSERT_TRUE(RawCall<bool>(s, STREAM_SLOT_GET_MEMORY_IMAGE, &data, &length));
        EXPECT_EQ(std::string(static_cast<const char*>(data), length), "xyz");
        ASSERT_TRUE(stream.KeepMemoryImage(nullptr, 0));
        EXPECT_FALSE(stream.GetMemoryImage(&data, &length));  // an empty image is none
        // The refusal takes effect because 10 bytes exceed the 6 held and force an allocation. It
        // is lifted again right after, so that later allocations work.
        host.allocator.RefuseAfter(0);
        EXPECT_FALSE(stream.KeepMemoryImage("0123456789", 10));
        host.allocator.RefuseAfter(-1);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), 0);
}

TEST(ReaderStub, NoWriteReadsThroughAndRefusesWrites) {
    testhost::CacheHost host;
    VectorReader inner("inner.bin", testhost::PatternBytes(100), 60);
    NoWrite stub;
    ASSERT_TRUE(stub.AttachReader(&inner));
    EXPECT_STREQ(stub.GetName(), "inner.bin");
    EXPECT_EQ(stub.GetSize(), 100u);
    u8 buffer[50];
    EXPECT_EQ(stub.Read(0, buffer, 50), 50u);
    EXPECT_EQ(0, memcmp(buffer, inner.data.data(), 50));
    EXPECT_EQ(stub.GetSize(), 100u);
    // A short inner answer: the stub takes the inner size (the inner keeps its own).
    inner.UpdateSize(60);
    // The inner reader now ends at 60, so a request for 50 bytes from 40 gets 60 - 40 = 20.
    EXPECT_EQ(stub.Read(40, buffer, 50), 20u);
    EXPECT_EQ(stub.GetSize(), 60u);

    // The cast comes before the type is lost: the slot numbers count within the WriterBase method
    // table, and a void pointer could not be adjusted to it later.
    void* s = static_cast<WriterBase*>(&stub);
    EXPECT_FALSE(RawCall<bool>(s, STREAM_SLOT_OPEN_WRITE));
    RawCall<void>(s, STREAM_SLOT_CLOSE_WRITE);
    EXPECT_EQ(RawCall<u64>(s, STREAM_SLOT_WRITE, u64(0), static_cast<const void*>(buffer), u64(5)), 0u);
    EXPECT_FALSE(RawCall<bool>(s, STREAM_SLOT_SET_SIZE, u64(5)));
    // Commit succeeds although the writes are refused: with nothing changed there is nothing to
    // fail.
    EXPECT_TRUE(RawCall<bool>(s, STREAM_SLOT_COMMIT));
    EXPECT_EQ(RawCall<u64>(s, STREAM_SLOT_READ, u64(0), static_cast<void*>(buffer), u64(10)), 10u);
}

// Runs the same reads with and without a cache, since both paths must give the same counts and
// bytes. The window covers bytes 100 to 199 of a 300-byte parent, so reads must stop at the
// window's end even though the parent has more.
TEST(BasicRead, ReadsItsWindowOfTheParent) {
    testhost::CacheHost host;
    std::vector<u8> content = testhost::PatternBytes(300, 5);
    for (bool useCache : {true, false}) {
        // Declared before the stream, so the stream is destroyed first, while the parent it reads
        // from still exists.
        ObjectPtr parent(new testhost::MemoryScanObject(content, "parent"));
        if (!useCache) host.allocator.SetMemoryManager(nullptr);  // no cache can be built
        BasicRead stream;
        ASSERT_TRUE(stream.AttachWindow(parent->Itf(), 100, 100, "member"));
        // The memory manager is taken away only around AttachWindow, which is where the cache
        // would be built, and put back for the rest of the test.
        host.allocator.SetMemoryManager(&host.memory);
        EXPECT_STREQ(stream.GetName(), "member");
        u8 buffer[64];
        struct Case {
            u64 offset, count, expected;
        };
        // For example, 50 bytes from offset 80 are cut to 20 because the window is 100 long;
        // offset 99 still gives its last byte, and offset 100 gives nothing.
        for (const Case& c : {Case{80, 50, 20}, Case{0, 64, 64}, Case{100, 10, 0}, Case{99, 1, 1}, Case{5, 0, 0}}) {
            memset(buffer, 0, sizeof(buffer));
            ASSERT_EQ(stream.Read(c.offset, buffer, c.count), c.expected) << c.offset << " " << useCache;
            EXPECT_EQ(0, memcmp(buffer, content.data() + 100 + c.offset, c.expected));
        }
        // The offset is four below 2^64, so adding the count of 10 wraps around to 6. A limit
        // check on that sum would wrongly let the read through.
        EXPECT_EQ(stream.Read(~0ull - 3, buffer, 10), 0u);
        // The window moves with the member's data.
        stream.SetWindowOffset(10);
        ASSERT_EQ(stream.Read(0, buffer, 8), 8u);
        EXPECT_EQ(0, memcmp(buffer, content.data() + 10, 8));
    }
    // A parent that delivers only 10 of 20 bytes ends the stream there.
    for (bool useCache : {true, false}) {
        // The parent has 190 bytes while the window claims 100 from offset 100. Stream offset 80
        // is parent offset 180, so 10 bytes arrive and the size drops to 80 + 10 = 90.
        ObjectPtr parent(new testhost::MemoryScanObject(std::vector<u8>(content.begin(), content.begin() + 190), "p"));
        if (!useCache) host.allocator.SetMemoryManager(nullptr);
        BasicRead stream;
        ASSERT_TRUE(stream.AttachWindow(parent->Itf(), 100, 100, "member"));
        host.allocator.SetMemoryManager(&host.memory);
        u8 buffer[20];
        EXPECT_EQ(stream.Read(80, buffer, 20), 10u) << useCache;
        EXPECT_EQ(stream.GetSize(), 90u);
        EXPECT_EQ(0, memcmp(buffer, content.data() + 180, 10));
    }
}

TEST(BasicRead, RefusedParentReadCountsNothing) {
    testhost::CacheHost host;
    host.allocator.SetMemoryManager(nullptr);
    ObjectPtr parent(new testhost::MemoryScanObject(testhost::PatternBytes(64), "parent"));
    BasicRead stream;
    ASSERT_TRUE(stream.AttachWindow(parent->Itf(), 0, 64, "m"));
    // The refused position 10 lies inside the requested 32 bytes. The bytes before it do not count
    // either, so the stream ends where the read began, at 0.
    parent->RefuseReadAt(10);
    u8 buffer[32];
    EXPECT_EQ(stream.Read(0, buffer, 32), 0u);
    EXPECT_EQ(stream.GetSize(), 0u);
}

TEST(BasicWrite, WritesInPlaceAndGrowsOnlyWhenAllowed) {
    testhost::CacheHost host;
    host.allocator.SetMemoryManager(nullptr);
    std::vector<u8> content(64, 0xEE);
    for (u32 grow : {0u, 1u}) {
        ObjectPtr parent(new testhost::MemoryScanObject(content, "parent"));
        BasicRead reader;
        ASSERT_TRUE(reader.AttachWindow(parent->Itf(), 16, 32, "m"));
        BasicWrite writer;
        // The writer takes its size from the reader and keeps it in step with it, so a change made
        // through the writer shows in both.
        ASSERT_TRUE(writer.Attach(parent->Itf(), 16, &reader, grow));
        EXPECT_EQ(writer.GetSize(), 32u);
        ASSERT_TRUE(writer.OpenWrite());
        EXPECT_EQ(writer.Write(0, "abcd", 4), 4u);
        EXPECT_EQ(0, memcmp(parent->Content().data() + 16, "abcd", 4));
        EXPECT_EQ(writer.GetSize(), 32u);
        // Past the end: clipped without growth, extends the stream with it.
        EXPECT_EQ(writer.Write(30, "WXYZ", 4), grow ? 4u : 2u);
        EXPECT_EQ(writer.GetSize(), grow ? 34u : 32u);
        EXPECT_EQ(reader.GetSize(), grow ? 34u : 32u);
        u8 back[4];
        EXPECT_EQ(writer.Read(0, back, 4), 4u);
        EXPECT_EQ(0, memcmp(back, "abcd", 4));
        // A refused write counts 0 and marks where the content ends.
        parent->RefuseWriteAt(20);
        EXPECT_EQ(writer.Write(4, "zz", 2), 0u);
        EXPECT_EQ(writer.GetSize(), 4u);
        parent->ClearFaults();
        // The window's end is the parent's end.
        ASSERT_TRUE(writer.SetSize(8));
        EXPECT_EQ(parent->Content().size(), 24u);
        EXPECT_EQ(writer.GetSize(), 8u);
        EXPECT_EQ(reader.GetSize(), 8u);
        EXPECT_TRUE(writer.Commit());
        writer.CloseWrite();
        EXPECT_FALSE(parent->IsOpenForWrite());
    }
}

}  // namespace content_stream_test
