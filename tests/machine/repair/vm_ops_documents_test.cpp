// Document repairs as repair programs over a document object: the storage
// reset, stream and entry removal by name and by the index a detection
// search found, the entry-count test, and the macro text editor opcode with
// its allocation failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/machine/vm_document_host.h"

namespace vm_ops_documents_test {

using namespace testhost;

namespace {

// The document type bit that the storage tests attach with; the detection header in
// WithoutAStorageEveryStorageRowFails names the same value as a literal, so the two must stay
// equal. MacroEditThroughTheOpcode shows that the macro editor works on 0x400 and turns away 0x1.
const u32 kStorageDocument = 0x200;
const u32 kOtherDocument = 0x400;

// Two digits for each byte, high nibble first, so "\xFF" gives "FF". The loop variable is unsigned
// because a signed char above 0x7F would shift to a negative index into the digits.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Opcode 426 with the module by name and the given commands.
std::string EditModule(const std::string& module, const std::string& commands) {
    // The layout is the byte 2, the name's length with its closing zero, the name, the zero, then
    // the commands. Module "M" starts 02 02 4D 00. The length is a single byte, so a name must
    // stay below 255 characters.
    std::string operand = std::string("\x02", 1) + static_cast<char>(module.size() + 1) + module + '\0' + commands;
    return "426 hex:" + Hex(operand) + "\n";
}

// Builds one editor command: the code, two mode bytes, the pattern's length counting its closing
// zero, the pattern and the zero. "SHELL.*" has 7 characters, so its length byte is 8. Starting
// from a std::string makes each + append a character and not add numbers.
std::string Record(u8 code, u8 m0, u8 m1, const std::string& pattern) {
    return std::string(1, static_cast<char>(code)) + static_cast<char>(m0) + static_cast<char>(m1) +
           static_cast<char>(pattern.size() + 1) + pattern + '\0';
}

// Exactly as long as the limit on stream names. The rows that add "XYZ" to it pass 34 characters
// and still have to reach this stream.
const std::string kLongName(31, 'L');

class DocumentOps : public ::testing::Test {
protected:
    // Gives the host its content but attaches nothing, so that a test can still change streams or
    // modules before it calls Attach. The order of the streams matters: the removals by index
    // expect "Macros" at 0 and the long name at 2.
    void SetUp() override {
        ASSERT_TRUE(host.machine.Ready());
        host.storage.streams = {{"Macros", {}, 0, true}, {"WordDocument", {}, 0, true}, {kLongName, {}, 0, true}};
        host.AddModule("Module1", "Sub A()\r\nEnd Sub\r\n");
        host.AddModule("Module2", "Attribute VB_Name = \"Module2\"\r\n");
    }
    // Runs a minimal detection after attaching, so that the repairs which follow start on a
    // machine that has already scanned this object.
    void Attach(u32 mask = kStorageDocument) {
        ASSERT_TRUE(host.Attach(mask));
        ASSERT_EQ(0, host.Detect("5\n"));
    }
    VmDocumentHost host;
};

}  // namespace

// Opcode 248 hands the name to the storage, so even an absent name is logged and its refusal fails
// the row. 222 and 224 look the name up first and remove by index: an absent name asks for no
// removal and the program goes on. 108 and 119 end the repair with result 0, where the other rows
// leave 1.
TEST_F(DocumentOps, StorageRows) {
    struct Case {
        const char* what;
        std::string body;
        u32 unusable;
        u16 result;
        bool wentOn;
        std::vector<u16> removed;
        std::vector<std::string> removedNames;
        std::vector<u32> resets;
    } cases[] = {
        {"108 resets the storage and ends the repair", "108\n", 0, 0, false, {}, {}, {1}},
        {"119 the same", "119\n", 0, 0, false, {}, {}, {1}},
        {"108 with the storage not ready", "108\n", 3, 1, false, {}, {}, {}},
        {"248 removes by name", "248 text:\"WordDocument\"\n", 0, 1, true, {}, {"WordDocument"}, {}},
        {"248 an absent name fails", "248 text:\"Nothing\"\n", 0, 1, false, {}, {"Nothing"}, {}},
        {"248 with the storage not ready", "248 text:\"Macros\"\n", 1, 1, false, {}, {}, {}},
        {"248 names are cut at 31 bytes", "248 text:\"" + kLongName + "XYZ\"\n", 0, 1, true, {}, {kLongName}, {}},
        {"222 removes the stream found by name", "222 text:\"Macros\"\n", 0, 1, true, {0}, {}, {}},
        {"224 an absent name counts as removed", "224 text:\"Nothing\"\n", 0, 1, true, {}, {}, {}},
        {"222 with the storage not ready", "222 text:\"Macros\"\n", 5, 1, false, {}, {}, {}},
        {"224 names are cut at 31 bytes", "224 text:\"" + kLongName + "XYZ\"\n", 0, 1, true, {2}, {}, {}},
        {"222 an empty name is absent", "222\n", 0, 1, true, {}, {}, {}},
    };
    Attach();
    for (const Case& c : cases) {
        // One host serves all the cases, so its logs are emptied before each run. The streams are
        // not refilled: index 2 for the long name holds only while earlier removals leave the list
        // as SetUp made it.
        host.storage.unusable = c.unusable;
        host.storage.removed.clear();
        host.storage.removedNames.clear();
        host.storage.resets.clear();
        VmRepairRun run = host.Repair(c.body);
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.wentOn, run.wentOn) << c.what;
        EXPECT_EQ(c.removed, host.storage.removed) << c.what;
        EXPECT_EQ(c.removedNames, host.storage.removedNames) << c.what;
        EXPECT_EQ(c.resets, host.storage.resets) << c.what;
        // A row that fails because of the storage is an ordinary outcome and leaves the status at
        // 0. A refused allocation, tested in MacroEditWithoutMemory, sets it to 4.
        EXPECT_EQ(0, run.status) << c.what;
    }
}

TEST_F(DocumentOps, WithoutAStorageEveryStorageRowFails) {
    ASSERT_TRUE(host.machine.Ready());
    host.machine.SetObject(std::vector<u8>(64, 0), kStorageDocument);
    ASSERT_TRUE(host.machine.AttachAll());
    // The object is set on the machine directly, without the storage that host.Attach would bring.
    // The header's type mask 0x200 has to match the type given to SetObject.
    ASSERT_EQ(0, host.machine.Detect(testhost::VmProgram("129 u8:1 u16:0x200 u32:0\n5\n")));
    for (const char* body : {"108\n", "114\n", "222 text:\"Macros\"\n", "248 text:\"Macros\"\n", "368\n"}) {
        VmRepairRun run = host.Repair(body);
        EXPECT_EQ(1, run.result) << body;
        EXPECT_FALSE(run.wentOn) << body;
    }
    EXPECT_TRUE(host.storage.removed.empty());
}

TEST_F(DocumentOps, EntryCountNeedsADirectoryWithEntries) {
    struct Case {
        u16 kind;
        u32 extra;
        bool clearEntries;
        bool wentOn;
    } cases[] = {
        {5, 0, false, true},
        {4, 0, false, false},  // kinds up to 4 have no entries
        {5, 0, true, false},
        {6, 3, true, true},    // the directory's own count is taken
    };
    Attach();
    // Keeps the entries made by SetUp, because a case may empty the directory and the next one
    // needs them back.
    auto entries = host.directory.entries;
    for (const Case& c : cases) {
        host.directory.kind = c.kind;
        host.directory.extraCount = c.extra;
        host.directory.entries = c.clearEntries ? decltype(entries)() : entries;
        EXPECT_EQ(c.wentOn, host.Repair("368\n").wentOn) << c.kind << " " << c.extra;
    }
}

TEST_F(DocumentOps, RemovesTheStreamADetectionSearchFound) {
    // The object's own bytes are dots, so the text "MARK" can be found only inside a stream. "Two"
    // and "Three" both contain it, and the expected index 1 shows that the first match is the one
    // remembered.
    std::vector<u8> content(600, '.');
    host.storage.streams = {{"One", std::vector<u8>(10, 'x'), 100, true},
                            {"Two", {'a', 'M', 'A', 'R', 'K'}, 300, true},
                            {"Three", {'M', 'A', 'R', 'K'}, 400, true}};
    ASSERT_TRUE(host.Attach(kStorageDocument, content));
    EXPECT_EQ(2, host.Detect("148 masked:\"MARK\"\n"));
    VmRepairRun run = host.Repair("114\n");
    EXPECT_TRUE(run.wentOn);
    EXPECT_EQ((std::vector<u16>{1}), host.storage.removed);
    // The storage refuses an index it does not have; a storage that is not
    // ready is not asked.
    host.storage.streams.resize(1);
    EXPECT_FALSE(host.Repair("118\n").wentOn);
    host.storage.unusable = 2;
    EXPECT_FALSE(host.Repair("118\n").wentOn);
    // The second 1 comes from the refused request: the host logs the index before it finds that
    // only one stream is left. The run with the storage not ready adds nothing.
    EXPECT_EQ((std::vector<u16>{1, 1}), host.storage.removed);
}

TEST_F(DocumentOps, MacroEditThroughTheOpcode) {
    host.directory.acceptWrites = true;
    // Drops the two modules from SetUp, which leaves "M" as the only one the editor can open.
    host.directory.entries.clear();
    host.AddModule("M", "Attribute VB_Name = \"M\"\r\nSub AutoOpen()\r\n  Shell \"x\"\r\nEnd Sub\r\n");
    Attach(kOtherDocument);
    // Delete the Shell line's text and write the module back.
    std::string commands = Record(32, 0x00, 0x10, "SHELL.*") + "\xFF";
    VmRepairRun run = host.Repair(EditModule("M", commands));
    EXPECT_TRUE(run.wentOn);
    // The upper-case pattern matches "Shell", and its wildcard stops at the line end. The two
    // leading spaces and the line break therefore stay.
    EXPECT_EQ("Attribute VB_Name = \"M\"\r\nSub AutoOpen()\r\n  \r\nEnd Sub\r\n", host.Written("M"));
    EXPECT_EQ(1u, host.directory.opened.size());
    EXPECT_EQ(1, host.directory.opened[0]->closes);
    // A failing command string stops the repair without a write.
    host.directory.written.clear();
    run = host.Repair(EditModule("M", Record(32, 0, 0x10, "NOWHERE") + "\xFF"));
    EXPECT_FALSE(run.wentOn);
    EXPECT_EQ(1, run.result);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(host.directory.written.empty());
    // Not a document kind the editor works on.
    ASSERT_TRUE(host.Attach(0x1));
    ASSERT_EQ(0, host.Detect("5\n"));
    EXPECT_FALSE(host.Repair(EditModule("M", "\x40")).wentOn);
}

TEST_F(DocumentOps, MacroEditWithoutMemory) {
    // Refusing the editor itself, or the expression buffer it needs: the
    // run records a failure.
    for (u32 limit : {64u, 2048u}) {
        Attach(kOtherDocument);
        // The limit is set after Attach so that only the repair runs short of memory.
        // RefuseAbove(0) takes it off again before the next round attaches.
        host.machine.allocator.RefuseAbove(limit);
        VmRepairRun run = host.Repair(EditModule("Module1", "\x40"));
        host.machine.allocator.RefuseAbove(0);
        EXPECT_EQ(5, run.result) << limit;
        EXPECT_EQ(4, run.status) << limit;
        EXPECT_FALSE(run.wentOn) << limit;
    }
    Attach(kOtherDocument);
    // The same edit goes on once memory is available, so the failures above came from the limit,
    // and the machine is still usable after them.
    EXPECT_TRUE(host.Repair(EditModule("Module1", "\x40")).wentOn);
}

}  // namespace vm_ops_documents_test
