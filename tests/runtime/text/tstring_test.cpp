/*
 * Checks the fixed, growable and heap strings, the bounded copy routines and the integer format
 * parser against worked examples. The string tests share a fixture that puts a test allocator in
 * place first, so they can count live blocks and make allocation fail at a chosen moment. Strings
 * that must be built successfully are therefore created before the refusal is switched on. The
 * format tests parse a specification and then write a number through it into a string, whose limit
 * decides where the output stops. The tests do not depend on each other.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/services/test_allocator.h"
#include "runtime/text/format_spec.h"
#include "runtime/text/tstring.h"

namespace tstring_test {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

namespace {

class TStringTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    // Holds the address of allocator, so it is declared after it and destroyed before it.
    ScopedAllocator scoped{&allocator};
};

TEST_F(TStringTest, StackStringCutsAtItsCapacity) {
    // The capacity counts the terminator, leaving room for four characters.
    TStackString<5> s;
    EXPECT_FALSE(s.Assign("abcdef"));
    EXPECT_STREQ("abcd", s.CStr());
    EXPECT_EQ(4u, s.Length());
    EXPECT_EQ(STRING_CUT, s.Status());
    // Appending to a full string fails and leaves the text alone.
    EXPECT_FALSE(s.AppendChar('x'));
    EXPECT_STREQ("abcd", s.CStr());
    EXPECT_EQ(0, allocator.Allocations());
}

TEST_F(TStringTest, GrowableStringMovesToTheHeap) {
    TGrowableString<32, 65535> s;
    std::string text(100, 'q');
    EXPECT_TRUE(s.Append(text.c_str(), 100, true));
    // The text needs 101 bytes with its terminator. The expected growth is a step of 256 on top of
    // the initial 32, not an exact fit.
    EXPECT_EQ(32u + 256u, s.Capacity());
    EXPECT_TRUE(s.OwnsBuffer());
    EXPECT_EQ(text, s.CStr());
    // The first 32 bytes are part of the object, so the grown buffer is the only block.
    EXPECT_EQ(1, allocator.LiveBlocks());
    EXPECT_EQ(STRING_OK, s.Status());
}

TEST_F(TStringTest, GrowthStopsAtTheMaximum) {
    // Unlike the previous test, the text is longer than the string may ever become. The buffer
    // grows to exactly the maximum of 300, and 299 characters plus the terminator fill it.
    TGrowableString<32, 300> s;
    std::string text(400, 'z');
    EXPECT_FALSE(s.Assign(text.c_str()));
    EXPECT_EQ(300u, s.Capacity());
    EXPECT_EQ(299u, s.Length());
    EXPECT_EQ(STRING_CUT, s.Status());
    EXPECT_EQ(text.substr(0, 299), s.CStr());
}

TEST_F(TStringTest, HeapStringTakesItsBufferAtOnceAndReleasesIt) {
    {
        // The inner scope runs the destructor before the final count of live blocks.
        THeapString s;
        EXPECT_EQ(256u, s.Capacity());
        EXPECT_STREQ("", s.CStr());
        EXPECT_EQ(1, allocator.LiveBlocks());
        s = "hello";
        EXPECT_TRUE(s == "hello");
    }
    EXPECT_EQ(0, allocator.LiveBlocks());
}

// The append needs 305 characters but the buffer cannot grow past 256 bytes. What fits is still
// added: "hello" and 250 of the 'x' characters, 255 in all. The status reports the missing memory
// and not the cut.
TEST_F(TStringTest, RefusedGrowthKeepsTextAndStickyNoMemory) {
    THeapString s;
    ASSERT_TRUE(s.Assign("hello"));
    allocator.RefuseAfter(0);
    std::string text(300, 'x');
    EXPECT_FALSE(s.AppendText(text.c_str()));
    EXPECT_EQ(STRING_NO_MEMORY, s.Status());
    EXPECT_EQ(255u, s.Length());
    EXPECT_EQ(0, strncmp(s.CStr(), "hello", 5));
    // Later cuts and bad arguments never replace the no-memory status.
    EXPECT_FALSE(s.Assign(text.c_str()));
    EXPECT_EQ(STRING_NO_MEMORY, s.Status());
    EXPECT_FALSE(s.Insert(0, nullptr));
    EXPECT_EQ(STRING_NO_MEMORY, s.Status());
}

TEST_F(TStringTest, HeapStringWithoutMemoryHasNoBuffer) {
    // Must come before the string is declared, since the constructor itself asks for the buffer.
    allocator.RefuseAfter(0);
    THeapString s;
    EXPECT_EQ(STRING_NO_MEMORY, s.Status());
    EXPECT_EQ(nullptr, s.Data());
    // CStr gives a usable empty string even though Data is null, so readers can print the string
    // without checking. Edits fail instead, even Truncate(0), which would change nothing.
    EXPECT_STREQ("", s.CStr());
    EXPECT_FALSE(s.Assign("x"));
    EXPECT_FALSE(s.AppendText("x"));
    EXPECT_FALSE(s.Truncate(0));
    u32 position = 0;
    EXPECT_EQ(nullptr, s.FindAnyOf("x", &position, false));
}

TEST_F(TStringTest, ObjectsComeFromTheHostAllocator) {
    // Two blocks are taken here, one for the object and one for its buffer.
    THeapString* s = new THeapString;
    ASSERT_NE(nullptr, s);
    EXPECT_TRUE(allocator.Owns(s));
    TString* base = s;
    // Deleting through the base pointer has to reach the derived destructor, or the buffer would
    // stay alive and the count below would not be zero.
    delete base;  // the deleting destructor releases both blocks
    EXPECT_EQ(0, allocator.LiveBlocks());
    allocator.RefuseAfter(0);
    // A refused allocation makes the new expression yield null without running the constructor, so
    // callers have to test the pointer.
    TGrowableString<32, 65535>* refused = new TGrowableString<32, 65535>;
    EXPECT_EQ(nullptr, refused);
}

// The latest failure wins between a cut and a bad argument. Only the no-memory status is kept
// against later ones.
TEST_F(TStringTest, StatusOneAndTwoReplaceEachOther) {
    TStackString<5> s;
    s.Assign("abcdef");
    EXPECT_EQ(STRING_CUT, s.Status());
    s.Assign(nullptr);
    EXPECT_EQ(STRING_BAD_ARGUMENT, s.Status());
    s.AppendText("zzzzzz");
    EXPECT_EQ(STRING_CUT, s.Status());
}

TEST_F(TStringTest, AppendingAPieceOfItselfAcrossGrowth) {
    // Seven characters and the terminator fill the 8 bytes exactly, so the append has to move the
    // text while its source still points into the old buffer.
    TGrowableString<8, 65535> s("abcdefg");
    EXPECT_TRUE(s.Append(s.Data() + 1, 6, true));
    EXPECT_STREQ("abcdefgbcdefg", s.CStr());
    // The source "bcdefg" lies behind the insertion point and is itself shifted when room is made.
    // It has to be inserted as it read before the shift.
    EXPECT_TRUE(s.Insert(1, s.Data() + 7));
    EXPECT_STREQ("abcdefgbcdefgbcdefg", s.CStr());
}

TEST_F(TStringTest, AssignAndAppendFromItselfAndFromElsewhere) {
    // Overlapping copies (a piece of the string itself) and plain ones.
    TGrowableString<32, 65535> s("abcdefg");
    // Source bytes 2 to 6 and target bytes 0 to 4 overlap, so the copy must cope with moving a
    // text down onto itself.
    EXPECT_TRUE(s.AssignN(s.Data() + 2, 5, true));
    EXPECT_STREQ("cdefg", s.CStr());
    EXPECT_TRUE(s.Append(s.Data(), 3, true));
    EXPECT_STREQ("cdefgcde", s.CStr());
    const std::string outside(3000, 'x');
    EXPECT_TRUE(s.Append(outside.data(), 3000, true));
    EXPECT_EQ(3008u, s.Length());
    EXPECT_EQ(std::string("cdefgcde") + outside, s.CStr());
    // The same overlap on a longer run: 2000 bytes move down by 8, dropping the "cdefgcde" in
    // front.
    EXPECT_TRUE(s.AssignN(s.Data() + 8, 2000, true));
    EXPECT_EQ(std::string(2000, 'x'), s.CStr());
}

TEST_F(TStringTest, EditingOperations) {
    TGrowableString<8, 65535> s("abcdef");
    EXPECT_TRUE(s.Truncate(6));
    // Truncating to the current length succeeds, but a larger value is refused because the string
    // cannot be lengthened this way.
    EXPECT_FALSE(s.Truncate(7));
    // 4 + 3 passes the length of 6, so nothing is erased; the range is not shortened.
    EXPECT_FALSE(s.Erase(4, 3));
    EXPECT_TRUE(s.Erase(1, 2));
    EXPECT_STREQ("adef", s.CStr());
    EXPECT_FALSE(s.Insert(4, "x"));  // only before an existing byte
    EXPECT_EQ(STRING_BAD_ARGUMENT, s.Status());
    // The result needs 15 bytes, more than the initial 8, so this insertion also covers growth.
    EXPECT_TRUE(s.Insert(1, "0123456789"));
    EXPECT_STREQ("a0123456789def", s.CStr());
    EXPECT_TRUE(s.Overwrite(0, "AB"));
    // Overwriting cannot extend the text. With a length of 14, two bytes at 13 would end at 15,
    // and not even the first is written.
    EXPECT_FALSE(s.Overwrite(13, "xy"));
    EXPECT_STREQ("AB123456789def", s.CStr());
    EXPECT_TRUE(s.Truncate(2));
    EXPECT_EQ('B', s.LastChar());
    EXPECT_TRUE(s.Truncate(0));
    EXPECT_EQ(0, s.LastChar());

    TStackString<8> fixed("abcdef");
    // 6 + 2 characters and the terminator need 9 bytes of 8. Insert refuses as a whole where
    // Append would keep a part; with a single 'x' the 8 bytes are exactly filled.
    EXPECT_FALSE(fixed.Insert(0, "xy"));
    EXPECT_EQ(STRING_CUT, fixed.Status());
    EXPECT_STREQ("abcdef", fixed.CStr());
    EXPECT_TRUE(fixed.Insert(0, "x"));
    EXPECT_STREQ("xabcdef", fixed.CStr());
}

TEST_F(TStringTest, ComparisonsAndSearches) {
    TStackString<32> s("Hello/World.txt");
    TStackString<32> same("Hello/World.txt");
    EXPECT_TRUE(s == "Hello/World.txt");
    EXPECT_TRUE("Hello/World.txt" == s);
    EXPECT_TRUE(s == same);
    EXPECT_TRUE(s != "Hello/World.tx");
    EXPECT_FALSE(s.Equals(nullptr));
    EXPECT_EQ(STRING_BAD_ARGUMENT, s.Status());
    EXPECT_TRUE(s.MatchesAt(6, "World"));
    // The text ends after "txt" at 12, so the fourth character has nothing to match.
    EXPECT_FALSE(s.MatchesAt(12, "txtx"));
    EXPECT_EQ(0, s.CompareNoCase("hello/world.TXT"));
    EXPECT_GT(s.Compare("Hello"), 0);
    EXPECT_NE(0, s.Compare(nullptr));
    // The texts first differ at index 6, where 'W' sorts before 'Z'.
    EXPECT_TRUE(s.LessThan("Hello/Z"));
    EXPECT_FALSE(s.LessThan(nullptr));

    // position is both input and output: the search begins there, and a hit stores its index back.
    // It is therefore set again before each search.
    u32 position = 0;
    EXPECT_EQ(s.Data() + 5, s.FindAnyOf("./", &position, false));
    EXPECT_EQ(5u, position);
    position = 0;
    // With the last argument true the result is the last hit, the '.' at 11, instead of the first,
    // the '/' at 5.
    EXPECT_EQ(s.Data() + 11, s.FindAnyOf("./", &position, true));
    EXPECT_EQ(11u, position);
    position = 15;
    EXPECT_EQ(nullptr, s.FindAnyOf("./", &position, false));
    position = 3;
    EXPECT_EQ(s.Data() + 4, s.FindChar('o', &position));
    EXPECT_EQ(4u, position);
    position = 0;
    EXPECT_EQ(s.Data() + 7, s.FindLastChar('o', &position));
    // position is the lower end of the range here as well, not a place to search back from. The
    // last 'o' is at 7, so starting at 8 finds nothing.
    position = 8;
    EXPECT_EQ(nullptr, s.FindLastChar('o', &position));
}

TEST(BoundedRoutines, CopyAndAppendTable) {
    char out[8];
    // Filling the array first makes a missing terminator visible, as the comparison would run on
    // into the 'x' bytes.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(7u, CopyBounded(out, 8, "abcdefghij", 0));
    EXPECT_STREQ("abcdefg", out);
    EXPECT_EQ(3u, CopyBounded(out, 8, "abcdefghij", 3));
    EXPECT_STREQ("abc", out);
    // The fourth argument limits how much of the source exists and the fifth how much is wanted,
    // with 0 for everything. The smaller one decides: 9 and 4 copy 4.
    EXPECT_EQ(2u, CopyBoundedN(out, 8, "abcdefghij", 2, 0));
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(4u, CopyBoundedN(out, 8, "abcdefghij", 9, 4));
    EXPECT_STREQ("abcd", out);
    EXPECT_EQ(0u, CopyBounded(nullptr, 8, "a", 0));
    EXPECT_EQ(0u, CopyBounded(out, 0, "a", 0));
    EXPECT_EQ(0u, CopyBounded(out, 8, nullptr, 0));

    char buffer[8] = "ab";
    EXPECT_EQ(3u, AppendBounded(buffer, 8, "cde", 0, 0));
    EXPECT_STREQ("abcde", buffer);
    EXPECT_EQ(2u, AppendBounded(buffer, 8, "fghij", 0, 0));
    EXPECT_STREQ("abcdefg", buffer);
    EXPECT_EQ(0u, AppendBounded(buffer, 8, "z", 0, 0));
    // A nonzero fourth argument is the place to write at, and the old text behind it is lost:
    // "abcdefg" becomes "aXY". Zero means the end of the current text.
    EXPECT_EQ(2u, AppendBounded(buffer, 8, "XYZ", 1, 2));
    EXPECT_STREQ("aXY", buffer);
    EXPECT_EQ(0u, AppendBounded(buffer, 8, "z", 8, 0));
    EXPECT_EQ(2u, AppendBoundedN(buffer, 8, "123456", 5, 0, 2));
    EXPECT_STREQ("aXY12", buffer);
    // A source size of 0 means there is nothing to read, unlike a count of 0, which asks for
    // everything.
    EXPECT_EQ(0u, AppendBoundedN(buffer, 8, "123456", 0, 0, 0));

    // An array without a terminator has no room to append. The call adds nothing but turns the
    // last byte into a terminator, so the array can be read as a string afterwards.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(0u, AppendBounded(unterminated, 4, "e", 0, 0));
    EXPECT_STREQ("abc", unterminated);
}

// Formats accepted by both the parser and printf, with their results checked
// against the system's printf.
TEST(FormatSpecTest, MatchesPrintf) {
    const char* formats[] = {"%d",  "%1d", "%5d",  "%05d", "%012d", "%020d", "%x",  "%08x",
                             "%X",  "%08X", "%u",  "%10u", "%010u", "%ld",   "%lu", "%lx",
                             "%lX", "%3x", "%0d", "%2d"};
    // 48879 has letters in hex, which tells "%x" from "%X". INT_MIN has no positive counterpart in
    // 32 bits, so simply negating it to get its digits would overflow.
    const i32 values[] = {0, 1, -1, 7, 42, -42, 255, 48879, 1000000, -999999, INT_MAX, INT_MIN};
    for (const char* format : formats) {
        for (i32 value : values) {
            FormatSpec spec;
            ASSERT_TRUE(spec.Parse(format, static_cast<u32>(strlen(format)))) << format;
            TStackString<64> text;
            // The sign counts towards the width and precedes the zeros: -42 with "%05d" gives
            // "-0042".
            ASSERT_TRUE(spec.FormatInteger(&value, 0, &text)) << format << " " << value;
            char expected[64];
            // snprintf must receive an argument of the type its format names, so the l forms need
            // a call of their own.
            bool isLong = strchr(format, 'l') != nullptr;
            // A long is the host's 32-bit long: unsigned forms show the 32-bit value.
            const long wide = strchr(format, 'd') ? static_cast<long>(value) : static_cast<long>(static_cast<u32>(value));
            if (isLong) snprintf(expected, sizeof(expected), format, wide);
            else snprintf(expected, sizeof(expected), format, value);
            EXPECT_STREQ(expected, text.CStr()) << format << " " << value;
        }
    }
}

TEST(FormatSpecTest, ParsesTheSmallGrammar) {
    // "%l" and "%ll" are accepted without a conversion letter and act as a plain signed number,
    // and text after the conversion is ignored. Hex does not set the unsigned flag; only 'u' does.
    struct Case {
        const char* format;
        bool accepted;
        u32 width;
        bool zeroFill, isUnsigned, hex, upper;
    } cases[] = {
        {"%08x", true, 8, true, false, true, false},
        {"%5d", true, 5, false, false, false, false},
        {"%X", true, 0, false, false, true, true},
        {"%lu", true, 0, false, true, false, false},
        {"%u", true, 0, false, true, false, false},
        {"%l", true, 0, false, false, false, false},
        {"%ll", true, 0, false, false, false, false},
        {"%dtrailing", true, 0, false, false, false, false},
        {"%-5d", false, 0, false, false, false, false},
        {"%", false, 0, false, false, false, false},
        {"%5", false, 5, false, false, false, false},
        {"%s", false, 0, false, false, false, false},
        {"d", false, 0, false, false, false, false},
        {"", false, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        FormatSpec spec;
        EXPECT_EQ(c.accepted, spec.Parse(c.format, static_cast<u32>(strlen(c.format)))) << c.format;
        // After a rejected format the fields are not compared, so the width listed for "%5" has no
        // effect.
        if (!c.accepted) continue;
        EXPECT_EQ(c.width, spec.Width()) << c.format;
        EXPECT_EQ(c.zeroFill, spec.IsZeroFill()) << c.format;
        EXPECT_EQ(c.isUnsigned, spec.IsUnsigned()) << c.format;
        EXPECT_EQ(c.hex, spec.IsHex()) << c.format;
        EXPECT_EQ(c.upper, spec.IsUpperHex()) << c.format;
    }
    // The length bounds the parse: "%5d" seen through a length of 2 ends
    // inside the width.
    FormatSpec spec;
    EXPECT_FALSE(spec.Parse("%5d", 2));
    EXPECT_FALSE(spec.Parse(nullptr, 3));
}

TEST(FormatSpecTest, StopsAtTheFirstByteThatDoesNotFit) {
    FormatSpec spec;
    ASSERT_TRUE(spec.Parse("%08x", 4));
    TStackString<5> out;
    i32 value = 255;
    EXPECT_FALSE(spec.FormatInteger(&value, 0, &out));
    // The full result would be "000000ff". Only its first four characters fit, so the digits
    // themselves never appear.
    EXPECT_STREQ("0000", out.CStr());
    EXPECT_EQ(STRING_CUT, out.Status());
    // A huge width ends at the string's limit instead of running on.
    ASSERT_TRUE(spec.Parse("%99999999999d", 13));
    TStackString<64> small;
    EXPECT_FALSE(spec.FormatInteger(&value, 0, &small));
    // The width is larger than 32 bits can hold, yet the output ends at 63 characters, the
    // capacity less the terminator.
    EXPECT_EQ(63u, small.Length());
}

}  // namespace

}  // namespace tstring_test
