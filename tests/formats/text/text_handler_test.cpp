// The text handler: line reads against a Python model of its line rules over
// a table of texts and capacities, the text test, searches, and edits against
// the same edit on a flat copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "formats/text/text_handler.h"
#include "runtime/cpu_features.h"
#include "host/cache_host.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_engine_context.h"
#include "host/temp_folder.h"

namespace text_handler_test {

using testhost::CacheHost;
using testhost::MemoryScanObject;
using testhost::ReleaseScanObject;

namespace {

typedef std::unique_ptr<MemoryScanObject, ReleaseScanObject> ObjectPtr;

ObjectPtr MakeObject(const std::string& text) { return ObjectPtr(new MemoryScanObject(std::vector<u8>(text.begin(), text.end()))); }

std::string Hex(const char* data, size_t length) {
    if (length == 0) return "-";
    std::string out;
    char byte[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned char>(data[i]));
        out += byte;
    }
    return out;
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class Text : public ::testing::Test {
protected:
    Text() { context = engine.SetMemoryManager(&host.memory).Build(); }

    std::unique_ptr<TextHandler> Handler(MemoryScanObject* object, u32 probe = TextHandler::kDefaultProbeLength) {
        return std::unique_ptr<TextHandler>(new TextHandler(object->Itf(), context, false, probe));
    }

    CacheHost host;
    testhost::TestEngineContext engine;
    EngineContext* context;
};

// Texts for every line-end case the handler distinguishes.
std::vector<std::pair<const char*, std::string>> Texts() {
    std::string mixedLengths;
    for (int i = 0; i < 60; ++i) mixedLengths += std::string((i * 37) % 700, 'a' + i % 26) + "\n";
    // Longer than the cache's pinned window and many of its pages: line ends,
    // and lone CRs, fall on every side of a page boundary.
    std::string longCrlf;
    for (int i = 0; i < 160; ++i)
        longCrlf += std::string((i * 53) % 900, 'a' + i % 26) + (i % 7 == 3 ? "\rx" : "") + "\r\n";
    return {
        {"lf", "one\ntwo\n\nthree\n"},
        {"cr", "one\rtwo\r\rthree"},
        {"crlf", "one\r\ntwo\r\n\r\nthree\r\n"},
        {"lfcr", "one\n\rtwo\n\rthree\n\r"},
        {"mixed-lf-first", "a\nb\r\nc\rd\n"},
        {"mixed-crlf-first", "a\r\nb\nc\rd\r\ne\r"},
        {"cr-lone-then-crlf", "a\rb\r\nc\r"},
        {"no-line-end", "just one line without an end"},
        {"none-in-probe", std::string(1100, 'x') + "\nafter\n"},
        {"last-line-open", "first\nsecond\nlast"},
        {"empty", ""},
        {"nul-late", std::string(32, 'n') + std::string(1, '\0') + "tail\n"},
        {"utf8-bom", "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F\x65\nzwei\n"},
        {"latin1", "caf\xE9\n\xFC\xE4\xF6\n"},
        {"cr-last-byte", "x\r"},
        {"capacity-edges", std::string(15, 'a') + "\n" + std::string(16, 'b') + "\n" + std::string(17, 'c') +
                               "\n" + std::string(40, 'd') + "\n"},
        {"mixed-lengths", mixedLengths},
        {"long-crlf", longCrlf},
    };
}

TEST_F(Text, LineReadsAndLineEndsEqualTheModel) {
    std::string folder = testhost::TempPath("textmodelXXXXXX");
    ASSERT_NE(nullptr, mkdtemp(&folder[0]));
    size_t reads = 0;
    for (const auto& text : Texts()) {
        SCOPED_TRACE(text.first);
        // The smallest capacities on the short texts only.
        std::vector<u32> capacities = {17, 64, 600, 1030};
        if (text.second.size() < 2000) capacities.insert(capacities.end(), {2, 3, 5, 16, 18});
        std::string capList;
        for (u32 c : capacities) capList += " " + std::to_string(c);
        std::string path = std::string(folder) + "/" + text.first;
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        fwrite(text.second.data(), 1, text.second.size(), file);
        fclose(file);
        std::string command = Python() + " '" SCANCORE_SOURCE_DIR "/tests/tools/text_model.py' '" + path + "' 1028" + capList;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        std::vector<std::string> expected;
        char line[4096];
        while (fgets(line, sizeof(line), pipe)) {
            expected.push_back(line);
            expected.back().pop_back();
        }
        if (pclose(pipe) != 0) GTEST_SKIP() << "python3 missing";

        // The text read in place from the object's memory image, and through
        // the cache without one; the small cache's short pages put line ends
        // and lines across page boundaries, in pages that need not lie side
        // by side.
        const struct {
            const char* name;
            bool image;
            bool small;
        } ways[] = {{"memory image", true, false}, {"normal cache", false, false}, {"small cache", false, true}};
        for (const auto& read : ways) {
            SCOPED_TRACE(read.name);
            std::vector<std::string> got;
            ObjectPtr object = MakeObject(text.second);
            object->SetMemoryImage(read.image);
            object->SetSmallCache(read.small ? 1 : 0);
            {
                auto handler = Handler(object.get());
                got.push_back("E " + std::to_string(handler->LineEndLength()) + " " +
                              Hex(reinterpret_cast<const char*>(handler->LineEnd()), handler->LineEndLength()));
            }
            for (u32 capacity : capacities) {
                for (u32 mode = 0; mode < 2; ++mode) {
                    got.push_back("C " + std::to_string(capacity) + " " + std::to_string(mode));
                    auto handler = Handler(object.get());
                    EXPECT_EQ(0u, handler->SetLineEndMode(mode));
                    std::vector<char> buffer(capacity + 1, '\x55');
                    for (int guard = 0; guard < 100000; ++guard) {
                        u32 consumed = 0;
                        u32 answer = handler->ReadLine(buffer.data(), capacity, &consumed);
                        if (answer == 0 && consumed == 0) break;
                        ASSERT_LT(answer, capacity);
                        ASSERT_EQ('\0', buffer[answer]);
                        got.push_back("R " + std::to_string(answer) + " " + std::to_string(consumed) + " " +
                                      Hex(buffer.data(), answer));
                        ++reads;
                    }
                    EXPECT_TRUE(handler->AtEnd());
                }
            }
            EXPECT_EQ(expected, got);
        }
    }
    EXPECT_GT(reads, 800u);
    std::string cleanup = std::string("rm -rf '") + folder + "'";
    EXPECT_EQ(0, system(cleanup.c_str()));
}

// A write through the object (which drops the cache's pages, and may move
// its memory image when it grows) shows in the next line read.
TEST_F(Text, LineReadsSeeWritesBetweenThem) {
    for (const bool image : {true, false}) {
        SCOPED_TRACE(image ? "memory image" : "cache");
        ObjectPtr object = MakeObject("alpha\nbravo\ncharlie\n");
        object->SetMemoryImage(image);
        ASSERT_TRUE(object->Itf()->OpenWrite());
        auto handler = Handler(object.get());
        ASSERT_TRUE(handler->IsReady());
        char buffer[64];
        ASSERT_EQ(5u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("alpha", buffer);
        u64 done = 0;
        ASSERT_TRUE(object->Itf()->Write(6, "BRAVO", 5, &done));
        ASSERT_EQ(5u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("BRAVO", buffer);
        ASSERT_TRUE(object->Itf()->Write(12, "CHARLIE", 7, &done));
        ASSERT_EQ(7u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("CHARLIE", buffer);
        // Back to a position the copy holds: the same line again.
        handler->SetPosition(6);
        ASSERT_EQ(5u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("BRAVO", buffer);
        ASSERT_EQ(7u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        // A line appended far past the end: the object grows under the handler.
        const std::string tail = std::string(5000, 'd') + "\necho\n";
        ASSERT_TRUE(object->Itf()->Write(20, tail.data(), tail.size(), &done));
        ASSERT_EQ(63u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_EQ(std::string(63, 'd'), buffer);
        handler->SetPosition(20 + 5001);
        ASSERT_EQ(4u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("echo", buffer);
        u32 consumed = 1;
        EXPECT_EQ(0u, handler->ReadLine(buffer, sizeof(buffer), &consumed));
        EXPECT_EQ(0u, consumed);
        EXPECT_TRUE(handler->AtEnd());
    }
}

TEST_F(Text, TextTestAndReadiness) {
    struct Case {
        std::string bytes;
        bool text;
        bool ready;
    } cases[] = {
        {"plain\n", true, true},
        {std::string("ab\0cd\n", 6), false, false},
        {std::string(31, 'a') + std::string(1, '\0'), false, false},
        {std::string(32, 'a') + std::string(1, '\0'), true, true},
        {std::string("h\0i\0\n\0", 6), false, false},   // UTF-16LE
        {std::string("\0h\0i\0\n", 6), false, false},   // UTF-16BE
        {"", true, false},  // an empty object is text; there is nothing to search
    };
    for (const Case& c : cases) {
        ObjectPtr object = MakeObject(c.bytes);
        auto handler = Handler(object.get());
        EXPECT_EQ(c.text, handler->TextFlag()) << Hex(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.ready, handler->IsReady()) << Hex(c.bytes.data(), c.bytes.size());
    }
    // The empty object ends at once.
    ObjectPtr empty = MakeObject("");
    auto handler = Handler(empty.get());
    char buffer[8];
    EXPECT_EQ(0u, handler->ReadLine(buffer, sizeof(buffer), nullptr));
    EXPECT_TRUE(handler->AtEnd());
    // Without a context nothing is built; an own cache works like the object's.
    ObjectPtr object = MakeObject("a\r\nb\r\n");
    TextHandler bare(object->Itf(), nullptr, false, 1028);
    EXPECT_FALSE(bare.IsReady());
    TextHandler own(object->Itf(), context, true, 1028);
    ASSERT_TRUE(own.IsReady());
    EXPECT_EQ(2u, own.LineEndLength());
    EXPECT_EQ(1u, own.ReadLine(buffer, sizeof(buffer), nullptr));
    EXPECT_STREQ("a", buffer);
}

TEST_F(Text, SmallCapacitiesModesAndLineSteps) {
    ObjectPtr object = MakeObject("alpha\n\n\nbeta\ngamma");
    auto handler = Handler(object.get());
    char buffer[64];
    u32 consumed = 7;
    // No room for a byte and the terminator: nothing moves.
    EXPECT_EQ(0u, handler->ReadLine(buffer, 1, &consumed));
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ(0u, handler->ReadLine(buffer, 0, &consumed));
    EXPECT_EQ(0u, handler->ReadLine(nullptr, 64, &consumed));
    EXPECT_EQ(0u, handler->Position());
    EXPECT_EQ(1u, handler->SetLineEndMode(2));
    EXPECT_EQ(9u, handler->SetLineEndMode(10));

    // ReadNonEmptyLine skips the empty lines and counts every read.
    u32 lines = 0, length = 0;
    u64 start = 0;
    ASSERT_TRUE(handler->ReadNonEmptyLine(buffer, sizeof(buffer), &lines, &start, &length));
    EXPECT_EQ(1u, lines);
    EXPECT_STREQ("alpha", buffer);
    ASSERT_TRUE(handler->ReadNonEmptyLine(buffer, sizeof(buffer), &lines, &start, &length));
    EXPECT_EQ(3u, lines);
    EXPECT_EQ(8u, start);
    EXPECT_EQ(4u, length);
    // With a capacity of 1 nothing can be consumed: the loop stops.
    EXPECT_FALSE(handler->ReadNonEmptyLine(buffer, 1, &lines, &start, &length));
    EXPECT_EQ(1u, lines);
    // NextLine skips a line and answers whether text is left.
    EXPECT_FALSE(handler->NextLine());
    EXPECT_EQ(object->Content().size(), handler->Position());

    // Without a detected line end NextLine ends the text.
    ObjectPtr flat = MakeObject("no line end here");
    auto flatHandler = Handler(flat.get());
    EXPECT_FALSE(flatHandler->NextLine());
    EXPECT_TRUE(flatHandler->AtEnd());
    EXPECT_EQ(flat->Content().size() + 1, flatHandler->Position());
    ObjectPtr two = MakeObject("a\nb\n");
    auto twoHandler = Handler(two.get());
    EXPECT_TRUE(twoHandler->NextLine());
    EXPECT_FALSE(twoHandler->NextLine());
}

TEST_F(Text, SearchesLineByLineAndInTheFile) {
    ObjectPtr object = MakeObject("first line\n\nSecond Needle here\nthird needle\n");
    auto handler = Handler(object.get());
    ASSERT_TRUE(handler->IsReady());
    u64 at = 0;
    ASSERT_TRUE(handler->FindText("needle", 10, 0, true, &at));
    EXPECT_EQ(std::string(object->Content().begin(), object->Content().end()).find("needle"), at);
    ASSERT_TRUE(handler->FindText("needle", 10, 0, false, &at));
    EXPECT_EQ(19u, at);
    // maxLines 1 looks at the first non-empty line only; the empty line counts.
    EXPECT_FALSE(handler->FindText("Needle", 1, 0, true, &at));
    // Two lines counted: the empty line is read together with the next one.
    EXPECT_TRUE(handler->FindText("Needle", 2, 0, true, &at));
    EXPECT_TRUE(handler->FindText("line", 1, 0, true, &at));
    EXPECT_EQ(6u, at);
    EXPECT_FALSE(handler->FindText("absent", 100, 0, true, &at));
    // A start inside the text; the end flag is reset by FindText.
    ASSERT_TRUE(handler->FindText("needle", 5, 32, true, &at));
    EXPECT_EQ(37u, at);

    u32 found = 0;
    const u8 pattern[] = {'N', 'E', 'E', 'D'};
    EXPECT_FALSE(handler->Find(pattern, 4, 100, 0, true, &found));
    ASSERT_TRUE(handler->Find(pattern, 4, 100, 0, false, &found));
    EXPECT_EQ(19u, found);
    ASSERT_TRUE(handler->Find(pattern, 4, 100, 20, false, &found));
    EXPECT_EQ(37u, found);
    EXPECT_FALSE(handler->Find(pattern, 4, 20, 0, false, &found));  // the range ends before the match
    ASSERT_TRUE(handler->FindByte('S', 100, 0, true, &found));
    EXPECT_EQ(12u, found);
    ASSERT_TRUE(handler->FindByte('s', 100, 5, false, &found));
    EXPECT_EQ(12u, found);

    handler->SetPosition(30);
    const u8* back = handler->FindByteBackward('\n');
    ASSERT_NE(nullptr, back);
    EXPECT_EQ('\n', *back);
    EXPECT_EQ(12u, handler->Position());
    handler->SetPosition(5);
    EXPECT_EQ(nullptr, handler->FindByteBackward('\n'));
    EXPECT_EQ(5u, handler->Position());

    u8 range[16];
    u64 got = 0;
    ASSERT_TRUE(handler->ReadRange(range, 12, 18, &got));
    EXPECT_EQ(6u, got);
    EXPECT_EQ(0, memcmp(range, "Second", 6));
    EXPECT_FALSE(handler->ReadRange(range, 18, 12, &got));
}

// What a FindText call leaves: the answer, the position and end flag, and
// what the next line read returns.
struct FindOutcome {
    bool found = false;
    u64 at = 0;
    u64 position = 0;
    u64 lineStart = 0;
    bool end = false;
    u32 next = 0;
    u32 consumed = 0;
    std::string line;

    bool operator==(const FindOutcome& o) const {
        return found == o.found && (!found || at == o.at) && position == o.position && lineStart == o.lineStart &&
               end == o.end && next == o.next && consumed == o.consumed && line == o.line;
    }
};

std::ostream& operator<<(std::ostream& out, const FindOutcome& o) {
    return out << "found " << o.found << " at " << o.at << " position " << o.position << " lineStart "
               << o.lineStart << " end " << o.end << " next " << o.next << "/" << o.consumed << " '" << o.line << "'";
}

FindOutcome AfterFind(TextHandler& handler, bool found, u64 at) {
    FindOutcome outcome;
    outcome.found = found;
    outcome.at = at;
    outcome.position = handler.Position();
    outcome.lineStart = handler.LineStart();
    outcome.end = handler.AtEnd();
    char line[TextHandler::kLineBufferSize];
    outcome.next = handler.ReadLine(line, sizeof(line), &outcome.consumed);
    outcome.line.assign(line, outcome.next);
    return outcome;
}

// FindText as plain line reads: the non-empty lines one by one, each searched
// on its own (ASCII case folding when not case-sensitive).
FindOutcome LineByLineFind(TextHandler& handler, const std::string& text, u32 maxLines, u64 start, bool caseSensitive) {
    handler.FindText("", 0, start, true, nullptr);  // the position and the end flag only
    auto fold = [caseSensitive](std::string bytes) {
        if (!caseSensitive)
            for (char& c : bytes) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return bytes;
    };
    char line[TextHandler::kLineBufferSize];
    for (u64 counted = 0; counted < maxLines;) {
        u32 lines = 0, length = 0;
        u64 lineStart = 0;
        if (!handler.ReadNonEmptyLine(line, sizeof(line), &lines, &lineStart, &length)) break;
        counted += lines;
        const size_t hit = fold(std::string(line, length)).find(fold(text));
        if (!text.empty() && hit != std::string::npos) return AfterFind(handler, true, lineStart + hit);
    }
    return AfterFind(handler, false, 0);
}

// FindText against the line-by-line search over a table of texts: patterns
// taken at line starts and ends, around the line buffer's cut and the
// handler's 16 KB copy, with maxLines limits, start offsets inside lines,
// both case modes and line reads between the searches.
TEST_F(Text, FindTextEqualsALineByLineSearch) {
    u32 state = 7;
    auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 8; };
    auto lines = [&next](const char* end, size_t total, u32 longest) {
        std::string text;
        while (text.size() < total) {
            const u32 pick = next() % 10;
            const u32 length = pick == 0 ? 0 : pick < 7 ? next() % 40 : next() % longest;
            for (u32 i = 0; i < length; ++i) text += "abcdefghijklmnopqrstuvwxyzAB \t."[next() % 31];
            text += end;
        }
        return text;
    };
    std::string cuts;
    for (u32 length : {597u, 598u, 599u, 600u, 601u, 0u, 1197u, 1198u, 1199u, 0u, 1200u, 3u})
        for (u32 i = 0; i < length; ++i) cuts += static_cast<char>('a' + (i * 7 + length) % 26);
    std::string crlfCuts;
    std::string lfCuts;
    size_t from = 0;
    for (u32 length : {597u, 598u, 599u, 600u, 601u, 0u, 1197u, 1198u, 1199u, 0u, 1200u, 3u}) {
        lfCuts += cuts.substr(from, length) + "\n";
        crlfCuts += cuts.substr(from, length) + (length == 598 ? "\r\r\n" : "\r\n");
        from += length;
    }
    // Some texts go through the small cache: its pages are short and few.
    struct Case {
        const char* name;
        std::string bytes;
        u32 mode;
        bool smallCache;
    } cases[] = {
        {"lf", lines("\n", 3000, 120), 0, false},
        {"crlf-lone-breaks", "a\rb\r\n\nc\r\n\r\n\r\r\nd\n\re\r\n" + lines("\r\n", 2000, 90) + "x\ry\nz\r\n", 0, false},
        {"cr", lines("\r", 2000, 90), 0, false},
        {"lfcr", lines("\n\r", 2000, 90), 0, false},
        {"any-break", "a\r\nb\nc\rd\n\r" + lines("\r\n", 1500, 90), 1, false},
        {"lf-cuts", lfCuts, 0, true},
        {"crlf-cuts", crlfCuts, 0, false},
        {"crlf-cr-last", "ab\r\ncd\r", 0, false},
        {"open-last-line", "first\nsecond\n" + cuts.substr(0, 1300), 0, false},
        {"no-line-end", cuts.substr(0, 1500), 0, false},
        {"none-in-probe", cuts.substr(0, 1100) + "\nafter\n", 0, false},
        {"lf-blocks", lines("\n", 52000, 1400), 0, false},
        {"crlf-blocks", lines("\r\n", 40000, 700), 0, true},
    };
    const u32 limits[] = {0xFFFFFFFFu, 1, 2, 3, 7, 40, 500, 100000};
    size_t calls = 0, found = 0;
    // The vector scans where the processor has them, then the plain ones.
    struct RestoreScans {
        ~RestoreScans() { CpuUseExtensions(true); }
    } restore;
    // The text in the object's memory image and through the cache only.
    for (const bool image : {true, false})
    for (const bool vector : {true, false}) {
        for (Case& c : cases) {
            CpuUseExtensions(vector);
            SCOPED_TRACE(std::string(c.name) + (vector ? ", vector scans" : ", plain scans") +
                         (image ? ", memory image" : ", cache"));
            const std::string& bytes = c.bytes;
            ObjectPtr object = MakeObject(bytes);
            object->SetMemoryImage(image);
            object->SetSmallCache(c.smallCache ? 1 : 0);
            ASSERT_TRUE(object->Itf()->OpenWrite());
            auto subject = Handler(object.get());
            auto reference = Handler(object.get());
            ASSERT_TRUE(subject->IsReady());
            ASSERT_EQ(0u, subject->SetLineEndMode(c.mode));
            ASSERT_EQ(0u, reference->SetLineEndMode(c.mode));
            // Where patterns are taken: around line ends, the cuts and the
            // copy's size, and anywhere.
            std::vector<size_t> places;
            for (size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] == '\n' || bytes[i] == '\r') places.insert(places.end(), {i - 1, i, i + 1});
            const bool big = bytes.size() > 16384;
            if (big) {
                // Every line end of a big text would make too many searches.
                std::vector<size_t> some;
                for (size_t i = 0; i < places.size(); i += 1 + places.size() / 120) some.push_back(places[i]);
                places.swap(some);
            }
            for (size_t i = 0; i < (big ? 40u : 12u); ++i) places.push_back(next() % bytes.size());
            for (size_t at : {595u, 597u, 598u, 599u, 1196u, 1197u, 1198u, 16380u, 16383u, 16384u, 32766u, 32768u})
                places.push_back(at);
            std::vector<std::string> patterns = {"", "#absent#", "\n", "\r\n", "\r", "a\rb", std::string(700, 'a')};
            for (size_t at : places) {
                if (at >= bytes.size()) continue;
                const size_t length = 1 + next() % 9;
                patterns.push_back(bytes.substr(at, length));
            }
            for (size_t i = 0; i < patterns.size(); ++i) {
                const std::string& pattern = patterns[i];
                const u32 maxLines = limits[i % 8];
                const bool caseSensitive = (i / 8) % 4 != 3;
                const u64 start = i % 5 == 4 ? next() % (bytes.size() + 3) : i % 5 == 3 ? next() % 64 : 0;
                if (i % 11 == 5) {
                    // A line read before the search; FindText starts afresh.
                    char line[64];
                    subject->ReadLine(line, 37, nullptr);
                    reference->ReadLine(line, 37, nullptr);
                }
                if (i == patterns.size() / 2) {
                    // A write between searches: the copies of the text are stale.
                    u64 done = 0;
                    ASSERT_TRUE(object->Itf()->Write(bytes.size() / 2, "Q", 1, &done));
                    c.bytes[bytes.size() / 2] = 'Q';
                }
                u64 at = 0;
                const bool hit = subject->FindText(pattern.c_str(), maxLines, start, caseSensitive, &at);
                const FindOutcome got = AfterFind(*subject, hit, at);
                const FindOutcome want = LineByLineFind(*reference, pattern, maxLines, start, caseSensitive);
                ASSERT_EQ(want, got) << "pattern '" << pattern << "' maxLines " << maxLines << " start " << start
                                     << " case " << caseSensitive;
                ++calls;
                found += hit;
            }
        }
    }
    EXPECT_GT(calls, 2000u);
    EXPECT_GT(found, calls / 8);
}

// One edit on the handler and on a flat copy.
TEST_F(Text, EditsEqualTheSameEditOnAFlatCopy) {
    u32 state = 99;
    auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 8; };
    const char* ends[] = {"\n", "\r\n", "\r"};
    size_t checked = 0;
    for (const char* end : ends) {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i * 7919) + end;
        ObjectPtr object = MakeObject(text);
        std::vector<u8> flat(text.begin(), text.end());
        ASSERT_TRUE(object->Itf()->OpenWrite());
        auto handler = Handler(object.get());
        ASSERT_TRUE(handler->IsReady());
        const std::string lineEnd(end);
        for (int round = 0; round < 60; ++round) {
            const u64 position = next() % (flat.size() + 1);
            const std::string insert = "ins" + std::to_string(next() % 100000);
            handler->SetPosition(position);
            u32 written = 0;
            switch (round % 3) {
            case 0: {
                ASSERT_TRUE(handler->InsertLine(insert.c_str(), &written));
                std::string added = insert + lineEnd;
                flat.insert(flat.begin() + position, added.begin(), added.end());
                EXPECT_EQ(added.size(), written);
                EXPECT_EQ(position + added.size(), handler->Position());
                break;
            }
            case 1: {
                std::string added = insert + lineEnd;
                u32 answer = handler->WriteLine(insert.c_str(), &written);
                EXPECT_EQ(insert.size(), answer);
                if (flat.size() < position + added.size()) flat.resize(position + added.size());
                std::copy(added.begin(), added.end(), flat.begin() + position);
                break;
            }
            default: {
                const u64 count = insert.size() + lineEnd.size();
                bool moved = handler->PullBack(insert.c_str());
                if (position < count || position + count > flat.size()) {
                    EXPECT_FALSE(moved) << position;
                    if (position < count) break;
                    // A tail shorter than the count moves in part only.
                    u64 part = flat.size() - position;
                    std::copy(flat.begin() + position, flat.end(), flat.begin() + (position - count));
                    (void)part;
                    break;
                }
                ASSERT_TRUE(moved);
                std::copy(flat.begin() + position, flat.begin() + position + count, flat.begin() + (position - count));
                break;
            }
            }
            ASSERT_EQ(flat, object->Content()) << "round " << round;
            ++checked;
        }
        // Line reads see the edited content.
        const std::string edited(flat.begin(), flat.end());
        for (const char* wanted : {"line 1", "ins", "line 3"}) {
            u64 at = 0;
            const size_t expected = edited.find(wanted);
            EXPECT_EQ(expected != std::string::npos, handler->FindText(wanted, 1000, 0, true, &at)) << wanted;
            if (expected != std::string::npos) {
                EXPECT_EQ(expected, at) << wanted;
            }
        }
    }
    EXPECT_EQ(180u, checked);
}

TEST_F(Text, EditEdgeCases) {
    // An inserted line at the start of a CR LF text.
    ObjectPtr object = MakeObject("0123456789");
    object->Content().assign({'a', 'b', '\r', '\n', 'c', 'd', '\r', '\n', 'e', 'f'});
    ASSERT_TRUE(object->Itf()->OpenWrite());
    auto handler = Handler(object.get());
    ASSERT_EQ(2u, handler->LineEndLength());
    u32 written = 0;
    ASSERT_TRUE(handler->InsertLine("xyz", &written));
    EXPECT_EQ(5u, written);
    EXPECT_EQ(std::string("xyz\r\nab\r\ncd\r\nef"), std::string(object->Content().begin(), object->Content().end()));
    // PullBack below offset 0 moves nothing.
    handler->SetPosition(3);
    EXPECT_FALSE(handler->PullBack("xyz"));
    EXPECT_EQ(15u, object->Content().size());
    EXPECT_FALSE(handler->PullBack(nullptr));
    // Positions beyond the object and missing texts.
    handler->SetPosition(16);
    EXPECT_EQ(0u, handler->WriteLine("a", &written));
    EXPECT_FALSE(handler->InsertLine("a", &written));
    handler->SetPosition(0);
    EXPECT_EQ(0u, handler->WriteLine(nullptr, &written));
    EXPECT_FALSE(handler->InsertLine(nullptr, &written));
    // WriteByte inside the object only; a refused write answers false.
    EXPECT_TRUE(handler->WriteByte(14, 'F'));
    EXPECT_EQ('F', object->Content()[14]);
    EXPECT_FALSE(handler->WriteByte(15, 'G'));
    object->RefuseWriteAt(0);
    EXPECT_FALSE(handler->WriteByte(0, 'G'));
    EXPECT_EQ(0u, handler->WriteLine("q", &written));
}

TEST_F(Text, PathFormOpensThroughTheDirectoryContainer) {
    testhost::MemoryContainer* directory = new testhost::MemoryContainer("dir");
    directory->AcceptDirectories(true);
    directory->AddMember("notes.txt", {'h', 'i', '\n'});
    testhost::FakeClassFactory factory(1);
    factory.SetCreator([directory](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        if (interfaceNumber != IID_CONTAINER) return 3;
        directory->AddRef();
        *out = directory->Itf();
        return 0;
    });
    engine.services.Registry().Register(1, &factory);
    {
        TextHandler handler("/data/texts/notes.txt", context, 0, 1028);
        ASSERT_TRUE(handler.IsReady());
        EXPECT_EQ("/data/texts", directory->OpenedDirectory());
        EXPECT_EQ(2u, directory->RefCount());
        char buffer[16];
        EXPECT_EQ(2u, handler.ReadLine(buffer, sizeof(buffer), nullptr));
        EXPECT_STREQ("hi", buffer);
    }
    EXPECT_EQ(1u, directory->RefCount());
    {
        // A missing file opens only with the create mode.
        TextHandler missing("/data/texts/new.txt", context, 0, 1028);
        EXPECT_FALSE(missing.IsReady());
        TextHandler created("/data/texts/new.txt", context, 1, 1028);
        EXPECT_NE(nullptr, created.Object());
        EXPECT_TRUE(created.TextFlag());
    }
    EXPECT_EQ(1u, directory->RefCount());
    // Without the directory class nothing opens.
    engine.services.Registry().Forget(1);
    engine.services.Registry().ServeLibraryClasses(false);
    TextHandler none("/data/texts/notes.txt", context, 0, 1028);
    EXPECT_FALSE(none.IsReady());
    directory->Release();
}

}  // namespace

}  // namespace text_handler_test
