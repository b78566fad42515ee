/*
 * Tests FileBuffer, the view through which a scan object is read, written, resized, named and
 * deleted, together with the resize and range-move functions that work on the object directly.
 * Reads may be served from a preloaded window, from a cache or by the object, and the results are
 * compared with a flat copy of the bytes. Changes made through the view must leave neither the
 * window nor the cached size stale. Test objects can refuse or shorten operations at chosen
 * offsets, which shows how far each operation gets before it stops. Views are declared after the
 * object they use, so they are destroyed first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/identify/format_handler_interfaces.h"
#include "formats/identify/type_identify.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/machine/test_disk.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/managed_buffer.h"

namespace file_buffer_test {

namespace {

using testhost::MemoryContainer;
using testhost::MemoryScanObject;

// Takes bits 13 to 20 of a multiplied index, which makes shifted ranges unlikely to match by
// accident. The seed gives different content of the same size.
std::vector<u8> Pattern(size_t n, unsigned seed = 1) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 2654435761u + seed) >> 13);
    return v;
}

// Scan objects are reference counted, so the owner gives up its reference instead of deleting the
// object.
struct ObjectDeleter {
    void operator()(MemoryScanObject* o) const { o->Release(); }
};
typedef std::unique_ptr<MemoryScanObject, ObjectDeleter> ObjectPtr;

class FileBufferTest : public ::testing::Test {
protected:
    // The manager is declared before the allocator that uses it, so it is destroyed after it.
    FileBufferTest() { allocator.SetMemoryManager(&manager); }
    ObjectPtr Make(std::vector<u8> content, const char* name = "obj") {
        return ObjectPtr(new MemoryScanObject(std::move(content), name));
    }
    testhost::TestMemoryManager manager;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

// Reads through the window, the cache and past the end against the object's bytes.
TEST_F(FileBufferTest, ReadsMatchObject) {
    const size_t n = 300000;
    for (bool noCache : {false, true}) {
        ObjectPtr object = Make(Pattern(n));
        // A copy, not a reference, so the expected bytes do not follow later changes to the
        // object.
        const std::vector<u8> flat = object->Content();
        FileBuffer view(object->Itf(), nullptr, nullptr, noCache);
        ASSERT_TRUE(view.IsValid());
        EXPECT_EQ(view.size, n);
        EXPECT_EQ(view.cache != nullptr, !noCache);
        if (!noCache) {
            // The window is loaded by the constructor, before the first read.
            EXPECT_EQ(view.windowLength, 65536u);
        }
        // The rows sit around the 65536-byte window: 65500 plus 36 ends exactly at its edge, 65530
        // plus 20 crosses it, and 8190 plus 70000 starts inside and runs far past it. At 299990
        // only 10 bytes are left. Offsets at or beyond the end give 0.
        struct Case { u64 offset; u32 length; u32 expected; } cases[] = {
            {0, 100, 100},          {65500, 36, 36},        {65530, 20, 20},
            {100000, 20000, 20000}, {8190, 70000, 70000},   {299990, 100, 10},
            {300000, 10, 0},        {~0ull, 10, 0},         {1ull << 40, 10, 0},
            {5, 0, 0},
        };
        for (const Case& c : cases) {
            // The extra byte keeps the vector from being empty for the zero-length row.
            std::vector<u8> out(c.length + 1, 0xEE);
            u32 got = view.Read(c.offset, out.data(), c.length);
            ASSERT_EQ(got, c.expected) << c.offset << " noCache " << noCache;
            // When nothing was read the offset may lie far outside the copy, so the pointer falls
            // back to its start for a comparison of zero bytes.
            ASSERT_EQ(0, memcmp(out.data(), flat.data() + (got ? c.offset : 0), got)) << c.offset;
        }
        unsigned seed = 99;
        for (int i = 0; i < 300; ++i) {
            seed = seed * 1103515245 + 12345;
            // Reaches up to 99 bytes past the end.
            u64 offset = (seed >> 4) % (n + 100);
            seed = seed * 1103515245 + 12345;
            u32 length = (seed >> 6) % 20000;
            std::vector<u8> out(length);
            u32 got = view.Read(offset, out.data(), length);
            u32 expected = offset >= n ? 0 : static_cast<u32>(std::min<u64>(length, n - offset));
            ASSERT_EQ(got, expected);
            ASSERT_EQ(0, memcmp(out.data(), flat.data() + (got ? offset : 0), got));
        }
        // 65535 is the last byte of the window and 65536 the first one outside it.
        for (u64 offset : {u64(0), u64(65535), u64(65536), u64(200001), u64(n - 1)}) {
            u32 flags = 0;
            EXPECT_EQ(view.GetByte(offset, &flags), flat[offset]);
            EXPECT_EQ(flags, 0u);
        }
        u32 flags = 0;
        // A byte past the end reads as 0, so the flag is what tells it from a real zero.
        EXPECT_EQ(view.GetByte(n, &flags), 0);
        EXPECT_EQ(flags, 1u);
        // The flag pointer is optional, even when the read fails.
        view.GetByte(n, nullptr);
    }
}

TEST_F(FileBufferTest, WindowServesWithoutTheObject) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    // Resets after construction, because loading the window has already read from the object.
    object->ResetCounters();
    u8 out[4096];
    EXPECT_EQ(view.Read(1000, out, sizeof(out)), sizeof(out));
    EXPECT_EQ(view.GetByte(65535, nullptr), object->Content()[65535]);
    EXPECT_EQ(object->ReadCount(), 0u);
}

TEST_F(FileBufferTest, EmptyAndBrokenObjects) {
    ObjectPtr empty = Make({});
    // The same empty object is invalid for a cached view and valid, with size 0, for a direct one.
    FileBuffer cached(empty->Itf(), nullptr, nullptr, false);
    EXPECT_FALSE(cached.IsValid());
    FileBuffer direct(empty->Itf(), nullptr, nullptr, true);
    EXPECT_TRUE(direct.IsValid());
    EXPECT_EQ(direct.size, 0u);
    // Ten good bytes do not help: without a name the view is invalid.
    ObjectPtr nameless = Make(Pattern(10), nullptr);
    FileBuffer noName(nameless->Itf(), nullptr, nullptr, true);
    EXPECT_FALSE(noName.IsValid());
    FileBuffer none(nullptr, nullptr, nullptr, true);
    EXPECT_FALSE(none.IsValid());
    // A one-byte object through its cache.
    ObjectPtr one = Make({0x42});
    FileBuffer small(one->Itf(), nullptr, "arg", false);
    EXPECT_TRUE(small.IsValid());
    EXPECT_STREQ(small.nameArgument, "arg");
    EXPECT_EQ(small.NextByte(), 0x42);
    EXPECT_EQ(small.NextByte(), -1);
}

TEST_F(FileBufferTest, Names) {
    struct Case { const char* container; const char* name; const char* full; const char* part; const char* ext; };
    // The full name is the container, a slash and the object's name; the slash is left out when
    // the container is empty or already ends in one. The extension starts after the last dot of
    // the name part, so the dot in d.x does not count for noext. No dot gives a null extension, a
    // final dot an empty one.
    const Case cases[] = {
        {nullptr, "a.b.exe", "a.b.exe", "a.b.exe", "exe"},
        {"", "x", "x", "x", nullptr},
        {"a", "x", "a/x", "x", nullptr},
        {"/", "a.b.exe", "/a.b.exe", "a.b.exe", "exe"},
        {"a.zip/b.rar", "c.exe", "a.zip/b.rar/c.exe", "c.exe", "exe"},
        {"d.x", "noext", "d.x/noext", "noext", nullptr},
        {"d", "end.", "d/end.", "end.", ""},
    };
    for (const Case& c : cases) {
        ObjectPtr object = Make(Pattern(10), c.name);
        MemoryContainer* container = c.container ? new MemoryContainer(c.container) : nullptr;
        if (container) object->SetContainer(container->Itf());
        {
            FileBuffer view(object->Itf(), nullptr, nullptr, true);
            ASSERT_TRUE(view.IsValid());
            EXPECT_STREQ(view.fullName, c.full);
            EXPECT_STREQ(view.namePart, c.part);
            if (c.ext) {
                EXPECT_STREQ(view.extension, c.ext);
            } else {
                EXPECT_EQ(view.extension, nullptr);
            }
        }
        // Released after the view's scope has ended, since the view took its name from this
        // container.
        if (container) container->Release();
    }
}

TEST_F(FileBufferTest, LongNameLivesInItsOwnBuffer) {
    // 3000 characters, a slash and 1200 more are too long for the name buffer inside the view.
    std::string longContainer(3000, 'c');
    std::string longName(1200, 'n');
    ObjectPtr object = Make(Pattern(10), longName.c_str());
    MemoryContainer* container = new MemoryContainer(longContainer.c_str());
    object->SetContainer(container->Itf());
    {
        FileBuffer view(object->Itf(), nullptr, nullptr, true);
        ASSERT_TRUE(view.IsValid());
        ASSERT_NE(view.longName, nullptr);
        EXPECT_EQ(view.fullName, view.longName);
        EXPECT_EQ(std::string(view.fullName), longContainer + "/" + longName);
        // The name part points into the full name, just behind the 3000 container characters and
        // the slash.
        EXPECT_EQ(view.namePart, view.fullName + 3001);
        // A short name moves back to the built-in buffer and the long one is dropped, so pointers
        // taken from the view before a rename must not be used after it.
        EXPECT_TRUE(view.Rename("short.txt"));
        EXPECT_EQ(view.longName, nullptr);
        EXPECT_EQ(view.fullName, view.nameBuffer);
        EXPECT_STREQ(view.extension, "txt");
    }
    container->Release();
}

TEST_F(FileBufferTest, CursorReads) {
    ObjectPtr object = Make(Pattern(10));
    const std::vector<u8> flat = object->Content();
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    ASSERT_TRUE(view.Seek(9));
    EXPECT_EQ(view.NextByte(), flat[9]);
    // The result is wider than a byte, so -1 cannot be confused with a stored 0xFF.
    EXPECT_EQ(view.NextByte(), -1);
    EXPECT_EQ(view.atEnd, 1u);
    EXPECT_EQ(view.NextByte(), -1);
    view.Seek(3);
    EXPECT_EQ(view.atEnd, 0u);
    u8 out[10];
    EXPECT_EQ(view.ReadNext(out, 4), 4u);
    EXPECT_EQ(0, memcmp(out, flat.data() + 3, 4));
    // The cursor stands at 7 of 10, so a request for ten gives three.
    EXPECT_EQ(view.ReadNext(out, 10), 3u);
    EXPECT_EQ(view.cursor, 10u);
    EXPECT_EQ(view.ReadNext(out, 1), 0u);
    EXPECT_EQ(view.atEnd, 1u);
    // A seek past the end sets the end mark at once, without waiting for a read; the seek to 3
    // above cleared it.
    view.Seek(20);
    EXPECT_EQ(view.atEnd, 1u);
    view.Rewind();
    EXPECT_EQ(view.cursor, 0u);
    EXPECT_EQ(view.atEnd, 0u);
}

TEST_F(FileBufferTest, ShortReadRefreshesSize) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, true);
    // The object shrinks without the view being told, and the view still holds 100000 as its size.
    object->Content().resize(50000);
    std::vector<u8> out(1000);
    // 500 of the 1000 bytes exist. The short count makes the view ask the object for its size
    // again.
    EXPECT_EQ(view.Read(49500, out.data(), 1000), 500u);
    EXPECT_EQ(view.size, 50000u);
}

TEST_F(FileBufferTest, ManagedReads) {
    ObjectPtr object = Make(Pattern(100000));
    const std::vector<u8> flat = object->Content();
    for (bool noCache : {false, true}) {
        FileBuffer view(object->Itf(), nullptr, nullptr, noCache);
        // The context outlives the buffer, which frees through it.
        EngineContext context = {};
        context.memoryManager = &manager;
        CManagedBuffer buffer;
        buffer.SetContext(&context);
        // Reserved once for the largest request below; ReadManaged then places each result at the
        // start of the buffer.
        ASSERT_TRUE(buffer.Reserve(20000));
        EXPECT_EQ(view.ReadManaged(99990, &buffer, 100), 10u);
        EXPECT_EQ(0, memcmp(buffer.View(), flat.data() + 99990, 10));
        EXPECT_EQ(view.ReadManaged(70000, &buffer, 5000), 5000u);
        EXPECT_EQ(0, memcmp(buffer.View(), flat.data() + 70000, 5000));
        EXPECT_EQ(view.ReadManaged(100000, &buffer, 10), 0u);
        EXPECT_EQ(view.ReadManaged(5, &buffer, 0), 0u);
    }
}

TEST_F(FileBufferTest, WritesPassThroughAndRefresh) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    ASSERT_TRUE(view.BeginWrite());
    EXPECT_TRUE(object->IsOpenForWrite());
    // The mode is 2 while the object is open for writing and 1 after EndWrite.
    EXPECT_EQ(view.mode, 2u);
    std::vector<u8> data(300, 0x77);
    EXPECT_EQ(view.Write(100, data.data(), 300), 300u);
    u8 out[300];
    // This range lies in the window loaded at construction, so the old bytes would come back if
    // the write left the window alone.
    EXPECT_EQ(view.Read(100, out, 300), 300u);
    EXPECT_EQ(0, memcmp(out, data.data(), 300));
    // Starts 100 bytes before the end and writes 300, so the object grows to 100200 and the view's
    // size follows.
    EXPECT_EQ(view.Write(99900, data.data(), 300), 300u);
    EXPECT_EQ(view.size, 100200u);
    EXPECT_EQ(view.Read(100100, out, 300), 100u);
    // The ten-byte write at 0 covers the refused offset, and the view reports 0 bytes written.
    object->RefuseWriteAt(5);
    EXPECT_EQ(view.Write(0, data.data(), 10), 0u);
    EXPECT_TRUE(view.Commit());
    EXPECT_EQ(object->Commits(), 1u);
    EXPECT_TRUE(view.EndWrite());
    EXPECT_EQ(view.mode, 1u);
    EXPECT_FALSE(object->IsOpenForWrite());
}

// Resizes compared with the flat copy, refused resizes from a faulty object.
TEST_F(FileBufferTest, ResizeScanObject) {
    {
        ObjectPtr object = Make(Pattern(70000));
        object->OpenWrite();
        std::vector<u8> flat = object->Content();
        // A shrink to 1000 first overwrites the tail with zeros and then cuts it off. The write
        // that meets this offset stops short, so the cut is never made.
        object->ShortWriteAt(40000);
        // The tail is wiped up to the fault; the size does not change.
        EXPECT_FALSE(::ResizeScanObject(object->Itf(), 1000));
        ASSERT_EQ(object->Content().size(), 70000u);
        for (size_t i = 1000; i < 40000; ++i) ASSERT_EQ(object->Content()[i], 0) << i;
        EXPECT_EQ(0, memcmp(object->Content().data(), flat.data(), 1000));
        EXPECT_EQ(0, memcmp(object->Content().data() + 40000, flat.data() + 40000, 30000));
        object->ClearFaults();
        EXPECT_TRUE(::ResizeScanObject(object->Itf(), 1000));
        EXPECT_EQ(object->Content().size(), 1000u);
        // Resizing to the present size succeeds.
        EXPECT_TRUE(::ResizeScanObject(object->Itf(), 1000));
        // Growth from 1000 to 6000 breaks the limit and is refused, 4000 stays below it.
        object->SetGrowthLimit(5000);
        EXPECT_FALSE(::ResizeScanObject(object->Itf(), 6000));
        EXPECT_TRUE(::ResizeScanObject(object->Itf(), 4000));
        EXPECT_EQ(object->Content().size(), 4000u);
    }
    {
        ObjectPtr object = Make(Pattern(70000));
        FileBuffer view(object->Itf(), nullptr, nullptr, false);
        // Not open for writing: the object refuses, the view keeps its size.
        EXPECT_FALSE(view.SetSize(80000));
        EXPECT_EQ(view.size, 70000u);
        ASSERT_TRUE(view.BeginWrite());
        object->SetGrowthLimit(75000);
        EXPECT_FALSE(view.SetSize(80000));
        EXPECT_EQ(view.size, 70000u);
        // The growth limit does not stand in the way of a shrink.
        EXPECT_TRUE(view.SetSize(123));
        EXPECT_EQ(view.size, 123u);
        EXPECT_EQ(object->Content().size(), 123u);
        u8 out[200];
        // Only 123 bytes come back, so nothing of the longer content is served from the window.
        EXPECT_EQ(view.Read(0, out, 200), 123u);
    }
    EXPECT_FALSE(::ResizeScanObject(nullptr, 0));
}

// Range moves compared with memmove on a flat copy.
TEST_F(FileBufferTest, MoveRange) {
    // The delta is signed, and moved is the count after clipping, which may be less than length.
    struct Case { size_t size; u64 offset, length; i64 delta; u64 moved; };
    // The first four rows overlap themselves and are longer than one copy step, so a move in the
    // wrong direction would overwrite bytes not yet copied. Offset 150000 leaves 50000 bytes to
    // move. Offset 100 with delta 199950 ends at 201050, beyond the object. A delta of 0 reports
    // the full length and changes nothing.
    const Case cases[] = {
        {200000, 0, 100000, 10, 100000},
        {200000, 10, 100000, -10, 100000},
        {200000, 1000, 70000, 40000, 70000},
        {200000, 50000, 70000, -40000, 70000},
        {200000, 150000, 100000, 1000, 50000},   // clipped to the object
        {200000, 150000, 100000, -100000, 50000},
        {200000, 100, 1000, 199950, 1000},       // grows the object
        {200000, 200000, 10, 5, 0},              // starts at the end
        {200000, 5, 10, -10, 0},                 // target before the start
        {200000, 5, 0, 3, 0},
        {200000, 5, 10, 0, 10},
    };
    for (const Case& c : cases) {
        ObjectPtr object = Make(Pattern(c.size, 7));
        object->OpenWrite();
        std::vector<u8> flat = object->Content();
        u64 moved = MoveScanObjectRange(object->Itf(), c.offset, c.length, c.delta);
        ASSERT_EQ(moved, c.moved) << c.offset << " " << c.delta;
        if (moved && c.delta) {
            // A negative delta wraps in unsigned arithmetic and still gives the right sum: 150000
            // with -100000 is 50000.
            u64 target = c.offset + c.delta;
            // The resize fills with zeros, so where the target starts at 200050 the object must
            // also hold zeros from 200000 up to there.
            if (target + moved > flat.size()) flat.resize(target + moved);
            memmove(flat.data() + target, flat.data() + c.offset, moved);
        }
        // Compares the whole object, so damage outside the moved range is caught too.
        ASSERT_EQ(object->Content(), flat) << c.offset << " " << c.delta;
    }
}

TEST_F(FileBufferTest, MoveStopsAtFaults) {
    ObjectPtr object = Make(Pattern(100000));
    object->OpenWrite();
    // The steps are 32768 bytes long. The first takes 67232 to 100000, the second starts at 34464
    // and reads only up to 60000, which adds 25536 bytes.
    object->ShortReadAt(60000);
    // Backwards from the end: the second step reads short and the move ends.
    EXPECT_EQ(MoveScanObjectRange(object->Itf(), 0, 100000, 10), 32768u + (60000 - 34464));
    object->ClearFaults();
    // The third step reads from 1696 and writes from 2696 on, which covers 5000. It counts for
    // nothing, so the result is the two full steps.
    object->RefuseWriteAt(5000);
    // Backwards by 1000: the third step writes over the refused offset.
    EXPECT_EQ(MoveScanObjectRange(object->Itf(), 0, 100000, 1000), 65536u);
    object->ClearFaults();
    object->RefuseAllReads(true);
    EXPECT_EQ(MoveScanObjectRange(object->Itf(), 0, 100, 1), 0u);
    object->RefuseAllReads(false);
    // The move needs a temporary buffer from the allocator, and without one it moves nothing.
    allocator.RefuseAfter(0);
    EXPECT_EQ(MoveScanObjectRange(object->Itf(), 0, 100, 1), 0u);
    allocator.RefuseAfter(-1);
}

TEST_F(FileBufferTest, ViewMoveRange) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    ASSERT_TRUE(view.BeginWrite());
    std::vector<u8> flat = object->Content();
    // The target ends at 110000, which is 10000 past the old end.
    EXPECT_EQ(view.MoveRange(0, 80000, 30000), 80000u);
    flat.resize(110000);
    memmove(flat.data() + 30000, flat.data(), 80000);
    EXPECT_EQ(view.size, 110000u);
    std::vector<u8> out(110000);
    // Reading everything back through the view shows that no byte from before the move is still
    // held by it.
    EXPECT_EQ(view.Read(0, out.data(), 110000), 110000u);
    EXPECT_EQ(out, flat);
}

TEST_F(FileBufferTest, DeleteWalksToTheFile) {
    ObjectPtr file = Make(Pattern(100), "file");
    ObjectPtr member = Make(Pattern(10), "member");
    // The two objects carry different flags: the member may be deleted itself, while the outer
    // file is marked as deleting through the file.
    file->SetProperties(PROP_FILE | PROP_DELETES_THROUGH_FILE);
    member->SetProperties(PROP_FILE | PROP_DELETABLE);
    member->SetParent(file->Itf());
    FileBuffer view(member->Itf(), nullptr, nullptr, true);
    EXPECT_TRUE(view.IsTopDeletable());
    EXPECT_TRUE(view.Delete());
    // One step up, from the member to its parent; both end up deleted.
    EXPECT_EQ(view.levels, 1u);
    EXPECT_TRUE(file->IsDeleted());
    EXPECT_TRUE(member->IsDeleted());

    ObjectPtr plain = Make(Pattern(10), "plain");
    FileBuffer other(plain->Itf(), nullptr, nullptr, true);
    EXPECT_FALSE(other.IsTopDeletable());
    // The refused delete has still opened the object for writing and leaves it open, with the view
    // in mode 2.
    EXPECT_FALSE(other.Delete());
    EXPECT_EQ(other.mode, 2u);
    EXPECT_TRUE(plain->IsOpenForWrite());
    EXPECT_FALSE(plain->IsDeleted());
}

TEST_F(FileBufferTest, DiskSectors) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    // Nonzero on entry, so a sum of 0 shows that all three are written even when there is no disk
    // access.
    u16 c = 9, h = 9, s = 9;
    view.GetDiskGeometry(&c, &h, &s);
    EXPECT_EQ(c + h + s, 0);
    EXPECT_FALSE(view.SelectSector(3));
    testhost::TestDisk disk;
    // Three different values, so swapped outputs would show.
    disk.geometry = DiskGeometry{79, 1, 18};
    view.diskAccess = &disk;
    view.GetDiskGeometry(&c, &h, &s);
    EXPECT_EQ(c, 79);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(s, 18);
    // The window has to exist here for its loss after the sector selection to mean anything.
    ASSERT_NE(view.windowLength, 0u);
    EXPECT_TRUE(view.SelectSectorCHS(0, 1, 2));
    ASSERT_EQ(disk.selections.size(), 1u);
    EXPECT_TRUE(disk.selections[0].chs);
    // Folds the three parts into one number: 0, 1 and 2 give 102.
    EXPECT_EQ(disk.selections[0].cylinder * 10000 + disk.selections[0].head * 100 + disk.selections[0].sector, 102);
    // Another sector means other bytes, so the window is dropped.
    EXPECT_EQ(view.windowLength, 0u);
    // The disk's refusal reaches the caller, although the request for index 7 did arrive at the
    // disk.
    disk.accept = false;
    EXPECT_FALSE(view.SelectSector(7));
    EXPECT_EQ(disk.selections.back().index, 7u);
}

// Stands in for the type identifier and lives on the stack, so its reference calls count nothing.
// The handlers it returns are addresses of plain integers: they may be compared but never called
// through.
class FakeTypes : public ITypeIdentify {
public:
    u32 QueryInterface(u32, void**) override { return 3; }
    u32 GetClassId() override { return 68; }
    u32 Release() override { return 0; }
    u32 AddRef() override { return 0; }
    ErrorRecord* GetError() override { return &record; }
    ErrorRecord* ClearError() override { return &record; }
    bool Identify(IScanObject*, u32, EngineContext*) override { return true; }
    bool Reidentify() override { return true; }
    ErrorRecord CopyError() override { return record; }
    u32 GetFileTypeMask() override { return mask; }
    void GetKnownFileTypes(const u32**, u32*) override {}
    IDocumentStorage* GetStorage() override { return nullptr; }
    IPEHandler* GetPEHandler() override {
        ++peAsked;
        return reinterpret_cast<IPEHandler*>(&peMarker);
    }
    IELFHandler* GetELFHandler() override { return nullptr; }
    TextHandler* GetTextHandler() override { return reinterpret_cast<TextHandler*>(&textMarker); }
    ErrorRecord record;
    u32 mask = 0;
    int peAsked = 0;
    int peMarker = 0, textMarker = 0;
};

TEST_F(FileBufferTest, HandlersFromTheIdentifier) {
    ObjectPtr object = Make(Pattern(100));
    // 0x40 and 0x400000 each make the view ask for the PE handler; 0 and 0x10 do not.
    for (u32 mask : {0u, 0x40u, 0x400000u, 0x10u}) {
        FakeTypes types;
        types.mask = mask;
        ITypeIdentify* itf = &types;
        FileBuffer view(object->Itf(), itf, nullptr, true);
        EXPECT_EQ(view.GetTypeIdentify(), itf);
        bool pe = (mask & 0x400040) != 0;
        // The request has already been made at this point, before GetPEHandler is called on the
        // view.
        EXPECT_EQ(types.peAsked, pe ? 1 : 0);
        EXPECT_EQ(view.GetPEHandler() != nullptr, pe);
        // The text handler is available whatever the mask says.
        EXPECT_EQ(reinterpret_cast<void*>(view.GetTextHandler()), &types.textMarker);
    }
}

TEST_F(FileBufferTest, CacheControlEnablesAfterThreshold) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, true);
    // Only calls with false are counted, and only once a view is set. The cache is switched on
    // when the count exceeds 2, so at the third counted read.
    CCacheControl control(2);
    control.CountRead(false);  // no view yet
    EXPECT_EQ(control.count, 0u);
    control.view = &view;
    control.CountRead(false);
    // Leaves the count at 1; if it were counted, the cache would come one call too early.
    control.CountRead(true);
    control.CountRead(false);
    EXPECT_EQ(view.cache, nullptr);
    control.CountRead(false);
    EXPECT_NE(view.cache, nullptr);
    EXPECT_EQ(control.done, 1u);
    EXPECT_EQ(control.count, 3u);
    control.CountRead(false);
    // The count stops once the cache is on.
    EXPECT_EQ(control.count, 3u);
    u8 out[10];
    // The view changed from direct to cached reading while in use, and the clipping at the end
    // still holds.
    EXPECT_EQ(view.Read(99995, out, 10), 5u);
}

TEST_F(FileBufferTest, RefreshDropsTheWindow) {
    ObjectPtr object = Make(Pattern(100000));
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    ASSERT_NE(view.windowLength, 0u);
    // Changes the object directly, so the window still holds the old byte until the refresh.
    object->Content()[10] ^= 0xFF;
    view.Refresh();
    EXPECT_EQ(view.windowLength, 0u);
    // Neither the window nor the cache may answer with the old value here.
    EXPECT_EQ(view.GetByte(10, nullptr), object->Content()[10]);
    // Reading the size again also loads the window again, unless noWindow is set as it is below.
    ASSERT_TRUE(view.RefreshSize());
    EXPECT_NE(view.windowLength, 0u);
    view.noWindow = 1;
    view.Refresh();
    ASSERT_TRUE(view.RefreshSize());
    EXPECT_EQ(view.windowLength, 0u);
}

}  // namespace

// Random positioned, cursor and refill-buffer reads, with offsets and window
// sizes at the object's end and near 2^32 and 2^64, against the flat bytes.
TEST_F(FileBufferTest, RandomReadsAgainstTheFlatBytes) {
    const u64 n = 200000;
    ObjectPtr object = Make(Pattern(n, 5));
    const std::vector<u8> flat = object->Content();
    FileBuffer view(object->Itf(), nullptr, nullptr, false);
    ASSERT_TRUE(view.IsValid());
    std::mt19937 random(4242);
    // Most draws aim at edges: just before and after the end, around 2^32 where a 32-bit offset
    // would wrap to a small valid one, the last 16 values of the 64-bit range, and the area around
    // the window.
    auto offsetOf = [&](void) -> u64 {
        switch (random() % 6) {
        case 0: return n - random() % 64;
        case 1: return n + random() % 64;
        case 2: return (1ull << 32) - 8 + random() % 16;
        case 3: return ~0ull - random() % 16;
        case 4: return random() % 70000;
        default: return random() % n;
        }
    };
    auto lengthOf = [&](void) -> u64 {
        switch (random() % 5) {
        // Lengths close to 2^32 would overflow a 32-bit sum of offset and length.
        case 0: return 0xFFFFFFFFu - random() % 4;
        case 1: return random() % 16;
        default: return random() % 70000;
        }
    };
    // Large enough even for the huge lengths, because a read never delivers more than the object
    // holds.
    std::vector<u8> buffer(n + 64);
    for (int step = 0; step < 4000; ++step) {
        u64 offset = offsetOf();
        u64 length = lengthOf();
        u64 expected = offset < n && static_cast<i64>(offset) >= 0 ? std::min<u64>(length, n - offset) : 0;
        switch (random() % 4) {
        case 0: {
            u32 got = view.Read(offset, buffer.data(), static_cast<u32>(length));
            ASSERT_EQ(got, expected) << step;
            ASSERT_EQ(0, memcmp(buffer.data(), flat.data() + (expected ? offset : 0), got)) << step;
            break;
        }
        case 1: {
            u32 flags = 0;
            u8 byte = view.GetByte(offset, &flags);
            ASSERT_EQ(flags == 0, offset < n) << step;
            if (offset < n) {
                ASSERT_EQ(byte, flat[offset]) << step;
            }
            break;
        }
        case 2: {
            view.Seek(offset);
            u32 got = view.ReadNext(buffer.data(), static_cast<u32>(length));
            ASSERT_EQ(got, expected) << step;
            // The cursor advances by what was read, so it stays put after a read past the end.
            ASSERT_EQ(view.cursor, offset + got);
            ASSERT_EQ(0, memcmp(buffer.data(), flat.data() + (expected ? offset : 0), got)) << step;
            break;
        }
        default: {
            // A decoder's refill buffer over a window of the view.
            u64 start = offsetOf();
            // A third of the sizes lie just below 2^64, so that start plus size usually wraps.
            u64 size = random() % 3 == 0 ? ~0ull - random() % 4 : random() % 20000;
            InputBuffer input(&view, start, size);
            // The expected end is held at the maximum on a wrap. With start 199990 and such a
            // size, the window reaches the end of the object and 10 bytes are available.
            u64 end = start + size < start ? ~0ull : start + size;
            u64 available = start < n ? std::min<u64>(end, n) - start : 0;
            u64 at = start;
            u32 value = 0;
            // Widths of 1 and 2 average 1.5, so a long window passes through more than one refill
            // within these reads.
            for (int k = 0; k < 12000; ++k) {
                u32 width = random() % 2 + 1;
                bool ok = input.ReadValue(&value, width);
                if (at >= start + available) {
                    // Once the available bytes are used up the next read has to fail, whichever
                    // width it asks for.
                    ASSERT_FALSE(ok) << step;
                    break;
                }
                ASSERT_TRUE(ok) << step;
                u32 expectedValue = flat[at];
                // The high byte is expected only if it exists; a lone last byte comes back
                // zero-extended.
                if (width == 2 && at + 1 < start + available) expectedValue |= static_cast<u32>(flat[at + 1]) << 8;
                ASSERT_EQ(value, expectedValue) << step << " at " << at;
                // A two-byte read of a lone last byte advances by one, so the position never
                // passes the end of the available bytes.
                at += std::min<u64>(width, start + available - at);
            }
            break;
        }
        }
    }
}

}  // namespace file_buffer_test
