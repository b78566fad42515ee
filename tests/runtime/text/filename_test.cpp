/*
 * Checks path handling over tables of example paths, for two path classes and for free functions
 * that work on plain character arrays. The recurring concern is that a separator or dot byte
 * inside a multi-byte character must not be taken for a real one. Some expected results are
 * written out; others come from a simple forward walk, from iconv or from Python's fnmatch, and
 * the tests that need those two programs are skipped when they cannot be run. The families differ
 * in what they answer when a path has no extension or no directory, so each has its own table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/services/test_allocator.h"
#include "host/temp_folder.h"
#include "runtime/text/kfilename.h"
#include "runtime/text/multibyte.h"
#include "runtime/text/path_routines.h"
#include "runtime/text/sfilename.h"

namespace filename_test {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

namespace {

// Runs a shell command and answers its standard output; false when it failed.
bool RunCommand(const std::string& command, std::string* output) {
    // The command goes through the shell, so pipes and quotes in it take effect.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    // Earlier contents of the output are dropped; if the command fails later, the part already
    // read stays in it.
    output->clear();
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, got);
    // A non-zero exit status counts as failure, which also covers a program that is not installed.
    // For a pipeline the shell reports the status of the last command.
    return pclose(pipe) == 0;
}

// The CP932 bytes of a UTF-8 text, made by iconv.
bool ToCp932(const std::string& utf8, std::string* out) {
    // The text stands between single quotes, so it must not contain one itself.
    return RunCommand("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t CP932", out);
}

// The scope takes the allocator's address, so the allocator has to be declared first.
class FileNameTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

// Slash and colon end the directory part, while a backslash does not: "dir\file" is one name. Only
// a dot in the last component counts, so "/dir.x/file" has no extension, and the last dot wins, so
// "file.tar.gz" gives ".gz". In ".profile" the whole name is the extension.
TEST_F(FileNameTest, NameParts) {
    const struct {
        const char* path;
        const char* fileName;
        const char* extension;  // "" when none
    } cases[] = {
        {"c:readme", "readme", ""},
        {"/dir/a.b", "a.b", ".b"},
        {"dir\\file", "dir\\file", ""},
        {"/dir.x/file", "file", ""},
        {"/dir.x/file.tar.gz", "file.tar.gz", ".gz"},
        {"dir/", "", ""},
        {"", "", ""},
        {".profile", ".profile", ".profile"},
    };
    for (const auto& c : cases) {
        TSFilename name(c.path, false);
        EXPECT_STREQ(c.fileName, name.GetFileName()) << c.path;
        const char* extension = name.GetExtension();
        if (*c.extension) {
            EXPECT_STREQ(c.extension, extension) << c.path;
        } else {
            // A path without extension gives back the start of the path, not null or an empty
            // text, so a caller has to compare the result with GetPath().
            EXPECT_EQ(name.GetPath(), extension) << c.path;
        }
    }
}

// The extension is passed with its dot. An existing one is replaced, and a dot in a directory name
// is left alone: "a.b/c.d/e" becomes "a.b/c.d/e.M".
TEST_F(FileNameTest, SetExtensionStaysInTheLastComponent) {
    const struct {
        const char* path;
        const char* result;
    } cases[] = {
        {"/tmp/scan", "/tmp/scan.M"},
        {"/tmp/scan.dat", "/tmp/scan.M"},
        {"/dir.x/file", "/dir.x/file.M"},
        {"a.b/c.d/e", "a.b/c.d/e.M"},
        {"", ".M"},
    };
    for (const auto& c : cases) {
        TSFilename name(c.path, false);
        EXPECT_TRUE(name.SetExtension(".M"));
        EXPECT_STREQ(c.result, name.GetPath()) << c.path;
    }
    TSFilename name("x", false);
    // A null extension is refused.
    EXPECT_FALSE(name.SetExtension(nullptr));
}

// RemoveFileName drops the separator along with the name, except for the root, where "/file"
// leaves "/". A path ending in a separator has no name to remove, so "dir/" stays. AppendComponent
// puts a separator in only where one is needed: "dir/" gives "dir/b" and the empty path gives "b".
// After a drive, SetFileName adds one too, so "c:file" becomes "c:/n".
TEST_F(FileNameTest, ComponentEdits) {
    const struct {
        const char* path;
        const char* removed;
        const char* appended;  // after AppendComponent("b") on the original
        const char* renamed;   // after SetFileName("n") on the original
    } cases[] = {
        {"/file", "/", "/file/b", "/n"},
        {"dir/file", "dir", "dir/file/b", "dir/n"},
        {"file", "", "file/b", "n"},
        {"dir/", "dir/", "dir/b", "dir/n"},
        {"a", "", "a/b", "n"},
        {"", "", "b", "n"},
        {"c:file", "c:", "c:file/b", "c:/n"},
    };
    for (const auto& c : cases) {
        TSFilename removed(c.path, false);
        removed.RemoveFileName();
        EXPECT_STREQ(c.removed, removed.GetPath()) << c.path;
        // Each edit starts from a fresh object, because the edits change the path in place.
        TSFilename appended(c.path, false);
        EXPECT_TRUE(appended.AppendComponent("b"));
        EXPECT_STREQ(c.appended, appended.GetPath()) << c.path;
        TSFilename renamed(c.path, false);
        EXPECT_TRUE(renamed.SetFileName("n"));
        EXPECT_STREQ(c.renamed, renamed.GetPath()) << c.path;
    }
}

// A component taken from the path itself: the separator (and the cut of
// SetFileName) must not change it, and growth must not leave it behind.
TEST_F(FileNameTest, ComponentTakenFromThePathItself) {
    TSFilename small("dir/file", false);
    // The argument points into the path's own buffer. Once the separator is written over the
    // terminator, that pointer would read "file/" and run on, so the result shows that the
    // original text was used.
    EXPECT_TRUE(small.AppendComponent(small.GetFileName()));
    EXPECT_STREQ("dir/file/file", small.GetPath());
    TSFilename renamed("dir/file", false);
    // Here the argument lies in the very part that is cut off before the new name is written.
    EXPECT_TRUE(renamed.SetFileName(renamed.GetFileName()));
    EXPECT_STREQ("dir/file", renamed.GetPath());

    // On the heap and full: the separator moves the path to a new buffer.
    std::string long_(300, 'd');
    // The loop below fills the buffer until only the terminator's place is left, so that the next
    // character forces it to grow.
    TSFilename full(long_.c_str(), false);
    while (full.Length() + 1 < full.GetPathString().Capacity()) full.AppendChar('x');
    // A copy is needed for the comparison, since the edit changes the path and may move it.
    std::string before = full.GetPath();
    EXPECT_TRUE(full.AppendComponent(full.GetPath()));
    EXPECT_EQ(before + "/" + before, std::string(full.GetPath()));
    EXPECT_EQ(STRING_OK, full.Status());

    TSFilename extension("dir/file.c", false);
    // The old extension is both the text being replaced and the text to write.
    EXPECT_TRUE(extension.SetExtension(extension.GetExtension()));
    EXPECT_STREQ("dir/file.c", extension.GetPath());
}

// The first component keeps its leading separator, so "/a/b/c" gives "/a" and leaves "/b/c". A
// text without a further separator has no first component and is left whole by the drop. With a
// leading backslash the following slash is dropped as well: "\srv/share" leaves "share".
TEST_F(FileNameTest, FirstComponentAndSeparators) {
    TStackString<64> first;
    const struct {
        const char* path;
        const char* first;
        const char* dropped;
    } cases[] = {
        {"/a/b/c", "/a", "/b/c"},
        {"a/b", "a", "/b"},
        {"abc", "", "abc"},
        {"\\srv/share", "\\srv", "share"},
    };
    for (const auto& c : cases) {
        TSFilename name(c.path, false);
        name.GetFirstComponent(&first);
        EXPECT_STREQ(c.first, first.CStr()) << c.path;
        name.DropFirstComponent();
        EXPECT_STREQ(c.dropped, name.GetPath()) << c.path;
    }
    TSFilename name("a\\b/c\\d", false);
    // Backslashes become slashes, and slashes that are already there stay.
    name.NormalizeSeparators();
    EXPECT_STREQ("a/b/c/d", name.GetPath());
    EXPECT_EQ('/', name.GetSeparator());
    EXPECT_STREQ("/", name.GetSeparatorString());
}

TEST_F(FileNameTest, CopiesComparisonsAndHeapObjects) {
    TSFilename a("/x/y", true);
    TSFilename b(a);
    // A copy takes over the UTF-8 flag along with the text.
    EXPECT_TRUE(b.IsUtf8());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == "/x/y");
    EXPECT_TRUE("/x/Y" != a);
    TStackString<16> text("/x/y");
    EXPECT_TRUE(text == a);
    TSFilename c(text, false);
    // Equality looks at the text alone: the two objects have different UTF-8 flags and still
    // compare equal.
    EXPECT_TRUE(c == a);
    c.AppendText(".z");
    c.AppendChar('!');
    EXPECT_STREQ("/x/y.z!", c.GetPath());
    b = c;
    // Assignment replaces the flag too, so b loses the one it got from a.
    EXPECT_FALSE(b.IsUtf8());
    EXPECT_STREQ("/x/y.z!", b.GetPath());

    long blocks = allocator.LiveBlocks();
    TSFilename* heap = new TSFilename("/on/the/process/heap", false);
    // The object itself does not come from the test allocator, and the unchanged block count shows
    // that its short text took no block either.
    EXPECT_FALSE(allocator.Owns(heap));
    EXPECT_EQ(blocks, allocator.LiveBlocks());
    delete heap;
}

// Seventy components of 1000 characters with 69 separators would make 70069 characters. The path
// stops at 65535 and remembers the cut in its status.
TEST_F(FileNameTest, PathGrowsToItsLimitThenCuts) {
    TSFilename name(false);
    std::string component(1000, 'c');
    for (int i = 0; i < 70; ++i) name.AppendComponent(component.c_str());
    EXPECT_EQ(65535u, name.Length());
    EXPECT_EQ(STRING_CUT, name.Status());
    allocator.RefuseAfter(0);
    TSFilename refused(false);
    for (int i = 0; i < 2; ++i) refused.AppendComponent(component.c_str());
    // Without memory the path keeps the 127 characters it has room for, and the status tells this
    // apart from a path cut at the size limit.
    EXPECT_EQ(127u, refused.Length());
    EXPECT_EQ(STRING_NO_MEMORY, refused.Status());
}

TEST_F(FileNameTest, TwoByteRuleKeepsTrailBytes) {
    // 0x81 followed by '/' is one character when the UTF-8 flag is clear.
    TSFilename name("a/\x81/b", false);
    // The position is the index to start from on the way in and the index of the match on the way
    // out.
    u32 position = 0;
    const char* found = name.FindLastOf("/", &position);
    ASSERT_NE(nullptr, found);
    // The slash at index 3 is the second byte of the character that starts at index 2, so the last
    // real separator is the one at index 1.
    EXPECT_EQ(1u, position);
    EXPECT_STREQ("\x81/b", name.GetFileName());
    TSFilename tail("ab\x81\x82", false);
    // The last character is two bytes long and cannot be given as a single char, so the answer is
    // 0.
    EXPECT_EQ(0, tail.LastChar());
    TSFilename plain("ab/", false);
    EXPECT_EQ('/', plain.LastChar());

    // With the UTF-8 flag, a three-byte character is stepped over whole.
    TSFilename utf8("x/\xE8\xA1\xA8.t", true);
    position = 0;
    EXPECT_NE(nullptr, utf8.FindLastOf(".", &position));
    // The bytes are x, slash, three bytes at 2 to 4, then the dot at 5.
    EXPECT_EQ(5u, position);
    position = 3;
    // The search starts behind the only slash, so it finds nothing.
    EXPECT_EQ(nullptr, utf8.FindFirstOf("/", &position));
    EXPECT_EQ('t', utf8.LastChar());
}

// The searches from the end (and the last character) agree with a walk from
// the start over random texts full of lead bytes, separators and dots, from
// every start position, in both text modes.
TEST_F(FileNameTest, SearchesFromTheEndAgreeWithAWalk) {
    // The bytes above 0x7F behave differently in the two modes: without the UTF-8 flag each takes
    // the next byte along, while with it 0xC3 leads two bytes, 0xE0 leads three and 0x81 stands
    // alone.
    const char alphabet[] = {'/', '.', 'a', ':', '\x81', '\xC3', '\xE0', '\xFF'};
    // The forward rule: the last character of `set` that is one byte long,
    // from `start` (taken as a character start) on.
    auto walk = [](const std::string& text, const char* set, size_t start, bool utf8) -> long {
        long found = -1;
        for (size_t i = start; i < text.size();) {
            const u8 byte = static_cast<u8>(text[i]);
            // In two-byte mode a lead byte that is the last byte of the text counts as one
            // character by itself.
            size_t step = utf8 ? CharLength(byte, true) : ((byte & 0x80) && i + 1 < text.size() ? 2 : 1);
            // A UTF-8 character cut off by the end of the text is shortened to what is there: 0xE0
            // followed by one last byte steps 2, not 3.
            if (i + step > text.size()) step = text.size() - i;
            if (step == 1 && strchr(set, text[i])) found = static_cast<long>(i);
            i += step;
        }
        return found;
    };
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(20261215);
    const char* const sets[] = {".", "/", "/.", "a:"};
    for (int round = 0; round < 4000; ++round) {
        // Lengths run from 0 to 23, so the empty text is covered.
        std::string text(random() % 24, 'a');
        for (char& c : text) c = alphabet[random() % sizeof alphabet];
        const char* slash = FindLastChar(text.c_str(), '/');
        // FindLastChar takes no mode, so it is compared with the two-byte walk only.
        EXPECT_EQ(walk(text, "/", 0, false), slash ? slash - text.c_str() : -1) << text;
        for (const bool utf8 : {false, true}) {
            TSFilename name(text.c_str(), utf8);
            // The last character, when it is one byte long.
            long lastStart = -1;
            for (size_t i = 0; i < text.size();) {
                lastStart = static_cast<long>(i);
                const u8 byte = static_cast<u8>(text[i]);
                i += utf8 ? CharLength(byte, true) : ((byte & 0x80) && i + 1 < text.size() ? 2 : 1);
            }
            // The last character counts only when it starts at the final byte; for a longer one,
            // and for the empty text, the expected answer is 0.
            const char lastChar = lastStart >= 0 && lastStart + 1 >= static_cast<long>(text.size()) ? text[lastStart] : 0;
            EXPECT_EQ(lastChar, name.LastChar()) << text << " " << utf8;
            for (const char* set : sets) {
                // Starts include the end of the text and positions inside a character. The walk
                // takes any start as the beginning of a character, and the search must do the
                // same.
                for (size_t start = 0; start <= text.size(); ++start) {
                    u32 position = static_cast<u32>(start);
                    const char* found = name.FindLastOf(set, &position);
                    const long expected = walk(text, set, start, utf8);
                    ASSERT_EQ(expected, found ? found - name.GetPath() : -1) << text << " " << set << " " << start;
                    // The position is compared only after a match.
                    if (found) {
                        EXPECT_EQ(static_cast<u32>(expected), position);
                    }
                }
            }
        }
    }
}

// Real double-byte names: CP932 characters whose trail byte is 0x5C, the
// backslash, made by iconv.
TEST_F(FileNameTest, Cp932NamesWithBackslashTrailBytes) {
    std::string table, so;
    if (!ToCp932("表", &table) || !ToCp932("ソ", &so)) GTEST_SKIP() << "iconv with CP932 not available";
    // The checks below depend on these exact bytes, so a converter that gives others stops the
    // test here.
    ASSERT_EQ(std::string("\x95\x5C"), table);
    ASSERT_EQ(std::string("\x83\x5C"), so);

    // dir\ソ\表.txt in backslash form: only the real separators turn.
    std::string windows = "dir\\" + so + "\\" + table + ".txt";
    TSFilename name(windows.c_str(), false);
    name.NormalizeSeparators();
    // Only the two separators differ from the source; the 0x5C bytes inside the two characters
    // remain.
    std::string expected = "dir/" + so + "/" + table + ".txt";
    EXPECT_EQ(expected, name.GetPath());
    EXPECT_EQ(table + ".txt", name.GetFileName());
    EXPECT_STREQ(".txt", name.GetExtension());

    // The function edits its argument in place, so it gets a writable copy with its own
    // terminator.
    std::vector<char> upper(windows.begin(), windows.end());
    upper.push_back(0);
    NormalizePathUpper(upper.data());
    EXPECT_EQ("DIR/" + so + "/" + table + ".TXT", std::string(upper.data()));

    // A name ending in a 0x5C trail byte has no trailing separator.
    std::string ending = "a/" + so;
    EXPECT_EQ(nullptr, FindLastChar(ending.c_str(), '\\'));
    TSFilename endsInSo(ending.c_str(), false);
    // The final 0x5C belongs to a two-byte character, so there is no trailing separator and
    // AppendComponent has to add one.
    EXPECT_EQ(0, endsInSo.LastChar());
    EXPECT_TRUE(endsInSo.AppendComponent("x"));
    EXPECT_EQ(ending + "/x", endsInSo.GetPath());

    // '?' takes a whole two-byte character; '\\' never meets a trail byte.
    std::string file = table + ".txt";
    EXPECT_TRUE(MatchWildcard(file.c_str(), "?.txt", false));
    // The name has one character before ".txt", although that character is two bytes long.
    EXPECT_FALSE(MatchWildcard(file.c_str(), "??.txt", false));
    EXPECT_FALSE(MatchWildcard(file.c_str(), "*\\.txt", false));
    EXPECT_TRUE(MatchWildcard(file.c_str(), (table + "*").c_str(), true));

    TKFileName k(("d/" + so).c_str());
    EXPECT_EQ(so, k.GetFileName());
    k.MakeUpper();
    // Upper-casing turns "d" into "D" and leaves both bytes of the character as they are.
    EXPECT_EQ("D/" + so, std::string(k.GetText()));
    std::vector<char> replace(64, 0);
    strcpy(replace.data(), ("d/" + table).c_str());
    // Taking the 0x5C byte for a separator would give an empty name here.
    EXPECT_EQ(table, GetFileNamePart(replace.data()));
}

// "*.*" matches names without a dot as well, such as "README". A question mark needs exactly one
// character, so "a?c" does not match "ac". A null name matches nothing, not even "*".
TEST(PathRoutines, WildcardCases) {
    EXPECT_TRUE(MatchWildcard("report.txt", "*.TXT", true));
    EXPECT_FALSE(MatchWildcard("report.txt", "*.TXT", false));
    EXPECT_TRUE(MatchWildcard("README", "*.*", false));
    EXPECT_FALSE(MatchWildcard("ac", "a?c", false));
    EXPECT_TRUE(MatchWildcard("QV12345", "QV*", false));
    EXPECT_FALSE(MatchWildcard(nullptr, "*", false));
    // Many stars over a long name finish quickly.
    std::string name(4000, 'a');
    // There is no "b" in the name, so the answer is false only after the stars have been tried;
    // going back over all their combinations would take far too long.
    EXPECT_FALSE(MatchWildcard(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*b", false));
    EXPECT_TRUE(HasWildcards("a?b"));
    EXPECT_TRUE(HasWildcards("*"));
    EXPECT_FALSE(HasWildcards("ab"));
    EXPECT_FALSE(HasWildcards(nullptr));
}

// Patterns of '*', '?' and literals: the same answers as Python's fnmatch
// (case-sensitive, and with both sides upper-cased for ignore case).
TEST(PathRoutines, WildcardAgreesWithPythonFnmatch) {
    std::mt19937 random(20240531);
    const char nameAlphabet[] = "abB.";
    const char patternAlphabet[] = "aAb.*?";
    // The fixed cases cover empty names and patterns, runs of stars, and names where the first
    // place a star could stop is the wrong one.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", "*"}, {"", "?"}, {"", ""}, {"a", ""}, {"abc", "a*c"}, {"abc", "*b"}, {"abc", "**c"},
        {"abc", "a*?*c"}, {"ab", "a*?*b"}, {"x.y.z", "*.z"}, {"mississippi", "*sip*"},
        {"mississippi", "m*iss*pi"}, {"aaa", "a*a*a*a"},
    };
    for (int i = 0; i < 600; ++i) {
        std::string name, pattern;
        int nameLength = static_cast<int>(random() % 7), patternLength = static_cast<int>(random() % 6);
        // The modulus 4, like the 6 for patterns, leaves out the terminator of the alphabet array.
        for (int j = 0; j < nameLength; ++j) name += nameAlphabet[random() % 4];
        for (int j = 0; j < patternLength; ++j) pattern += patternAlphabet[random() % 6];
        // fnmatch asks for a real dot here, so the two would disagree by design.
        if (pattern == "*.*") continue;  // ours matches every name
        cases.emplace_back(name, pattern);
    }
    std::string path = testhost::TempPath("wildcardXXXXXX");
    // mkstemp writes the chosen name over the X characters, so it needs the string's own buffer.
    int fd = mkstemp(&path[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        // Neither alphabet contains the bar, so it can separate name and pattern. The enclosing
        // block closes the file, which writes it out before Python reads it.
        for (const auto& c : cases) out << c.first << "|" << c.second << "\n";
    }
    std::string answers;
    // The script prints two digits for each case, first with case respected and then with both
    // sides upper-cased, in the same form as the text built from MatchWildcard below.
    bool ran = RunCommand(std::string("python3 -c '") +
                              "import sys, fnmatch\n"
                              "for line in open(sys.argv[1]):\n"
                              "    n, p = line.rstrip(\"\\n\").split(\"|\")\n"
                              "    print(int(fnmatch.fnmatchcase(n, p)), int(fnmatch.fnmatchcase(n.upper(), p.upper())))\n"
                              "' " + path,
                          &answers);
    // The file is removed before the possible skip, so it does not stay behind.
    unlink(path.c_str());
    if (!ran) GTEST_SKIP() << "python3 not available";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < answers.size()) {
        size_t end = answers.find('\n', start);
        lines.push_back(answers.substr(start, end - start));
        start = end + 1;
    }
    // The loop below indexes both lists together, so their sizes must agree first.
    ASSERT_EQ(cases.size(), lines.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const char* n = cases[i].first.c_str();
        const char* p = cases[i].second.c_str();
        std::string ours = std::string(MatchWildcard(n, p, false) ? "1" : "0") + " " +
                           (MatchWildcard(n, p, true) ? "1" : "0");
        EXPECT_EQ(lines[i], ours) << "name '" << n << "' pattern '" << p << "'";
    }
}

// Unlike TSFilename, GetExtensionPart answers without the dot and gives an empty text when there
// is none, and RemoveFileNamePart drops the colon too: "c:name.x" leaves "c".
TEST(PathRoutines, PlainArrayParts) {
    const struct {
        const char* path;
        const char* fileName;
        const char* removed;
        const char* extension;
    } cases[] = {
        {"/dir/a.b", "a.b", "/dir", "b"},
        {"c:name.x", "name.x", "c", "x"},
        {"/file", "file", "/", ""},
        {"file", "file", "", ""},
        {"a/b", "b", "a", ""},
        {"/dir.x/file", "file", "/dir.x", ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.path, c.path + strlen(c.path) + 1);
        EXPECT_STREQ(c.fileName, GetFileNamePart(buffer.data())) << c.path;
        EXPECT_STREQ(c.extension, GetExtensionPart(buffer.data())) << c.path;
        // This edit comes last, because it shortens the buffer that the two reads above need
        // whole.
        RemoveFileNamePart(buffer.data());
        EXPECT_STREQ(c.removed, buffer.data()) << c.path;
    }

    // The directory with its slash takes 5 of the 16 bytes and the terminator one, so a new name
    // may have 10 characters. "0123456789" just fits; "much-too-long" has 13 and is refused with
    // the path unchanged.
    char path[16] = "/dir/old.txt";
    EXPECT_TRUE(ReplaceFileNamePart(path, sizeof(path), "new.bin"));
    EXPECT_STREQ("/dir/new.bin", path);
    EXPECT_FALSE(ReplaceFileNamePart(path, sizeof(path), "much-too-long"));
    EXPECT_STREQ("/dir/new.bin", path);
    EXPECT_TRUE(ReplaceFileNamePart(path, sizeof(path), "0123456789"));
    EXPECT_STREQ("/dir/0123456789", path);

    char upper[] = "c:\\Dir/sub\\file.txt";
    EXPECT_STREQ("C:/DIR/SUB/FILE.TXT", NormalizePathUpper(upper));

    EXPECT_STREQ("b.c", GetFileNamePlain("a/b.c"));
    EXPECT_STREQ("abc", GetFileNamePlain("abc"));
    EXPECT_STREQ("c", GetExtensionPlain("a/b.c"));
    // The dot belongs to the directory, and the plain variant gives back the whole text when it
    // finds no extension.
    EXPECT_STREQ("a.b/c", GetExtensionPlain("a.b/c"));
    char plain1[] = "/file", plain2[] = "a/b/c", plain3[] = "abc";
    RemoveFileNamePlain(plain1);
    RemoveFileNamePlain(plain2);
    RemoveFileNamePlain(plain3);
    EXPECT_STREQ("/", plain1);
    EXPECT_STREQ("a/b", plain2);
    // Without a separator the plain variant leaves the text as it is, whereas RemoveFileNamePart
    // empties it.
    EXPECT_STREQ("abc", plain3);
}

// A network path keeps its server and share, or only the server when no share follows. A drive
// comes back in upper case without its slash, and other paths have an empty root.
TEST(PathRoutines, PathRoot) {
    const struct {
        const char* path;
        const char* root;
    } cases[] = {
        {"\\\\srv/share/dir", "\\\\srv/share"},
        {"\\\\srv/share", "\\\\srv/share"},
        {"\\\\srv", "\\\\srv"},
        {"c:/x", "C:"},
        {"/usr/bin", ""},
        {"", ""},
    };
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    for (const auto& c : cases) {
        // The old contents show that the output is replaced even when the root is empty.
        TStackString<32> out("junk");
        GetPathRoot(&out, c.path);
        EXPECT_STREQ(c.root, out.CStr()) << c.path;
    }
}

// This class gives and takes extensions without the dot and answers null when there is none, where
// TSFilename uses the dot and gives back the path. Only the last extension is affected:
// "file.tar.gz" turns into "file.tar.bz2".
TEST(KFileName, Operations) {
    TKFileName name("/dir.x/file.tar.gz");
    EXPECT_STREQ("file.tar.gz", name.GetFileName());
    EXPECT_STREQ("gz", name.GetExtension());
    EXPECT_TRUE(name.ReplaceExtension("bz2"));
    EXPECT_STREQ("/dir.x/file.tar.bz2", name.GetText());
    EXPECT_NE(nullptr, name.RemoveExtension());
    EXPECT_STREQ("/dir.x/file.tar", name.GetText());

    TKFileName noExtension("/dir.x/file");
    EXPECT_EQ(nullptr, noExtension.GetExtension());
    EXPECT_EQ(nullptr, noExtension.RemoveExtension());
    // With nothing to replace, the dot and the extension are added.
    EXPECT_TRUE(noExtension.ReplaceExtension("M"));
    EXPECT_STREQ("/dir.x/file.M", noExtension.GetText());

    const struct {
        const char* path;
        const char* removed;
        const char* renamed;
    } cases[] = {
        {"/file", "/", "/n"}, {"file", "", "n"}, {"a/b/c", "a/b", "a/b/n"}, {"a/", "a", "a/n"},
    };
    for (const auto& c : cases) {
        TKFileName removed(c.path);
        removed.RemoveFileName();
        EXPECT_STREQ(c.removed, removed.GetText()) << c.path;
        TKFileName renamed(c.path);
        EXPECT_TRUE(renamed.SetFileName("n"));
        EXPECT_STREQ(c.renamed, renamed.GetText()) << c.path;
    }

    TKString search("a/b/c.d");
    EXPECT_STREQ("/c.d", search.FindLastChar('/'));
    // Given a single character, FindText finds its first place, as opposed to FindLastChar above.
    EXPECT_STREQ("/b/c.d", search.FindText('/'));
    EXPECT_STREQ("c.d", search.FindText("c."));
    EXPECT_STREQ("d", search.LastCharPointer());
    EXPECT_EQ(nullptr, TKString().LastCharPointer());

    // Bounded to 4095 characters.
    std::string longText(5000, 'k');
    TKString bounded;
    // An overlong text is cut to 4095 characters and kept; false tells that something was lost.
    EXPECT_FALSE(bounded.Assign(longText.c_str()));
    EXPECT_EQ(4095u, bounded.Length());
    EXPECT_FALSE(bounded.Append("x"));
    TKFileName full(longText.substr(0, 4093).c_str());
    // 4093 characters and the separator make 4094, so only the first letter of "abc" still fits.
    EXPECT_FALSE(full.AppendComponent("abc"));
    EXPECT_EQ(4095u, full.Length());
}

// Texts taken from the buffer itself survive the edits made before they are
// copied in.
TEST(KFileName, TextTakenFromItself) {
    TKFileName appended("dir/file");
    EXPECT_TRUE(appended.AppendComponent(appended.GetFileName()));
    EXPECT_STREQ("dir/file/file", appended.GetText());
    TKFileName renamed("dir/file");
    EXPECT_TRUE(renamed.SetFileName(renamed.GetFileName()));
    EXPECT_STREQ("dir/file", renamed.GetText());
    TKFileName extension("dir/file.c");
    // The argument points at the text behind the dot, which is cut away before the new extension
    // goes in.
    EXPECT_TRUE(extension.ReplaceExtension(extension.GetExtension()));
    EXPECT_STREQ("dir/file.c", extension.GetText());
}

}  // namespace

}  // namespace filename_test
