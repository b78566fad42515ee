// LZMA block decoding on about 32 MB of i386 libraries and text compressed
// with xz --format=lzma -6 and -9: CLZMADecode through 32 KB windows against
// liblzma's raw decoder in the same process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/lzma/lzma_decode.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/decoders/lzma_peer.h"
#include "host/decoders/lzma_runs.h"
#include "host/objects/memory_scan_object.h"
#include "host/decoders/zip_members.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t kSize = 32u << 20;

const Bytes& Data() {
    testhost::InstallLzmaHost();
    static Bytes data = testhost::RealSample(kSize);
    return data;
}

// The installer form of `xz --format=lzma -<level>` of the data.
const Bytes& Block(int level) {
    static std::map<int, Bytes> blocks;
    Bytes& block = blocks[level];
    if (block.empty()) {
        std::string dir = testhost::MakeTempDir("lzma_bench");
        std::string input = dir + "/data";
        FILE* file = fopen(input.c_str(), "wb");
        if (file) {
            fwrite(Data().data(), 1, Data().size(), file);
            fclose(file);
        }
        std::string command = "xz --format=lzma -" + std::to_string(level) + " -c " + input + " > " + input + ".lzma";
        Bytes alone;
        if (testhost::RunCommand(command) && testhost::ReadWholeFile(input + ".lzma", &alone))
            block = testhost::LzmaAloneToBlock(alone);
        std::remove((input + ".lzma").c_str());
        std::remove(input.c_str());
    }
    return block;
}

void Ours(benchmark::State& state) {
    const Bytes& block = Block(static_cast<int>(state.range(0)));
    if (block.empty()) {
        state.SkipWithError("xz missing");
        return;
    }
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(block, "block");
    std::vector<u8> window(32768);
    size_t total = 0;
    for (auto _ : state) {
        CLZMADecode* decoder = new CLZMADecode();
        if (!decoder->Open(nullptr, object->Itf()->GetFileCache(), 0, block.size(), 32768)) {
            state.SkipWithError("open failed");
            delete decoder;
            break;
        }
        u64 position = 0;
        for (;;) {
            OutputBuffer out(window.data(), position, position, 32768, ~0ull);
            decoder->Decode(&out);
            position += out.filled;
            if (out.filled < 32768) break;
        }
        total = static_cast<size_t>(position);
        delete decoder;
    }
    object->Release();
    if (total != Data().size()) state.SkipWithError("wrong output size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

void Liblzma(benchmark::State& state) {
    const Bytes& block = Block(static_cast<int>(state.range(0)));
    if (block.empty() || !testhost::LzmaPeerAvailable()) {
        state.SkipWithError("xz or liblzma missing");
        return;
    }
    u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    size_t total = 0;
    for (auto _ : state) total = testhost::LzmaPeerDecodeCount(block[0], dictionary, block.data() + 5, block.size() - 5);
    if (total != Data().size()) state.SkipWithError("wrong output size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

BENCHMARK(Ours)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Liblzma)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
