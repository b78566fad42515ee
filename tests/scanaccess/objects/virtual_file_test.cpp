/*
 * Checks the temporary file object that puts its content in memory, in a file on disk or in
 * storage supplied by the host, and masks the bytes of files that are not persistent. A test
 * prepares a context and a TempHost, lets a factory function build the file, then compares what
 * the object returns with what lies in the folder or reached the host's fakes. Factories return an
 * object even on failure, so GetError has to be looked at first. Files are deleted in an inner
 * scope, because the checks for leftover files and components make sense only after that.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/objects/temp_file_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/temp_folder.h"
#include "scanaccess/objects/virtual_file.h"

namespace virtual_file_test {

namespace {

using testhost::FileBytes;
using testhost::ListDir;
using testhost::RawCall;

std::vector<u8> Pattern(size_t n) {
    std::vector<u8> v(n);
    // The factor 7 is odd, so 256 bytes in a row take every value, and i >> 8 shifts the next row
    // by one. Pieces swapped or repeated within 64 KB therefore show up.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 7 + (i >> 8));
    return v;
}

std::vector<u8> ReadAll(IScanObject* object) {
    u64 size = 0;
    EXPECT_TRUE(object->GetSize(&size));
    std::vector<u8> v(static_cast<size_t>(size));
    u64 done = 0;
    EXPECT_TRUE(object->Read(0, v.data(), size, &done));
    EXPECT_EQ(done, size);
    return v;
}

struct Deleter {
    // Release does nothing on a VirtualFile; deleting it is what frees the store and removes a
    // file that is not persistent.
    void operator()(VirtualFile* f) const { delete f; }
};
typedef std::unique_ptr<VirtualFile, Deleter> FilePtr;

// A private temporary folder named by TMPDIR for the test's length.
class VirtualFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testhost::TempPath("vfXXXXXX");
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder = pattern;
        const char* old = getenv("TMPDIR");
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        if (old) savedTmpdir = old, hadTmpdir = true;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so files left by a failed test go first.
        for (const std::string& name : ListDir(folder)) unlink((folder + "/" + name).c_str());
        rmdir(folder.c_str());
        if (hadTmpdir)
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
    std::string folder;
    std::string savedTmpdir;
    bool hadTmpdir = false;
};

TEST_F(VirtualFileTest, StoreChoice) {
    enum Kind { MEMORY, FILE_ON_DISK, STORAGE };
    // With parameter 590 a non-persistent file goes to memory when the mode flag is 1 and to host
    // storage when it is 0. Without it the file stays in memory only below the threshold: 999 of
    // 1000 does, 1000 does not, and an unset threshold means disk. A persistent file goes to disk
    // in either case, even with 10 bytes under a threshold of 1000, and is the one kind left
    // unmasked.
    struct Case {
        bool parameter;
        u8 persistent;
        u8 modeFlag;
        u32 threshold;  // option 6; 0 leaves it unset
        u64 size;
        Kind kind;
        u8 masked;
    } cases[] = {
        {true, 0, 1, 0, 0, MEMORY, 1},
        {true, 0, 0, 0, 0, STORAGE, 1},
        {true, 1, 1, 1000, 10, FILE_ON_DISK, 0},
        {false, 1, 0, 1000, 10, FILE_ON_DISK, 0},
        {false, 0, 0, 0, 0, FILE_ON_DISK, 1},
        {false, 0, 0, 1000, 1000, FILE_ON_DISK, 1},
        {false, 0, 0, 1000, 999, MEMORY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter " << c.parameter << " persistent "
                                        << int(c.persistent) << " size " << c.size);
        testhost::TestEngineContext context;
        // Connects the fake directory, file and storage components to the services, so it has to
        // exist before the file is created.
        testhost::TempHost host(context.services);
        if (c.parameter) context.parameters.Add(590, 1);
        if (c.threshold) context.options.Set(6, c.threshold);
        context.services.SetModeFlag(c.modeFlag);
        {
            FilePtr file(VirtualFile::CreateSized(context.Build(), c.size, c.persistent));
            ASSERT_TRUE(file);
            ASSERT_FALSE(file->GetError()->IsSet()) << file->GetError()->code;
            EXPECT_EQ(file->IsMasked(), c.masked);
            // The name tells the stores apart: a fixed text for memory, the storage item's own
            // name, or the full path on disk.
            const char* name = nullptr;
            ASSERT_TRUE(file->GetName(&name));
            u64 size = 0;
            EXPECT_TRUE(file->GetSize(&size));
            EXPECT_EQ(size, c.size);
            switch (c.kind) {
            case MEMORY:
                EXPECT_STREQ(name, "TemporaryMemoryFile");
                EXPECT_TRUE(ListDir(folder).empty());
                break;
            case STORAGE:
                EXPECT_STREQ(name, "storage/item");
                ASSERT_EQ(host.storageRequests.size(), 1u);
                // The host's storage receives the context's bridge as its callback object.
                EXPECT_EQ(host.storageRequests[0].callback, context.Bridge());
                EXPECT_EQ(host.storageRequests[0].kind, 2);
                EXPECT_EQ(host.storageRequests[0].reserved, 0u);
                EXPECT_EQ(host.storageRequests[0].flag, 0);
                break;
            case FILE_ON_DISK: {
                std::vector<std::string> names = ListDir(folder);
                ASSERT_EQ(names.size(), 1u) << name;
                EXPECT_EQ(names[0].compare(0, 2, "QV"), 0);
                // The reported name is the path of the one file in the private folder, which also
                // proves that TMPDIR was honoured.
                EXPECT_EQ(std::string(name), folder + "/" + names[0]);
                EXPECT_EQ(std::string(file->Directory()), folder + "/");
                struct stat64 st;
                ASSERT_EQ(stat64(name, &st), 0);
                // Temporary content must be readable and writable by the owner alone.
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                // A file on disk is given its stated size at creation, before anything is written.
                EXPECT_EQ(static_cast<u64>(st.st_size), c.size);
                break;
            }
            }
            // A persistent file outlives its object, so the flag is taken back here to let the
            // destructor remove it and leave the folder empty.
            if (c.persistent) file->SetPersistent(0);
        }
        EXPECT_TRUE(ListDir(folder).empty()) << "a temporary file outlived its object";
        EXPECT_EQ(host.liveComponents, 0);
    }
}

// A memory store sized by what a file states (a member's declared 2 GB)
// reserves at most its first capacity up front and grows, doubling, as content
// comes: the content reads back whole, and the store holds at most twice it.
TEST_F(VirtualFileTest, StatedSizeReservesNoMemoryItNeverFills) {
    // 5 GB does not fit in 32 bits, so a size truncated on the way would show.
    for (u64 stated : {static_cast<u64>(200), static_cast<u64>(2) << 30, static_cast<u64>(5) << 30}) {
        SCOPED_TRACE(stated);
        // Hides the fixture's allocator, so LargestRequest starts afresh for each stated size.
        testhost::TestAllocator allocator;
        testhost::ScopedAllocator scoped(&allocator);
        testhost::TestEngineContext context;
        testhost::TempHost host(context.services);
        context.parameters.Add(590, 1);
        context.services.SetModeFlag(1);
        FilePtr file(VirtualFile::CreateSized(context.Build(), stated, 0));
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->GetError()->IsSet());
        EXPECT_LE(allocator.LargestRequest(), 1u << 20);
        u64 size = 0;
        ASSERT_TRUE(file->GetSize(&size));
        // Up to 1 MB the stated size is taken as the size; above that the file starts empty and
        // only content makes it longer.
        EXPECT_EQ(size, stated <= (1u << 20) ? stated : 0u);
        ASSERT_TRUE(file->SetSize(0));
        const std::vector<u8> content = Pattern(3 << 20);
        // 3 MB is exactly 96 pieces of 32768 bytes, so the last piece ends at the end of the
        // vector.
        for (size_t at = 0; at < content.size(); at += 32768) {
            u64 done = 0;
            ASSERT_TRUE(file->Write(at, content.data() + at, 32768, &done));
            ASSERT_EQ(done, 32768u);
        }
        // Doubling from 1 MB goes through 2 MB to 4 MB, which is enough for 3 MB of content.
        EXPECT_LE(allocator.LargestRequest(), 4u << 20);
        std::vector<u8> back(content.size());
        u64 got = 0;
        ASSERT_TRUE(file->Read(0, back.data(), back.size(), &got));
        EXPECT_EQ(got, back.size());
        EXPECT_TRUE(back == content);
        ASSERT_TRUE(file->GetSize(&size));
        EXPECT_EQ(size, content.size());
    }
}

TEST_F(VirtualFileTest, MaskedBytesOnDiskAndPersistence) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    const std::vector<u8> data = Pattern(20000);
    for (u8 persistent : {0, 1}) {
        SCOPED_TRACE(int(persistent));
        std::string path;
        {
            FilePtr file(VirtualFile::Create(context.Build(), persistent));
            ASSERT_FALSE(file->GetError()->IsSet());
            u64 done = 0;
            ASSERT_TRUE(file->Write(0, data.data(), data.size(), &done));
            EXPECT_EQ(done, data.size());
            // Reading through the object takes the mask off again; the loop below looks at the raw
            // bytes in the file.
            EXPECT_EQ(ReadAll(file.get()), data);
            const char* name = nullptr;
            file->GetName(&name);
            // Copied because the path is needed after the file object is gone.
            path = name;
            // Read while the object is still open, so the writes must already have reached the
            // file.
            std::vector<u8> disk = FileBytes(path);
            ASSERT_EQ(disk.size(), data.size());
            for (size_t i = 0; i < data.size(); ++i)
                ASSERT_EQ(disk[i], persistent ? data[i] : static_cast<u8>(data[i] ^ 0xC3)) << i;
            if (!persistent) {
                // Masked writes reach the store in 8192-byte pieces.
                EXPECT_EQ(host.lastFile->WriteSizes(), (std::vector<u64>{8192, 8192, 3616}));
            }
        }
        struct stat64 st;
        // Only the persistent file is still there once its object is deleted; the unlink below
        // clears it away before the folder is removed.
        EXPECT_EQ(stat64(path.c_str(), &st) == 0, persistent == 1);
        unlink(path.c_str());
    }
}

TEST_F(VirtualFileTest, SlotsAndNavigation) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    // With a threshold of 100 the new, empty file is kept in memory.
    context.options.Set(6, 100);
    FilePtr file(VirtualFile::Create(context.Build(), 0));
    ASSERT_FALSE(file->GetError()->IsSet());
    void* raw = file.get();
    EXPECT_EQ(RawCall<u32>(raw, 3), 103u);
    EXPECT_EQ(RawCall<u32>(raw, 4), 0u);  // Release does nothing
    // Starts as a valid pointer, so the test sees that the refused request sets it to null.
    void* out = raw;
    EXPECT_EQ(RawCall<u32>(raw, 2, 24u, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(RawCall<bool>(raw, 9, 0x10u));
    // A further bit beside 0x10 does not turn the answer to false, while 0x2 alone is not
    // accepted.
    EXPECT_TRUE(RawCall<bool>(raw, 9, 0x11u));
    EXPECT_FALSE(RawCall<bool>(raw, 9, 0x2u));
    IScanObject* self = nullptr;
    EXPECT_TRUE(RawCall<bool>(raw, 21, &self));
    EXPECT_EQ(self, file.get());
    // Reset, so that the result of slot 21 cannot stand in for that of slot 22.
    self = nullptr;
    EXPECT_TRUE(RawCall<bool>(raw, 22, &self));
    EXPECT_EQ(self, file.get());
    EXPECT_FALSE(RawCall<bool>(raw, 23, &self));
    IContainer* container = nullptr;
    EXPECT_FALSE(RawCall<bool>(raw, 20, &container));
    EXPECT_FALSE(RawCall<bool>(raw, 17, "x"));
    EXPECT_FALSE(RawCall<bool>(raw, 18));
    EXPECT_EQ(RawCall<u32>(raw, 25), 0u);
    EXPECT_EQ(RawCall<u32>(raw, 26), 0u);
    EXPECT_STREQ(VirtualFile::GetTempPattern(), "QV*");
}

TEST_F(VirtualFileTest, CopyOf) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    const std::vector<u8> data = Pattern(70000);
    testhost::MemoryScanObject* source = new testhost::MemoryScanObject(data, "src");
    {
        FilePtr copy(VirtualFile::CreateCopyOf(context.Build(), source->Itf(), 0));
        ASSERT_FALSE(copy->GetError()->IsSet());
        EXPECT_EQ(ReadAll(copy.get()), data);
    }
    // A source that cannot be read, or that falls short, fails the copy.
    for (bool refuse : {true, false}) {
        // The source is reused, so the fault of the previous round has to go before the next is
        // set.
        source->ClearFaults();
        if (refuse)
            source->RefuseAllReads(true);
        else
            source->ShortReadAt(40000);
        FilePtr copy(VirtualFile::CreateCopyOf(context.Build(), source->Itf(), 0));
        EXPECT_TRUE(copy->GetError()->IsSet());
        EXPECT_EQ(copy->GetError()->code, u32(ERR_OPERATION_FAILED));
        EXPECT_EQ(copy->GetError()->detail, 0x10002u);
        source->RefuseAllReads(false);
    }
    source->Release();
    // Failed copies remove their file too, so nothing is left in the folder.
    EXPECT_TRUE(ListDir(folder).empty());
}

TEST_F(VirtualFileTest, HostFileVariant) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    const std::vector<u8> data = Pattern(5000);
    // Only its address matters: the test checks that it arrives unchanged in the storage request.
    int callbackObject = 0;
    {
        // The last argument picks the store: 0 opens a file on disk, 1 asks the host's storage.
        FilePtr file(VirtualFile::OpenHostFile(&context.services, nullptr, 0));
        ASSERT_FALSE(file->GetError()->IsSet());
        EXPECT_EQ(file->IsMasked(), 0);
        EXPECT_EQ(host.lastFile->OpenWrites(), 1);
        // This variant opens the file for writing once and does not set a size.
        EXPECT_EQ(host.lastFile->SetSizes(), 0);
        u64 done = 0;
        ASSERT_TRUE(file->Write(0, data.data(), data.size(), &done));
        const char* name = nullptr;
        file->GetName(&name);
        // The bytes on disk equal the data because this variant does not mask, unlike a
        // non-persistent file from Create.
        EXPECT_EQ(FileBytes(name), data);
    }
    {
        FilePtr file(VirtualFile::OpenHostFile(&context.services, &callbackObject, 1));
        ASSERT_FALSE(file->GetError()->IsSet());
        ASSERT_EQ(host.storageRequests.size(), 1u);
        EXPECT_EQ(host.storageRequests[0].callback, &callbackObject);
        EXPECT_EQ(host.lastStorageObject->IsOpenForWrite(), true);
        u64 done = 0;
        ASSERT_TRUE(file->Write(0, data.data(), data.size(), &done));
        EXPECT_EQ(host.lastStorageObject->Content(), data);
    }
    EXPECT_TRUE(ListDir(folder).empty());
    EXPECT_EQ(host.liveComponents, 0);
}

TEST_F(VirtualFileTest, RefusalsAreReported) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    // One context serves the refusals below, so each block resets its own switch before the next
    // one runs.
    EngineContext* built = context.Build();
    {
        // A refused file creation leaves neither a store nor a reserved name.
        host.refuseOpenEntry = true;
        FilePtr file(VirtualFile::Create(built, 0));
        EXPECT_TRUE(file->GetError()->IsSet());
        EXPECT_EQ(file->GetError()->code, u32(ERR_READ_FAILED));
        EXPECT_EQ(file->Store(), nullptr);
        u8 byte = 0;
        u64 done = 0;
        // Without a store, reads and writes fail instead of reaching for a null pointer.
        EXPECT_FALSE(file->Read(0, &byte, 1, &done));
        EXPECT_FALSE(file->Write(0, &byte, 1, &done));
        EXPECT_TRUE(ListDir(folder).empty());
        host.refuseOpenEntry = false;
    }
    {
        host.refuseStorageOpen = true;
        context.services.SetModeFlag(0);
        FilePtr file(VirtualFile::OpenHostFile(&context.services, nullptr, 1));
        EXPECT_TRUE(file->GetError()->IsSet());
        EXPECT_EQ(file->Store(), nullptr);
        host.refuseStorageOpen = false;
    }
    {
        // Without the directory class the registry's code is folded in.
        context.services.Registry().Forget(1);
        FilePtr file(VirtualFile::Create(built, 0));
        EXPECT_TRUE(file->GetError()->IsSet());
        EXPECT_EQ(file->Store(), nullptr);
    }
    // Components that were obtained before a refusal have to be released as well.
    EXPECT_EQ(host.liveComponents, 0);
}

TEST_F(VirtualFileTest, ScanObjectExtReopensByPath) {
    testhost::TestEngineContext context;
    testhost::TempHost host(context.services);
    FilePtr file(VirtualFile::OpenHostFile(&context.services, nullptr, 0));
    ASSERT_FALSE(file->GetError()->IsSet());
    const std::vector<u8> data = Pattern(100);
    u64 done = 0;
    ASSERT_TRUE(file->Write(0, data.data(), data.size(), &done));
    void* ext = nullptr;
    // Asks the store for a second interface by number; 0 means success and the caller then owes a
    // release.
    ASSERT_EQ(RawCall<u32>(file->Store(), 2, 19u, &ext), 0u);
    // Slot 18 closes the descriptor, which reads -1 afterwards, and slot 17 opens the file again
    // by its path.
    EXPECT_TRUE(RawCall<bool>(ext, 18));
    EXPECT_EQ(host.lastFile->Descriptor(), -1);
    host.lastFile->SetRefuseReopen(true);
    // A refused reopening is reported and can be repeated once the refusal is lifted.
    EXPECT_FALSE(RawCall<bool>(ext, 17));
    host.lastFile->SetRefuseReopen(false);
    EXPECT_TRUE(RawCall<bool>(ext, 17));
    EXPECT_GE(host.lastFile->Descriptor(), 0);
    // The content survives because the file stayed on disk while its descriptor was closed.
    EXPECT_EQ(ReadAll(file.get()), data);
    // Returns the reference while the store still exists; the file itself is deleted at the end of
    // the test.
    RawCall<u32>(ext, 4);
}

// Runs without the fixture and drives the host's own storage class directly, in the order the
// library relies on: factory, component, storage interface, request, object.
TEST(HostTempStorageTest, RawSlots) {
    testhost::TestHostServices services;
    testhost::TempHost host(services);
    void* component = nullptr;
    IClassFactoryCIM* factory = nullptr;
    ASSERT_EQ(services.Registry().GetClassObject(72, &factory), 0u);
    ASSERT_EQ(factory->CreateInstance(3, &services, &component), 0u);
    // The factory is no longer needed once the component exists.
    factory->Release();
    void* storage = nullptr;
    ASSERT_EQ(RawCall<u32>(component, 2, 24u, &storage), 0u);
    int callback = 0;
    // The same kind, reserved and flag values that StoreChoice finds in a request made by the
    // library.
    HostTempStorageRequest request = {&callback, 2, 0, 0};
    // The cast gives the raw call a pointer to const as its argument type.
    EXPECT_TRUE(RawCall<bool>(storage, 9, static_cast<const HostTempStorageRequest*>(&request)));
    ASSERT_EQ(host.storageRequests.size(), 1u);
    EXPECT_EQ(host.storageRequests[0].callback, &callback);
    IScanObject* object = nullptr;
    EXPECT_TRUE(RawCall<bool>(storage, 12, &object));
    ASSERT_NE(object, nullptr);
    // The object, the storage interface and the component each hold a reference of their own, and
    // the count of live components reaches 0 only when they have been given back.
    object->Release();
    RawCall<u32>(storage, 4);
    RawCall<u32>(component, 4);
    EXPECT_EQ(host.liveComponents, 0);
}

}  // namespace

}  // namespace virtual_file_test
