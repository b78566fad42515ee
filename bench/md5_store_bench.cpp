// The protected MD5 store against plain pwrite/pread of a file in the same
// folder, phase by phase, over one workload: 20-byte records written in
// bucket runs, then every block read whole, then records read at random.
// MD5 alone over the same bytes shows what the digests cost: every block is
// hashed once when written and once for each read that reaches it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/digests/md5.h"
#include "host/objects/store_directory.h"
#include "host/services/test_allocator.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"
#include "host/temp_folder.h"
#include "scanaccess/store/md5_temp_file_manager.h"

namespace {

const u32 kRecord = 20;
const u32 kBucketRecords = 51;  // about a quarter of a block a bucket
const u32 kRecords = 100000;    // about 2 MB
const u32 kBlock = 4096;
const u32 kRandomReads = 20000;

const std::vector<u8>& Content() {
    static std::vector<u8> content = [] {
        std::vector<u8> bytes(static_cast<size_t>(kRecords) * kRecord);
        std::mt19937 rng(15);
        for (u8& b : bytes) b = static_cast<u8>(rng());
        return bytes;
    }();
    return content;
}

// Plain malloc for the engine's allocations, as a host would give it.
class MallocAllocator : public testhost::TestAllocator {
public:
    void* Allocate(u32 size) override { return malloc(size ? size : 1); }
    void Free(void* block) override { free(block); }
};

MallocAllocator g_allocator;
testhost::ScopedAllocator g_scoped(&g_allocator);

// Record-aligned offsets of the random reads.
const std::vector<u64>& RandomOffsets() {
    static std::vector<u64> offsets = [] {
        std::vector<u64> list(kRandomReads);
        std::mt19937 rng(16);
        for (u64& offset : list) offset = static_cast<u64>(rng() % kRecords) * kRecord;
        return list;
    }();
    return offsets;
}

// A private folder named by TMPDIR, where the store makes its file; removed
// with what is left in it at exit.
const std::string& Folder() {
    static testhost::TempDir folder("md5bench");
    static const std::string path = [] {
        std::string made = folder.Path().empty() ? testhost::TempRoot() : folder.Path();
        setenv("TMPDIR", made.c_str(), 1);
        return made;
    }();
    return path;
}

// The writes, bucket by bucket: each bucket a run of records, written one
// record a call, or the whole run in one call.
template <class WriteBytes>
bool WriteBuckets(bool wholeRuns, WriteBytes write) {
    const std::vector<u8>& content = Content();
    for (u32 bucket = 0; bucket * kBucketRecords < kRecords; ++bucket) {
        u32 first = bucket * kBucketRecords;
        u32 end = first + kBucketRecords < kRecords ? first + kBucketRecords : kRecords;
        if (wholeRuns) {
            if (!write(static_cast<u64>(first) * kRecord, content.data() + static_cast<size_t>(first) * kRecord,
                       (end - first) * kRecord))
                return false;
            continue;
        }
        for (u32 r = first; r < end; ++r) {
            if (!write(static_cast<u64>(r) * kRecord, content.data() + static_cast<size_t>(r) * kRecord, kRecord))
                return false;
        }
    }
    return true;
}

struct Store {
    Store() : host(services), manager(new CVMD5TempFileManager()) {
        Folder();
        TCheckedArray<u8> key;
        TCheckedArray<u8> fingerprint;
        const u8 keyBytes[] = "bench-store-key-0123456789abcdef-xyz";
        key.AppendRange(keyBytes, sizeof(keyBytes) - 1);
        built = manager->BuildStorageStack(&database, &services, nullptr, &key, nullptr, &fingerprint);
    }
    ~Store() { delete manager; }
    IScanObject* Object() { return manager->GetStorageObject(); }
    bool Fill(bool wholeRuns = true) {
        IScanObject* object = Object();
        return built && WriteBuckets(wholeRuns, [object](u64 offset, const u8* bytes, u32 count) {
                   u64 done = 0;
                   return object->Write(offset, bytes, count, &done) && done == count;
               }) &&
               manager->FinalizeStorage();
    }

    testhost::TestHostServices services;
    testhost::StoreHost host;
    testhost::TestPopulate database;
    CVMD5TempFileManager* manager;
    bool built = false;
};

struct PlainFile {
    PlainFile() : path(Folder() + "/plain.bin") {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~PlainFile() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    bool Fill(bool wholeRuns = true) {
        int file = fd;
        return fd >= 0 && WriteBuckets(wholeRuns, [file](u64 offset, const u8* bytes, u32 count) {
                   return pwrite64(file, bytes, count, static_cast<off64_t>(offset)) == static_cast<ssize_t>(count);
               });
    }
    std::string path;
    int fd = -1;
};

u64 ContentSize() { return Content().size(); }

// Argument 0: one record a write call; 1: one bucket run a call.
void StoreWrite(benchmark::State& state) {
    for (auto _ : state) {
        Store store;
        if (!store.Fill(state.range(0) != 0)) state.SkipWithError("store fill failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ContentSize()));
}

void FileWrite(benchmark::State& state) {
    for (auto _ : state) {
        PlainFile file;
        if (!file.Fill(state.range(0) != 0)) state.SkipWithError("pwrite failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ContentSize()));
}

void StoreBlockReads(benchmark::State& state) {
    Store store;
    if (!store.Fill()) state.SkipWithError("store fill failed");
    IScanObject* object = store.Object();
    std::vector<u8> block(kBlock);
    for (auto _ : state) {
        for (u64 offset = 0; offset < ContentSize(); offset += kBlock) {
            u64 want = ContentSize() - offset < kBlock ? ContentSize() - offset : kBlock;
            u64 done = 0;
            if (!object->Read(offset, block.data(), want, &done) || done != want) state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ContentSize()));
}

void FileBlockReads(benchmark::State& state) {
    PlainFile file;
    if (!file.Fill()) state.SkipWithError("pwrite failed");
    std::vector<u8> block(kBlock);
    for (auto _ : state) {
        for (u64 offset = 0; offset < ContentSize(); offset += kBlock) {
            if (pread64(file.fd, block.data(), kBlock, static_cast<off64_t>(offset)) < 0)
                state.SkipWithError("pread failed");
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ContentSize()));
}

void StoreRecordReads(benchmark::State& state) {
    Store store;
    if (!store.Fill()) state.SkipWithError("store fill failed");
    IScanObject* object = store.Object();
    u8 record[kRecord];
    for (auto _ : state) {
        for (u64 offset : RandomOffsets()) {
            u64 done = 0;
            if (!object->Read(offset, record, kRecord, &done) || done != kRecord) state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * kRandomReads);
}

void FileRecordReads(benchmark::State& state) {
    PlainFile file;
    if (!file.Fill()) state.SkipWithError("pwrite failed");
    u8 record[kRecord];
    for (auto _ : state) {
        for (u64 offset : RandomOffsets()) {
            if (pread64(file.fd, record, kRecord, static_cast<off64_t>(offset)) != kRecord)
                state.SkipWithError("pread failed");
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * kRandomReads);
}

// MD5 over the content, block by block: the hashing a store does when it is
// written, and again when all of it is read.
void Md5OverContent(benchmark::State& state) {
    const std::vector<u8>& content = Content();
    for (auto _ : state) {
        for (size_t offset = 0; offset < content.size(); offset += kBlock) {
            u32 length = static_cast<u32>(content.size() - offset < kBlock ? content.size() - offset : kBlock);
            CMD5 digest(content.data() + offset, length);
            benchmark::DoNotOptimize(digest.GetDigest());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

// MD5 of one whole block for each random record read: what the store's
// check costs for reads that no cache serves.
void Md5PerRecordRead(benchmark::State& state) {
    const std::vector<u8>& content = Content();
    for (auto _ : state) {
        for (u64 offset : RandomOffsets()) {
            u64 start = offset / kBlock * kBlock;
            u32 length = static_cast<u32>(content.size() - start < kBlock ? content.size() - start : kBlock);
            CMD5 digest(content.data() + start, length);
            benchmark::DoNotOptimize(digest.GetDigest());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRandomReads);
}

}  // namespace

BENCHMARK(StoreWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FileWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreBlockReads)->Unit(benchmark::kMillisecond);
BENCHMARK(FileBlockReads)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreRecordReads)->Unit(benchmark::kMillisecond);
BENCHMARK(FileRecordReads)->Unit(benchmark::kMillisecond);
BENCHMARK(Md5OverContent)->Unit(benchmark::kMillisecond);
BENCHMARK(Md5PerRecordRead)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
