/*
 * Checks that the input handlers over a scan object, a file cache and a file buffer follow one
 * contract for reads, seeks and the end of the stream. Each test fills a memory object with a
 * computable byte pattern, wraps it in a handler and compares the bytes, size, position and atEnd
 * with that known content. The last test lays an InputBuffer over each source and reads values
 * through it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/input_handler.h"

namespace input_handler_test {

namespace {

using testhost::MemoryScanObject;

// The factor 31 is odd, so the pattern repeats only after 256 bytes and a read from a slightly
// wrong offset shows: bytes 0, 1 and 2 are 5, 36 and 67.
std::vector<u8> Pattern(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 31 + 5);
    return v;
}

// The object is given up through Release, not delete. Tests declare the pointer before the
// handlers, so it outlives them.
struct ObjectDeleter {
    void operator()(MemoryScanObject* o) const { o->Release(); }
};
typedef std::unique_ptr<MemoryScanObject, ObjectDeleter> ObjectPtr;

class InputHandlerTest : public ::testing::Test {
protected:
    InputHandlerTest() { allocator.SetMemoryManager(&manager); }
    // Declaration order matters: on destruction the scope ends first, then the allocator, and last
    // the manager it was given.
    testhost::TestMemoryManager manager;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

// The common rule, for the object source and the cache source.
TEST_F(InputHandlerTest, SequentialReadsAndEnd) {
    for (int kind = 0; kind < 2; ++kind) {
        ObjectPtr object(new MemoryScanObject(Pattern(10), "x"));
        CScanObjectInput direct(object->Itf());
        CFileCacheInput cached(object->Itf()->GetFileCache());
        // The cast gives both branches a common base type; the two handler classes do not convert
        // to each other.
        CInputHandler& in = kind == 0 ? static_cast<CInputHandler&>(direct) : cached;
        ASSERT_EQ(in.size, 10u);
        u8 out[10];
        EXPECT_EQ(in.Read(out, 4), 4u);
        EXPECT_EQ(in.Read(out, 4), 4u);
        EXPECT_EQ(in.atEnd, 0u);
        // Only 2 bytes remain after 8 of 10. This short read raises atEnd; the two full reads
        // before it did not.
        EXPECT_EQ(in.Read(out, 4), 2u);
        EXPECT_EQ(0, memcmp(out, object->Content().data() + 8, 2));
        EXPECT_EQ(in.atEnd, 1u);
        EXPECT_EQ(in.size, 10u);
        EXPECT_TRUE(in.Seek(0));
        EXPECT_EQ(in.atEnd, 0u);
        EXPECT_EQ(in.Read(out, 3), 3u);
        EXPECT_EQ(0, memcmp(out, object->Content().data(), 3));
        // Past the end: accepted, the end flag stays as it was.
        EXPECT_TRUE(in.Seek(20));
        EXPECT_EQ(in.atEnd, 0u);
        EXPECT_EQ(in.Read(out, 4), 0u);
        EXPECT_EQ(in.atEnd, 1u);
        EXPECT_EQ(in.size, 10u);  // never raised by a short read
    }
}

TEST_F(InputHandlerTest, FailingSourceEndsTheStream) {
    ObjectPtr object(new MemoryScanObject(Pattern(10), "x"));
    // The first read covers bytes 0 to 3 and passes; the second covers 4 to 7, meets the fault at
    // 6, and the size drops to the 4 bytes delivered.
    object->RefuseReadAt(6);
    CScanObjectInput in(object->Itf());
    u8 out[4];
    EXPECT_EQ(in.Read(out, 4), 4u);
    EXPECT_EQ(in.Read(out, 4), 0u);  // a refused read counts as nothing
    EXPECT_EQ(in.size, 4u);
    EXPECT_EQ(in.atEnd, 1u);
    object->ClearFaults();
    object->ShortReadAt(6);
    // A new handler is needed because the first one has already cut its size to 4. Here bytes 4
    // and 5 still arrive, so the size becomes 6.
    CScanObjectInput shortIn(object->Itf());
    EXPECT_EQ(shortIn.Read(out, 4), 4u);
    EXPECT_EQ(shortIn.Read(out, 4), 2u);
    EXPECT_EQ(shortIn.size, 6u);
    EXPECT_EQ(shortIn.atEnd, 1u);
    CScanObjectInput none(nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(none.Read(out, 4), 0u);
    CFileCacheInput noCache(nullptr);
    EXPECT_EQ(noCache.size, 0u);
}

TEST_F(InputHandlerTest, BufferInputMirrorsTheView) {
    ObjectPtr object(new MemoryScanObject(Pattern(100), "x"));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    CFileBufferInput in(&view);
    EXPECT_EQ(in.size, 100u);
    u8 out[20];
    EXPECT_EQ(in.Read(out, 10), 10u);
    EXPECT_EQ(in.position, 10u);
    // Another reader moves the view's cursor.
    view.Seek(50);
    // The read starts at the view's cursor, 50, not at the handler's old position 10, and the
    // position then follows to 60.
    EXPECT_EQ(in.Read(out, 10), 10u);
    EXPECT_EQ(in.position, 60u);
    EXPECT_EQ(0, memcmp(out, object->Content().data() + 50, 10));
    EXPECT_TRUE(in.Seek(95));
    EXPECT_EQ(view.cursor, 95u);
    EXPECT_EQ(in.Read(out, 20), 5u);
    EXPECT_EQ(in.Read(out, 20), 0u);
    EXPECT_EQ(in.atEnd, 1u);
    EXPECT_TRUE(in.Seek(0));
    EXPECT_EQ(in.atEnd, 0u);
}

// A window over each of the three sources reads the object's bytes.
TEST_F(InputHandlerTest, InputBufferOverEachSource) {
    ObjectPtr object(new MemoryScanObject(Pattern(30000), "x"));
    const std::vector<u8> flat = object->Content();
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    CScanObjectInput direct(object->Itf());
    for (int kind = 0; kind < 3; ++kind) {
        std::unique_ptr<InputBuffer> in;
        // The window covers object bytes 1000 to 20999, so its end is its own limit, well before
        // the object's end at 30000.
        if (kind == 0) in.reset(new InputBuffer(&direct, 1000, 20000));
        if (kind == 1) in.reset(new InputBuffer(view.cache, 1000, 20000));
        if (kind == 2) in.reset(new InputBuffer(&view, 1000, 20000));
        ASSERT_NE(in.get(), nullptr);
        u32 v = 0;
        for (u32 i = 0; i < 20000; i += 2) {
            ASSERT_TRUE(in->ReadValue(&v, 2)) << kind << " " << i;
            ASSERT_EQ(v, static_cast<u32>(flat[1000 + i] | flat[1001 + i] << 8)) << kind << " " << i;
        }
        EXPECT_FALSE(in->ReadValue(&v, 1));
        // The offset counts from the window's start: 19999 is object byte 20999, the last one
        // inside.
        EXPECT_TRUE(in->SeekRelative(19999));
        // Two bytes are asked and one is left: the read still succeeds, with the missing high byte
        // as zero.
        ASSERT_TRUE(in->ReadValue(&v, 2));
        EXPECT_EQ(v, flat[20999]);
    }
}

}  // namespace

}  // namespace input_handler_test
