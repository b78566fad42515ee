// The RSA codec over hostile key blobs and input: byte 0 picks the padding
// mode and the window, two 16-bit little-endian lengths give the modulus and
// exponent blobs that follow, the rest is the input. Whatever OpenSSL makes
// of each piece on its own is what the codec writes.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/ciphers/rsa_codec.h"
#include "fuzz/fuzz_check.h"
#include "host/cache_host.h"
#include "host/decoders/sink_unp.h"

namespace {

// Feeds one key, padding mode and window to the codec and to a plain OpenSSL route, then compares
// the two. The probe runs attach, start and decode in that order, stopping at the first that
// fails, and its success flag and sink contents are the result under test. The expected side
// rebuilds the key from the same blobs and decrypts window by window. The comparison goes in
// stages: blob framing first, then key acceptance, then the bytes written.
class ProbeCodec : public RSACodec {
public:
    bool Body(BaseUnp* input, BaseUnp* output) {
        return AttachStreams(input, output) && StartRun() && DecodeBody();
    }
};

// The codec's output by a separate route: every piece decrypted on its own.
bool Expected(const uint8_t* modulus, u32 modulusSize, const uint8_t* exponent, u32 exponentSize,
              const uint8_t* input, size_t size, u32 window, std::vector<uint8_t>* out) {
    BIGNUM* n = BN_mpi2bn(modulus, static_cast<int>(modulusSize), nullptr);
    BIGNUM* e = BN_mpi2bn(exponent, static_cast<int>(exponentSize), nullptr);
    RSA* rsa = RSA_new();
    // RSA_set0_key takes over both numbers only when it succeeds, so this failure path frees them
    // itself. After success RSA_free releases them with the key.
    if (!n || !e || !rsa || BN_is_negative(n) || BN_is_negative(e) || BN_num_bits(e) > BN_num_bits(n) ||
        RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return false;
    }
    int room = RSA_size(rsa);
    // A window smaller than the modulus decrypts nothing but still counts as a usable key: a
    // 256-byte modulus with a 128-byte window returns true with no output.
    if (room > 0 && static_cast<u32>(room) <= window) {
        std::vector<uint8_t> piece(window);
        for (size_t at = 0; at < size; at += window) {
            // The last piece may be short: 300 bytes with a window of 128 give 128, 128 and 44.
            size_t length = size - at < window ? size - at : window;
            int result = RSA_public_decrypt(static_cast<int>(length), input + at, piece.data(), rsa, RSA_PKCS1_PADDING);
            // A piece that fails adds nothing and the loop goes on with the next one.
            if (result > 0) out->insert(out->end(), piece.begin(), piece.begin() + result);
        }
    }
    RSA_free(rsa);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testhost::CacheHost* host = new testhost::CacheHost();
    (void)host;
    if (size < 5 || size > 8192) return 0;
    static const u32 kWindows[4] = {64, 128, 256, PEUnpacker::kDefaultWindowSize};
    // For data[0] = 0x53, bit 4 is set, so padding is 3, and bits 5 and 6 give index 2, a window
    // of 256.
    u32 padding = (data[0] & 0x10) ? (data[0] & 7) : RSACodec::kPkcs1Padding;
    u32 window = kWindows[(data[0] >> 5) & 3];
    u32 modulusSize = data[1] | (data[2] << 8);
    u32 exponentSize = data[3] | (data[4] << 8);
    size_t at = 5;
    if (modulusSize > size - at) modulusSize = static_cast<u32>(size - at);
    const uint8_t* modulus = data + at;
    at += modulusSize;
    if (exponentSize > size - at) exponentSize = static_cast<u32>(size - at);
    const uint8_t* exponent = data + at;
    at += exponentSize;
    std::vector<uint8_t> input(data + at, data + size);
    u32 inputSize = static_cast<u32>(input.size());
    // The spare byte keeps data() non-null for empty input; inputSize was taken before it, so it
    // is never decoded.
    input.push_back(0);

    ProbeCodec codec;
    codec.SetWindowSize(window);
    codec.SetParameter(1, padding);
    if (modulusSize) codec.SetBlob(0, modulusSize, modulus);
    if (exponentSize) codec.SetBlob(1, exponentSize, exponent);
    BufUnp in(input.data(), inputSize);
    SinkUnp sink;
    bool ok = codec.Body(&in, &sink);

    // A key that is not a well-formed public key fails the run.
    bool wellFormed = modulusSize >= 4 && exponentSize >= 4 &&
                      static_cast<u32>((modulus[0] << 24) | (modulus[1] << 16) | (modulus[2] << 8) | modulus[3]) ==
                          modulusSize - 4 &&
                      static_cast<u32>((exponent[0] << 24) | (exponent[1] << 16) | (exponent[2] << 8) |
                                       exponent[3]) == exponentSize - 4;
    // Each blob must open with a big-endian count of exactly the bytes after it: a 132-byte blob
    // starts 00 00 00 80.
    if (!wellFormed) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(sink.out.empty());
        return 0;
    }
    std::vector<uint8_t> expected;
    bool keyed = Expected(modulus, modulusSize, exponent, exponentSize, input.data(), inputSize, window, &expected);
    // Success depends on the key alone, so pieces that fail to decrypt must not fail the run.
    FUZZ_CHECK(ok == keyed);
    if (!keyed) return 0;
    if (padding != RSACodec::kPkcs1Padding) {
        FUZZ_CHECK(sink.out.empty());
    } else {
        FUZZ_CHECK(sink.out == expected);
    }
    FUZZ_CHECK(sink.out.size() <= inputSize);
    return 0;
}
