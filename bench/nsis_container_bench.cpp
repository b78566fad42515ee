// An LZMA solid installer built by makensis at set-up (8 MB of i386 libraries
// and text in eight files) read block by block in 65536-byte pieces: through
// the class-106 container (identify, open, walk, reads of every entry through
// its page cache), through the LZMA decoder alone over the same solid stream
// (output windows of two sizes: what the container adds is the difference)
// and through liblzma's raw decoder of the same stream, all in this 32-bit
// process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "codecs/lzma/lzma_decode.h"
#include "formats/containers/container_shells.h"
#include "formats/identify/type_identify.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/decoders/lzma_peer.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/decoders/zip_members.h"
#include "runtime/component/class_factory.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The eight files together ask for 8 MB of sample data.
const size_t kFiles = 8;
const size_t kFileSize = 1u << 20;
const size_t kPiece = 65536;
// The first header: flags, then the signature at offset 4, then the header
// block's size and the size of everything behind the first header.
const size_t kFirstHeaderSize = 28;

struct Installer {
    Bytes file;
    size_t stream = 0;  // offset of the solid stream (properties byte first)
    u64 packed = 0;     // bytes of the packed files
};

// Builds the installer once for the process, and later calls return the same one. Whatever goes
// wrong, from a file that can't be created to a signature that isn't found, shows up as an empty
// `file`, which each benchmark must test before it uses `stream`.
const Installer& Built() {
    static BenchHost host;
    static Installer installer = [] {
        Installer made;
        const Bytes data = testhost::RealSample(kFiles * kFileSize);
        const std::string dir = testhost::MakeTempDir("nsis_bench");
        std::string script = "SetCompressor /SOLID lzma\nOutFile \"setup.exe\"\nRequestExecutionLevel user\n"
                             "Section\nSetOutPath $INSTDIR\n";
        for (size_t i = 0; i < kFiles; ++i) {
            const std::string name = "part" + std::to_string(i) + ".bin";
            const size_t start = i * kFileSize;
            // A sample shorter than 8 MB leaves the last files cut or empty: with 2.5 MB, parts 0
            // and 1 are full, part 2 gets 512 KB and the rest nothing. `packed` adds up the real
            // lengths, so the checks on the totals still hold.
            const size_t length = start < data.size() ? std::min(kFileSize, data.size() - start) : 0;
            FILE* out = fopen((dir + "/" + name).c_str(), "wb");
            if (!out) return made;
            if (length) fwrite(data.data() + start, 1, length, out);
            fclose(out);
            made.packed += length;
            script += "File " + name + "\n";
        }
        script += "SectionEnd\n";
        FILE* out = fopen((dir + "/setup.nsi").c_str(), "wb");
        if (!out) return made;
        fwrite(script.data(), 1, script.size(), out);
        fclose(out);
        // The output is read only when the command succeeds, so a missing makensis leaves `file`
        // empty. It has to be read before the folder is removed below.
        if (testhost::RunCommand("cd '" + dir + "' && makensis -V1 setup.nsi >/dev/null 2>&1"))
            testhost::ReadWholeFile(dir + "/setup.exe", &made.file);
        testhost::RunCommand("rm -rf '" + dir + "'");
        static const uint8_t kSignature[] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l',
                                             's', 'o', 'f', 't', 'I', 'n', 's', 't'};
        // The first header is looked for at multiples of 512. The bound also keeps 5 bytes beyond
        // it in range, the properties byte and dictionary size that Liblzma reads. A match at
        // 33792 is compared from 33796 and puts the stream at 33820.
        for (size_t at = 0; at + kFirstHeaderSize + 5 <= made.file.size(); at += 512) {
            if (memcmp(made.file.data() + at + 4, kSignature, sizeof(kSignature)) == 0) {
                made.stream = at + kFirstHeaderSize;
                break;
            }
        }
        // A match gives a stream offset of at least 28, so 0 can only mean that none was found.
        if (!made.stream) made.file.clear();
        return made;
    }();
    return installer;
}

// Identification and the fetching of the class factory happen once, before the loop. Each timed
// pass creates a container, opens it on the parent, reads every entry to its end and releases it,
// so no pass profits from state kept in an earlier container object.
void Container(benchmark::State& state) {
    const Installer& installer = Built();
    if (installer.file.empty()) {
        state.SkipWithError("makensis missing");
        return;
    }
    testhost::TestEngineContext engine;
    engine.parameters.Add(403, 1);
    EngineContext* context = engine.Build();
    testhost::MemoryContainer* outer = new testhost::MemoryContainer("/bench");
    testhost::MemoryScanObject* parent = new testhost::MemoryScanObject(installer.file, "setup.exe");
    parent->SetContainer(outer->Itf());
    CTypeIdentify* identify = new CTypeIdentify(&engine.services);
    void* types = nullptr;
    identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &types);
    static_cast<ITypeIdentify*>(types)->Identify(parent->Itf(), IDENTIFY_CONTENT, context);
    void* factory = nullptr;
    if (GetClassObjectNSIS(106, IID_CLASS_FACTORY, &factory) != RESULT_OK) state.SkipWithError("no class 106");
    static Bytes out(kPiece);
    u64 total = 0;
    for (auto _ : state) {
        if (!factory) break;
        void* created = nullptr;
        static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_CONTAINER, nullptr, &created);
        IContainer* container = static_cast<IContainer*>(created);
        ContainerOpenParams params = {parent->Itf(), static_cast<ITypeIdentify*>(types), context, nullptr, 0};
        if (!container || !container->OpenContainer(&params)) {
            state.SkipWithError("not opened");
            if (container) container->Release();
            break;
        }
        // Starts again in each pass, so after the loop it holds the bytes of one pass, which the
        // rate below multiplies by the iterations.
        total = 0;
        IScanObject* entry = nullptr;
        while (container->NextEntry(&entry) && entry) {
            u64 offset = 0;
            for (;;) {
                u64 done = 0;
                entry->Read(offset, out.data(), out.size(), &done);
                offset += done;
                // A short read is the only sign of an entry's end. An entry of exactly 1 MB takes
                // 16 full reads and a 17th that gives 0 bytes; one of 100000 bytes ends on its
                // second read, with 34464.
                if (done < out.size()) break;
            }
            total += offset;
            // Each entry is released before the next is asked for, and the container only after
            // the walk.
            entry->Release();
        }
        container->Release();
    }
    if (factory) static_cast<IClassFactoryCIM*>(factory)->Release();
    static_cast<ITypeIdentify*>(types)->Release();
    parent->Release();
    outer->Release();
    // The header block comes first, then the packed files.
    if (total <= installer.packed) state.SkipWithError("short walk");
    state.counters["blocks_bytes"] = static_cast<double>(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
// A fixed count of three passes, in place of the library's own choice, keeps the run short.
BENCHMARK(Container)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decodes the whole solid stream through a window of the size given as the argument, with a new
// decoder for each pass because decoding has to start again at the properties byte.
void DecoderAlone(benchmark::State& state) {
    const Installer& installer = Built();
    if (installer.file.empty()) {
        state.SkipWithError("makensis missing");
        return;
    }
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(installer.file, "setup.exe");
    Bytes window(static_cast<size_t>(state.range(0)));
    u64 total = 0;
    for (auto _ : state) {
        CLZMADecode* decoder = new CLZMADecode();
        // The length runs from the stream's start to the end of the file, as the exact end of the
        // stream is not worked out here.
        if (!decoder->Open(nullptr, object->Itf()->GetFileCache(), installer.stream,
                           installer.file.size() - installer.stream, static_cast<u32>(window.size()))) {
            state.SkipWithError("open failed");
            delete decoder;
            break;
        }
        u64 position = 0;
        for (;;) {
            // The window size is passed as 16 bits, so 65536 would become 0; that is why the
            // larger argument is 65535 and not kPiece.
            OutputBuffer out(window.data(), position, position, static_cast<u16>(window.size()), ~0ull);
            decoder->Decode(&out);
            position += out.filled;
            // A window that is not filled ends the stream. If it held 100000 bytes, windows of
            // 32768 would fill three times, and the fourth would stop the loop with 1696.
            if (out.filled < window.size()) break;
        }
        total = position;
        delete decoder;
    }
    object->Release();
    // The stream holds the header block besides the packed files, so a full decode must give more
    // than `packed`; an equal count already means that something is missing.
    if (total <= installer.packed) state.SkipWithError("short stream");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
// 65535 bytes, the most one output window holds, and 32768, the page size of
// the decoded-output cache the container decodes through.
BENCHMARK(DecoderAlone)->Arg(65535)->Arg(32768)->Unit(benchmark::kMillisecond)->Iterations(3);

void Liblzma(benchmark::State& state) {
    const Installer& installer = Built();
    if (installer.file.empty() || !testhost::LzmaPeerAvailable()) {
        state.SkipWithError("makensis or liblzma missing");
        return;
    }
    const uint8_t* block = installer.file.data() + installer.stream;
    // The dictionary size is stored low byte first after the properties byte: 00 00 80 00 gives
    // 0x00800000, or 8 MB. The top byte is widened to unsigned first, since shifting a value of
    // 0x80 or more by 24 would not fit a signed int.
    const u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    size_t total = 0;
    for (auto _ : state)
        total = testhost::LzmaPeerDecodeCount(block[0], dictionary, block + 5,
                                              installer.file.size() - installer.stream - 5);
    // The raw decoder starts behind the 5 header bytes, which it gets as arguments instead, and
    // its count must pass the same test as in the other two benchmarks.
    if (total <= installer.packed) state.SkipWithError("short stream");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(Liblzma)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
