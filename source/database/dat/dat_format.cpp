/*
 * Provides the byte-level steps of the DAT format: the size block, the magic, the digest mask, the
 * extended-header scrambler and the piece cipher calls. DatMagicMatches builds the expected magic
 * through BuildDatMagic and DataObfusticator on each call. The digest mask and the extended-header
 * scrambler are XORs that depend on position alone, so applying either twice restores the input.
 * DatKeyCipher has to run before the piece functions.
 */
#include "database/dat/dat_format.h"

#include <string.h>

#include "database/dat/dat_cipher.h"
#include "runtime/host/host_services.h"

const u8 kDatItemMarker[3] = {'Z', 'T', 0x01};

void StoreDatSizeBlock(const DatSizeBlock& block, u8 out[8]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<u8>(block.contentSize >> (8 * i));
        out[4 + i] = static_cast<u8>(block.extHeaderLength >> (8 * i));
    }
}

DatSizeBlock LoadDatSizeBlock(const u8 in[8]) {
    DatSizeBlock block = {0, 0};
    for (int i = 3; i >= 0; --i) {
        // Works from the highest byte down, so 10 27 00 00 becomes 0x2710, which is 10000.
        block.contentSize = (block.contentSize << 8) | in[i];
        block.extHeaderLength = (block.extHeaderLength << 8) | in[4 + i];
    }
    return block;
}

DataObfusticator::DataObfusticator() {
    u32 a = kDatObfuscatorSeed;
    for (u32 k = 0; k < 256; ++k) {
        // Each entry feeds the next through a, so the table must be filled in ascending order:
        // with a = 3 at k = 5 the entry is 14.
        m_table[k] = static_cast<u8>(k + a * a);
        a = m_table[k];
    }
}

DataObfusticator::~DataObfusticator() {}

void DataObfusticator::Scramble(const u8* src, u8* dst, u32 length) const {
    if (src != dst) memmove(dst, src, length);
    // Testing j + 1 instead of length - 1 keeps a length of 0 from wrapping.
    for (u32 j = 0; j + 1 < length; j += 2) {
        u8 x = dst[j], y = dst[j + 1];
        for (int round = 0; round < 8; ++round) {
            y ^= m_table[x];
            x ^= m_table[y];
        }
        dst[j] = x;
        dst[j + 1] = y;
    }
}

void BuildDatMagic(u8 out[30]) {
    DataObfusticator obfusticator;
    obfusticator.Scramble(kDatMagicTable, out, kDatMagicSize);
}

void WipeAndFree(u8*& block, size_t size) {
    if (block == nullptr) return;
    explicit_bzero(block, size);
    EngineFree(block);
    block = nullptr;
}

bool DatMagicMatches(const u8* magic) {
    u8 expected[kDatMagicSize];
    BuildDatMagic(expected);
    const bool match = memcmp(expected, magic, kDatMagicCompared) == 0;
    explicit_bzero(expected, sizeof(expected));
    return match;
}

u8 DatDigestMaskByte(u32 index) {
    // The remainder keeps the shift below the 32-bit width, where a larger shift would be
    // undefined.
    const u32 shifted = (index + kDatMaskConstant) << (index % 32);
    return static_cast<u8>((0u - index) ^ shifted);
}

void DeriveDatKey(const u8 in[20], u8 out[20]) {
    for (u32 i = 0; i < kDatDigestSize; ++i) out[i] = in[i] ^ DatDigestMaskByte(i);
}

void DescrambleExtHeader(u8* data, u32 length) {
    u32 a = 0, b = 0;
    for (u32 i = 0; i < length; ++i) {
        // The first three bytes are XORed with 0x6E, 0x6E and 0x6F, since b is 0, 0 and then 1.
        data[i] ^= static_cast<u8>(b ^ (b >> 16) ^ (b >> 24) ^ 0x6E);
        a += i / 3;
        b = (b + i) ^ a;
    }
}

bool DatKeyCipher(CDATBlowfish* cipher, const u8 key[20]) {
    if (!cipher->SetKey(0, key, kDatDigestSize)) return false;
    cipher->SetMode(CDATBlowfish::MODE_CBC);
    cipher->ResetChain();
    return true;
}

bool DatEncipherPiece(CDATBlowfish* cipher, u8* piece, u32 length) {
    // Restarting the chain makes each piece independent, so pieces can be handled in any order.
    cipher->ResetChain();
    return cipher->EncryptBlocks(piece, length);
}

bool DatDecipherPiece(CDATBlowfish* cipher, u8* piece, u32 length) {
    cipher->ResetChain();
    return cipher->DecryptBlocks(piece, length);
}
