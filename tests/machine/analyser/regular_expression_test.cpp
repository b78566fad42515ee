// The machine's regular expressions: syntax and matching as tables, the
// compiled node program, the buffer's life, errors that leave the object
// unusable, hostile patterns and lines that end within the limits, and a
// table of answers from Python's re.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/services/test_allocator.h"
#include "machine/analyser/regular_expression.h"

namespace regular_expression_test {

using namespace testhost;

namespace {

// Expects zero live blocks once the test's expressions are destroyed, whether they ended usable or
// in error.
struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

class RegexTest : public ::testing::Test {
protected:
    // The allocator outlives the other two members, and the live check, declared last, is
    // destroyed before them.
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
};

// "no", or "s-e" for the whole match and " n:s-e" for every set group.
std::string Describe(const RegularExpression& re, const char* text, bool matched) {
    if (!matched) return "no";
    std::string out;
    for (u32 i = 0; i <= 9; ++i) {
        const char* s = re.GroupStart(i);
        const char* e = re.GroupEnd(i);
        // A group that took no part in the match is left out, so "(a)|b" on "b" gives just "0-1".
        // A group with only one end set would show -1 for the other.
        if (s == nullptr && e == nullptr) continue;
        if (i != 0) out += " " + std::to_string(i) + ":";
        out += std::to_string(s ? s - text : -1) + "-" + std::to_string(e ? e - text : -1);
    }
    return out;
}

std::string RunPattern(const char* pattern, const char* text) {
    RegularExpression re;
    if (!re.Compile(pattern)) return "compile failed";
    bool matched = re.Match(text);
    // Match answers false both for no match and for an exceeded limit; only the object's state
    // afterwards tells them apart.
    if (!re.IsUsable()) return "error";
    return Describe(re, text, matched);
}

struct MatchCase {
    const char* pattern;
    const char* text;
    const char* expected;
};

}  // namespace

TEST_F(RegexTest, SyntaxAndMatching) {
    // Offsets are half open and the leftmost match wins. Repeats take as much as they can, so
    // "x.*y" runs to the last y. Alternatives are tried in order, not by length:
    // "(a|ab)(c|bcd)(d*)" on "abcd" takes a, then bcd, and leaves group 3 empty at 4. A repeated
    // group reports its last round, so "(a|b)*" on "ab" gives 1:1-2. In "[a-c-e]" the second dash
    // is a member, so the set holds a, b, c, dash and e but not d.
    const MatchCase cases[] = {
        // literals, dot, anchors
        {"abc", "xxabcx", "2-5"},
        {"ab", "aab", "1-3"},
        {"a.c", "abc", "0-3"},
        {"a.c", "ac", "no"},
        {".", "", "no"},
        {"^ab", "ab", "0-2"},
        {"^b", "ab", "no"},
        {"b$", "bab", "2-3"},
        {"a$", "ab", "no"},
        {"^$", "", "0-0"},
        {"$a", "a", "no"},
        {"a^b", "ab", "no"},
        // operators; a run of letters gives its operator to the last letter
        {"abc*", "ab", "0-2"},
        {"abc*", "xabccc", "1-6"},
        {"abc+", "ab", "no"},
        {"abc?d", "abd", "0-3"},
        {"a?b", "b", "0-1"},
        {"a*", "", "0-0"},
        {"a*", "bbb", "0-0"},
        {"a+", "baab", "1-3"},
        {"x.*y", "axbyc", "1-4"},
        {"x.*y", "axbyyc", "1-5"},
        {"a*ab", "aaab", "0-4"},
        {"x*abc", "zzabc", "2-5"},
        {"x*abc", "zzab", "no"},
        {"x*abcd.*ab", "abcdab", "0-6"},
        {".*", "abc", "0-3"},
        {"[0-9]+x", "12 34x", "3-6"},
        // alternatives and groups
        {"a|b|c", "xc", "1-2"},
        {"a|", "b", "0-0"},
        {"(|a)b", "ab", "0-2 1:0-1"},
        {"()", "x", "0-0 1:0-0"},
        {"(a)|b", "b", "0-1"},
        {"(a|ab)(c|bcd)(d*)", "abcd", "0-4 1:0-1 2:1-4 3:4-4"},
        {"(ab)*", "", "0-0"},
        {"(ab)*c", "ababc", "0-5 1:2-4"},
        {"(a|b)*", "ab", "0-2 1:1-2"},
        {"(a+)+b", "aab", "0-3 1:0-2"},
        {"(a(b(c)))", "abc", "0-3 1:0-3 2:1-3 3:2-3"},
        {"(a)?b", "b", "0-1"},
        {"(a)?b", "ab", "0-2 1:0-1"},
        {"x(a|b)+y", "xabbay", "0-6 1:4-5"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi",
         "0-9 1:0-1 2:1-2 3:2-3 4:3-4 5:4-5 6:5-6 7:6-7 8:7-8 9:8-9"},
        {"^?a", "ba", "1-2"},
        {"(^)?a", "ba", "1-2"},
        // sets
        {"[a-e]+", "xabcdef", "1-6"},
        {"[a-a]", "b", "no"},
        {"[a-a]", "ba", "1-2"},
        {"[]a]", "x]", "1-2"},
        {"[-a]", "x-", "1-2"},
        {"[a-]", "x-", "1-2"},
        {"[^]a]", "]ab", "2-3"},
        {"[^-a]", "-ab", "2-3"},
        {"[^a]", "a", "no"},
        {"[^a]*", "", "0-0"},
        {"[]-a]+", "^_`a]b", "0-5"},
        {"[a-c-e]+", "d-e", "1-3"},
        {"[a-c-e]", "d", "no"},
        {"[.*]+", "a*.b", "1-3"},
        {"[^.*]+", "*.ab", "2-4"},
        {"[\xe0-\xef]+", "a\xe9\xea\xf0", "1-3"},
        {"\xe9+", "\xe9\xe9", "0-2"},
        // escapes
        {"\\.", "a.b", "1-2"},
        {"\\*+", "a**", "1-3"},
        {"a\\|b", "a|b", "0-3"},
        {"\\\\", "a\\", "1-2"},
        {"\\(\\)", "()", "0-2"},
        {"\\[a]", "[a]", "0-3"},
        {"\\a", "a", "0-1"},
        {"\\^\\$", "^$", "0-2"},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(c.expected, RunPattern(c.pattern, c.text)) << c.pattern << " on " << c.text;
}

TEST_F(RegexTest, SyntaxErrorsLeaveTheObjectUnusable) {
    // The rows cover operators stacked on each other or with nothing to repeat, star or plus on
    // something that can match nothing and so could repeat without advancing, unbalanced groups, a
    // trailing backslash, open or reversed sets, and a tenth group. A question mark on an empty
    // operand is allowed, as "(^)?a" in the table above shows.
    const char* patterns[] = {
        "a**", "a*+", "a?*", "a+?", "(a)**", "*a", "+", "?", "a|*b", "(*a)", "(|?)",
        "(a*)*", "(a?)+", "(|a)*", "(a|)+", "()*", "(^)*", "^*", "$+", "(x(?:a))",
        "(", "(a", "((a)", "a)", ")", "(a))", "\\", "a\\",
        "[a", "[", "[]", "[^]", "[^", "[a-", "[b-a]", "[a-c-b-a]",
        "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "((((((((((a))))))))))",
    };
    for (const char* pattern : patterns) {
        // Each pattern needs its own object, because one failed compile spoils it for every later
        // pattern.
        RegularExpression re;
        ASSERT_TRUE(re.IsUsable());
        EXPECT_FALSE(re.Compile(pattern)) << pattern;
        EXPECT_FALSE(re.IsUsable()) << pattern;
        EXPECT_FALSE(re.Compile("a")) << pattern << ": unusable for good";
        EXPECT_FALSE(re.Match("a")) << pattern;
        EXPECT_EQ(nullptr, re.GroupStart(0));
    }
}

TEST_F(RegexTest, NullArgumentsAndMatchWithoutProgram) {
    RegularExpression re;
    // A null argument is refused without spoiling the object, unlike a syntax error or a match
    // with no program.
    EXPECT_FALSE(re.Compile(nullptr));
    EXPECT_TRUE(re.IsUsable());
    ASSERT_TRUE(re.Compile("a"));
    EXPECT_FALSE(re.Match(nullptr));
    EXPECT_TRUE(re.IsUsable());

    RegularExpression fresh;
    EXPECT_FALSE(fresh.Match("a")) << "no program yet";
    EXPECT_FALSE(fresh.IsUsable());
}

TEST_F(RegexTest, GroupsStayUntilTheNextMatch) {
    RegularExpression re;
    ASSERT_TRUE(re.Compile("(b+)c"));
    const char text[] = "abbcd";
    ASSERT_TRUE(re.Match(text));
    // Groups are pointers into the caller's text, not copies, so the text has to outlive their
    // use.
    EXPECT_EQ(text + 1, re.GroupStart(1));
    EXPECT_EQ(text + 3, re.GroupEnd(1));
    EXPECT_EQ(nullptr, re.GroupStart(2));
    // Valid numbers are 0 to 9; a number beyond them answers null just as an unset group does.
    EXPECT_EQ(nullptr, re.GroupStart(10));
    EXPECT_EQ(nullptr, re.GroupEnd(10));
    ASSERT_TRUE(re.Compile("x"));
    EXPECT_EQ(nullptr, re.GroupStart(1)) << "a compile clears the buffer";
    EXPECT_FALSE(re.Match("abc"));
    EXPECT_EQ(nullptr, re.GroupStart(0)) << "a failed match leaves no groups";
    EXPECT_EQ(nullptr, re.GroupStart(1));
    EXPECT_TRUE(re.IsUsable());
    EXPECT_TRUE(re.Match("yx"));
}

TEST_F(RegexTest, NodePrograms) {
    RegularExpression re;
    // A star after one character: a star node in front of it.
    ASSERT_TRUE(re.Compile("a*"));
    // After the first byte each node is a kind followed by a two-byte distance to the next node,
    // high byte first. The branch at 1 leads 11 on to the end node at 12, and the star at 4 leads
    // 8 on to the same place. The literal at 7 has no next node, and its text ends with a zero.
    const std::vector<u8> star = {0x7B, 6, 0, 11, 10, 0, 8, 8, 0, 0, 'a', 0, 0, 0, 0};
    ASSERT_EQ(star.size(), re.ProgramSize());
    EXPECT_EQ(star, std::vector<u8>(re.Program(), re.Program() + re.ProgramSize()));
    EXPECT_TRUE(re.Match(""));

    // A star after a group: a branch before it, the group looping back to
    // that branch, and a second branch leading to nothing.
    ASSERT_TRUE(re.Compile("(ab)*"));
    ASSERT_EQ(34u, re.ProgramSize());
    const u8* p = re.Program();
    // Each node takes 3 bytes, and the literal at 13 takes 3 more for "ab" and its zero, which
    // puts the next node at 19 and the end of the program at 34.
    const u32 at[] = {1, 4, 7, 10, 13, 19, 22, 25, 28, 31};
    const u8 kinds[] = {6, 6, 21, 6, 8, 31, 7, 6, 9, 0};
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(kinds[i], p[at[i]]) << "node at " << at[i];
    EXPECT_EQ(0, p[23]);
    EXPECT_EQ(22 - 4, p[24]) << "the back node counts backward to the inserted branch";
    // The zero that ends the literal "ab", whose text starts at 16.
    EXPECT_EQ(0, p[17 + 1]);
    EXPECT_TRUE(re.Match(""));

    // A plus after one character, and after a group.
    ASSERT_TRUE(re.Compile("a+"));
    EXPECT_EQ(REGEX_PLUS, re.Program()[4]);
    ASSERT_TRUE(re.Compile("(a)+"));
    // Nothing is inserted before a group with a plus, since one round is required; the group's own
    // node stays at 4 and the loop returns to it.
    EXPECT_EQ(REGEX_OPEN + 1, re.Program()[4]);
    EXPECT_EQ(REGEX_BRANCH, re.Program()[18]);
    EXPECT_EQ(REGEX_BACK, re.Program()[21]);
    EXPECT_EQ(21 - 4, re.Program()[23]) << "back to the group";
}

TEST_F(RegexTest, MatchRecordShortcuts) {
    RegularExpression re;
    ASSERT_TRUE(re.Compile("abc"));
    // A match of this pattern must begin with an a; a value of 0, as in the patterns below, means
    // no such character is recorded.
    EXPECT_EQ('a', re.Record()->firstCharacter);
    EXPECT_EQ(0, re.Record()->anchored);
    EXPECT_EQ(nullptr, re.Record()->requiredLiteral);

    ASSERT_TRUE(re.Compile("^ab"));
    EXPECT_EQ(1, re.Record()->anchored);
    EXPECT_EQ(0, re.Record()->firstCharacter);

    ASSERT_TRUE(re.Compile("x*abcd.*ab"));
    EXPECT_EQ(0, re.Record()->firstCharacter);
    // Both "abcd" and "ab" must appear in any match, and the longer one is kept.
    ASSERT_EQ(4u, re.Record()->requiredLength);
    EXPECT_STREQ("abcd", re.Record()->requiredLiteral);

    ASSERT_TRUE(re.Compile("x?ab.*cd"));
    ASSERT_EQ(2u, re.Record()->requiredLength);
    EXPECT_STREQ("cd", re.Record()->requiredLiteral) << "of equal lengths the later";

    ASSERT_TRUE(re.Compile("(a*|b)cde"));
    // Alternatives inside a group do not matter here, because "cde" follows whichever one is
    // taken.
    EXPECT_STREQ("cde", re.Record()->requiredLiteral);

    ASSERT_TRUE(re.Compile("x*ab|cd"));
    EXPECT_EQ(nullptr, re.Record()->requiredLiteral) << "two alternatives";
    EXPECT_EQ(0, re.Record()->firstCharacter);
    // The line holds no "ab" and still matches, so demanding a literal from one alternative would
    // be wrong.
    EXPECT_TRUE(re.Match("zcd"));
}

TEST_F(RegexTest, ProgramSizeLimitAndTheBuffer) {
    // A literal of n characters compiles to n + 11 bytes.
    std::string literal(32755, 'q');
    RegularExpression re;
    const long before = allocator.Allocations();
    ASSERT_TRUE(re.Compile(literal.c_str()));
    EXPECT_EQ(32766u, re.ProgramSize());
    EXPECT_EQ(before + 1, allocator.Allocations()) << "a larger buffer";
    EXPECT_EQ(1, allocator.LiveBlocks()) << "the old buffer is given back";
    std::string text = "z" + literal;
    ASSERT_TRUE(re.Match(text.c_str()));
    EXPECT_EQ(text.c_str() + 1, re.GroupStart(0));
    ASSERT_TRUE(re.Compile("q"));
    EXPECT_EQ(before + 1, allocator.Allocations()) << "a smaller program reuses the buffer";

    RegularExpression over;
    // One character more makes 32767 bytes, which is refused.
    EXPECT_FALSE(over.Compile((literal + "q").c_str()));
    EXPECT_FALSE(over.IsUsable());

    // Sizes grown by sets and by insertions count the same way.
    std::string sets;
    // Each set is 5 characters of pattern but 255 members in the program, so 1000 characters grow
    // to more than 51000 bytes. The limit has to apply to the program, not to the pattern.
    for (int i = 0; i < 200; ++i) sets += "[\x01-\xff]";
    RegularExpression big;
    EXPECT_FALSE(big.Compile(sets.c_str())) << "about 51 KB of set members";
    // The program would take 2^20 + 11 bytes; a size kept in 16 bits would wrap to 11 and seem to
    // fit.
    std::string huge(1 << 20, 'a');
    RegularExpression huger;
    EXPECT_FALSE(huger.Compile(huge.c_str()));
}

TEST_F(RegexTest, AllocationFailures) {
    // Refusing starts before the object is made, because the constructor already asks for its
    // buffer.
    allocator.RefuseAfter(0);
    RegularExpression none;
    EXPECT_FALSE(none.IsUsable());
    EXPECT_FALSE(none.Compile("a"));
    EXPECT_FALSE(none.Match("a"));
    EXPECT_EQ(nullptr, none.GroupStart(0));
    allocator.RefuseAfter(-1);

    RegularExpression re;
    ASSERT_TRUE(re.Compile("(a)"));
    ASSERT_TRUE(re.Match("a"));
    allocator.RefuseAfter(0);
    // 5000 characters need 5011 bytes, more than the buffer in hand.
    EXPECT_FALSE(re.Compile(std::string(5000, 'a').c_str())) << "the buffer cannot grow";
    EXPECT_FALSE(re.IsUsable());
    EXPECT_EQ(0, allocator.LiveBlocks()) << "the old buffer is gone";
    EXPECT_EQ(nullptr, re.Program());
    // The earlier match had set group 1; that answer goes away with the buffer.
    EXPECT_EQ(nullptr, re.GroupStart(1));
    allocator.RefuseAfter(-1);
    // Memory is available again, but the object stays unusable.
    EXPECT_FALSE(re.Compile("a"));
    EXPECT_FALSE(re.Match("a"));
}

TEST_F(RegexTest, HostilePatternsEndWithinTheLimits) {
    struct Hostile {
        const char* pattern;
        std::string text;
    };
    std::string pairs;
    for (int i = 0; i < 20000; ++i) pairs += "ab";
    // The patterns make the number of ways to split the line explode, or the depth of repetition
    // grow with its length. In the first case the final b alone would match, but the limit is
    // reached at the earlier positions, so the answer is still false.
    const std::vector<Hostile> cases = {
        {"(a|a)*b", std::string(40, 'a') + "cb"},
        {"(a+)+b", std::string(40, 'a')},
        {"(x+x+)+y", std::string(500, 'x')},
        {"(.*)(.*)(.*)(.*)(.*)[z]", std::string(500, 'a')},
        {".*.*.*.*.*[z]", std::string(3000, 'q')},
        {"(ab)*[c]", pairs},
        {"(a)*[c]", std::string(30000, 'a')},
    };
    for (const Hostile& c : cases) {
        RegularExpression re;
        ASSERT_TRUE(re.Compile(c.pattern)) << c.pattern;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(re.Match(c.text.c_str())) << c.pattern;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A wide bound that catches a match that runs away; it is not a measure of speed.
        EXPECT_LT(seconds, 30.0) << c.pattern;
        // This is what separates a reached limit from an ordinary failure to match, as both return
        // false.
        EXPECT_FALSE(re.IsUsable()) << c.pattern << ": the limit is an error";
        EXPECT_EQ(nullptr, re.GroupStart(0));
        EXPECT_FALSE(re.Compile("a"));
    }

    // Below the limit the same kind of pattern finds its match after all the
    // backtracking (about 2^13 paths tried at the first positions).
    EXPECT_EQ("13-14", RunPattern("(a|a)*b", (std::string(12, 'a') + "cb").c_str()));

    // A long literal compared at every position of a long line: the scan
    // limit ends it even though few nodes run.
    std::string literal(30000, 'a');
    literal += 'b';
    // Each of the first 30001 positions agrees for 30000 characters before the b fails, about 900
    // million comparisons with a single literal node run per position.
    std::string line(60000, 'a');
    RegularExpression re;
    ASSERT_TRUE(re.Compile(literal.c_str()));
    EXPECT_FALSE(re.Match(line.c_str()));
    EXPECT_FALSE(re.IsUsable());
}

TEST_F(RegexTest, LongLinesWithinTheLimitsStillMatch) {
    // The macro editor's lines hold at most 510 characters.
    std::string line;
    for (int i = 0; i < 250; ++i) line += "ab";
    line += "c";
    // The cases point into line, so it must not change while they are in use. It holds 250 pairs
    // and a c, 501 characters, and the last pair sits at 498 to 500.
    const MatchCase cases[] = {
        {"(ab)*c", line.c_str(), "0-501 1:498-500"},
        {"^(a|b)+c$", line.c_str(), "0-501 1:499-500"},
        {".*c", line.c_str(), "0-501"},
        {"(ab|a)*b*c", line.c_str(), "0-501 1:498-500"},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(c.expected, RunPattern(c.pattern, c.text)) << c.pattern;
    // Many attempts of a few steps each stay well inside the step limit.
    std::string spaces(400, ' ');
    EXPECT_EQ("no", RunPattern("[x](y|z)*w", spaces.c_str()));
}

namespace {

// A negative start means no match is expected. Each row of groups holds a group number, its start
// and its end, and number 0 marks an unused row.
struct PeerCase {
    const char* pattern;
    const char* text;
    int start;
    int end;
    int groups[9][3];
};

// Group rows the table leaves out are filled with zeros by the language, which gives them the
// unused number 0.
const PeerCase kPeerCases[] = {
#include "regular_expression_peer_table.inc"
};

}  // namespace

TEST_F(RegexTest, AgreesWithPythonRe) {
    int mismatches = 0;
    for (const PeerCase& c : kPeerCases) {
        RegularExpression re;
        // Both sides are built as text in the same form, so one comparison covers the whole match
        // and the groups.
        std::string expected = c.start < 0 ? "no" : std::to_string(c.start) + "-" + std::to_string(c.end);
        for (const auto& g : c.groups) {
            if (g[0] == 0 || c.start < 0) continue;
            expected += " " + std::to_string(g[0]) + ":" + std::to_string(g[1]) + "-" + std::to_string(g[2]);
        }
        std::string got = "compile failed";
        if (re.Compile(c.pattern)) {
            bool matched = re.Match(c.text);
            // The state is checked before the result, so a reached limit is reported as an error
            // and not as a failed match.
            got = !re.IsUsable() ? "error" : !matched ? "no" : "";
            if (matched && re.IsUsable()) {
                got = std::to_string(re.GroupStart(0) - c.text) + "-" + std::to_string(re.GroupEnd(0) - c.text);
                // Groups are taken from the table's row, in its order, so the two texts line up;
                // an unset group is written as -1 on both ends.
                for (const auto& g : c.groups) {
                    if (g[0] == 0) continue;
                    const char* s = re.GroupStart(g[0]);
                    const char* e = re.GroupEnd(g[0]);
                    got += " " + std::to_string(g[0]) + ":" + std::to_string(s ? s - c.text : -1) + "-" +
                           std::to_string(e ? e - c.text : -1);
                }
            }
        }
        // The count rises only on a difference, since && stops at equal texts. The first 20 are
        // printed in full and the rest show only in the total below.
        if (got != expected && ++mismatches <= 20)
            ADD_FAILURE() << "pattern " << c.pattern << " on \"" << c.text << "\": " << got << ", re: " << expected;
    }
    EXPECT_EQ(0, mismatches) << "of " << sizeof(kPeerCases) / sizeof(kPeerCases[0]);
}

}  // namespace regular_expression_test
