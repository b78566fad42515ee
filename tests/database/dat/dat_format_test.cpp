// The DAT format's magic, digest-field mask and extended-header scrambler
// against the independent model.
#include <gtest/gtest.h>

#include <cstring>

#include "../dat_model_vectors.h"
#include "../dat_test_builders.h"
#include "database/dat/dat_format.h"

namespace dat_format_test {

namespace {

using dattest::Bytes;
using dattest::FromHex;

// BuildDatMagic writes 30 bytes but DatMagicMatches compares the first 29. The loop changes one
// byte at a time, and a change at index 29 alone still matches.
TEST(DatFormatTest, MagicMatchesModelAndComparesTwentyNineBytes) {
    Bytes magic(30);
    BuildDatMagic(magic.data());
    EXPECT_EQ(magic, FromHex(datmodel::kMagic));
    EXPECT_TRUE(DatMagicMatches(magic.data()));
    for (u32 i = 0; i < 30; ++i) {
        Bytes changed = magic;
        changed[i] ^= 0x40;
        EXPECT_EQ(DatMagicMatches(changed.data()), i == 29) << "byte " << i;
    }
}

TEST(DatFormatTest, ObfusticatorLeavesAnOddLastByte) {
    const Bytes input = {1, 2, 3, 4, 5, 6, 7};
    Bytes out(7);
    DataObfusticator obfusticator;
    // Six of the seven bytes are scrambled and the seventh has no partner, so it is copied as it
    // is.
    obfusticator.Scramble(input.data(), out.data(), 7);
    EXPECT_EQ(out, FromHex(datmodel::kScrambleOdd7));
    EXPECT_EQ(out[6], 7);
    Bytes inPlace = input;
    // Source and destination may be the same buffer. The second call on the same object also has
    // to give the same bytes, so Scramble carries no state over from one call to the next.
    obfusticator.Scramble(inPlace.data(), inPlace.data(), 7);
    EXPECT_EQ(inPlace, out);
}

TEST(DatFormatTest, DigestMaskMatchesModelAndIsItsOwnInverse) {
    const Bytes zeros(20, 0);
    Bytes mask(20);
    // Twenty zero bytes bring out the mask itself, which can then be compared with the model.
    DeriveDatKey(zeros.data(), mask.data());
    EXPECT_EQ(mask, FromHex(datmodel::kMask));
    const Bytes digest = dattest::Pattern(20, 37, 11);
    Bytes field(20), back(20);
    // The same call turns a digest into its stored field and the field back into the digest. The
    // reader tests rely on this when they take a key from the field at offset 33 of a file.
    DeriveDatKey(digest.data(), field.data());
    DeriveDatKey(field.data(), back.data());
    EXPECT_EQ(back, digest);
}

TEST(DatFormatTest, ExtHeaderScramblerMatchesModelAndUndoesItself) {
    Bytes stream(300, 0);
    // Descrambling zeros exposes the keystream, so all 300 bytes of it are compared with the model
    // and not just its effect on one sample.
    DescrambleExtHeader(stream.data(), 300);
    EXPECT_EQ(stream, FromHex(datmodel::kExtKeystream300));
    const Bytes plain = dattest::Pattern(300, 5, 9);
    Bytes data = plain;
    DescrambleExtHeader(data.data(), 300);
    // Without this check a routine that changed nothing would pass the round trip below.
    EXPECT_NE(data, plain);
    DescrambleExtHeader(data.data(), 300);
    EXPECT_EQ(data, plain);
    // With length 0 the null pointer must not be read or written.
    DescrambleExtHeader(nullptr, 0);
}

TEST(DatFormatTest, SizeBlockIsLittleEndian) {
    u8 bytes[8];
    // The content size is stored first and the extended header length second, each with its lowest
    // byte first: 0x04030201 becomes 1, 2, 3, 4.
    StoreDatSizeBlock({0x04030201, 0x08070605}, bytes);
    const u8 expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(bytes, expected, 8));
    const DatSizeBlock back = LoadDatSizeBlock(bytes);
    EXPECT_EQ(back.contentSize, 0x04030201u);
    EXPECT_EQ(back.extHeaderLength, 0x08070605u);
    // The padded length rounds up to the 8-byte cipher block: 1 gives 8 and 13 gives 16, while 0
    // and 4096 are multiples already and stay as they are.
    EXPECT_EQ(DatPaddedLength(0), 0u);
    EXPECT_EQ(DatPaddedLength(1), 8u);
    EXPECT_EQ(DatPaddedLength(4096), 4096u);
    EXPECT_EQ(DatPaddedLength(13), 16u);
}

}  // namespace

}  // namespace dat_format_test
