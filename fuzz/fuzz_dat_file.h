// DAT files from fuzz input: the input gives the plain pieces of a file and
// the harness makes a well-formed file of them (digest, key and cipher), so
// that mutations reach the extended header and the body.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "host/services/test_crypto_provider.h"
#include "runtime/types.h"

// The input's fixed fields: [storage byte][u32 content size][u16 L][L bytes
// of the piece L counts][the rest]; false when the input is shorter than
// them. L is cut to what the input holds.
struct FuzzDatInput {
    u8 storage = 0;
    u8 contentSize[4] = {};
    std::vector<u8> piece;
    std::vector<u8> rest;
};

inline bool FuzzSplitDatInput(const u8* data, size_t size, FuzzDatInput* out) {
    if (size < 7) return false;
    out->storage = data[0];
    memcpy(out->contentSize, data + 1, 4);
    size_t length = data[5] | (data[6] << 8);
    data += 7;
    size -= 7;
    if (length > size) length = size;
    out->piece.assign(data, data + length);
    out->rest.assign(data + length, data + size);
    return true;
}

// Input: [storage byte][u32 content size][u16 L][L bytes of plain extended
// header][plain body]; answers the DAT file (empty when the input is shorter
// than its fixed fields).
inline std::vector<u8> FuzzWrapDatFile(const u8* data, size_t size) {
    using Bytes = std::vector<u8>;
    FuzzDatInput input;
    if (!FuzzSplitDatInput(data, size, &input)) return Bytes();
    const u8 storage = input.storage;
    u32 contentSize;
    memcpy(&contentSize, input.contentSize, 4);
    Bytes& ext = input.piece;
    const u32 extLength = static_cast<u32>(ext.size());
    Bytes& body = input.rest;
    body.resize(DatPaddedLength(static_cast<u32>(body.size())), 0);
    // Pieces are padded one by one; only the last one can be short.
    u8 sizeBlock[8];
    StoreDatSizeBlock({contentSize, extLength}, sizeBlock);
    testhost::TestCryptoProvider digest;
    digest.HashReset();
    digest.HashUpdate(sizeBlock, 8);
    if (!body.empty()) digest.HashUpdate(body.data(), static_cast<u32>(body.size()));
    u8 key[20];
    memcpy(key, digest.HashFinal(), 20);
    Bytes file(kDatHeaderSize);
    BuildDatMagic(file.data());
    file[30] = 1;
    file[31] = storage;
    DeriveDatKey(key, file.data() + 33);
    CDATBlowfish cipher;
    DatKeyCipher(&cipher, key);
    memcpy(file.data() + 53, sizeBlock, 8);
    DatEncipherPiece(&cipher, file.data() + 53, 8);
    DescrambleExtHeader(ext.data(), static_cast<u32>(ext.size()));
    file.insert(file.end(), ext.begin(), ext.end());
    for (size_t offset = 0; offset < body.size(); offset += kDatPieceSize) {
        const size_t piece = kDatPieceSize;
        const u32 length = static_cast<u32>(body.size() - offset < piece ? body.size() - offset : piece);
        DatEncipherPiece(&cipher, body.data() + offset, length);
    }
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A DAT file signed in the two-level chain of the test host's toy scheme
// under the root key blob `root` (the build's root, see cmake/dat_root.cmake):
// the signer's key, its certificate under the root, and the signatures of
// the content digest and of the extended header's record area are made by
// the harness. Input: [storage byte][u32 content size][u16 D][D bytes of
// definitions (the extended header's record 2)][plain body]. Answers an empty
// file when the input is shorter than its fixed fields.
inline std::vector<u8> FuzzSignedDatFile(const u8* data, size_t size, const HostKeyBlob& root) {
    using Bytes = std::vector<u8>;
    FuzzDatInput input;
    if (!FuzzSplitDatInput(data, size, &input)) return Bytes();
    u32 contentSize;
    memcpy(&contentSize, input.contentSize, 4);
    const Bytes& definitions = input.piece;
    const Bytes& body = input.rest;

    const std::vector<u8> id = testhost::Sha1Of(reinterpret_cast<const u8*>("test signer"), 11);
    const HostKeyBlob signer = testhost::ToyKeyBlob(id.data());
    const Bytes certificate = testhost::ToyCertify(root, signer);
    auto item = [](Bytes& out, u8 kind, const u8* payload, size_t length) {
        const size_t total = 12 + length;
        const u8 head[12] = {kind, static_cast<u8>(total >> 8), static_cast<u8>(total), 'Z', 'T', 1, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), head, head + 12);
        out.insert(out.end(), payload, payload + length);
    };
    auto signatureBlock = [&](Bytes& out, const u8* digest) {
        item(out, 0xDD, signer.bytes, sizeof signer.bytes);
        item(out, 0xBB, certificate.data(), certificate.size());
        const Bytes signature = testhost::ToySign(signer, digest);
        item(out, 0xBB, signature.data(), signature.size());
    };
    auto record = [](Bytes& out, u32 id, const Bytes& payload) {
        const u32 head[2] = {id, static_cast<u32>(payload.size())};
        out.insert(out.end(), reinterpret_cast<const u8*>(head), reinterpret_cast<const u8*>(head) + 8);
        out.insert(out.end(), payload.begin(), payload.end());
    };
    const size_t blockSize = 152 + 140 + 140;
    const size_t areaLength = 8 + blockSize + 8 + definitions.size();
    const u32 extLength = static_cast<u32>(4 + blockSize + areaLength);
    if (extLength > 0xFFFF) return Bytes();

    // The content digest: the size block and the padded body.
    u8 sizeBlock[8];
    StoreDatSizeBlock({contentSize, extLength}, sizeBlock);
    Bytes padded = body;
    padded.resize(DatPaddedLength(static_cast<u32>(padded.size())), 0);
    Bytes hashed(sizeBlock, sizeBlock + 8);
    hashed.insert(hashed.end(), padded.begin(), padded.end());
    const std::vector<u8> contentDigest = testhost::Sha1Of(hashed.data(), hashed.size());

    Bytes contentSignature;
    signatureBlock(contentSignature, contentDigest.data());
    Bytes area;
    record(area, 1, contentSignature);
    record(area, 2, definitions);
    Bytes ext = {'H', 1, static_cast<u8>(blockSize), static_cast<u8>(blockSize >> 8)};
    signatureBlock(ext, testhost::Sha1Of(area.data(), area.size()).data());
    ext.insert(ext.end(), area.begin(), area.end());

    Bytes plain = {input.storage};
    plain.insert(plain.end(), input.contentSize, input.contentSize + 4);  // as given
    plain.push_back(static_cast<u8>(ext.size()));
    plain.push_back(static_cast<u8>(ext.size() >> 8));
    plain.insert(plain.end(), ext.begin(), ext.end());
    plain.insert(plain.end(), body.begin(), body.end());
    return FuzzWrapDatFile(plain.data(), plain.size());
}
