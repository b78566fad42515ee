// The DAT block cipher against the independent model, and its buffer and
// mode rules.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "codecs/digests/sha256.h"
#include "../dat_model_vectors.h"
#include "../dat_test_builders.h"
#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format_constants.h"
#include "host/services/test_allocator.h"

namespace dat_cipher_test {

namespace {

using dattest::Bytes;
using dattest::FromHex;

// Twenty bytes is the longest key these tests hand to SetKey with success: 21 is refused in
// RefusesPartialBlocksAndBadModes, and index 19 is the last byte that KeysDifferingInOneByteDiffer
// can change.
Bytes Key20() { return dattest::Pattern(20, 1, 0); }

TEST(DatCipherTest, MatchesModelInEcbAndCbc) {
    for (const datmodel::CipherVector& v : datmodel::kCipher) {
        const Bytes key = FromHex(v.key), plain = FromHex(v.plain);
        CDATBlowfish cipher;
        ASSERT_TRUE(cipher.SetKey(0, key.data(), static_cast<u32>(key.size())));

        // EncryptBlocks and DecryptBlocks work in place, so the test works on a copy and keeps
        // plain for the comparisons. The 32 bytes are four 8-byte blocks.
        Bytes ecb = plain;
        ASSERT_TRUE(cipher.EncryptBlocks(ecb.data(), 32));
        EXPECT_EQ(ecb, FromHex(v.ecb)) << v.key;
        ASSERT_TRUE(cipher.DecryptBlocks(ecb.data(), 32));
        EXPECT_EQ(ecb, plain);

        // CBC from chain 0; the chain carries over between calls.
        ASSERT_TRUE(cipher.SetMode(CDATBlowfish::MODE_CBC));
        // No ResetChain comes before this first CBC call, so the ECB calls above must have left
        // the chain at zero. If they moved it, the first block would not match the model.
        Bytes cbc = plain;
        ASSERT_TRUE(cipher.EncryptBlocks(cbc.data(), 16));
        ASSERT_TRUE(cipher.EncryptBlocks(cbc.data() + 16, 16));
        EXPECT_EQ(cbc, FromHex(v.cbc)) << v.key;
        // After enciphering, the chain holds the last block written. Without the reset the first
        // block would be combined with that value on the way back and come out wrong.
        cipher.ResetChain();
        // The cut here is 8 + 24 bytes while enciphering used 16 + 16, so the result must not
        // depend on how the caller splits the data.
        ASSERT_TRUE(cipher.DecryptBlocks(cbc.data(), 8));
        ASSERT_TRUE(cipher.DecryptBlocks(cbc.data() + 8, 24));
        EXPECT_EQ(cbc, plain);
    }
}

// Rebuilds the tables as a running list of words: the digest of the label and a counter gives
// eight words, and the counter goes up until 18 + 1024 = 1042 words are there. That takes 131
// digests, or 1048 words, and the last six are not compared.
TEST(DatCipherTest, InitialTablesFollowTheirGenerator) {
    std::vector<u32> words;
    const char label[] = "scancore DAT cipher tables";
    for (u32 n = 0; words.size() < 18 + 1024; ++n) {
        // sizeof counts the label's terminating zero, which must stay out of the hash, hence the -
        // 1. The input is 26 label bytes and 4 counter bytes, 30 in total.
        u8 input[sizeof(label) - 1 + 4];
        memcpy(input, label, sizeof(label) - 1);
        // The counter goes in with the byte order of the machine. On a little-endian one, n = 1 is
        // hashed as 01 00 00 00.
        memcpy(input + sizeof(label) - 1, &n, 4);
        SHA256 sha(input, sizeof(input));
        const u8* d = sha.GetDigest();
        // A 32-byte digest gives eight words, each read with its first byte as the highest: 01 02
        // 03 04 becomes 0x01020304.
        for (int i = 0; i < 8; ++i)
            words.push_back(static_cast<u32>(d[4 * i] << 24 | d[4 * i + 1] << 16 | d[4 * i + 2] << 8 | d[4 * i + 3]));
    }
    // The P words come first in the generated list and the S words start at word 18, so swapping
    // the order of the two tables would break both comparisons.
    EXPECT_EQ(0, memcmp(words.data(), kDatCipherInitialP, sizeof(kDatCipherInitialP)));
    EXPECT_EQ(0, memcmp(words.data() + 18, kDatCipherInitialS, sizeof(kDatCipherInitialS)));
}

TEST(DatCipherTest, RefusesPartialBlocksAndBadModes) {
    const Bytes key = Key20();
    CDATBlowfish cipher;
    u8 buffer[16];
    memset(buffer, 0x11, sizeof(buffer));
    // Eight bytes is a valid length, so the missing key alone is the reason for the refusal.
    EXPECT_FALSE(cipher.EncryptBlocks(buffer, 8)) << "unkeyed";
    ASSERT_TRUE(cipher.SetKey(0, key.data(), 20));
    for (u32 mode : {0u, 1u}) {
        ASSERT_TRUE(cipher.SetMode(mode));
        // Twelve bytes are one and a half blocks. The length has to be checked before the first
        // block is touched, because the loop below expects the buffer to be unchanged after both
        // refusals.
        EXPECT_FALSE(cipher.EncryptBlocks(buffer, 12));
        EXPECT_FALSE(cipher.DecryptBlocks(buffer, 12));
        for (u8 b : buffer) EXPECT_EQ(b, 0x11);
        // Zero bytes is a valid length and succeeds. It must also leave the buffer alone, or the
        // 0x11 check would fail in the second mode.
        EXPECT_TRUE(cipher.EncryptBlocks(buffer, 0));
    }
    // Two blocks: the second differs from the first in ECB for equal input.
    ASSERT_TRUE(cipher.SetMode(0));
    ASSERT_TRUE(cipher.EncryptBlocks(buffer, 16));
    // Both blocks held the same eight 0x11 bytes. ECB has no chain between blocks, so equal input
    // gives equal output.
    EXPECT_EQ(0, memcmp(buffer, buffer + 8, 8));
    ASSERT_TRUE(cipher.SetMode(1));
    // A refused mode leaves the earlier one in force, which is why GetMode still answers 1
    // afterwards.
    EXPECT_FALSE(cipher.SetMode(2));
    EXPECT_EQ(cipher.GetMode(), 1u);

    // The key buffer holds 20 bytes, so a length of 21 has to be turned down before the key is
    // read. The valid key set earlier is gone after these calls, as the next check shows.
    for (u32 length : {0u, 3u, 21u}) EXPECT_FALSE(cipher.SetKey(0, key.data(), length)) << length;
    EXPECT_FALSE(cipher.EncryptBlocks(buffer, 8)) << "a refused key leaves the object unkeyed";
}

TEST(DatCipherTest, KeysDifferingInOneByteDiffer) {
    Bytes key = Key20();
    CDATBlowfish a, b;
    ASSERT_TRUE(a.SetKey(0, key.data(), 20));
    // Flips one bit of the last of the 20 bytes. A key schedule that stopped short of the end of
    // the key would give both ciphers the same output.
    key[19] ^= 1;
    ASSERT_TRUE(b.SetKey(0, key.data(), 20));
    u8 blockA[8] = {0}, blockB[8] = {0};
    a.EncryptBlocks(blockA, 8);
    b.EncryptBlocks(blockB, 8);
    EXPECT_NE(0, memcmp(blockA, blockB, 8));
}

// Blocks are deciphered several at a time: any length, cut anywhere on a block
// boundary, gives back what was enciphered, with the chain carried across the
// cut in CBC.
TEST(DatCipherTest, DecipheringRestoresAnyLengthAndCut) {
    const Bytes key = Key20();
    CDATBlowfish cipher;
    ASSERT_TRUE(cipher.SetKey(0, key.data(), 20));
    for (u32 mode : {0u, 1u}) {
        ASSERT_TRUE(cipher.SetMode(mode));
        // The counts lie just below, at and above 4 and 8, so both full groups of blocks and
        // leftovers of several sizes are deciphered. 512 blocks make one 4096-byte piece.
        for (u32 blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 512u}) {
            const Bytes plain = dattest::Pattern(8 * blocks, 7 + blocks, 3);
            Bytes data = plain;
            cipher.ResetChain();
            ASSERT_TRUE(cipher.EncryptBlocks(data.data(), 8 * blocks));
            const Bytes stored = data;
            // The cut is counted in blocks. A cut of 0 makes the first call empty and a cut equal
            // to blocks makes the second one empty; both must succeed and leave the chain as it
            // was.
            for (u32 cut : {0u, 1u, 3u, blocks / 2, blocks - 1}) {
                // Small counts are below the fixed cuts. With blocks = 1 and cut = 3, the unsigned
                // length 8 * (1 - 3) would wrap to 4294967280.
                if (cut > blocks) continue;
                data = stored;
                // The previous round left the chain at its last block, so each round has to start
                // again from the state that enciphering started from.
                cipher.ResetChain();
                ASSERT_TRUE(cipher.DecryptBlocks(data.data(), 8 * cut));
                ASSERT_TRUE(cipher.DecryptBlocks(data.data() + 8 * cut, 8 * (blocks - cut)));
                EXPECT_EQ(data, plain) << "mode " << mode << ", " << blocks << " blocks cut at " << cut;
            }
        }
    }
}

// With the chain reset per 4096-byte piece, every piece deciphers on its own.
TEST(DatCipherTest, PiecesWithFreshChainsAreIndependent) {
    const Bytes key = Key20();
    Bytes data = dattest::Pattern(3 * 4096, 13, 1);
    const Bytes plain = data;
    CDATBlowfish cipher;
    ASSERT_TRUE(DatKeyCipher(&cipher, key.data()));
    for (u32 piece = 0; piece < 3; ++piece) ASSERT_TRUE(DatEncipherPiece(&cipher, data.data() + piece * 4096, 4096));
    CDATBlowfish reader;
    ASSERT_TRUE(DatKeyCipher(&reader, key.data()));
    // Reading out of order would fail if a piece needed the chain of the one before it. The test
    // calls no ResetChain itself, so DatDecipherPiece has to start each piece afresh.
    for (int piece : {2, 0, 1}) {
        ASSERT_TRUE(DatDecipherPiece(&reader, data.data() + piece * 4096, 4096));
        EXPECT_EQ(0, memcmp(data.data() + piece * 4096, plain.data() + piece * 4096, 4096)) << piece;
    }
}

TEST(DatCipherTest, DestructorWipesTheTables) {
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    // The object is built in a plain byte array so that its bytes can still be inspected once the
    // destructor has run. The alignment must be that of the class for placement new to be valid.
    alignas(CDATBlowfish) u8 storage[sizeof(CDATBlowfish)];
    const Bytes key = Key20();
    CDATBlowfish* cipher = new (storage) CDATBlowfish();
    ASSERT_TRUE(cipher->SetKey(0, key.data(), 20));
    // Placement new has no matching delete, so the destructor is called by hand. It must not run
    // again for this object.
    cipher->~CDATBlowfish();
    size_t nonzero = 0;
    for (u8 b : storage) nonzero += b != 0;
    // A few bytes may stay nonzero, up to 16. The tables are 1042 words, or 4168 bytes, so tables
    // left in place would go far beyond that.
    EXPECT_LE(nonzero, 16u) << "tables left behind";

    CDATBlowfish* allocated = new CDATBlowfish();
    ASSERT_NE(allocated, nullptr);
    // A plain new expression on the class must draw from the scoped allocator, and delete must
    // give the block back there, which the count of live blocks confirms.
    EXPECT_TRUE(allocator.Owns(allocated));
    delete allocated;
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

}  // namespace dat_cipher_test
