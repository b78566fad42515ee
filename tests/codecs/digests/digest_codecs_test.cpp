// The digest codecs against OpenSSL's digests and zlib: inputs crossing the
// codec window read from the stream's current position, the empty message,
// the room the output must leave and a refused write.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <random>

#include "codecs/digests/digest_codecs.h"
#include "codecs/digests/tiger.h"
#include "../codec_probe.h"
#include "host/cache_host.h"

namespace digest_codecs_test {

namespace {

using codectest::Bytes;
using codectest::Probe;
using testhost::CacheHost;

// The providers are function-local statics, so they load on the first call and stay loaded. Once a
// program loads any provider itself, OpenSSL stops loading the default one automatically, so both
// are named: "legacy" for MD4, "default" for the others. A digest that can't be fetched comes back
// as an empty vector, which the size assertion in the window test turns into a failure.
Bytes EvpDigest(const char* name, const uint8_t* data, size_t size) {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return Bytes();
    Bytes out(EVP_MD_get_size(md));
    unsigned length = 0;
    EVP_Digest(data, size, out.data(), &length, md, nullptr);
    EVP_MD_free(md);
    return out;
}

// zlib returns a checksum as a number, while the codecs are compared byte by byte, lowest byte
// first: 0x11223344 becomes 44 33 22 11.
Bytes LittleEndian32(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

struct DigestCase {
    const char* name;
    u32 size;
    std::function<bool(Bytes, Bytes*, u32, u32)> run;  // input, out, skip, output limit
    std::function<Bytes(const uint8_t*, size_t)> reference;
};

// Erases the codec type so that all codecs fit in one table. Each call builds a new Probe, so no
// codec state carries over from one run to the next.
template <typename T>
std::function<bool(Bytes, Bytes*, u32, u32)> Runner() {
    return [](Bytes input, Bytes* out, u32 skip, u32 limit) {
        Probe<T> codec;
        return codec.Over(std::move(input), out, skip, limit);
    };
}

// The lambda keeps only the pointer, so the name must outlive it; the string literals in Cases()
// do.
std::function<Bytes(const uint8_t*, size_t)> Evp(const char* name) {
    return [name](const uint8_t* data, size_t size) { return EvpDigest(name, data, size); };
}

std::vector<DigestCase> Cases() {
    return {
        {"MD5", 16, Runner<MD5Codec>(), Evp("MD5")},
        {"MD4", 16, Runner<MD4Codec>(), Evp("MD4")},
        {"SHA1", 20, Runner<SHA1Codec>(), Evp("SHA1")},
        {"SHA256", 32, Runner<SHA256Codec>(), Evp("SHA256")},
        {"SHA512", 64, Runner<SHA512Codec>(), Evp("SHA512")},
        {"Tiger", 24, Runner<TigerCodec>(),
         [](const uint8_t* data, size_t size) {
             // The digest class fed in odd pieces: a check of the codec's
             // own piece cutting, not of Tiger itself.
             Tiger tiger;
             size_t at = 0;
             while (at < size) {
                 // 1000 is not a multiple of Tiger's 64-byte block, so a full piece ends 40 bytes
                 // into a block. For an empty message the loop is skipped and the null data
                 // pointer is never read.
                 size_t n = size - at < 1000 ? size - at : 1000;
                 tiger.Update(data + at, static_cast<u32>(n));
                 at += n;
             }
             Bytes out(24);
             tiger.Final(out.data());
             return out;
         }},
        {"CRC32", 4, Runner<CRC32HashCodec>(),
         [](const uint8_t* data, size_t size) {
             // 0 is the CRC-32 start value and 1 the Adler-32 one. zlib returns them unchanged for
             // a null buffer, so the empty message expects 00 00 00 00 here and 01 00 00 00 for
             // Adler32.
             return LittleEndian32(static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size))));
         }},
        {"Adler32", 4, Runner<Adler32Codec>(),
         [](const uint8_t* data, size_t size) {
             return LittleEndian32(static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(size))));
         }},
    };
}

TEST(DigestCodecs, MatchPeersAcrossTheWindowFromTheStreamPosition) {
    CacheHost host;
    std::mt19937 random(31);
    // After the 100 skipped bytes, window size + 900 bytes remain, still more than one window.
    Bytes data(PEUnpacker::kDefaultWindowSize + 1000);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    for (const DigestCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Bytes expected = c.reference(nullptr, 0);
        // Also stops the test when OpenSSL lacks the digest, since the reference is then empty.
        ASSERT_EQ(expected.size(), c.size);
        Bytes out;
        ASSERT_TRUE(c.run(Bytes(), &out, 0, c.size)) << "empty input";
        EXPECT_EQ(out, expected);
        // Two window pieces, starting 100 bytes into the stream.
        ASSERT_TRUE(c.run(data, &out, 100, 0xFFFFFFFFu));
        // The reference starts at byte 100, so a codec that rewound its input or ignored the
        // position would give another digest.
        EXPECT_EQ(out, c.reference(data.data() + 100, data.size() - 100));
        ASSERT_TRUE(c.run(Bytes(data.begin(), data.begin() + 100), &out, 0, 0xFFFFFFFFu));
        EXPECT_EQ(out, c.reference(data.data(), 100));
    }
}

TEST(DigestCodecs, OutputRoomAndRefusedWrites) {
    CacheHost host;
    Bytes data(70, 0x5A);
    for (const DigestCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // For MD5 the limit is 15 bytes. The run must fail and leave no partial digest behind,
        // while the exact size, 16, must succeed.
        EXPECT_FALSE(c.run(data, &out, 0, c.size - 1)) << "output limit one short of the digest";
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(c.run(data, &out, 0, c.size));
        EXPECT_EQ(out.size(), c.size);
    }
    // A write the output refuses fails the run.
    Probe<SHA256Codec> sha;
    BufUnp in(data.data(), static_cast<u32>(data.size()));
    SinkUnp sink;
    sink.refuse = true;
    EXPECT_FALSE(sha.Body(&in, &sink));
    Probe<MD5Codec> md5;
    BufUnp again(data.data(), static_cast<u32>(data.size()));
    EXPECT_FALSE(md5.Body(&again, &sink));
}

TEST(DigestCodecs, RunAnswersTheOutputPosition) {
    CacheHost host;
    Bytes data = {'a', 'b', 'c'};
    Bytes out(40, 0xEE);
    BufUnp in(data.data(), 3);
    BufUnp target(out.data(), static_cast<u32>(out.size()));
    target.Seek(8);
    SHA1Codec codec;
    // The answer is the position after the digest, 8 + 20 = 28, and not the number of bytes
    // written.
    EXPECT_EQ(codec.Run(&in, &target), 28u);
    EXPECT_EQ(codectest::ToHex(Bytes(out.begin() + 8, out.begin() + 28)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The 0xEE filler on either side shows that exactly bytes 8 to 27 were written.
    EXPECT_EQ(out[7], 0xEE);
    EXPECT_EQ(out[28], 0xEE);
}

}  // namespace

}  // namespace digest_codecs_test
