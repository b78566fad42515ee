// A 16 MB gzip member read start to end: through the engine-file adapter over
// the gzip member reader (65536-byte scanned-object reads), through the
// inflater alone (65535-byte output windows over an in-memory source), and
// through zlib's gzip inflate, all in this 32-bit process.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "bench_host.h"
#include "codecs/deflate/zip_inflate.h"
#include "formats/gzip/gzip_file.h"
#include "host/decoders/decoder_samples.h"
#include "host/objects/memory_input.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/objects/file_to_iscan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Decompresses the same sample by three routes and times each from set-up to the last byte. The
// sample and its two compressed forms are made on first use and kept, so compression happens
// outside the timed loops. The readers start afresh on each iteration, and each route checks its
// result: the two engine routes compare the length, the zlib one the return code.
const size_t kSize = 16u << 20;

const Bytes& Data() {
    // Constructed before the sample, and both compressed forms are made through this function, so
    // the host exists before a benchmark builds its reader.
    static BenchHost host;
    static Bytes data = testhost::RealSample(kSize);
    return data;
}

// windowBits 31: a gzip member; -15: the bare deflate stream.
Bytes Deflate(int windowBits) { return ZlibDeflate(Data(), 6, windowBits, 9); }

const Bytes& Member() {
    static Bytes member = Deflate(31);
    return member;
}

const Bytes& RawStream() {
    static Bytes stream = Deflate(-15);
    return stream;
}

void GzipFileThroughAdapter(benchmark::State& state) {
    const Bytes& member = Member();
    testhost::TestEngineContext context;
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(member, "sample.gz");
    static Bytes out(65536);
    for (auto _ : state) {
        FileBuffer buffer(object->Itf(), nullptr, nullptr, false);
        GZIPFile* file = new GZIPFile(&buffer, context.Build(), 0, static_cast<u32>(member.size()));
        // Declared after buffer and so destroyed before it, which keeps the buffer alive for as
        // long as the adapter exists.
        CFileToIScan scan(file, true);
        if (!file->Rewind()) state.SkipWithError("rewind failed");
        u64 total = 0;
        for (;;) {
            u64 done = 0;
            scan.Read(total, out.data(), out.size(), &done);
            total += done;
            // A short read marks the end. A 16 MB sample is exactly 256 reads of 65536, so a
            // further read that yields nothing ends the loop.
            if (done < out.size()) break;
        }
        if (total != Data().size()) state.SkipWithError("short member");
    }
    object->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}
BENCHMARK(GzipFileThroughAdapter)->Unit(benchmark::kMillisecond);

void InflaterAlone(benchmark::State& state) {
    const Bytes& stream = RawStream();
    // The window length is passed as a u16, and 65536 would become 0 in that cast. At 65535, a 16
    // MB sample takes 256 full windows and a last one of 256 bytes, which ends the loop.
    static Bytes out(65535);
    for (auto _ : state) {
        testhost::MemoryInput source(stream);
        InputBuffer input(&source, 0, stream.size());
        ZIPInflate inflate(nullptr, &input, nullptr, nullptr, 0, 0, nullptr);
        // Lives across the Decode calls of one iteration and starts again at 0 with each new
        // inflater; position is likewise advanced through its pointer, not added up here.
        u16 decodeState = 0;
        u64 position = 0;
        for (;;) {
            OutputBuffer window(out.data(), position, position, static_cast<u16>(out.size()), kSize);
            inflate.Decode(&decodeState, &window, &position);
            if (window.filled < out.size()) break;
        }
        if (position != Data().size()) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}
BENCHMARK(InflaterAlone)->Unit(benchmark::kMillisecond);

void ZlibGzip(benchmark::State& state) {
    const Bytes& member = Member();
    // Z_FINISH is called once, so the whole output has to fit; with too little room inflate would
    // not return Z_STREAM_END.
    static Bytes out(kSize + 16);
    for (auto _ : state) {
        z_stream z = {};
        inflateInit2(&z, 31);
        z.next_in = const_cast<Bytef*>(member.data());
        z.avail_in = static_cast<uInt>(member.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}
BENCHMARK(ZlibGzip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
