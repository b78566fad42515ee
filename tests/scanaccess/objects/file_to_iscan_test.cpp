// The engine-file adapter: its own IScanObject and IContainer tables, read
// splitting, 64-bit offsets that engine files cannot address, refused seeks,
// names and the container face, and an adapter without a file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/memory_archive.h"
#include "host/raw_call.h"
#include "scanaccess/objects/file_to_iscan.h"

namespace file_to_iscan_test {

using namespace testhost;

namespace {

// Drives the adapter that presents an engine file through the scanned-object interface, backed by
// an in-memory archive file whose content, name and refusals come from a spec. Requests go in
// through the interface, and the tests then check the returned counts, the spec's bytes and the
// read sizes the file recorded. The file works from pointers to the spec and counters, so a test
// can change the spec between calls and see the same adapter answer differently. The last test
// gives the adapter no file and expects refusals.
typedef std::vector<u8> Bytes;

// The file points into spec and counters, so both must outlive it: the destructor body deletes the
// adapter before the members go.
struct AdapterHost {
    CacheHost cache;
    ArchiveMemberSpec spec;
    ArchiveCounters counters;
    MemoryArchiveFile* file;
    CFileToIScan* adapter;

    explicit AdapterHost(size_t size, const char* name = "dir/sub/name.txt") {
        spec.name = name;
        spec.data = PatternBytes(size, 4);
        spec.writable = true;
        file = new MemoryArchiveFile(&spec, &counters);
        adapter = new CFileToIScan(file, true);
    }
    ~AdapterHost() { delete adapter; }
};

}  // namespace

TEST(FileToIScan, ReadSplittingAndWideOffsets) {
    AdapterHost host(300000);
    IScanObject* scan = host.adapter;
    // A count of 65535 goes down as one read, while 65536 and more are cut into 32768-byte pieces
    // plus a remainder: 70000 = 2 * 32768 + 4464. 98304 is exactly three pieces, with no empty
    // read after them. At 299990 the file is still asked for 100 bytes, because the count is not
    // cut to the file's end, and it delivers the 10 that remain.
    struct Case {
        u64 offset, count, done;
        std::vector<u32> reads;
    } cases[] = {
        {0, 65535, 65535, {65535}},
        {10, 65536, 65536, {32768, 32768}},
        {20, 70000, 70000, {32768, 32768, 4464}},
        {30, 98304, 98304, {32768, 32768, 32768}},
        {299990, 100, 10, {100}},
        // Engine files address 4 GiB: nothing lies at or beyond it.
        {0x100000000ull + 10, 100, 0, {}},
        {0xFFFFFFFFull, 100, 0, {1}},  // the count is clipped at 4 GiB
    };
    Bytes buffer(100000);
    for (const Case& c : cases) {
        host.counters.readSizes.clear();
        // Starts non-zero so that a count left unwritten shows up in the cases that expect 0.
        u64 done = 99;
        ASSERT_TRUE(scan->Read(c.offset, buffer.data(), c.count, &done));
        EXPECT_EQ(done, c.done) << c.offset;
        EXPECT_EQ(host.counters.readSizes, c.reads) << c.offset;
        // The wide offsets lie outside the spec's data, so no source pointer may be formed for
        // them.
        if (c.done) {
            EXPECT_EQ(0, memcmp(buffer.data(), host.spec.data.data() + c.offset, c.done));
        }
    }
    // A refused seek reads nothing rather than at the previous position.
    host.spec.refuseSeek = true;
    u64 done = 99;
    // With the seek refused the read still succeeds, with nothing done, whereas the write below
    // reports failure.
    EXPECT_TRUE(scan->Read(5, buffer.data(), 10, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(scan->Write(5, buffer.data(), 10, &done));
    host.spec.refuseSeek = false;
    // Writes at or past 4 GiB and sizes above it are refused.
    EXPECT_FALSE(scan->Write(0x100000000ull, buffer.data(), 10, &done));
    EXPECT_EQ(done, 0u);
    // Cut to 32 bits this size would be 16; the unchanged 300000 below shows that the file was not
    // shortened to that.
    EXPECT_FALSE(scan->SetSize(0x100000010ull));
    EXPECT_EQ(host.spec.data.size(), 300000u);
    EXPECT_TRUE(scan->Write(299995, buffer.data(), 10, &done));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(host.spec.data.size(), 300005u);
}

TEST(FileToIScan, OwnTablesThroughRawSlots) {
    AdapterHost host(1000);
    // The cast to the interface comes before the one to void*, because a raw call takes its table
    // from the exact address it is given.
    void* scan = static_cast<IScanObject*>(host.adapter);
    // Pointing out at itself makes it non-null, so the null seen after the refused query must have
    // been written by the callee.
    void* out = &out;
    EXPECT_EQ(RawCall<u32>(scan, SLOT_QUERY_INTERFACE, 2u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RawCall<u32>(scan, SLOT_GET_CLASS_ID), 0xFFFFFFFFu);
    // The adapter does not count references: both slots answer 0, and the calls after this Release
    // still need a live object.
    EXPECT_EQ(RawCall<u32>(scan, SLOT_ADD_REF), 0u);
    EXPECT_EQ(RawCall<u32>(scan, SLOT_RELEASE), 0u);
    u64 size = 0;
    EXPECT_EQ(RawCall<u8>(scan, 11, &size), 1);
    EXPECT_EQ(size, 1000u);
    const char* name = nullptr;
    EXPECT_EQ(RawCall<u8>(scan, 10, &name), 1);
    EXPECT_STREQ(name, "name.txt");
    EXPECT_EQ(RawCall<u8>(scan, 9, 0u), 1);
    EXPECT_EQ(RawCall<u8>(scan, 9, u32(PROP_FILE)), 1);
    EXPECT_EQ(RawCall<u8>(scan, 9, u32(PROP_CONTAINER)), 0);

    IContainer* container = nullptr;
    ASSERT_EQ(RawCall<u8>(scan, 20, &container), 1);
    void* face = container;
    EXPECT_EQ(RawCall<u32>(face, SLOT_QUERY_INTERFACE, 3u, &out), 3u);
    EXPECT_EQ(RawCall<u32>(face, SLOT_GET_CLASS_ID), 0xFFFFFFFFu);
    EXPECT_EQ(RawCall<u32>(face, SLOT_RELEASE), 0u);
    const char* containerName = nullptr;
    EXPECT_EQ(RawCall<u8>(face, 11, &containerName), 1);
    EXPECT_STREQ(containerName, "archive.bin/dir/sub") << "the directory of the file's path";
    EXPECT_EQ(RawCall<u8>(face, 8), 0);
    // A non-null marker that must not be dereferenced; it shows that the refused call clears its
    // output.
    IScanObject* entry = reinterpret_cast<IScanObject*>(&out);
    EXPECT_EQ(RawCall<u8>(face, 9, &entry), 0);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(RawCall<u32>(face, 16), 0x3F3F3F3Fu);

    // No parent directory and no source buffer: no parent, root or file object.
    IScanObject* other = nullptr;
    EXPECT_FALSE(host.adapter->GetParent(&other));
    EXPECT_FALSE(host.adapter->GetRootObject(&other));
    EXPECT_FALSE(host.adapter->GetFileObject(&other));
    // The existing file sees this change through its spec pointer, and the same call that failed
    // above now answers the adapter itself, not a new object.
    host.spec.kinds = {23};
    EXPECT_TRUE(host.adapter->GetFileObject(&other));
    EXPECT_EQ(other, static_cast<IScanObject*>(host.adapter));
}

TEST(FileToIScan, CacheMemoryImageAndNameBlock) {
    AdapterHost host(20000);
    host.spec.nameBytes = {'x', 0};
    MemoryArchiveFile* named = new MemoryArchiveFile(&host.spec, &host.counters);
    CFileToIScan adapter(named, true);
    const void* data = nullptr;
    u32 length = 0;
    EXPECT_FALSE(adapter.GetMemoryImage(&data, &length)) << "the stored name is no content";
    host.spec.imageInMemory = true;
    // A second file over the same spec, now with its image in memory. The local adapters are
    // destroyed before the host whose spec their files use.
    MemoryArchiveFile* held = new MemoryArchiveFile(&host.spec, &host.counters);
    CFileToIScan heldAdapter(held, true);
    ASSERT_TRUE(heldAdapter.GetMemoryImage(&data, &length));
    EXPECT_EQ(length, 20000u);
    CFileCache* cache = heldAdapter.GetFileCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->PageSize(), 8192u);
    Bytes out(20000);
    u64 got = 0;
    // One request spans three 8192-byte pages: two full ones, 16384 bytes, and 3616 bytes of the
    // third.
    ASSERT_TRUE(cache->Read(0, out.data(), out.size(), &got));
    EXPECT_EQ(got, 20000u);
    EXPECT_EQ(out, host.spec.data);
    EXPECT_EQ(heldAdapter.GetFileCache(), cache);
}

TEST(FileToIScan, WithoutAFileEverythingAnswersFalse) {
    CFileToIScan adapter(nullptr, false);
    u64 value = 0;
    u8 byte = 0;
    const char* name = nullptr;
    IContainer* container = nullptr;
    IScanObject* object = nullptr;
    EXPECT_EQ(adapter.GetFileCache(), nullptr);
    EXPECT_FALSE(adapter.HasProperties(0));
    EXPECT_FALSE(adapter.GetName(&name));
    EXPECT_FALSE(adapter.GetSize(&value));
    EXPECT_FALSE(adapter.Read(0, &byte, 1, &value));
    EXPECT_FALSE(adapter.Write(0, &byte, 1, &value));
    EXPECT_FALSE(adapter.OpenWrite());
    EXPECT_FALSE(adapter.CloseWrite());
    EXPECT_FALSE(adapter.SetSize(1));
    EXPECT_FALSE(adapter.Rename("x"));
    EXPECT_FALSE(adapter.Delete());
    EXPECT_FALSE(adapter.Commit());
    EXPECT_FALSE(adapter.GetContainer(&container));
    EXPECT_FALSE(adapter.GetRootObject(&object));
    EXPECT_FALSE(adapter.GetParent(&object));
    EXPECT_FALSE(adapter.GetFileObject(&object));
    // The container face can be reached directly even though GetContainer refuses; its name fails,
    // but its type code needs no file.
    EXPECT_FALSE(adapter.ContainerFace()->GetName(&name));
    EXPECT_EQ(adapter.ContainerFace()->GetTypeCode(), 0x3F3F3F3Fu);
}

}  // namespace file_to_iscan_test
