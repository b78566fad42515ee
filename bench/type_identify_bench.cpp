// The file-type identifier (mode 6, test host doubles, no host probe classes)
// over every file of the sample corpus held in memory objects, against
// libmagic's magic_buffer over the same bytes in the same process. Items
// processed are identified objects. The warm row keeps one identifier and
// the objects' page caches across the runs; the cold row gives every object
// a fresh identifier and a fresh object with an empty page cache (the
// objects are made outside the timing, their release is timed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/identify/type_identify.h"
#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"

#ifdef SCANCORE_HAVE_LIBMAGIC
#include <magic.h>
#endif

using namespace testhost;

namespace {

// Runs find and reads its output line by line, one path per line. Depth 2 and below leaves out
// files lying directly in the fixture root, and sort gives the same order on every run. A file
// that cannot be read is skipped. If popen fails the result is empty, which the benchmarks report
// as an error instead of timing nothing.
std::vector<std::vector<u8>> LoadCorpus() {
    std::vector<std::vector<u8>> files;
    FILE* list = popen(("find '" + FixturePath("") + "' -mindepth 2 -type f | sort").c_str(), "r");
    if (!list) return files;
    char line[4096];
    while (fgets(line, sizeof line, list)) {
        std::string path(line);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        std::vector<u8> bytes;
        if (ReadWholeFile(path, &bytes)) files.push_back(std::move(bytes));
    }
    pclose(list);
    return files;
}

// One object is made per file, in the same order, so objects.size() equals files.size(). Members
// initialize in declaration order: host and engine must stay above context, which is built from
// both, and files is filled before the constructor body walks it.
struct Corpus {
    CacheHost host;
    TestEngineContext engine;
    EngineContext* context;
    std::vector<std::vector<u8>> files;
    std::vector<MemoryScanObject*> objects;

    Corpus() : context(engine.SetMemoryManager(&host.memory).Build()), files(LoadCorpus()) {
        for (const std::vector<u8>& bytes : files) objects.push_back(new MemoryScanObject(bytes, "sample"));
    }
};

// The first caller pays for loading the corpus, so each benchmark calls this before its timed
// loop. The corpus is never deleted, and its objects stay valid until the process ends.
Corpus& Shared() {
    static Corpus* corpus = new Corpus();
    return *corpus;
}

void BM_TypeIdentify(benchmark::State& state) {
    Corpus& corpus = Shared();
    if (corpus.objects.empty()) {
        state.SkipWithError("no fixtures");
        return;
    }
    CTypeIdentify* identify = new CTypeIdentify(&corpus.engine.services);
    identify->ComponentAddRef();
    u32 masks = 0;
    for (auto _ : state) {
        for (MemoryScanObject* object : corpus.objects) {
            identify->Identify(object->Itf(), IDENTIFY_CONTENT, corpus.context);
            // The XOR only gives the masks a use that DoNotOptimize can keep alive. It is no
            // checksum: a mask of 5 seen in two runs folds to 5 ^ 5 = 0.
            masks ^= identify->GetFileTypeMask();
        }
    }
    benchmark::DoNotOptimize(masks);
    identify->ComponentRelease();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.objects.size()));
}
BENCHMARK(BM_TypeIdentify)->Unit(benchmark::kMillisecond);

void BM_TypeIdentifyCold(benchmark::State& state) {
    Corpus& corpus = Shared();
    if (corpus.objects.empty()) {
        state.SkipWithError("no fixtures");
        return;
    }
    // Sized once and refilled in every run. After the timed loop its pointers are stale until the
    // next run overwrites them.
    std::vector<MemoryScanObject*> fresh(corpus.files.size(), nullptr);
    u32 masks = 0;
    for (auto _ : state) {
        // The whole batch is built in one pause, so the timer is stopped once per run and not once
        // per object.
        state.PauseTiming();
        for (size_t i = 0; i < corpus.files.size(); ++i) fresh[i] = new MemoryScanObject(corpus.files[i], "sample");
        state.ResumeTiming();
        for (MemoryScanObject* object : fresh) {
            CTypeIdentify* identify = new CTypeIdentify(&corpus.engine.services);
            identify->ComponentAddRef();
            identify->Identify(object->Itf(), IDENTIFY_CONTENT, corpus.context);
            masks ^= identify->GetFileTypeMask();
            identify->ComponentRelease();
            object->Release();
        }
    }
    benchmark::DoNotOptimize(masks);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.objects.size()));
}
BENCHMARK(BM_TypeIdentifyCold)->Unit(benchmark::kMillisecond);

#ifdef SCANCORE_HAVE_LIBMAGIC
void BM_LibMagic(benchmark::State& state) {
    Corpus& corpus = Shared();
    magic_t cookie = magic_open(MAGIC_NONE);
    // A null path makes magic_load use the default database. The cookie is tested first because
    // magic_open can return null, and an opened cookie must still be closed when loading fails.
    if (!cookie || magic_load(cookie, nullptr) != 0 || corpus.files.empty()) {
        state.SkipWithError("libmagic or fixtures unavailable");
        if (cookie) magic_close(cookie);
        return;
    }
    size_t length = 0;
    for (auto _ : state) {
        for (const std::vector<u8>& bytes : corpus.files) {
            const char* kind = magic_buffer(cookie, bytes.data(), bytes.size());
            // Adds the first character's code, not a string length: "data" adds 100. The text
            // belongs to the cookie and lasts only until its next call, so it is read at once.
            if (kind) length += kind[0];
        }
    }
    benchmark::DoNotOptimize(length);
    magic_close(cookie);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.files.size()));
}
BENCHMARK(BM_LibMagic)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
