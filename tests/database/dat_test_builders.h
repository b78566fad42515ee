// Test-side builders of DAT files and their parts: signature items and
// blocks, extended headers (plain and scrambled) and whole files with or
// without an extended header, plus a checker that follows the reading steps
// of the format (header, key, size block, length and content digest).
#pragma once

#include <string>
#include <vector>

#include "database/dat/dat_format.h"
#include "host/services/test_crypto_provider.h"

namespace dattest {

using Bytes = std::vector<u8>;

Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);
// Byte i = (i * mul + add) & 0xFF.
Bytes Pattern(size_t length, u32 mul, u32 add = 3);

// One DatSignatureItem: type, big-endian length field, "ZT\x01", six zero
// bytes, payload.
Bytes SignatureItem(u8 type, u16 lengthField, const Bytes& payload);
// Key item of `signer`, its certificate under `root`, and the signature of
// `digest20` under `signer`. With `zeroSignatureLengths` the two 0xBB items
// carry the length field 0 that stands for 140.
Bytes SignatureBlock(const testhost::TestSigningKey& root, const testhost::TestSigningKey& signer,
                     const u8* digest20, bool zeroSignatureLengths = false);

struct ExtRecord {
    u32 id;
    Bytes data;
};
Bytes RecordsArea(const std::vector<ExtRecord>& records);
// 'H', `second`, u16 S, the signature block, the records area; plain form.
Bytes ExtHeaderPlain(const Bytes& signatureBlock, const Bytes& recordsArea, u8 second = 1);
// An extended header whose block signs the SHA-1 digest of its records area.
Bytes SignedExtHeaderPlain(const testhost::TestSigningKey& root, const testhost::TestSigningKey& signer,
                           const std::vector<ExtRecord>& records);

// A whole DAT file; `extPlain` is stored scrambled after the header and its
// length goes into the size block. Digest through `crypto`.
Bytes DatFile(IHostCryptoProvider* crypto, const Bytes& body, u8 storageByte, u32 contentSize,
              const Bytes& extPlain = Bytes());

struct DatCheck {
    bool accepted = false;
    std::string reason;        // why a file was rejected
    u8 storageByte = 0;
    DatSizeBlock sizeBlock = {0, 0};
    Bytes extPlain;            // descrambled extended header
    Bytes plainBody;           // deciphered body, padding included
};
// Reading steps 1 to 6 and the structural test of step 7 ('H', nonzero byte,
// S <= L - 4); the signature checks are not made.
DatCheck CheckDatFile(IHostCryptoProvider* crypto, const Bytes& file);

}  // namespace dattest
