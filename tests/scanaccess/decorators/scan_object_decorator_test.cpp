/*
 * Drives the scanned-object decorators and the adapters between scanned objects and file contents
 * over in-memory objects, so that results, forwarded effects and reference counts can all be
 * checked. Calls arrive both as ordinary virtual calls and through raw slot numbers, which ties
 * the tests to the order of the virtual functions. A wrapped object starts with one reference
 * owned by the test, while a decorator starts at a count of 0 and needs an AddRef before use. The
 * last Release destroys the decorator, which gives back its reference on the inner object. Content
 * operations may instead pass through a chain of file contents that ends at that inner object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/objects/memory_container.h"
#include "host/objects/memory_file_content.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_host_services.h"
#include "scanaccess/decorators/content_scan_object_adapter.h"
#include "scanaccess/layers/obfuscation_layer.h"
#include "scanaccess/layers/scan_object_content_adapter.h"
#include "scanaccess/decorators/scan_object_decorator.h"
#include "scanaccess/layers/size_metadata.h"
#include "scanaccess/layers/wrap_file_content.h"

namespace scan_object_decorator_test {

namespace {

using testhost::MemoryFileContent;
using testhost::MemoryScanObject;
using testhost::RawCall;

// The smallest concrete decorator: changes nothing but its class number.
class PassDecorator : public CIScanObjectDecorator {
public:
    PassDecorator(IHostServices* host, IScanObject* inner) : CIScanObjectDecorator(host, inner) {}
    // A number of its own, so the raw class-number lookups below prove that this override is
    // reached from both tables.
    u32 GetClassId() override { return 0x55; }
};

// IScanObject face slots as a host calls them.
enum FaceSlot : unsigned {
    // The values count up from 8 in declaration order, so F_READ is 12 and F_GET_MEMORY_IMAGE is
    // 24. Inserting or moving an entry shifts all that follow, and the raw calls would then land
    // in other functions.
    F_GET_FILE_CACHE = 8, F_HAS_PROPERTIES, F_GET_NAME, F_GET_SIZE, F_READ, F_OPEN_WRITE, F_CLOSE_WRITE, F_WRITE,
    F_SET_SIZE, F_RENAME, F_DELETE, F_COMMIT, F_GET_CONTAINER, F_GET_ROOT, F_GET_FILE, F_GET_PARENT, F_GET_MEMORY_IMAGE,
};

class DecoratorTest : public ::testing::Test {
protected:
    // Declared before the scope object that takes its address. Members are destroyed in reverse
    // order, so the scope ends while the allocator still exists.
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    testhost::TestHostServices host;
};

TEST_F(DecoratorTest, CountingAndInterfaceLookupThroughRawSlots) {
    MemoryScanObject* inner = new MemoryScanObject({1, 2, 3}, "inner");
    PassDecorator* d = new PassDecorator(&host, inner->Itf());
    // One reference belongs to the test and one was taken by the decorator's constructor.
    EXPECT_EQ(inner->RefCount(), 2u);
    IScanObject* face = d->ScanObjectInterface();
    // A count of 0 stays 0 and destroys nothing.
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_RELEASE), 0u);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_ADD_REF), 1u);
    void* out = nullptr;
    // Interface numbers 0 and 2 both answer the face itself, and each successful lookup adds a
    // reference: 1 from the AddRef above, then 2, then 3. The outer AddRef below therefore reports
    // 4.
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_QUERY_INTERFACE, 0u, &out), 0u);
    EXPECT_EQ(out, face);
    out = nullptr;
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_QUERY_INTERFACE, 2u, &out), 0u);
    EXPECT_EQ(out, face);
    // Starts non-null to show that a failed lookup clears the pointer. The result 3 also answers a
    // null output pointer, and neither failure changes the count.
    out = face;
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_QUERY_INTERFACE, 3u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_QUERY_INTERFACE, 2u, static_cast<void**>(nullptr)), 3u);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_GET_CLASS_ID), 0x55u);
    // The outer table keeps the scanned-object base's numbering.
    CScanObjectBase* outer = d;
    EXPECT_EQ(RawCall<u32>(outer, 1), 0x55u);
    // The outer table and the face share one count, so a reference taken through one may be
    // released through the other.
    EXPECT_EQ(RawCall<u32>(outer, 2), 4u);  // AddRef
    EXPECT_EQ(RawCall<u32>(outer, 3), 3u);  // Release
    auto* record = RawCall<testhost::RawErrorRecord*>(face, testhost::SLOT_GET_ERROR);
    EXPECT_EQ(record->set, 0);
    EXPECT_EQ(record->code, 10u);
    // Clearing lowers the two flags but leaves the values behind: code 15 and detail 7 stay
    // readable with set and detailSet at 0. A reader has to look at the flags first.
    d->GetError()->SetErrorDetail(ERR_READ_FAILED, 7);
    record = RawCall<testhost::RawErrorRecord*>(face, testhost::SLOT_CLEAR_ERROR);
    EXPECT_EQ(record->set, 0);
    EXPECT_EQ(record->detailSet, 0);
    EXPECT_EQ(record->code, 15u);
    EXPECT_EQ(record->detail, 7u);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_RELEASE), 2u);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_RELEASE), 0u);  // destroyed, inner released
    // The inner object survives its decorator because the test still holds the first reference;
    // releasing that one must leave no live block.
    EXPECT_EQ(inner->RefCount(), 1u);
    inner->Release();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(DecoratorTest, EveryOperationForwardsThroughItsSlot) {
    MemoryScanObject* inner = new MemoryScanObject({10, 20, 30, 40}, "name.bin");
    testhost::MemoryContainer* dir = new testhost::MemoryContainer("dir");
    inner->SetContainer(dir->Itf());
    inner->SetProperties(PROP_FILE | PROP_DELETABLE);
    PassDecorator* d = new PassDecorator(&host, inner->Itf());
    d->AddRef();
    IScanObject* face = d->ScanObjectInterface();
    EXPECT_EQ(RawCall<CFileCache*>(face, F_GET_FILE_CACHE), inner->Itf()->GetFileCache());
    // The raw call takes its argument types from what is passed, with no declaration to convert
    // them, so the casts and the ull suffixes give each value the width the slot expects.
    EXPECT_TRUE(RawCall<bool>(face, F_HAS_PROPERTIES, static_cast<u32>(PROP_DELETABLE)));
    EXPECT_FALSE(RawCall<bool>(face, F_HAS_PROPERTIES, static_cast<u32>(PROP_CONTAINER)));
    const char* name = nullptr;
    EXPECT_TRUE(RawCall<bool>(face, F_GET_NAME, &name));
    EXPECT_STREQ(name, "name.bin");
    u64 size = 0;
    EXPECT_TRUE(RawCall<bool>(face, F_GET_SIZE, &size));
    EXPECT_EQ(size, 4u);
    u8 buf[4] = {};
    u64 done = 0;
    EXPECT_TRUE(RawCall<bool>(face, F_READ, 1ull, static_cast<void*>(buf), 2ull, &done));
    EXPECT_EQ(done, 2u);
    // Two bytes from offset 1 of 10, 20, 30, 40 leave 20 and 30 in the buffer, which the write
    // below reuses.
    EXPECT_EQ(buf[0], 20);
    EXPECT_TRUE(RawCall<bool>(face, F_OPEN_WRITE));
    EXPECT_TRUE(inner->IsOpenForWrite());
    // Appending 20 and 30 at offset 4 makes six bytes, and the SetSize to 5 cuts the final 30.
    // Both steps must reach the inner object for its content to match.
    EXPECT_TRUE(RawCall<bool>(face, F_WRITE, 4ull, static_cast<const void*>(buf), 2ull, &done));
    EXPECT_TRUE(RawCall<bool>(face, F_SET_SIZE, 5ull));
    EXPECT_EQ(inner->Content(), (std::vector<u8>{10, 20, 30, 40, 20}));
    EXPECT_TRUE(RawCall<bool>(face, F_CLOSE_WRITE));
    EXPECT_TRUE(RawCall<bool>(face, F_COMMIT));
    EXPECT_EQ(inner->Commits(), 1u);
    IContainer* container = nullptr;
    EXPECT_TRUE(RawCall<bool>(face, F_GET_CONTAINER, &container));
    EXPECT_EQ(container, dir->Itf());
    IScanObject* object = nullptr;
    EXPECT_TRUE(RawCall<bool>(face, F_GET_FILE, &object));
    // The file object is the inner one, not the decorator: the answer is passed back without being
    // wrapped again.
    EXPECT_EQ(object, inner->Itf());
    const void* image = nullptr;
    u32 imageSize = 0;
    EXPECT_TRUE(RawCall<bool>(face, F_GET_MEMORY_IMAGE, &image, &imageSize));
    EXPECT_EQ(imageSize, 5u);
    EXPECT_TRUE(RawCall<bool>(face, F_RENAME, "other"));
    EXPECT_TRUE(RawCall<bool>(face, F_DELETE));
    EXPECT_TRUE(inner->IsDeleted());

    TSFilename path;
    EXPECT_TRUE(GetScanObjectPath(face, &path));  // reaches the innermost object
    // The new name shows that the rename arrived, and that name and container still answer after
    // the delete.
    EXPECT_STREQ(path.GetPath(), "dir/other");
    d->Release();
    inner->Release();
    dir->Release();
}

// With nothing to forward to, the file cache is null and the other forwarded operations answer
// false. Reference counting and the error record belong to the decorator itself and keep working.
TEST_F(DecoratorTest, NullInnerAnswersFalseButStillCounts) {
    PassDecorator* d = new PassDecorator(&host, nullptr);
    IScanObject* face = d->ScanObjectInterface();
    face->AddRef();
    u64 v = 0;
    const char* name = nullptr;
    IContainer* container = nullptr;
    IScanObject* object = nullptr;
    const void* image = nullptr;
    u32 n = 0;
    EXPECT_EQ(face->GetFileCache(), nullptr);
    EXPECT_FALSE(face->HasProperties(0));
    EXPECT_FALSE(face->GetName(&name));
    EXPECT_FALSE(face->GetSize(&v));
    EXPECT_FALSE(face->Read(0, &n, 1, &v));
    EXPECT_FALSE(face->OpenWrite());
    EXPECT_FALSE(face->CloseWrite());
    EXPECT_FALSE(face->Write(0, &n, 1, &v));
    EXPECT_FALSE(face->SetSize(0));
    EXPECT_FALSE(face->Rename("x"));
    EXPECT_FALSE(face->Delete());
    EXPECT_FALSE(face->Commit());
    EXPECT_FALSE(face->GetContainer(&container));
    EXPECT_FALSE(face->GetRootObject(&object));
    EXPECT_FALSE(face->GetFileObject(&object));
    EXPECT_FALSE(face->GetParent(&object));
    EXPECT_FALSE(face->GetMemoryImage(&image, &n));
    EXPECT_EQ(face->AddRef(), 2u);
    // Still the code of a fresh record, so the refused calls above recorded no error.
    EXPECT_EQ(face->GetError()->code, 10u);
    EXPECT_EQ(face->Release(), 1u);
    EXPECT_EQ(face->Release(), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST_F(DecoratorTest, ScanObjectPathNeedsEveryStep) {
    // Filled beforehand so that the length checks prove a failed lookup empties the path instead
    // of leaving old text in it.
    TSFilename path("stale", false);
    EXPECT_FALSE(GetScanObjectPath(nullptr, &path));
    MemoryScanObject* object = new MemoryScanObject({}, "file");
    EXPECT_FALSE(GetScanObjectPath(object->Itf(), &path));  // no container
    EXPECT_EQ(path.Length(), 0u);
    testhost::MemoryContainer* unnamed = new testhost::MemoryContainer();
    object->SetContainer(unnamed->Itf());
    path.SetPath("stale");
    EXPECT_FALSE(GetScanObjectPath(object->Itf(), &path));  // container without a name
    EXPECT_EQ(path.Length(), 0u);
    testhost::MemoryContainer* named = new testhost::MemoryContainer("/tmp/d");
    object->SetContainer(named->Itf());
    EXPECT_TRUE(GetScanObjectPath(object->Itf(), &path));
    // The container's name and the object's name are joined with a slash.
    EXPECT_STREQ(path.GetPath(), "/tmp/d/file");
    object->Release();
    unnamed->Release();
    named->Release();
}

TEST_F(DecoratorTest, CreateHostComponentAnswersTheCreationResult) {
    // The factory is set up for class 1 with interface 3, so asking for interface 9 below must
    // fail although the class is registered.
    testhost::FakeClassFactory directory(1, {3});
    host.Registry().Register(1, &directory);
    void* out = nullptr;
    EXPECT_EQ(CreateHostComponent(&out, 1, 3, &host, nullptr), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(directory.LiveComponents(), 1);
    static_cast<IUnknownCIM*>(out)->Release();
    EXPECT_EQ(directory.LiveComponents(), 0);

    // The pointer still holds the address of the component released above, so the null check that
    // follows shows it is overwritten on failure. The live count of 0 shows that no component is
    // left behind.
    EXPECT_NE(CreateHostComponent(&out, 1, 9, &host, nullptr), 0u);  // interface not answered
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(directory.LiveComponents(), 0);
    host.EnableRegistry(false);
    // Without a registry the creation fails with its own result, 13, though the class was
    // registered earlier.
    EXPECT_EQ(CreateHostComponent(&out, 1, 3, &host, nullptr), 13u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(DecoratorTest, ContentAdapterWithoutChain) {
    MemoryScanObject* inner = new MemoryScanObject({1, 2}, "n");
    // The cast selects the constructor that takes a writable default as a number. A bare 0 in its
    // place could equally mean a null metadata pointer.
    CFileContentToIScanObjectAdapter* a = new CFileContentToIScanObjectAdapter(nullptr, &host, inner->Itf(), u8(1));
    IScanObject* face = a->ScanObjectInterface();
    face->AddRef();
    EXPECT_EQ(RawCall<u32>(face, testhost::SLOT_GET_CLASS_ID), 99u);
    u64 v = 0;
    u8 b = 0;
    // The inner object does hold two bytes, but content operations do not fall back to it when no
    // chain is set. The name and the properties below still come from it.
    EXPECT_FALSE(face->GetSize(&v));
    EXPECT_FALSE(face->Read(0, &b, 1, &v));
    EXPECT_FALSE(face->Write(0, &b, 1, &v));
    EXPECT_FALSE(face->SetSize(1));
    EXPECT_FALSE(face->Commit());
    const char* name = nullptr;
    EXPECT_TRUE(face->GetName(&name));
    EXPECT_STREQ(name, "n");
    EXPECT_TRUE(face->HasProperties(PROP_FILE));
    // The adapter does not own its content. These are locals, so they must outlive its use of
    // them, as they do here up to the final Release.
    MemoryFileContent first({7}), second({8});
    EXPECT_FALSE(a->SetContent(nullptr));
    EXPECT_TRUE(a->SetContent(&first));
    // One content at a time: a second is refused while the first is set, and the first stays in
    // place.
    EXPECT_FALSE(a->SetContent(&second));
    EXPECT_EQ(a->Content(), &first);
    EXPECT_TRUE(face->Read(0, &b, 1, &v));
    EXPECT_EQ(b, 7);
    a->ClearContent();
    EXPECT_FALSE(face->GetSize(&v));
    face->Release();
    EXPECT_EQ(inner->RefCount(), 1u);
    inner->Release();
}

TEST_F(DecoratorTest, ContentAdapterPicksTheReadPath) {
    MemoryFileContent content(std::vector<u8>(16, 5));
    u8 buf[4];
    u64 done = 0;
    // Without metadata and not writable by default: only the const path.
    CFileContentToIScanObjectAdapter* fixed = new CFileContentToIScanObjectAdapter(&content, &host, nullptr, u8(0));
    fixed->AddRef();
    EXPECT_TRUE(fixed->Read(0, buf, 4, &done));
    EXPECT_TRUE(fixed->Read(4, buf, 4, &done));
    EXPECT_EQ(content.CountCalls(MemoryFileContent::OP_READ), 0u);
    EXPECT_EQ(content.CountCalls(MemoryFileContent::OP_READ_CONST), 2u);
    fixed->Release();

    CTempFileDecoratorStackSizeMetadata metadata;
    CFileContentToIScanObjectAdapter* a = new CFileContentToIScanObjectAdapter(&content, &host, nullptr, &metadata);
    a->AddRef();
    // Drops the reads logged by the previous adapter so that the counts below start from 0.
    content.ClearCalls();
    EXPECT_TRUE(a->Read(0, buf, 4, &done));
    EXPECT_EQ(content.CountCalls(MemoryFileContent::OP_READ), 1u);
    // The writable state is looked up on each read, not fixed at construction: the next read takes
    // the const path, so OP_READ stays at 1 while OP_READ_CONST rises to 1.
    metadata.SetWritable(false);
    EXPECT_TRUE(a->Read(0, buf, 4, &done));
    EXPECT_EQ(content.CountCalls(MemoryFileContent::OP_READ), 1u);
    EXPECT_EQ(content.CountCalls(MemoryFileContent::OP_READ_CONST), 1u);
    // Writes are forwarded even in the read-only state, since the state selects the read path
    // here. Offset 20 lies past the 16 bytes, so the content grows before SetSize makes it 30.
    EXPECT_TRUE(a->Write(20, buf, 4, &done));
    EXPECT_TRUE(a->SetSize(30));
    EXPECT_TRUE(a->Commit());
    u64 size = 0;
    EXPECT_TRUE(a->GetSize(&size));
    EXPECT_EQ(size, 30u);
    a->Release();
}

TEST_F(DecoratorTest, ScanObjectToContentAdapterHoldsAReference) {
    MemoryScanObject* object = new MemoryScanObject({1, 2, 3, 4}, nullptr);
    {
        object->OpenWrite();
        CIScanObjectToFileContentAdapter adapter(object->Itf());
        EXPECT_EQ(object->RefCount(), 2u);
        u8 buf[2] = {};
        u64 done = 0;
        EXPECT_TRUE(adapter.Read(1, buf, 2, &done));
        EXPECT_EQ(buf[0], 2);
        object->ResetCounters();
        EXPECT_TRUE(adapter.ReadConst(2, buf, 2, &done));
        EXPECT_EQ(object->ReadCount(), 1u);  // the same object read
        EXPECT_EQ(buf[1], 4);
        // The buffer now holds 3 and 4, so the object grows to six bytes and SetSize brings it
        // back to 5.
        EXPECT_TRUE(adapter.Write(4, buf, 2, &done));
        EXPECT_TRUE(adapter.SetSize(5));
        u64 size = 0;
        EXPECT_TRUE(adapter.GetSize(&size));
        EXPECT_EQ(size, 5u);
        EXPECT_TRUE(adapter.Commit());
        object->RefuseAllReads(true);
        EXPECT_FALSE(adapter.ReadConst(0, buf, 1, &done));
    }
    // The adapter's destructor gave back its reference at the end of the block.
    EXPECT_EQ(object->RefCount(), 1u);
    object->Release();
    CIScanObjectToFileContentAdapter none(nullptr);
    u64 size = 0;
    EXPECT_FALSE(none.GetSize(&size));
    EXPECT_FALSE(none.Commit());
}

// A chain inserted as one layer: masking over the forwarder.
class MaskingFace : public CScanObjectDecoratorWrapFileContent {
public:
    // The base is built before m_mask, so Forwarder() is ready to be the mask's lower layer. A
    // read then runs from the face to the mask, to the forwarder and to the inner object.
    MaskingFace(IHostServices* host, IScanObject* inner, const u8* key, u32 keyLength)
        : CScanObjectDecoratorWrapFileContent(host, inner, u8(1)), m_mask(Forwarder(), key, keyLength, 4096) {
        // Has to wait for the constructor body, because m_mask does not exist yet while the base
        // is being constructed.
        SetContent(&m_mask);
    }

private:
    CFileContentDecoratorObfuscationSimple m_mask;
};

TEST_F(DecoratorTest, WrappedChainReachesTheInnerObject) {
    MemoryScanObject* inner = new MemoryScanObject({}, "backing");
    const u8 key[3] = {0x11, 0x22, 0x33};
    inner->OpenWrite();
    MaskingFace* face = new MaskingFace(&host, inner->Itf(), key, 3);
    face->AddRef();
    const u8 clear[5] = {1, 2, 3, 4, 5};
    u64 done = 0;
    // The key byte follows the absolute offset modulo 3, so the write at offset 1 starts with
    // 0x22, goes on to 0x33 and wraps to 0x11 at offset 3. The skipped byte at offset 0 is a plain
    // 0 beneath, not a masked one.
    EXPECT_TRUE(face->Write(1, clear, 5, &done));
    EXPECT_EQ(inner->Content(), (std::vector<u8>{0, 1 ^ 0x22, 2 ^ 0x33, 3 ^ 0x11, 4 ^ 0x22, 5 ^ 0x33}));
    u8 back[5] = {};
    EXPECT_TRUE(face->Read(1, back, 5, &done));
    EXPECT_EQ(memcmp(back, clear, 5), 0);
    u64 size = 0;
    EXPECT_TRUE(face->GetSize(&size));
    // One gap byte plus five written bytes: masking adds no length of its own.
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(face->SetSize(3));
    EXPECT_TRUE(face->Commit());
    EXPECT_EQ(inner->Commits(), 1u);
    const char* name = nullptr;
    EXPECT_TRUE(face->GetName(&name));
    EXPECT_STREQ(name, "backing");
    EXPECT_EQ(face->GetClassId(), 99u);
    face->Release();
    EXPECT_EQ(inner->RefCount(), 1u);
    inner->Release();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

}  // namespace scan_object_decorator_test
