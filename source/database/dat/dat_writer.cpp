#include "database/dat/dat_writer.h"

#include <string.h>

#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "runtime/host/host_services.h"

namespace {

// Holds the buffers that see keys or plain pieces and wipes them on every exit.
struct WriterScratch {
    u8 digest[kDatDigestSize];
    u8 sizeBlock[kDatSizeBlockSize];
    u8 piece[kDatPieceSize];
    DatHeader header;
    CDATBlowfish cipher;

    ~WriterScratch() {
        explicit_bzero(digest, sizeof(digest));
        explicit_bzero(sizeBlock, sizeof(sizeBlock));
        explicit_bzero(piece, sizeof(piece));
        explicit_bzero(&header, sizeof(header));
    }
};

// The piece at `offset`, padded with zeros to whole cipher blocks, in `out`.
u32 PaddedPiece(const DatWriteRequest& request, u32 offset, u8* out) {
    const u32 remaining = request.bodyLength - offset;
    const u32 length = remaining < kDatPieceSize ? remaining : kDatPieceSize;
    memcpy(out, request.body + offset, length);
    const u32 padded = DatPaddedLength(length);
    memset(out + length, 0, padded - length);
    return padded;
}

bool Fail(ErrorRecord* error, u32 code) {
    if (error != nullptr) error->SetError(code);
    return false;
}

}  // namespace

bool WriteDatFile(const DatWriteRequest& request, IDatOutput* output, ErrorRecord* error) {
    IHostCryptoProvider* crypto = request.crypto;
    if (crypto == nullptr || output == nullptr || (request.body == nullptr && request.bodyLength != 0))
        return Fail(error, ERR_PARAMETER);

    WriterScratch scratch;
    const DatSizeBlock sizeBlock = {request.contentSize, 0};
    StoreDatSizeBlock(sizeBlock, scratch.sizeBlock);

    // The content digest: the plain size block, then every padded piece.
    crypto->HashReset();
    crypto->HashUpdate(scratch.sizeBlock, kDatSizeBlockSize);
    for (u32 offset = 0; offset < request.bodyLength; offset += kDatPieceSize) {
        const u32 remaining = request.bodyLength - offset;
        if (remaining >= kDatPieceSize) {
            crypto->HashUpdate(request.body + offset, kDatPieceSize);
        } else {
            const u32 padded = PaddedPiece(request, offset, scratch.piece);
            crypto->HashUpdate(scratch.piece, padded);
        }
        if (remaining <= kDatPieceSize) break;
    }
    const u8* digest = crypto->HashFinal();
    if (digest == nullptr) return Fail(error, ERR_OPERATION_FAILED);
    memcpy(scratch.digest, digest, kDatDigestSize);

    // Header: magic, format byte, storage byte, reserved, masked digest and
    // the size block enciphered with the digest as key.
    BuildDatMagic(scratch.header.magic);
    scratch.header.formatByte = kDatFormatByte;
    scratch.header.storageByte = request.storageByte;
    scratch.header.reserved = 0;
    DeriveDatKey(scratch.digest, scratch.header.maskedDigest);
    memcpy(scratch.header.sizeBlock, scratch.sizeBlock, kDatSizeBlockSize);
    if (!DatKeyCipher(&scratch.cipher, scratch.digest) ||
        !DatEncipherPiece(&scratch.cipher, scratch.header.sizeBlock, kDatSizeBlockSize))
        return Fail(error, ERR_OPERATION_FAILED);
    if (!output->Write(reinterpret_cast<const u8*>(&scratch.header), kDatHeaderSize))
        return Fail(error, ERR_OPERATION_FAILED);

    // Body: each padded piece enciphered on its own.
    for (u32 offset = 0; offset < request.bodyLength; offset += kDatPieceSize) {
        const u32 padded = PaddedPiece(request, offset, scratch.piece);
        if (!DatEncipherPiece(&scratch.cipher, scratch.piece, padded) || !output->Write(scratch.piece, padded))
            return Fail(error, ERR_OPERATION_FAILED);
        if (request.bodyLength - offset <= kDatPieceSize) break;
    }
    return true;
}
