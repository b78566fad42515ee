// A 32 MB compressed movie read start to end in 65536-byte pieces: through
// the class-105 container (open, first entry, reads of the entry through its
// page cache), through the inflater alone (65535-byte output windows over the
// in-memory stream: what the container adds is the difference) and through
// zlib's inflate of the same stream into a 65536-byte window, all in this
// 32-bit process.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "bench_host.h"
#include "codecs/deflate/zip_inflate.h"
#include "formats/containers/container_shells.h"
#include "host/decoders/decoder_samples.h"
#include "host/objects/memory_container.h"
#include "host/objects/memory_input.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "runtime/component/class_factory.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The uncompressed movie, header included.
const size_t kMovieSize = 32u << 20;
const size_t kPiece = 65536;

// "CWS", version 10, the movie's length, then its body as one zlib stream.
const Bytes& Movie() {
    static BenchHost host;
    static Bytes movie = [] {
        Bytes body = testhost::RealSample(kMovieSize - 8);
        body.resize(kMovieSize - 8);
        Bytes out = {'C', 'W', 'S', 10};
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(kMovieSize >> (8 * i)));
        // deflateInit's defaults: a zlib stream, memory level 8.
        const Bytes stream = ZlibDeflate(body, 6, 15, 8);
        out.insert(out.end(), stream.begin(), stream.end());
        return out;
    }();
    return movie;
}

void ContainerEntry(benchmark::State& state) {
    const Bytes& movie = Movie();
    testhost::TestEngineContext context;
    testhost::MemoryContainer* directory = new testhost::MemoryContainer("/bench");
    testhost::MemoryScanObject* parent = new testhost::MemoryScanObject(movie, "movie.swf");
    parent->SetContainer(directory->Itf());
    void* factory = nullptr;
    if (GetClassObjectCWS(105, IID_CLASS_FACTORY, &factory) != RESULT_OK) state.SkipWithError("no class 105");
    static Bytes out(kPiece);
    for (auto _ : state) {
        if (!factory) break;
        void* created = nullptr;
        static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_CONTAINER, nullptr, &created);
        IContainer* container = static_cast<IContainer*>(created);
        ContainerOpenParams params = {parent->Itf(), nullptr, context.Build(), nullptr, 0};
        IScanObject* entry = nullptr;
        if (!container || !container->OpenContainer(&params) || !container->NextEntry(&entry) || !entry) {
            state.SkipWithError("no entry");
            if (container) container->Release();
            break;
        }
        u64 total = 0;
        for (;;) {
            u64 done = 0;
            entry->Read(total, out.data(), out.size(), &done);
            total += done;
            if (done < out.size()) break;
        }
        entry->Release();
        container->Release();
        if (total != kMovieSize) state.SkipWithError("short entry");
    }
    if (factory) static_cast<IClassFactoryCIM*>(factory)->Release();
    parent->Release();
    directory->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMovieSize));
}
BENCHMARK(ContainerEntry)->Unit(benchmark::kMillisecond);

void InflaterAlone(benchmark::State& state) {
    const Bytes& movie = Movie();
    // The deflate stream behind the movie header and the 2-byte zlib header.
    const Bytes stream(movie.begin() + 10, movie.end());
    static Bytes out(kPiece - 1);
    for (auto _ : state) {
        testhost::MemoryInput source(stream);
        InputBuffer input(&source, 0, stream.size());
        ZIPInflate inflate(nullptr, &input, nullptr, nullptr, 0, 0, nullptr);
        u16 decodeState = 0;
        u64 position = 0;
        for (;;) {
            OutputBuffer window(out.data(), position, position, static_cast<u16>(out.size()), kMovieSize);
            inflate.Decode(&decodeState, &window, &position);
            if (window.filled < out.size()) break;
        }
        if (position != kMovieSize - 8) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMovieSize));
}
BENCHMARK(InflaterAlone)->Unit(benchmark::kMillisecond);

void ZlibInflate(benchmark::State& state) {
    const Bytes& movie = Movie();
    static Bytes out(kPiece);
    for (auto _ : state) {
        z_stream z = {};
        inflateInit(&z);
        z.next_in = const_cast<Bytef*>(movie.data() + 8);
        z.avail_in = static_cast<uInt>(movie.size() - 8);
        u64 total = 8;
        int status = Z_OK;
        while (status == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
            total += out.size() - z.avail_out;
        }
        inflateEnd(&z);
        if (status != Z_STREAM_END || total != kMovieSize) state.SkipWithError("zlib failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMovieSize));
}
BENCHMARK(ZlibInflate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
