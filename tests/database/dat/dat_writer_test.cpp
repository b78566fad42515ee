// DAT files written by the library against the independent model, their
// headers, digests and size blocks byte by byte, and the detection of every
// single-byte change.
#include <gtest/gtest.h>

#include <cstring>

#include "../dat_model_vectors.h"
#include "../dat_test_builders.h"
#include "database/dat/dat_cipher.h"
#include "database/dat/dat_writer.h"

namespace dat_writer_test {

namespace {

using dattest::Bytes;
using dattest::FromHex;
using testhost::TestCryptoProvider;

class VectorOutput : public IDatOutput {
public:
    bool Write(const u8* data, u32 length) override {
        if (failAfter == 0) return false;
        --failAfter;
        bytes.insert(bytes.end(), data, data + length);
        return true;
    }
    Bytes bytes;
    int failAfter = -1;
};

Bytes Write(TestCryptoProvider* crypto, const Bytes& body, u32 contentSize, u8 storage) {
    VectorOutput output;
    ErrorRecord error;
    const DatWriteRequest request = {crypto, body.data(), static_cast<u32>(body.size()), contentSize, storage};
    EXPECT_TRUE(WriteDatFile(request, &output, &error));
    EXPECT_FALSE(error.IsSet());
    return output.bytes;
}

TEST(DatWriterTest, FilesMatchTheModel) {
    for (const datmodel::DatFileVector& v : datmodel::kDatFiles) {
        TestCryptoProvider crypto;
        const Bytes body = dattest::Pattern(v.bodyLength, v.bodyMul);
        const Bytes file = Write(&crypto, body, v.contentSize, static_cast<u8>(v.storageByte));
        EXPECT_EQ(dattest::ToHex(file), v.file) << v.name;
        // The test-side builder writes the same bytes.
        TestCryptoProvider other;
        EXPECT_EQ(dattest::DatFile(&other, body, static_cast<u8>(v.storageByte), v.contentSize), file) << v.name;
    }
}

TEST(DatWriterTest, HeaderDigestAndSizeBlockByteByByte) {
    TestCryptoProvider crypto;
    const Bytes body = dattest::Pattern(5000, 7);
    const Bytes file = Write(&crypto, body, 4000, kDatStorageStored);
    ASSERT_EQ(file.size(), 61u + 4096 + 904);

    // What was digested: the plain size block, then both pieces padded.
    u8 sizeBlock[8];
    StoreDatSizeBlock({4000, 0}, sizeBlock);
    Bytes digested(sizeBlock, sizeBlock + 8);
    digested.insert(digested.end(), body.begin(), body.end());
    digested.resize(8 + 4096 + 904, 0);
    EXPECT_EQ(crypto.Hashed(), digested);
    EXPECT_EQ(crypto.CountOf(TestCryptoProvider::CALL_HASH_RESET), 1u);
    EXPECT_EQ(crypto.CountOf(TestCryptoProvider::CALL_HASH_FINAL), 1u);
    const Bytes digest = testhost::Sha1Of(digested.data(), digested.size());

    Bytes magic(30);
    BuildDatMagic(magic.data());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 30), magic);
    EXPECT_EQ(file[30], 1);
    EXPECT_EQ(file[31], 1);
    EXPECT_EQ(file[32], 0);
    u8 key[20];
    DeriveDatKey(file.data() + 33, key);
    EXPECT_EQ(Bytes(key, key + 20), digest);

    CDATBlowfish cipher;
    ASSERT_TRUE(DatKeyCipher(&cipher, key));
    u8 block[8];
    memcpy(block, file.data() + 53, 8);
    ASSERT_TRUE(DatDecipherPiece(&cipher, block, 8));
    EXPECT_EQ(0, memcmp(block, sizeBlock, 8));

    const dattest::DatCheck check = dattest::CheckDatFile(&crypto, file);
    ASSERT_TRUE(check.accepted) << check.reason;
    EXPECT_EQ(check.sizeBlock.contentSize, 4000u);
    EXPECT_EQ(check.sizeBlock.extHeaderLength, 0u);
    EXPECT_EQ(Bytes(check.plainBody.begin(), check.plainBody.begin() + 5000), body);
}

// An empty body gives a 61-byte file whose digest covers the size block alone.
TEST(DatWriterTest, EmptyBodyDigestsTheSizeBlockAlone) {
    TestCryptoProvider crypto;
    const Bytes file = Write(&crypto, Bytes(), 0, kDatStorageStored);
    EXPECT_EQ(file.size(), 61u);
    EXPECT_EQ(crypto.Hashed().size(), 8u);
    EXPECT_TRUE(dattest::CheckDatFile(&crypto, file).accepted);
}

TEST(DatWriterTest, EverySingleByteChangeIsDetected) {
    TestCryptoProvider crypto;
    const Bytes file = Write(&crypto, dattest::Pattern(5000, 7), 5000, kDatStorageStored);
    for (u8 flip : {0x01, 0xFF}) {
        for (size_t i = 0; i < file.size(); ++i) {
            Bytes changed = file;
            changed[i] ^= flip;
            const dattest::DatCheck check = dattest::CheckDatFile(&crypto, changed);
            if (i == 29 || i == 30 || i == 32) {
                // Not compared and not used: these may hold anything.
                EXPECT_TRUE(check.accepted) << "byte " << i;
            } else if (i == 31) {
                // The storage byte is not covered; it selects how the body is unpacked.
                EXPECT_TRUE(check.accepted);
                EXPECT_EQ(check.storageByte, 1 ^ flip);
            } else {
                EXPECT_FALSE(check.accepted) << "byte " << i << " flip " << int(flip);
                if (i < 29) {
                    EXPECT_EQ(check.reason, "magic");
                }
            }
        }
    }
    // A truncated or extended body is rejected too.
    EXPECT_FALSE(dattest::CheckDatFile(&crypto, Bytes(file.begin(), file.end() - 8)).accepted);
    Bytes longer = file;
    longer.resize(file.size() + 8, 0);
    EXPECT_FALSE(dattest::CheckDatFile(&crypto, longer).accepted);
}

TEST(DatWriterTest, ReportsMissingPartsAndFailedWrites) {
    TestCryptoProvider crypto;
    const Bytes body = dattest::Pattern(100, 3);
    ErrorRecord error;
    VectorOutput output;
    DatWriteRequest request = {nullptr, body.data(), 100, 100, kDatStorageStored};
    EXPECT_FALSE(WriteDatFile(request, &output, &error));
    EXPECT_EQ(error.code, ERR_PARAMETER);
    request.crypto = &crypto;
    EXPECT_FALSE(WriteDatFile(request, nullptr, &error));
    request.body = nullptr;
    error.Reset();
    EXPECT_FALSE(WriteDatFile(request, &output, &error));
    EXPECT_EQ(error.code, ERR_PARAMETER);
    request.body = body.data();

    crypto.SetHashFinalFails(true);
    error.Reset();
    EXPECT_FALSE(WriteDatFile(request, &output, &error));
    EXPECT_EQ(error.code, ERR_OPERATION_FAILED);
    crypto.SetHashFinalFails(false);

    for (int failAfter : {0, 1}) {
        VectorOutput failing;
        failing.failAfter = failAfter;
        error.Reset();
        EXPECT_FALSE(WriteDatFile(request, &failing, &error));
        EXPECT_EQ(error.code, ERR_OPERATION_FAILED);
    }
}

// Extended headers built by the test side: the model's file, and a signed
// header whose items verify through the provider and whose records area is
// covered by its signature.
TEST(DatWriterTest, ExtendedHeaderFilesMatchTheModel) {
    TestCryptoProvider crypto;
    const Bytes ext = FromHex(datmodel::kExtPlain);
    const Bytes file = dattest::DatFile(&crypto, dattest::Pattern(100, 7), 1, 100, ext);
    EXPECT_EQ(dattest::ToHex(file), datmodel::kExtFile);
    const dattest::DatCheck check = dattest::CheckDatFile(&crypto, file);
    ASSERT_TRUE(check.accepted) << check.reason;
    EXPECT_EQ(check.extPlain, ext);
    // The extended header is not digested: changing it keeps the body check.
    Bytes changed = file;
    changed[61 + ext.size() - 1] ^= 0x20;
    EXPECT_TRUE(dattest::CheckDatFile(&crypto, changed).accepted);
}

TEST(DatWriterTest, SignedExtendedHeaderItemsVerify) {
    static testhost::TestSigningKey root, signer;
    const std::vector<dattest::ExtRecord> records = {{2, dattest::Pattern(30, 1)}, {9, Bytes()}};
    const Bytes plain = dattest::SignedExtHeaderPlain(root, signer, records);
    const u32 s = plain[2] | plain[3] << 8;
    ASSERT_EQ(s, 152u + 140 + 140);
    const Bytes area(plain.begin() + 4 + s, plain.end());
    EXPECT_EQ(area, dattest::RecordsArea(records));

    TestCryptoProvider crypto;
    const u8* keyItem = plain.data() + 4;
    const u8* certificateItem = keyItem + 152;
    const u8* signatureItem = certificateItem + 140;
    EXPECT_EQ(keyItem[0], kDatItemKey);
    EXPECT_EQ(0, memcmp(keyItem + 3, kDatItemMarker, 3));
    EXPECT_EQ(certificateItem[0], kDatItemSignature);
    HostKeyBlob rootBlob = root.Blob(), signerBlob;
    memcpy(signerBlob.bytes, keyItem + kDatSignatureItemPayload, 140);
    ASSERT_TRUE(crypto.ImportKey(rootBlob));
    EXPECT_TRUE(crypto.CheckKey(signerBlob, certificateItem + kDatSignatureItemPayload));
    ASSERT_TRUE(crypto.ImportKey(signerBlob));
    u8 recovered[20];
    ASSERT_TRUE(crypto.RecoverDigest(signatureItem + kDatSignatureItemPayload, recovered));
    Bytes digest = testhost::Sha1Of(area.data(), area.size());
    EXPECT_EQ(Bytes(recovered, recovered + 20), digest);
    // A changed records byte no longer matches the signed digest.
    Bytes changedArea = area;
    changedArea[5] ^= 1;
    EXPECT_NE(Bytes(recovered, recovered + 20), testhost::Sha1Of(changedArea.data(), changedArea.size()));
    // A certificate under the wrong key fails.
    ASSERT_TRUE(crypto.ImportKey(signerBlob));
    EXPECT_FALSE(crypto.CheckKey(signerBlob, certificateItem + kDatSignatureItemPayload));

    // Signature items with length field 0 stand for 140 bytes.
    const Bytes zeroLengths = dattest::SignatureBlock(root, signer, digest.data(), true);
    EXPECT_EQ(zeroLengths.size(), 152u + 140 + 140);
    EXPECT_EQ(zeroLengths[152 + 1], 0);
    EXPECT_EQ(zeroLengths[152 + 2], 0);

    // In a file: accepted by the structural checks, and the ext header length
    // is carried in the size block.
    const Bytes file = dattest::DatFile(&crypto, dattest::Pattern(10, 3), 1, 10, plain);
    const dattest::DatCheck check = dattest::CheckDatFile(&crypto, file);
    ASSERT_TRUE(check.accepted) << check.reason;
    EXPECT_EQ(check.sizeBlock.extHeaderLength, plain.size());
    EXPECT_EQ(check.extPlain, plain);
}

}  // namespace

}  // namespace dat_writer_test
