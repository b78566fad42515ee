// AES-128 in electronic codebook over 1 MiB: the cipher block by block, the
// AES codec between two memory streams, and OpenSSL's EVP (which uses the
// processor's AES instructions where it finds them; set
// OPENSSL_ia32cap=~0x200000200000000 to compare table code with table code).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/ciphers/cipher_codecs.h"
#include "codecs/ciphers/crypt_aes.h"
#include "host/cache_host.h"

namespace {

// Each benchmark fills its own buffer through Data and sets its key before the timed loop, so the
// loop measures cipher work and not setup. Throughput is iterations times kSize, which makes the
// rows comparable. kSize must stay a multiple of 16, because the block loops step by 16 with no
// handling of a partial block.
const u32 kSize = 1u << 20;

// The fixed seed gives the same bytes on each call, so every row starts from identical input.
std::vector<u8> Data() {
    std::mt19937 random(7);
    std::vector<u8> data(kSize);
    for (auto& b : data) b = static_cast<u8>(random());
    return data;
}

const u8 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_CryptAesEncrypt(benchmark::State& state) {
    testhost::CacheHost host;
    std::vector<u8> data = Data();
    CryptAES aes;
    aes.SetKey(16, kKey);
    for (auto _ : state) {
        // Works in place: 65,536 blocks per pass, each pass encrypting the previous pass's output.
        for (u32 at = 0; at < kSize; at += 16) aes.EncryptBlock(&data[at], &data[at]);
        benchmark::DoNotOptimize(data.data());
    }
    // The product is formed in 64 bits, since 4,096 iterations already reach 2^32 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_CryptAesDecrypt(benchmark::State& state) {
    testhost::CacheHost host;
    std::vector<u8> data = Data();
    CryptAES aes;
    aes.SetKey(16, kKey);
    for (auto _ : state) {
        for (u32 at = 0; at < kSize; at += 16) aes.DecryptBlock(&data[at], &data[at]);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_AesCodecDecrypt(benchmark::State& state) {
    testhost::CacheHost host;
    std::vector<u8> data = Data();
    std::vector<u8> out(kSize);
    u8 iv[16] = {};
    AESCodec codec;
    codec.SetBlob(0, 16, kKey);
    codec.SetBlob(1, 16, iv);
    for (auto _ : state) {
        // The streams are rebuilt for each run, so their construction is timed too; data itself is
        // only the source.
        BufUnp in(data.data(), kSize);
        BufUnp target(out.data(), kSize);
        benchmark::DoNotOptimize(codec.Run(&in, &target));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void OpenSsl(benchmark::State& state, bool encrypt) {
    std::vector<u8> data = Data();
    std::vector<u8> out(kSize + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, encrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block until a final call, which this
    // loop never makes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        // One context serves all iterations: ECB carries no chaining, and whole blocks leave
        // nothing buffered.
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), kSize);
        benchmark::DoNotOptimize(n);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_OpenSslEncrypt(benchmark::State& state) { OpenSsl(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { OpenSsl(state, false); }

}  // namespace

BENCHMARK(BM_CryptAesEncrypt);
BENCHMARK(BM_CryptAesDecrypt);
BENCHMARK(BM_AesCodecDecrypt);
BENCHMARK(BM_OpenSslEncrypt);
BENCHMARK(BM_OpenSslDecrypt);
BENCHMARK_MAIN();
