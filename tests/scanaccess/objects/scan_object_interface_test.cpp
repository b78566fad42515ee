// The two interfaces as a host calls them: raw slots through the nested
// objects, counting and error records forwarded to the outer objects.
#include <gtest/gtest.h>

#include <memory>

#include "host/cache_host.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"

namespace scan_object_interface_test {

using namespace testhost;

namespace {

// Calls the scanned-object and container interfaces by slot number, as a host without the class
// declarations would, and checks the effects on the in-memory objects behind them. The enums give
// the interface slots and Flag makes the calls that answer yes or no. Counting and error calls
// made on an interface act on the outer object, so a count or record seen through one must agree
// with the other. The outer classes have tables of their own with different numbering, tested
// separately. Links between objects are partly uncounted, which fixes the order of the closing
// releases.
enum ScanObjectSlot : unsigned {
    SO_GET_FILE_CACHE = 8,
    SO_HAS_PROPERTIES,
    SO_GET_NAME,
    SO_GET_SIZE,
    SO_READ,
    SO_OPEN_WRITE,
    SO_CLOSE_WRITE,
    SO_WRITE,
    SO_SET_SIZE,
    SO_RENAME,
    SO_DELETE,
    SO_COMMIT,
    SO_GET_CONTAINER,
    SO_GET_ROOT,
    SO_GET_FILE_OBJECT,
    SO_GET_PARENT,
    SO_GET_MEMORY_IMAGE,
};

// The numbers run on from 8, so the order here is the order of the table; an entry inserted in the
// middle would shift the ones after it onto wrong slots.
enum ContainerSlot : unsigned {
    C_REWIND = 8,
    C_NEXT_ENTRY,
    C_OPEN_ENTRY,
    C_GET_NAME,
    C_HAS_PROPERTIES,
    C_CLOSE,
    C_OPEN_DIRECTORY,
    C_OPEN_CONTAINER,
    C_GET_TYPE_CODE,
};

// A 64-bit offset or count as the host passes it: two words, low word first,
// in the product's calling convention; one word in the development build.
#if defined(SCANCORE_HOST_LAYOUT)
#define WIDE(low, high) low, high
#else
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// WIDE(5u, 1u) gives 0x100000005. The other form expands to two arguments, so the macro fits only
// inside an argument list.
#define WIDE(low, high) (static_cast<uint64_t>(high) << 32 | (low))
#endif

// A flag answer as the host reads it: the low byte of the result register.
template <typename... Args>
uint8_t Flag(void* object, unsigned slot, Args... args) {
    // The call is made as returning a full word and then cut down, because the callee need not set
    // the upper bits for a flag.
    return static_cast<uint8_t>(RawCall<uint32_t>(object, slot, args...) & 0xFF);
}

}  // namespace

TEST(ScanObjectInterface, RawSlotsReachEveryOperation) {
    CacheHost host;
    MemoryScanObject* parent = new MemoryScanObject(PatternBytes(100), "outer.zip");
    MemoryContainer* container = new MemoryContainer("dir");
    MemoryScanObject* object = new MemoryScanObject({'a', 'b', 'c', 'd'}, "inner.txt");
    object->SetParent(parent->Itf());
    object->SetContainer(container->Itf());
    object->SetProperties(PROP_FILE | 0x40000);
    void* itf = object->Itf();

    // An empty mask asks for nothing and passes; 0x2 below was not set and fails.
    EXPECT_EQ(Flag(itf, SO_HAS_PROPERTIES, 0u), 1);
    EXPECT_EQ(Flag(itf, SO_HAS_PROPERTIES, 0x40001u), 1);
    EXPECT_EQ(Flag(itf, SO_HAS_PROPERTIES, 0x2u), 0);

    const char* name = nullptr;
    EXPECT_EQ(Flag(itf, SO_GET_NAME, &name), 1);
    EXPECT_STREQ(name, "inner.txt");

    uint64_t size = 0;
    EXPECT_EQ(Flag(itf, SO_GET_SIZE, &size), 1);
    EXPECT_EQ(size, 4u);

    // Offsets and counts travel as two words, low word first.
    char buffer[8] = {};
    uint64_t done = 99;
    // Offset 1 of a four-byte object leaves three bytes, so a request for 8 succeeds with done =
    // 3.
    EXPECT_EQ(Flag(itf, SO_READ, WIDE(1u, 0u), static_cast<void*>(buffer), WIDE(8u, 0u), &done), 1);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(buffer, 3), "bcd");
    // A high word of 1 puts the offset at 4 GiB. Were that word lost, the read would start at 0
    // and return data.
    EXPECT_EQ(Flag(itf, SO_READ, WIDE(0u, 1u), static_cast<void*>(buffer), WIDE(8u, 0u), &done), 1);
    EXPECT_EQ(done, 0u) << "a read past the end is no failure";

    EXPECT_EQ(Flag(itf, SO_WRITE, WIDE(0u, 0u), static_cast<const void*>("x"), WIDE(1u, 0u), &done), 0)
        << "writing needs OpenWrite";
    EXPECT_EQ(Flag(itf, SO_OPEN_WRITE), 1);
    // Writing two bytes at 6 is beyond the four-byte end; the object grows over the gap to 6 + 2 =
    // 8.
    EXPECT_EQ(Flag(itf, SO_WRITE, WIDE(6u, 0u), static_cast<const void*>("xy"), WIDE(2u, 0u), &done), 1);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(object->Content().size(), 8u);
    EXPECT_EQ(Flag(itf, SO_SET_SIZE, WIDE(5u, 0u)), 1);
    EXPECT_EQ(object->Content().size(), 5u);
    EXPECT_EQ(Flag(itf, SO_CLOSE_WRITE), 1);
    EXPECT_EQ(Flag(itf, SO_RENAME, "renamed"), 1);
    EXPECT_EQ(Flag(itf, SO_GET_NAME, &name), 1);
    EXPECT_STREQ(name, "renamed");
    EXPECT_EQ(Flag(itf, SO_COMMIT), 1);
    EXPECT_EQ(object->Commits(), 1u);
    // Deletion marks the object but does not end it: the navigation and image calls below still
    // work on it.
    EXPECT_EQ(Flag(itf, SO_DELETE), 1);
    EXPECT_TRUE(object->IsDeleted());

    IContainer* owner = nullptr;
    EXPECT_EQ(Flag(itf, SO_GET_CONTAINER, &owner), 1);
    EXPECT_EQ(owner, container->Itf());
    IScanObject* link = nullptr;
    EXPECT_EQ(Flag(itf, SO_GET_PARENT, &link), 1);
    EXPECT_EQ(link, parent->Itf());
    // The parent has no parent itself, so it is also the root.
    EXPECT_EQ(Flag(itf, SO_GET_ROOT, &link), 1);
    EXPECT_EQ(link, parent->Itf());
    // Once it no longer counts as a file, the object answers its parent as the file object.
    object->SetIsFile(false);
    EXPECT_EQ(Flag(itf, SO_GET_FILE_OBJECT, &link), 1);
    EXPECT_EQ(link, parent->Itf());
    EXPECT_EQ(Flag(parent->Itf(), SO_GET_PARENT, &link), 0) << "false at the top";

    const void* image = nullptr;
    uint32_t imageSize = 0;
    EXPECT_EQ(Flag(itf, SO_GET_MEMORY_IMAGE, &image, &imageSize), 1);
    EXPECT_EQ(image, object->Content().data());
    EXPECT_EQ(imageSize, 5u);

    // This slot returns a pointer, so it goes through RawCall; Flag would keep just one byte of
    // it.
    void* cache = RawCall<void*>(itf, SO_GET_FILE_CACHE);
    EXPECT_EQ(cache, object->EmbeddedCache());

    // Navigation answers carry no reference.
    EXPECT_EQ(parent->RefCount(), 1u);
    // The setters and the navigation calls left both counts at 1, so the object is released first
    // and the things it points to afterwards.
    EXPECT_EQ(container->RefCount(), 1u);
    object->Release();
    container->Release();
    parent->Release();
}

TEST(ScanObjectInterface, OffsetAboveFourGiBReachesTheObjectWhole) {
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(16));
    uint64_t seenOffset = 0, seenCount = 0;
    // The hook records what arrives at the object, so a lost or swapped word shows even though the
    // read returns nothing.
    object->SetReadHook([&](uint64_t offset, uint64_t count) {
        seenOffset = offset;
        seenCount = count;
    });
    char buffer[4];
    uint64_t done = 1;
    // The count is far larger than the four-byte buffer. That does no harm because the offset lies
    // past the 16 bytes of content and nothing is copied.
    EXPECT_EQ(Flag(object->Itf(), SO_READ, WIDE(5u, 1u), static_cast<void*>(buffer), WIDE(4u, 2u), &done), 1);
    EXPECT_EQ(seenOffset, 0x100000005ull);
    EXPECT_EQ(seenCount, 0x200000004ull);
    EXPECT_EQ(done, 0u);
    object->Release();
}

TEST(ScanObjectInterface, NestedObjectSharesTheOuterCountAndRecord) {
    MemoryScanObject* object = new MemoryScanObject();
    void* itf = object->Itf();
    // The face directly follows the outer table pointer.
    EXPECT_EQ(reinterpret_cast<char*>(itf) - reinterpret_cast<char*>(static_cast<CScanObjectBase*>(object)),
              static_cast<std::ptrdiff_t>(sizeof(void*)));

    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_ADD_REF), 2u);
    EXPECT_EQ(object->RefCount(), 2u);
    void* out = nullptr;
    // A successful query adds a reference, taking the count from 2 to 3; the caller owes a Release
    // for it.
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_QUERY_INTERFACE, 2u, &out), 0u);
    EXPECT_EQ(out, itf);
    EXPECT_EQ(object->RefCount(), 3u);
    out = &out;
    // A refused query clears the output and adds no reference, which the Release answering 2
    // further down confirms.
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_QUERY_INTERFACE, 3u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_GET_CLASS_ID), 0u) << "a bare scanned object answers 0";
    object->SetClassId(106);
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_GET_CLASS_ID), 106u);

    RawErrorRecord* record = RawCall<RawErrorRecord*>(itf, SLOT_GET_ERROR);
    EXPECT_EQ(static_cast<void*>(record), static_cast<void*>(&object->Record()));
    EXPECT_EQ(record->code, 10u);
    object->Record().SetErrorDetail(ERR_READ_FAILED, 0x10002);
    // Clearing returns the same record with its two flags down. Code 15 stays readable, so a
    // caller must look at set before trusting code.
    EXPECT_EQ(RawCall<RawErrorRecord*>(itf, SLOT_CLEAR_ERROR), record);
    EXPECT_EQ(record->set, 0);
    EXPECT_EQ(record->detailSet, 0);
    EXPECT_EQ(record->code, 15u) << "clearing keeps code and detail";

    // Three releases match the creation, the AddRef and the query. The last one destroys the
    // object, so itf and record are dead after it.
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_RELEASE), 2u);
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_RELEASE), 0u);  // deleted; ASan checks the rest
}

TEST(ScanObjectInterface, OuterTableOrder) {
    MemoryScanObject* object = new MemoryScanObject({1, 2, 3});
    void* outer = static_cast<CScanObjectBase*>(object);
    void* out = nullptr;
    // The query raises the count to 2, AddRef makes it 3 and Release brings it back to 2, hence
    // the two releases at the end.
    EXPECT_EQ(RawCall<uint32_t>(outer, 0, 2u, &out), 0u);  // QueryInterface
    EXPECT_EQ(RawCall<uint32_t>(outer, 2), 3u);             // AddRef
    EXPECT_EQ(RawCall<uint32_t>(outer, 3), 2u);             // Release
    EXPECT_EQ(RawCall<ErrorRecord*>(outer, 4), &object->Record());
    uint64_t size = 0;
    // The outer table has its own numbering: GetSize is 9 here and 11 on the interface,
    // GetMemoryImage 22 against 24.
    EXPECT_EQ(RawCall<uint32_t>(outer, 9, &size) & 0xFF, 1u);  // GetSize
    EXPECT_EQ(size, 3u);
    const void* image = nullptr;
    uint32_t imageSize = 0;
    EXPECT_EQ(RawCall<uint32_t>(outer, 22, &image, &imageSize) & 0xFF, 1u);  // GetMemoryImage
    EXPECT_EQ(RawCall<uint32_t>(outer, 25), 0u);                               // GetOwnerClassId
    object->Release();
    object->Release();
}

TEST(ContainerInterface, RawSlotsAndForwarding) {
    CacheHost host;
    MemoryScanObject* grand = new MemoryScanObject({}, "a.zip");
    MemoryContainer* outerArchive = new MemoryContainer("a.zip/b.rar");
    MemoryScanObject* parent = new MemoryScanObject(PatternBytes(10), "c.exe");
    parent->SetContainer(outerArchive->Itf());
    parent->SetParent(grand->Itf());

    MemoryContainer* container = new MemoryContainer();
    container->AddMember("one", {1, 2, 3});
    container->AddMember("two", {4, 5});
    container->SetTypeCode(0x4E534953);
    void* itf = container->Itf();
    // The face follows the outer table pointer and the record pointer.
    EXPECT_EQ(reinterpret_cast<char*>(itf) - reinterpret_cast<char*>(static_cast<CContainerObject*>(container)),
              static_cast<std::ptrdiff_t>(2 * sizeof(void*)));

    // The final 1 asks for small caches; it reaches the members, whose page size is checked as 512
    // below.
    ContainerOpenParams params = {parent->Itf(), nullptr, nullptr, nullptr, 1};
    EXPECT_EQ(Flag(itf, C_OPEN_CONTAINER, &params), 1);
    EXPECT_EQ(parent->RefCount(), 2u) << "the container keeps its parent counted";
    const char* name = nullptr;
    EXPECT_EQ(Flag(itf, C_GET_NAME, &name), 1);
    // The name joins the name of the parent's container, "a.zip/b.rar", with the parent's own
    // name, "c.exe". The grandparent contributes nothing directly.
    EXPECT_STREQ(name, "a.zip/b.rar/c.exe");
    EXPECT_EQ(Flag(itf, C_HAS_PROPERTIES, 0u), 1);
    EXPECT_EQ(Flag(itf, C_HAS_PROPERTIES, 2u), 1);
    EXPECT_EQ(RawCall<uint32_t>(itf, C_GET_TYPE_CODE), 0x4E534953u);

    IScanObject* member = nullptr;
    EXPECT_EQ(Flag(itf, C_NEXT_ENTRY, &member), 1);
    ASSERT_NE(member, nullptr);
    IScanObject* link = nullptr;
    EXPECT_TRUE(member->GetParent(&link));
    EXPECT_EQ(link, parent->Itf());
    EXPECT_EQ(member->GetFileCache()->PageSize(), 512u) << "members of a small-cache open";
    // Members are handed out with a reference that the caller must release, unlike the parent link
    // just read.
    member->Release();
    EXPECT_EQ(Flag(itf, C_NEXT_ENTRY, &member), 1);
    member->Release();
    // A non-null marker, so the null after the last entry must have been written by the call.
    member = reinterpret_cast<IScanObject*>(&member);
    EXPECT_EQ(Flag(itf, C_NEXT_ENTRY, &member), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(Flag(itf, C_REWIND), 1);
    EXPECT_EQ(Flag(itf, C_NEXT_ENTRY, &member), 1);
    member->Release();

    RawErrorRecord* record = RawCall<RawErrorRecord*>(itf, SLOT_GET_ERROR);
    EXPECT_EQ(static_cast<void*>(record), static_cast<void*>(&container->Record()));
    // A null output pointer is refused and recorded as code 13 rather than written through.
    EXPECT_EQ(Flag(itf, C_NEXT_ENTRY, static_cast<IScanObject**>(nullptr)), 0);
    EXPECT_EQ(record->set, 1);
    EXPECT_EQ(record->code, 13u);
    DirectoryOpenParams dir = {"/tmp", "QV*", 0};
    EXPECT_EQ(Flag(itf, C_OPEN_DIRECTORY, &dir), 0);
    // The refused directory open replaces the earlier code 13 in the same record.
    EXPECT_EQ(record->code, 11u);
    EXPECT_EQ(RawCall<RawErrorRecord*>(itf, SLOT_CLEAR_ERROR), record);
    EXPECT_EQ(record->set, 0);

    // Opening by name does not depend on the enumeration, which stands after "one" at this point.
    EXPECT_EQ(Flag(itf, C_OPEN_ENTRY, "two", 0u, &member), 1);
    member->Release();
    EXPECT_EQ(Flag(itf, C_CLOSE), 1);
    EXPECT_TRUE(container->IsClosed());

    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_ADD_REF), 2u);
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_RELEASE), 1u);
    // The count reaches 0 and the container is destroyed, so itf and record must not be used from
    // here on.
    EXPECT_EQ(RawCall<uint32_t>(itf, SLOT_RELEASE), 0u);
    EXPECT_EQ(parent->RefCount(), 1u) << "the parent is released with the container";
    // The parent points to outerArchive and grand without counting them, so it goes first.
    parent->Release();
    outerArchive->Release();
    grand->Release();
}

TEST(ContainerInterface, OuterTableOrder) {
    CacheHost host;
    MemoryContainer* container = new MemoryContainer("x");
    void* outer = static_cast<CContainerObject*>(container);
    // In this table Release is slot 4 and AddRef slot 5, the reverse of the scanned object's
    // order. AddRef has to be called first, since a Release at count 1 would destroy the
    // container.
    EXPECT_EQ(RawCall<uint32_t>(outer, 5), 2u);  // AddRef
    EXPECT_EQ(RawCall<uint32_t>(outer, 4), 1u);  // Release
    const char* name = nullptr;
    // As with the scanned object, the numbers sit two below those of the interface: GetName is 9
    // against 11, GetTypeCode 14 against 16.
    EXPECT_EQ(RawCall<uint32_t>(outer, 9, &name) & 0xFF, 1u);  // GetName
    EXPECT_STREQ(name, "x");
    EXPECT_EQ(RawCall<uint32_t>(outer, 14), TYPE_CODE_UNKNOWN);  // GetTypeCode
    container->Release();
}

}  // namespace scan_object_interface_test
