// Decoder throughput on three 16 MB inputs (text, an executable, media: see
// bench_inputs.h): inflate through IDecoder with 32 KB and 64 KB (65,535
// bytes) windows against zlib (and libdeflate when present) decoding the
// whole buffer at levels 0 (stored blocks only), 1, 6 and 9, and on a 64-bit
// build also through the 32-bit build's decode loop; bzip2 -9 against
// libbz2, with no context and with a context whose callback drops the
// progress event; Deflate64 (7zz -mx=9) against our deflate of the same data.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>
#ifdef SCANCORE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_inputs.h"
#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/deflate/zip_inflate.h"
#include "codecs/zip_decode.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "host/services/test_callback.h"
#include "host/decoders/zip_members.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t kSize = 16u << 20;

struct Host {
    testhost::TestAllocator allocator;
    Host() { SetHostAllocator(&allocator); }
};

const Bytes& Data(int input) {
    static Host host;
    static Bytes data[benchinputs::kInputs];
    if (data[input].empty()) data[input] = benchinputs::Make(input, kSize);
    return data[input];
}

const Bytes& RawDeflate(int level, int input) {
    static std::map<int, Bytes> streams;
    Bytes& out = streams[level * benchinputs::kInputs + input];
    if (out.empty()) out = ZlibDeflate(Data(input), level, -15, 9);
    return out;
}

// The member 7zz makes of the input with the method given (Deflate64 or
// Deflate) at -mx=9.
const Bytes& SevenZipStream(int input, bool deflate64) {
    static std::map<int, Bytes> streams;
    Bytes& stream = streams[input * 2 + (deflate64 ? 1 : 0)];
    if (stream.empty()) stream = [input, deflate64] {
        Bytes result;
        std::string dir = testhost::MakeTempDir("bench64");
        FILE* f = fopen((dir + "/data.bin").c_str(), "wb");
        if (!f) return result;
        fwrite(Data(input).data(), 1, Data(input).size(), f);
        fclose(f);
        testhost::RunCommand("cd '" + dir + "' && 7zz a -tzip -mm=" + std::string(deflate64 ? "Deflate64" : "Deflate") +
                             " -mx=9 d.zip data.bin >/dev/null");
        std::vector<testhost::ZipMember> members;
        if (testhost::CutZipMembers(dir + "/d.zip", &members) && !members.empty()) result = members[0].raw;
        testhost::RunCommand("rm -rf '" + dir + "'");
        return result;
    }();
    return stream;
}

const Bytes& Bzip2Stream(int input) {
    static std::map<int, Bytes> streams;
    Bytes& stream = streams[input];
    if (stream.empty()) stream = [input] {
        const Bytes& data = Data(input);
        unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 50 + 1000);
        Bytes out(size);
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0);
        out.resize(size);
        return out;
    }();
    return stream;
}

// The source is made once per benchmark, outside the timed loop: zlib's and
// libdeflate's runs read the stream where it lies, and a fresh 16 MB copy
// per run would time the harness's copy (and its page faults) as ours. The
// input buffer seeks it back to the start.
size_t DecodeThroughWindows(testhost::MemoryInput& source, bool deflate64, u32 size) {
    InputBuffer input(&source, 0, source.Bytes().size());
    CZIPDecode_inflate decoder;
    if (deflate64) decoder.SetOption(INFLATE_DEFLATE64);
    if (!decoder.Open(nullptr, &input, nullptr)) return 0;
    static Bytes window(65536);
    u64 position = 0;
    for (;;) {
        OutputBuffer out(window.data(), position, position, static_cast<u16>(size), ~0ull >> 1);
        decoder.Decode(&out);
        position += out.filled;
        if (out.filled < size) break;
    }
    return static_cast<size_t>(position);
}

// Arguments: the level, the input (0 text, 1 executable, 2 media), and for
// ours the window size in KB.
void Ours(benchmark::State& state) {
    const int input = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = RawDeflate(static_cast<int>(state.range(0)), input);
    // A window's length is 16 bits: "64 KB" is its largest, 65,535 bytes.
    const u32 window = state.range(2) == 64 ? 65535u : static_cast<u32>(state.range(2)) << 10;
    testhost::MemoryInput source(stream);
    for (auto _ : state) {
        size_t n = DecodeThroughWindows(source, false, window);
        if (n != Data(input).size()) state.SkipWithError("wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}

// Ours with the decode loop of a 32-bit build, for 64-bit builds: the
// 32-bit loop's instruction counts under callgrind, and its figure on a
// machine that cannot run the 32-bit build itself.
void OursNarrow(benchmark::State& state) {
    InflateUseNarrowLoop(true);
    Ours(state);
    InflateUseNarrowLoop(false);
}

void Zlib(benchmark::State& state) {
    const int input = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = RawDeflate(static_cast<int>(state.range(0)), input);
    static Bytes out(kSize + 16);
    for (auto _ : state) {
        z_stream z = {};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(stream.data());
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}

#ifdef SCANCORE_HAVE_LIBDEFLATE
void Libdeflate(benchmark::State& state) {
    const int input = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = RawDeflate(static_cast<int>(state.range(0)), input);
    static Bytes out(kSize + 16);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t got = 0;
        if (libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}
BENCHMARK(Libdeflate)->ArgsProduct({{0, 1, 6, 9}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
#endif

// Arguments: the input, then 1 for Deflate64 or 0 for deflate, both made by
// 7zz -mx=9.
void SevenZipOurs(benchmark::State& state) {
    const int input = static_cast<int>(state.range(0));
    const bool deflate64 = state.range(1) != 0;
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = SevenZipStream(input, deflate64);
    if (stream.empty()) {
        state.SkipWithError("no 7zz");
        return;
    }
    testhost::MemoryInput source(stream);
    for (auto _ : state) {
        if (DecodeThroughWindows(source, deflate64, 32768) != Data(input).size()) state.SkipWithError("wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}

// Arguments: the mode, then the input. Mode 0: no context; 1: a context whose
// callback drops event 14 (the direct form).
void Bzip2Ours(benchmark::State& state) {
    const int input = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = Bzip2Stream(input);
    testhost::RecordingCallback recorder;
    CCallBack direct(recorder.UserData(), &testhost::RecordingCallback::Direct, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &direct, nullptr, nullptr, nullptr};
    static Bytes out(32768);
    for (auto _ : state) {
        testhost::MemoryInput source(stream);
        BZIP2Unpack unpack(state.range(0) ? &context : nullptr, BZIP2_MODE_STANDARD);
        i32 status = 0;
        BZIP2ReadHandle* handle = unpack.Open(&status, &source, 0, 0, nullptr, 0);
        size_t total = 0;
        while (status == 0) total += static_cast<size_t>(unpack.Read(&status, handle, out.data(), 32768));
        unpack.Close(&status, handle);
        if (total != Data(input).size()) state.SkipWithError("wrong size");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}

// Argument: the input.
void Bzip2Libbz2(benchmark::State& state) {
    const int input = static_cast<int>(state.range(0));
    state.SetLabel(benchinputs::InputName(input));
    const Bytes& stream = Bzip2Stream(input);
    static Bytes out(32768);
    for (auto _ : state) {
        bz_stream z = {};
        BZ2_bzDecompressInit(&z, 0, 0);
        z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
        z.avail_in = static_cast<unsigned int>(stream.size());
        int rc = BZ_OK;
        while (rc == BZ_OK) {
            z.next_out = reinterpret_cast<char*>(out.data());
            z.avail_out = 32768;
            rc = BZ2_bzDecompress(&z);
        }
        if (rc != BZ_STREAM_END) state.SkipWithError("libbz2 failed");
        BZ2_bzDecompressEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data(input).size()));
}

// Level 0: stored blocks only.
BENCHMARK(Ours)->ArgsProduct({{0, 1, 6, 9}, {0, 1, 2}, {32, 64}})->Unit(benchmark::kMillisecond);
BENCHMARK(OursNarrow)->ArgsProduct({{0, 1, 6, 9}, {0, 1, 2}, {32}})->Unit(benchmark::kMillisecond);
BENCHMARK(Zlib)->ArgsProduct({{0, 1, 6, 9}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(SevenZipOurs)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(Bzip2Ours)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(Bzip2Libbz2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
