// Decompression bombs read as a host reads them: one ZIP member per method
// (zip, 7zz and bzip2 for the tools' methods; streams written here for
// shrink, reduce and implode) opened through the handler's slots, and a gzip
// member through its reader. Each read must stop at the size the member
// declares or the caller asks, keep its memory under the member's page-cache
// budget plus the decoder's own state, and take time in proportion to what
// it was allowed to produce. Every run prints one line of figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/gzip/gzip_file.h"
#include "formats/identify/type_identify.h"
#include "formats/zip/zip_records.h"
#include "host/fixtures.h"
#include "host/decoders/legacy_zip.h"
#include "host/decoders/zip_bomb_streams.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/services/test_scan_monitor.h"
#include "host/decoders/zip_members.h"
#include "runtime/component/class_factory.h"
#include "scanaccess/cache/file_buffer.h"

namespace formats_bomb_bounds_test {


using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;
const u64 MB = 1u << 20;

enum : unsigned {
    H_SET_OPTION = 8, H_OPEN = 10, H_NEXT = 12,
    E_OPEN_MEMBER = 0, E_GET_INFO = 2,
    S_GET_SIZE = 11, S_READ = 12,
    C_REWIND = 8, C_NEXT = 9, C_OPEN_CONTAINER = 15,
};

bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }

// Little-endian fields.
u32 Get(const Bytes& b, size_t at, int bytes) {
    u32 v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// One ZIP member: raw stream, method, flags, real size.
struct Stream {
    bool ok = false;
    u32 method = 0;
    u32 flags = 0;
    Bytes raw;
    u64 real = 0;
    std::string how;
};

std::string Folder() {
    static TempDir folder("bombs");
    return folder.Path();
}

// The first member of a ZIP file the tool wrote, cut from its central record.
bool CutFirst(const std::string& path, Stream* s) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    Bytes zip;
    u8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) zip.insert(zip.end(), chunk, chunk + n);
    fclose(f);
    if (zip.size() < 22 + 46 + 30) return false;
    size_t eocd = zip.size() - 22;
    if (Get(zip, eocd, 4) != 0x06054b50) return false;
    size_t central = Get(zip, eocd + 16, 4);
    if (central + 46 > zip.size() || Get(zip, central, 4) != 0x02014b50) return false;
    s->flags = Get(zip, central + 8, 2);
    s->method = Get(zip, central + 10, 2);
    u64 packed = Get(zip, central + 20, 4);
    s->real = Get(zip, central + 24, 4);
    size_t local = Get(zip, central + 42, 4);
    size_t data = local + 30 + Get(zip, local + 26, 2) + Get(zip, local + 28, 2);
    if (data + packed > zip.size()) return false;
    s->raw.assign(zip.begin() + data, zip.begin() + data + packed);
    s->flags &= ~8u;  // sizes go in the headers written here
    return true;
}

// A member of `mb` MB of zeros made by a tool: `command` runs in the folder
// with the zeros in file z and writes b.zip.
Stream ByTool(const std::string& tag, u64 mb, const std::string& command) {
    Stream s;
    std::string dir = Folder() + "/" + tag;
    s.how = command.substr(0, command.find(' '));
    if (!RunCommand("mkdir -p '" + dir + "' && cd '" + dir + "' && truncate -s " + std::to_string(mb) + "M z && " +
                    command + " >/dev/null && rm -f z"))
        return s;
    s.ok = CutFirst(dir + "/b.zip", &s) && s.real == mb * MB;
    return s;
}

const Stream& Bomb(const std::string& name) {
    static std::map<std::string, Stream> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    Stream s;
    if (name == "deflate") {
        s = ByTool(name, 256, "zip -q -9 b.zip z");
    } else if (name == "deflate64") {
        s = ByTool(name, 64, "7zz a -tzip -mm=Deflate64 -mx=1 b.zip z");
    } else if (name == "bzip2") {
        s = ByTool(name, 256, "zip -q -Z bzip2 b.zip z");
    } else if (name == "shrink") {
        s.raw = ShrinkZeros(256 * MB, &s.real);
        s.method = 1;
        s.how = "script";
        s.ok = true;
    } else if (name == "reduce") {
        s.raw = ReduceZeros(64 * MB, &s.real);
        s.method = 2;
        s.how = "script";
        s.ok = true;
    } else if (name == "implode") {
        s.raw = Implode(Bytes(10 * MB, 0), 2);
        s.method = 6;
        s.flags = 2;
        s.real = 10 * MB;
        s.how = "imploder";
        s.ok = !s.raw.empty();
    }
    return made[name] = s;
}

// A one-member archive around the stream with the sizes it declares.
Bytes WrapZip(const Stream& s, u64 declared) { return WrapZipMember(s.raw, s.method, s.flags, declared); }

struct Figures {
    u64 size = 0;        // the member's size as the host sees it
    u64 produced = 0;    // bytes the reads delivered
    bool allZero = true;
    u64 largest = 0;     // the largest single request
    u64 peak = 0;        // the most bytes live at once (allocator and memory manager)
    double seconds = 0;
};

void Print(const char* entry, const std::string& method, const Stream& s, u64 declared, u64 asked, const Figures& f) {
    printf("BOMB %-8s %-9s made=%-8s packed=%zu real=%llu declared=%llu asked=%llu produced=%llu largest=%llu "
           "peak=%llu ms=%.0f\n",
           entry, method.c_str(), s.how.c_str(), s.raw.size(), static_cast<unsigned long long>(s.real),
           static_cast<unsigned long long>(declared), static_cast<unsigned long long>(asked),
           static_cast<unsigned long long>(f.produced), static_cast<unsigned long long>(f.largest),
           static_cast<unsigned long long>(f.peak), f.seconds * 1000);
}

bool AllZero(const u8* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The archive opened through the handler's slots, its member read from the
// start in 64 KB pieces until a read delivers nothing or `asked` bytes came.
// `context`, when given, is the engine context the handler reads with.
Figures ReadZipMember(const Bytes& archiveBytes, u64 asked, EngineContext* context = nullptr) {
    Figures f;
    TestMemoryManager memory;
    TestAllocator allocator;
    allocator.SetMemoryManager(&memory);
    ScopedAllocator scoped(&allocator);
    MemoryScanObject* archive = new MemoryScanObject(archiveBytes, "bomb.zip");
    void* factory = nullptr;
    void* zh = nullptr;
    EXPECT_EQ(GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory), 0u);
    EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &zh), 0u);
    RawCall<uint32_t>(factory, SLOT_RELEASE);
    if (zh && context) {
        EXPECT_TRUE(Ok(RawCall<uint32_t>(zh, H_SET_OPTION, 2u, static_cast<const void*>(&context))));
    }
    auto start = std::chrono::steady_clock::now();
    if (zh && Ok(RawCall<uint32_t>(zh, H_OPEN, archive->Itf()))) {
        void* entry = RawCall<void*>(zh, H_NEXT);
        EXPECT_NE(entry, nullptr);
        void* member = entry ? RawCall<void*>(entry, E_OPEN_MEMBER, RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO))
                             : nullptr;
        EXPECT_NE(member, nullptr);
        if (member) {
            uint64_t size = 0;
            EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_GET_SIZE, &size)));
            f.size = size;
            Bytes buffer(65536);
            while (f.produced < asked) {
                uint64_t done = 0;
                uint64_t piece = std::min<u64>(buffer.size(), asked - f.produced);
                EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_READ, static_cast<uint64_t>(f.produced), buffer.data(),
                                                 piece, &done)));
                if (done == 0 || done > piece) break;
                f.allZero = f.allZero && AllZero(buffer.data(), static_cast<size_t>(done));
                f.produced += done;
            }
            RawCall<uint32_t>(member, SLOT_RELEASE);
        }
    } else {
        ADD_FAILURE() << "the archive does not open";
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (zh) RawCall<uint32_t>(zh, SLOT_RELEASE);
    archive->Release();
    f.largest = allocator.LargestRequest();
    f.peak = allocator.PeakBytes() + memory.PeakUsage();
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    return f;
}

// The member's page cache holds at most 8 MB (the default budget); the
// decoders keep their state besides it (bzip2's largest: about 3.6 MB of
// block arrays at level 9).
const u64 kZipMemberCap = 16 * MB;
const u64 kLargestBlock = 4 * MB;

// Generous: two seconds per MB delivered (the sanitized build under
// emulation), plus set-up.
double TimeBound(u64 bytes) { return 5.0 + 2.0 * static_cast<double>(bytes) / MB; }

const char* const kZipMethods[] = {"deflate", "deflate64", "bzip2", "shrink", "reduce", "implode"};

class ZipBomb : public ::testing::TestWithParam<const char*> {};

// The member declares less than the stream holds: the reads end exactly at
// the declared size however much more the stream would give.
TEST_P(ZipBomb, ReadsStopAtTheDeclaredSize) {
    const Stream& s = Bomb(GetParam());
    if (!s.ok) GTEST_SKIP() << "the bomb could not be made (tool missing?)";
    const u64 declared = 4 * MB + 12345;
    ASSERT_GT(s.real, declared);
    ASSERT_GT(declared, s.raw.size());
    Figures f = ReadZipMember(WrapZip(s, declared), 1ull << 40);
    Print("zip", GetParam(), s, declared, 1ull << 40, f);
    EXPECT_EQ(f.size, declared);
    EXPECT_EQ(f.produced, declared);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, kLargestBlock);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(declared));
}

// The member declares a gigabyte: the host reads the first 8 MB only, and
// neither opening nor reading decodes ahead of what was asked.
TEST_P(ZipBomb, ReadsStopAtTheAskedSize) {
    const Stream& s = Bomb(GetParam());
    if (!s.ok) GTEST_SKIP() << "the bomb could not be made (tool missing?)";
    const u64 declared = 1ull << 30;
    const u64 asked = 8 * MB;
    ASSERT_GT(s.real, asked);
    Figures f = ReadZipMember(WrapZip(s, declared), asked);
    Print("zip", GetParam(), s, declared, asked, f);
    EXPECT_EQ(f.size, declared);
    EXPECT_EQ(f.produced, asked);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, kLargestBlock);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(asked));
}

INSTANTIATE_TEST_SUITE_P(Methods, ZipBomb, ::testing::ValuesIn(kZipMethods),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A stated size below the compressed size is no size: the member learns it
// by decoding to the stream's end when it is opened (bounded by the 2 GB
// ceiling of an unstated size), within the same memory, and a host read of
// the first 1 MB ends there.
TEST(ZipBombUnstated, TheSizeIsLearnedByDecodingWithinTheBudget) {
    const Stream& s = Bomb("deflate64");
    if (!s.ok) GTEST_SKIP() << "the bomb could not be made (tool missing?)";
    const u64 asked = 1 * MB;
    Figures f = ReadZipMember(WrapZip(s, 0), asked);
    Print("zip", "deflate64", s, 0, asked, f);
    EXPECT_EQ(f.size, s.real);
    EXPECT_EQ(f.produced, asked);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, kLargestBlock);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(s.real));
}

// Past the ceiling: a shrink stream of 2 GB and 64 MB (430 KB packed) with
// no usable stated size reports and decodes 2 GB - 1 bytes at most. The
// optimised build only: it decodes those 2 GB when the member is opened.
TEST(ZipBombUnstated, DecodingStopsAtTheCeiling) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "decodes 2 GB: the optimised build only";
#endif
    Stream s;
    s.raw = ShrinkZeros((2048 + 64) * MB, &s.real);
    s.method = 1;
    s.how = "script";
    const u64 asked = 1 * MB;
    Figures f = ReadZipMember(WrapZip(s, 0), asked);
    Print("zip", "shrink", s, 0, asked, f);
    EXPECT_EQ(f.size, 0x7FFFFFFFu);
    EXPECT_EQ(f.produced, asked);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(2048 * MB));
}

// The host's stop request ends the decoding that learns an unstated size,
// for the methods whose decoders do not ask it themselves: a shrink stream
// of 1 GB that states no size stops after the host's second test (16 MB
// decoded between tests) and keeps the ceiling as its size instead of being
// decoded to its end when it is opened.
TEST(ZipBombUnstated, TheHostsStopRequestEndsTheSizeDecoding) {
    Stream s;
    s.raw = ShrinkZeros(1024 * MB, &s.real);
    s.method = 1;
    s.how = "script";
    TestScanMonitor monitor;
    monitor.StopAfter(1);
    TestEngineContext engine;
    engine.SetScanMonitor(&monitor);
    const u64 asked = 1 * MB;
    Figures f = ReadZipMember(WrapZip(s, 0), asked, engine.Build());
    Print("zip", "shrink", s, 0, asked, f);
    EXPECT_GE(monitor.PeriodicTests(), 2u);
    EXPECT_EQ(f.size, ZIP_UNSTATED_SIZE_CEILING) << "decoded to its end in spite of the stop request";
    EXPECT_LE(f.produced, asked);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(64 * MB));
}

// A gzip member whose trailer declares 4 MB around a 256 MB stream: the
// member's size is the declared one and reading ends there; the decoded
// windows stay within the reader's output budget.
TEST(GzipBomb, ReadsStopAtTheDeclaredSize) {
    std::string dir = Folder() + "/gzip";
    Bytes member;
    if (!RunCommand("mkdir -p '" + dir + "' && cd '" + dir + "' && truncate -s 256M z && gzip -9 -n -f z") ||
        !ReadWholeFile(dir + "/z.gz", &member) || member.size() < 18)
        GTEST_SKIP() << "gzip missing";
    const u64 declared = 4 * MB + 777;
    size_t isize = member.size() - 4;
    for (int i = 0; i < 4; ++i) member[isize + i] = static_cast<u8>(declared >> (8 * i));

    Stream s;
    s.how = "gzip";
    s.raw = member;
    s.real = 256 * MB;
    Figures f;
    {
        TestMemoryManager memory;
        TestAllocator allocator;
        allocator.SetMemoryManager(&memory);
        ScopedAllocator scoped(&allocator);
        TestEngineContext context;
        MemoryScanObject* object = new MemoryScanObject(member, "bomb.gz");
        FileBuffer* buffer = new FileBuffer(object->Itf(), nullptr, nullptr, false);
        auto start = std::chrono::steady_clock::now();
        {
            std::unique_ptr<GZIPFile> file(
                new GZIPFile(buffer, context.Build(), 0, static_cast<u32>(member.size())));
            ASSERT_EQ(file->GetStatus(), 0u);
            f.size = file->size;
            ASSERT_TRUE(file->Rewind());
            Bytes chunk(65536);
            for (;;) {
                u32 got = file->Read(chunk.data(), static_cast<u32>(chunk.size()));
                f.allZero = f.allZero && AllZero(chunk.data(), got);
                f.produced += got;
                if (got < chunk.size() || f.produced > (1ull << 30)) break;
            }
        }
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        delete buffer;
        object->Release();
        f.largest = allocator.LargestRequest();
        f.peak = allocator.PeakBytes() + memory.PeakUsage();
    }
    Print("gzip", "deflate", s, declared, 1ull << 30, f);
    EXPECT_EQ(f.size, declared);
    EXPECT_EQ(f.produced, declared);
    EXPECT_TRUE(f.allZero);
    // The default output budget is 8 MB.
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LE(f.largest, kLargestBlock);
    EXPECT_LT(f.seconds, TimeBound(declared));
}

// A non-solid installer (makensis, zlib) whose one file is 32 MB of zeros:
// the block declares no decoded size, so its entry announces the content
// stream's 2 GB ceiling and decodes only what is read: opening, the walk and
// the host's read of the first 4 MB take time for 4 MB, not 32; the pages
// stay within the entry's cache budget; read to its end, the entry has the
// block's size.
TEST(NsisBomb, AnOpenEndedBlockDecodesOnlyWhatIsReadWithinTheCacheBudget) {
    std::string dir = Folder() + "/nsis";
    Bytes installer;
    if (!RunCommand("mkdir -p '" + dir + "' && cd '" + dir + "' && truncate -s 32M zeros.bin && printf '" +
                    "SetCompressor zlib\\nOutFile bomb.exe\\nRequestExecutionLevel user\\nSection\\n"
                    "SetOutPath $INSTDIR\\nFile zeros.bin\\nSectionEnd\\n' > bomb.nsi && "
                    "makensis -V1 bomb.nsi >/dev/null && rm -f zeros.bin") ||
        !ReadWholeFile(dir + "/bomb.exe", &installer))
        GTEST_SKIP() << "makensis missing";
    Stream s;
    s.how = "makensis";
    s.raw = installer;
    s.real = 32 * MB;
    const u64 asked = 4 * MB;
    Figures f;
    u64 whole = 0;
    {
        TestMemoryManager memory;
        TestAllocator allocator;
        allocator.SetMemoryManager(&memory);
        ScopedAllocator scoped(&allocator);
        TestEngineContext engine;
        engine.parameters.Add(403, 1);  // every block, not only the header
        EngineContext* context = engine.Build();
        MemoryContainer* outer = new MemoryContainer();
        MemoryScanObject* parent = new MemoryScanObject(installer, "setup.exe");
        parent->SetContainer(outer->Itf());
        CTypeIdentify* identify = new CTypeIdentify(&engine.services);
        void* types = nullptr;
        EXPECT_EQ(identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types), 0u);
        static_cast<ITypeIdentify*>(types)->Identify(parent->Itf(), IDENTIFY_CONTENT, context);
        void* factory = nullptr;
        void* container = nullptr;
        EXPECT_EQ(GetClassObjectNSIS(106, IID_CLASS_FACTORY, &factory), 0u);
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 3u, static_cast<void*>(nullptr), &container), 0u);
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        ContainerOpenParams params = {parent->Itf(), static_cast<ITypeIdentify*>(types), context, nullptr, 0};
        allocator.ResetPeak();
        memory.ResetPeak();
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Ok(RawCall<uint32_t>(container, C_OPEN_CONTAINER, &params)));
        EXPECT_TRUE(Ok(RawCall<uint32_t>(container, C_REWIND)));
        for (int guard = 0; guard < 100; ++guard) {
            void* entry = &entry;
            RawCall<uint32_t>(container, C_NEXT, &entry);
            if (!entry) break;
            uint64_t size = 0;
            EXPECT_TRUE(Ok(RawCall<uint32_t>(entry, S_GET_SIZE, &size)));
            EXPECT_EQ(size, 0x7FFFFFFFu) << "nothing decoded to learn the size";
            if (guard == 1) {
                // Block 2: the packed file.
                Bytes buffer(65536);
                while (f.produced < asked) {
                    uint64_t done = 0;
                    EXPECT_TRUE(Ok(RawCall<uint32_t>(entry, S_READ, static_cast<uint64_t>(f.produced), buffer.data(),
                                                     static_cast<uint64_t>(buffer.size()), &done)));
                    if (done == 0 || done > buffer.size()) break;
                    f.allZero = f.allZero && AllZero(buffer.data(), static_cast<size_t>(done));
                    f.produced += done;
                }
                f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                f.largest = allocator.LargestRequest();
                f.peak = allocator.PeakBytes() + memory.PeakUsage();
                // On to the end: the size becomes the block's.
                for (uint64_t at = f.produced;;) {
                    uint64_t done = 0;
                    RawCall<uint32_t>(entry, S_READ, at, buffer.data(), static_cast<uint64_t>(buffer.size()), &done);
                    if (done == 0 || done > buffer.size()) break;
                    at += done;
                }
                EXPECT_TRUE(Ok(RawCall<uint32_t>(entry, S_GET_SIZE, &whole)));
                f.size = whole;
            }
            RawCall<uint32_t>(entry, SLOT_RELEASE);
        }
        RawCall<uint32_t>(container, SLOT_RELEASE);
        static_cast<ITypeIdentify*>(types)->Release();
        parent->Release();
        outer->Release();
    }
    Print("nsis", "deflate", s, 0, asked, f);
    EXPECT_EQ(whole, 32 * MB) << "the block's size, decoded to its end";
    EXPECT_EQ(f.produced, asked);
    EXPECT_TRUE(f.allZero);
    EXPECT_LE(f.largest, kLargestBlock);
    EXPECT_LE(f.peak, kZipMemberCap);
    EXPECT_LT(f.seconds, TimeBound(asked));
}

}  // namespace

}  // namespace formats_bomb_bounds_test
