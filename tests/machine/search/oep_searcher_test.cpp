// The entry-point pattern set: parsing the pattern list of an instruction,
// the marker kinds and their blanked address slots, the instructions that
// leave it not ready, allocation failures and the window buffer.
#include <gtest/gtest.h>

#include <vector>

#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "machine/search/oep_searcher.h"
#include "runtime/host/engine_context.h"

namespace oep_searcher_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// The destructor makes the check, so it runs after the test body's objects are gone, even when an
// ASSERT ended the body early.
struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

class OepSearcherTest : public ::testing::Test {
protected:
    // Declaration order matters: members are destroyed from the last to the first, so the
    // live-block check runs before the scoped allocator is undone and while the allocator still
    // exists.
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
};

void PutDword(Bytes& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Opcode byte (501 after its prefix), length byte, flags, word, N and the
// patterns; extra bytes are appended as they are.
Bytes Instruction(u32 flags, u32 word, const std::vector<Bytes>& patterns, int count = -1) {
    // 501 is 0x1F5, so its low byte is 0xF5. The fields lie at fixed places: flags at 2 to 5, the
    // word at 6 to 9, N at 10, the first pattern's length at 11 and its bytes from 12. Tests below
    // edit the result by these indexes.
    Bytes out{0xF5, 0};
    PutDword(out, flags);
    PutDword(out, word);
    // A count of zero or more replaces the true number of patterns, which lets a test announce
    // patterns that are not there.
    out.push_back(static_cast<u8>(count < 0 ? patterns.size() : count));
    for (const Bytes& p : patterns) {
        out.push_back(static_cast<u8>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    // L leaves out itself and the opcode, and can be set only once everything is appended.
    out[1] = static_cast<u8>(out.size() - 2);
    return out;
}

Bytes Pattern(const OepSearcher& s, u32 i) {
    return Bytes(s.PatternBytes(i), s.PatternBytes(i) + s.PatternLength(i));
}

}  // namespace

TEST_F(OepSearcherTest, ParsesPatternsAndBlanksTheirSlots) {
    // 0xBB, 0xCC and 0xDD select the kind. The marker is itself the first of the four slot bytes,
    // so FF 25 CC 00 10 40 00 has its slot at 2 and keeps the last 00. The word splits into
    // halves: 0x0040 gives a limit of 64 * 1024 = 65536 and 0x0003 gives the mode.
    Bytes code = Instruction(0x1C2, 0x00030040,
                             {{0x68, 0xBB, 0x11, 0x22, 0x33, 0xC3},
                              {0xFF, 0x25, 0xCC, 0x00, 0x10, 0x40, 0x00},
                              {0x90, 0xE9, 0xDD, 0xFF, 0xFF, 0xFF},
                              // 0xCC first, 0xBB later: the 0xBB wins.
                              {0xCC, 0x01, 0xBB, 0x00, 0x00, 0x00, 0xDD}});
    OepSearcher s(code.data(), 0x1234);
    ASSERT_TRUE(s.IsReady());
    ASSERT_EQ(4u, s.PatternCount());
    EXPECT_EQ(7, s.LongestPattern());
    struct Want {
        OepPatternKind kind;
        u32 slot;
        Bytes bytes;
    } want[] = {
        {kOepAbsoluteAddress, 1, {0x68, 0xAA, 0xAA, 0xAA, 0xAA, 0xC3}},
        {kOepAddressOfPointer, 2, {0xFF, 0x25, 0xAA, 0xAA, 0xAA, 0xAA, 0x00}},
        {kOepDisplacement, 2, {0x90, 0xE9, 0xAA, 0xAA, 0xAA, 0xAA}},
        {kOepAbsoluteAddress, 2, {0xCC, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xDD}},
    };
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(want[i].kind, s.Kind(i)) << i;
        EXPECT_EQ(want[i].slot, s.SlotOffset(i)) << i;
        EXPECT_EQ(want[i].bytes, Pattern(s, i)) << i;
    }
    EXPECT_EQ(0x1C2u, s.acceptanceFlags);
    EXPECT_EQ(0x1C2u, s.flags);
    EXPECT_EQ(0x00030040u, s.acceptanceWord);
    EXPECT_EQ(0x40u * 1024, s.distanceLimit);
    EXPECT_EQ(3u, s.mode);
    EXPECT_EQ(0x1234u, s.windowStart);
    EXPECT_EQ(~0ull, s.lastHit);
    EXPECT_EQ(0u, s.resumePattern);
    EXPECT_EQ(0u, s.resumeOffset);
    EXPECT_EQ(nullptr, s.Window());
    ASSERT_NE(nullptr, s.visited);
    EXPECT_TRUE(s.visited->IsEmpty());
    EXPECT_EQ(0xFFFFFFFFu, s.visited->HighestAddress()) << "the whole space";
    // The searcher works on copies: the instruction is not changed.
    EXPECT_EQ(0xBB, code[13]);
}

TEST_F(OepSearcherTest, LongestPatternAndEmptyList) {
    Bytes five{0xBB, 0, 0, 0, 1};
    Bytes twelve(12, 0x90);
    twelve[8] = 0xDD;  // the last place a slot fits
    Bytes seven{1, 2, 0xCC, 0, 0, 0, 3};
    // The longest pattern sits in the middle, so taking the first or the last length would fail.
    // Its slot at 8 uses bytes 8 to 11 of twelve.
    Bytes code = Instruction(0, 0xFFFF, {five, twelve, seven});
    OepSearcher s(code.data(), 0);
    ASSERT_TRUE(s.IsReady());
    EXPECT_EQ(12, s.LongestPattern());
    EXPECT_EQ(8u, s.SlotOffset(1));
    EXPECT_EQ(0xFFFFu * 1024, s.distanceLimit);
    EXPECT_EQ(0u, s.mode);

    Bytes none = Instruction(1, 2, {});
    OepSearcher empty(none.data(), 7);
    ASSERT_TRUE(empty.IsReady());
    EXPECT_EQ(0u, empty.PatternCount());
    EXPECT_EQ(0, empty.LongestPattern());
    EXPECT_EQ(1u, empty.flags);
    EXPECT_NE(nullptr, empty.visited);
}

TEST_F(OepSearcherTest, HostileInstructionsAreNotReady) {
    Bytes good{0xE8, 0xBB, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes code;
    } cases[] = {
        {"last pattern without a marker", Instruction(0, 0, {good, {0xE8, 0x01, 0x02, 0x03, 0x04}})},
        {"marker with two bytes after it", Instruction(0, 0, {{0x90, 0x90, 0xBB, 0x00, 0x00}})},
        {"marker as the last byte", Instruction(0, 0, {{0x90, 0xDD}})},
        {"empty pattern", Instruction(0, 0, {good, {}})},
        {"count past the instruction", Instruction(0, 0, {good, good}, 3)},
        {"count of 255 with one pattern", Instruction(0, 0, {good}, 255)},
        {"no count byte", Bytes{0xF5, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no operands", Bytes{0xF5, 0}},
    };
    // A bad entry undoes the whole parse: even where the first pattern is good, the count is 0 and
    // no map is left. In the five-byte pattern with its marker at 2, the slot would need bytes 2
    // to 5, and the last index is 4.
    for (const Case& c : cases) {
        OepSearcher s(c.code.data(), 0);
        EXPECT_FALSE(s.IsReady()) << c.what;
        EXPECT_EQ(0u, s.PatternCount()) << c.what;
        EXPECT_EQ(nullptr, s.visited) << c.what;
    }
    // A pattern length that runs past the instruction's length byte, though
    // the bytes behind it are readable.
    Bytes code = Instruction(0, 0, {good});
    // Index 11 is the pattern's length. With L still 15 the instruction ends after five pattern
    // bytes, so a length of 6 is refused; once L is raised to 16 the same bytes parse.
    code[11] = 6;
    code.push_back(0);
    OepSearcher longer(code.data(), 0);
    EXPECT_FALSE(longer.IsReady());
    code[1] = static_cast<u8>(code.size() - 2);
    OepSearcher fits(code.data(), 0);
    EXPECT_TRUE(fits.IsReady());
    EXPECT_EQ(6, fits.PatternLength(0));
    OepSearcher null(nullptr, 0);
    EXPECT_FALSE(null.IsReady());
}

TEST_F(OepSearcherTest, FailedAllocationsLeaveItNotReady) {
    Bytes code = Instruction(0, 0, {{0xBB, 0, 0, 0}, {0xCC, 0, 0, 0}, {0xDD, 0, 0, 0}});
    long needed = 0;
    {
        long before = allocator.Allocations();
        OepSearcher s(code.data(), 0);
        ASSERT_TRUE(s.IsReady());
        needed = allocator.Allocations() - before;
    }
    EXPECT_EQ(7, needed) << "the map, three arrays and three copies";
    for (long allowed = 0; allowed < needed; ++allowed) {
        // Each round lets one more allocation through than the last, so each of the seven is once
        // the one that fails.
        allocator.RefuseAfter(allowed);
        OepSearcher s(code.data(), 0);
        allocator.RefuseAfter(-1);
        EXPECT_FALSE(s.IsReady()) << allowed;
        // The object is still alive here, so the constructor must have freed its blocks itself and
        // not left them to the destructor.
        EXPECT_EQ(0, allocator.LiveBlocks()) << allowed << ": what was made is released";
    }
}

TEST_F(OepSearcherTest, WindowComesFromTheContextsManager) {
    Bytes code = Instruction(0, 0, {{0xBB, 0, 0, 0}});
    TestMemoryManager manager;
    EngineContext context = {};
    context.memoryManager = &manager;
    {
        OepSearcher s(code.data(), 0);
        u8* window = s.MakeWindow(&context);
        ASSERT_NE(nullptr, window);
        EXPECT_TRUE(manager.Owns(window));
        EXPECT_EQ(window, s.MakeWindow(&context)) << "made once";
        EXPECT_EQ(1, manager.Allocations());
        window[OepSearcher::kWindowSize - 1] = 1;
    }
    EXPECT_EQ(0, manager.LiveBlocks()) << "released with the object";
    {
        OepSearcher s(code.data(), 0);
        u8* window = s.MakeWindow(nullptr);
        ASSERT_NE(nullptr, window);
        EXPECT_TRUE(allocator.Owns(window)) << "the host allocator without a context";
        // Without this release MakeWindow would hand back the window it already holds, and the
        // refusing manager would not be asked.
        s.ReleaseWindow();
        EXPECT_EQ(nullptr, s.Window());
        manager.RefuseAfter(0);
        EXPECT_EQ(nullptr, s.MakeWindow(&context));
        manager.RefuseAfter(-1);
    }
}

}  // namespace oep_searcher_test
