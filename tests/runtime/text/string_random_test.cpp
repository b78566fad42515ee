// Bounded random runs of the string, name and character routines over hostile
// bytes (lead bytes at the very end, trail bytes that look like separators,
// texts without room to spare) against small models. Every text lives in a
// block of exactly its size so the sanitizer build sees any read past it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/services/test_allocator.h"
#include "runtime/text/char_array.h"
#include "runtime/text/multibyte.h"
#include "runtime/text/path_routines.h"
#include "runtime/text/sfilename.h"
#include "runtime/text/string_list.h"
#include "runtime/text/tstring.h"

namespace string_random_test {

using testhost::ScopedAllocator;
using testhost::TestAllocator;

namespace {

// The order matters: the first ten entries are plain ASCII, and the search test draws its wanted
// character from them with Below(10). There is no zero byte, so a generated text's size always
// equals its C string length.
const char kAlphabet[] = {'a', 'B', '/', '\\', '.', ':', '*', '?', ',', 'x',
                          '\x81', '\xC3', '\xE0', '\xF0', '\x80', '\xFF', '\r'};

// The seed is fixed and each test gets its own fixture with a fresh Random, so a test draws the
// same sequence on every run. The time limit can only cut that sequence short.
struct Random {
    std::mt19937 engine{20240611};
    // Returns 0 to n - 1. n must not be zero, since it is the divisor, so callers add one or more
    // to sizes that may be empty.
    u32 Below(u32 n) { return static_cast<u32>(engine() % n); }
    // The length runs from 0 to maxLength inclusive, so empty texts turn up regularly.
    std::string Text(u32 maxLength) {
        std::string s(Below(maxLength + 1), 'a');
        for (char& c : s) c = kAlphabet[Below(sizeof(kAlphabet))];
        return s;
    }
};

// A terminated copy in a block of exactly length + 1 bytes.
std::unique_ptr<char[]> Exact(const std::string& s) {
    std::unique_ptr<char[]> block(new char[s.size() + 1]);
    memcpy(block.get(), s.c_str(), s.size() + 1);
    return block;
}

// Character starts by the two-byte rule.
std::vector<size_t> Starts(const std::string& s) {
    std::vector<size_t> starts;
    // A byte with the high bit set takes the next byte with it, whatever that byte is. A high byte
    // at the very end has no partner and counts as one character. For "a\x81/" the starts are 0
    // and 1, and the '/' is not a character of its own.
    for (size_t i = 0; i < s.size();) {
        starts.push_back(i);
        i += ((static_cast<u8>(s[i]) & 0x80) && i + 1 < s.size()) ? 2 : 1;
    }
    return starts;
}

// Only meaningful when i is a character start. Asked about a trail byte, it would judge that byte
// as if it began a character.
bool IsSingle(const std::string& s, size_t i) {
    return !((static_cast<u8>(s[i]) & 0x80) && i + 1 < s.size());
}

// The wildcard rules as written: '*' tries every place, recursively.
bool ModelMatch(const std::string& name, size_t n, const std::string& pattern, size_t p) {
    // An exhausted pattern matches only an exhausted name, so leftover name characters make the
    // match fail.
    if (p == pattern.size()) return n == name.size();
    size_t pStep = IsSingle(pattern, p) ? 1 : 2;
    if (pStep == 1 && pattern[p] == '*') {
        // k begins at n, so '*' may stand for nothing, and it moves by whole characters so the
        // rest of the pattern never resumes on a trail byte. The end of the name is tried as well
        // before the loop gives up, which lets a closing '*' swallow everything.
        for (size_t k = n;; k += IsSingle(name, k) ? 1 : 2) {
            if (ModelMatch(name, k, pattern, p + 1)) return true;
            if (k >= name.size()) return false;
        }
    }
    // Past this point the pattern character needs a name character to consume. Only '*' can match
    // at the end of the name.
    if (n == name.size()) return false;
    size_t nStep = IsSingle(name, n) ? 1 : 2;
    if (pStep == 1 && pattern[p] == '?') return ModelMatch(name, n + nStep, pattern, p + 1);
    // The widths must agree before the bytes are compared, so a lone lead byte at the end of one
    // text does not match a full pair in the other. The comparison is exact, with no case folding.
    if (pStep != nStep || pattern.compare(p, pStep, name, n, nStep) != 0) return false;
    return ModelMatch(name, n + nStep, pattern, p + pStep);
}

class StringRandomTest : public ::testing::Test {
protected:
    // Tests ask this before each round, so a round that has begun always finishes. The clock
    // starts when the fixture is built and is steady, so changes to the system time do not affect
    // it.
    bool TimeLeft() const { return std::chrono::steady_clock::now() - m_start < std::chrono::milliseconds(250); }

    Random random;
    TestAllocator allocator;
    // Declared after allocator because it takes its address: members are destroyed in reverse
    // order, so the allocator outlives the scope that uses it.
    ScopedAllocator scoped{&allocator};

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Each round works out the expected pointers from the list of character starts and compares them
// with what the routines return for the same block. The upper-casing check comes last because it
// changes the text in place.
TEST_F(StringRandomTest, MultibyteSearchesAgreeWithTheTwoByteRule) {
    for (int round = 0; round < 20000 && TimeLeft(); ++round) {
        std::string s = random.Text(12);
        auto text = Exact(s);
        const char* t = text.get();
        std::vector<size_t> starts = Starts(s);
        char c = kAlphabet[random.Below(10)];

        const char* last = nullptr;
        const char* first = nullptr;
        for (size_t i : starts) {
            // A byte equal to c that sits second in a pair is no hit. In "\x81/" a search for '/'
            // is expected to return null.
            if (IsSingle(s, i) && s[i] == c) {
                if (!first) first = t + i;
                last = t + i;
            }
        }
        ASSERT_EQ(last, FindLastChar(t, c)) << s;
        ASSERT_EQ(last, FindLastCharMB(t, c)) << s;
        ASSERT_EQ(first, FindFirstChar(t, c)) << s;
        ASSERT_EQ(starts.empty() ? nullptr : t + starts.back(), LastCharPointer(t)) << s;
        // The skip count may exceed the number of characters; the expected result is then the
        // terminator, not a place behind it.
        u32 skip = random.Below(8);
        ASSERT_EQ(t + (skip < starts.size() ? starts[skip] : s.size()), SkipChars(t, skip)) << s;
        if (!s.empty()) {
            // at lies between 1 and the text size, so the start at 0 always precedes it and the
            // answer is never null. It may point into the middle of a pair: with a pair at 2 and
            // at = 3, the expected result is 2.
            size_t at = random.Below(static_cast<u32>(s.size())) + 1;
            const char* before = nullptr;
            for (size_t i : starts)
                if (i < at) before = t + i;
            ASSERT_EQ(before, PrevChar(t, t + at)) << s;
        }

        std::string pattern = random.Text(3);
        auto pat = Exact(pattern);
        const char* found = nullptr;
        const char* foundNoCase = pattern.empty() ? t : nullptr;
        if (pattern.size() <= s.size()) {
            for (size_t i : starts) {
                // Starts only increase, so once the pattern no longer fits, no later start can fit
                // either.
                if (i + pattern.size() > s.size()) break;
                // A one-byte pattern must equal a whole character, so "\x81" is not found in
                // "\x81a". Longer patterns only have to begin on a character start and may end
                // inside a pair.
                if (!found && s.compare(i, pattern.size(), pattern) == 0 &&
                    (pattern.size() != 1 || IsSingle(s, i)))
                    found = t + i;
                // The search without case has no exception for one-byte patterns: here "\x81" is
                // found at the start of "\x81a".
                if (!foundNoCase && strncasecmp(t + i, pattern.c_str(), pattern.size()) == 0) foundNoCase = t + i;
            }
            // Needed when the text is empty too: the loop then has no start to visit, yet an empty
            // pattern is expected at the beginning.
            if (pattern.empty()) found = t;
        }
        ASSERT_EQ(found, FindText(t, pat.get())) << s << " / " << pattern;
        ASSERT_EQ(foundNoCase, FindTextNoCase(t, pat.get())) << s << " / " << pattern;

        // Only single-byte letters change. The 'a' in "\x81a" is a trail byte and must stay, or
        // the character would turn into another one.
        std::string upper = s;
        for (size_t i : starts)
            if (IsSingle(s, i) && upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
        MakeUpperMB(text.get());
        ASSERT_EQ(upper, std::string(text.get())) << s;
    }
}

TEST_F(StringRandomTest, WildcardsAgreeWithTheRecursiveRules) {
    // '*' appears twice to make it more frequent in patterns. 'B' and 'b' are both present so that
    // a match ignoring case would show up as a difference from the model.
    const char alphabet[] = {'a', 'B', 'b', '*', '?', '.', '\x81', '*'};
    for (int round = 0; round < 20000 && TimeLeft(); ++round) {
        std::string name(random.Below(7), 'a'), pattern(random.Below(6), 'a');
        // Names draw only from the first three letters and the lead byte at index 6, so they hold
        // no wildcard and no dot.
        for (char& c : name) c = alphabet[random.Below(3) == 0 ? 6 : random.Below(3)];
        for (char& c : pattern) c = alphabet[random.Below(sizeof(alphabet))];
        // The model would insist on a literal '.' here and reject every generated name, so this
        // pattern is left out of the comparison.
        if (pattern == "*.*") continue;
        auto n = Exact(name);
        auto p = Exact(pattern);
        ASSERT_EQ(ModelMatch(name, 0, pattern, 0), MatchWildcard(n.get(), p.get(), false))
            << name << " / " << pattern;
    }
}

// One array passes through insert, delete and replace in turn, and the model string follows each
// step. A refused edit must leave the text as it was.
TEST_F(StringRandomTest, CharArrayEditsStayInsideTheirArrays) {
    for (int round = 0; round < 20000 && TimeLeft(); ++round) {
        std::string s = random.Text(10);
        // Zero to three spare bytes behind the terminator, so both fitting and refused edits occur
        // often.
        u32 capacity = static_cast<u32>(s.size()) + 1 + random.Below(4);
        std::unique_ptr<char[]> array(new char[capacity]);
        memcpy(array.get(), s.c_str(), s.size() + 1);

        std::string insert = random.Text(4);
        auto ins = Exact(insert);
        // Reaches one past the end of the text, a position that must be refused. The end itself is
        // a valid place to insert.
        u16 position = static_cast<u16>(random.Below(static_cast<u32>(s.size()) + 2));
        // The strict comparison keeps a byte for the terminator: 5 characters plus 2 fit a
        // capacity of 8 but not one of 7.
        bool fits = position <= s.size() && s.size() + insert.size() < capacity;
        ASSERT_EQ(fits ? array.get() : nullptr, InsertText(array.get(), capacity, ins.get(), position));
        std::string model = fits ? s.substr(0, position) + insert + s.substr(position) : s;
        ASSERT_EQ(model, std::string(array.get()));

        u32 at = random.Below(static_cast<u32>(model.size()) + 2), count = random.Below(4);
        DeleteText(array.get(), at, count);
        // A range that runs past the end deletes nothing at all; it is not shortened to fit.
        if (at < model.size() && at + count <= model.size()) model.erase(at, count);
        ASSERT_EQ(model, std::string(array.get()));

        // Taking two bytes from the current text makes a hit likely. They may begin inside a pair,
        // so a miss remains possible.
        std::string pattern = model.size() > 1 ? model.substr(random.Below(static_cast<u32>(model.size()) - 1), 2)
                                               : std::string("a");
        std::string replacement = random.Text(4);
        auto pat = Exact(pattern);
        auto rep = Exact(replacement);
        // The expected place comes from FindText, so this step checks the replacement and its size
        // limit, not the search. It has to run before ReplaceFirst changes the array.
        char* hit = FindText(array.get(), pat.get());
        bool replaced = hit && model.size() - pattern.size() + replacement.size() < capacity;
        if (replaced) model.replace(static_cast<size_t>(hit - array.get()), pattern.size(), replacement);
        ASSERT_EQ(replaced ? array.get() : nullptr,
                  ReplaceFirst(array.get(), capacity, pat.get(), rep.get()));
        ASSERT_EQ(model, std::string(array.get()));

        std::string cr = random.Text(8);
        auto crText = Exact(cr);
        RemoveCarriageReturns(crText.get());
        // The model goes by bytes, not characters, so a '\r' is dropped even when it follows a
        // lead byte.
        std::string noCr;
        for (char c : cr)
            if (c != '\r') noCr += c;
        ASSERT_EQ(noCr, std::string(crText.get()));
    }
}

TEST_F(StringRandomTest, BoundedCopiesAndAppendsNeverPassTheirSize) {
    for (int round = 0; round < 20000 && TimeLeft(); ++round) {
        std::string text = random.Text(10);
        auto t = Exact(text);
        u32 size = 1 + random.Below(8);
        std::unique_ptr<char[]> out(new char[size]);
        u32 length = random.Below(static_cast<u32>(text.size()) + 1);
        // A length of 0 stands for the whole text, and one byte is kept for the terminator. With
        // 10 characters, size 8 and length 0, 7 are copied.
        u32 expect = static_cast<u32>(std::min<size_t>(length ? length : text.size(), size - 1));
        ASSERT_EQ(expect, CopyBounded(out.get(), size, t.get(), length));
        ASSERT_EQ(text.substr(0, expect), std::string(out.get()));

        // At most size - 1 bytes, so the head and its terminator always fit and the subtraction
        // for n below cannot wrap.
        std::string head = text.substr(0, random.Below(size));
        memcpy(out.get(), head.c_str(), head.size() + 1);
        u32 count = random.Below(static_cast<u32>(text.size()) + 1);
        u32 take = count ? count : static_cast<u32>(text.size());
        u32 n = static_cast<u32>(std::min<size_t>(take, size - 1 - head.size()));
        ASSERT_EQ(n, AppendBounded(out.get(), size, t.get(), 0, count));
        ASSERT_EQ(head + text.substr(0, n), std::string(out.get()));
    }
}

// The same random edits run through the TString base on a string that can grow and on one that
// cannot, checked after every step. Assign and append keep what fits, while insert, erase and
// truncate either happen in full or change nothing.
TEST_F(StringRandomTest, StringEditsFollowACappedModel) {
    for (int round = 0; round < 3000 && TimeLeft(); ++round) {
        TGrowableString<8, 40> grow;
        TStackString<12> fixed;
        TString* strings[] = {&grow, &fixed};
        for (TString* str : strings) {
            // Both limits include the terminator, so the texts stop at 39 and 11 characters.
            const u32 cap = str == &grow ? 40 : 12;
            std::string model;
            for (int step = 0; step < 12; ++step) {
                std::string piece = random.Text(16);
                auto p = Exact(piece);
                u32 pick = random.Below(6);
                if (pick == 0) {
                    str->AssignN(p.get(), static_cast<u32>(piece.size()), true);
                    model = piece.substr(0, cap - 1);
                } else if (pick == 1) {
                    str->Append(p.get(), static_cast<u32>(piece.size()), true);
                    model = (model + piece).substr(0, cap - 1);
                } else if (pick == 2 && !model.empty()) {
                    u32 at = random.Below(static_cast<u32>(model.size()));
                    // All or nothing: at a limit of 12, a text of 5 takes a piece of 6 but ignores
                    // one of 7.
                    if (model.size() + piece.size() + 1 <= cap) model.insert(at, piece);
                    str->Insert(at, p.get());
                } else if (pick == 3) {
                    u32 at = random.Below(static_cast<u32>(model.size()) + 2), count = random.Below(5);
                    if (at + count <= model.size()) model.erase(at, count);
                    str->Erase(at, count);
                } else if (pick == 4) {
                    u32 at = random.Below(static_cast<u32>(model.size()) + 1);
                    // Copied before the call, since the append may move the buffer that its source
                    // points into.
                    std::string own = model.substr(at);
                    // A piece of the string itself, across growth.
                    str->Append(str->Data() + at, static_cast<u32>(own.size()), true);
                    model = (model + own).substr(0, cap - 1);
                } else {
                    u32 at = random.Below(static_cast<u32>(model.size()) + 2);
                    // Truncating can only shorten. One past the length is refused, whereas resize
                    // would have added a zero byte to the model.
                    if (at <= model.size()) model.resize(at);
                    str->Truncate(at);
                }
                // Built from the reported length, so a wrong Length shows up even when the bytes
                // before the terminator are right.
                ASSERT_EQ(model, std::string(str->CStr(), str->Length()));
                ASSERT_EQ(0, str->CStr()[str->Length()]);
                ASSERT_LT(str->Length(), str->Capacity());
            }
        }
    }
}

TEST_F(StringRandomTest, FileNamePartsStepOverCharacters) {
    for (int round = 0; round < 20000 && TimeLeft(); ++round) {
        std::string s = random.Text(10);
        bool utf8 = random.Below(2) != 0;
        TSFilename name(s.c_str(), utf8);
        std::vector<size_t> starts = Starts(s);

        // File name: after the last single-byte '/', else after "X:".
        size_t fileName = 0;
        bool slash = false;
        for (size_t i : starts)
            if (IsSingle(s, i) && s[i] == '/') fileName = i + 1, slash = true;
        // The colon is compared as a raw byte, so "\x81:" counts as well. A slash wins over the
        // drive form: in "a:/x" the name starts at 3.
        if (!slash && s.size() >= 2 && s[1] == ':') fileName = 2;
        ASSERT_EQ(name.GetPath() + fileName, name.GetFileName()) << s;

        // Single-byte characters by the name's own rule, stepping from `from`
        // and clamped to the end.
        auto singles = [&](size_t from) {
            std::vector<size_t> found;
            for (size_t i = from; i < s.size();) {
                // The clamp turns a lead byte at the very end into a step of one, so it is listed
                // as a single character in either mode.
                size_t step = std::min<size_t>(
                    utf8 ? CharLength(static_cast<u8>(s[i]), true) : (IsSingle(s, i) ? 1 : 2), s.size() - i);
                if (step == 1) found.push_back(i);
                i += step;
            }
            return found;
        };
        std::vector<size_t> own = singles(0);
        // Zero for an empty text, and also when the text ends in a longer character, even if its
        // last byte looks like a '/'.
        char expectLast = (!own.empty() && own.back() == s.size() - 1) ? s.back() : 0;
        ASSERT_EQ(expectLast, name.LastChar()) << s;
        // Without a dot in the file name the expected result is the start of the path, not null.
        // Dots in earlier directories do not count.
        const char* dot = name.GetPath();
        for (size_t i : singles(fileName))
            if (s[i] == '.') dot = name.GetPath() + i;
        ASSERT_EQ(dot, name.GetExtension()) << s;

        TSFilename normal(s.c_str(), utf8);
        normal.NormalizeSeparators();
        std::string expect = s;
        for (size_t i : own)
            if (s[i] == '\\' || s[i] == '/') expect[i] = '/';
        ASSERT_EQ(expect, std::string(normal.GetPath())) << s;

        TSFilename joined(s.c_str(), utf8);
        std::string component = random.Text(4);
        joined.AppendComponent(component.c_str());
        std::string model = s;
        // A separator is added unless the path is empty or already ends in a real '/'. The
        // component is taken as it is, so "a" plus "" gives "a/" and "a" plus "/b" gives "a//b".
        if (!model.empty() && expectLast != '/') model += '/';
        model += component;
        ASSERT_EQ(model, std::string(joined.GetPath())) << s;

        std::unique_ptr<char[]> plain = Exact(s);
        ASSERT_EQ(plain.get() + fileName, GetFileNamePart(plain.get())) << s;
        // No result is compared here; the call only runs over the exactly sized block, where the
        // sanitizer can see a read past it.
        TString* root = new THeapString();
        GetPathRoot(root, plain.get());
        delete root;
    }
}

TEST_F(StringRandomTest, SplitReadsOnlyTheGivenBytes) {
    for (int round = 0; round < 5000 && TimeLeft(); ++round) {
        std::string s = random.Text(12);
        // The block has no terminator, so the length passed in is the only thing that marks the
        // end.
        std::unique_ptr<char[]> data(new char[s.size() ? s.size() : 1]);
        memcpy(data.get(), s.data(), s.size());
        std::vector<std::string> model;
        // An empty input gives no pieces, while "," gives two empty ones.
        if (!s.empty()) {
            std::string piece;
            for (size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '\\') {
                    // The escaped byte is taken literally and an escape at the very end is
                    // dropped. The bytes a\,b,c split into "a,b" and "c".
                    if (++i < s.size()) piece += s[i];
                } else if (s[i] == ',') {
                    model.push_back(piece);
                    piece.clear();
                } else {
                    piece += s[i];
                }
            }
            // The last piece is kept even when empty, so "a," yields "a" and "".
            model.push_back(piece);
        }
        CStringList list;
        SplitEscaped(data.get(), static_cast<u32>(s.size()), &list, ',', '\\');
        std::vector<std::string> got;
        for (u32 i = 0; i < list.Count(); ++i) got.emplace_back(list.At(i)->CStr(), list.At(i)->Length());
        ASSERT_EQ(model, got) << s;
    }
}

}  // namespace

}  // namespace string_random_test
