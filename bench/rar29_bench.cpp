// The 2.9 method of class 42 against libarchive on the same members in the
// same process. Each side reads the member from the start in 64 KB pieces from
// an archive held in memory; reported as bytes of member content per second,
// with class 42's rate over the peer's printed at the end; a peer row whose
// content differs from class 42's is labelled so. Without libarchive the peer
// rows are skipped.
//   Lz, Filters: an LZ member and a member with audio filters, against
//     libarchive's RAR reader.
//   PpmThenLz32MB: a member that opens with a 32 KB PPM block and is LZ from
//     there on (its first 32 MB only, in both); mostly an LZ figure.
//   PpmText: a member that is one PPM block of text. Its peer is libarchive's
//     7z reader, whose PPMd decoder is the same model with another range coder,
//     on a 7z archive of the same text made at start-up by 7zz with the order
//     and model size the member's block states.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "bench_host.h"
#include "host/fixtures.h"
#include "host/rar/rar_archive_host.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/services/test_memory_manager.h"
#include "host/temp_folder.h"
#include "runtime/memory/host_allocator.h"

#ifdef SCANCORE_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPiece = 65536;
constexpr uint64_t kPpmCap = 32ull << 20;

struct Sample {
    const char* file;
    uint64_t cap;       // bytes read from the first member (0: all of it)
    unsigned ppmOrder;  // a PPM member's order and model size in MB, as its
    unsigned ppmMB;     // block states them (0: not compared as PPM)
};

const Sample kLz{"test_read_format_rar_multi_lzss_blocks.rar", 0, 0, 0};
const Sample kPpmThenLz{"test_read_format_rar_ppmd_lzss_conversion.rar", kPpmCap, 0, 0};
const Sample kFilters{"Rar.Audio_program.rar", 0, 0, 0};
// LibarchiveAddingTest.html, 20,111 bytes: one PPM block, order 8, 25 MB.
const Sample kPpmText{"test_read_format_rar_compress_best.rar", 0, 8, 25};

// The archive's bytes, read once per sample.
const Bytes* Archive(const Sample& sample) {
    static std::map<std::string, Bytes> cache;
    auto found = cache.find(sample.file);
    if (found == cache.end()) {
        Bytes raw;
        if (!testhost::ReadWholeFile(testhost::FixturePath(std::string("rar/") + sample.file), &raw)) return nullptr;
        found = cache.emplace(sample.file, std::move(raw)).first;
    }
    return &found->second;
}

// FNV-1a over the decoded bytes, taken once before timing so the two sides are
// seen to produce the same content.
void Fold(uint64_t* hash, const uint8_t* data, uint64_t size) {
    if (!hash) return;
    for (uint64_t i = 0; i < size; ++i) *hash = (*hash ^ data[i]) * 0x100000001b3ull;
}

std::map<std::string, uint64_t>& Class42Hashes() {
    static std::map<std::string, uint64_t> hashes;
    return hashes;
}

uint64_t Limit(const Sample& sample, uint64_t size) {
    return sample.cap != 0 && sample.cap < size ? sample.cap : size;
}

// Reads the first member through class 42; the bytes read, or 0 on failure.
uint64_t DecodeClass42(const Bytes& archive, const Sample& sample, Bytes* buffer, uint64_t* hash = nullptr,
                       Bytes* content = nullptr) {
    testhost::RarArchiveHost rar;
    if (!rar.Open(archive)) return 0;
    void* entry = rar.Next();
    if (!entry) return 0;
    const uint64_t limit = Limit(sample, testhost::RarEntrySize(entry));
    uint64_t offset = 0;
    while (offset < limit) {
        uint64_t want = limit - offset < kPiece ? limit - offset : kPiece;
        uint64_t done = 0;
        testhost::RarRead(entry, offset, buffer->data(), want, &done);
        if (done == 0 || done > want) break;
        Fold(hash, buffer->data(), done);
        if (content) content->insert(content->end(), buffer->data(), buffer->data() + done);
        offset += done;
    }
    testhost::RawCall<uint32_t>(entry, testhost::SLOT_RELEASE);
    return offset == limit ? offset : 0;
}

// Decodes the sample's first member once, untimed, for its content hash
// (handed to `hashed`), then times the decode; a fixture that is missing or
// a member that does not decode skips the benchmark.
template <typename Decode, typename Hashed>
void Measure(benchmark::State& state, const Sample& sample, Decode decode, Hashed hashed,
             const Bytes* archive) {
    if (!archive) {
        state.SkipWithError("fixture not found");
        return;
    }
    Bytes buffer(kPiece);
    uint64_t hash = 0xcbf29ce484222325ull;
    if (decode(*archive, sample, &buffer, &hash) == 0) {
        state.SkipWithError("member not decoded");
        return;
    }
    hashed(hash);
    uint64_t total = 0;
    for (auto _ : state) {
        uint64_t got = decode(*archive, sample, &buffer, nullptr);
        if (got == 0) {
            state.SkipWithError("member not decoded");
            return;
        }
        total += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

// The host class 42 runs in, made on first use.
void NeedHost() { static BenchHost host; }

void Class42(benchmark::State& state, const Sample& sample) {
    NeedHost();
    Measure(
        state, sample, [](const Bytes& archive, const Sample& s, Bytes* buffer,
                          uint64_t* hash) { return DecodeClass42(archive, s, buffer, hash); },
        [&](uint64_t hash) { Class42Hashes()[sample.file] = hash; }, Archive(sample));
}

#ifdef SCANCORE_HAVE_LIBARCHIVE
// Reads the first entry of an archive in one of libarchive's formats.
template <int (*Support)(struct archive*)>
uint64_t DecodeLibarchive(const Bytes& archive, const Sample& sample, Bytes* buffer, uint64_t* hash = nullptr) {
    struct archive* a = archive_read_new();
    Support(a);
    uint64_t offset = 0;
    struct archive_entry* entry = nullptr;
    if (archive_read_open_memory(a, archive.data(), archive.size()) == ARCHIVE_OK &&
        archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const uint64_t limit = Limit(sample, static_cast<uint64_t>(archive_entry_size(entry)));
        while (offset < limit) {
            size_t want = static_cast<size_t>(limit - offset < kPiece ? limit - offset : kPiece);
            la_ssize_t done = archive_read_data(a, buffer->data(), want);
            if (done <= 0) break;
            Fold(hash, buffer->data(), static_cast<uint64_t>(done));
            offset += static_cast<uint64_t>(done);
        }
        if (offset != limit) offset = 0;
    }
    archive_read_free(a);
    return offset;
}

// 7zz shrinks the PPMd model size it is given to fit a small input (a 20 KB
// text gets 512 KB), which would spare the peer the model memory class 42
// allocates and touches for the member's stated size. The archive is made
// with its header uncompressed and the coder's model size set back to
// `megabytes` here, the header CRCs made again; false when it is not found.
bool StatePpmModelSize(Bytes* archive, unsigned megabytes) {
    Bytes& a = *archive;
    if (a.size() < 32) return false;
    uint64_t offset = 0, size = 0;
    for (int i = 7; i >= 0; --i) {
        offset = (offset << 8) | a[12 + i];
        size = (size << 8) | a[20 + i];
    }
    if (offset > a.size() - 32 || size > a.size() - 32 - offset) return false;
    uint8_t* header = a.data() + 32 + offset;
    // The PPMd coder's id (03 04 01), its 5 property bytes: order, size.
    const uint8_t id[] = {3, 4, 1, 5};
    uint8_t* end = header + size;
    uint8_t* found = std::search(header, end, id, id + sizeof(id));
    if (end - found < 9) return false;
    const uint32_t bytes = static_cast<uint32_t>(megabytes) << 20;
    for (int i = 0; i < 4; ++i) found[5 + i] = static_cast<uint8_t>(bytes >> (8 * i));
    const auto put32 = [&](size_t at, uLong value) {
        for (int i = 0; i < 4; ++i) a[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(28, crc32(0, header, static_cast<uInt>(size)));
    put32(8, crc32(0, a.data() + 12, 20));
    return true;
}

// A 7z archive of the sample's first member as class 42 decodes it, made once
// by 7zz with PPMd at the member's own order and model size; null when the
// member does not decode or 7zz fails.
const Bytes* SevenZipOfText(const Sample& sample) {
    static std::map<std::string, Bytes> made;
    auto found = made.find(sample.file);
    if (found != made.end()) return &found->second;
    const Bytes* archive = Archive(sample);
    if (!archive) return nullptr;
    Bytes buffer(kPiece);
    Bytes text;
    NeedHost();
    if (DecodeClass42(*archive, sample, &buffer, nullptr, &text) == 0) return nullptr;
    std::string dir = testhost::TempPath("rar29_bench.XXXXXX");
    if (!mkdtemp(&dir[0])) return nullptr;
    const std::string member = std::string(dir) + "/member";
    const std::string packed = std::string(dir) + "/member.7z";
    Bytes result;
    FILE* out = std::fopen(member.c_str(), "wb");
    if (out) {
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (std::fclose(out) == 0 && written) {
            const std::string command = "7zz a -t7z -bd -mhc=off -m0=PPMd:o=" + std::to_string(sample.ppmOrder) +
                                        ":mem=" + std::to_string(sample.ppmMB) + "m '" + packed + "' '" + member +
                                        "' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0 && testhost::ReadWholeFile(packed, &result) &&
                !StatePpmModelSize(&result, sample.ppmMB))
                result.clear();
        }
    }
    unlink(packed.c_str());
    unlink(member.c_str());
    rmdir(dir.c_str());
    if (result.empty()) return nullptr;
    return &made.emplace(sample.file, std::move(result)).first->second;
}
#endif

void Libarchive(benchmark::State& state, const Sample& sample) {
    // The heap as class 42 finds it, whichever rows the filter leaves.
    NeedHost();
#ifdef SCANCORE_HAVE_LIBARCHIVE
    // The PPM text's peer reads the 7z archive of it; the rest read the RAR.
    const bool ppm = sample.ppmOrder != 0;
    auto decode = ppm ? DecodeLibarchive<archive_read_support_format_7zip>
                      : DecodeLibarchive<archive_read_support_format_rar>;
    Measure(
        state, sample, decode,
        [&](uint64_t hash) {
            auto ours = Class42Hashes().find(sample.file);
            // Still timed, but flagged: the peer's figure is then for wrong output.
            if (ours != Class42Hashes().end() && ours->second != hash) state.SetLabel("content differs from class 42's");
        },
        ppm ? SevenZipOfText(sample) : Archive(sample));
#else
    (void)sample;
    state.SkipWithError("libarchive not built in");
#endif
}

void Lz_Class42(benchmark::State& state) { Class42(state, kLz); }
void Lz_Libarchive(benchmark::State& state) { Libarchive(state, kLz); }
void PpmThenLz32MB_Class42(benchmark::State& state) { Class42(state, kPpmThenLz); }
void PpmThenLz32MB_Libarchive(benchmark::State& state) { Libarchive(state, kPpmThenLz); }
void PpmText_Class42(benchmark::State& state) { Class42(state, kPpmText); }
void PpmText_Libarchive7z(benchmark::State& state) { Libarchive(state, kPpmText); }
void Filters_Class42(benchmark::State& state) { Class42(state, kFilters); }
void Filters_Libarchive(benchmark::State& state) { Libarchive(state, kFilters); }

// The console report, then class 42's rate over libarchive's for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
    // The median of repetitions where there are some, else the single run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (median || !m_fromMedian[name]) m_rates[name] = rate->second.value;
            if (median) m_fromMedian[name] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* pair : {"Lz", "PpmThenLz32MB", "PpmText", "Filters"}) {
            auto ours = m_rates.find(std::string(pair) + "_Class42");
            auto peer = m_rates.find(std::string(pair) + "_Libarchive");
            if (peer == m_rates.end()) peer = m_rates.find(std::string(pair) + "_Libarchive7z");
            if (ours == m_rates.end() || peer == m_rates.end() || peer->second <= 0) continue;
            std::printf("%-14s class 42 %8.1f MB/s, libarchive %8.1f MB/s, ratio %.2f\n", pair, ours->second / 1e6,
                        peer->second / 1e6, ours->second / peer->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
    std::map<std::string, bool> m_fromMedian;
};

}  // namespace

BENCHMARK(Lz_Class42)->Unit(benchmark::kMillisecond);
BENCHMARK(Lz_Libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(PpmThenLz32MB_Class42)->Unit(benchmark::kMillisecond);
BENCHMARK(PpmThenLz32MB_Libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(PpmText_Class42)->Unit(benchmark::kMicrosecond);
BENCHMARK(PpmText_Libarchive7z)->Unit(benchmark::kMicrosecond);
BENCHMARK(Filters_Class42)->Unit(benchmark::kMillisecond);
BENCHMARK(Filters_Libarchive)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
