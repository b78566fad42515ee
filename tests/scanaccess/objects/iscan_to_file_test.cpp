// The engine File over a scanned object: positioned reads and writes, sizes
// kept current, write mode, names and paths, the reserved and extension
// slots by number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/cache_host.h"
#include "host/objects/ext_scan_object.h"
#include "host/objects/memory_container.h"
#include "host/raw_call.h"
#include "scanaccess/objects/iscan_to_file.h"

namespace iscan_to_file_test {

using namespace testhost;

// Exercises the opposite direction: an engine File whose reads, writes, resizes and renames end up
// in an in-memory scanned object. The File keeps its own position and a public size field, and the
// checks compare both with the object's real content after an operation. Write mode is opened
// before data is changed and closed afterwards. The second test covers names and paths and calls
// table slots by number.
TEST(IScanToFile, ReadWriteAndSizes) {
    CacheHost host;
    MemoryScanObject* object = new MemoryScanObject(PatternBytes(1000, 3), "data.bin");
    CIScanToFile file(object->Itf());
    EXPECT_EQ(file.size, 1000u);
    EXPECT_EQ(file.GetTypeCode(), 0x3F3F3F3Fu);
    u8 buffer[600];
    ASSERT_TRUE(file.Seek(900));
    // Reading 600 bytes at 900 of 1000 returns the 100 that exist, and the position moves by that
    // result, not by the request.
    EXPECT_EQ(file.Read(buffer, 600), 100u);
    EXPECT_EQ(0, memcmp(buffer, object->Content().data() + 900, 100));
    EXPECT_EQ(file.Tell(), 1000u);
    EXPECT_TRUE(file.AtEnd());
    EXPECT_TRUE(file.Rewind());
    EXPECT_EQ(file.Tell(), 0u);

    // Write mode: the position starts at 0; writes grow the size.
    ASSERT_TRUE(file.OpenWrite());
    EXPECT_TRUE(file.IsWriting());
    ASSERT_TRUE(file.Seek(990));
    // Twenty bytes at 990 run ten past the old end of 1000, so size and position both become 1010.
    EXPECT_EQ(file.Write(buffer, 20), 20u);
    EXPECT_EQ(file.size, 1010u);
    EXPECT_EQ(file.Tell(), 1010u);
    // Shrinking also sends the position back to 0, so a caller that goes on writing must seek
    // first.
    EXPECT_TRUE(file.SetSize(500));
    EXPECT_EQ(file.size, 500u);
    EXPECT_EQ(file.Tell(), 0u);
    file.CloseWrite();
    EXPECT_FALSE(object->IsOpenForWrite());
    // Create empties the object.
    ASSERT_TRUE(file.Create());
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(object->Content().size(), 0u);
    file.CloseWrite();
    // A refused read answers 0 and keeps the position.
    object->Content() = PatternBytes(100, 4);
    object->RefuseAllReads(true);
    ASSERT_TRUE(file.Seek(10));
    EXPECT_EQ(file.Read(buffer, 10), 0u);
    EXPECT_EQ(file.Tell(), 10u);
    // The File holds no counted reference, so this ends the object and file must not be used
    // afterwards.
    object->Release();

    CIScanToFile none(nullptr);
    EXPECT_FALSE(none.Seek(1));
    EXPECT_EQ(none.Read(buffer, 1), 0u);
    EXPECT_FALSE(none.OpenWrite());
}

TEST(IScanToFile, NamesPathsAndReservedSlots) {
    CacheHost host;
    MemoryContainer* container = new MemoryContainer("a.zip/b.rar");
    std::string longName(300, 'x');
    longName += "tail.exe";
    ExtMemoryScanObject* object = new ExtMemoryScanObject(PatternBytes(10), longName.c_str());
    object->SetContainer(container->Itf());
    CIScanToFile file(object->Itf());
    char text[5000];
    // Nine bytes hold eight characters and the terminator, exactly "tail.exe", so the 300 leading
    // characters are what gets dropped.
    file.GetName(text, 9);
    EXPECT_STREQ(text, "tail.exe") << "a long name keeps its end";
    file.GetPath(text, sizeof(text));
    EXPECT_EQ(std::string(text), "a.zip/b.rar/" + longName);
    // The buffer still holds the path from the call before, so the empty result shows that the
    // call writes a terminator.
    file.GetDisplayName(text, sizeof(text));
    EXPECT_STREQ(text, "");
    file.GetExtension(text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(file.GetParent(), nullptr);

    // The slots nothing calls, by number.
    void* self = static_cast<File*>(&file);
    // Seeded with 7 so that a sum of 0 proves that all three outputs were cleared.
    u16 a = 7, b = 7, c = 7;
    RawCall<void>(self, 10, &a, &b, &c);
    EXPECT_EQ(a + b + c, 0);
    a = b = c = 7;
    RawCall<void>(self, 24, &a, &b, &c);
    EXPECT_EQ(a + b + c, 0);
    for (unsigned slot : {9u, 25u, 26u, 30u, 31u}) EXPECT_EQ(RawCall<u32>(self, slot), 0u) << slot;
    EXPECT_EQ(RawCall<u32>(self, FILE_SLOT_GET_BACKING_WORD), 1u);
    // A flag answer defines just the low byte of the result register, so the other bits are masked
    // off before comparing.
    for (unsigned slot : {20u, 21u, 44u, 45u}) EXPECT_EQ(RawCall<u32>(self, slot, 1u) & 0xFF, 0u) << slot;
    EXPECT_EQ(RawCall<u32>(self, 41, 1u, 2u) & 0xFF, 0u);
    EXPECT_EQ(RawCall<u32>(self, 46, 1u, 2u) & 0xFF, 0u);
    EXPECT_EQ(RawCall<u32>(self, 42) & 0xFF, 0u);
    // Slot 43 renames when the object has its extension.
    EXPECT_NE(RawCall<u32>(self, 43, "renamed.exe") & 0xFF, 0u);
    EXPECT_EQ(object->ExtensionQueries(), 1u);
    const char* name = nullptr;
    ASSERT_TRUE(object->Itf()->GetName(&name));
    EXPECT_STREQ(name, "renamed.exe");
    // A count of 1 while file is still alive also shows that the File borrows the object.
    EXPECT_EQ(object->RefCount(), 1u) << "the extension went back";

    // An object without the extension makes the same operation answer false.
    MemoryScanObject* plain = new MemoryScanObject(PatternBytes(10), "p");
    CIScanToFile plainFile(plain->Itf());
    EXPECT_FALSE(plainFile.Extension43("q"));
    plain->Release();
    object->Release();
    container->Release();
}

}  // namespace iscan_to_file_test
