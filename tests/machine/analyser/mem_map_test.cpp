// The sparse bit map of the entry-point search and its run list: set, clear
// and test over ranges, the release of emptied arrays, the four cursors, the
// conversion to runs, and the run list's growth, checked case by case and in
// seeded random sequences against a model.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "host/services/test_allocator.h"
#include "machine/analyser/mem_map.h"

namespace mem_map_test {

using namespace testhost;

namespace {

const u32 kSet = TMemMap::kSet;
const u32 kClear = TMemMap::kClear;
const u32 kTest = TMemMap::kTest;

// Counts the blocks when the fixture is torn down, after the maps and lists local to a test have
// been destroyed, so their spare arrays must have been given back as well.
struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

class MemMapTest : public ::testing::Test {
protected:
    // The allocator is declared first and so destroyed last; the live check is declared last and
    // runs while both other members still exist.
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
};

// Copies the entries out, so the result stays valid when the list is changed or refilled later.
std::vector<AddressRun> Runs(const AddressRunList& list) {
    return std::vector<AddressRun>(list.Entries(), list.Entries() + list.Count());
}

bool operator==(const AddressRun& a, const AddressRun& b) { return a.start == b.start && a.length == b.length; }

::testing::AssertionResult SameRuns(const std::vector<AddressRun>& want, const std::vector<AddressRun>& got) {
    // Equal sizes are settled first, which keeps the index of the loop below valid for both
    // vectors.
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << "run count " << got.size() << ", expected " << want.size();
    for (size_t i = 0; i < want.size(); ++i)
        if (!(want[i] == got[i]))
            return ::testing::AssertionFailure() << "run " << i << ": {" << got[i].start << ", " << got[i].length
                                                 << "}, expected {" << want[i].start << ", " << want[i].length << "}";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(MemMapTest, WholeSpaceMapReachesTheLastAddress) {
    // Size 0 stands for the full 32-bit space, whose size of 2^32 does not fit a u32; the highest
    // address is the size minus one, which wraps to 0xFFFFFFFF.
    TMemMap map(0);
    EXPECT_EQ(0xFFFFFFFFu, map.HighestAddress());
    EXPECT_TRUE(map.ChangeRange(0xFFFFFFFF, 1, kSet, false));
    EXPECT_TRUE(map.TestBit(0xFFFFFFFF));
    EXPECT_TRUE(map.ChangeRange(0xFFFFFFFF, 1, kTest, false));
    EXPECT_FALSE(map.ChangeRange(0xFFFFFFFE, 1, kTest, false));
    EXPECT_FALSE(map.TestBit(0xFFFFFFFE));
    // A count past the end of the space is clamped.
    EXPECT_TRUE(map.ChangeRange(0xFFFFFFF0, 0x100, kSet, false));
    EXPECT_TRUE(map.ChangeRange(0xFFFFFFF0, 0xFFFFFFFF, kTest, true));
    // One address lower than the set range: 0xFFFFFFEF is clear, so the test for all bits fails.
    EXPECT_FALSE(map.ChangeRange(0xFFFFFFEF, 0xFFFFFFFF, kTest, true));
    u32 a = 0;
    EXPECT_TRUE(map.FindFirst(0, &a, 0xFFFFFFFF));
    EXPECT_EQ(0xFFFFFFFFu, a);
    // The address after the last one wraps to 0 in 32 bits, so the cursor must end here and not
    // start over from the bottom.
    EXPECT_FALSE(map.FindNext(0, &a)) << "nothing above the last address";
    AddressRunList list;
    map.ToRunList(list);
    EXPECT_TRUE(SameRuns({{0xFFFFFFF0, 16}}, Runs(list)));
    // Clearing the top of the space releases everything.
    EXPECT_TRUE(map.ChangeRange(0xFFFFC000, 0x4000, kClear, false));
    EXPECT_TRUE(map.IsEmpty());
}

TEST_F(MemMapTest, RangeTestsAnyAndAll) {
    TMemMap map(0);
    EXPECT_FALSE(map.ChangeRange(10, 4, kClear, false)) << "clear on an empty map";
    EXPECT_FALSE(map.ChangeRange(10, 4, kTest, false)) << "test on an empty map";
    EXPECT_FALSE(map.ChangeRange(10, 0, kSet, false)) << "count 0";
    EXPECT_FALSE(map.ChangeRange(10, 4, 3, false)) << "no such operation";
    EXPECT_TRUE(map.IsEmpty());
    ASSERT_TRUE(map.ChangeRange(10, 4, kSet, false));
    // Bits 10 to 13 are set for the whole table. {0, 10} stops at 9 and misses them, {0, 11} just
    // reaches 10, and {10, 5} takes in the clear bit 14, so its test for all fails. The rows at
    // 0x800000 fall under a middle array that was never made, which must read as clear for both
    // kinds of test.
    struct Case {
        u32 start, count;
        bool all, want;
    } cases[] = {
        {0, 10, false, false}, {0, 11, false, true},  {10, 4, true, true},   {10, 5, true, false},
        {9, 4, true, false},   {13, 1, true, true},   {14, 1, false, false}, {11, 2, true, true},
        {14, 100000, false, false}, {0, 0xFFFFFFFF, false, true}, {0, 0xFFFFFFFF, true, false},
        {0x800000, 0x10000, false, false}, {0x800000, 0x10000, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, map.ChangeRange(c.start, c.count, kTest, c.all))
            << c.start << "+" << c.count << (c.all ? " all" : " any");
    // Bit 10 is set, yet a range of no addresses answers false.
    EXPECT_FALSE(map.ChangeRange(10, 0, kTest, false));
}

TEST_F(MemMapTest, HighestAddressBoundsTheRange) {
    TMemMap map(0x10000);
    EXPECT_EQ(0xFFFFu, map.HighestAddress());
    EXPECT_FALSE(map.ChangeRange(0x10000, 1, kSet, false)) << "start above the highest address";
    EXPECT_TRUE(map.IsEmpty());
    // 0xFFF0 + 0x100 passes the highest address 0xFFFF, so 16 bits are set and the call still
    // succeeds.
    EXPECT_TRUE(map.ChangeRange(0xFFF0, 0x100, kSet, false));
    AddressRunList list;
    map.ToRunList(list);
    EXPECT_TRUE(SameRuns({{0xFFF0, 16}}, Runs(list)));
    EXPECT_TRUE(map.ChangeRange(0xFFF0, 0xFFFFFFFF, kTest, true)) << "clamped to the highest address";
    // Resizing empties the map even when it grows, so the bits set above do not carry over.
    map.Resize(0x20000);
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(0x1FFFFu, map.HighestAddress());
    EXPECT_FALSE(map.TestBit(0xFFF0));
    map.Resize(0);
    EXPECT_EQ(0xFFFFFFFFu, map.HighestAddress());
}

TEST_F(MemMapTest, ArraysAreMadeOnDemandAndEmptiedOnesReleased) {
    TMemMap map(0);
    // Across a leaf boundary: the top array, a middle array and two leaves.
    ASSERT_TRUE(map.ChangeRange(0x3FFC, 8, kSet, false));
    // The range is four bits on each side of 0x4000, where one leaf's span ends and the next
    // begins.
    EXPECT_EQ(4, allocator.LiveBlocks());
    EXPECT_TRUE(map.ChangeRange(0x3FFC, 8, kTest, true));
    EXPECT_FALSE(map.TestBit(0x3FFB));
    EXPECT_FALSE(map.TestBit(0x4004));
    // Clearing the second leaf's bits releases it (kept as the spare).
    EXPECT_TRUE(map.ChangeRange(0x4000, 4, kClear, false));
    // The count stays at 4 because the emptied leaf is held by the map for reuse and not handed to
    // the allocator.
    EXPECT_EQ(4, allocator.LiveBlocks());
    EXPECT_TRUE(map.TestBit(0x3FFF));
    EXPECT_FALSE(map.ChangeRange(0x4000, 4, kTest, false));
    EXPECT_TRUE(map.ChangeRange(0x3FFC, 4, kClear, false));
    EXPECT_TRUE(map.IsEmpty());
    // The remaining leaf empties, and with it the middle and top arrays. The spare place for
    // leaves is already taken, so one leaf goes back to the allocator: 4 blocks become 3.
    EXPECT_EQ(3, allocator.LiveBlocks()) << "one spare of each kind, the second leaf released";

    // One full leaf; clearing it releases the leaf, the middle array and the
    // top array, and setting again takes the spares without allocating.
    long before = allocator.Allocations();
    // This range covers one leaf exactly, so it needs one array of each kind, just what the three
    // spares provide.
    ASSERT_TRUE(map.ChangeRange(0x4000, 0x4000, kSet, false));
    EXPECT_EQ(before, allocator.Allocations());
    EXPECT_TRUE(map.ChangeRange(0x4000, 0x4000, kTest, true));
    EXPECT_FALSE(map.TestBit(0x3FFF));
    EXPECT_FALSE(map.TestBit(0x8000));
    EXPECT_TRUE(map.ChangeRange(0x4000, 0x4000, kClear, false));
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_FALSE(map.TestBit(0x4000));
    // A spare leaf that was released full comes back empty.
    ASSERT_TRUE(map.ChangeRange(0x4001, 1, kSet, false));
    // The spare was full when it was released; handed out with its old contents, it would show bit
    // 0x4000 as set.
    EXPECT_FALSE(map.TestBit(0x4000));
    // Checks the rest of the same leaf, from 0x4002 up to 0x7FFF.
    EXPECT_FALSE(map.ChangeRange(0x4002, 0x3FFE, kTest, false));
    // Clear empties the map and keeps one block of each kind.
    ASSERT_TRUE(map.ChangeRange(0x10000000, 0x8000, kSet, false));
    map.Clear();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(3, allocator.LiveBlocks());
    EXPECT_FALSE(map.ChangeRange(0, 0xFFFFFFFF, kTest, false));
}

TEST_F(MemMapTest, FailedAllocationsLeaveTheMapConsistent) {
    // The range needs four allocations in the order top, middle, first leaf, second leaf, so the
    // rounds fail at each of them in turn.
    for (long allowed = 0; allowed < 4; ++allowed) {
        // A new map each round: spares left from an earlier round would satisfy requests without
        // reaching the allocator and spoil the count.
        TMemMap map(0);
        allocator.RefuseAfter(allowed);
        // Needs the top array, a middle array and two leaves.
        EXPECT_FALSE(map.ChangeRange(0x3FFC, 8, kSet, false)) << allowed;
        allocator.RefuseAfter(-1);
        EXPECT_FALSE(map.TestBit(0x4000)) << allowed;
        // With fewer than three allocations no leaf exists, so no bit was set, and the arrays
        // already made must not leave the map looking occupied.
        if (allowed < 3) {
            EXPECT_TRUE(map.IsEmpty()) << allowed;
        }
        // With three allowed, bits 0x3FFC to 0x3FFF are set before the second leaf is refused. The
        // call reports failure but does not undo them, so a caller cannot take false to mean that
        // nothing changed.
        EXPECT_EQ(allowed == 3, map.TestBit(0x3FFC)) << allowed << ": the first leaf's bits are kept";
        EXPECT_TRUE(map.ChangeRange(0x3FFC, 8, kSet, false));
        EXPECT_TRUE(map.ChangeRange(0x3FFC, 8, kTest, true));
    }
}

TEST_F(MemMapTest, CursorsVisitSetBitsInOrder) {
    TMemMap map(0);
    u32 a = 0;
    EXPECT_FALSE(map.FindFirst(0, &a, 0)) << "empty map";
    EXPECT_FALSE(map.FindNext(0, &a)) << "cursors start exhausted";
    ASSERT_TRUE(map.ChangeRange(10, 4, kSet, false));
    EXPECT_FALSE(map.FindNext(2, &a)) << "a cursor not started answers false";
    // The arguments are the cursor number, the place for the answer and the address to start from,
    // which is itself included in the search.
    ASSERT_TRUE(map.FindFirst(0, &a, 0));
    EXPECT_EQ(10u, a);
    for (u32 want : {11u, 12u, 13u}) {
        ASSERT_TRUE(map.FindNext(0, &a));
        EXPECT_EQ(want, a);
    }
    EXPECT_FALSE(map.FindNext(0, &a));
    EXPECT_FALSE(map.FindNext(0, &a)) << "an exhausted cursor stays exhausted";
    ASSERT_TRUE(map.ChangeRange(20, 1, kSet, false));
    // Bit 20 lies above everything the cursor has visited, but running out is remembered.
    EXPECT_FALSE(map.FindNext(0, &a)) << "until FindFirst starts it again";

    ASSERT_TRUE(map.FindFirst(0, &a, 11));
    EXPECT_EQ(11u, a);
    ASSERT_TRUE(map.FindFirst(1, &a, 12));
    EXPECT_EQ(12u, a);
    // Cursor 0 stood at 11; starting cursor 1 at 12 must not have moved it.
    ASSERT_TRUE(map.FindNext(0, &a));
    EXPECT_EQ(12u, a) << "cursor 0 moves on its own";
    // The cursors are numbered 0 to 3, and any other number is refused.
    EXPECT_FALSE(map.FindFirst(4, &a, 0));
    EXPECT_FALSE(map.FindNext(4, &a));

    // Bits set above a cursor's position are found by it.
    ASSERT_TRUE(map.ChangeRange(0x12345678, 1, kSet, false));
    ASSERT_TRUE(map.ChangeRange(15, 1, kSet, false));
    std::vector<u32> rest;
    while (map.FindNext(1, &a)) rest.push_back(a);
    // Cursor 1 stood at 12 before 15 and 0x12345678 were set; it reads the map as it is at each
    // step, not a copy taken at FindFirst.
    EXPECT_EQ((std::vector<u32>{13, 15, 20, 0x12345678}), rest);

    // From an address whose middle array is absent: the next span's first bit.
    ASSERT_TRUE(map.FindFirst(3, &a, 0x00900000));
    EXPECT_EQ(0x12345678u, a);
    // From inside a present leaf, past its set bits.
    ASSERT_TRUE(map.FindFirst(3, &a, 0x12345679 - 0x40));
    EXPECT_EQ(0x12345678u, a);
    EXPECT_FALSE(map.FindFirst(3, &a, 0x12345679));
}

TEST_F(MemMapTest, RunListHoldsTheMaximalRuns) {
    TMemMap map(0);
    AddressRunList list;
    map.ToRunList(list);
    EXPECT_EQ(0u, list.Count());
    ASSERT_TRUE(map.ChangeRange(10, 4, kSet, false));
    ASSERT_TRUE(map.ChangeRange(0x4000, 0x4000, kSet, false));
    // Bit 0x8000 is the first of the next leaf and directly follows the full one, so the two form
    // one run of 0x4001.
    ASSERT_TRUE(map.ChangeRange(0x8000, 1, kSet, false));
    map.ToRunList(list);
    EXPECT_TRUE(SameRuns({{10, 4}, {0x4000, 0x4001}}, Runs(list)));

    // A byte 0x28 at address 0: bits 3 and 5.
    map.Clear();
    ASSERT_TRUE(map.ChangeRange(3, 1, kSet, false));
    ASSERT_TRUE(map.ChangeRange(5, 1, kSet, false));
    map.ToRunList(list);
    EXPECT_TRUE(SameRuns({{3, 1}, {5, 1}}, Runs(list)));

    // Runs joined across bytes, leaves and middle arrays.
    map.Clear();
    // Three bits below the middle-array boundary at 0x800000 and four above it.
    ASSERT_TRUE(map.ChangeRange(0x7FFFFD, 7, kSet, false));
    // Takes the last 7 bits of one leaf, all 0x4000 of the next and 9 of a third, 0x4010 in all.
    // It is set after the higher range, while the list must come out ascending.
    ASSERT_TRUE(map.ChangeRange(0x3FF9, 0x4010, kSet, false));
    map.ToRunList(list);
    EXPECT_TRUE(SameRuns({{0x3FF9, 0x4010}, {0x7FFFFD, 7}}, Runs(list)));

    map.Clear();
    // The list still holds the runs from above; converting an empty map must remove them.
    map.ToRunList(list);
    EXPECT_EQ(0u, list.Count());
    EXPECT_EQ(nullptr, list.Current());
}

TEST_F(MemMapTest, RunListGrowsByPowersOfTwo) {
    AddressRunList list;
    EXPECT_EQ(0u, list.Capacity());
    ASSERT_TRUE(list.Reserve(256));
    EXPECT_EQ(256u, list.Capacity());
    EXPECT_EQ(0u, list.SizeClass());
    ASSERT_TRUE(list.Reserve(257));
    EXPECT_EQ(512u, list.Capacity());
    // A request equal to the capacity still grows the list: the first 256 entries aside, the new
    // capacity is the power of two above the request, so 257 gives 512 and 512 gives 1024.
    ASSERT_TRUE(list.Reserve(512));
    EXPECT_EQ(1024u, list.Capacity());
    EXPECT_EQ(9u, list.SizeClass());
    EXPECT_EQ(2, allocator.LiveBlocks()) << "the first array is the spare";

    // Inserted in descending order: every insert goes to the front.
    for (u32 i = 0; i < 600; ++i) ASSERT_TRUE(list.Add(1, 6000 - 10 * i));
    ASSERT_EQ(600u, list.Count());
    EXPECT_EQ(1024u, list.Capacity());
    for (u32 i = 0; i < 600; ++i) EXPECT_EQ(10 + 10 * i, list[i].start);
    // An existing start replaces the length.
    ASSERT_TRUE(list.Add(7, 3000));
    EXPECT_EQ(600u, list.Count());
    ASSERT_NE(nullptr, list.Find(3000));
    EXPECT_EQ(7u, list.Find(3000)->length);
    EXPECT_EQ(3000u, list.Current()->start);
    // InsertKey answers 0 for a start already present, 1 for a new one and -1 when there is no
    // room. In the first two cases the entry becomes the current one.
    EXPECT_EQ(0, list.InsertKey(3000));
    EXPECT_EQ(1, list.InsertKey(3001));
    EXPECT_EQ(3001u, list.Current()->start);
    // A new key starts with length 0, which the caller has to fill in.
    EXPECT_EQ(0u, list.Current()->length);
    // 3001 was just inserted and lies below 3002, so the next entry up is 3010.
    EXPECT_EQ(3010u, list.Find(3002)->start) << "the first larger start";
    EXPECT_EQ(nullptr, list.Find(6001));

    // Emptying keeps one array as the spare; the next small list takes it.
    ASSERT_TRUE(list.Reserve(0));
    EXPECT_EQ(0u, list.Count());
    EXPECT_EQ(nullptr, list.Current());
    long before = allocator.Allocations();
    // Append takes the start first, the opposite of Add.
    list.Append(5, 2);
    list.Append(7, 3);  // joined to the current entry
    // The joined run covers 5 to 9, so address 10 is a gap and 11 must begin a new entry.
    list.Append(11, 1);
    EXPECT_EQ(before, allocator.Allocations());
    EXPECT_TRUE(SameRuns({{5, 5}, {11, 1}}, Runs(list)));

    // A list that cannot grow refuses and keeps its entries.
    AddressRunList small;
    allocator.RefuseAfter(0);
    // A new list owns no array, so even its first key needs an allocation.
    EXPECT_EQ(-1, small.InsertKey(1));
    EXPECT_FALSE(small.Add(1, 1));
    EXPECT_EQ(0u, small.Count());
    allocator.RefuseAfter(-1);
    // Fills the first array exactly, with starts 0 to 510, so any further entry has to grow the
    // list.
    for (u32 i = 0; i < 256; ++i) ASSERT_TRUE(small.Add(1, 2 * i));
    allocator.RefuseAfter(0);
    EXPECT_EQ(nullptr, small.InsertAt(nullptr));
    EXPECT_FALSE(small.Add(1, 1000));
    allocator.RefuseAfter(-1);
    EXPECT_EQ(256u, small.Count());
    // The last entry is still 2 * 255: the refused inserts shifted and overwrote nothing.
    EXPECT_EQ(510u, small[255].start);
}

TEST_F(MemMapTest, RunListMatchesAnOrderedMap) {
    std::mt19937 random(0x5eed33);
    AddressRunList list;
    std::map<u32, u32> model;
    for (int i = 0; i < 1500; ++i) {
        // Half the starts come from the whole 32-bit range and half from below 4000, where repeats
        // are likely, so that replacing a length is tried as well as inserting.
        u32 start = random() % 2 ? static_cast<u32>(random()) : random() % 4000;
        u32 length = random() % 100;
        ASSERT_TRUE(list.Add(length, start));
        model[start] = length;
        ASSERT_EQ(model.size(), list.Count());
        ASSERT_EQ(start, list.Current()->start);
        // Comparing the whole list costs a pass over every entry, so it is done at intervals and
        // once after the last step.
        if (i % 97 == 0 || i == 1499) {
            u32 k = 0;
            for (const auto& e : model) {
                ASSERT_EQ(e.first, list[k].start) << k;
                ASSERT_EQ(e.second, list[k].length) << k;
                ++k;
            }
            u32 probe = static_cast<u32>(random());
            // lower_bound gives the first key not below the probe, the same rule Find follows,
            // including no answer past the last start.
            auto it = model.lower_bound(probe);
            AddressRun* found = list.Find(probe);
            if (it == model.end())
                EXPECT_EQ(nullptr, found);
            else
                ASSERT_TRUE(found && found->start == it->first);
        }
    }
    // There are at most 1500 entries, and the power of two that holds them after 1024 is 2048.
    EXPECT_EQ(2048u, list.Capacity());
}

namespace {

// The model of a map whose bits all lie in a few windows: one byte a bit.
class WindowModel {
public:
    struct Window {
        // These are 64-bit because the top window ends at 0x100000000.
        u64 lo, hi;  // [lo, hi)
        std::vector<u8> bits;
    };
    // Each pair is a first address and a size, not an end; the bits start out clear.
    explicit WindowModel(std::initializer_list<std::pair<u64, u64>> spans) {
        for (const auto& s : spans) windows.push_back({s.first, s.first + s.second, std::vector<u8>(s.second)});
    }
    // Calls f(window, first index, number of bits) for each window's part of
    // [start, end].
    template <class F>
    void Parts(u64 start, u64 end, F f) {
        // Windows are visited from the lowest up, which Next and Runs depend on.
        for (Window& w : windows) {
            u64 lo = std::max(start, w.lo);
            // The end is inclusive; adding 1 in 64 bits turns 0xFFFFFFFF into 0x100000000 and not
            // into 0.
            u64 hi = std::min(end + 1, w.hi);
            if (lo < hi) f(w, static_cast<size_t>(lo - w.lo), static_cast<size_t>(hi - lo));
        }
    }
    void Fill(u64 start, u64 end, u8 v) {
        Parts(start, end, [&](Window& w, size_t at, size_t n) {
            u8* p = w.bits.data() + at;
            // Must run before the memset, since it needs the old values. Setting a set bit adds 0,
            // and clearing one adds 0 - 1, which in unsigned arithmetic lowers the total by one.
            for (size_t i = 0; i < n; ++i) total += static_cast<u64>(v) - p[i];
            memset(p, v, n);
        });
    }
    u64 CountSet(u64 start, u64 end) {
        u64 count = 0;
        Parts(start, end, [&](Window& w, size_t at, size_t n) {
            const u8* p = w.bits.data() + at;
            for (size_t i = 0; i < n; ++i) count += p[i];
        });
        return count;
    }
    bool Test(u64 a) { return CountSet(a, a) != 0; }
    bool Empty() const { return total == 0; }
    // The first set bit at or above from.
    bool Next(u64 from, u32* out) {
        bool found = false;
        Parts(from, 0xFFFFFFFFu, [&](Window& w, size_t at, size_t n) {
            // The callback cannot stop Parts, so once a hit is found the later windows are ignored
            // here.
            if (found) return;
            const u8* p = w.bits.data() + at;
            const void* hit = memchr(p, 1, n);
            if (!hit) return;
            *out = static_cast<u32>(w.lo + at + (static_cast<const u8*>(hit) - p));
            found = true;
        });
        return found;
    }
    std::vector<AddressRun> Runs() {
        std::vector<AddressRun> runs;
        u64 from = 0;
        u32 a = 0;
        while (from <= 0xFFFFFFFFu && Next(from, &a)) {
            // The run ends at the first clear bit after a.
            u64 b = a;
            Parts(a, 0xFFFFFFFFu, [&](Window& w, size_t at, size_t n) {
                // In the first part visited, w.lo + at equals a, so the test passes. Later parts
                // begin at their window's lo, which b does not reach because the windows lie
                // apart.
                if (b != static_cast<u64>(w.lo) + at) return;
                const u8* p = w.bits.data() + at;
                const void* gap = memchr(p, 0, n);
                // Without a clear byte the run goes up to the end of the window.
                b = w.lo + at + (gap ? static_cast<size_t>(static_cast<const u8*>(gap) - p) : n);
            });
            runs.push_back({a, static_cast<u32>(b - a)});
            // Address b is known to be clear, so the search can go on one past it. At the top of
            // the space this exceeds 0xFFFFFFFF and ends the loop.
            from = b + 1;
        }
        return runs;
    }

    std::vector<Window> windows;  // ascending, apart
    u64 total = 0;                // bits set
};

}  // namespace

// Random sequences of range operations, bit tests, cursor walks and run-list
// conversions against a model, near 0, near 0xFFFFFFFF and across leaf and
// middle-array boundaries.
TEST_F(MemMapTest, RandomSequencesMatchAModel) {
    // The highest addresses are 0xFFFFFFFF, 0xFFFFFFF8 and 0x80005FFF. The last one cuts through
    // the fourth window and puts the whole fifth out of range.
    for (u32 size : {0u, 0xFFFFFFF9u, 0x80006000u}) {
        std::mt19937 random(0x33 + size);
        WindowModel model({{0, 0x8400},
                           {0x7FC000, 0x8400},
                           {0x12340000, 0x4400},
                           {0x80000000, 0x8000},
                           {0xFFFF8000, 0x8000}});
        TMemMap map(size);
        const u64 highest = map.HighestAddress();
        // The address at which each cursor's next search begins; all ones marks an exhausted
        // cursor, which is also how a new map's cursors start.
        u64 cursorNext[4] = {~0ull, ~0ull, ~0ull, ~0ull};
        // A clear ends the use of every cursor until FindFirst starts it again.
        bool usable[4] = {true, true, true, true};
        for (int step = 0; step < 1200; ++step) {
            const WindowModel::Window& w = model.windows[random() % model.windows.size()];
            const u64 span = w.hi - w.lo;
            // About one offset in six falls on a leaf boundary: 0, 0x4000 or 0x8000 into the
            // window. The shorter windows do not reach 0x8000, and the next line turns that into
            // 0.
            u64 offset = random() % 6 == 0 ? (random() % 3) * 0x4000ull : random() % span;
            if (offset >= span) offset = 0;
            const u32 start = static_cast<u32>(w.lo + offset);
            // About one count in ten lies between 0x3F00 and 0x40FF, just around the 0x4000 bits
            // of a leaf; the others are 1 to 70.
            u64 count = random() % 10 == 0 ? 0x3F00 + random() % 0x200 : 1 + random() % 70;
            if (random() % 40 == 0) count = 0;
            if (random() % 30 == 0) count = 0xFFFFFFFFu;
            // Ranges stay inside their window, except those clamped at the
            // end of the space.
            if (w.hi != 0x100000000ull && start + count > w.hi) count = w.hi - start;
            u64 end = start + count - 1;
            if (end > highest) end = highest;
            if (end >= w.hi) end = w.hi - 1;
            // A count of 0 makes end wrong, even wrapping when start is 0, but then this is false
            // and the model is left alone.
            const bool rangeOk = count != 0 && start <= highest;
            const u32 op = random() % 10;
            if (op <= 3) {
                bool ok = map.ChangeRange(start, static_cast<u32>(count), kSet, false);
                ASSERT_EQ(rangeOk, ok) << step;
                if (ok) model.Fill(start, end, 1);
            } else if (op <= 5) {
                // Read before the call, because a clear on an empty map answers false even for a
                // valid range. On a map that is not empty it answers true whether or not the range
                // held a set bit.
                bool wasEmpty = model.Empty();
                ASSERT_EQ(rangeOk && !wasEmpty, map.ChangeRange(start, static_cast<u32>(count), kClear, false))
                    << step;
                if (rangeOk) model.Fill(start, end, 0);
                for (bool& u : usable) u = false;
                ASSERT_EQ(model.Empty(), map.IsEmpty()) << step << ": emptied arrays are released";
            } else if (op == 6) {
                bool all = random() % 2;
                u64 last = static_cast<u64>(start) + count - 1;
                if (last > highest) last = highest;
                bool want = false;
                if (rangeOk) {
                    u64 set = model.CountSet(start, last);
                    want = all ? set == last - start + 1 : set != 0;
                }
                ASSERT_EQ(want, map.ChangeRange(start, static_cast<u32>(count), kTest, all)) << step;
                ASSERT_EQ(model.Test(start), map.TestBit(start)) << step;
            } else if (op == 7) {
                // One number in five is 4, which names no cursor.
                u32 c = random() % 5;
                u32 got = 0;
                bool found = map.FindFirst(c, &got, start);
                if (c >= 4 || model.Empty()) {
                    ASSERT_FALSE(found) << step;
                    // Leaves before cursor number 4 could index the arrays of four below.
                    continue;
                }
                u32 want = 0;
                ASSERT_EQ(model.Next(start, &want), found) << step;
                if (found) {
                    ASSERT_EQ(want, got) << step;
                }
                // After a hit at 0xFFFFFFFF this becomes 0x100000000, which the check before Next
                // treats as nothing left.
                cursorNext[c] = found ? static_cast<u64>(got) + 1 : ~0ull;
                usable[c] = true;
            } else if (op == 8) {
                u32 c = random() % 4;
                for (int k = 0; usable[c] && k < 6; ++k) {
                    u32 got = 0;
                    bool found = map.FindNext(c, &got);
                    u32 want = 0;
                    bool exists = cursorNext[c] <= 0xFFFFFFFFu && model.Next(cursorNext[c], &want);
                    ASSERT_EQ(exists, found) << step;
                    if (!found) {
                        // Stays so even when later steps set higher bits, as only FindFirst
                        // revives a cursor.
                        cursorNext[c] = ~0ull;
                        break;
                    }
                    ASSERT_EQ(want, got) << step;
                    cursorNext[c] = static_cast<u64>(got) + 1;
                }
            } else if (random() % 3 == 0) {
                AddressRunList list;
                map.ToRunList(list);
                ASSERT_TRUE(SameRuns(model.Runs(), Runs(list))) << step;
            }
        }
        AddressRunList list;
        map.ToRunList(list);
        ASSERT_TRUE(SameRuns(model.Runs(), Runs(list)));
        // Resizing to the same size must empty the map too.
        map.Resize(size);
        EXPECT_TRUE(map.IsEmpty());
    }
}

}  // namespace mem_map_test
