// The block and stream ciphers and their codecs: published vectors, OpenSSL
// (its legacy provider for Blowfish and RC4) over inputs that cross the codec
// window, and known answers of tests/tools/cipher_model.py for the variants
// no library has (the Twofish variant, the Blowfish mask, other TEA deltas).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>

#include "codecs/ciphers/cipher_codecs.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "codecs/ciphers/crypt_aes.h"
#include "codecs/ciphers/crypt_blowfish.h"
#include "codecs/ciphers/crypt_idea.h"
#include "codecs/ciphers/crypt_tea.h"
#include "codecs/ciphers/crypt_twofish.h"
#include "../codec_probe.h"
#include "cryptopp_peer.h"
#include "host/cache_host.h"
#include "host/raw_call.h"

namespace cipher_codecs_test {

namespace {

using codectest::Bytes;
using codectest::Hex;
using codectest::Probe;
using codectest::ToHex;
using testhost::CacheHost;

// The function-local statics load both providers once, on the first call, and keep them for the
// rest of the process. The default one is asked for by name because OpenSSL stops loading it by
// itself once another provider has been loaded explicitly; without it the AES fetches would fail.
// Either one missing makes the result false.
bool ProvidersLoaded() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    return legacy && deflt;
}

// OpenSSL's transform of data, no padding; empty when the cipher is missing.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    // Failures come back as an empty buffer and not as a test failure, so callers check that the
    // result is not empty before they compare, or a missing cipher would look like a wrong codec.
    if (!ProvidersLoaded()) return Bytes();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) return Bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 64 spare bytes are room beyond the input's size, since EVP may write up to a block more
    // than it was given in one call.
    Bytes out(data.size() + 64);
    int n = 0, tail = 0;
    // The order matters: the first init picks the cipher and direction without a key, the key
    // length is set next, and only then does the second init take the key, with -1 keeping the
    // direction. Keys of unusual size, such as 13 bytes for Blowfish or 256 for RC4, would
    // otherwise be read at the cipher's default length. With padding off the final call fails on a
    // partial block, so block ciphers need whole blocks here.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return Bytes();
    out.resize(n + tail);
    return out;
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failure can be repeated. Each byte is the low 8 bits of one draw.
Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// An input of two window pieces and a partial final block of 12 bytes for
// 16-byte blocks, of 4 for 8-byte blocks.
constexpr u32 kLongInput = PEUnpacker::kDefaultWindowSize + 3 * 16 + 12;

// Cuts off the size % block bytes at the end: 40 bytes with a block of 16 give 32. This is the
// part of an input that the block codecs are expected to process, and the only part the peers can
// be given.
Bytes WholeBlocks(const Bytes& data, size_t block) { return Bytes(data.begin(), data.end() - data.size() % block); }

// ---------------------------------------------------------------- AES

TEST(CryptAES, PublishedVectorsAndRefusals) {
    CacheHost host;
    struct Vector {
        const char* key;
        const char* cipher;
    } const vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    Bytes plain = Hex("00112233445566778899aabbccddeeff");
    for (const Vector& v : vectors) {
        Bytes key = Hex(v.key);
        CryptAES aes;
        ASSERT_TRUE(aes.SetKey(static_cast<u32>(key.size()), key.data()));
        Bytes block(16);
        ASSERT_TRUE(aes.EncryptBlock(plain.data(), block.data()));
        EXPECT_EQ(ToHex(block), v.cipher);
        // Source and destination are the same buffer, so the cipher must not overwrite input it
        // still has to read.
        ASSERT_TRUE(aes.DecryptBlock(block.data(), block.data())) << "in place";
        EXPECT_EQ(block, plain);
        CryptAES bits;
        // The lengths 128, 192 and 256 must build the same schedule as 16, 24 and 32. The two sets
        // do not overlap, so one argument can carry either unit.
        ASSERT_TRUE(bits.SetKey(static_cast<u32>(key.size() * 8), key.data())) << "length in bits";
        ASSERT_TRUE(bits.EncryptBlock(plain.data(), block.data()));
        EXPECT_EQ(ToHex(block), v.cipher);
    }
    Bytes key(32, 1), block(16);
    CryptAES aes;
    EXPECT_FALSE(aes.EncryptBlock(block.data(), block.data())) << "no key yet";
    // From here the order of calls is the test: each refusal is followed by a block call that
    // shows the state it left. The buffer holds 32 bytes, so the length 20 is refused for its
    // value and not for lack of data.
    EXPECT_FALSE(aes.SetKey(20, key.data()));
    EXPECT_FALSE(aes.DecryptBlock(block.data(), block.data()));
    EXPECT_FALSE(aes.SetKey(16, nullptr));
    // Builds the schedule of one direction only, so encryption works from here while decryption
    // still fails.
    EXPECT_TRUE(aes.SetEncryptKey(16, key.data()));
    EXPECT_TRUE(aes.EncryptBlock(block.data(), block.data()));
    EXPECT_FALSE(aes.DecryptBlock(block.data(), block.data())) << "only the encryption schedule";
    EXPECT_FALSE(aes.EncryptBlock(nullptr, block.data()));
    // Encryption worked three calls earlier, so the failure that follows comes from this refused
    // length and not from a missing key.
    EXPECT_FALSE(aes.SetEncryptKey(15, key.data()));
    EXPECT_FALSE(aes.EncryptBlock(block.data(), block.data())) << "a refused key unsets the schedule";
}

// The reference gets only the whole blocks while the codec gets all the data, so equality checks
// both the bytes and the output's length. The input is longer than one window, which also checks
// that no block is lost or repeated where one window ends and the next begins.
TEST(AESCodec, MatchesOpenSslAcrossTheWindow) {
    CacheHost host;
    Bytes data = Random(kLongInput, 1);
    Bytes iv(16, 0);
    for (u32 keySize : {16u, 24u, 32u}) {
        Bytes key = Random(keySize, keySize);
        std::string name = "AES-" + std::to_string(keySize * 8) + "-ECB";
        Bytes whole = WholeBlocks(data, 16);
        for (u32 encrypt : {1u, 0u}) {
            Probe<AESCodec> codec;
            // Blob 0 is the key, blob 1 the vector, and parameter 0 the direction, with 1 for
            // encryption. The vector has to be set although this mode takes nothing from it:
            // without it the run is refused.
            ASSERT_TRUE(codec.SetBlob(0, keySize, key.data()));
            ASSERT_TRUE(codec.SetBlob(1, 16, iv.data()));
            codec.SetParameter(0, encrypt);
            Bytes out;
            ASSERT_TRUE(codec.Over(data, &out));
            Bytes expected = Evp(name.c_str(), key, Bytes(), whole, encrypt != 0);
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(out == expected) << name << " encrypt " << encrypt << ": the partial block stays out";
        }
    }
}

TEST(AESCodec, BlobsRequirementsAndBlocks) {
    CacheHost host;
    Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv(16, 7);
    Probe<AESCodec> codec;
    // The vector must be exactly 16 bytes and there is no blob 2. For the key, a bad length, a
    // zero length and a null pointer are each refused by SetBlob itself, before any run.
    EXPECT_FALSE(codec.SetBlob(1, 15, iv.data()));
    EXPECT_FALSE(codec.SetBlob(2, 16, iv.data()));
    EXPECT_FALSE(codec.SetBlob(0, 20, key.data()));
    EXPECT_FALSE(codec.SetBlob(0, 0, key.data()));
    EXPECT_FALSE(codec.SetBlob(0, 16, nullptr));
    ASSERT_TRUE(codec.SetBlob(0, 16, key.data()));
    // 40 bytes are two blocks of 16 and 8 bytes left over.
    Bytes data = Random(40, 2);
    EXPECT_FALSE(codec.Over(data, nullptr)) << "no vector, though electronic codebook does not use it";
    // Through the host's slot: LoadBlob reads the vector from a stream.
    BufUnp ivStream(iv.data(), 16);
    EXPECT_TRUE(testhost::RawCall<bool>(&codec, CODEC_SLOT_LOAD_BLOB, 1u, 16u, static_cast<BaseUnp*>(&ivStream)));
    Bytes out;
    ASSERT_TRUE(codec.Over(data, &out));
    // Parameter 0 has not been set on this codec yet, so this also pins the default direction,
    // which is decryption.
    EXPECT_TRUE(out == Evp("AES-128-ECB", key, Bytes(), Bytes(data.begin(), data.begin() + 32), false))
        << "two blocks; the last 8 bytes stay out";
    // SP 800-38A F.1.1, encryption, read from 16 bytes into the stream.
    codec.SetParameter(0, 1);
    // The 16 filler bytes lie before the start position given to Over and must not reach the
    // output. If they did, the result would be three blocks long and begin with the wrong one.
    Bytes input = Bytes(16, 0xCC);
    Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    input.insert(input.end(), plain.begin(), plain.end());
    ASSERT_TRUE(codec.Over(input, &out, 16));
    EXPECT_EQ(ToHex(out), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
    // Each block is written by itself: a full output keeps the first block.
    ASSERT_TRUE(!codec.Over(input, &out, 16, 16));
    // The run has failed for lack of room, yet the 16 bytes that fitted stay in the output.
    // Collecting blocks and writing them together at the end would lose them.
    EXPECT_EQ(ToHex(out), "3ad77bb40d7a3660a89ecaf32466ef97");
    // The key and vector are kept between runs; a failed key unsets them.
    EXPECT_FALSE(codec.SetBlob(0, 17, key.data()));
    // The same call found the key and vector in place before the refused length 17, so a refused
    // key must not leave the former one in use.
    EXPECT_FALSE(codec.Over(input, &out, 16));
}

// When the cipher object cannot be had the codec still comes, but every blob
// and run call of it fails; nothing is left behind.
TEST(AESCodec, WithoutItsCipherObject) {
    CacheHost host;
    // Counted after the host is set up, so the comparison at the end measures only what the two
    // codecs allocate and free.
    long live = host.allocator.LiveBlocks();
    Bytes key(16, 1), iv(16, 2), data(32, 3), out(64);
    for (int svkp = 0; svkp < 2; ++svkp) {
        // One allocation is let through, the codec object, and the next one, its cipher object, is
        // refused. The limit is lifted with -1 right after construction, so the failures checked
        // below come from the absent cipher and not from later refusals.
        host.allocator.RefuseAfter(1);
        AESCodecBase* codec = svkp ? static_cast<AESCodecBase*>(CreateSVKPCodec()) : new AESCodec();
        host.allocator.RefuseAfter(-1);
        ASSERT_NE(codec, nullptr);
        EXPECT_FALSE(codec->HasCipher());
        EXPECT_FALSE(codec->SetBlob(0, 16, key.data()));
        EXPECT_FALSE(codec->SetBlob(1, 16, iv.data()));
        BufUnp ivStream(iv.data(), 16);
        EXPECT_FALSE(codec->LoadBlob(1, 16, &ivStream));
        BufUnp in(data.data(), 32);
        BufUnp target(out.data(), 64);
        // Run reports failure as 0. Both streams are valid and large enough, so only the missing
        // cipher can cause it.
        EXPECT_EQ(codec->Run(&in, &target), 0u);
        // The destructor must cope with a codec that has no cipher object.
        delete codec;
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
}

TEST(SVKPCodec, CipherFeedbackAgainstOpenSsl) {
    CacheHost host;
    // SP 800-38A F.3.8, CFB8-AES128 decryption.
    Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    Probe<SVKPCodec> codec;
    ASSERT_TRUE(codec.SetBlob(0, 16, key.data()));
    Bytes out;
    EXPECT_FALSE(codec.Over(Hex("3b79"), &out)) << "no vector";
    ASSERT_TRUE(codec.SetBlob(1, 16, iv.data()));
    // 18 bytes go in and 18 come out: this mode works byte by byte, so there is no partial block
    // to leave out as in AESCodec.
    ASSERT_TRUE(codec.Over(Hex("3b79424c9c0dd436bace9e0ed4586a4f32b9"), &out));
    EXPECT_EQ(ToHex(out), "6bc1bee22e409f96e93d7e117393172aae2d");

    // n bytes in, n out, over two windows, with a 32-byte key.
    Bytes key32 = Random(32, 3);
    // The second window holds 77 bytes. Their first 16 depend on ciphertext from the end of the
    // first window, so the feedback state has to be carried from one piece to the next.
    Bytes data = Random(PEUnpacker::kDefaultWindowSize + 77, 4);
    // Only the key is replaced. The reference uses the original vector, so the run must start from
    // the vector as it was set, and not from the feedback state that the run before ended with.
    ASSERT_TRUE(codec.SetBlob(0, 32, key32.data()));
    ASSERT_TRUE(codec.Over(data, &out));
    Bytes expected = Evp("AES-256-CFB8", key32, iv, data, false);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == expected);
    // A wrong vector garbles only the first 16 bytes.
    Bytes wrong(16, 0x55);
    // Each byte is decrypted from the 16 ciphertext bytes before it. The vector stands in for
    // those missing at the start, and from byte 16 on it has been shifted out completely, so bytes
    // 16 to 99 must again equal the reference.
    ASSERT_TRUE(codec.SetBlob(1, 16, wrong.data()));
    Bytes garbled;
    ASSERT_TRUE(codec.Over(Bytes(data.begin(), data.begin() + 100), &garbled));
    ASSERT_EQ(garbled.size(), 100u);
    EXPECT_NE(Bytes(garbled.begin(), garbled.begin() + 16), Bytes(expected.begin(), expected.begin() + 16));
    EXPECT_TRUE(Bytes(garbled.begin() + 16, garbled.end()) == Bytes(expected.begin() + 16, expected.begin() + 100));
    // Made on its own; a full output fails the run.
    PEUnpacker* made = CreateSVKPCodec();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->SetBlob(0, 16, key.data()) && made->SetBlob(1, 16, iv.data()));
    Bytes window(PEUnpacker::kDefaultWindowSize + 5);
    // The input is longer than a window and the target holds 10 bytes, so writing the first piece
    // already runs out of room.
    BufUnp in(window.data(), static_cast<u32>(window.size()));
    Bytes small(10);
    BufUnp target(small.data(), 10);
    EXPECT_EQ(made->Run(&in, &target), 0u);
    // The caller owns what CreateSVKPCodec returns.
    delete made;
}

// ---------------------------------------------------------------- RC4, Blowfish

TEST(RC4Codec, PublishedVectorAndOpenSsl) {
    CacheHost host;
    Probe<RC4Codec> codec;
    EXPECT_FALSE(codec.Over(Bytes(8), nullptr)) << "no key";
    // RFC 6229, 40-bit key, keystream from offset 0.
    Bytes key = Hex("0102030405");
    ASSERT_TRUE(codec.SetBlob(0, 5, key.data()));
    Bytes out;
    // Encrypting zero bytes gives the keystream itself, which can be compared with the published
    // one directly.
    ASSERT_TRUE(codec.Over(Bytes(16, 0), &out));
    EXPECT_EQ(ToHex(out), "b2396305f03dc027ccc3524a0a1118a8");
    Bytes data = Random(PEUnpacker::kDefaultWindowSize + 3, 5);
    Bytes longKey = Random(300, 6);
    // 256 bytes is the longest key RC4 can use; the buffer is longer, and the reference is cut to
    // the same 256.
    ASSERT_TRUE(codec.SetBlob(0, 256, longKey.data()));
    // Starting at position 2 leaves one byte more than a window. That last byte is right only if
    // the cipher's state goes on from the first piece instead of being set up again.
    ASSERT_TRUE(codec.Over(data, &out, 2)) << "from the stream position, across the window";
    Bytes expected = Evp("RC4", Bytes(longKey.begin(), longKey.begin() + 256), Bytes(),
                         Bytes(data.begin() + 2, data.end()), true);
    ASSERT_FALSE(expected.empty()) << "OpenSSL's legacy provider (RC4) is missing";
    EXPECT_TRUE(out == expected);
}

TEST(BlowfishCodec, UnmaskedMatchesOpenSslAndMaskedTheModel) {
    CacheHost host;
    // The designer's vector.
    CryptBlowfish plain;
    Bytes zero(8, 0);
    ASSERT_TRUE(plain.SetKey(zero.data(), 8, CryptBlowfish::kNoMask));
    Bytes block(8, 0);
    plain.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), "4ef997456198dd78");
    plain.DecryptBlock(block.data());
    EXPECT_EQ(block, zero);

    Bytes data = Random(kLongInput, 7);
    Bytes whole = WholeBlocks(data, 8);
    // 13 bytes is neither a multiple of 4 nor of 8, so the key schedule has to wrap around within
    // a word while it repeats the key.
    Bytes key = Random(13, 8);
    for (u32 encrypt : {1u, 0u}) {
        Probe<BlowfishCodec> codec;
        ASSERT_TRUE(codec.SetBlob(0, 13, key.data()));
        codec.SetParameter(0, encrypt);
        Bytes out;
        ASSERT_TRUE(codec.Over(data, &out));
        // Parameter 1 was never set. The run replaces its 0 with 0xFFFFFFFF, so a caller who reads
        // the parameter afterwards does not get back the value it had before.
        EXPECT_EQ(codec.GetParameter(1), 0xFFFFFFFFu) << "a mask of 0 is stored back as none";
        Bytes expected = Evp("BF-ECB", key, Bytes(), whole, encrypt != 0);
        ASSERT_FALSE(expected.empty()) << "OpenSSL's legacy provider (Blowfish) is missing";
        EXPECT_TRUE(out == expected);
    }
    // Masked: known answers of the model.
    struct Masked {
        u32 mask;
        const char* cipher;
    } const masked[] = {{0xFFFF0000u, "eb85d86a1ed6b835"}, {0x00000000u, "9c19730f9af59f7e"},
                        {0x7FFFFFFFu, "f5e81550e407ed92"}};
    Bytes packerKey = {'p', 'a', 'c', 'k', 'e', 'r', ' ', 'k', 'e', 'y'};
    for (const Masked& m : masked) {
        CryptBlowfish cipher;
        // Here the mask goes straight to the cipher, where 0 is a mask like the others in the
        // table. Only the codec turns 0 into no mask, so the row for 0 cannot be checked through
        // BlowfishCodec.
        ASSERT_TRUE(cipher.SetKey(packerKey.data(), 10, m.mask));
        Bytes b = Hex("0011223344556677");
        cipher.EncryptBlock(b.data());
        EXPECT_EQ(ToHex(b), m.cipher) << std::hex << m.mask;
        cipher.DecryptBlock(b.data());
        EXPECT_EQ(ToHex(b), "0011223344556677");
    }
    Probe<BlowfishCodec> codec;
    codec.SetBlob(0, 10, packerKey.data());
    codec.SetParameter(0, 1);
    codec.SetParameter(1, 0xFFFF0000u);
    Bytes out;
    // The ninth byte is a partial block, so 8 bytes are expected. The answer equals the table's
    // row for 0xFFFF0000, which shows that parameter 1 reaches the cipher.
    ASSERT_TRUE(codec.Over(Hex("0011223344556677 00"), &out));
    EXPECT_EQ(ToHex(out), "eb85d86a1ed6b835");
    Probe<BlowfishCodec> keyless;
    EXPECT_FALSE(keyless.Over(Bytes(8), nullptr));
}

// ---------------------------------------------------------------- IDEA, TEA

TEST(IDEACodec, PublishedVectorCryptoPPAndKeyLength) {
    CacheHost host;
    // The designers' example.
    CryptIDEA idea;
    // EncryptBlock gives no result to check, so a cipher without a key shows itself only by
    // leaving the block as it was.
    Bytes block = Hex("0000000100020003");
    idea.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), "0000000100020003") << "no key: unchanged";
    idea.SetKey(Hex("00010002000300040005000600070008").data());
    idea.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), "11fbed2b01986de5");
    idea.DecryptBlock(block.data());
    EXPECT_EQ(ToHex(block), "0000000100020003");

    // The skip leaves the test at this point: the published vector above has been checked by then,
    // while everything below, the short key included, is not run without the peer.
    if (!cryptopp_peer::Available()) GTEST_SKIP() << "Crypto++ (libcrypto++-dev:i386) is not installed";
    Bytes key = Random(20, 9);
    Bytes data = Random(kLongInput, 10);
    Bytes whole = WholeBlocks(data, 8);
    for (u32 encrypt : {1u, 0u}) {
        Probe<IDEACodec> codec;
        ASSERT_TRUE(codec.SetBlob(0, 20, key.data()));
        codec.SetParameter(0, encrypt);
        Bytes out;
        ASSERT_TRUE(codec.Over(data, &out));
        Bytes expected(whole.size());
        ASSERT_TRUE(cryptopp_peer::IdeaEcb(key.data(), whole.data(), expected.data(), whole.size(), encrypt != 0));
        EXPECT_TRUE(out == expected) << "encrypt " << encrypt << ": the first 16 key bytes count";
    }
    Probe<IDEACodec> shortKey;
    // Unlike the AES codecs, SetBlob accepts a key that is too short, and the refusal comes only
    // when the codec runs. A caller cannot take a true result here as proof of a usable key.
    ASSERT_TRUE(shortKey.SetBlob(0, 15, key.data()));
    EXPECT_FALSE(shortKey.Over(Bytes(16), nullptr));
}

TEST(TEACodec, DeltasAgainstCryptoPPAndTheModel) {
    CacheHost host;
    Bytes key = Random(16, 11);
    Bytes data = Random(kLongInput, 12);
    Bytes whole = WholeBlocks(data, 8);
    // The published delta: the peer's 16-cycle TEA reads big-endian words.
    Probe<TEACodec> codec;
    ASSERT_TRUE(codec.SetBlob(0, 16, key.data()));
    codec.SetParameter(0, 1);
    codec.SetParameter(1, 0x9E3779B9u);
    Bytes out;
    ASSERT_TRUE(codec.Over(data, &out));
    Bytes expected(whole.size());
    ASSERT_TRUE(cryptopp_peer::TeaEcb16SwappedWords(key.data(), whole.data(), expected.data(), whole.size(), true));
    EXPECT_TRUE(out == expected);
    codec.SetParameter(0, 0);
    Bytes back;
    // Key and delta stay set from the encryption and only the direction changes. The input is
    // already made of whole blocks, so nothing is dropped this time.
    ASSERT_TRUE(codec.Over(out, &back));
    EXPECT_TRUE(back == whole) << "decryption restores every block";

    // Other deltas: the model's answers; 0 counts as 1.
    struct Delta {
        u32 delta;
        const char* cipher;
    } const deltas[] = {{0x9E3779B9u, "6853940d8709397b"},
                        {0u, "1e88562f3cec93c6"},
                        {1u, "1e88562f3cec93c6"},
                        {0x12345678u, "6ba669b5aba55ec0"}};
    Bytes counting = Hex("000102030405060708090a0b0c0d0e0f");
    // The rows for 0 and 1 have the same answer because a delta of 0 is taken as 1. Decrypting
    // with the same parameter must apply the same replacement, or the round trip would fail for 0.
    for (const Delta& d : deltas) {
        Probe<TEACodec> tea;
        ASSERT_TRUE(tea.SetBlob(0, 16, counting.data()));
        tea.SetParameter(0, 1);
        tea.SetParameter(1, d.delta);
        ASSERT_TRUE(tea.Over(Hex("0123456789abcdef"), &out));
        EXPECT_EQ(ToHex(out), d.cipher) << std::hex << d.delta;
        tea.SetParameter(0, 0);
        ASSERT_TRUE(tea.Over(out, &back));
        EXPECT_EQ(ToHex(back), "0123456789abcdef");
    }
    Probe<TEACodec> shortKey;
    ASSERT_TRUE(shortKey.SetBlob(0, 15, key.data()));
    EXPECT_FALSE(shortKey.Over(Bytes(16), nullptr));
}

// ---------------------------------------------------------------- Twofish

TEST(TwofishCodec, ModelAnswersRoundTripsAndSubkeys) {
    CacheHost host;
    struct Known {
        u32 keyLength;  // key = bytes 0, 1, ..., length - 1
        const char* cipher;
    } const known[] = {
        {16, "38713a3d44ab345a486eaa14a67b14d9"}, {24, "594aa8c78911a7a029e6c846594b88a4"},
        {32, "3df0f99cbc5992f4b4619f0bb62c6f7d"}, {5, "ca4fc746221d802af7143c9736f35e00"},
        {20, "c11df70754ba7d062c25e5c1cbb71d96"}, {40, "3df0f99cbc5992f4b4619f0bb62c6f7d"},
    };
    Bytes plain = Hex("808182838485868788898a8b8c8d8e8f");
    Bytes data = Random(kLongInput, 13);
    // 53 bytes, which is three blocks and 5 bytes that stay out.
    Bytes shortData = Random(3 * 16 + 5, 16);
    for (const Known& k : known) {
        SCOPED_TRACE(k.keyLength);
        // The 40-byte key begins with the same 32 bytes as the 32-byte one and has the same
        // answer, so bytes past the 32nd do not count. Lengths between the usual sizes, 5 and 20
        // here, are accepted and have answers of their own.
        Bytes key(k.keyLength);
        for (u32 i = 0; i < k.keyLength; ++i) key[i] = static_cast<uint8_t>(i);
        Probe<TwofishCodec> codec;
        ASSERT_TRUE(codec.SetBlob(0, k.keyLength, key.data()));
        codec.SetParameter(0, 1);
        Bytes out;
        ASSERT_TRUE(codec.Over(plain, &out));
        EXPECT_EQ(ToHex(out), k.cipher);
        // Across the window for the first key, a few blocks for the others.
        const Bytes& input = k.keyLength == 16 ? data : shortData;
        Bytes sealed, back;
        ASSERT_TRUE(codec.Over(input, &sealed));
        codec.SetParameter(0, 0);
        ASSERT_TRUE(codec.Over(sealed, &back));
        EXPECT_TRUE(back == WholeBlocks(input, 16)) << "decryption restores every block";
    }
    // The even subkeys are the published ones, the odd ones are not.
    CryptTwofish cipher;
    Bytes key(16);
    for (u32 i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(cipher.SetKey(key.data(), 16));
    EXPECT_EQ(cipher.Subkey(0), 0x4a3f345au);
    EXPECT_EQ(cipher.Subkey(2), 0xe8b9e40fu);
    // The unequal checks are deliberate: this cipher differs from standard Twofish in its odd
    // subkeys. Changing the key schedule to the published one would fail here and in the table of
    // known answers above.
    EXPECT_NE(cipher.Subkey(1), 0xf7aedde9u);
    EXPECT_NE(cipher.Subkey(3), 0xd8794bcfu);
    EXPECT_EQ(cipher.Subkey(1), 0xc1c5a1e9u);
    EXPECT_EQ(cipher.Subkey(3), 0x416f88d2u);
    Probe<TwofishCodec> keyless;
    EXPECT_FALSE(keyless.Over(Bytes(16), nullptr));
}

// A window not a multiple of the block keeps pieces of whole blocks.
TEST(CipherCodecs, PiecesOfWholeBlocksInAnOddWindow) {
    CacheHost host;
    Bytes key = Random(16, 14);
    Bytes data = Random(1000, 15);
    Probe<TwofishCodec> odd, even;
    // 100 is not a multiple of 16, so a piece can use 96 bytes of the window at most. Cutting at
    // 100 would split a block between two pieces and change the output from the seventh block on.
    odd.SetWindowSize(100);
    for (auto* codec : {&odd, &even}) {
        ASSERT_TRUE(codec->SetBlob(0, 16, key.data()));
        codec->SetParameter(0, 1);
    }
    Bytes a, b;
    ASSERT_TRUE(odd.Over(data, &a));
    ASSERT_TRUE(even.Over(data, &b));
    // 1000 bytes hold 62 blocks of 16, which is 992, and the last 8 stay out whatever the window's
    // size.
    EXPECT_EQ(a.size(), 992u);
    EXPECT_TRUE(a == b);
    Probe<TEACodec> tiny;
    // One byte less than TEA's block of 8, so no piece can hold a block. The run must fail instead
    // of looping without progress, but only when the input has a whole block to process: 16 bytes
    // fail and 7 succeed.
    tiny.SetWindowSize(7);
    tiny.SetBlob(0, 16, key.data());
    EXPECT_FALSE(tiny.Over(Bytes(16), nullptr)) << "a window smaller than one block";
    EXPECT_TRUE(tiny.Over(Bytes(7), nullptr)) << "nothing to do";
}

}  // namespace

}  // namespace cipher_codecs_test
