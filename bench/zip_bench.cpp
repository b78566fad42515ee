// The ZIP handler (class 92) as a host drives it, against its peers in the
// same 32-bit process:
// - a 64 MB member deflated into an archive, read through the member object
//   in 64 KB pieces, against zlib inflating the same deflate data into 64 KB
//   windows (and beside them our inflate adaptor alone, in the 32 KB
//   windows of the member's decoded pages, to tell the handler's share from
//   the decoder's);
// - an archive of 70000 entries made by python's zipfile (Zip64 end records),
//   walked by a fresh handler, against libzip opening it and listing every
//   entry (when libzip is installed).
// - an archive of 300,000 empty members (python's zipfile) of which a host
//   walks the first 10,000, as the example host's member limit has it: the
//   most bytes the handler holds at once (counter peak_bytes).
// The first two report bytes (member content, archive size) per second.
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef SCANCORE_HAVE_LIBZIP
#include <zip.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "codecs/zip_decode.h"
#include "formats/zip/zip_records.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/decoders/zip_members.h"
#include "host/objects/memory_input.h"
#include "runtime/component/component.h"
#include "scanaccess/cache/decoder_buffers.h"

u32 GetClassObjectTypeZip(u32 classNumber, u32 interfaceNumber, void** out);

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::RawCall;

enum : unsigned { H_OPEN = 10, H_REWIND = 11, H_NEXT = 12, E_OPEN_MEMBER = 0, E_GET_INFO = 2, S_READ = 12 };

const size_t kMemberSize = 64u << 20;
const size_t kPiece = 64u << 10;
const unsigned kManyEntries = 70000;

struct Host {
    testhost::TestAllocator allocator;
    testhost::TestMemoryManager memory;
    testhost::TestEngineContext engine;
    Host() {
        allocator.SetMemoryManager(&memory);
        SetHostAllocator(&allocator);
        engine.SetMemoryManager(&memory);
    }
};

Host& TheHost() {
    static Host* host = new Host;
    return *host;
}

void Put16(Bytes* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes* out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

struct BigMember {
    Bytes content;
    Bytes stream;   // the raw deflate data
    Bytes archive;  // one member "sample.bin" holding the stream
};

// The sample deflated at level 6 by zlib and wrapped into a one-member
// archive (no Zip64 needed: every size is below 4 GiB).
const BigMember& Big() {
    static BigMember* big = [] {
        TheHost();
        BigMember* b = new BigMember;
        b->content = testhost::RealSample(kMemberSize);
        b->stream = ZlibDeflate(b->content, 6, -15, 8);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, b->content.data(), static_cast<uInt>(b->content.size())));
        const std::string name = "sample.bin";
        Bytes& a = b->archive;
        auto fields = [&](Bytes* out) {  // version needed .. name length
            Put16(out, 20);
            Put16(out, 0);
            Put16(out, 8);
            Put16(out, 0);
            Put16(out, 0x21);
            Put32(out, crc);
            Put32(out, static_cast<uint32_t>(b->stream.size()));
            Put32(out, static_cast<uint32_t>(b->content.size()));
            Put16(out, static_cast<uint32_t>(name.size()));
        };
        Put32(&a, ZIP_SIG_LOCAL);
        fields(&a);
        Put16(&a, 0);
        a.insert(a.end(), name.begin(), name.end());
        a.insert(a.end(), b->stream.begin(), b->stream.end());
        const uint32_t directory = static_cast<uint32_t>(a.size());
        Put32(&a, ZIP_SIG_CENTRAL);
        Put16(&a, 0x0314);
        fields(&a);
        for (int i = 0; i < 4; ++i) Put16(&a, 0);  // extra, comment, disk, internal
        Put32(&a, 0);
        Put32(&a, 0);
        a.insert(a.end(), name.begin(), name.end());
        const uint32_t directorySize = static_cast<uint32_t>(a.size()) - directory;
        Put32(&a, ZIP_SIG_END);
        Put16(&a, 0);
        Put16(&a, 0);
        Put16(&a, 1);
        Put16(&a, 1);
        Put32(&a, directorySize);
        Put32(&a, directory);
        Put16(&a, 0);
        return b;
    }();
    return *big;
}

// The archive a python script writes, its path standing as @ in the
// script; empty when python3 fails.
Bytes* PythonArchive(const std::string& script) {
    TheHost();
    Bytes* bytes = new Bytes;
    std::string dir = testhost::MakeTempDir("zipbench");
    std::string path = dir + "/archive.zip";
    std::string text;
    for (char c : script) text += c == '@' ? path : std::string(1, c);
    if (testhost::RunCommand("python3 -c \"" + text + "\"")) testhost::ReadWholeFile(path, bytes);
    testhost::RunCommand("rm -rf '" + dir + "'");
    return bytes;
}

// python's zipfile: 70000 small deflated members in a few folders.
const Bytes& Many() {
    static Bytes* many = PythonArchive(
        "import zipfile\nz=zipfile.ZipFile('@','w',zipfile.ZIP_DEFLATED)\n"
        "[z.writestr('dir%02d/member%05d.txt' % (i % 37, i), b'content of member %d\\n' % i) for i in range(" +
        std::to_string(kManyEntries) + ")]\nz.close()");
    return *many;
}

// A handler made through the class factory, with the host's engine context.
void* NewHandler() {
    void* factory = nullptr;
    void* handler = nullptr;
    if (GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory) != 0) return nullptr;
    RawCall<uint32_t>(factory, testhost::SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &handler);
    RawCall<uint32_t>(factory, testhost::SLOT_RELEASE);
    if (handler) {
        EngineContext* context = TheHost().engine.Build();
        RawCall<uint32_t>(handler, 8u, 2u, static_cast<const void*>(&context));
    }
    return handler;
}

bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }

// Reads the handler's first member start to end in 64 KB pieces: its length,
// and its CRC when asked for.
uint64_t ReadFirstMember(void* handler, Bytes* piece, uint32_t* crc) {
    RawCall<uint32_t>(handler, H_REWIND);
    void* entry = RawCall<void*>(handler, H_NEXT);
    void* member = entry ? RawCall<void*>(entry, E_OPEN_MEMBER, RawCall<const void*>(entry, E_GET_INFO)) : nullptr;
    if (!member) return 0;
    uint64_t total = 0;
    for (;;) {
        uint64_t done = 0;
        if (!Ok(RawCall<uint32_t>(member, S_READ, total, piece->data(), static_cast<uint64_t>(kPiece), &done)) ||
            done == 0 || done > kPiece)
            break;
        if (crc) *crc = static_cast<uint32_t>(crc32(*crc, piece->data(), static_cast<uInt>(done)));
        total += done;
    }
    RawCall<uint32_t>(member, testhost::SLOT_RELEASE);
    return total;
}

void HandlerMemberRead(benchmark::State& state) {
    const BigMember& big = Big();
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(big.archive, "big.zip");
    void* handler = NewHandler();
    if (!handler || !Ok(RawCall<uint32_t>(handler, H_OPEN, archive->Itf()))) state.SkipWithError("open failed");
    Bytes piece(kPiece);
    // The content is checked once, outside the measured reads.
    const uint32_t expect = static_cast<uint32_t>(crc32(0, big.content.data(), static_cast<uInt>(big.content.size())));
    uint32_t crc = 0;
    if (handler && (ReadFirstMember(handler, &piece, &crc) != big.content.size() || crc != expect))
        state.SkipWithError("member reads wrong");
    for (auto _ : state) {
        if (!handler || ReadFirstMember(handler, &piece, nullptr) != big.content.size()) {
            state.SkipWithError("member reads wrong");
            break;
        }
    }
    if (handler) RawCall<uint32_t>(handler, testhost::SLOT_RELEASE);
    archive->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMemberSize));
}
BENCHMARK(HandlerMemberRead)->Unit(benchmark::kMillisecond);

void ZlibInflatePieces(benchmark::State& state) {
    const BigMember& big = Big();
    Bytes piece(kPiece);
    for (auto _ : state) {
        z_stream z = {};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(big.stream.data());
        z.avail_in = static_cast<uInt>(big.stream.size());
        int result = Z_OK;
        while (result == Z_OK) {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            result = inflate(&z, Z_NO_FLUSH);
            benchmark::DoNotOptimize(piece.data());
        }
        if (result != Z_STREAM_END || z.total_out != big.content.size()) state.SkipWithError("zlib failed");
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMemberSize));
}
BENCHMARK(ZlibInflatePieces)->Unit(benchmark::kMillisecond);

void InflateAdaptorWindows(benchmark::State& state) {
    const BigMember& big = Big();
    const u16 kWindow = 32768;
    Bytes window(kWindow);
    for (auto _ : state) {
        testhost::MemoryInput source(big.stream);
        InputBuffer input(&source, 0, big.stream.size());
        CZIPDecode_inflate* inflate = new CZIPDecode_inflate;
        u64 decoded = 0;
        if (inflate->Open(nullptr, &input, nullptr)) {
            for (;;) {
                OutputBuffer output(window.data(), decoded, decoded, kWindow, kMemberSize);
                if (!inflate->Decode(&output) || output.filled == 0) break;
                decoded += output.filled;
                if (output.filled < kWindow) break;
            }
        }
        delete inflate;
        if (decoded != kMemberSize) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMemberSize));
}
BENCHMARK(InflateAdaptorWindows)->Unit(benchmark::kMillisecond);

// A fresh handler each time: nothing learned on an earlier walk helps.
void HandlerWalkMany(benchmark::State& state) {
    const Bytes& many = Many();
    if (many.empty()) {
        state.SkipWithError("python3 made no archive");
        return;
    }
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(many, "many.zip");
    for (auto _ : state) {
        void* handler = NewHandler();
        unsigned entries = 0;
        uint64_t sizes = 0;
        if (handler && Ok(RawCall<uint32_t>(handler, H_OPEN, archive->Itf()))) {
            while (void* entry = RawCall<void*>(handler, H_NEXT)) {
                const ZIPEntryInfo* info = RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO);
                sizes += info->uncompressedSize + info->nameLength;
                ++entries;
            }
        }
        benchmark::DoNotOptimize(sizes);
        if (handler) RawCall<uint32_t>(handler, testhost::SLOT_RELEASE);
        if (entries != kManyEntries) state.SkipWithError("wrong entry count");
    }
    archive->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(many.size()));
}
BENCHMARK(HandlerWalkMany)->Unit(benchmark::kMillisecond);

// python's zipfile: 60000 small stored members, the central records shuffled
// and the first local header's sizes wrong, so that the walk meets the local
// headers through the directory, in no particular order.
const unsigned kShuffledEntries = 60000;
const Bytes& Shuffled() {
    static Bytes* shuffled = PythonArchive(
        "import zipfile,random,struct\nz=zipfile.ZipFile('@','w')\n"
        "[z.writestr('m%05d' % i, b'member %d' % i) for i in range(" +
        std::to_string(kShuffledEntries) + ")]\nz.close()\n"
        "d=bytearray(open('@','rb').read())\n"
        "size,start=struct.unpack_from('<II',d,len(d)-10)\nrecords=[];at=start\n"
        "while at<start+size:\n k=46+sum(struct.unpack_from('<HHH',d,at+28))\n"
        " records.append(bytes(d[at:at+k]));at+=k\n"
        "random.Random(5).shuffle(records)\nd[start:start+size]=b''.join(records)\n"
        "d[18]^=0x40;d[22]^=0x40\nopen('@','wb').write(d)");
    return *shuffled;
}

void HandlerWalkShuffled(benchmark::State& state) {
    const Bytes& shuffled = Shuffled();
    if (shuffled.empty()) {
        state.SkipWithError("python3 made no archive");
        return;
    }
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(shuffled, "shuffled.zip");
    for (auto _ : state) {
        void* handler = NewHandler();
        unsigned entries = 0;
        if (handler && Ok(RawCall<uint32_t>(handler, H_OPEN, archive->Itf()))) {
            while (RawCall<void*>(handler, H_NEXT)) ++entries;
        }
        if (handler) RawCall<uint32_t>(handler, testhost::SLOT_RELEASE);
        if (entries != kShuffledEntries + 1) state.SkipWithError("wrong entry count");
    }
    archive->Release();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kShuffledEntries);
}
BENCHMARK(HandlerWalkShuffled)->Unit(benchmark::kMillisecond);

// python's zipfile: 300,000 empty members, a directory of 27 MB.
const unsigned kHugeEntries = 300000;
const unsigned kHugeWalked = 10000;
const Bytes& Huge() {
    static Bytes* huge = PythonArchive("import zipfile\nz=zipfile.ZipFile('@','w')\n"
                                       "[z.writestr('m%07d' % i, b'') for i in range(" +
                                       std::to_string(kHugeEntries) + ")]\nz.close()");
    return *huge;
}

void HandlerWalkFirstOfHuge(benchmark::State& state) {
    const Bytes& huge = Huge();
    if (huge.empty()) {
        state.SkipWithError("python3 made no archive");
        return;
    }
    testhost::MemoryScanObject* archive = new testhost::MemoryScanObject(huge, "huge.zip");
    testhost::TestAllocator& allocator = TheHost().allocator;
    unsigned long long peak = 0;
    for (auto _ : state) {
        const unsigned long long before = allocator.LiveBytes();
        allocator.ResetPeak();
        void* handler = NewHandler();
        unsigned entries = 0;
        if (handler && Ok(RawCall<uint32_t>(handler, H_OPEN, archive->Itf())))
            while (entries < kHugeWalked && RawCall<void*>(handler, H_NEXT)) ++entries;
        if (handler) RawCall<uint32_t>(handler, testhost::SLOT_RELEASE);
        if (allocator.PeakBytes() - before > peak) peak = allocator.PeakBytes() - before;
        if (entries != kHugeWalked) state.SkipWithError("wrong entry count");
    }
    archive->Release();
    state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(HandlerWalkFirstOfHuge)->Unit(benchmark::kMillisecond);

#ifdef SCANCORE_HAVE_LIBZIP
void LibzipListMany(benchmark::State& state) {
    const Bytes& many = Many();
    if (many.empty()) {
        state.SkipWithError("python3 made no archive");
        return;
    }
    for (auto _ : state) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(many.data(), many.size(), 0, &error);
        zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
        unsigned entries = 0;
        uint64_t sizes = 0;
        if (archive) {
            zip_int64_t count = zip_get_num_entries(archive, 0);
            for (zip_int64_t i = 0; i < count; ++i) {
                zip_stat_t st;
                if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
                sizes += st.size + strlen(st.name);
                ++entries;
            }
            zip_discard(archive);
        } else if (source) {
            zip_source_free(source);
        }
        zip_error_fini(&error);
        benchmark::DoNotOptimize(sizes);
        if (entries != kManyEntries) state.SkipWithError("wrong entry count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(many.size()));
}
BENCHMARK(LibzipListMany)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
