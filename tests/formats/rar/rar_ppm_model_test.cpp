// The PPM model and its unit allocator, driven directly: the PPM blocks of
// the 2.9 members in the shared RAR fixtures decode to unar's bytes through
// a small test-side reader of the block header and escape codes; block
// headers, the memory cap and damaged streams and models end cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "formats/crc32_raw.h"
#include "formats/rar/rar_bit_stream.h"
#include "formats/rar/rar_ppm_model.h"
#include "formats/rar/rar_suballocator.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "rar_fixtures.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace rar_ppm_model_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// The 32-bit sanitized build under emulation (see test_allocator.h).
const bool kSanitized = kEmulatedSanitizer;

// An allocator that records the largest request and refuses requests above
// a limit.
class CappedAllocator : public TestAllocator {
public:
    void* Allocate(u32 size) override {
        if (size > largest) largest = size;
        ++requests;
        if (limit && size > limit) return nullptr;
        return TestAllocator::Allocate(size);
    }
    u32 limit = 0;
    u32 largest = 0;
    long requests = 0;
};

// A PPM byte stream over a buffer, with its bit input.
struct Stream {
    explicit Stream(const Bytes& bytes) : source(bytes), input(&source, 0, bytes.size()) { bits.AttachInput(&input); }
    MemoryInput source;
    InputBuffer input;
    RARBitStream bits;
};

enum Outcome { kEnded, kLZFollows, kFilterFollows, kModelFailed, kInitFailed, kMatchBeforeStart, kCapped };

struct Walk {
    Bytes output;
    Outcome outcome = kCapped;
    u32 blocks = 0;
    u32 restarts = 0;
    u32 largestBlock = 0;
};

// Reads a member that starts with a PPM block: block headers, symbols and
// the escape codes (new block, end, matches, the escape as a literal), up to
// `limit` bytes. A filter record or an LZ block stops the walk; the bytes up
// to there are complete.
void WalkBlocks(Stream& s, ModelPPM& model, size_t limit, Walk& w) {
    int escape = 2;
    for (;;) {
        s.bits.AlignToByte();
        if (!(s.bits.Peek16() & 0x8000)) {
            w.outcome = kLZFollows;
            break;
        }
        u32 flags = s.bits.GetByte();
        bool ok = model.DecodeInit(&s.bits, &escape, flags);
        ++w.blocks;
        if (model.Memory().BlockBytes() > w.largestBlock) w.largestBlock = model.Memory().BlockBytes();
        if (!ok) {
            w.outcome = kInitFailed;
            break;
        }
        bool nextBlock = false;
        while (!nextBlock) {
            if (w.output.size() >= limit) {
                w.outcome = kCapped;
                return;
            }
            int c = model.DecodeChar();
            if (c < 0) {
                w.outcome = kModelFailed;
                return;
            }
            if (c != escape) {
                w.output.push_back(static_cast<u8>(c));
                continue;
            }
            int code = model.DecodeChar();
            if (code < 0) {
                w.outcome = kModelFailed;
                return;
            }
            u32 length = 0, distance = 0;
            switch (code) {
                case 0:
                    nextBlock = true;
                    break;
                case 2:
                    w.outcome = kEnded;
                    return;
                case 3:
                    w.outcome = kFilterFollows;
                    return;
                case 4:
                    for (int i = 0; i < 3; ++i) {
                        int b = model.DecodeChar();
                        if (b < 0) {
                            w.outcome = kModelFailed;
                            return;
                        }
                        distance = (distance << 8) | static_cast<u32>(b);
                    }
                    distance += 2;
                    length = 32;
                    break;
                case 5:
                    distance = 1;
                    length = 4;
                    break;
                default:
                    w.output.push_back(static_cast<u8>(escape));
                    break;
            }
            if (length) {
                int b = model.DecodeChar();
                if (b < 0) {
                    w.outcome = kModelFailed;
                    return;
                }
                length += static_cast<u32>(b);
            }
            if (distance > w.output.size()) {
                w.outcome = kMatchBeforeStart;
                return;
            }
            for (u32 i = 0; i < length; ++i) w.output.push_back(w.output[w.output.size() - distance]);
        }
    }
}

Walk WalkMember(const Bytes& packed, size_t limit, int forceMegabytes = 0) {
    Walk w;
    Bytes bytes = packed;
    // The member's first block header: flags, then the memory byte.
    if (forceMegabytes && bytes.size() > 1 && (bytes[0] & 0xA0) == 0xA0) bytes[1] = static_cast<u8>(forceMegabytes - 1);
    Stream s(bytes);
    ModelPPM model;
    WalkBlocks(s, model, limit, w);
    w.restarts = model.MemoryRestarts();
    return w;
}

struct Member {
    std::string archive;
    u32 index = 0;
    u32 unpacked = 0;
    u32 crc = 0;
    Bytes packed;
    Bytes expected;  // unar's output, at most kExpectedLimit bytes
};

const size_t kExpectedLimit = 1u << 20;

// The members of the fixtures that start with a PPM block, not solid.
struct Case {
    const char* archive;
    u32 index;
    u32 megabytes;  // model memory the member asks for
    bool whole;     // decodes to its end through PPM blocks alone
};

const Case kCases[] = {
    {"testfile.rar3.rar", 0, 25, true},
    {"testfile.rar3.av.rar", 0, 25, true},
    {"testfile.rar3.locked.rar", 0, 25, true},
    {"testfile.rar3.cbr", 0, 25, true},  // escape character 21
    {"testfile.rar3.cbr", 1, 25, true},
    {"testfile.rar3.wincon.sfx.exe", 1, 25, true},
    {"test_read_format_rar_compress_best.rar", 0, 25, true},
    {"test_read_format_rar_compress_best.rar", 2, 25, true},
    {"test_read_format_rar_compress_best.rar", 3, 25, true},
    {"junrar_legit-maxmb63.rar", 0, 64, true},
    {"junrar_audio-filter-noncanonical.rar", 1, 15, true},
    {"test_read_format_rar_ppmd_lzss_conversion.rar", 0, 25, false},  // LZ blocks follow
};

const std::vector<Member>& Members() {
    static std::vector<Member> members;
    static bool loaded = false;
    if (loaded) return members;
    loaded = true;
    if (!FixturesPresent() || access("/usr/bin/unar", X_OK) != 0) return members;
    // unar does not open read-only files: it reads copies.
    RarScratchCopies copies(testhost::TempPath("rarppmXXXXXX"));
    if (!copies.Ready()) return members;
    std::vector<std::string> archives;
    std::vector<Bytes> raws;
    for (const Case& c : kCases) {
        if (!archives.empty() && archives.back() == c.archive) continue;
        Bytes raw;
        copies.Add(c.archive, &raw);
        archives.push_back(c.archive);
        raws.push_back(raw);
    }
    ForEachRarMember(ListRarMembers(copies.Paths()), raws.size(), [&](size_t archive, const RarMemberLine& line) {
        bool wanted = false;
        for (const Case& c : kCases) wanted |= archives[archive] == c.archive && c.index == line.index;
        if (!wanted || line.offset + line.pack > raws[archive].size()) return;
        Member m;
        m.archive = archives[archive];
        m.index = line.index;
        m.unpacked = static_cast<u32>(line.unpacked);
        m.crc = line.crc;
        m.packed.assign(raws[archive].begin() + static_cast<long>(line.offset),
                        raws[archive].begin() + static_cast<long>(line.offset + line.pack));
        members.push_back(m);
    });
    // The peer's output of every member, all runs at once.
    std::vector<std::pair<std::string, u32>> runs;
    for (const Member& m : members) runs.emplace_back(m.archive, m.index);
    std::vector<PeerOutput> peers = UnarMembers(copies, runs, kExpectedLimit);
    for (size_t i = 0; i < members.size(); ++i) members[i].expected = peers[i].bytes;
    return members;
}

const Member* FindMember(const char* archive, u32 index) {
    for (const Member& m : Members())
        if (m.archive == archive && m.index == index) return &m;
    return nullptr;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

// Header bytes of a PPM block with restart: flags, memory byte, optional
// escape, the four code bytes; then `body`.
Bytes Block(u8 flags, u8 memory, const Bytes& body, int escape = -1) {
    Bytes b;
    b.push_back(flags);
    if (flags & 0x20) b.push_back(memory);
    if (escape >= 0) b.push_back(static_cast<u8>(escape));
    b.insert(b.end(), {0, 0, 0, 0});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace

// Every PPM member of the fixtures decodes to unar's bytes: whole members to
// their end code with the header's CRC-32, the member whose LZ blocks follow
// up to its first LZ block. Models of 25 and 64 MB are too heavy for the
// sanitized run; there the members are read with a 1 MB model, which
// decodes the same bytes as long as the memory does not run out (every
// member here but the order-61 one).
TEST(RarPpmModel, FixtureMembersDecodeToThePeersBytes) {
    SKIP_WITHOUT_FIXTURES();
    if (Members().empty()) GTEST_SKIP() << "unar not available";
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    u32 checked = 0;
    for (const Case& c : kCases) {
        const Member* m = FindMember(c.archive, c.index);
        ASSERT_NE(m, nullptr) << c.archive << "#" << c.index;
        SCOPED_TRACE(std::string(c.archive) + "#" + std::to_string(c.index));
        if (kSanitized && c.megabytes > 25) continue;
        Walk w = WalkMember(m->packed, kExpectedLimit, kSanitized ? 1 : 0);
        if (!kSanitized) {
            EXPECT_EQ(w.largestBlock, ((c.megabytes << 20) / 12 + 1) * 16);
        }
        if (c.whole && !kSanitized) {
            EXPECT_EQ(w.outcome, kEnded);
            ASSERT_EQ(w.output.size(), m->unpacked);
            EXPECT_EQ(~UpdateCRC32Raw(0xFFFFFFFFu, w.output.data(), static_cast<i32>(w.output.size())), m->crc);
            EXPECT_TRUE(w.output == m->expected);
        } else {
            // Up to what the walk could read, the bytes are the peer's.
            ASSERT_GT(w.output.size(), 0u);
            size_t n = std::min(w.output.size(), m->expected.size());
            EXPECT_TRUE(Prefix(w.output, n) == Prefix(m->expected, n)) << "first " << n << " bytes differ";
            if (c.whole) {
                EXPECT_EQ(n, m->unpacked);
            }
        }
        EXPECT_EQ(w.restarts, 0u);
        ++checked;
    }
    EXPECT_GE(checked, 10u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The member of 241 MB whose PPM blocks alternate with LZ blocks: its first
// PPM block runs up to the first LZ block with the peer's bytes.
TEST(RarPpmModel, FirstBlockOfTheConversionMemberMatches) {
    SKIP_WITHOUT_FIXTURES();
    const Member* m = FindMember("test_read_format_rar_ppmd_lzss_conversion.rar", 0);
    if (!m) GTEST_SKIP() << "unar not available";
    if (kSanitized) GTEST_SKIP() << "25 MB model";
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    Walk w = WalkMember(m->packed, kExpectedLimit);
    EXPECT_EQ(w.outcome, kLZFollows);
    ASSERT_GT(w.output.size(), 1000u);
    ASSERT_LE(w.output.size(), m->expected.size());
    EXPECT_TRUE(Prefix(m->expected, w.output.size()) == w.output);
}

// The largest model a block can ask for (memory byte 255: 256 MB) is asked
// of the allocator in one block; a request the allocator refuses fails the
// block cleanly and leaves no memory held, also when a model of another size
// was held before; the 256 MB member of the fixtures then fails its block.
TEST(RarPpmModel, LargestModelIsAskedForAndARefusalFailsTheBlock) {
    CappedAllocator allocator;
    allocator.limit = 1u << 20 << 4;  // refuse the real 256 MB block: only the request counts here
    ScopedAllocator scoped(&allocator);
    {
        ModelPPM model;
        int escape = 2;
        Stream largest(Block(0xA7, 255, {}));
        EXPECT_FALSE(model.DecodeInit(&largest.bits, &escape, largest.bits.GetByte()));
        EXPECT_EQ(allocator.largest, ((256u << 20) / 12 + 1) * 16);
        EXPECT_FALSE(model.Memory().HasMemory());
        EXPECT_EQ(model.DecodeChar(), -1);

        Stream small(Block(0xA7, 0, {}));
        EXPECT_TRUE(model.DecodeInit(&small.bits, &escape, small.bits.GetByte()));
        EXPECT_EQ(model.Memory().Megabytes(), 1u);
        Stream refused(Block(0xA7, 200, {}));
        EXPECT_FALSE(model.DecodeInit(&refused.bits, &escape, refused.bits.GetByte()));
        EXPECT_FALSE(model.Memory().HasMemory());
        EXPECT_EQ(model.DecodeChar(), -1);
    }
    if (FixturesPresent()) {
        Bytes raw;
        ASSERT_TRUE(ReadWholeFile(FixturePath("rar/junrar_hostile-maxmb255.rar"), &raw));
        // The member's data start: the PPM flags 0xFE and memory byte 255.
        const u8 head[] = {0xFE, 0xFF};
        auto at = std::search(raw.begin(), raw.end(), head, head + 2);
        ASSERT_NE(at, raw.end());
        Walk w = WalkMember(Bytes(at, raw.end()), 1024);
        EXPECT_EQ(w.outcome, kInitFailed);
        EXPECT_TRUE(w.output.empty());
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Block headers: orders from the flags, order 1, a block without restart
// before any memory, escape characters, and the allocation kept across
// restarts of the same size.
TEST(RarPpmModel, BlockHeaders) {
    CappedAllocator allocator;
    ScopedAllocator scoped(&allocator);
    struct OrderCase {
        u8 flags;
        u32 order;
    } orders[] = {{0xA1, 2}, {0xAF, 16}, {0xB0, 19}, {0xBF, 64}, {0xA0, 1}};
    for (const OrderCase& oc : orders) {
        ModelPPM model;
        int escape = 2;
        Stream s(Block(oc.flags, 0, {0x55, 0x55, 0x55}));
        bool ok = model.DecodeInit(&s.bits, &escape, s.bits.GetByte());
        EXPECT_EQ(ok, oc.order != 1) << std::hex << int(oc.flags);
        if (ok) {
            EXPECT_EQ(model.MaxOrder(), oc.order);
            EXPECT_GE(model.DecodeChar(), 0);
        } else {
            EXPECT_FALSE(model.Memory().HasMemory());
        }
        EXPECT_EQ(escape, 2);
    }
    {
        // No restart and no memory yet.
        ModelPPM model;
        int escape = 2;
        Stream s(Block(0x87, 0, {}));
        EXPECT_FALSE(model.DecodeInit(&s.bits, &escape, s.bits.GetByte()));
        EXPECT_EQ(model.DecodeChar(), -1);
    }
    {
        ModelPPM model;
        int escape = 2;
        Stream s(Block(0xE7, 0, {}, 0x15));
        ASSERT_TRUE(model.DecodeInit(&s.bits, &escape, s.bits.GetByte()));
        EXPECT_EQ(escape, 0x15);
        const u8* block = model.Memory().Memory();
        long requests = allocator.requests;
        // The same size again: the same block; no restart flag: the model
        // goes on; a new size: a new block; order 1: memory freed.
        Stream again(Block(0xA3, 0, {}));
        ASSERT_TRUE(model.DecodeInit(&again.bits, &escape, again.bits.GetByte()));
        EXPECT_EQ(model.Memory().Memory(), block);
        EXPECT_EQ(allocator.requests, requests);
        EXPECT_EQ(model.MaxOrder(), 4u);
        Stream go(Block(0x80, 0, {}));
        ASSERT_TRUE(model.DecodeInit(&go.bits, &escape, go.bits.GetByte()));
        EXPECT_EQ(model.MaxOrder(), 4u);
        Stream larger(Block(0xA3, 1, {}));
        ASSERT_TRUE(model.DecodeInit(&larger.bits, &escape, larger.bits.GetByte()));
        EXPECT_EQ(model.Memory().Megabytes(), 2u);
        EXPECT_EQ(allocator.LiveBlocks(), 1);
        Stream one(Block(0xA0, 0, {}));
        EXPECT_FALSE(model.DecodeInit(&one.bits, &escape, one.bits.GetByte()));
        EXPECT_EQ(allocator.LiveBlocks(), 0);
        EXPECT_EQ(model.DecodeChar(), -1);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The order-61 member read with a 1 MB model instead of its 64 MB: the
// model runs out of memory, merges its free runs, starts again and from
// there decodes other bytes than the packer meant, until the stream no
// longer decodes. Up to then the bytes are the peer's.
TEST(RarPpmModel, SmallModelRestartsWhenItsMemoryRunsOut) {
    SKIP_WITHOUT_FIXTURES();
    const Member* m = FindMember("junrar_legit-maxmb63.rar", 0);
    if (!m) GTEST_SKIP() << "unar not available";
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    Walk w = WalkMember(m->packed, kExpectedLimit, 1);
    EXPECT_EQ(w.largestBlock, ((1u << 20) / 12 + 1) * 16);
    EXPECT_GE(w.restarts, 1u);
    EXPECT_NE(w.outcome, kEnded);
    ASSERT_GT(w.output.size(), 20000u);
    EXPECT_TRUE(Prefix(w.output, 20000) == Prefix(m->expected, 20000));
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// Truncated and flipped PPM streams (a fixture member with a 1 MB model)
// end with -1, the end code or the past-end flag, without crash or hang.
TEST(RarPpmModel, DamagedStreamsEndCleanly) {
    SKIP_WITHOUT_FIXTURES();
    const Member* m = FindMember("test_read_format_rar_compress_best.rar", 0);
    if (!m) GTEST_SKIP() << "unar not available";
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    Bytes base = m->packed;
    ASSERT_EQ(base[0] & 0xA0, 0xA0);
    base[1] = 0;  // 1 MB
    u32 variants = 0;
    for (u32 i = 0; i < 48; ++i) {
        Bytes damaged = base;
        if (i < 16) {
            damaged.resize(i < 8 ? i : base.size() * (i - 7) / 10);
        } else {
            u32 at = 2 + (i - 16) * static_cast<u32>(base.size() - 3) / 32;
            damaged[at] ^= static_cast<u8>(1u << (i % 8));
        }
        ModelPPM model;
        int escape = 2;
        Stream s(damaged);
        if (model.DecodeInit(&s.bits, &escape, s.bits.GetByte())) {
            // A flipped bit may decode other bytes for long; a cut stream
            // reaches its end or fails.
            u32 n = 0;
            for (; n < 4 * m->unpacked; ++n) {
                int c = model.DecodeChar();
                if (c < 0 || s.bits.AtEnd()) break;
            }
            if (i < 16) {
                EXPECT_LT(n, 4 * m->unpacked) << "variant " << i << " never ends";
            }
        }
        ++variants;
    }
    EXPECT_EQ(variants, 48u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// A model whose pointers leave its memory answers -1 instead of following
// them: the root's symbol array, its symbol count, and the suffix links of
// every context made so far, pointed outside the units area. Suffix links
// that loop on their own context end too.
TEST(RarPpmModel, PointersOutsideTheMemoryGiveMinusOne) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    Bytes text;
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<u8>("abcabd"[i % 6]));
    enum Damage { kStatsPastEnd, kStatsInText, kNoStats, kTooManyStats, kBinaryRoot, kSuffixesOut, kSuffixLoop };
    for (int d = kStatsPastEnd; d <= kSuffixLoop; ++d) {
        ModelPPM model;
        int escape = 2;
        Bytes body(4096);
        u32 x = 99;
        for (u8& b : body) {
            x = x * 69069u + 1;
            b = static_cast<u8>(x >> 24);
        }
        Stream s(Block(0xA5, 0, body));
        ASSERT_TRUE(model.DecodeInit(&s.bits, &escape, s.bits.GetByte()));
        const SubAllocator& mem = model.Memory();
        u8* base = mem.Memory();
        u32 root = mem.heapEnd - SubAllocator::kUnitSize;  // the first context made
        auto put16 = [&](u32 at, u16 v) { memcpy(base + at, &v, 2); };
        auto put32 = [&](u32 at, u32 v) { memcpy(base + at, &v, 4); };
        if (d >= kSuffixesOut) {
            // Grow some contexts first.
            for (int i = 0; i < 300; ++i) ASSERT_GE(model.DecodeChar(), 0);
            for (u32 c = mem.hiUnit; c < root; c += SubAllocator::kUnitSize)
                put32(c + 8, d == kSuffixesOut ? 0xFFFFFFF0u - c : c);
        }
        switch (d) {
            case kStatsPastEnd: put32(root + 4, mem.heapEnd - 6); break;
            case kStatsInText: put32(root + 4, mem.heapStart); break;
            case kNoStats: put16(root, 0); break;
            case kTooManyStats: put16(root, 300); break;
            case kBinaryRoot: put16(root, 1); break;
            default: break;
        }
        bool failed = false;
        for (int i = 0; i < 2000 && !failed; ++i) failed = model.DecodeChar() < 0;
        // A suffix loop stays inside the memory: it only has to end.
        if (d == kSuffixLoop) continue;
        EXPECT_TRUE(failed) << "damage " << d;
        EXPECT_EQ(model.DecodeChar(), -1) << "damage " << d;
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

// The unit allocator under a long random mix of context, run, grow, shrink
// and free requests on a 1 MB block: runs run out, free runs are merged and
// text is taken over, and no unit is ever handed out twice or outside the
// units area. (Merging free runs once handed out units twice: runs absorbed
// into their neighbour stayed on the work list, whose links the putting back
// overwrote.)
TEST(RarPpmModel, SubAllocatorNeverHandsOutAUnitTwice) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    SubAllocator sub;
    ASSERT_TRUE(sub.Start(1));
    const u32 unit = SubAllocator::kUnitSize;
    std::vector<u8> owned((sub.heapEnd - sub.heapStart) / unit + 1);
    struct Run {
        u32 at, units;
    };
    std::vector<Run> live;
    u32 failures = 0;
    auto classSize = [](u32 units) { return u32(SubAllocator::kIndexToUnits[SubAllocator::kUnitsToIndex[units - 1]]); };
    auto mark = [&](u32 at, u32 units, u8 value) {
        ASSERT_GE(at, sub.unitsStart);
        ASSERT_LE(at + units * unit, sub.heapEnd);
        // A run in use starts with a symbol count or a symbol and its
        // frequency, as the model's do.
        if (value) {
            sub.Memory()[at] = 1;
            sub.Memory()[at + 1] = 0;
        }
        for (u32 k = 0; k < units; ++k) {
            u8& o = owned[(sub.heapEnd - at) / unit - 1 - k];
            ASSERT_NE(o, value) << "unit " << at + k * unit << (value ? " handed out twice" : " freed twice");
            o = value;
        }
    };
    u32 x = 7;
    auto next = [&x](u32 n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    for (u32 op = 0; op < 60000 && !HasFatalFailure(); ++op) {
        u32 kind = next(10);
        if (kind < 5 || live.empty()) {
            u32 units = kind == 0 ? 1 : (next(4) ? 1 + next(6) : 1 + next(128));
            u32 at = kind == 0 ? sub.AllocContext() : sub.AllocUnits(units);
            if (kind == 0) units = 1;
            if (!at) {
                ++failures;
                continue;
            }
            mark(at, classSize(units), 1);
            live.push_back({at, units});
        } else if (kind < 7) {
            size_t i = next(static_cast<u32>(live.size()));
            Run r = live[i];
            if (r.units >= 128) continue;
            u32 grown = sub.ExpandUnits(r.at, r.units);
            if (!grown) {
                ++failures;
                continue;
            }
            if (grown != r.at) {
                mark(r.at, classSize(r.units), 0);
                mark(grown, classSize(r.units + 1), 1);
            } else {
                ASSERT_EQ(classSize(r.units), classSize(r.units + 1));
            }
            live[i] = {grown, r.units + 1};
        } else if (kind < 8) {
            size_t i = next(static_cast<u32>(live.size()));
            Run r = live[i];
            if (r.units < 2) continue;
            u32 units = 1 + next(r.units - 1);
            u32 moved = sub.ShrinkUnits(r.at, r.units, units);
            mark(r.at, classSize(r.units), 0);
            mark(moved, classSize(units), 1);
            live[i] = {moved, units};
        } else {
            size_t i = next(static_cast<u32>(live.size()));
            mark(live[i].at, classSize(live[i].units), 0);
            sub.FreeUnits(live[i].at, live[i].units);
            live[i] = live.back();
            live.pop_back();
        }
    }
    EXPECT_GT(failures, 0u);                      // the memory ran out
    EXPECT_LT(sub.unitsStart, sub.heapStart + 0x20000);  // and text was taken over
}

// The bit input: most significant bit first, 0xFF past the end, the end flag
// only once a past-end bit is taken, the variable-length numbers, and the
// memory copy capped at 0x8000 bytes.
TEST(RarBitStream, BitsNumbersAndTheEnd) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    {
        Stream s(Bytes{0xA5, 0x3C});
        EXPECT_EQ(s.bits.GetBits(3), 5u);
        EXPECT_EQ(s.bits.GetBits(5), 5u);
        EXPECT_EQ(s.bits.Peek16(), 0x3CFFu);  // read ahead past the end
        EXPECT_FALSE(s.bits.AtEnd());
        EXPECT_EQ(s.bits.GetBits(8), 0x3Cu);
        EXPECT_FALSE(s.bits.AtEnd());
        EXPECT_EQ(s.bits.BytesConsumed(), 2u);
        EXPECT_EQ(s.bits.GetBits(1), 1u);
        EXPECT_TRUE(s.bits.AtEnd());
        EXPECT_EQ(s.bits.GetByte(), 0xFFu);
    }
    struct NumberCase {
        Bytes bytes;
        u32 value;
        u32 bits;
    } numbers[] = {
        {{0x2C}, 0xB, 6},                               // 00 1011
        {{0x5A, 0x40}, 0x69, 10},                       // 01 0110 1001
        {{0x40, 0xAB, 0x00}, 0xFFFFFF2Au, 14},          // 01 0000 0010 1010
        {{0x80, 0x12, 0x34}, 0x0048u, 18},              // 10 then 16 bits
        {{0xC1, 0x23, 0x45, 0x67, 0x89}, 0x048D159Eu, 34},  // 11 then 32 bits
    };
    for (const NumberCase& nc : numbers) {
        RARBitStream bits;
        ASSERT_TRUE(bits.AttachMemory(nc.bytes.data(), static_cast<u32>(nc.bytes.size())));
        EXPECT_EQ(bits.ReadNumber(), nc.value);
        EXPECT_EQ(bits.BytesConsumed(), (nc.bits + 7) / 8);
    }
    {
        Bytes big(0x9000, 0x11);
        RARBitStream bits;
        ASSERT_TRUE(bits.AttachMemory(big.data(), static_cast<u32>(big.size())));
        for (u32 i = 0; i < 0x8000; ++i) ASSERT_EQ(bits.GetByte(), 0x11u);
        EXPECT_FALSE(bits.AtEnd());
        EXPECT_EQ(bits.GetByte(), 0xFFu);
        EXPECT_TRUE(bits.AtEnd());
        // Attaching again starts over.
        ASSERT_TRUE(bits.AttachMemory(big.data(), 1));
        EXPECT_FALSE(bits.AtEnd());
        EXPECT_EQ(bits.GetByte(), 0x11u);
    }
    {
        RARBitStream bits;
        bits.AttachInput(nullptr);
        EXPECT_EQ(bits.GetBits(4), 0xFu);
        EXPECT_TRUE(bits.AtEnd());
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace rar_ppm_model_test
