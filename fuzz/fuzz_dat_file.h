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

// Input: [storage byte][u32 content size][u16 L][L bytes of plain extended
// header][plain body]; answers the DAT file (empty when the input is shorter
// than its fixed fields).
inline std::vector<u8> FuzzWrapDatFile(const u8* data, size_t size) {
    using Bytes = std::vector<u8>;
    if (size < 7) return Bytes();
    const u8 storage = data[0];
    u32 contentSize;
    memcpy(&contentSize, data + 1, 4);
    u32 extLength = data[5] | (data[6] << 8);
    data += 7;
    size -= 7;
    if (extLength > size) extLength = static_cast<u32>(size);
    Bytes ext(data, data + extLength);
    Bytes body(data + extLength, data + size);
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
        const u32 length = static_cast<u32>(body.size() - offset < kDatPieceSize ? body.size() - offset : kDatPieceSize);
        DatEncipherPiece(&cipher, body.data() + offset, length);
    }
    file.insert(file.end(), body.begin(), body.end());
    return file;
}
