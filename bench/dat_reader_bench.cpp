// Opening a 32 MiB stored DAT file and reading its content view whole,
// against one pass of OpenSSL SHA-1 plus OpenSSL Blowfish CBC decryption over
// the same bytes, both in processor time. The reader deciphers the body once,
// for the content digest, and the view answers from the kept plain body.
// Each side runs on two heaps, its argument: 0 the C library's defaults, 1 a
// heap that keeps freed blocks (see HeapSettings).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/blowfish.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <cstring>
#include <random>
#include <vector>

#include "database/dat/dat_reader.h"
#include "database/dat/dat_writer.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"

namespace {

const u32 kContentSize = 32u << 20;

// A streaming SHA-1 provider.
class StreamingSha1 : public IHostCryptoProvider {
public:
    void Unused0() override {}
    void Unused1() override {}
    void Unused2() override {}
    void Unused3() override {}
    void Unused4() override {}
    void Unused5() override {}
    void Unused6() override {}
    void Unused7() override {}
    bool ImportKey(HostKeyBlob) override { return false; }
    void HashReset() override { SHA1_Init(&m_context); }
    void HashUpdate(const u8* data, u32 length) override { SHA1_Update(&m_context, data, length); }
    const u8* HashFinal() override {
        SHA1_Final(m_digest, &m_context);
        return m_digest;
    }
    bool RecoverDigest(const u8*, u8*) override { return false; }
    bool CheckKey(HostKeyBlob, const u8*) override { return false; }

private:
    SHA_CTX m_context;
    u8 m_digest[20];
};

class VectorOutput : public IDatOutput {
public:
    bool Write(const u8* data, u32 length) override {
        bytes.insert(bytes.end(), data, data + length);
        return true;
    }
    std::vector<u8> bytes;
};

const std::vector<u8>& Content() {
    static std::vector<u8> content = [] {
        std::vector<u8> bytes(kContentSize);
        std::mt19937 random(1);
        for (u8& b : bytes) b = static_cast<u8>(random());
        return bytes;
    }();
    return content;
}

// The heap a benchmark runs on, for its life. Kept: the heap of a scanner
// that has run a while, whose freed blocks stay in the process for the next
// request. With glibc's defaults the reader's kept plain body (32 MiB in
// 64 KiB pieces) is taken from the top of the heap and given back to the
// system (trimmed) when the open's blocks are freed, and each of its 8,192
// pages is faulted in again: a host on the default heap pays that. The
// defaults come back when the benchmark ends; glibc's mapping threshold
// then no longer adapts, so the default-heap rows run first.
class HeapSettings {
public:
    explicit HeapSettings(bool keep) : m_keep(keep) {
        if (!m_keep) return;
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    }
    ~HeapSettings() {
        if (!m_keep) return;
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
    }
    HeapSettings(const HeapSettings&) = delete;
    HeapSettings& operator=(const HeapSettings&) = delete;

private:
    bool m_keep;
};

// The minor page faults of the process so far.
long MinorFaults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Minor page faults per iteration since `before`.
benchmark::Counter FaultsPerIteration(long before) {
    return benchmark::Counter(static_cast<double>(MinorFaults() - before), benchmark::Counter::kAvgIterations);
}

const std::vector<u8>& DatFile() {
    static std::vector<u8> file = [] {
        StreamingSha1 crypto;
        VectorOutput output;
        ErrorRecord error;
        const DatWriteRequest request = {&crypto, Content().data(), kContentSize, kContentSize, 1};
        WriteDatFile(request, &output, &error);
        return output.bytes;
    }();
    return file;
}

void BM_OpenAndReadContentView(benchmark::State& state) {
    HeapSettings heap(state.range(0) != 0);
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    testhost::MemoryScanObject* stream = new testhost::MemoryScanObject(DatFile());
    StreamingSha1 crypto;
    testhost::TestClassRegistry registry;
    std::vector<u8> buffer(1 << 16);
    const long before = MinorFaults();
    for (auto _ : state) {
        CDAT5Translator translator(&crypto, &registry);
        if (!translator.Open(stream->Itf())) state.SkipWithError("open failed");
        IScanObject* view = translator.GetContentView();
        u64 size = 0;
        view->GetSize(&size);
        for (u64 offset = 0; offset < size;) {
            u64 done = 0;
            view->Read(offset, buffer.data(), buffer.size(), &done);
            if (done == 0) break;
            offset += done;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["minflt"] = FaultsPerIteration(before);
    stream->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kContentSize);
}
void BM_OpensslSha1AndBlowfishCbc(benchmark::State& state) {
    HeapSettings heap(state.range(0) != 0);
    const std::vector<u8>& file = DatFile();
    BF_KEY key;
    const u8 raw[20] = {1, 2, 3};
    BF_set_key(&key, 20, raw);
    std::vector<u8> piece(4096);
    const long before = MinorFaults();
    for (auto _ : state) {
        SHA_CTX context;
        SHA1_Init(&context);
        for (size_t offset = 61; offset < file.size(); offset += 4096) {
            const size_t length = std::min<size_t>(4096, file.size() - offset);
            u8 iv[8] = {0};
            BF_cbc_encrypt(file.data() + offset, piece.data(), static_cast<long>(length), &key, iv, BF_DECRYPT);
            SHA1_Update(&context, piece.data(), length);
        }
        u8 digest[20];
        SHA1_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.counters["minflt"] = FaultsPerIteration(before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kContentSize);
}
BENCHMARK(BM_OpenAndReadContentView)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSha1AndBlowfishCbc)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndReadContentView)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSha1AndBlowfishCbc)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
