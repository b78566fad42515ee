// The SWF tag walker, its action lists and the ABC walk, against the
// independent walker under tests/tools on the sample movies and on synthetic
// ones, plus the edge cases of the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "formats/swf/abc_reader.h"
#include "formats/swf/swf_handler.h"
#include "swf_test_support.h"
#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"

namespace swf_handler_test {

using testhost::CacheHost;
using testhost::MemoryScanObject;
using testhost::ReleaseScanObject;

namespace {

typedef std::unique_ptr<MemoryScanObject, ReleaseScanObject> ObjectPtr;

// Small caches: the tests make thousands of objects.
ObjectPtr MakeObject(const std::vector<u8>& bytes) {
    ObjectPtr object(new MemoryScanObject(bytes));
    object->SetSmallCache(1);
    return object;
}

struct Movie {
    std::string name;
    std::vector<u8> bytes;
    std::vector<std::string> peer;
};

class SWFWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        synthetic = new std::string(swftest::MakeSyntheticMovies());
    }
    static void TearDownTestSuite() {
        if (!synthetic->empty()) {
            std::string command = "rm -rf '" + *synthetic + "'";
            if (system(command.c_str()) != 0) {}
        }
        delete synthetic;
    }
    static std::vector<u8> Synthetic(const char* name) {
        std::vector<unsigned char> bytes;
        if (synthetic->empty() || !swftest::LoadMovie(*synthetic + "/" + name, &bytes)) return {};
        return bytes;
    }
    // Every movie with the peer's lines: the corpus ones and the synthetic ones.
    static const std::vector<Movie>& Movies() {
        static std::vector<Movie> movies;
        if (!movies.empty()) return movies;
        std::vector<std::string> paths;
        if (testhost::FixturesPresent()) {
            for (const char* name :
                 {"ZeroClipboard.swf", "button-hittest-5.swf", "crash-0.5.3-no-samples.swf",
                  "crash-0.6.4-huge-image-5.swf", "expressInstall.swf", "flashls_video-js.swf", "function2.swf",
                  "morph-end-8.swf", "netstream-onmetadata.swf", "soundmanager2.swf", "soundmanager2_flash9.swf",
                  "swf4opcode.swf", "undefined-tostring.swf", "version4-global.swf", "videojs-swf_video-js.swf",
                  "videojs-swf_video-js.swf.old"})
                paths.push_back(testhost::FixturePath(std::string("swf/") + name));
        }
        if (!synthetic->empty()) {
            for (const char* name : {"buttons.swf", "abc.swf", "abc-minimal.swf", "cut-long-header.swf",
                                     "tag-past-end.swf"})
                paths.push_back(*synthetic + "/" + name);
        }
        for (const std::string& path : paths) {
            Movie movie;
            movie.name = path;
            if (!swftest::LoadMovie(path, &movie.bytes)) continue;
            swftest::PeerLines(path, &movie.peer);
            movies.push_back(movie);
        }
        return movies;
    }

    CacheHost host;
    static std::string* synthetic;
};

std::string* SWFWalk::synthetic = nullptr;

TEST_F(SWFWalk, TagsActionsAndSectionsEqualTheIndependentWalker) {
    const std::vector<Movie>& movies = Movies();
    if (movies.empty()) GTEST_SKIP() << "no movies (fixtures or python3 missing)";
    size_t actions = 0, sections = 0;
    for (const Movie& movie : movies) {
        SCOPED_TRACE(movie.name);
        ASSERT_FALSE(movie.peer.empty());
        ObjectPtr object = MakeObject(movie.bytes);
        CSWFHandler handler;
        ASSERT_TRUE(handler.Open(object->Itf(), 0));
        std::vector<std::string> lines = swftest::WalkLines(handler);
        EXPECT_EQ(movie.peer, lines);
        for (const std::string& line : lines) {
            actions += line[0] == 'A';
            sections += line[0] == 'S' && line != "S none";
        }
    }
    // The fixture movies hold thousands of actions; the generated ones alone
    // hold a few dozen.
    if (testhost::FixturesPresent()) {
        EXPECT_GT(actions, 4000u);
        EXPECT_GE(sections, 4u);
    }
}

// Movies of Flash 10 and later compilers name Vector types with kind 0x1D:
// their ABC blocks are walked to the end of their tag.
TEST_F(SWFWalk, MoviesWithVectorTypeNamesAreWalked) {
    if (!testhost::FixturesPresent()) GTEST_SKIP() << "no fixtures";
    for (const char* name : {"ZeroClipboard.swf", "flashls_video-js.swf", "soundmanager2_flash9.swf",
                             "videojs-swf_video-js.swf"}) {
        SCOPED_TRACE(name);
        std::vector<u8> bytes;
        ASSERT_TRUE(swftest::LoadMovie(testhost::FixturePath(std::string("swf/") + name), &bytes));
        ObjectPtr object = MakeObject(bytes);
        CSWFHandler handler;
        ASSERT_TRUE(handler.Open(object->Itf(), 0));
        const u16 doABC = 82;
        SWFTagRecord tag;
        ASSERT_TRUE(handler.NextTag(&doABC, 1, &tag));
        u64 first = 0, end = 0;
        ASSERT_TRUE(handler.GetABCSection(0, &first, &end));
        EXPECT_LT(first, end);
        ASSERT_TRUE(handler.GetABCSection(1, &first, &end));
        EXPECT_EQ(tag.dataEnd, end);
    }
}

TEST_F(SWFWalk, OpenNeedsThirteenBytesOfFWS) {
    std::vector<u8> movie = Synthetic("abc-minimal.swf");
    ASSERT_FALSE(movie.empty());
    struct Case {
        size_t size;
        const char* signature;
        u64 offset;
        bool opens;
    } cases[] = {
        {12, "FWS", 0, false}, {13, "FWS", 0, true}, {0, "FWS", 0, true},
        {0, "CWS", 0, false},  {0, "FWS", 1, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes(movie.begin(), c.size ? movie.begin() + c.size : movie.end());
        memcpy(bytes.data(), c.signature, 3);
        ObjectPtr object = MakeObject(bytes);
        CSWFHandler handler;
        EXPECT_EQ(c.opens, handler.Open(object->Itf(), c.offset)) << c.size << c.signature << c.offset;
    }
    // A movie behind a prefix opens at its offset; its first tag follows the
    // RECT, frame rate and frame count.
    std::vector<u8> prefixed(movie.size() + 7, 0xEE);
    std::copy(movie.begin(), movie.end(), prefixed.begin() + 7);
    ObjectPtr object = MakeObject(prefixed);
    CSWFHandler handler;
    ASSERT_TRUE(handler.Open(object->Itf(), 7));
    EXPECT_EQ(7u + 13u, handler.FirstTag());
    // An object whose error record is set is refused.
    object->Record().SetError(ERR_READ_FAILED);
    EXPECT_FALSE(handler.Open(object->Itf(), 7));
    EXPECT_FALSE(CSWFHandler().Open(nullptr, 0));
}

TEST(SWFRect, SizeFollowsTheFieldWidth) {
    // Nbits 0 -> 5 bits, 1 byte; 1 -> 9 bits, 2; 15 -> 65 bits, 9; 31 -> 129 bits, 17.
    const u8 firstBytes[] = {0x00, 0x08, 0x78, 0xF8, 0x7F};
    const u32 sizes[] = {1, 2, 9, 17, 9};
    for (size_t i = 0; i < sizeof(firstBytes); ++i) EXPECT_EQ(sizes[i], SWFRectSize(firstBytes[i])) << i;
}

TEST_F(SWFWalk, TagFiltersSeeksAndCutHeaders) {
    std::vector<u8> movie = Synthetic("buttons.swf");
    ASSERT_FALSE(movie.empty());
    ObjectPtr object = MakeObject(movie);
    CSWFHandler handler;
    ASSERT_TRUE(handler.Open(object->Itf(), 0));
    SWFTagRecord tag;
    const u16 wanted[] = {59, 0};
    ASSERT_TRUE(handler.NextTag(wanted, 2, &tag));
    EXPECT_EQ(59, tag.code);
    ASSERT_TRUE(handler.NextTag(nullptr, 0, &tag));
    EXPECT_EQ(12, tag.code);
    EXPECT_EQ(tag.recordStart + 6, tag.dataStart);  // long header
    ASSERT_TRUE(handler.NextTag(wanted, 2, &tag));
    EXPECT_EQ(0, tag.code);  // the End tag is a tag like any other
    const u64 endTag = tag.recordStart;
    EXPECT_FALSE(handler.NextTag(nullptr, 0, &tag));
    // A failed filter leaves the walk where it was.
    ASSERT_TRUE(handler.SeekTag(endTag));
    const u16 absent = 99;
    EXPECT_FALSE(handler.NextTag(&absent, 1, &tag));
    ASSERT_TRUE(handler.NextTag(nullptr, 0, &tag));
    EXPECT_EQ(endTag, tag.recordStart);
    // Seeks must stay inside the object.
    EXPECT_FALSE(handler.SeekTag(movie.size()));
    EXPECT_FALSE(handler.SeekTag(~0ull));
    EXPECT_TRUE(handler.SeekTag(movie.size() - 1));
    EXPECT_FALSE(handler.NextTag(nullptr, 0, &tag));  // one byte: no header

    // A long header cut by the object's end, and a tag running past it.
    for (const char* name : {"cut-long-header.swf", "tag-past-end.swf"}) {
        std::vector<u8> cut = Synthetic(name);
        ObjectPtr cutObject = MakeObject(cut);
        CSWFHandler cutHandler;
        ASSERT_TRUE(cutHandler.Open(cutObject->Itf(), 0));
        u32 tags = 0;
        while (cutHandler.NextTag(nullptr, 0, &tag)) ++tags;
        EXPECT_EQ(name[0] == 'c' ? 1u : 2u, tags) << name;
    }
}

TEST_F(SWFWalk, ActionFiltersRestartAndSeekIntoAConditionList) {
    std::vector<u8> movie = Synthetic("buttons.swf");
    ASSERT_FALSE(movie.empty());
    ObjectPtr object = MakeObject(movie);
    CSWFHandler handler;
    ASSERT_TRUE(handler.Open(object->Itf(), 0));
    SWFTagRecord tag, action;
    // No current tag, then a tag without actions.
    EXPECT_FALSE(handler.NextAction(nullptr, 0, &action));
    const u16 plain = 1;
    ASSERT_TRUE(handler.NextTag(&plain, 1, &tag));
    EXPECT_FALSE(handler.NextAction(nullptr, 0, &action));

    // DoAction: a search for an absent code finds nothing and leaves the
    // walk at its first action.
    ASSERT_TRUE(handler.Rewind());
    const u16 doAction = 12;
    ASSERT_TRUE(handler.NextTag(&doAction, 1, &tag));
    const u8 absent = 0x42;
    EXPECT_FALSE(handler.NextAction(&absent, 1, &action));
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    EXPECT_EQ(0x96, action.code);
    EXPECT_EQ(tag.dataStart, action.recordStart);
    EXPECT_EQ(action.dataStart + 3, action.dataEnd);
    const u8 wanted[] = {0x80, 0x07};
    ASSERT_TRUE(handler.NextAction(wanted, 2, &action));
    EXPECT_EQ(0x80, action.code);  // 0x80 carries a length like every code above it
    EXPECT_EQ(action.recordStart + 3, action.dataStart);
    ASSERT_TRUE(handler.NextAction(wanted, 2, &action));
    EXPECT_EQ(0x07, action.code);
    EXPECT_EQ(action.dataStart, action.dataEnd);
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    EXPECT_EQ(0, action.code);
    EXPECT_FALSE(handler.NextAction(nullptr, 0, &action));

    // The first DefineButton2 has three condition lists; a seek into the
    // first one ends the walk with that list, NextTag onto it walks all.
    ASSERT_TRUE(handler.Rewind());
    const u16 button2 = 34;
    ASSERT_TRUE(handler.NextTag(&button2, 1, &tag));
    std::vector<u64> starts;
    std::vector<u8> codes;
    while (handler.NextAction(nullptr, 0, &action)) {
        starts.push_back(action.recordStart);
        codes.push_back(static_cast<u8>(action.code));
    }
    ASSERT_EQ((std::vector<u8>{0x96, 0x1C, 0x80, 0x07, 0x00, 0x07, 0x00, 0x81, 0x00}), codes);
    ASSERT_TRUE(handler.SeekAction(starts[1]));
    size_t inFirstList = 0;
    while (handler.NextAction(nullptr, 0, &action)) ++inFirstList;
    EXPECT_EQ(4u, inFirstList);
    EXPECT_FALSE(handler.SeekAction(tag.dataEnd));
    EXPECT_FALSE(handler.SeekAction(tag.dataStart - 1));
    // A failed search across the lists restarts at the first action found.
    ASSERT_TRUE(handler.SeekTag(tag.recordStart));
    ASSERT_TRUE(handler.NextTag(nullptr, 0, &tag));
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    const u8 last = 0x81;
    ASSERT_TRUE(handler.NextAction(&last, 1, &action));
    EXPECT_EQ(starts[7], action.recordStart);
    EXPECT_FALSE(handler.NextAction(&absent, 1, &action));
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    EXPECT_EQ(starts[8], action.recordStart);

    // DefineButton with each matrix form: the list follows the records.
    ASSERT_TRUE(handler.Rewind());
    const u16 button = 7;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(handler.NextTag(&button, 1, &tag));
        ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
        EXPECT_EQ(0x96, action.code);
        EXPECT_EQ(tag.dataEnd - 12, action.recordStart) << i;
    }
    // The first record's plain matrix takes one byte: id, 5 + 1, end flag.
    ASSERT_TRUE(handler.Rewind());
    ASSERT_TRUE(handler.NextTag(&button, 1, &tag));
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    EXPECT_EQ(tag.dataStart + 2 + 6 + 1, action.recordStart);
    // DoInitAction skips its sprite id.
    const u16 init = 59;
    ASSERT_TRUE(handler.NextTag(&init, 1, &tag));
    ASSERT_TRUE(handler.NextAction(nullptr, 0, &action));
    EXPECT_EQ(tag.dataStart + 2, action.recordStart);
}

// Button tags too short for their records, then a long tag with no end flag
// in it: each button holds no action, and looking for its list reads its
// own bytes only (it once read on to the end of the object, for every such
// tag).
TEST_F(SWFWalk, ButtonRecordsStopAtTheTagEnd) {
    std::vector<u8> movie = {'F', 'W', 'S', 8, 0, 0, 0, 0, 0x00, 0x00, 0x18, 0x01, 0x00};
    const int kTags = 2000;
    for (int i = 0; i < kTags; ++i) {
        const u8 tag[] = {static_cast<u8>((7 << 6) | 2), static_cast<u8>(7 >> 2), 0xFF, 0xFF};
        movie.insert(movie.end(), tag, tag + sizeof tag);
    }
    const u8 longTag[] = {0x3F, 0x00, 0x00, 0x00, 0x01, 0x00};  // code 0, 65536 bytes
    movie.insert(movie.end(), longTag, longTag + sizeof longTag);
    movie.resize(movie.size() + 65536, 0xFF);
    const u32 length = static_cast<u32>(movie.size());
    memcpy(movie.data() + 4, &length, 4);
    ObjectPtr object = MakeObject(movie);
    CSWFHandler handler;
    ASSERT_TRUE(handler.Open(object->Itf(), 0));
    object->ResetCounters();
    SWFTagRecord tag, action;
    int tags = 0;
    while (handler.NextTag(nullptr, 0, &tag)) {
        ++tags;
        EXPECT_FALSE(handler.NextAction(nullptr, 0, &action)) << tag.recordStart;
    }
    EXPECT_EQ(kTags + 1, tags);
    EXPECT_LT(object->ReadCount(), 4u * kTags) << object->BytesRead();
}

TEST(SWFBits, ReadsMostSignificantFirstAndRefusesOverruns) {
    const u8 bytes[] = {0xB4, 0xFF};  // 1011 0100 1111 1111
    SWFBitReader bits(bytes, 2);
    u32 value = 0;
    i32 signedValue = 0;
    EXPECT_EQ(0u, bits.BytesUsed());
    ASSERT_TRUE(bits.ReadBits(1, &value));
    EXPECT_EQ(1u, value);
    ASSERT_TRUE(bits.ReadSignedBits(3, &signedValue));
    EXPECT_EQ(3, signedValue);  // 011
    EXPECT_EQ(1u, bits.BytesUsed());
    ASSERT_TRUE(bits.ReadSignedBits(6, &signedValue));
    EXPECT_EQ(19, signedValue);  // 010011
    const u8 negative[] = {0xE0};  // 111 -> -1 as a signed 3-bit field
    SWFBitReader signedBits(negative, 1);
    ASSERT_TRUE(signedBits.ReadSignedBits(3, &signedValue));
    EXPECT_EQ(-1, signedValue);
    EXPECT_FALSE(bits.ReadBits(7, &value));
    ASSERT_TRUE(bits.ReadBits(6, &value));
    EXPECT_EQ(63u, value);
    EXPECT_EQ(2u, bits.BytesUsed());
    EXPECT_FALSE(bits.ReadBits(1, &value));
}

TEST_F(SWFWalk, ABCSectionsComeFromTheFirstWalk) {
    std::vector<u8> movie = Synthetic("abc.swf");
    ASSERT_FALSE(movie.empty());
    ObjectPtr object = MakeObject(movie);
    u64 first = 1, end = 2;
    {
        // A first request on another tag fails for the handler's lifetime.
        CSWFHandler handler;
        ASSERT_TRUE(handler.Open(object->Itf(), 0));
        SWFTagRecord tag;
        ASSERT_TRUE(handler.NextTag(nullptr, 0, &tag));
        EXPECT_EQ(69, tag.code);
        EXPECT_FALSE(handler.GetABCSection(0, &first, &end));
        ASSERT_TRUE(handler.NextTag(nullptr, 0, &tag));
        EXPECT_EQ(82, tag.code);
        EXPECT_FALSE(handler.GetABCSection(0, &first, &end));
        EXPECT_EQ(1u, first);
    }
    {
        // The second DoABC (every pool count 0 or 1) answers for good.
        CSWFHandler handler;
        ASSERT_TRUE(handler.Open(object->Itf(), 0));
        SWFTagRecord tag;
        const u16 doABC = 82;
        ASSERT_TRUE(handler.NextTag(&doABC, 1, &tag));
        ASSERT_TRUE(handler.NextTag(&doABC, 1, &tag));
        const u64 block = tag.dataStart + 4 + 7;
        ASSERT_TRUE(handler.GetABCSection(0, &first, &end));
        EXPECT_EQ(block + 8, first);  // versions, four one-byte counts, then the string count
        EXPECT_EQ(block + 8, end);
        ASSERT_TRUE(handler.GetABCSection(1, &first, &end));
        EXPECT_EQ(tag.dataEnd, first);
        EXPECT_EQ(tag.dataEnd, end);
        ASSERT_TRUE(handler.Rewind());
        ASSERT_TRUE(handler.NextTag(&doABC, 1, &tag));
        u64 again = 0, againEnd = 0;
        ASSERT_TRUE(handler.GetABCSection(1, &again, &againEnd));
        EXPECT_EQ(first, again);
        first = 5;
        end = 6;
        EXPECT_TRUE(handler.GetABCSection(2, &first, &end));
        EXPECT_EQ(5u, first);
        EXPECT_EQ(6u, end);
    }
}

// Walks a block placed in an object of its own.
bool WalkBlock(const std::vector<u8>& block, ABCSectionTable* table = nullptr) {
    std::vector<u8> bytes(block.size() + 3, 0xEE);
    std::copy(block.begin(), block.end(), bytes.begin() + 3);
    ObjectPtr object = MakeObject(bytes);
    CABCHandler handler(object->Itf()->GetFileCache());
    bool walked = handler.Walk(3);
    if (table) *table = handler.Table();
    EXPECT_EQ(walked, handler.GetSections() != nullptr);
    return walked;
}

TEST_F(SWFWalk, ABCWalkEdgeCases) {
    const std::vector<u8> minimal = {0x10, 0, 46, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    ABCSectionTable table;
    ASSERT_TRUE(WalkBlock(minimal, &table));
    EXPECT_EQ(3u, table.blockStart);
    EXPECT_EQ(7u, table.constantPool);
    EXPECT_EQ(7u, table.intPool);
    EXPECT_EQ(13u, table.multinamePool);
    EXPECT_EQ(14u, table.methodInfo);
    EXPECT_EQ(18u, table.methodBodies);
    EXPECT_EQ(19u, table.blockEnd);

    std::vector<u8> versionOnly = minimal;
    versionOnly[0] = 0xFF;  // the minor version is not looked at
    EXPECT_TRUE(WalkBlock(versionOnly));
    std::vector<u8> major47 = minimal;
    major47[2] = 47;
    EXPECT_FALSE(WalkBlock(major47, &table));
    EXPECT_EQ(7u, table.constantPool);
    // A block ending inside a u30, and inside the version.
    std::vector<u8> cut(minimal.begin(), minimal.end() - 1);
    cut.push_back(0x80);
    EXPECT_FALSE(WalkBlock(cut));
    EXPECT_FALSE(WalkBlock(std::vector<u8>(minimal.begin(), minimal.begin() + 3)));

    // Multinames: kinds 0x11 and 0x12 end at their kind byte; unknown kinds
    // fail.
    auto withMultinames = [&](std::vector<u8> names, u8 count) {
        std::vector<u8> block = {0x10, 0, 46, 0, 0, 0, 0, 0, 0, 0, count};
        block.insert(block.end(), names.begin(), names.end());
        block.insert(block.end(), {0, 0, 0, 0, 0});
        return block;
    };
    EXPECT_TRUE(WalkBlock(withMultinames({0x11, 0x12, 0x07, 1, 1, 0x1B, 0x81, 0x01}, 5), &table));
    EXPECT_EQ(3u + 11 + 8, table.methodInfo);
    EXPECT_FALSE(WalkBlock(withMultinames({0x08, 1}, 2)));
    // Kind 0x1D, a parameterised type name (Vector.<T>): a base name that is
    // an entry of the pool other than 0, at least one parameter, each an
    // entry of the pool (0: any type).
    struct TypeName {
        std::vector<u8> names;
        u8 count;
        bool walks;
    } const typeNames[] = {
        {{0x07, 1, 1, 0x1D, 1, 1, 0}, 3, true},
        {{0x07, 1, 1, 0x1D, 1, 2, 1, 2}, 3, true},
        {{0x07, 1, 1, 0x1D, 1, 1, 0x81, 0x00}, 3, true},  // a two-byte index
        {{0x07, 1, 1, 0x1D, 0, 1, 0}, 3, false},          // base 0
        {{0x07, 1, 1, 0x1D, 3, 1, 0}, 3, false},          // base past the pool
        {{0x07, 1, 1, 0x1D, 1, 0}, 3, false},             // no parameter
        {{0x07, 1, 1, 0x1D, 1, 1, 3}, 3, false},          // parameter past the pool
        {{0x07, 1, 1, 0x1D, 1, 2, 1}, 3, false},          // a parameter short
    };
    for (const TypeName& t : typeNames) {
        EXPECT_EQ(WalkBlock(withMultinames(t.names, t.count), &table), t.walks) << testing::PrintToString(t.names);
        if (t.walks) {
            EXPECT_EQ(3u + 11 + t.names.size(), table.methodInfo);
        }
    }

    // Traits of a kind above 6 fail; 0x46 skips vindex, vkind and metadata.
    auto withScriptTrait = [&](std::vector<u8> trait) {
        std::vector<u8> block = {0x10, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
        block.insert(block.end(), trait.begin(), trait.end());
        block.push_back(0);
        return block;
    };
    EXPECT_TRUE(WalkBlock(withScriptTrait({1, 0x46, 1, 1, 2, 7, 2, 0x81, 0x01, 3}), &table));
    EXPECT_EQ(3u + 17 + 10, table.methodBodies);
    EXPECT_TRUE(WalkBlock(withScriptTrait({1, 0x06, 1, 1, 0, 0x00}), &table));
    EXPECT_EQ(3u + 17 + 5, table.methodBodies);  // vindex 0: no vkind byte; the next byte is the body count
    EXPECT_FALSE(WalkBlock(withScriptTrait({1, 0x07, 1, 1})));
    // A block cut before the last trait's vkind byte is not whole.
    const std::vector<u8> cutBeforeVkind = {0x10, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_FALSE(WalkBlock(cutBeforeVkind));
    std::vector<u8> withVkind = cutBeforeVkind;
    withVkind.push_back(3);
    EXPECT_TRUE(WalkBlock(withVkind, &table));
    EXPECT_EQ(3u + withVkind.size(), table.blockEnd);

    // Huge counts run into the end of the object instead of wrapping.
    std::vector<u8> manyExceptions = {0x10, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(WalkBlock(manyExceptions));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SWFWalk, TruncatedAndFlippedMoviesStayInsideTheObject) {
    const std::vector<Movie>& movies = Movies();
    if (movies.empty()) GTEST_SKIP() << "no movies";
    u32 state = 12345;
    auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 8; };
    auto started = std::chrono::steady_clock::now();
    for (const Movie& movie : movies) {
        SCOPED_TRACE(movie.name);
        const size_t size = movie.bytes.size();
        // Every truncation of the smallest movies, evenly spaced ones of the
        // others plus random ones of the large, then rounds of four bit flips.
        const size_t truncations = size < 160 ? size : 160;
        for (size_t round = 0; round < truncations + 48; ++round) {
            std::vector<u8> bytes = movie.bytes;
            if (round < truncations) {
                bytes.resize(round % 2 || size < 160 ? (size * round) / truncations : next() % size);
            } else {
                for (int flips = 0; flips < 4; ++flips) bytes[next() % size] ^= static_cast<u8>(1u << (next() % 8));
            }
            ObjectPtr object = MakeObject(bytes);
            CSWFHandler handler;
            if (!handler.Open(object->Itf(), 0)) continue;
            SWFTagRecord tag, action;
            u32 steps = 0;
            while (handler.NextTag(nullptr, 0, &tag) && steps < 100000) {
                ASSERT_LT(tag.recordStart, bytes.size());
                ASSERT_LE(tag.dataStart, tag.dataEnd);
                while (handler.NextAction(nullptr, 0, &action) && ++steps < 100000) {
                    ASSERT_GE(action.recordStart, tag.dataStart);
                    ASSERT_LT(action.recordStart, bytes.size());
                    ASSERT_LE(action.dataEnd, tag.dataEnd);
                }
                u64 first = 0, end = 0;
                if (tag.code == 82 && handler.GetABCSection(0, &first, &end)) {
                    ASSERT_LE(first, end);
                    ASSERT_LE(end, bytes.size());
                }
            }
            ASSERT_LT(steps, 100000u);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(SWFWalk, RawSlotsReachTheHandler) {
    std::vector<u8> movie = Synthetic("buttons.swf");
    ASSERT_FALSE(movie.empty());
    ObjectPtr object = MakeObject(movie);
    CSWFHandler handler;
    ASSERT_TRUE(handler.Open(object->Itf(), 0));
    void* itf = handler.Interface();
    using testhost::RawCall;
    SWFTagRecord tag;
    const u16 doAction = 12;
    ASSERT_TRUE(RawCall<bool>(itf, 2, &doAction, static_cast<u16>(1), &tag));
    EXPECT_EQ(12, tag.code);
    EXPECT_EQ(handler.CurrentTag().recordStart, tag.recordStart);
    SWFTagRecord action;
    ASSERT_TRUE(RawCall<bool>(itf, 4, static_cast<const u8*>(nullptr), static_cast<u16>(0), &action));
    EXPECT_EQ(0x96, action.code);
    EXPECT_TRUE(RawCall<bool>(itf, 3, static_cast<u64>(action.recordStart)));
    ASSERT_TRUE(RawCall<bool>(itf, 4, static_cast<const u8*>(nullptr), static_cast<u16>(0), &action));
    EXPECT_EQ(0x96, action.code);
    EXPECT_FALSE(RawCall<bool>(itf, 5, 0u, static_cast<u64*>(nullptr), static_cast<u64*>(nullptr)));
    ASSERT_TRUE(RawCall<bool>(itf, 1, static_cast<u64>(tag.recordStart)));
    ASSERT_TRUE(RawCall<bool>(itf, 2, static_cast<const u16*>(nullptr), static_cast<u16>(0), &tag));
    EXPECT_EQ(12, tag.code);
    ASSERT_TRUE(RawCall<bool>(itf, 0));
    ASSERT_TRUE(RawCall<bool>(itf, 2, static_cast<const u16*>(nullptr), static_cast<u16>(0), &tag));
    EXPECT_EQ(7, tag.code);
}

}  // namespace

}  // namespace swf_handler_test
