// Digest throughput against OpenSSL's EVP digests in the same process, and the
// DAT cipher's CBC decryption throughput against OpenSSL's Blowfish CBC
// decryption (the same Feistel shape and table work) over the same pieces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <vector>

#include "codecs/digests/md5.h"
#include "codecs/digests/sha1.h"
#include "codecs/digests/sha256.h"
#include "codecs/digests/sha512.h"
#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"

namespace {

// Measures how fast one shared 1 MB buffer is hashed or decrypted, by the engine's own code and by
// OpenSSL. The digest benchmarks hash the whole buffer once per iteration; the two cipher
// benchmarks walk it in pieces of kDatPieceSize under the same 20-byte key. Each reports
// iterations times kLength as bytes processed, so the throughput figures compare directly.
const size_t kLength = 1 << 20;

const std::vector<u8>& Input() {
    static std::vector<u8> data = [] {
        std::vector<u8> d(kLength);
        // The product is taken first, then the shift, so each byte is bits 13 to 20 of it, the
        // same for a 32-bit or 64-bit size_t; i = 1 gives 187.
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<u8>(i * 2654435761u >> 13);
        return d;
    }();
    return data;
}

template <class T, size_t N>
void ObjectDigest(benchmark::State& state) {
    const std::vector<u8>& data = Input();
    for (auto _ : state) {
        // A new object per iteration keeps earlier input out of the digest, and puts construction
        // and finishing inside the timing.
        T object;
        object.Update(data.data(), static_cast<u32>(data.size()));
        benchmark::DoNotOptimize(object.GetDigest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void Sha1Context(benchmark::State& state) {
    const std::vector<u8>& data = Input();
    u8 out[20];
    for (auto _ : state) {
        SHA1 context;
        context.Update(data.data(), static_cast<u32>(data.size()));
        context.Final(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void OpenSsl(benchmark::State& state, const char* name) {
    const std::vector<u8>& data = Input();
    // Fetched once before the loop, so the lookup of the algorithm by name is not timed.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    u8 out[64];
    unsigned length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void DatCipherCbcDecrypt(benchmark::State& state) {
    // A copy, because the pieces are deciphered in place and Input() is shared; later iterations
    // work on the output of earlier ones.
    std::vector<u8> data = Input();
    u8 key[20];
    for (int i = 0; i < 20; ++i) key[i] = static_cast<u8>(i * 7);
    CDATBlowfish cipher;
    DatKeyCipher(&cipher, key);
    for (auto _ : state) {
        // Each call is given a full piece, so kLength has to be a multiple of kDatPieceSize.
        for (size_t offset = 0; offset < data.size(); offset += kDatPieceSize)
            DatDecipherPiece(&cipher, data.data() + offset, kDatPieceSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void BlowfishCbcDecrypt(benchmark::State& state) {
    const std::vector<u8>& data = Input();
    std::vector<u8> piece(kDatPieceSize);
    u8 key[20];
    for (int i = 0; i < 20; ++i) key[i] = static_cast<u8>(i * 7);
    BF_KEY schedule;
    BF_set_key(&schedule, 20, key);
    for (auto _ : state) {
        for (size_t offset = 0; offset < data.size(); offset += kDatPieceSize) {
            // BF_cbc_encrypt writes the chaining block back into iv, so it is set afresh for each
            // piece; otherwise one piece's chain would run on into the next.
            u8 iv[8] = {0};
            BF_cbc_encrypt(data.data() + offset, piece.data(), kDatPieceSize, &schedule, iv, BF_DECRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

}  // namespace

BENCHMARK(ObjectDigest<CMD5, 16>)->Name("MD5/scancore");
BENCHMARK_CAPTURE(OpenSsl, md5, "MD5")->Name("MD5/openssl");
BENCHMARK(Sha1Context)->Name("SHA1/scancore");
BENCHMARK_CAPTURE(OpenSsl, sha1, "SHA1")->Name("SHA1/openssl");
BENCHMARK(ObjectDigest<SHA256, 32>)->Name("SHA256/scancore");
BENCHMARK_CAPTURE(OpenSsl, sha256, "SHA256")->Name("SHA256/openssl");
BENCHMARK(ObjectDigest<SHA512, 64>)->Name("SHA512/scancore");
BENCHMARK_CAPTURE(OpenSsl, sha512, "SHA512")->Name("SHA512/openssl");
BENCHMARK(DatCipherCbcDecrypt)->Name("DATCipher/cbc_decrypt");
BENCHMARK(BlowfishCbcDecrypt)->Name("DATCipher/openssl_blowfish_cbc_decrypt");

BENCHMARK_MAIN();
