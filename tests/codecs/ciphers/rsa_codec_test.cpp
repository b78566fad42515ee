// The RSA codec against OpenSSL: keys and PKCS #1 type-1 blocks made by
// OpenSSL's own key generation and signing, the key as MPI blobs.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "codecs/ciphers/rsa_codec.h"
#include "../codec_probe.h"
#include "host/cache_host.h"

namespace rsa_codec_test {

namespace {

using codectest::Bytes;
using codectest::Probe;
using testhost::CacheHost;

struct Key {
    EVP_PKEY* pkey = nullptr;
    Bytes modulus;   // MPI form
    Bytes exponent;  // MPI form
    ~Key() { EVP_PKEY_free(pkey); }
};

Bytes Mpi(const BIGNUM* number) {
    Bytes out(BN_bn2mpi(number, nullptr));
    BN_bn2mpi(number, out.data());
    return out;
}

// A throwaway test key, made with `openssl genrsa 1024` (a generated key
// would cost seconds under emulation).
const char kTestKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALPYUtScTzK6kdyv\n"
    "s3NJNXaR4fUjlrkmrfQ51+nogf1dB9uy2BtlWsc+/PjeTN599wkYqh/QgEkfzR8b\n"
    "ygYaO5QT9utzTGwNLvdFFvb8H6+XHYcPvzwkrVAhyct9vxddXt/PIbnYSzYeiPPM\n"
    "z4TSJuKbfl9K0N2c3kH2SDZEIjIpAgMBAAECgYBlbAZyTmA/jIW7vf5mco/K+URD\n"
    "ebmDWvPY+lHwYKYGG1PWK0rCUGtcWAJT2xHgm4sYPyeZ33ypQFzuQT6yKFMWIfc9\n"
    "utZ31Ew3eHeWRU0V27uJJDTaGveGNfVwWT1Uk5EuyTcqZ7alA0goQVfMJGTWK0Hz\n"
    "Ok+GTlDxBVvtDg25rQJBAN1LGxUHhgTt2SO3DqmypgDDNWcFR28qUl+8IMEk+2SF\n"
    "EPA4UbefJ1PUVGAbwupAdY688hWduesa9c5f6GEq1YcCQQDQDRKGCk8ODTYejhwV\n"
    "zw+/DsO6YBoZnEdtCe5uvEXCzB5iopeFLThKIEIgeYIjaBhIETJip17Omn9cs8p2\n"
    "JqbPAkAZIdWCjucumiCmCL02kp59ya2/9H6HZoQScVg690tBwEcLMSo+s2mRALVQ\n"
    "cPazCf0P5++Keu5JgDdYZ9YJawbzAkEAl8tx4GpVE6OAAPsecqsIihVzqN/FKzpi\n"
    "wqOkWxbyrxXOdZi7hGdh0nOGy7rbwImKbcpeQKxs98CxfCmRZnL88QJAQlPxSQZY\n"
    "t1PjkEE9twZ3ipLkiVpkbUIvoB5z2RBZ5Kld+X/VERFS8KBgK/nrAytdq4/7S6m6\n"
    "6oMruHqIjjSh4A==\n"
    "-----END PRIVATE KEY-----\n";

// The test key, and its public half as MPI blobs.
const Key& TestKey() {
    static Key* key = [] {
        Key* k = new Key();
        BIO* bio = BIO_new_mem_buf(kTestKeyPem, -1);
        k->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        if (k->pkey && EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
            k->modulus = Mpi(n);
            k->exponent = Mpi(e);
        }
        BN_free(n);
        BN_free(e);
        return k;
    }();
    return *key;
}

// A type-1 block of the message (what a signer with PKCS #1 padding makes).
Bytes Sign(const Bytes& message) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TestKey().pkey, nullptr);
    Bytes out(128);
    size_t length = out.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, out.data(), &length, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

class RSACodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TestKey().modulus.empty()) << "OpenSSL made no key";
        first = Bytes{'f', 'i', 'r', 's', 't'};
        second = Bytes(100, 0x42);
        blocks = Sign(first);
        Bytes more = Sign(second);
        ASSERT_EQ(blocks.size(), 128u);
        ASSERT_EQ(more.size(), 128u);
        blocks.insert(blocks.end(), more.begin(), more.end());
    }
    // A codec with the test key whose window holds one block.
    void Keyed(Probe<RSACodec>* codec, u32 padding = RSACodec::kPkcs1Padding) {
        const Key& key = TestKey();
        ASSERT_TRUE(codec->SetBlob(0, static_cast<u32>(key.modulus.size()), key.modulus.data()));
        ASSERT_TRUE(codec->SetBlob(1, static_cast<u32>(key.exponent.size()), key.exponent.data()));
        codec->SetParameter(1, padding);
        codec->SetWindowSize(128);
    }
    CacheHost host;
    Bytes first, second, blocks;
};

TEST_F(RSACodecTest, RecoversEveryBlockAndSkipsBadOnes) {
    Probe<RSACodec> codec;
    Keyed(&codec);
    Bytes out;
    ASSERT_TRUE(codec.Over(blocks, &out));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(out == expected);
    // A corrupted first block is skipped; the second still comes out.
    Bytes corrupted = blocks;
    corrupted[5] ^= 1;
    ASSERT_TRUE(codec.Over(corrupted, &out));
    EXPECT_TRUE(out == second);
    // With the default window the whole input is one piece, longer than the
    // modulus: nothing comes out, the input was consumed.
    Probe<RSACodec> wide;
    Keyed(&wide);
    wide.SetWindowSize(PEUnpacker::kDefaultWindowSize);
    ASSERT_TRUE(wide.Over(blocks, &out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(wide.Over(Bytes(blocks.begin(), blocks.begin() + 128), &out));
    EXPECT_TRUE(out == first);
    // A piece shorter than the modulus decrypts into the window, not past it.
    ASSERT_TRUE(codec.Over(Bytes(blocks.begin() + 1, blocks.begin() + 128), &out));
}

TEST_F(RSACodecTest, OtherPaddingModesWriteNothing) {
    for (u32 mode : {0u, 3u, 4u, 6u}) {
        Probe<RSACodec> codec;
        Keyed(&codec, mode);
        Bytes out;
        EXPECT_TRUE(codec.Over(blocks, &out)) << "mode " << mode << ": the whole input was read";
        EXPECT_TRUE(out.empty()) << "mode " << mode;
    }
}

TEST_F(RSACodecTest, KeyBlobsAreChecked) {
    const Key& key = TestKey();
    Probe<RSACodec> missing;
    missing.SetBlob(0, static_cast<u32>(key.modulus.size()), key.modulus.data());
    EXPECT_FALSE(missing.Over(blocks, nullptr)) << "no exponent";

    Bytes shortMpi = key.modulus;
    shortMpi.pop_back();
    Bytes longLength = key.modulus;
    longLength[0] = 0x80;
    Bytes negative = key.exponent;
    negative[4] |= 0x80;
    Bytes tiny = {0, 0, 0};
    Bytes hugeExponent = key.modulus;
    hugeExponent.push_back(0x01);
    hugeExponent[3] += 1;
    struct Case {
        const char* what;
        const Bytes& modulus;
        const Bytes& exponent;
    } const cases[] = {
        {"modulus shorter than its length", shortMpi, key.exponent},
        {"length far past the blob", longLength, key.exponent},
        {"negative exponent", key.modulus, negative},
        {"blob shorter than a length", key.modulus, tiny},
        {"exponent longer than the modulus", key.modulus, hugeExponent},
    };
    for (const Case& c : cases) {
        Probe<RSACodec> codec;
        codec.SetBlob(0, static_cast<u32>(c.modulus.size()), c.modulus.data());
        codec.SetBlob(1, static_cast<u32>(c.exponent.size()), c.exponent.data());
        codec.SetParameter(1, 1);
        EXPECT_FALSE(codec.Over(blocks, nullptr)) << c.what;
    }
}

}  // namespace

}  // namespace rsa_codec_test
