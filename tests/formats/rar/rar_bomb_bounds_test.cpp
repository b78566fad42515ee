// RAR decompression bombs read through class 42 as a host reads them: members
// of the 2.0 and 2.9 LZ methods written here (a zero, one longest match at
// distance 1, then the "repeat the last match" symbol over and over: 258
// bytes for 7 bits), the same for the 1.5 method (266 bytes for about 5 bits,
// its adaptive codes kept by a writer of its own), a PPM block written here
// (a zero, then "run of the last byte, 259" over and over), and the PPM
// member of the shared fixtures that asks for the largest model. Reads must
// stop at the member's declared size or the caller's, memory must stay
// within the window, the member's page cache and the model the member asks
// for, and the time must follow what was produced. The writers are checked
// first on small members: the library and unar read them to the bytes meant.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "host/fixtures.h"
#include "host/rar/rar15_writer.h"
#include "host/rar/rar_bomb_streams.h"
#include "host/rar/rar_ppm_writer.h"
#include "host/rar/rar_archive_host.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "host/temp_folder.h"
#include "runtime/component/class_factory.h"

namespace rar_bomb_bounds_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;
const u64 MB = 1u << 20;

// The methods as the tests name them.
typedef RarBombMethod Method;
const Method& kRar15 = kRarBomb15;
const Method& kRar20 = kRarBomb20;
const Method& kRar29 = kRarBomb29;
const Method& kRar29Ppm = kRarBomb29Ppm;

// A member of about `real` zeros; *produced gets the exact count.
Bytes ZerosStream(const Method& m, u64 real, u64* produced) {
    bool ok = true;
    Bytes packed = RarZerosStream(m, real, produced, &ok);
    EXPECT_TRUE(ok);
    return packed;
}

typedef RarPackedMember PackedMember;

// Ends the writer's current member (whose output began at `from`) and adds
// it, named memberM.txt with its CRC, to `members`; its bytes to `meant`.
bool FinishPpmMember(RarPpmWriter& w, size_t from, u32 m, std::vector<PackedMember>& members,
                     std::vector<Bytes>& meant) {
    Bytes packed = w.Finish();
    if (!w.Ok()) return false;
    meant.emplace_back(w.Output().begin() + from, w.Output().end());
    const Bytes& bytes = meant.back();
    members.push_back({"member" + std::to_string(m) + ".txt", packed, bytes.size(),
                       static_cast<u32>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())))});
    return true;
}

struct Figures {
    u64 size = 0;
    u64 produced = 0;
    bool allZero = true;
    u64 largest = 0;
    u64 peak = 0;
    double seconds = 0;  // processor time (user and system) of the read
};

// The process's processor time: a bound on the work a read does, which a
// loaded machine does not stretch as it does the wall clock.
double ProcessSeconds() {
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The first entry of the archive read from the start in 64 KB pieces until
// a read delivers nothing or `asked` bytes came.
// `refuseAbove`: single requests above it are refused (0: none).
Figures ReadFirstEntry(const Bytes& archive, u64 asked, u32 refuseAbove = 0) {
    Figures f;
    TestMemoryManager memory;
    TestAllocator allocator;
    allocator.SetMemoryManager(&memory);
    allocator.RefuseAbove(refuseAbove);
    ScopedAllocator scoped(&allocator);
    const double start = ProcessSeconds();
    {
        RarArchiveHost host;
        EXPECT_TRUE(host.Open(archive));
        void* entry = host.Next();
        EXPECT_NE(entry, nullptr);
        if (entry) {
            f.size = RarEntrySize(entry);
            Bytes buffer(65536);
            while (f.produced < asked) {
                uint64_t done = 0;
                uint64_t piece = std::min<u64>(buffer.size(), asked - f.produced);
                RawCall<uint32_t>(entry, RS_READ, static_cast<uint64_t>(f.produced), buffer.data(), piece, &done);
                if (done == 0 || done > piece) break;
                for (size_t i = 0; i < done; ++i) f.allZero = f.allZero && buffer[i] == 0;
                f.produced += done;
            }
            RawCall<uint32_t>(entry, SLOT_RELEASE);
        }
    }
    f.seconds = ProcessSeconds() - start;
    f.largest = allocator.LargestRequest();
    f.peak = allocator.PeakBytes() + memory.PeakUsage();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    return f;
}

void Print(const char* method, const char* how, size_t packed, u64 real, u64 declared, u64 asked, const Figures& f) {
    printf("BOMB rar      %-9s made=%-8s packed=%zu real=%llu declared=%llu asked=%llu produced=%llu largest=%llu "
           "peak=%llu ms=%.0f\n",
           method, how, packed, static_cast<unsigned long long>(real), static_cast<unsigned long long>(declared),
           static_cast<unsigned long long>(asked), static_cast<unsigned long long>(f.produced),
           static_cast<unsigned long long>(f.largest), static_cast<unsigned long long>(f.peak), f.seconds * 1000);
}

// The window (1.5: 64 KB; 2.0: the dictionary, 1 MB here; 2.9: always 4 MB),
// the PPM model (1 MB here) and the member's page cache (8 MB by default)
// with room for the decoder's tables and buffers.
const u64 kRarMemberCap = 16 * MB;
u64 WindowCap(const Method& m) {
    return (m.version == 15 ? 64 * 1024 : m.version == 20 ? 1 * MB : 4 * MB) + 256 * 1024;
}
double TimeBound(u64 bytes) { return 5.0 + 2.0 * static_cast<double>(bytes) / MB; }

class RarBomb : public ::testing::TestWithParam<const Method*> {
protected:
    const char* Name() const {
        const Method& m = *GetParam();
        return m.ppm ? "rar2.9-ppm" : m.version == 15 ? "rar1.5-lz" : m.version == 20 ? "rar2.0-lz" : "rar2.9-lz";
    }
};

TEST_P(RarBomb, ReadsStopAtTheDeclaredSize) {
    u64 real = 0;
    Bytes packed = ZerosStream(*GetParam(), 64 * MB, &real);
    const u64 declared = 4 * MB + 4321;
    Figures f = ReadFirstEntry(WrapRar(packed, GetParam()->version, declared), 1ull << 40);
    Print(Name(), "script", packed.size(), real, declared, 1ull << 40, f);
    EXPECT_EQ(f.size, declared);
    EXPECT_EQ(f.produced, declared);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, WindowCap(*GetParam()));
    EXPECT_LE(f.peak, kRarMemberCap);
    EXPECT_LT(f.seconds, TimeBound(declared));
}

TEST_P(RarBomb, ReadsStopAtTheAskedSize) {
    u64 real = 0;
    Bytes packed = ZerosStream(*GetParam(), 64 * MB, &real);
    const u64 declared = 1ull << 30;
    const u64 asked = 8 * MB;
    Figures f = ReadFirstEntry(WrapRar(packed, GetParam()->version, declared), asked);
    Print(Name(), "script", packed.size(), real, declared, asked, f);
    EXPECT_EQ(f.size, declared);
    EXPECT_EQ(f.produced, asked);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, WindowCap(*GetParam()));
    EXPECT_LE(f.peak, kRarMemberCap);
    EXPECT_LT(f.seconds, TimeBound(asked));
}

INSTANTIATE_TEST_SUITE_P(Methods, RarBomb, ::testing::Values(&kRar15, &kRar20, &kRar29, &kRar29Ppm),
                         [](const ::testing::TestParamInfo<const Method*>& info) {
                             return "rar" + std::to_string(info.param->version) + (info.param->ppm ? "ppm" : "");
                         });

// PPM members of the shared fixtures: one asks for a 256 MB model, the most a
// block can ask for, one for 64 MB: the model takes exactly that, in one
// block (12-byte units held in 16 bytes), and the member decodes within its
// declared size. In the sanitized build large blocks are refused (they break
// its runtime under emulation): the member then reads empty.
TEST(RarPpmBomb, TheModelTakesWhatItsBlockAsks) {
    SKIP_WITHOUT_FIXTURES();
    struct Case {
        const char* file;
        u64 model;  // the block the model asks for
    } cases[] = {{"junrar_hostile-maxmb255.rar", ((256ull << 20) / 12 + 1) * 16},
                 {"junrar_legit-maxmb63.rar", ((64ull << 20) / 12 + 1) * 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes archive;
        ASSERT_TRUE(ReadWholeFile(FixturePath(std::string("rar/") + c.file), &archive));
        Figures f = ReadFirstEntry(archive, 1ull << 30, kSanitizedBlockLimit);
        Print("ppm", c.file + 7, archive.size(), 0, f.size, 1ull << 30, f);
        EXPECT_LE(f.produced, f.size);
        EXPECT_LT(f.seconds, TimeBound(f.size));
        if (kSanitizedBlockLimit == 0) {
            EXPECT_EQ(f.largest, c.model);
            EXPECT_EQ(f.produced, f.size);
        } else {
            EXPECT_LE(f.largest, c.model);
        }
    }
}

// A model the host's allocator refuses is a failure the host sees, not an
// empty member: the read of that member answers false with
// ERR_OUT_OF_MEMORY in the member's record and in the container's after the
// walk, and the member keeps its declared size. In a solid group the member
// after it, whose block goes on with that model, cannot be prepared (the
// group cannot be replayed): it comes marked 0x8000 with its record set and
// reads nothing; in a plain archive the next member (a small model) reads
// in full. With the allocator willing, every member reads in full.
TEST(RarPpmBomb, ARefusedModelFailsTheReadVisibly) {
    static const char kText[] = "a model the host may refuse ";
    for (bool solid : {false, true}) {
        std::vector<PackedMember> members;
        std::vector<Bytes> meant;
        RarPpmWriter big(6, 16);
        RarPpmWriter small(6, 1);
        for (u32 m = 0; m < 2; ++m) {
            RarPpmWriter& w = solid || m == 0 ? big : small;
            const size_t from = w.Output().size();
            for (u32 i = 0; i < 5000; ++i) w.Literal(static_cast<u8>(kText[(i * (m + 1)) % 28]));
            ASSERT_TRUE(FinishPpmMember(w, from, m, members, meant));
        }
        const Bytes archive = WrapRarGroup(members, 29, solid);
        for (bool refuse : {true, false}) {
            SCOPED_TRACE(std::string(solid ? "solid" : "plain") + (refuse ? ", refused" : ", willing"));
            TestMemoryManager memory;
            TestAllocator allocator;
            allocator.SetMemoryManager(&memory);
            // The 16 MB model takes a block of 22 MB; the window 4 MB.
            allocator.RefuseAbove(refuse ? 8 * MB : kSanitizedBlockLimit);
            if (!refuse && kSanitizedBlockLimit) continue;
            ScopedAllocator scoped(&allocator);
            {
                RarArchiveHost host;
                ASSERT_TRUE(host.Open(archive));
                for (u32 m = 0; m < 2; ++m) {
                    void* entry = host.Next();
                    ASSERT_NE(entry, nullptr);
                    const bool fails = refuse && m == 0;
                    const bool unprepared = refuse && solid && m == 1;
                    Bytes buffer(meant[m].size() + 100);
                    uint64_t done = 0;
                    const bool ok = RawCall<uint32_t>(entry, RS_READ, static_cast<uint64_t>(0), buffer.data(),
                                                      static_cast<uint64_t>(buffer.size()), &done) & 0xFF;
                    RawErrorRecord* record = RawCall<RawErrorRecord*>(entry, SLOT_GET_ERROR);
                    EXPECT_EQ(ok, !fails) << m;
                    EXPECT_EQ(RarEntrySize(entry), meant[m].size()) << m;
                    if (fails) {
                        EXPECT_TRUE(record->set && record->code == 12u) << m;
                        // Read again, the member still fails.
                        EXPECT_FALSE(RawCall<uint32_t>(entry, RS_READ, static_cast<uint64_t>(0), buffer.data(),
                                                       static_cast<uint64_t>(buffer.size()), &done) & 0xFF);
                    } else if (unprepared) {
                        EXPECT_EQ(done, 0u);
                        EXPECT_TRUE(record->set);
                        EXPECT_EQ(RarEntryProperties(entry) & 0x8000, 0x8000u);
                    } else {
                        ASSERT_EQ(done, meant[m].size()) << m;
                        EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + done) == meant[m]) << m;
                        EXPECT_FALSE(record->set) << m;
                    }
                    RawCall<uint32_t>(entry, SLOT_RELEASE);
                }
                EXPECT_EQ(host.Next(), nullptr);
                EXPECT_EQ(host.Record()->set != 0, refuse);
                if (refuse) {
                    EXPECT_EQ(host.Record()->code, 12u);
                }
            }
            EXPECT_EQ(allocator.LiveBlocks(), 0);
        }
    }
}

// The 1.5 writer is checked before its bomb is trusted: streams of literals,
// long matches and repeats in several mixes (literal runs that switch to and
// leave the run mode, every place code, counters that overflow and
// rebalance, every long-length code, far and near distances) read through
// class 42 to exactly the bytes the writer meant; unar, where installed,
// reads the same archives to the same bytes.
struct Mix15 {
    const char* what;
    u32 seed, ops;
    u32 literalPct, repeatPct;  // the rest: long matches
    u32 alphabet;               // literals from the first n of a text alphabet; 256: any byte
    u32 farPct;                 // long matches beyond 256 bytes back
    u32 shortPct;               // long matches of the shortest lengths the code allows
};

Bytes MixStream15(const Mix15& mix, Bytes* meant) {
    static const char kText[] = "e tainoshrdlucmfwygpbvkxqjz.,ETAINOSHRDLU";
    u32 state = mix.seed;
    auto next = [&](u32 n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    Rar15Writer w;
    w.Literal('R');
    for (u32 i = 0; i < mix.ops; ++i) {
        u32 r = next(100);
        if (r < mix.literalPct) {
            w.Literal(mix.alphabet == 256 ? static_cast<u8>(next(256)) : static_cast<u8>(kText[next(mix.alphabet)]));
        } else if (r < mix.literalPct + mix.repeatPct && w.RepeatLast()) {
            continue;
        } else {
            u32 reach = static_cast<u32>(std::min<u64>(w.Produced(), 0x7FFF));
            u32 distance = 1 + (next(100) < mix.farPct ? next(reach) : next(std::min<u32>(reach, 256)));
            u32 length = next(100) < mix.shortPct ? 3 + next(10) : 12 + next(247);
            if (!w.LongMatch(length, distance)) {
                EXPECT_TRUE(w.LongMatch(12 + next(247), distance));
            }
        }
    }
    *meant = w.Output();
    EXPECT_EQ(w.Produced(), meant->size());
    return w.Finish();
}

bool PeerInstalled() { return access("/usr/bin/unar", X_OK) == 0; }

// unar's output for member `index` of the archive; false when it fails.
bool PeerRead(const Bytes& archive, Bytes* out, u32 index = 0) {
    std::string path = testhost::TempPath("rarwriterXXXXXX");
    int fd = mkstemp(&path[0]);
    if (fd < 0) return false;
    bool written = write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size());
    close(fd);
    bool ok = false;
    if (written) {
        FILE* pipe = popen((std::string("unar -q -o - -i '") + path + "' " + std::to_string(index) + " 2>/dev/null").c_str(), "r");
        if (pipe) {
            char buffer[65536];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out->insert(out->end(), buffer, buffer + n);
            ok = pclose(pipe) == 0;
        }
    }
    unlink(path.c_str());
    return ok;
}

TEST(Rar15Writer, StreamsReadToTheBytesMeant) {
    const Mix15 mixes[] = {
        {"text", 1, 3000, 85, 5, 16, 30, 25},
        {"two letters", 2, 6000, 97, 1, 2, 50, 25},
        {"any byte", 3, 6000, 97, 1, 256, 50, 25},
        {"matches", 4, 3000, 10, 20, 40, 70, 25},
        {"short matches", 6, 3000, 20, 10, 40, 60, 95},
        {"repeats", 5, 4000, 2, 90, 8, 20, 25},
    };
    for (const Mix15& mix : mixes) {
        SCOPED_TRACE(mix.what);
        Bytes meant;
        Bytes packed = MixStream15(mix, &meant);
        u32 crc = static_cast<u32>(crc32(0, meant.data(), static_cast<uInt>(meant.size())));
        Bytes archive = WrapRar(packed, 15, meant.size(), crc);
        TestMemoryManager memory;
        TestAllocator allocator;
        allocator.SetMemoryManager(&memory);
        ScopedAllocator scoped(&allocator);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        void* entry = host.Next();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(RarEntrySize(entry), meant.size());
        Bytes read = RarReadEntry(entry, 65536, 0, meant.size() + 1);
        RawCall<uint32_t>(entry, SLOT_RELEASE);
        EXPECT_EQ(read.size(), meant.size());
        EXPECT_TRUE(read == meant) << "the library reads other bytes than the writer meant";
        Bytes peer;
        if (PeerInstalled()) {
            EXPECT_TRUE(PeerRead(archive, &peer)) << "unar fails the member";
            EXPECT_TRUE(peer == meant) << "unar reads other bytes (" << peer.size() << ")";
        }
    }
    if (!PeerInstalled()) printf("unar not installed: the 1.5 writer was checked against the library only\n");
}

// The PPM writer is checked the same way: text of a few letters (most
// symbols predicted, escapes to shorter contexts as new ones come), any
// byte (the root context, rescaled frequencies), a period broken by rare
// bytes (rescaling that drops symbols, contexts back to one symbol), the
// escape byte itself and runs, at orders 2 to 8.
TEST(RarPpmWriter, StreamsReadToTheBytesMeant) {
    struct Mix {
        const char* what;
        u32 seed, symbols, order;
        u32 alphabet;  // literals from the first n of a text alphabet; 256: any byte
        u32 runPct;    // runs of the last byte (4 to 259)
        u32 escapePct; // literal escape bytes
        u32 period;    // else the letters in turn, but for `noisePct` of them
        u32 noisePct;
    } mixes[] = {
        {"text order 4", 1, 20000, 4, 30, 0, 0, 0, 0},
        {"text order 8, runs", 2, 20000, 8, 12, 3, 1, 0, 0},
        {"any byte order 2", 3, 20000, 2, 256, 1, 1, 0, 0},
        {"few letters order 5", 4, 20000, 5, 3, 10, 2, 0, 0},
        {"period order 3", 5, 30000, 3, 256, 0, 0, 7, 2},
    };
    static const char kText[] = "e tainoshrdlucmfwygpbvkxqjz.,ETAINOSHRDLU";
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.what);
        u32 state = mix.seed;
        auto next = [&](u32 n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        RarPpmWriter w(mix.order, 1);
        for (u32 i = 0; i < mix.symbols; ++i) {
            u32 r = next(100);
            if (r < mix.runPct)
                w.RunOfLast(4 + next(256));
            else if (r < mix.runPct + mix.escapePct)
                w.Literal(2);
            else if (mix.period && next(100) >= mix.noisePct)
                w.Literal(static_cast<u8>(kText[i % mix.period]));
            else
                w.Literal(static_cast<u8>(mix.alphabet == 256 ? next(256) : kText[next(mix.alphabet)]));
        }
        Bytes packed = w.Finish();
        ASSERT_TRUE(w.Ok()) << "the stream outgrew the writer's model";
        const Bytes& meant = w.Output();
        u32 crc = static_cast<u32>(crc32(0, meant.data(), static_cast<uInt>(meant.size())));
        Bytes archive = WrapRar(packed, 29, meant.size(), crc);
        TestMemoryManager memory;
        TestAllocator allocator;
        allocator.SetMemoryManager(&memory);
        ScopedAllocator scoped(&allocator);
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        void* entry = host.Next();
        ASSERT_NE(entry, nullptr);
        Bytes read = RarReadEntry(entry, 65536, 0, meant.size() + 1);
        RawCall<uint32_t>(entry, SLOT_RELEASE);
        EXPECT_EQ(read.size(), meant.size());
        EXPECT_TRUE(read == meant) << "the library reads other bytes than the writer meant";
        Bytes peer;
        if (PeerInstalled()) {
            EXPECT_TRUE(PeerRead(archive, &peer)) << "unar fails the member";
            EXPECT_TRUE(peer == meant) << "unar reads other bytes (" << peer.size() << ")";
        }
    }
    if (!PeerInstalled()) printf("unar not installed: the PPM writer was checked against the library only\n");
}

// A solid group whose first member starts a PPM block and whose later
// members each start a block that keeps the model (no restart flag) and
// carry on its text: every member reads in full to the bytes meant, read in
// order and when the host skips to a later member; unar reads the same.
TEST(RarPpmWriter, SolidGroupGoesOnWithOneModel) {
    static const char kText[] = "solid members share one model ";
    RarPpmWriter w(6, 1);
    std::vector<PackedMember> members;
    std::vector<Bytes> meant;
    for (u32 m = 0; m < 3; ++m) {
        const size_t from = w.Output().size();
        for (u32 i = 0; i < 3000 + 1000 * m; ++i) w.Literal(static_cast<u8>(kText[(i * (m + 1)) % 30]));
        w.RunOfLast(100);
        ASSERT_TRUE(FinishPpmMember(w, from, m, members, meant));
    }
    const Bytes archive = WrapRarGroup(members, 29, true);
    TestMemoryManager memory;
    TestAllocator allocator;
    allocator.SetMemoryManager(&memory);
    ScopedAllocator scoped(&allocator);
    {
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        std::vector<RarEntryView> entries = RarListEntries(&host, true);
        ASSERT_EQ(entries.size(), meant.size());
        for (size_t m = 0; m < meant.size(); ++m) {
            EXPECT_EQ(entries[m].bytes.size(), meant[m].size()) << m;
            EXPECT_TRUE(entries[m].bytes == meant[m]) << m;
        }
    }
    {
        // Only the last member is read: the ones before it decode unseen.
        RarArchiveHost host;
        ASSERT_TRUE(host.Open(archive));
        void* entry = nullptr;
        for (size_t m = 0; m < meant.size(); ++m) {
            if (entry) RawCall<uint32_t>(entry, SLOT_RELEASE);
            entry = host.Next();
            ASSERT_NE(entry, nullptr);
        }
        EXPECT_TRUE(RarReadEntry(entry, 4096) == meant.back());
        RawCall<uint32_t>(entry, SLOT_RELEASE);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    for (u32 m = 0; PeerInstalled() && m < meant.size(); ++m) {
        Bytes peer;
        EXPECT_TRUE(PeerRead(archive, &peer, m)) << "unar fails member " << m;
        EXPECT_TRUE(peer == meant[m]) << "unar reads other bytes for member " << m;
    }
}

}  // namespace

}  // namespace rar_bomb_bounds_test
