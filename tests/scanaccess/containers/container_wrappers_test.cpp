// Wrapped engine archives walked through a container: the walk and rewind,
// the property and status maps, the members' state through their raw slots,
// members whose File a later move destroyed, read splitting, and the
// single-file wrapper over a gzip member.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/gzip/gzip_file.h"
#include "host/cache_host.h"
#include "host/objects/memory_archive.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_engine_context.h"
#include "scanaccess/containers/container_entry.h"
#include "scanaccess/cache/file_buffer.h"

namespace container_wrappers_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// The IScanObject slots of a member as the host calls them.
enum ScanSlot : unsigned {
    // These are positions in the object's method table and carry no type check, so they have to
    // follow the interface's order exactly. Positions 21 and 23 are left out, which is why the
    // values are written one by one instead of counted up.
    SLOT_HAS_PROPERTIES = 9,
    SLOT_GET_NAME = 10,
    SLOT_GET_SIZE = 11,
    SLOT_READ = 12,
    SLOT_OPEN_WRITE = 13,
    SLOT_CLOSE_WRITE = 14,
    SLOT_WRITE = 15,
    SLOT_SET_SIZE = 16,
    SLOT_RENAME = 17,
    SLOT_DELETE = 18,
    SLOT_COMMIT = 19,
    SLOT_GET_CONTAINER = 20,
    SLOT_GET_FILE_OBJECT = 22,
    SLOT_GET_MEMORY_IMAGE = 24,
};

// An archive of members behind a wrapper and a container opened on a parent.
struct ArchiveHost {
    // Comes first so that it is constructed before, and destroyed after, the other fields; the
    // objects behind the raw pointers are already let go in the destructor body by then.
    CacheHost cache;
    TestEngineContext context;
    // The wrapper is given the address of this spec, not a finished list, so a test can add
    // members and set flags after construction as long as it does so before Open. Writes made
    // through a member land in the data kept here.
    ArchiveSpec spec;
    ArchiveCounters counters;
    MemoryContainer* outer;
    MemoryScanObject* parent;
    MemoryWrapArchive* wrapper;
    WrapperTestContainer* container;

    // The parent's properties are set before anything is opened, because the inherited bit of the
    // container and its members depends on them.
    explicit ArchiveHost(u32 parentProperties = PROP_FILE) {
        outer = new MemoryContainer("disk");
        parent = new MemoryScanObject(PatternBytes(100), "outer.bin");
        parent->SetContainer(outer->Itf());
        parent->SetProperties(parentProperties);
        wrapper = new MemoryWrapArchive(nullptr, &spec, &counters);
        container = new WrapperTestContainer(wrapper);
    }
    // The container uses the wrapper without owning it, so the container is released first and the
    // wrapper deleted after it. The parent and its own container go last, since the opened
    // container was built on them.
    ~ArchiveHost() {
        container->Release();
        delete wrapper;
        parent->Release();
        outer->Release();
    }
    // The returned reference points into a vector, so the next Add may reallocate and leave it
    // dangling. Finish setting up one member before adding another, or go through spec.members
    // again.
    ArchiveMemberSpec& Add(const std::string& name, Bytes data) {
        spec.members.push_back(ArchiveMemberSpec());
        spec.members.back().name = name;
        spec.members.back().data = std::move(data);
        return spec.members.back();
    }
    bool Open() {
        // The parameter block lives only for the duration of this call; the optional inputs are
        // passed as null or 0.
        ContainerOpenParams params = {parent->Itf(), nullptr, context.Build(), nullptr, 0};
        return container->Itf()->OpenContainer(&params);
    }
    // The caller must Release the member it gets. Null stands for both the end of the walk and a
    // failure, so a test that has to tell them apart looks at the container's error record.
    IScanObject* Next() {
        IScanObject* member = nullptr;
        return container->Itf()->NextEntry(&member) ? member : nullptr;
    }
};

std::string NameOf(IScanObject* member) {
    const char* name = nullptr;
    // A refused call and a null name both become a marker text, since building a std::string from
    // a null pointer is undefined.
    if (!member->GetName(&name) || !name) return "<none>";
    return name;
}

// Asks for the whole reported size and then cuts the buffer to the count actually delivered, so a
// short read shows up as a shorter result. An empty result can mean an empty member, a refused
// read or a read that delivered nothing.
Bytes ReadAll(IScanObject* member) {
    u64 size = 0;
    member->GetSize(&size);
    Bytes out(static_cast<size_t>(size));
    u64 done = 0;
    if (!member->Read(0, out.data(), size, &done)) return Bytes();
    out.resize(static_cast<size_t>(done));
    return out;
}

}  // namespace

TEST(ContainerWrappers, WalkRewindWalk) {
    ArchiveHost host;
    host.Add("dir/a.txt", PatternBytes(100, 1));
    host.Add("b.bin", PatternBytes(5000, 2));
    host.Add("c", PatternBytes(0, 3));
    ASSERT_TRUE(host.Open());
    EXPECT_EQ(host.wrapper->Pattern(), "*.*");

    // A walk that starts without Rewind begins with Next on the fresh directory.
    for (int walk = 0; walk < 3; ++walk) {
        SCOPED_TRACE(walk);
        std::vector<std::string> names;
        for (IScanObject* member; (member = host.Next()) != nullptr;) {
            names.push_back(NameOf(member));
            // The name was pushed just before, so size minus one is the index of the current
            // member: after the first push it is 0.
            const ArchiveMemberSpec& spec = host.spec.members[names.size() - 1];
            EXPECT_EQ(ReadAll(member), spec.data);
            member->Release();
        }
        // The directory part is dropped from the name: "dir/a.txt" is yielded as "a.txt".
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin", "c"}));
        EXPECT_FALSE(host.container->Record().IsSet()) << "the end of a walk is no error";
        EXPECT_TRUE(host.container->Itf()->Rewind());
    }
    // Rewind is called three times but the directory's First runs only twice. It runs on the move
    // after a rewind, and the last rewind has no move after it, while the opening walk starts with
    // Next.
    EXPECT_EQ(host.counters.firsts, 2u);
    // Three members in three walks make nine files, so files are made anew in each walk and not
    // kept across a rewind.
    EXPECT_EQ(host.counters.filesMade, 9u);
    EXPECT_EQ(host.counters.filesDestroyed, 9u) << "every move destroys the previous file";
}

TEST(ContainerWrappers, FilePropertyMap) {
    struct Row {
        u32 kind, bit;
    } rows[] = {{12, 0x40},  {14, 0x4},     {11, 0x20},   {72, 0x100},  {73, 0x200},     {77, 0x400},
                {43, 0x800}, {255, 0x1000}, {24, 0x2000}, {25, 0x4000}, {13, 0x10000}, {70, 0x100000}};
    ArchiveHost host;
    // Members are added in row order, so the member from the n-th move belongs to row n. The loops
    // below rely on that.
    for (const Row& row : rows) host.Add("k" + std::to_string(row.kind), Bytes(3, 1)).kinds = {row.kind};
    // Kinds 20, 23 and 0 set none of the bits in the table, even when one member carries all
    // three.
    host.Add("none", Bytes(1, 0)).kinds = {20, 23, 0};
    ASSERT_TRUE(host.Open());
    for (const Row& row : rows) {
        IScanObject* member = host.Next();
        ASSERT_NE(member, nullptr);
        EXPECT_TRUE(member->HasProperties(PROP_FILE | row.bit)) << row.kind;
        // The mask is a demand that all its bits be set, so an empty mask is met by any member.
        // This is also why the bits that must be missing are asked for one at a time.
        EXPECT_TRUE(member->HasProperties(0));
        for (const Row& other : rows)
            if (other.bit != row.bit) {
                EXPECT_FALSE(member->HasProperties(other.bit)) << row.kind << "/" << other.kind;
            }
        member->Release();
    }
    IScanObject* plain = host.Next();
    ASSERT_NE(plain, nullptr);
    for (const Row& row : rows) {
        EXPECT_FALSE(plain->HasProperties(row.bit));
    }
    plain->Release();
}

// Covers how the member flags combine. Deleting through the file takes the place of plain
// deletion: with both flags set, PROP_DELETES_THROUGH_FILE shows and PROP_DELETABLE does not.
// PROP_INHERITED needs two things at once, the member's own flag and the bit on the parent; either
// one alone gives nothing.
TEST(ContainerWrappers, DeletionAndInheritanceBits) {
    struct Case {
        bool deletable, throughFile, inherits;
        u32 parentProperties;
        u32 present, absent;
    } cases[] = {
        {true, false, false, PROP_FILE, PROP_DELETABLE, PROP_DELETES_THROUGH_FILE | PROP_INHERITED},
        {true, true, false, PROP_FILE, PROP_DELETES_THROUGH_FILE, PROP_DELETABLE},
        {false, false, true, PROP_FILE | PROP_INHERITED, PROP_INHERITED, PROP_DELETABLE | PROP_DELETES_THROUGH_FILE},
        {false, false, true, PROP_FILE, 0, PROP_INHERITED},
        {false, false, false, PROP_FILE | PROP_INHERITED, 0, PROP_INHERITED},
    };
    for (const Case& c : cases) {
        ArchiveHost host(c.parentProperties);
        ArchiveMemberSpec& spec = host.Add("m", Bytes(10, 1));
        spec.deletable = c.deletable;
        spec.deletesThroughFile = c.throughFile;
        spec.inheritsFlag10 = c.inherits;
        ASSERT_TRUE(host.Open());
        IScanObject* member = host.Next();
        ASSERT_NE(member, nullptr);
        // Rows with nothing to expect have 0 here, which is met trivially; their weight lies in
        // the absent bits.
        EXPECT_TRUE(member->HasProperties(c.present));
        // The shift pushes the single bit out of the 32-bit value after the top position, which
        // makes it 0 and ends the loop.
        for (u32 bit = 1; bit; bit <<= 1)
            if (c.absent & bit) {
                EXPECT_FALSE(member->HasProperties(bit)) << std::hex << bit;
            }
        // The container takes the bit straight from its parent, whatever the member's flag says.
        EXPECT_EQ(host.container->Itf()->HasProperties(PROP_INHERITED), (c.parentProperties & PROP_INHERITED) != 0);
        member->Release();
    }
}

// Statuses 1, 2 and 3 make the open fail with an error on the container's record, while 0, 4 and 5
// let it open. Status 4 adds the bit 0x40 without any kinds, and status 5 with kinds 2 and 3 shows
// 0x20, 0x4 and 0x80 together.
TEST(ContainerWrappers, DirectoryStatusAndPropertyMaps) {
    struct Case {
        u32 status;
        std::vector<u32> kinds;
        bool opens;
        u32 code, detail;
        u32 properties;
    } cases[] = {
        {0, {}, true, 0, 0, PROP_CONTAINER},
        {1, {}, false, ERR_COMPONENT_FAILED, 0, 0},
        {2, {}, false, ERR_OPERATION_FAILED, 0x10001, 0},
        {3, {}, false, ERR_OUT_OF_MEMORY, 0, 0},
        {4, {}, true, 0, 0, PROP_CONTAINER | 0x40},
        {5, {2, 3}, true, 0, 0, PROP_CONTAINER | 0x20 | 0x4 | 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ArchiveHost host;
        host.spec.status = c.status;
        host.spec.kinds = c.kinds;
        // The type code is set to the same value for all rows and must come back unchanged from
        // GetTypeCode on those that open.
        host.spec.typeCode = 0x00524152;
        host.Add("m", Bytes(4, 1));
        EXPECT_EQ(host.Open(), c.opens);
        if (!c.opens) {
            EXPECT_TRUE(host.container->Record().IsSet());
            EXPECT_EQ(host.container->Record().code, c.code);
            // A detail of 0 in the table means that none is recorded. Presence is a separate flag
            // in the record, so the flag is compared first and the value only where one is
            // expected, here for status 2.
            EXPECT_EQ(host.container->Record().detailSet != 0, c.detail != 0);
            if (c.detail) {
                EXPECT_EQ(host.container->Record().detail, c.detail);
            }
            EXPECT_EQ(host.Next(), nullptr) << "a failed wrapper yields nothing";
            // After the failed open the wrapper itself must refuse too, not just the container in
            // front of it.
            EXPECT_FALSE(host.wrapper->Rewind());
            continue;
        }
        EXPECT_TRUE(host.container->Itf()->HasProperties(c.properties));
        EXPECT_FALSE(host.container->Itf()->HasProperties(~c.properties & 0xFF));
        EXPECT_EQ(host.container->Itf()->GetTypeCode(), 0x00524152u);
    }
    // The format hook fails: no memory.
    ArchiveHost host;
    // The failure has to be armed before Open, because the hook runs as part of opening.
    host.wrapper->FailCreate(true);
    EXPECT_FALSE(host.Open());
    EXPECT_EQ(host.container->Record().code, static_cast<u32>(ERR_OUT_OF_MEMORY));
}

// Runs the table for member files directly, without an archive. Several statuses share one result,
// for example 2, 6 and 8 all give ERR_READ_FAILED with detail 0x10002, while 0 and 9 leave the
// record untouched.
TEST(ContainerWrappers, FileStatusMap) {
    const StatusMapping* map = g_fileStatusMap;
    struct Case {
        u32 status, code, detail;
        bool set;
    } cases[] = {{0, 0, 0, false},
                 {1, ERR_NOT_INITIALISED, 0, true},
                 {3, ERR_NOT_INITIALISED, 0, true},
                 {2, ERR_READ_FAILED, 0x10002, true},
                 {6, ERR_READ_FAILED, 0x10002, true},
                 {8, ERR_READ_FAILED, 0x10002, true},
                 {4, ERR_OPERATION_FAILED, 0x10001, true},
                 {5, ERR_OUT_OF_MEMORY, 0, true},
                 {7, ERR_OUT_OF_MEMORY, 0, true},
                 {9, 0, 0, false}};
    for (const Case& c : cases) {
        // A fresh record for each row keeps an error from an earlier status from passing as the
        // result of this one.
        ErrorRecord record;
        ApplyStatusMap(map, 9, c.status, &record);
        EXPECT_EQ(record.IsSet(), c.set) << c.status;
        if (!c.set) continue;
        EXPECT_EQ(record.code, c.code) << c.status;
        EXPECT_EQ(record.detailSet != 0, c.detail != 0) << c.status;
        if (c.detail) {
            EXPECT_EQ(record.detail, c.detail);
        }
    }
}

// A member can carry an error and still be handed out. A refused rewind gives detail 0x10002 and
// also raises PROP_STREAM_FAILED; status 4 gives detail 0x10001 without that property; status 2
// leaves the member with no error at this point.
TEST(ContainerWrappers, StreamFailuresReachTheMember) {
    ArchiveHost host;
    host.Add("norewind", Bytes(10, 1)).refuseRewind = true;
    host.Add("status4", Bytes(10, 2)).status = 4;
    host.Add("status2", Bytes(10, 3)).status = 2;
    ASSERT_TRUE(host.Open());
    struct Expect {
        bool set;
        u32 code, detail;
        bool streamFailed;
    } expects[] = {{true, ERR_OPERATION_FAILED, 0x10002, true},
                   {true, ERR_OPERATION_FAILED, 0x10001, false},
                   {false, 0, 0, false}};
    for (const Expect& e : expects) {
        IScanObject* member = host.Next();
        ASSERT_NE(member, nullptr) << "a member whose stream failed is still yielded";
        RawErrorRecord* record = RawCall<RawErrorRecord*>(member, SLOT_GET_ERROR);
        EXPECT_EQ(record->set != 0, e.set);
        if (e.set) {
            EXPECT_EQ(record->code, e.code);
            EXPECT_EQ(record->detail, e.detail);
        }
        EXPECT_EQ(member->HasProperties(PROP_STREAM_FAILED), e.streamFailed);
        member->Release();
    }
}

// Calls go through slot numbers to check the answers and stored values at the binary interface.
// The four members differ in how they may be deleted, and the steps build on each other: the write
// and resize on the first member must come before it is marked deleted.
TEST(ContainerWrappers, MemberStateThroughRawSlots) {
    ArchiveHost host;
    ArchiveMemberSpec& a = host.Add("a.bin", PatternBytes(1000, 5));
    a.deletable = true;
    a.writable = true;
    host.Add("b.bin", PatternBytes(10, 6)).deletesThroughFile = true;
    host.Add("c.bin", PatternBytes(10, 7)).refuseDelete = true;
    host.spec.members.back().deletesThroughFile = true;
    host.Add("d.bin", PatternBytes(10, 8));
    ASSERT_TRUE(host.Open());

    IScanObject* m = host.Next();
    ASSERT_NE(m, nullptr);
    // Interfaces 0 and 2 only; a refusal stores null.
    void* out = &out;
    // The pointer starts out non-null, so finding null afterwards proves that the refusal stored
    // it.
    EXPECT_EQ(RawCall<u32>(m, SLOT_QUERY_INTERFACE, 5u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(RawCall<u32>(m, SLOT_QUERY_INTERFACE, 0u, &out), 0u);
    EXPECT_EQ(out, m);
    // The successful query added a reference, so this Release drops the count from 2 to 1 and the
    // member stays alive for the steps below.
    EXPECT_EQ(RawCall<u32>(m, SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<u32>(m, SLOT_GET_CLASS_ID), 42u) << "the producer's class";
    IContainer* producer = nullptr;
    EXPECT_EQ(RawCall<u8>(m, SLOT_GET_CONTAINER, &producer), 1);
    EXPECT_EQ(producer, host.container->Itf());

    // Write requires OpenWrite; delete is refused while open.
    u8 bytes[4] = {1, 2, 3, 4};
    u64 done = 99;
    // A slot number says nothing about parameter types, so the numbers and the buffer pointer are
    // cast to what the method takes; a plain 0 would be passed as an int. The count starts at 99
    // to show that a refused write stores 0.
    EXPECT_EQ(RawCall<u8>(m, SLOT_WRITE, u64(0), static_cast<const void*>(bytes), u64(4), &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(RawCall<u8>(m, SLOT_OPEN_WRITE), 1);
    EXPECT_EQ(RawCall<u8>(m, SLOT_DELETE), 0);
    EXPECT_EQ(RawCall<u8>(m, SLOT_RENAME, "x"), 0);
    EXPECT_EQ(RawCall<u8>(m, SLOT_WRITE, u64(10), static_cast<const void*>(bytes), u64(4), &done), 1);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(0, memcmp(host.spec.members[0].data.data() + 10, bytes, 4));
    // Engine files hold 32-bit sizes: 4 GiB + 16 is refused, not cut to 16.
    EXPECT_EQ(RawCall<u8>(m, SLOT_SET_SIZE, u64(0x100000010ull)), 0);
    EXPECT_EQ(host.spec.members[0].data.size(), 1000u);
    EXPECT_EQ(RawCall<u8>(m, SLOT_SET_SIZE, u64(500)), 1);
    // The member's file cache has to learn the new size as well, or it would go on answering with
    // 1000.
    EXPECT_EQ(m->GetFileCache()->ObjectSize(), 500u);
    EXPECT_EQ(RawCall<u8>(m, SLOT_CLOSE_WRITE), 1);
    EXPECT_EQ(RawCall<u8>(m, SLOT_COMMIT), 1);
    // Marked deleted: reads are empty, the size stays, changes are refused.
    EXPECT_EQ(RawCall<u8>(m, SLOT_DELETE), 1);
    u64 size = 0;
    EXPECT_EQ(RawCall<u8>(m, SLOT_GET_SIZE, &size), 1);
    EXPECT_EQ(size, 500u);
    u8 buffer[16];
    done = 99;
    // A read of a deleted member succeeds with a count of 0, so a caller must look at the count
    // and not just the answer.
    EXPECT_EQ(RawCall<u8>(m, SLOT_READ, u64(0), static_cast<void*>(buffer), u64(16), &done), 1);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(RawCall<u8>(m, SLOT_DELETE), 0);
    EXPECT_EQ(RawCall<u8>(m, SLOT_OPEN_WRITE), 0);
    EXPECT_EQ(host.counters.deletes, 0u) << "marking touches no file";
    m->Release();

    // The delete count is cumulative. The file of b.bin is deleted, making it 1. The file of c.bin
    // is asked and refuses, which still counts, making it 2, and sets no error. For d.bin, which
    // has no delete flag, no file is asked, so it stays 2 and the error is set.
    struct After {
        const char* name;
        u8 answer;
        u32 fileDeletes;
        bool errorSet;
    } afters[] = {{"b.bin", 1, 1, false}, {"c.bin", 0, 2, false}, {"d.bin", 0, 2, true}};
    for (const After& after : afters) {
        IScanObject* member = host.Next();
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(NameOf(member), after.name);
        EXPECT_EQ(RawCall<u8>(member, SLOT_DELETE), after.answer) << after.name;
        EXPECT_EQ(host.counters.deletes, after.fileDeletes) << after.name;
        RawErrorRecord* record = RawCall<RawErrorRecord*>(member, SLOT_GET_ERROR);
        EXPECT_EQ(record->set != 0, after.errorSet) << after.name;
        if (after.errorSet) {
            EXPECT_EQ(record->code, static_cast<u32>(ERR_OPERATION_FAILED));
        }
        member->Release();
    }
    // A count of 0 stays 0.
    EXPECT_EQ(host.counters.filesMade, 4u);
}

TEST(ContainerWrappers, MemberOfADestroyedFileReadsNothing) {
    ArchiveHost host;
    // The member is made writable and deletable through its file, so that the refusals below come
    // from the lost file and not from a missing ability.
    host.Add("a", PatternBytes(300, 1)).writable = true;
    host.spec.members[0].deletesThroughFile = true;
    host.Add("b", PatternBytes(300, 2));
    ASSERT_TRUE(host.Open());
    IScanObject* a = host.Next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ReadAll(a).size(), 300u);
    IScanObject* b = host.Next();  // destroys a's File
    ASSERT_NE(b, nullptr);
    u64 done = 7;
    u8 buffer[64];
    // The object itself is still valid because the test holds a reference; just the file behind it
    // is gone. Reading then counts as a success with no data, while the calls that would change
    // something are refused.
    EXPECT_TRUE(a->Read(0, buffer, sizeof(buffer), &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(a->Rename("z"));
    EXPECT_FALSE(a->Commit());
    EXPECT_FALSE(a->Delete());
    EXPECT_FALSE(a->OpenWrite());
    const void* image = nullptr;
    u32 length = 0;
    EXPECT_FALSE(a->GetMemoryImage(&image, &length));
    // The loss stays with the older member; the current one reads in full.
    EXPECT_EQ(ReadAll(b), host.spec.members[1].data);
    a->Release();
    b->Release();
}

// Requests up to 65535 bytes go to the engine in one read, larger ones in pieces of 32768. The
// choice is made once from the whole request: for 70000, after the first piece 37232 bytes are
// left, which would fit one read, yet they are split into 32768 and 4464.
TEST(ContainerWrappers, ReadSplitting) {
    struct Case {
        u64 count;
        std::vector<u32> reads;
    } cases[] = {
        {65535, {65535}},
        {65536, {32768, 32768}},
        {70000, {32768, 32768, 4464}},
        {98304, {32768, 32768, 32768}},
    };
    ArchiveHost host;
    host.Add("big", PatternBytes(200000, 9));
    ASSERT_TRUE(host.Open());
    IScanObject* member = host.Next();
    ASSERT_NE(member, nullptr);
    Bytes buffer(100000);
    for (const Case& c : cases) {
        // The sizes pile up in the shared counters, so they are cleared to leave just the reads of
        // this request.
        host.counters.readSizes.clear();
        u64 done = 0;
        // Starting at 1000, the longest request ends at 99304, well inside the 200000 bytes, so
        // the split is not affected by the end of the data.
        ASSERT_TRUE(member->Read(1000, buffer.data(), c.count, &done));
        EXPECT_EQ(done, c.count);
        EXPECT_EQ(host.counters.readSizes, c.reads) << c.count;
        EXPECT_EQ(0, memcmp(buffer.data(), host.spec.members[0].data.data() + 1000, c.count));
    }
    EXPECT_LE(host.counters.largestRead, 65535u);
    member->Release();
}

TEST(ContainerWrappers, MemoryImageAndFileObject) {
    for (bool realFile : {true, false}) {
        ArchiveHost host;
        host.spec.realFile = realFile;
        ArchiveMemberSpec& named = host.Add("named", PatternBytes(50, 1));
        // The stored name is bytes held in memory as well, and the test makes sure they are not
        // handed out as the member's content.
        named.nameBytes = {'n', 'a', 'm', 'e', 'd', 0};
        ArchiveMemberSpec& held = host.Add("held", PatternBytes(60, 2));
        held.imageInMemory = true;
        ASSERT_TRUE(host.Open());
        IScanObject* first = host.Next();
        ASSERT_NE(first, nullptr);
        const void* data = nullptr;
        u32 length = 0;
        EXPECT_EQ(RawCall<u8>(first, SLOT_GET_MEMORY_IMAGE, &data, &length), 0) << "the stored name is no content";
        IScanObject* fileObject = nullptr;
        EXPECT_TRUE(first->GetFileObject(&fileObject));
        // A real file is its own file object, while a member that is not one points to the parent.
        // The root and parent answers below are the same in both cases.
        EXPECT_EQ(fileObject, realFile ? first : host.parent->Itf());
        IScanObject* root = nullptr;
        EXPECT_TRUE(first->GetRootObject(&root));
        EXPECT_EQ(root, host.parent->Itf());
        IScanObject* parent = nullptr;
        EXPECT_TRUE(first->GetParent(&parent));
        EXPECT_EQ(parent, host.parent->Itf());
        first->Release();
        IScanObject* second = host.Next();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(RawCall<u8>(second, SLOT_GET_MEMORY_IMAGE, &data, &length), 1);
        ASSERT_EQ(length, 60u);
        // The image is compared while the member is still held, since the pointer is not a copy
        // owned by the test.
        EXPECT_EQ(0, memcmp(data, host.spec.members[1].data.data(), 60));
        second->Release();
    }
}

namespace {

// A single-file wrapper whose file is the gzip member of the whole parent.
class GzipSingleFile : public WrapSingleFile {
public:
    GzipSingleFile() : WrapSingleFile(nullptr) {}
    // The range runs from offset 0 over the whole buffer, with the size narrowed to the 32 bits
    // the file class takes. The new object is not kept here, so it passes to the caller.
    CompressedFile* CreateFileObject(FileBuffer* buffer, EngineContext* context) override {
        return new GZIPFile(buffer, context, 0, static_cast<u32>(buffer->size));
    }
};

// A stored gzip member holding "hello".
Bytes HelloMember() {
    // Gzip surrounds its data with lengths and a checksum, so changing the text means changing the
    // bytes around it too.
    return Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1, 5, 0, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o',
                 0x86, 0xA6, 0x10, 0x36, 5, 0, 0, 0};
}

}  // namespace

// Unlike the archive walk, which can start on a fresh directory, the single file is yielded only
// after a Rewind, and once for each. A second move in the same walk finds nothing.
TEST(ContainerWrappers, SingleFileYieldsOncePerRewind) {
    CacheHost cache;
    TestEngineContext context;
    MemoryContainer* outer = new MemoryContainer("disk");
    MemoryScanObject* parent = new MemoryScanObject(HelloMember(), "greeting.txt.gz");
    parent->SetContainer(outer->Itf());
    GzipSingleFile* wrapper = new GzipSingleFile();
    WrapperTestContainer* container = new WrapperTestContainer(wrapper);
    ContainerOpenParams params = {parent->Itf(), nullptr, context.Build(), nullptr, 0};
    ASSERT_TRUE(container->Itf()->OpenContainer(&params));
    EXPECT_EQ(container->Itf()->GetTypeCode(), TYPE_CODE_GZIP);
    EXPECT_TRUE(container->Itf()->HasProperties(PROP_CONTAINER));
    IScanObject* member = nullptr;
    EXPECT_FALSE(container->Itf()->NextEntry(&member)) << "nothing before the first rewind";
    for (int walk = 0; walk < 2; ++walk) {
        EXPECT_TRUE(container->Itf()->Rewind());
        ASSERT_TRUE(container->Itf()->NextEntry(&member));
        // The name is the parent's without its ".gz" ending.
        EXPECT_EQ(NameOf(member), "greeting.txt");
        EXPECT_EQ(ReadAll(member), (Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_TRUE(member->HasProperties(PROP_DELETABLE)) << "always for the single file";
        EXPECT_TRUE(member->HasProperties(PROP_FILE));
        IScanObject* fileObject = nullptr;
        EXPECT_TRUE(member->GetFileObject(&fileObject));
        EXPECT_EQ(fileObject, parent->Itf()) << "a single file's member is no file of its own";
        IScanObject* second = nullptr;
        EXPECT_FALSE(container->Itf()->NextEntry(&second));
        member->Release();
    }
    container->Release();
    delete wrapper;
    parent->Release();
    outer->Release();
}

}  // namespace container_wrappers_test
