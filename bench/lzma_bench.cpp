// LZMA block decoding of three 8 MB inputs (text, an executable, media: see
// bench_inputs.h) compressed with xz --format=lzma -1, -6 and -9: CLZMADecode
// through 32 KB windows against liblzma's raw decoder in the same process.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/lzma/lzma_decode.h"
#include "bench_inputs.h"
#include "host/cache_host.h"
#include "host/decoders/decoder_samples.h"
#include "host/fixtures.h"
#include "host/decoders/lzma_peer.h"
#include "host/decoders/lzma_runs.h"
#include "host/objects/memory_scan_object.h"
#include "host/decoders/zip_members.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times LZMA decoding of the same compressed block by the engine's decoder and by liblzma. Block
// makes each block on first use by running xz on an input from Data and converting the file, then
// keeps it for later calls. Both benchmarks fetch their block before the timed loop, skip with an
// error if it could not be made, and compare the decoded length with the input's after the loop.
const size_t kSize = 8u << 20;

using benchinputs::kText;
using benchinputs::kExecutable;
using benchinputs::kMedia;
using benchinputs::kInputs;

const Bytes& Data(int input) {
    // Runs ahead of making any input, and a block is made from an input, so the host is installed
    // before a decoder sees its first block.
    testhost::InstallLzmaHost();
    static Bytes data[kInputs];
    Bytes& bytes = data[input];
    if (bytes.empty()) {
        bytes = benchinputs::Make(input, kSize);
    }
    return bytes;
}

// The installer form of `xz --format=lzma -<level>` of the input.
const Bytes& Block(int level, int kind) {
    static std::map<int, Bytes> blocks;
    // Level and input share one key, unique while kind stays below kInputs. References into a
    // std::map survive later insertions, so a returned block stays valid.
    Bytes& block = blocks[level * kInputs + kind];
    if (block.empty()) {
        testhost::TempDir dir("lzma_bench");
        std::string input = dir.File("data");
        FILE* file = fopen(input.c_str(), "wb");
        if (file) {
            fwrite(Data(kind).data(), 1, Data(kind).size(), file);
            fclose(file);
        }
        std::string command = "xz --format=lzma -" + std::to_string(level) + " -c " + input + " > " + input + ".lzma";
        Bytes alone;
        // If xz or the read fails the block stays empty, which callers test for; the next call
        // with the same arguments tries again.
        if (testhost::RunCommand(command) && testhost::ReadWholeFile(input + ".lzma", &alone))
            block = testhost::LzmaAloneToBlock(alone);
    }
    return block;
}

void Ours(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(kind));
    const Bytes& block = Block(static_cast<int>(state.range(0)), kind);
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
            // A window that is not filled marks the end. 8 MB is exactly 256 windows of 32768, so
            // one more, empty window is what stops the loop.
            if (out.filled < 32768) break;
        }
        total = static_cast<size_t>(position);
        delete decoder;
    }
    object->Release();
    if (total != Data(kind).size()) state.SkipWithError("wrong output size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data(kind).size()));
}

void Liblzma(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(1));
    state.SetLabel(benchinputs::InputName(kind));
    const Bytes& block = Block(static_cast<int>(state.range(0)), kind);
    if (block.empty() || !testhost::LzmaPeerAvailable()) {
        state.SkipWithError("xz or liblzma missing");
        return;
    }
    // Byte 0 holds the properties, bytes 1 to 4 the dictionary size with the low byte first, and
    // the stream starts at byte 5. Bytes 00 00 80 00 give 0x00800000, or 8 MB. The cast keeps a
    // top byte of 128 or more from being shifted into the sign bit of an int.
    u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    size_t total = 0;
    for (auto _ : state) total = testhost::LzmaPeerDecodeCount(block[0], dictionary, block.data() + 5, block.size() - 5);
    if (total != Data(kind).size()) state.SkipWithError("wrong output size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data(kind).size()));
}

// Arguments: the preset, then the input (0 text, 1 executable, 2 media).
BENCHMARK(Ours)->ArgsProduct({{1, 6, 9}, {kText, kExecutable, kMedia}})->Unit(benchmark::kMillisecond)->Iterations(2);
// The iteration count is fixed at two, so the library does not search for one of its own.
BENCHMARK(Liblzma)->ArgsProduct({{1, 6, 9}, {kText, kExecutable, kMedia}})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
