// Digests: published vectors, random splits against OpenSSL's EVP digests in
// the same process, and the object rules (empty updates, finalisation, reuse).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "codecs/digests/md4.h"
#include "codecs/digests/md5.h"
#include "codecs/digests/sha1.h"
#include "codecs/digests/sha256.h"
#include "codecs/digests/sha512.h"
#include "codecs/digests/tiger.h"

namespace digest_test {

namespace {

using Bytes = std::vector<u8>;

// Writes the high nibble first, in lower case like the expected strings: 0x5A gives "5a".
std::string Hex(const u8* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// One algorithm seen through a common shape: digest of a message given as
// pieces.
struct Algorithm {
    const char* name;
    // Tests that compare with OpenSSL skip an entry whose name is null, so Tiger rests on the
    // published vectors and on agreement between its own splits.
    const char* evpName;  // null: OpenSSL has none
    size_t digestSize;
    std::function<Bytes(const std::vector<std::pair<const u8*, u32>>&)> digest;
};

// For classes that hand out a pointer to their digest. The bytes are copied while the object is
// still alive, because it is destroyed on return. N must match the class's digest length, as
// nothing here checks it.
template <class T, size_t N>
Bytes ObjectDigest(const std::vector<std::pair<const u8*, u32>>& pieces) {
    T object;
    for (const auto& piece : pieces) object.Update(piece.first, piece.second);
    const u8* digest = object.GetDigest();
    return Bytes(digest, digest + N);
}

// For classes whose Final writes into the caller's buffer. N sizes that buffer, so it must not be
// smaller than what Final writes.
template <class T, size_t N>
Bytes ContextDigest(const std::vector<std::pair<const u8*, u32>>& pieces) {
    T context;
    for (const auto& piece : pieces) context.Update(piece.first, piece.second);
    Bytes out(N);
    context.Final(out.data());
    return out;
}

// Built once and kept for the life of the process, so the references that Find returns stay valid.
const std::vector<Algorithm>& Algorithms() {
    static const std::vector<Algorithm> algorithms = {
        {"MD5", "MD5", 16, ObjectDigest<CMD5, 16>},
        {"SHA1", "SHA1", 20, ContextDigest<SHA1, 20>},
        {"SHA256", "SHA256", 32, ObjectDigest<SHA256, 32>},
        {"SHA512", "SHA512", 64, ObjectDigest<SHA512, 64>},
        {"MD4", "MD4", 16, ContextDigest<MD4, 16>},
        {"Tiger", nullptr, 24, ContextDigest<Tiger, 24>},
    };
    return algorithms;
}

// An unknown name ends the whole test program, so a misspelt entry in the vector table can't pass
// unnoticed.
const Algorithm& Find(const std::string& name) {
    for (const Algorithm& algorithm : Algorithms())
        if (name == algorithm.name) return algorithm;
    abort();
}

// Repeats a message by listing the same pointer again rather than building a longer string.
// "1234567890" with repeat 8 is an 80-byte message in eight updates, and "a" with repeat 1000000
// is a million one-byte updates. The pieces point into message, which outlives the digest call.
std::string DigestHex(const std::string& name, const std::string& message, u32 repeat = 1) {
    std::vector<std::pair<const u8*, u32>> pieces;
    for (u32 i = 0; i < repeat; ++i)
        pieces.emplace_back(reinterpret_cast<const u8*>(message.data()), static_cast<u32>(message.size()));
    const Bytes digest = Find(name).digest(pieces);
    return Hex(digest.data(), digest.size());
}

struct PublishedVector {
    const char* algorithm;
    const char* message;
    // How often the message is fed in; the digest covers all the repeats joined together.
    u32 repeat;
    const char* digest;
};

// RFC 1321, RFC 1320, FIPS 180 examples and the Tiger authors' vectors.
const PublishedVector kPublished[] = {
    {"MD5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {"MD4", "", 1, "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"MD4", "a", 1, "bde52cb31de33e46245e05fbdbd6fb24"},
    {"MD4", "abc", 1, "a448017aaf21d8525fc10ae87aa6729d"},
    {"MD4", "message digest", 1, "d9130a8164549fe818874806e1c7014b"},
    {"MD4", "abcdefghijklmnopqrstuvwxyz", 1, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"MD4", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "043f8582f241db351ce627e153e7f0e4"},
    {"MD4", "1234567890", 8, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"SHA1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA512", "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
     "nopqrstu",
     1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"SHA512", "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
    {"Tiger", "", 1, "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
    {"Tiger", "abc", 1, "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
    {"Tiger", "Tiger", 1, "dd00230799f5009fec6debc838bb6a27df2b9d6f110c7937"},
    {"Tiger", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-", 1,
     "f71c8583902afb879edfe610f82c0d4786a3a534504486b5"},
};

TEST(DigestTest, PublishedVectors) {
    for (const PublishedVector& v : kPublished)
        EXPECT_EQ(DigestHex(v.algorithm, v.message, v.repeat), v.digest) << v.algorithm << " " << v.message;
}

// OpenSSL's digest of one message, or empty when the digest is unavailable.
Bytes EvpDigest(const char* name, const Bytes& message) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) return Bytes();
    // The size comes from OpenSSL and not from the algorithm table, so the tests can check the
    // table's digestSize against it.
    Bytes out(EVP_MD_get_size(md));
    unsigned length = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &length, md, nullptr);
    EVP_MD_free(md);
    return out;
}

// Must run before the first EvpDigest call that needs MD4, which is in the legacy provider.
// Loading that one explicitly turns off OpenSSL's automatic loading of the default provider, so
// the default is loaded by name as well. The statics make later calls return the first result.
bool LegacyProviderLoaded() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    return legacy != nullptr && deflt != nullptr;
}

// Both the processor's SHA and SSSE3 routines (where present) and the portable ones.
class DigestPathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { CpuUseExtensions(GetParam()); }
    // Turns the extensions back on, so that tests running after the portable case don't inherit
    // its setting.
    void TearDown() override { CpuUseExtensions(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, DigestPathTest, ::testing::Values(true, false));

TEST_P(DigestPathTest, RandomSplitsMatchOpenSsl) {
    ASSERT_TRUE(LegacyProviderLoaded()) << "OpenSSL's legacy provider (MD4) could not be loaded";
    // A fixed seed gives the same messages and splits on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (const Algorithm& algorithm : Algorithms()) {
        if (algorithm.evpName == nullptr) continue;
        for (int round = 0; round < 150; ++round) {
            // The first 100 rounds use 0 to 599 bytes, which lands often on the padding edges; the
            // last 50 go up to 8999 bytes, for long runs of blocks.
            const size_t length = random() % (round < 100 ? 600 : 9000);
            // The three spare bytes leave room for the largest skew: data + length then ends
            // exactly at the end of message.
            Bytes message(length + 3);
            for (u8& byte : message) byte = static_cast<u8>(random());
            // Start at a random misalignment so the block routines see unaligned data.
            const u32 skew = random() % 4;
            const u8* data = message.data() + skew;
            std::vector<std::pair<const u8*, u32>> pieces;
            size_t offset = 0;
            while (offset < length) {
                // A draw of 0 adds an empty piece and leaves offset where it is, so empty updates
                // between real ones are covered too; the loop ends once non-zero draws use up the
                // length. Pieces of up to 199 bytes can span several 64-byte blocks, or more than
                // one 128-byte block of SHA-512. A message of length 0 gets no pieces at all.
                const size_t piece = std::min<size_t>(length - offset, random() % 200);
                pieces.emplace_back(data + offset, static_cast<u32>(piece));
                offset += piece;
            }
            const Bytes expected = EvpDigest(algorithm.evpName, Bytes(data, data + length));
            // EvpDigest returns an empty vector on failure, so this separates a missing OpenSSL
            // digest from a wrong one.
            ASSERT_EQ(expected.size(), algorithm.digestSize) << algorithm.name;
            ASSERT_EQ(algorithm.digest(pieces), expected) << algorithm.name << " length " << length;
        }
    }
}

// Pieces of 1, 63, 64 and 65 bytes, and messages around every padding
// boundary (MD5: 55 bytes pad in one block, 56 need a second).
TEST_P(DigestPathTest, PieceSizesAndPaddingBoundaries) {
    ASSERT_TRUE(LegacyProviderLoaded());
    Bytes message(1000);
    // The values step by 31, which is odd, so they run through all 256 byte values before
    // repeating. Neighbouring blocks therefore differ, and a block that is skipped, repeated or
    // swapped with its neighbour changes the input being hashed.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 31 + 7);
    for (const Algorithm& algorithm : Algorithms()) {
        // The digest of the message in a single update is the yardstick for the splits. It needs
        // no OpenSSL, so Tiger is checked here as well.
        const Bytes whole = algorithm.digest({{message.data(), static_cast<u32>(message.size())}});
        for (u32 step : {1u, 63u, 64u, 65u}) {
            std::vector<std::pair<const u8*, u32>> pieces;
            // The last piece is cut to what remains: with step 63, fifteen full pieces cover 945
            // bytes and the sixteenth holds 55.
            for (u32 offset = 0; offset < message.size(); offset += step)
                pieces.emplace_back(message.data() + offset, std::min<u32>(step, message.size() - offset));
            EXPECT_EQ(algorithm.digest(pieces), whole) << algorithm.name << " step " << step;
        }
        if (algorithm.evpName == nullptr) continue;
        // 119 and 120 repeat the 55 and 56 byte edge one 64-byte block later. SHA-512 has 128-byte
        // blocks and a 16-byte length field, so its edge lies between 111 and 112: 111 + 1 + 16 =
        // 128 still fits in one block. The values around 64 and 128 test full blocks with nothing,
        // or one byte, left over.
        for (u32 length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 111u, 112u, 119u, 120u, 127u, 128u, 129u}) {
            const Bytes part(message.begin(), message.begin() + length);
            EXPECT_EQ(algorithm.digest({{part.data(), length}}), EvpDigest(algorithm.evpName, part))
                << algorithm.name << " length " << length;
        }
    }
}

TEST(DigestTest, Md5ObjectRules) {
    const u8 data[] = "The quick brown fox jumps over the lazy dog";
    // Leaves out the literal's terminating zero, giving 43 bytes.
    const u32 length = sizeof(data) - 1;
    CMD5 md5;
    md5.Update(data, 0);  // nothing
    md5.Update(data, length);
    const u8* first = md5.GetDigest();
    const std::string expected = "9e107d9d372bb6826bd81d3542a419d6";
    EXPECT_EQ(Hex(first, 16), expected);
    md5.Update(data, length);  // ignored once final
    // Compares addresses, not contents: a second call must return the same buffer. The next line
    // checks the bytes, which an equal pointer alone would not prove unchanged.
    EXPECT_EQ(md5.GetDigest(), first);
    EXPECT_EQ(Hex(md5.GetDigest(), 16), expected);
    u8 copy[16];
    md5.CopyDigest(copy);
    EXPECT_EQ(Hex(copy, 16), expected);
    // Init is what reopens a finished object; without it the update below would be ignored like
    // the one above.
    md5.Init();
    md5.Update(data, length);
    EXPECT_EQ(Hex(md5.GetDigest(), 16), expected);
    // The constructor takes the first data, and GetDigest still has to finish the digest.
    CMD5 once(data, length);
    EXPECT_EQ(Hex(once.GetDigest(), 16), expected);
}

TEST(DigestTest, ShaObjectsIgnoreUpdatesAfterFinal) {
    const u8 abc[] = {'a', 'b', 'c'};
    SHA256 sha256(abc, 3);
    // No digest has been asked for yet, so this tests an empty update on an open object, not the
    // rule about finished ones.
    sha256.Update(abc, 0);
    const std::string digest256 = Hex(sha256.GetDigest(), 32);
    sha256.Update(abc, 3);
    EXPECT_EQ(Hex(sha256.GetDigest(), 32), digest256);
    // After Init the same three bytes must give the digest that the constructor route gave.
    // PublishedVectors checks the value itself, so only agreement matters here.
    sha256.Init();
    sha256.Update(abc, 3);
    EXPECT_EQ(Hex(sha256.GetDigest(), 32), digest256);

    SHA512 sha512(abc, 3);
    const std::string digest512 = Hex(sha512.GetDigest(), 64);
    sha512.Update(abc, 3);
    u8 copy[64];
    // Reads the result through the copying call after the ignored update, so that both ways of
    // getting the digest are held to the same value.
    sha512.CopyDigest(copy);
    EXPECT_EQ(Hex(copy, 64), digest512);
}

// The contexts answer again from their initial state after Final.
TEST(DigestTest, ContextsRestartAfterFinal) {
    const u8 abc[] = {'a', 'b', 'c'};
    SHA1 sha1;
    MD4 md4;
    Tiger tiger;
    // Shared by the three digests and sized for the longest, Tiger's 24 bytes; each check reads
    // only its own length, so leftover bytes from another digest don't matter.
    u8 out[24];
    // The second pass makes no reset call. If Final left the old state or length behind, its
    // digests would differ from the published "abc" values.
    for (int i = 0; i < 2; ++i) {
        sha1.Update(abc, 3);
        sha1.Final(out);
        EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
        md4.Update(abc, 3);
        md4.Final(out);
        EXPECT_EQ(Hex(out, 16), "a448017aaf21d8525fc10ae87aa6729d");
        tiger.Update(abc, 3);
        tiger.Final(out);
        EXPECT_EQ(Hex(out, 24), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GoogleTest still compiles a test whose name starts with DISABLED_ but skips it by default, so
// the code keeps building under the address sanitizer.
#define LARGE_INPUT_TEST(name) DISABLED_##name
#else
#define LARGE_INPUT_TEST(name) name
#endif

// 512 MiB is 2^32 bits: a 32-bit length would wrap to 0. The expected
// digests come from librhash 1.4.3 over the same zeros (and OpenSSL for MD4).
// Too slow under the sanitizers; the optimised build runs it.
TEST(DigestTest, LARGE_INPUT_TEST(Md4AndTigerKeepLengthsOf512MiB)) {
    // One 1 MiB buffer is fed 512 times, so the message reaches 2^29 bytes while only 1 MiB is
    // held in memory. Each update's size fits easily in u32; it is the running total that is under
    // test.
    const Bytes zeros(1 << 20, 0);
    MD4 md4;
    Tiger tiger;
    for (int i = 0; i < 512; ++i) {
        md4.Update(zeros.data(), static_cast<u32>(zeros.size()));
        tiger.Update(zeros.data(), static_cast<u32>(zeros.size()));
    }
    u8 out[24];
    md4.Final(out);
    EXPECT_EQ(Hex(out, 16), "1ddb4210749e8db79d0240b66f7a2168");
    tiger.Final(out);
    EXPECT_EQ(Hex(out, 24), "5c791cea9cdef867df30f6fee6a2765193feb2de2ee9cb3a");
}

}  // namespace

}  // namespace digest_test
