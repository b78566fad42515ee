/*
 * Builds test DAT files byte by byte and reads them back. A records area is hashed, the digest
 * goes signed into a signature block, and both form the plain extended header that the file writer
 * scrambles and places between the fixed header and the enciphered body. The body's own digest
 * serves as the cipher key and is stored transformed in the header, so the checker recovers the
 * key first and at the end compares it with a fresh digest. Both sides use the provider's single
 * running hash, which must be reset, fed and finished without other use in between.
 */
#include "dat_test_builders.h"

#include <algorithm>
#include <cstring>

#include "database/dat/dat_cipher.h"

namespace dattest {

Bytes FromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    // Two digits make one byte, so an odd last digit is dropped: "abc" gives only 0xAB. A pair
    // such as "zz" makes std::stoul throw.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (u8 b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Bytes Pattern(size_t length, u32 mul, u32 add) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<u8>(i * mul + add);
    return out;
}

Bytes SignatureItem(u8 type, u16 lengthField, const Bytes& payload) {
    // The length field is written as given, not taken from the payload, so callers can store
    // special values such as 0. 152 becomes the bytes 00 98.
    const u8 head[12] = {type, static_cast<u8>(lengthField >> 8), static_cast<u8>(lengthField), 'Z', 'T', 0x01,
                         0, 0, 0, 0, 0, 0};
    // Sized once and filled (GCC's -O3 misreads growing inserts here).
    Bytes item(sizeof head + payload.size());
    std::copy(head, head + sizeof head, item.begin());
    std::copy(payload.begin(), payload.end(), item.begin() + sizeof head);
    return item;
}

Bytes SignatureBlock(const testhost::TestSigningKey& root, const testhost::TestSigningKey& signer,
                     const u8* digest20, bool zeroSignatureLengths) {
    const HostKeyBlob blob = signer.Blob();
    const Bytes blobBytes(blob.bytes, blob.bytes + sizeof(blob.bytes));
    // Length fields count the 12-byte item head: 12 + 128 signature bytes give 140, and 12 + 140
    // key blob bytes give the 152 below.
    const u16 signatureLength = zeroSignatureLengths ? 0 : 140;
    Bytes block = SignatureItem(kDatItemKey, 152, blobBytes);
    const Bytes certificate = SignatureItem(kDatItemSignature, signatureLength, root.Certify(blob));
    const Bytes signature = SignatureItem(kDatItemSignature, signatureLength, signer.SignDigest(digest20));
    block.insert(block.end(), certificate.begin(), certificate.end());
    block.insert(block.end(), signature.begin(), signature.end());
    return block;
}

Bytes RecordsArea(const std::vector<ExtRecord>& records) {
    Bytes area;
    for (const ExtRecord& record : records) {
        // The head is copied from memory, so id and length take the host's byte order. A record
        // without data still adds these 8 bytes.
        const u32 head[2] = {record.id, static_cast<u32>(record.data.size())};
        const u8* bytes = reinterpret_cast<const u8*>(head);
        area.insert(area.end(), bytes, bytes + 8);
        area.insert(area.end(), record.data.begin(), record.data.end());
    }
    return area;
}

Bytes ExtHeaderPlain(const Bytes& signatureBlock, const Bytes& recordsArea, u8 second) {
    // The length field has 16 bits, so the block must stay below 65536 bytes. It is stored low
    // byte first: 432 becomes B0 01.
    const u16 s = static_cast<u16>(signatureBlock.size());
    const u8 head[4] = {'H', second, static_cast<u8>(s), static_cast<u8>(s >> 8)};
    // Sized once and filled (GCC's -O3 misreads growing inserts here).
    Bytes out(sizeof head + signatureBlock.size() + recordsArea.size());
    auto at = std::copy(head, head + sizeof head, out.begin());
    at = std::copy(signatureBlock.begin(), signatureBlock.end(), at);
    std::copy(recordsArea.begin(), recordsArea.end(), at);
    return out;
}

Bytes SignedExtHeaderPlain(const testhost::TestSigningKey& root, const testhost::TestSigningKey& signer,
                           const std::vector<ExtRecord>& records) {
    const Bytes area = RecordsArea(records);
    // The digest covers the record heads as well as their data, so changing an id or a length
    // later also breaks the signature.
    const Bytes digest = testhost::Sha1Of(area.data(), area.size());
    return ExtHeaderPlain(SignatureBlock(root, signer, digest.data()), area);
}

Bytes DatFile(IHostCryptoProvider* crypto, const Bytes& body, u8 storageByte, u32 contentSize,
              const Bytes& extPlain) {
    u8 sizeBlock[8];
    // contentSize is stored as passed and not compared with the body, so a test can make the two
    // differ.
    StoreDatSizeBlock({contentSize, static_cast<u32>(extPlain.size())}, sizeBlock);
    Bytes padded;
    crypto->HashReset();
    crypto->HashUpdate(sizeBlock, 8);
    for (size_t offset = 0; offset < body.size(); offset += kDatPieceSize) {
        Bytes piece(body.begin() + offset, body.begin() + std::min(body.size(), offset + kDatPieceSize));
        // Zero padding is added before hashing, because a reader hashes the deciphered pieces with
        // their padding and cannot tell it apart.
        piece.resize(DatPaddedLength(static_cast<u32>(piece.size())), 0);
        crypto->HashUpdate(piece.data(), static_cast<u32>(piece.size()));
        padded.insert(padded.end(), piece.begin(), piece.end());
    }
    u8 digest[20];
    memcpy(digest, crypto->HashFinal(), 20);

    Bytes file(kDatHeaderSize);
    BuildDatMagic(file.data());
    file[30] = kDatFormatByte;
    file[31] = storageByte;
    file[32] = 0;
    // The checker applies this same transform to bytes 33 to 52 to get the digest back.
    DeriveDatKey(digest, file.data() + 33);
    CDATBlowfish cipher;
    DatKeyCipher(&cipher, digest);
    memcpy(file.data() + 53, sizeBlock, 8);
    // Enciphered only after its plain form was hashed; the key depends on that digest, so the
    // order cannot be swapped.
    DatEncipherPiece(&cipher, file.data() + 53, 8);

    Bytes ext = extPlain;
    // The same routine scrambles here and descrambles in the checker. The extended header's bytes
    // stay outside the content digest; only their length enters it, through the size block.
    DescrambleExtHeader(ext.data(), static_cast<u32>(ext.size()));
    file.insert(file.end(), ext.begin(), ext.end());
    for (size_t offset = 0; offset < padded.size(); offset += kDatPieceSize) {
        const u32 length = static_cast<u32>(std::min<size_t>(kDatPieceSize, padded.size() - offset));
        DatEncipherPiece(&cipher, padded.data() + offset, length);
    }
    file.insert(file.end(), padded.begin(), padded.end());
    return file;
}

namespace {

// Works on a copy that keeps the fields filled so far, so a rejected result still shows how far
// reading came.
DatCheck Reject(DatCheck check, const char* reason) {
    check.accepted = false;
    check.reason = reason;
    return check;
}

}  // namespace

DatCheck CheckDatFile(IHostCryptoProvider* crypto, const Bytes& file) {
    DatCheck check;
    if (file.size() < kDatHeaderSize) return Reject(check, "short header");
    if (!DatMagicMatches(file.data())) return Reject(check, "magic");
    check.storageByte = file[31];
    u8 key[20];
    DeriveDatKey(file.data() + 33, key);
    CDATBlowfish cipher;
    DatKeyCipher(&cipher, key);
    u8 sizeBlock[8];
    memcpy(sizeBlock, file.data() + 53, 8);
    DatDecipherPiece(&cipher, sizeBlock, 8);
    check.sizeBlock = LoadDatSizeBlock(sizeBlock);
    const u64 extLength = check.sizeBlock.extHeaderLength;
    // Subtracting is free of wraparound because the size was tested above. A damaged key garbles
    // the size block, so such a file may be rejected here before the digest is compared.
    if (static_cast<u64>(file.size()) - kDatHeaderSize < extLength) return Reject(check, "extended header length");

    crypto->HashReset();
    crypto->HashUpdate(sizeBlock, 8);
    const size_t bodyStart = kDatHeaderSize + static_cast<size_t>(extLength);
    // When the extended header fills the rest of the file the loop does not run, and the digest
    // covers the size block alone.
    for (size_t offset = bodyStart; offset < file.size(); offset += kDatPieceSize) {
        Bytes piece(file.begin() + offset, file.begin() + std::min(file.size(), offset + kDatPieceSize));
        if (!DatDecipherPiece(&cipher, piece.data(), static_cast<u32>(piece.size())))
            return Reject(check, "piece not a multiple of 8");
        crypto->HashUpdate(piece.data(), static_cast<u32>(piece.size()));
        check.plainBody.insert(check.plainBody.end(), piece.begin(), piece.end());
    }
    if (memcmp(crypto->HashFinal(), key, 20) != 0) return Reject(check, "digest");

    if (extLength != 0) {
        check.extPlain.assign(file.begin() + kDatHeaderSize, file.begin() + bodyStart);
        DescrambleExtHeader(check.extPlain.data(), static_cast<u32>(check.extPlain.size()));
        // The length test comes first so that the four head bytes exist before they are read.
        if (extLength < 4 || check.extPlain[0] != 'H' || check.extPlain[1] == 0)
            return Reject(check, "extended header head");
        const u32 s = check.extPlain[2] | (check.extPlain[3] << 8);
        // With L = 436, S may be at most 432, which leaves an empty records area. L is at least 4
        // here, so the subtraction cannot wrap.
        if (s > extLength - 4) return Reject(check, "signature block length");
    }
    check.accepted = true;
    return check;
}

}  // namespace dattest
