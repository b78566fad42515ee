// The RAR decoder interface as a host calls it, the creation by unpack
// version and dictionary size, the paged window with its restart copy, and
// the decoders' answers to calls without data.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "formats/rar/rar20_decode.h"
#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_window.h"
#include "host/objects/memory_input.h"
#include "host/rar/rar15_writer.h"
#include "host/raw_call.h"
#include "host/services/filling_allocator.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/gen_cache.h"

namespace rar_decode_window_test {

using namespace testhost;

namespace {

class RARDecodeUnits : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
};

TEST_F(RARDecodeUnits, CreationFollowsTheUnpackVersionAndTheDictionary) {
    struct Case {
        u32 version;
        u32 dictionary;
        bool made;
        bool ready;
    };
    const Case cases[] = {
        {12, 0x10000, false, false},  {13, 0x10000, true, true},    {15, 0x10000, true, true},
        {20, 0x100000, true, true},   {26, 0x40000, true, true},    {16, 0x20000, true, true},
        {29, 0x100000, true, true},   {21, 0x10000, true, true},   {36, 0x10000, false, false},
        {30, 0x10000, false, false},  {20, 0x200000, true, false},  {20, 0x400000, true, false},
        {20, 0x8000, true, false},    {20, 0x30000, true, false},   {15, 0, true, false},
    };
    for (const Case& c : cases) {
        RARDecode* d = CreateRARDecode(c.version, c.dictionary, nullptr);
        EXPECT_EQ(d != nullptr, c.made) << c.version << " " << c.dictionary;
        if (!d) continue;
        EXPECT_EQ(d->IsReady(), c.ready) << c.version << " " << c.dictionary;
        delete d;
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    EXPECT_TRUE(RARUsesDecode15(15));
    EXPECT_FALSE(RARUsesDecode15(20));
    EXPECT_FALSE(RARUsesDecode15(26));
}

TEST_F(RARDecodeUnits, SlotsAsAHostCallsThem) {
    RARDecode* ready = CreateRARDecode(20, 0x10000, nullptr);
    // The 2.9 decoder: ready, without a restart point.
    RARDecode* never = CreateRARDecode(29, 0x10000, nullptr);
    ASSERT_TRUE(ready && never);
    EXPECT_TRUE(RawCall<bool>(ready, RARDECODE_SLOT_IS_READY));
    EXPECT_TRUE(RawCall<bool>(never, RARDECODE_SLOT_IS_READY));
    EXPECT_TRUE(RawCall<bool>(ready, RARDECODE_SLOT_SET_RESTART_POINT, false));
    EXPECT_TRUE(RawCall<bool>(ready, RARDECODE_SLOT_RESTART));
    EXPECT_FALSE(RawCall<bool>(never, RARDECODE_SLOT_SET_RESTART_POINT, true));
    EXPECT_FALSE(RawCall<bool>(never, RARDECODE_SLOT_RESTART));
    // Without input the 2.9 decoder's slot 3 and its empty slot 4 leave
    // everything as it was.
    u16 state = 0;
    u32 position = 0;
    RawCall<void>(never, RARDECODE_SLOT_DECODE, &state, static_cast<InputBuffer*>(nullptr),
                  static_cast<OutputBuffer*>(nullptr), static_cast<GenCache*>(nullptr), &position, 10u, false);
    RawCall<void>(never, RARDECODE_SLOT_DECODE15, &state, static_cast<InputBuffer*>(nullptr),
                  static_cast<OutputBuffer*>(nullptr), static_cast<GenCache*>(nullptr), &position, 10u, false);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(position, 0u);
    // The real decoder through slot 4: no input ends the member at once.
    RawCall<void>(ready, RARDECODE_SLOT_DECODE15, &state, static_cast<InputBuffer*>(nullptr),
                  static_cast<OutputBuffer*>(nullptr), static_cast<GenCache*>(nullptr), &position, 10u, false);
    EXPECT_EQ(state, RARDECODE_STATE_DONE);
    EXPECT_EQ(position, 0u);
    delete ready;
    delete never;
}

TEST_F(RARDecodeUnits, CallsWithoutUsableDataEndTheMember) {
    for (bool method15 : {false, true}) {
        RARDecode* d = CreateRARDecode(method15 ? 15 : 20, 0x10000, nullptr);
        ASSERT_TRUE(d && d->IsReady());
        auto run = [&](std::vector<u8> packed, u16 state, u32 size) {
            MemoryInput source(packed);
            InputBuffer input(&source, 0, packed.size());
            u32 position = 0;
            for (int i = 0; i < 100 && state != RARDECODE_STATE_DONE; ++i) {
                if (method15)
                    d->Decode15(&state, &input, nullptr, nullptr, &position, size, false);
                else
                    d->Decode(&state, &input, nullptr, nullptr, &position, size, false);
            }
            EXPECT_EQ(state, RARDECODE_STATE_DONE) << method15;
            return position;
        };
        // An empty member needs no data; a member without packed bytes ends
        // short after the two tolerated missing bytes; zeros decode as long
        // as they form codes and end short too.
        EXPECT_EQ(run({}, 0, 0), 0u);
        EXPECT_LT(run({}, 0, 1000), 1000u);
        EXPECT_LT(run(std::vector<u8>(64, 0), 0, 100000), 100000u);
        // A resume state the decoder did not give ends the member.
        EXPECT_EQ(run({1, 2, 3}, 7, 1000), 0u);
        EXPECT_EQ(run({1, 2, 3}, 17, 1000), 0u);
        delete d;
    }
}

TEST_F(RARDecodeUnits, WindowPagesAndRestartCopy) {
    RARWindow window(0x10000);
    ASSERT_TRUE(window.IsReady());
    EXPECT_EQ(window.PageSize(), 0x10000u);
    EXPECT_TRUE(window.PutByte(0x10005, 0xAB));  // positions wrap at the size
    EXPECT_EQ(window.GetByte(5), 0xAB);
    EXPECT_FALSE(window.RestoreCopy());
    ASSERT_TRUE(window.SaveCopy());
    window.PutByte(5, 0x11);
    ASSERT_TRUE(window.RestoreCopy());
    EXPECT_EQ(window.GetByte(5), 0xAB);
    window.Clear();
    EXPECT_EQ(window.GetByte(5), 0);

    // Cache elements stop at the page end and continue at its start.
    for (u32 i = 0; i < 0x10000; ++i) window.PutByte(i, static_cast<u8>(i * 7));
    GenCache cache(1u << 20);
    window.InsertIntoCache(&cache, 1000, 0x2000, 0xF000);
    EXPECT_TRUE(cache.Remove(1000, 0x1000));
    EXPECT_TRUE(cache.Remove(1000 + 0x1000, 0x1000));
    window.InsertIntoCache(&cache, 0, 0x30000, 0x8000);  // at most the window size
    EXPECT_EQ(cache.Used(), 0x10000u);
    std::vector<u8> got(0x10000);
    u32 offset = 0, length = 0x10000;
    ASSERT_TRUE(cache.Lookup(&offset, &length, got.data()));
    EXPECT_EQ(got[0], static_cast<u8>(0x8000 * 7));
    EXPECT_EQ(got[0x8000], 0);

    for (u32 size : {0u, 0x8000u, 0x18000u, 0x200000u}) {
        RARWindow bad(size);
        EXPECT_FALSE(bad.IsReady()) << size;
        EXPECT_EQ(bad.GetByte(0), -1);
        EXPECT_FALSE(bad.PutByte(0, 1));
        EXPECT_FALSE(bad.SaveCopy());
    }
}

TEST_F(RARDecodeUnits, AllocationFailuresLeaveNoWindowOrNoRestartPoint) {
    {
        allocator.RefuseAfter(0);
        RARWindow window(0x10000);
        EXPECT_FALSE(window.IsReady());
        EXPECT_EQ(window.GetByte(0), -1);
        allocator.RefuseAfter(-1);
    }
    {
        allocator.RefuseAfter(1);  // the decoder, then not its window
        RARDecode* d = CreateRARDecode(20, 0x10000, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->IsReady());
        u16 state = 0;
        u32 position = 0;
        d->Decode(&state, nullptr, nullptr, nullptr, &position, 10, false);
        EXPECT_EQ(state, RARDECODE_STATE_DONE);
        allocator.RefuseAfter(-1);
        delete d;
    }
    {
        RARDecode* d = CreateRARDecode(20, 0x10000, nullptr);
        ASSERT_TRUE(d && d->IsReady());
        allocator.RefuseAfter(0);  // no backup pages
        EXPECT_FALSE(d->SetRestartPoint(true));
        EXPECT_FALSE(d->Restart());
        EXPECT_TRUE(d->SetRestartPoint(false));  // needs no memory
        EXPECT_TRUE(d->Restart());
        allocator.RefuseAfter(-1);
        EXPECT_TRUE(d->SetRestartPoint(true));
        EXPECT_TRUE(d->Restart());
        delete d;
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// A writer of 2.0-method streams with uniform code lengths, where every
// symbol's code is its number in that many bits.
class Writer20 {
public:
    void Put(u32 value, u32 bits) {
        for (u32 i = bits; i-- > 0;) {
            m_acc = (m_acc << 1) | ((value >> i) & 1);
            if (++m_count == 8) {
                m_bytes.push_back(static_cast<u8>(m_acc));
                m_acc = m_count = 0;
            }
        }
    }
    // An LZ table block: main, distance and repeat codes of the given lengths;
    // keep adds the lengths to the previous ones.
    void Tables(u32 mainLength, u32 oldMainLength, bool keep) {
        Put(0, 1);
        Put(keep ? 1 : 0, 1);
        for (int i = 0; i < 19; ++i) Put(5, 4);  // every bit-length symbol 5 bits long
        for (int i = 0; i < 298; ++i) Put(keep ? (mainLength - oldMainLength) & 15 : mainLength, 5);
        for (int i = 0; i < 48; ++i) Put(keep ? 0 : 6, 5);
        for (int i = 0; i < 28; ++i) Put(keep ? 0 : 5, 5);
        m_main = mainLength;
    }
    void Literal(u8 b) { Put(b, m_main); }
    void Symbol(u32 s) { Put(s, m_main); }
    std::vector<u8> Finish() {
        Put(0, 32);  // padding, as an encoder leaves
        return m_bytes;
    }

private:
    std::vector<u8> m_bytes;
    u32 m_acc = 0, m_count = 0, m_main = 9;
};

std::vector<u8> Run20(RARDecode* d, const std::vector<u8>& packed, u32 size, bool solid) {
    MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    std::vector<u8> out(size + 16);
    u16 state = 0;
    u32 position = 0;
    OutputBuffer window(out.data(), 0, 0, static_cast<u16>(out.size()), size);
    d->Decode(&state, &input, &window, nullptr, &position, size, solid);
    EXPECT_EQ(state, RARDECODE_STATE_DONE);
    out.resize(window.filled);
    return out;
}

TEST_F(RARDecodeUnits, SolidMemberContinuesWindowAndTheTablesAnnouncedAtTheEnd) {
    const std::string text = "A solid group shares one window: 0123456789";  // 43 bytes
    Writer20 a;
    a.Tables(9, 0, false);
    for (char c : text) a.Literal(static_cast<u8>(c));
    a.Symbol(269);          // tables for the next member follow the last byte
    a.Tables(10, 9, true);  // main codes grow to 10 bits
    std::vector<u8> first = a.Finish();

    // The next member starts without a table block: a match of 10 bytes at
    // distance 43 (length slot 7: 7 + 3; distance slot 10: base 32, 4 extra
    // bits) reaches back to the first byte of the member before, then two
    // literals, all in the 10-bit main codes.
    Writer20 w;
    w.Put(270 + 7, 10);
    w.Put(10, 6);
    w.Put(43 - 32 - 1, 4);
    w.Put('!', 10);
    w.Put('?', 10);
    std::vector<u8> second = w.Finish();

    const std::string expectedSecond = text.substr(0, 10) + "!?";
    RARDecode* d = CreateRARDecode(20, 0x10000, nullptr);
    ASSERT_TRUE(d && d->IsReady());
    std::vector<u8> gotFirst = Run20(d, first, static_cast<u32>(text.size()), false);
    EXPECT_EQ(std::string(gotFirst.begin(), gotFirst.end()), text);
    ASSERT_TRUE(d->SetRestartPoint(true));
    std::vector<u8> gotSecond = Run20(d, second, 12, true);
    EXPECT_EQ(std::string(gotSecond.begin(), gotSecond.end()), expectedSecond);
    // Back to the restart point: window and tables as they were before the
    // second member.
    ASSERT_TRUE(d->Restart());
    gotSecond = Run20(d, second, 12, true);
    EXPECT_EQ(std::string(gotSecond.begin(), gotSecond.end()), expectedSecond);
    // Not solid, the same bytes have no tables and no history to use.
    gotSecond = Run20(d, second, 12, false);
    EXPECT_NE(std::string(gotSecond.begin(), gotSecond.end()), expectedSecond);
    delete d;
}

// A match of the given length and distance in Writer20's uniform codes
// (9-bit main, 6-bit distance): the length and distance slots whose range
// holds them, then their extra bits.
void Match20(Writer20& w, u32 length, u32 distance) {
    static const u32 kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                        24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
    static const u32 kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                        2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    u32 coded = length - 3 - (distance >= 0x2000) - (distance >= 0x40000);
    u32 slot = 27;
    while (kLengthBase[slot] > coded) --slot;
    ASSERT_LT(coded - kLengthBase[slot], 1u << kLengthBits[slot]) << length;
    u32 dslot = 0, dbase = 0;
    for (u32 d = 0;; ++d) {
        u32 bits = d < 4 ? 0 : (d < 36 ? d / 2 - 1 : 16);
        u32 base = d < 4 ? d : (d < 36 ? (2u + (d & 1)) << bits : 0x40000 + (d - 36) * 0x10000);
        if (distance - 1 < base + (1u << bits)) {
            dslot = d;
            dbase = base;
            break;
        }
    }
    w.Symbol(270 + slot);
    w.Put(coded - kLengthBase[slot], kLengthBits[slot]);
    w.Put(dslot, 6);
    u32 dbits = dslot < 4 ? 0 : (dslot < 36 ? dslot / 2 - 1 : 16);
    w.Put(distance - 1 - dbase, dbits);
}

// One whole member through output windows of 32 KB.
std::vector<u8> RunMember(RARDecode* d, bool method15, const std::vector<u8>& packed, u32 size, bool solid) {
    MemoryInput source(packed);
    InputBuffer input(&source, 0, packed.size());
    std::vector<u8> out, piece(0x8000);
    u16 state = 0;
    u32 position = 0;
    for (int calls = 0; state != RARDECODE_STATE_DONE && calls < 1000; ++calls) {
        OutputBuffer window(piece.data(), position, position, static_cast<u16>(piece.size()), size);
        if (method15)
            d->Decode15(&state, &input, &window, nullptr, &position, size, solid);
        else
            d->Decode(&state, &input, &window, nullptr, &position, size, solid);
        out.insert(out.end(), piece.begin(), piece.begin() + window.filled);
    }
    EXPECT_EQ(state, RARDECODE_STATE_DONE);
    return out;
}

// What a copy of each (length, distance) after the literals gives in a
// window of the size that held only zeros before.
std::vector<u8> ZeroWindowModel(u32 windowSize, const std::vector<u8>& literals,
                                const std::vector<std::pair<u32, u32>>& matches) {
    std::vector<u8> win(windowSize, 0), out;
    u32 pos = 0;
    auto put = [&](u8 b) {
        win[pos] = b;
        pos = (pos + 1) % windowSize;
        out.push_back(b);
    };
    for (u8 b : literals) put(b);
    for (const auto& m : matches)
        for (u32 i = 0; i < m.first; ++i) put(win[(pos + windowSize - m.second % windowSize) % windowSize]);
    return out;
}

// A member that starts a new group reads zeros wherever a match reaches back
// before its first byte, in a new window whose memory held other bytes and
// after an earlier member filled the whole window; so does its restart from
// the group's start, and a solid member's restart from the point before it.
TEST_F(RARDecodeUnits, MatchesBeforeTheGroupStartReadZerosAfterAFullWindow) {
    FillingAllocator filling;
    ScopedAllocator useFilling(&filling);
    const u32 kWindow = 0x10000;
    std::vector<u8> fill;
    for (u32 i = 0; i < kWindow + 300; ++i) fill.push_back(static_cast<u8>(1 + i % 251));
    const std::vector<u8> head = {'x', 'y', 'z', 'w'};
    // Reaching just past the start, then further into bytes not yet
    // cleared, then back over both; copies longer than their distance;
    // 2.0 also reaches the byte being written and past the window size.
    const std::vector<std::pair<u32, u32>> common = {{12, 10}, {40, 300}, {30, 200}, {258, 0x7FFF}, {20, 1}};
    std::vector<std::pair<u32, u32>> only20 = {{6, kWindow}, {9, kWindow + 7}, {5, kWindow * 3 + 2}};

    for (bool method15 : {false, true}) {
        SCOPED_TRACE(method15 ? "1.5" : "2.0");
        std::vector<std::pair<u32, u32>> matches = common;
        if (!method15) matches.insert(matches.end(), only20.begin(), only20.end());
        std::vector<u8> first, second, expected = ZeroWindowModel(kWindow, head, matches);
        if (method15) {
            Rar15Writer a;
            for (u8 b : fill) a.Literal(b);
            first = a.Finish();
            Rar15Writer b;
            for (u8 c : head) b.Literal(c);
            for (const auto& m : matches) ASSERT_TRUE(b.LongMatch(m.first, m.second));
            ASSERT_EQ(b.Output(), expected);
            second = b.Finish();
        } else {
            Writer20 a;
            a.Tables(9, 0, false);
            for (u8 b : fill) a.Literal(b);
            first = a.Finish();
            Writer20 b;
            b.Tables(9, 0, false);
            for (u8 c : head) b.Literal(c);
            for (const auto& m : matches) Match20(b, m.first, m.second);
            second = b.Finish();
        }
        RARDecode* d = CreateRARDecode(method15 ? 15 : 20, kWindow, nullptr);
        ASSERT_TRUE(d && d->IsReady());
        const u32 size = static_cast<u32>(expected.size());
        EXPECT_EQ(RunMember(d, method15, second, size, false), expected) << "on a new window";
        EXPECT_EQ(RunMember(d, method15, first, static_cast<u32>(fill.size()), false), fill);
        ASSERT_TRUE(d->SetRestartPoint(false));
        EXPECT_EQ(RunMember(d, method15, second, size, false), expected) << "after a full window";
        EXPECT_EQ(RunMember(d, method15, first, static_cast<u32>(fill.size()), false), fill);
        ASSERT_TRUE(d->Restart());
        EXPECT_EQ(RunMember(d, method15, second, size, false), expected) << "from the restart point";
        delete d;
    }

    // 2.0, solid: the group's first member reaches a little way back, the
    // next one (restart point before it) further; from the restart point it
    // reads the same zeros again, though the first reading cleared them and
    // the window copy holds the earlier group's bytes there.
    RARDecode* d = CreateRARDecode(20, kWindow, nullptr);
    ASSERT_TRUE(d && d->IsReady());
    Writer20 a;
    a.Tables(9, 0, false);
    for (u8 b : fill) a.Literal(b);
    EXPECT_EQ(RunMember(d, false, a.Finish(), static_cast<u32>(fill.size()), false), fill);
    Writer20 b;
    b.Tables(9, 0, false);
    for (u8 c : head) b.Literal(c);
    Match20(b, 8, 10);
    std::vector<u8> expectedB = ZeroWindowModel(kWindow, head, {{8, 10}});
    EXPECT_EQ(RunMember(d, false, b.Finish(), static_cast<u32>(expectedB.size()), false), expectedB);
    Writer20 c;  // no table block: the group's codes go on
    Match20(c, 50, 600);
    c.Literal('!');
    Match20(c, 7, 40);
    std::vector<u8> expectedC = ZeroWindowModel(kWindow, head, {{8, 10}, {50, 600}});
    expectedC.push_back('!');
    for (u32 i = 0; i < 7; ++i) expectedC.push_back(expectedC[expectedC.size() - 40]);
    expectedC.erase(expectedC.begin(), expectedC.begin() + expectedB.size());
    ASSERT_TRUE(d->SetRestartPoint(true));
    EXPECT_EQ(RunMember(d, false, c.Finish(), static_cast<u32>(expectedC.size()), true), expectedC);
    ASSERT_TRUE(d->Restart());
    Writer20 c2;
    Match20(c2, 50, 600);
    c2.Literal('!');
    Match20(c2, 7, 40);
    EXPECT_EQ(RunMember(d, false, c2.Finish(), static_cast<u32>(expectedC.size()), true), expectedC);
    delete d;
}

}  // namespace

}  // namespace rar_decode_window_test
