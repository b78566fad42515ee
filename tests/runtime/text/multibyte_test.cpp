/*
 * Checks the character-stepping rules and the text functions that build on them: searches, case
 * changes, bounded formatting, in-place edits and splitting with escapes. In the two-byte mode a
 * lead byte takes the next byte along whatever it is, so many inputs put a letter or slash right
 * behind such a byte to see whether it is wrongly taken for a character. The editing functions get
 * the size of the buffer and are tried at the exact point where the text fills it. Splitting also
 * runs against an allocator that refuses memory after a set number of blocks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/services/test_allocator.h"
#include "runtime/text/char_array.h"
#include "runtime/text/multibyte.h"
#include "runtime/text/string_list.h"

namespace multibyte_test {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

namespace {

TEST(Multibyte, SteppingRules) {
    EXPECT_TRUE(IsMultiByteMode());
    const char lone[] = "\x81";
    // A lead byte right before the terminator steps one byte only, so a walk cannot jump over the
    // end of the text.
    EXPECT_EQ(lone + 1, NextChar(lone));
    const char pair[] = "\x81/a";
    EXPECT_EQ(pair + 2, NextChar(pair));
    // CharLength sees just the byte, not what follows, so a caller has to check for the end of the
    // text itself.
    EXPECT_EQ(2u, CharLength(0x81, false));
    EXPECT_EQ(1u, CharLength(0x7F, false));
    const struct {
        u8 byte;
        u32 length;
    } utf8[] = {{0x41, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2},
                {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 1}};
    for (const auto& c : utf8) EXPECT_EQ(c.length, CharLength(c.byte, true)) << int(c.byte);
    EXPECT_TRUE(IsLeadByteFor(0x80, false));
    EXPECT_FALSE(IsLeadByteFor(0x80, true));
    EXPECT_TRUE(IsLeadByteFor(0xC0, true));
    EXPECT_TRUE(IsLeadByte(0x81));
}

TEST(Multibyte, SearchesStepOverTrailBytes) {
    const char text[] = "\x81/a";
    // The slash is the second byte of a character, so none of the searches may find it.
    EXPECT_EQ(nullptr, FindLastChar(text, '/'));
    EXPECT_EQ(nullptr, FindLastCharMB(text, '/'));
    EXPECT_EQ(nullptr, FindFirstChar(text, '/'));
    const char plain[] = "a/b/c";
    EXPECT_EQ(plain + 3, FindLastChar(plain, '/'));
    EXPECT_EQ(plain + 3, FindLastCharMB(plain, '/'));
    EXPECT_EQ(plain + 1, FindFirstChar(plain, '/'));

    // "ab" starting at a trail byte is not a match; the real one is.
    const char trail[] = "\x82" "ab-ab";
    // At index 1 the "a" belongs to the character begun by 0x82, so the first true match is at
    // index 4.
    EXPECT_EQ(trail + 4, FindText(trail, "ab"));
    EXPECT_EQ(nullptr, FindText("ab", "abc"));
    EXPECT_EQ(trail + 3, FindText(trail, "-"));
    EXPECT_EQ(trail + 4, FindTextNoCase(trail, "AB"));
    // An empty search text matches at the start.
    EXPECT_EQ(trail, FindTextNoCase(trail, ""));
    EXPECT_EQ(nullptr, FindTextNoCase(nullptr, "a"));

    const char mixed[] = "a\x81\x82z";
    EXPECT_EQ(mixed + 3, LastCharPointer(mixed));
    const char two[] = "a\x81\x82";
    // The answer is the start of the last character, here index 1, not its final byte.
    EXPECT_EQ(two + 1, LastCharPointer(two));
    EXPECT_EQ(nullptr, LastCharPointer(""));
    EXPECT_EQ(mixed + 1, PrevChar(mixed, mixed + 3));
    EXPECT_EQ(mixed, PrevChar(mixed, mixed + 1));
    // There is nothing before the start of the text, so the answer is null.
    EXPECT_EQ(nullptr, PrevChar(mixed, mixed));
    EXPECT_EQ(mixed + 3, SkipChars(mixed, 2));
    // Skipping more characters than there are stops at the terminator.
    EXPECT_EQ(mixed + 4, SkipChars(mixed, 99));
    // The length counts bytes: three characters, one of them two bytes long, give 4.
    EXPECT_EQ(4u, TextLength(mixed));
    EXPECT_EQ(0u, TextLength(nullptr));

    char upper[] = "ab\x81" "cd";
    MakeUpperMB(upper);
    // The "c" is a trail byte and stays; the "d" after it is a character and changes.
    EXPECT_STREQ("AB\x81" "cD", upper);
}

// At most n characters are compared, and the result is -1, 0 or 1. In the second case the sixth
// character "2" meets a terminator and gives 1; in the last, "x" and "y" lie beyond n and do not
// count.
TEST(CharArray, CompareNoCaseN) {
    const struct {
        const char* a;
        const char* b;
        u32 n;
        int expected;
    } cases[] = {
        {".DATA\0\0", ".data\0\0", 6, 0},
        {".data2\0", ".data\0\0", 6, 1},
        {".data\0\0", ".data2\0", 6, -1},
        {"abc", "ABD", 3, -1},
        {"abc", "xyz", 0, 0},
        {"a\0x", "A\0y", 2, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, CompareNoCaseN(c.a, c.b, c.n)) << c.a;
    char text[] = "MiXeD 12 \x81" "a";
    // Unlike MakeUpperMB, this function goes byte by byte and also changes the letter behind 0x81.
    EXPECT_STREQ("MIXED 12 \x81" "A", MakeUpperAscii(text));
    EXPECT_STREQ("mixed 12 \x81" "a", MakeLowerAscii(text));
}

TEST(CharArray, FormatBoundedMatchesPrintfAndNeverOverruns) {
    struct Case {
        u32 size;
        const char* format;
        const char* text;
        int number;
    } cases[] = {
        {8, "%s", "abcdefghijklmnopqrst", 0},   {64, "%s%c%s", "dir", '/'}, {1, "%s", "abc", 0},
        {5, "%d", nullptr, -12345},             {64, "%08X", nullptr, 48879}, {9, "%s=%d", "k", 1234567},
        {21, "%s", "abcdefghijklmnopqrst", 0},  {20, "%s", "abcdefghijklmnopqrst", 0},
    };
    for (const Case& c : cases) {
        // Four extra bytes behind the stated size show whether anything is written too far.
        std::vector<char> out(c.size + 4, '#');
        std::vector<char> expected(c.size + 4, '#');
        u32 written;
        // Each format needs its own argument list, so the branches pick the call by what the
        // format contains.
        if (c.text && strstr(c.format, "%c")) {
            written = FormatBounded(out.data(), c.size, "%s%c%s", c.text, '/', "name");
            snprintf(expected.data(), c.size, "%s%c%s", c.text, '/', "name");
        } else if (c.text && strstr(c.format, "%d")) {
            written = FormatBounded(out.data(), c.size, "%s=%d", c.text, c.number);
            snprintf(expected.data(), c.size, "%s=%d", c.text, c.number);
        } else if (c.text) {
            written = FormatBounded(out.data(), c.size, "%s", c.text);
            snprintf(expected.data(), c.size, "%s", c.text);
        } else if (strchr(c.format, 'X')) {
            written = FormatBounded(out.data(), c.size, "%08X", c.number);
            snprintf(expected.data(), c.size, "%08X", c.number);
        } else {
            written = FormatBounded(out.data(), c.size, "%d", c.number);
            snprintf(expected.data(), c.size, "%d", c.number);
        }
        EXPECT_STREQ(expected.data(), out.data()) << c.format << " into " << c.size;
        // The return value is the length really stored, where snprintf gives the length it would
        // have needed: 20 letters into 8 bytes give 7.
        EXPECT_EQ(strlen(out.data()), written) << c.format << " into " << c.size;
        EXPECT_EQ('#', out[c.size]) << "wrote past the buffer";
    }
    char tiny[1] = {'#'};
    // With size 0 not even a terminator is written.
    EXPECT_EQ(0u, FormatBounded(tiny, 0, "%s", "abc"));
    EXPECT_EQ('#', tiny[0]);
    // Longer than any former work buffer: nothing is cut short of the room.
    std::string big(9000, 'b');
    std::vector<char> out(10000);
    EXPECT_EQ(9000u, FormatBounded(out.data(), 10000, "%s", big.c_str()));
}

TEST(CharArray, InPlaceEdits) {
    char text[16] = "abcdefg";
    // Position 2 and count 3 remove "cde". Repeating the call would reach index 5 of a text with 4
    // characters, so it changes nothing.
    DeleteText(text, 2, 3);
    EXPECT_STREQ("abfg", text);
    DeleteText(text, 2, 3);  // would pass the end
    EXPECT_STREQ("abfg", text);
    DeleteText(text, 4, 0);
    EXPECT_STREQ("abfg", text);

    char crlf[] = "a\r\nb\r\r\nc\r";
    // Each carriage return goes, including those not followed by a line feed.
    RemoveCarriageReturns(crlf);
    EXPECT_STREQ("a\nb\nc", crlf);

    char insert[10] = "abcd";
    EXPECT_EQ(insert, InsertText(insert, sizeof(insert), "XY", 2));
    EXPECT_STREQ("abXYcd", insert);
    // A position equal to the length appends.
    EXPECT_EQ(insert, InsertText(insert, sizeof(insert), "!", 6));
    EXPECT_STREQ("abXYcd!", insert);
}

// Ten bytes hold nine characters and the terminator. The first two inserts bring 7 characters to
// 9, so the third is refused with null and the text stays. Position 10 lies behind the end and is
// refused even for an empty insert.
TEST(CharArray, InsertTextRespectsCapacity) {
    char text[10] = "abcdefg";
    EXPECT_EQ(text, InsertText(text, sizeof(text), "1", 0));
    EXPECT_STREQ("1abcdefg", text);
    EXPECT_EQ(text, InsertText(text, sizeof(text), "2", 8));
    EXPECT_STREQ("1abcdefg2", text);
    EXPECT_EQ(nullptr, InsertText(text, sizeof(text), "3", 0));
    EXPECT_EQ(nullptr, InsertText(text, sizeof(text), "", 10));
    EXPECT_EQ(nullptr, InsertText(text, sizeof(text), nullptr, 0));
    EXPECT_STREQ("1abcdefg2", text);
}

TEST(CharArray, ReplaceFirstRespectsCapacity) {
    char text[12] = "one two";
    EXPECT_EQ(text, ReplaceFirst(text, sizeof(text), "two", "three"));
    EXPECT_STREQ("one three", text);
    EXPECT_EQ(text, ReplaceFirst(text, sizeof(text), "one ", ""));
    EXPECT_STREQ("three", text);
    // The new text has 12 characters and needs 13 bytes with its terminator, one more than there
    // is.
    EXPECT_EQ(nullptr, ReplaceFirst(text, sizeof(text), "three", "twelve-long!"));
    EXPECT_STREQ("three", text);
    // Null also means that the text was not found, so the result alone does not tell the two
    // causes apart.
    EXPECT_EQ(nullptr, ReplaceFirst(text, sizeof(text), "zz", "y"));
    // A match starting at a trail byte is no match.
    char dbcs[12] = "\x82" "ab";
    EXPECT_EQ(nullptr, ReplaceFirst(dbcs, sizeof(dbcs), "ab", "X"));
}

class SplitTest : public ::testing::Test {
protected:
    // The pieces are copied out with their lengths, and the list is released on return. That is
    // why the tests can expect no live blocks after a call.
    std::vector<std::string> Split(const std::string& data, char separator = ',', char escape = '\\') {
        CStringList list;
        SplitEscaped(data.data(), static_cast<u32>(data.size()), &list, separator, escape);
        std::vector<std::string> pieces;
        for (u32 i = 0; i < list.Count(); ++i) pieces.emplace_back(list.At(i)->CStr(), list.At(i)->Length());
        return pieces;
    }
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

TEST_F(SplitTest, PiecesAndEscapes) {
    using V = std::vector<std::string>;
    // The escape makes the next character plain text, whichever it is, and is itself dropped, also
    // at the very end of the data. A trailing separator gives a last empty piece, but empty data
    // gives no piece at all.
    EXPECT_EQ((V{"a,b", "c"}), Split("a\\,b,c"));
    EXPECT_EQ((V{"a\\b"}), Split("a\\\\b"));
    EXPECT_EQ((V{"axb"}), Split("a\\xb"));
    EXPECT_EQ((V{"a", "", "b", ""}), Split("a,,b,"));
    EXPECT_EQ((V{"ab"}), Split("ab\\"));
    EXPECT_EQ((V{}), Split(""));
    EXPECT_EQ((V{"x", "y"}), Split("x;y", ';', '%'));
    std::string many;
    for (int i = 0; i < 50; ++i) many += std::to_string(i) + ",";
    V pieces = Split(many);
    // Each of the 50 numbers is followed by a separator, so an empty piece comes last.
    ASSERT_EQ(51u, pieces.size());
    EXPECT_EQ("49", pieces[49]);
    EXPECT_EQ(0, allocator.LiveBlocks());
}

TEST_F(SplitTest, StopsCleanlyWithoutMemory) {
    // Each round lets a few more allocations through before refusing. The pieces obtained must be
    // the first ones in order, each complete, and nothing may stay allocated.
    for (long grant = 0; grant < 8; ++grant) {
        allocator.RefuseAfter(grant);
        std::vector<std::string> pieces = Split("a,b,c,d");
        EXPECT_LE(pieces.size(), 4u);
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(std::string(1, char('a' + i)), pieces[i]);
        allocator.RefuseAfter(-1);
        EXPECT_EQ(0, allocator.LiveBlocks());
    }
}

}  // namespace

}  // namespace multibyte_test
