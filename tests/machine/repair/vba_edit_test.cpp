// The macro text editor over module texts of an entry-directory double:
// each command kind's effect on the text, the marks and the messages as a
// table; the commit's removal, write-back and storage paths by document
// kind; module selection and opening failures; hostile command strings
// (fields past the end, long names, unset or reversed marks).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/machine/vm_document_host.h"
#include "machine/repair/vba_edit.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"

namespace vba_edit_test {

using namespace testhost;

namespace {

// Document kind bits, passed to Open as the record's mask. They can be combined: with both 0x200
// and 0x1000 set, a commit does not consult the storage.
const u32 kStorageDocument = 0x200;
const u32 kOtherDocument = 0x400;
const u32 kThirdDocument = 0x1000;
const u32 kUnset = TextEdit::kUnset;

// The selector is code 2, a length that counts the terminator, the name and the NUL. "M" becomes
// 02 02 4D 00. The NUL is added as a char, because a string literal holding just a NUL would
// append nothing.
std::string ByName(const std::string& module) {
    return std::string("\x02", 1) + static_cast<char>(module.size() + 1) + module + '\0';
}

// A search or delete record: code, m0, m1, len, pattern with its NUL.
std::string Find(u8 code, u8 m0, u8 m1, const std::string& pattern) {
    // In a mark byte the low digit is the match group and 0x10 picks its end instead of its start:
    // 0x01 is the start of group 1, 0x11 its end. Group 10, as in 0x0A or 0x1A, leaves that mark
    // as it was. The length is one byte and counts the NUL, so a pattern must stay within 254
    // characters.
    return std::string(1, static_cast<char>(code)) + static_cast<char>(m0) + static_cast<char>(m1) +
           static_cast<char>(pattern.size() + 1) + pattern + '\0';
}

// Code 48 with a counted text, NUL included: "abc" gets length 4.
std::string Store(const std::string& text) {
    return std::string("\x30", 1) + static_cast<char>(text.size() + 1) + text + '\0';
}

// Code 31 takes no operands. It deletes what lies between the two marks, and does nothing if they
// are unset or reversed.
const std::string kDelete = "\x1F";
const std::string kCommit = "\xFF";

class VBAEditTest : public ::testing::Test {
protected:
    // Writes and stores succeed by default, so a failure in a test comes from the setting that its
    // case changed.
    void SetUp() override {
        ASSERT_TRUE(host.machine.Ready());
        host.directory.acceptWrites = true;
        host.storage.storeAnswer = true;
    }
    // A document of `mask` whose directory holds module "M" with `text`.
    void Open(const std::string& text, u32 mask = kOtherDocument) {
        // The old analyser goes first, because it was built on the record that SetObject is about
        // to replace.
        analyser.reset();
        // The list of opened entries grows over the whole test, so its length is noted here and
        // Opened counts from it.
        openedBefore = host.directory.opened.size();
        host.directory.entries.clear();
        host.AddModule("M", text);
        // The object's own bytes are just filler; the macro text comes from the directory entry
        // added above.
        FileBufferPlus* record = host.machine.SetObject(std::vector<u8>(64, 0), mask, "document.doc");
        record->documentStorage = &host.storage;
        // The analyser and the editor share this one state, and Open does not clear it. A test
        // that looks at a field of it must set that field for each case.
        analyser.reset(new CVirtranFileAnalyser(record, host.machine.engine.Build(), 0, &state));
    }
    bool Run(VBAEdit& editor, const std::string& commands) {
        // The size is passed along because command strings contain NUL bytes and cannot be
        // measured by their terminator.
        return editor.RunCommands(analyser.get(), host.machine.engine.Build(), &state,
                                  reinterpret_cast<const u8*>(commands.data()), static_cast<u32>(commands.size()));
    }
    static std::string TextOf(VBAEdit& editor) {
        u32 size = 0;
        // The marker keeps an editor that holds no text apart from one whose text is empty.
        if (!editor.TextSize(&size)) return "(no text)";
        std::string text(size, 0);
        // An empty text skips the read, and the string is cut to the number of bytes ReadText says
        // it delivered.
        if (size) text.resize(editor.ReadText(0, &text[0], size));
        return text;
    }
    // Entries opened since the last Open, and the closes of the last one.
    size_t Opened() const { return host.directory.opened.size() - openedBefore; }
    // With nothing opened since the last Open this gives 0, so an entry left from an earlier case
    // is not mistaken for the current one.
    int LastCloses() const { return Opened() ? host.directory.opened.back()->closes : 0; }
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : host.machine.engine.callback.Events())
            if (e.event == 13) out.push_back(e.text);
        return out;
    }

    VmDocumentHost host;
    CVirtranState state;
    // Declared after host and state, so it is destroyed before the objects it points to.
    std::unique_ptr<CVirtranFileAnalyser> analyser;
    size_t openedBefore = 0;
};

// The text mixes CR LF, LF and CR line ends, has a blank line, and spells the header keyword in
// two cases. The body starts at "Sub AutoOpen".
const std::string kModule =
    "Attribute VB_Name = \"M\"\r\n"
    "attribute VB_Exposed = False\r\n"
    "Sub AutoOpen()\r\n"
    "\r\n"
    "  MsgBox \"hi\"\n"
    "  Kill \"a\"\r"
    "End Sub\r\n";

// Marks are offsets into the whole module text, header lines included, so expected values are
// searched for in the same text. The search is case-sensitive and the needle must exist, since a
// miss would be cast to a meaningless offset.
u32 At(const std::string& needle, size_t from = 0) { return static_cast<u32>(kModule.find(needle, from)); }

}  // namespace

TEST_F(VBAEditTest, CommandsOverAModule) {
    // These offsets point at the start of the line, two blanks before the word, hence the + 2 in
    // the marks expected for MSGBOX and KILL.
    const u32 msgbox = At("  MsgBox");
    const u32 kill = At("  Kill");
    const u32 end = At("End Sub");
    // The marks are compared after the whole command string, so a row ending in a successful
    // delete expects both unset again.
    struct Case {
        const char* what;
        std::string commands;
        bool result;
        std::string text;       // the editor's text afterwards
        u32 mark0, mark1;       // marks afterwards
        std::vector<std::string> messages;
    } cases[] = {
        {"rewind alone changes nothing", "\x40", true, kModule, kUnset, kUnset, {}},
        {"16 marks the bounds of group 1", Find(16, 0x01, 0x11, "MSGBOX (\".*\")"), true, kModule,
         At("\"hi\""), At("\"hi\"") + 4, {}},
        {"16 without a match keeps the marks unset, 31 deletes nothing",
         Find(16, 0x00, 0x10, "ABSENT") + kDelete, true, kModule, kUnset, kUnset, {}},
        {"16 then 31 deletes the match",
         Find(16, 0x00, 0x10, "KILL \"A\"") + kDelete, true,
         kModule.substr(0, kill + 2) + kModule.substr(kill + 10), kUnset, kUnset, {}},
        {"a mark byte above group 9 leaves that mark", Find(16, 0x0A, 0x10, "SUB"), true, kModule, kUnset,
         At("Sub AutoOpen") + 3, {}},
        {"17 searches from the line after the current one",
         Find(16, 0x00, 0x1A, "SUB") + Find(17, 0x00, 0x1A, "SUB"), true, kModule, end + 4, kUnset, {}},
        {"18 tests the current line only", Find(18, 0x00, 0x10, "^SUB") + Find(18, 0x01, 0x1A, "END"), true,
         kModule, At("Sub"), At("Sub") + 3, {}},
        {"19 tests the next line only, across a blank line",
         Find(16, 0x00, 0x1A, "AUTOOPEN") + Find(19, 0x00, 0x1A, "MSGBOX") + Find(19, 0x1A, 0x10, "SUB"), true,
         kModule, msgbox + 2, kUnset, {}},
        {"20 moves to the last match", Find(20, 0x00, 0x10, "^ "), true, kModule, kill, kill + 1, {}},
        {"21 moves to the end of the run of matching lines",
         Find(16, 0x00, 0x1A, "SUB AUTO") + Find(21, 0x00, 0x1A, "."), true, kModule, end, kUnset, {}},
        {"marks on two lines delete across the line break",
         Find(16, 0x00, 0x1A, "AUTOOPEN") + Find(17, 0x1A, 0x10, "MSGBOX") + kDelete, true,
         kModule.substr(0, At("AutoOpen")) + kModule.substr(msgbox + 8), kUnset, kUnset, {}},
        {"32 deletes every match", Find(32, 0x00, 0x10, "^ .*"), true,
         kModule.substr(0, msgbox) + "\n\r" + kModule.substr(end), kUnset, kUnset, {}},
        {"32 without a match fails", Find(32, 0x00, 0x10, "ABSENT"), false, kModule, kUnset, kUnset, {}},
        {"32 with a group above 10 fails", Find(32, 0x0B, 0x10, "KILL"), false, kModule, kUnset, kUnset, {}},
        {"32 with group 10 names no group and fails", Find(32, 0x0A, 0x10, "KILL"), false, kModule, kUnset,
         kUnset, {}},
        {"folding off: a lower-case pattern misses", "\x41" + Find(16, 0x00, 0x10, "msgbox"), true, kModule,
         kUnset, kUnset, {}},
        {"folding on again: it matches", "\x41\x42" + Find(16, 0x00, 0x10, "msgbox"), true, kModule, msgbox + 2,
         msgbox + 8, {}},
        {"79 logs the current line as matched", Find(16, 0x00, 0x10, "KILL") + "\x4F", true, kModule, kill + 2,
         kill + 6, {"  KILL \"A\"", "\r\n"}},
        {"79 right after opening logs the first line of the body", "\x4F", true, kModule, kUnset, kUnset,
         {"SUB AUTOOPEN()", "\r\n"}},
        {"a pattern that does not compile fails", Find(16, 0x00, 0x10, "(A"), false, kModule, kUnset, kUnset, {}},
        {"an unknown command fails", "\x22", false, kModule, kUnset, kUnset, {}},
        {"commands stop at the first failure", "\x22" + Find(16, 0x00, 0x10, "SUB"), false, kModule, kUnset,
         kUnset, {}},
    };
    for (const Case& c : cases) {
        Open(kModule);
        host.machine.engine.callback.Clear();
        // A new editor for each row, so that marks, folding and the current line start from their
        // defaults.
        VBAEdit editor;
        ASSERT_TRUE(editor.IsReady());
        EXPECT_EQ(c.result, Run(editor, ByName("M") + c.commands)) << c.what;
        EXPECT_EQ(c.text, TextOf(editor)) << c.what;
        EXPECT_EQ(c.mark0, editor.Mark(0)) << c.what;
        EXPECT_EQ(c.mark1, editor.Mark(1)) << c.what;
        EXPECT_EQ(c.messages, Messages()) << c.what;
        EXPECT_TRUE(host.directory.written.empty()) << c.what << ": only a commit writes";
        // The entry is opened once and closed once whether or not the commands succeed.
        EXPECT_EQ(1u, Opened()) << c.what;
        EXPECT_EQ(1, LastCloses()) << c.what;
    }
}

TEST_F(VBAEditTest, ReadingLines) {
    // CR LF, LF, CR and runs of them are one break; the header lines are
    // skipped case-insensitively; lines keep 510 characters.
    const std::string text = "ATTRIBUTE x\r\n\r\n\n\rone\n\n\ntwo\r\rthree\r\n" + std::string(600, 'z') + "\r\nlast";
    Open(text);
    VBAEdit editor;
    ASSERT_TRUE(Run(editor, ByName("M")));
    // The base is the offset of the first line after the header, past the breaks that follow it.
    EXPECT_EQ(text.find("one"), editor.Base());
    // Folding is turned off before the rewind so that the lines come back in their own case.
    editor.CaseFoldOff();
    std::vector<std::string> lines;
    editor.Rewind();
    while (editor.NextLine()) lines.push_back(editor.Line());
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("one", lines[0]);
    EXPECT_EQ("two", lines[1]);
    EXPECT_EQ("three", lines[2]);
    // The 90 characters beyond 510 are dropped rather than returned as another line; the count of
    // five lines above depends on that.
    EXPECT_EQ(std::string(510, 'z'), lines[3]);
    EXPECT_EQ("last", lines[4]);
    // After the last line the length is -1 and the line reads as an empty string, so a caller can
    // tell the end from a line.
    EXPECT_EQ(-1, editor.LineLength());
    EXPECT_EQ('\0', editor.Line()[0]);
}

TEST_F(VBAEditTest, LongLinesAreLoggedCutAndMarksStayInTheLine) {
    std::string line = "x" + std::string(600, 'y');
    Open(line + "\r\n");
    VBAEdit editor;
    // The line has 601 characters but 510 are kept, so "$" matches at the cut: the run of Y goes
    // from 1 to 510. Code 79 then logs even less of it, 422 characters, which are the X and 421 Y.
    ASSERT_TRUE(Run(editor, ByName("M") + Find(16, 0x00, 0x10, "Y*$") + "\x4F"));
    ASSERT_EQ(2u, Messages().size());
    EXPECT_EQ("X" + std::string(421, 'Y'), Messages()[0]);
    EXPECT_EQ(1u, editor.Mark(0));
    EXPECT_EQ(510u, editor.Mark(1));
}

// Reaching the limit ends the command successfully. Of 5000 letters 4097 are deleted and 903
// remain, and since each match is one character and the line feeds stay, the text shrinks from
// 10000 to 5903.
TEST_F(VBAEditTest, DeleteEveryMatchStopsAfter4097) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "K\n";
    Open(text);
    VBAEdit editor;
    ASSERT_TRUE(Run(editor, ByName("M") + Find(32, 0x00, 0x10, "K")));
    std::string left = TextOf(editor);
    EXPECT_EQ(5000u - 4097u, static_cast<size_t>(std::count(left.begin(), left.end(), 'K')));
    EXPECT_EQ(text.size() - 4097, left.size());
}

TEST_F(VBAEditTest, CommitByDocumentKind) {
    const std::string body = "Attribute VB_Name = \"M\"\r\nSub A()\r\nEnd Sub\r\n";
    // Apart from the header line this holds nothing but a blank, a tab and line ends, which is
    // what makes a commit remove the stream instead of writing it.
    const std::string blank = "Attribute VB_Name = \"M\"\r\n \t\r\n\r\n";
    // storageStatus is in force before the commit, and statusAfterWrite is set by the write
    // itself. The latter is 64 bits wide so that -1 can mean "leave it alone" without taking a
    // value from the status.
    struct Case {
        const char* what;
        std::string text;
        u32 mask;
        u32 storageStatus;
        i64 statusAfterWrite;
        bool result;
        bool written;
        std::vector<u16> removed;
        u16 runStatus;
    } cases[] = {
        {"other kind: written back", body, kOtherDocument, 0, -1, true, true, {}, 0},
        {"third kind: written back", body, kThirdDocument, 0, -1, true, true, {}, 0},
        {"storage kind: written back", body, kStorageDocument, 0, -1, true, true, {}, 0},
        {"storage and third kind take the plain road", body, kStorageDocument | kThirdDocument, 7, -1, true, true,
         {}, 0},
        {"storage kind with the storage not ready", body, kStorageDocument, 1, -1, false, false, {}, 0},
        {"storage status 5 after the write", body, kStorageDocument, 0, 5, true, true, {}, 4},
        {"only blanks left: the stream is removed", blank, kOtherDocument, 0, -1, true, false, {1}, 0},
        {"only blanks left, storage not ready", blank, kOtherDocument, 2, -1, false, false, {}, 0},
    };
    for (const Case& c : cases) {
        // "M" is put second so that the removal has to find the stream by name: the expected index
        // is 1, and a removal that took the first stream would show.
        host.storage.streams = {{"x", {}, 0, true}, {"M", {}, 0, true}};
        host.storage.removed.clear();
        host.storage.unusable = c.storageStatus;
        host.directory.written.clear();
        host.directory.writtenTexts.clear();
        // Runs inside the write, so the storage can be ready when the commit starts and report a
        // different status once the text is out. It holds a reference to the current row, so it
        // must be cleared before the loop's last row goes out of reach.
        host.directory.afterWrite = [this, &c] {
            if (c.statusAfterWrite >= 0) host.storage.unusable = static_cast<u32>(c.statusAfterWrite);
        };
        // Cleared for each row, because the status 4 expected after a late storage error would
        // otherwise show in the rows behind it.
        state.repairStatus = 0;
        Open(c.text, c.mask);
        VBAEdit editor;
        // Code 0x22 is unknown and would fail the string, so a true result proves that nothing
        // after the commit is run.
        EXPECT_EQ(c.result, Run(editor, ByName("M") + kCommit + "\x22")) << c.what << ": the commit ends the string";
        EXPECT_EQ(c.written, host.Written("M") == c.text) << c.what;
        EXPECT_EQ(c.removed, host.storage.removed) << c.what;
        EXPECT_EQ(c.runStatus, state.repairStatus) << c.what;
    }
    host.directory.afterWrite = nullptr;
    // The edited text is what is written; a refused write fails.
    Open(body);
    VBAEdit edited;
    // The last row above left the storage status at 2. This commit still succeeds, because a
    // document of the other kind with text left is written back without asking the storage.
    ASSERT_TRUE(Run(edited, ByName("M") + Find(16, 0x00, 0x10, "SUB A\\(\\)") + kDelete + kCommit));
    EXPECT_EQ("Attribute VB_Name = \"M\"\r\n\r\nEnd Sub\r\n", host.Written("M"));
    host.directory.acceptWrites = false;
    VBAEdit refused;
    EXPECT_FALSE(Run(refused, ByName("M") + kCommit));
    // Not a document kind: nothing is opened.
    Open(body, 0x1);
    // The mask 0x1 is none of the document kinds, so the string fails before the directory is
    // touched.
    VBAEdit none;
    EXPECT_FALSE(Run(none, ByName("M") + "\x40"));
    EXPECT_EQ(0u, Opened());
}

// Code 48 stores the text it carries and code 49 stores none, which the double records as
// "(none)".
TEST_F(VBAEditTest, StoreTextRecords) {
    struct Case {
        const char* what;
        u32 mask;
        bool answer;
        i64 statusAfter;
        u32 status;
        bool result;
        std::vector<std::pair<std::string, std::string>> stored;
    } cases[] = {
        {"48 and 49 store through the storage", kStorageDocument, true, -1, 0, true, {{"M", "abc"}, {"M", "(none)"}}},
        {"a refused store fails", kStorageDocument, false, -1, 0, false, {{"M", "abc"}}},
        {"status 5 after the store fails", kStorageDocument, true, 5, 0, false, {{"M", "abc"}}},
        {"a storage not ready is not asked", kStorageDocument, true, -1, 3, false, {}},
        {"without the storage kind nothing is stored", kOtherDocument, false, -1, 3, true, {}},
    };
    for (const Case& c : cases) {
        host.storage.stored.clear();
        host.storage.storeAnswer = c.answer;
        host.storage.statusAfterStore = c.statusAfter;
        host.storage.unusable = c.status;
        Open("Sub A()\r\n", c.mask);
        VBAEdit editor;
        EXPECT_EQ(c.result, Run(editor, ByName("M") + Store("abc") + "\x31")) << c.what;
        EXPECT_EQ(c.stored, host.storage.stored) << c.what;
    }
}

TEST_F(VBAEditTest, ModuleSelection) {
    Open("Sub A()\r\n");
    // Added after Open, which clears the entries. "M" is index 0 and "Second" is index 1.
    host.AddModule("Second", "Sub B()\r\n");
    // The count becomes 3, so index 2 is in range but has no name, and index 3 is the first one
    // out of range.
    host.directory.extraCount = 1;  // an index the directory has no name for
    struct Case {
        const char* what;
        std::string commands;
        // Selector 1 carries no number of its own; it takes the module index from the state. The
        // rows that select by name leave it at 0 and must not be led to "M" by it.
        u32 foundIndex;
        bool result;
        std::string opened;
    } cases[] = {
        {"by index", "\x01\x40", 1, true, "Second"},
        {"an index at the count", "\x01\x40", 3, false, ""},
        {"an index without a name", "\x01\x40", 2, false, ""},
        {"by name", ByName("Second") + "\x40", 0, true, "Second"},
        {"an absent name", ByName("Third") + "\x40", 0, false, ""},
        {"an unknown selector", "\x03\x40", 0, false, ""},
        {"an empty string", "", 0, false, ""},
    };
    for (const Case& c : cases) {
        state.foundIndex = c.foundIndex;
        VBAEdit editor;
        EXPECT_EQ(c.result, Run(editor, c.commands)) << c.what;
        // A failed selection leaves the module name empty.
        EXPECT_EQ(c.opened, std::string(editor.ModuleName())) << c.what;
    }
}

TEST_F(VBAEditTest, EntriesThatCannotBeRead) {
    struct Case {
        const char* what;
        // These are set on the directory entry after Open and before Run, which is when the entry
        // gets opened. An entry that was opened must be closed once on every failure path; one
        // that would not open must not be closed.
        bool opens, ready, hasContent, contentError;
        std::string text;
        int closes;
    } cases[] = {
        {"not opened", false, true, true, false, "Sub A()\n", 0},
        {"not ready", true, false, true, false, "Sub A()\n", 1},
        {"no content", true, true, false, false, "Sub A()\n", 1},
        {"content with an error", true, true, true, true, "Sub A()\n", 1},
        {"an empty module", true, true, true, false, "", 1},
    };
    for (const Case& c : cases) {
        Open(c.text);
        // Open leaves exactly one entry, so index 0 is module "M".
        DocumentItem& item = host.directory.entries[0];
        item.opens = c.opens;
        item.ready = c.ready;
        item.hasContent = c.hasContent;
        item.contentError = c.contentError;
        VBAEdit editor;
        EXPECT_FALSE(Run(editor, ByName("M") + "\x40")) << c.what;
        EXPECT_FALSE(editor.IsReady()) << c.what << ": a failed string resets the editor";
        EXPECT_EQ(c.closes, LastCloses()) << c.what;
    }
}

TEST_F(VBAEditTest, HostileCommandStrings) {
    // The name length byte counts the NUL, so these names give 0x80 and 0x81, the two sides of the
    // limit of 127 characters.
    const std::string name127(127, 'n');
    const std::string name128(128, 'n');
    struct Case {
        const char* what;
        std::string commands;
        bool result;
    } cases[] = {
        {"name field past the end", std::string("\x02\x09M\0", 4), false},
        {"name without its terminator fills the field", std::string("\x02\x01M", 3) + "\x40", true},
        {"name of 128 characters", std::string("\x02\x81", 2) + name128 + '\0' + "\x40", false},
        {"name of 127 characters, absent", std::string("\x02\x80", 2) + name127 + '\0' + "\x40", false},
        {"record cut after the code", ByName("M") + "\x10", false},
        {"record cut inside the mark bytes", ByName("M") + "\x10\x00\x10", false},
        {"pattern past the end", ByName("M") + std::string("\x10\x00\x10\x20SUB", 7), false},
        {"pattern without a terminator", ByName("M") + std::string("\x10\x1A\x1A\x03SUB", 7) + kDelete, true},
        {"store text past the end", ByName("M") + std::string("\x30\x40xy", 4), false},
        {"store length byte missing", ByName("M") + "\x30", false},
        {"delete with unset marks", ByName("M") + kDelete + kDelete, true},
        {"delete with mark 1 before mark 0", ByName("M") + Find(16, 0x10, 0x00, "SUB") + kDelete, true},
        {"delete with only mark 1 set", ByName("M") + Find(16, 0x1A, 0x10, "END") + kDelete, true},
        {"32 with one bad mark", ByName("M") + Find(32, 0x05, 0x10, "SUB"), false},
        {"32 whose match is empty deletes nothing and fails", ByName("M") + Find(32, 0x00, 0x10, "X*"), false},
        {"a commit after a failure is never reached", ByName("M") + "\x22" + kCommit, false},
    };
    // Each row must leave this text as it is, whether its string is accepted or not.
    const std::string text = "Sub A()\r\nEnd Sub\r\n";
    for (const Case& c : cases) {
        Open(text);
        host.directory.written.clear();
        VBAEdit editor;
        EXPECT_EQ(c.result, Run(editor, c.commands)) << c.what;
        EXPECT_TRUE(host.directory.written.empty()) << c.what;
        std::string now = TextOf(editor);
        // Both are right: a string that fails before its module is opened leaves the editor
        // without text, and one that gets further must leave the text unchanged.
        EXPECT_TRUE(now == text || now == "(no text)") << c.what;
    }
}

}  // namespace vba_edit_test
