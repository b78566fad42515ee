// The 32-bit-word LZ codec against the UCL library's checked NRV2D decoder in
// the same process, over 4 MB of i386 libraries and text packed by UCL.
#include <benchmark/benchmark.h>

#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "codecs/unpack/pe_unpacker.h"
#include "host/decoders/decoder_runs.h"
#include "host/decoders/decoder_samples.h"
#include "host/decoders/ucl_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t kSize = 4u << 20;

const Bytes& Data() {
    static Bytes data = testhost::RealSample(kSize);
    return data;
}

const Bytes& Packed() {
    static Bytes packed;
    // Runs while the vector is empty, so normally on the first call only. Both rows fetch the
    // bytes before their loops, which keeps packing out of the timings.
    if (packed.empty()) testhost::UclNrv2dCompress(Data(), &packed, 7);
    return packed;
}

void BM_LZUnknownCodec(benchmark::State& state) {
    testhost::InstallFuzzAllocator();
    // The input is packed by UCL too, so this row needs the library even though it times the other
    // decoder.
    if (!testhost::UclPeerAvailable()) {
        state.SkipWithError("libucl absent");
        return;
    }
    // A private copy: BufUnp gets a writable pointer here, and the shared packed bytes must stay
    // intact for the other row.
    Bytes in = Packed();
    Bytes out(Data().size());
    for (auto _ : state) {
        // A new codec for each iteration, so its creation and deletion are part of the measured
        // time.
        PEUnpacker* codec = CreateLZUnknownCodec();
        BufUnp source(in.data(), static_cast<u32>(in.size()));
        BufUnp target(out.data(), static_cast<u32>(out.size()));
        if (codec->Run(&source, &target) != Data().size()) state.SkipWithError("decode failed");
        delete codec;
    }
    // The rate counts unpacked bytes, not packed ones: 10 iterations over a 4 MB sample report 40
    // MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_LZUnknownCodec)->Unit(benchmark::kMillisecond);

void BM_UclNrv2dSafeLe32(benchmark::State& state) {
    if (!testhost::UclPeerAvailable()) {
        state.SkipWithError("libucl absent");
        return;
    }
    const Bytes& in = Packed();
    Bytes out;
    for (auto _ : state) {
        if (testhost::UclNrv2dDecompress(in.data(), static_cast<uint32_t>(in.size()),
                                         static_cast<uint32_t>(Data().size()), &out) != 0)
            state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_UclNrv2dSafeLe32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
