// LZMA block decoding of three 8 MB inputs compressed with
// xz --format=lzma -1, -6 and -9: CLZMADecode through 32 KB windows against
// liblzma's raw decoder in the same process. The inputs, made at set-up:
// text (generated prose: words drawn by a fixed-seed generator from the
// licence texts and C headers, with their frequencies), an executable (the
// i386 libcrypto, libc and libstdc++ in turn) and media (zlib level 6
// output of 32 MB of the two mixed, topped up with random bytes: next to
// incompressible).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/lzma/lzma_decode.h"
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

const size_t kSize = 8u << 20;

enum Input { kText, kExecutable, kMedia, kInputs };
const char* const kInputNames[kInputs] = {"text", "executable", "media"};

Bytes MakeProse() {
    Bytes source = testhost::TextSample(1u << 20);
    std::vector<std::string> words;
    std::string word;
    for (uint8_t c : source) {
        if (c > ' ' && c < 0x7F) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (words.empty()) words.push_back("word");
    Bytes out;
    uint32_t random = 12345;
    size_t line = 0;
    while (out.size() < kSize) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const std::string& w = words[random % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        line += w.size() + 1;
        out.push_back(line > 72 ? '\n' : ' ');
        if (line > 72) line = 0;
    }
    out.resize(kSize);
    return out;
}

Bytes MakeExecutable() {
    static const char* const kFiles[] = {"/usr/lib/i386-linux-gnu/libcrypto.so.3", "/usr/lib/i386-linux-gnu/libc.so.6",
                                         "/usr/lib/i386-linux-gnu/libstdc++.so.6"};
    Bytes out;
    for (size_t round = 0; out.size() < kSize && round < 64; ++round) {
        Bytes file;
        if (!testhost::ReadWholeFile(kFiles[round % 3], &file) || file.empty()) continue;
        out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), kSize - out.size())));
    }
    // Without the libraries the mixed sample stands in.
    if (out.size() < kSize) return testhost::RealSample(kSize);
    return out;
}

Bytes MakeMedia() {
    Bytes part = testhost::RealSample(4 * kSize);
    uLongf length = compressBound(static_cast<uLong>(part.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, part.data(), static_cast<uLong>(part.size()), 6) != Z_OK) length = 0;
    out.resize(std::min(static_cast<size_t>(length), kSize));
    // Random bytes make up what the packed sample lacks.
    if (out.size() < kSize) {
        Bytes random = testhost::PatternBytes(kSize - out.size(), 17);
        out.insert(out.end(), random.begin(), random.end());
    }
    return out;
}

const Bytes& Data(int input) {
    testhost::InstallLzmaHost();
    static Bytes data[kInputs];
    Bytes& bytes = data[input];
    if (bytes.empty()) {
        if (input == kText) bytes = MakeProse();
        if (input == kExecutable) bytes = MakeExecutable();
        if (input == kMedia) bytes = MakeMedia();
    }
    return bytes;
}

// The installer form of `xz --format=lzma -<level>` of the input.
const Bytes& Block(int level, int kind) {
    static std::map<int, Bytes> blocks;
    Bytes& block = blocks[level * kInputs + kind];
    if (block.empty()) {
        std::string dir = testhost::MakeTempDir("lzma_bench");
        std::string input = dir + "/data";
        FILE* file = fopen(input.c_str(), "wb");
        if (file) {
            fwrite(Data(kind).data(), 1, Data(kind).size(), file);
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
    const int kind = static_cast<int>(state.range(1));
    state.SetLabel(kInputNames[kind]);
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
    state.SetLabel(kInputNames[kind]);
    const Bytes& block = Block(static_cast<int>(state.range(0)), kind);
    if (block.empty() || !testhost::LzmaPeerAvailable()) {
        state.SkipWithError("xz or liblzma missing");
        return;
    }
    u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    size_t total = 0;
    for (auto _ : state) total = testhost::LzmaPeerDecodeCount(block[0], dictionary, block.data() + 5, block.size() - 5);
    if (total != Data(kind).size()) state.SkipWithError("wrong output size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data(kind).size()));
}

// Arguments: the preset, then the input (0 text, 1 executable, 2 media).
BENCHMARK(Ours)->ArgsProduct({{1, 6, 9}, {kText, kExecutable, kMedia}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Liblzma)->ArgsProduct({{1, 6, 9}, {kText, kExecutable, kMedia}})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
