// A Twofish variant: the published q permutations, MDS matrix, RS code, h and
// g functions and whitening, with the odd subkeys made as
// ROL(A + (B >> 1), 9) and 15 cycles of two rounds in which consecutive
// cycles share a subkey pair. Block words are little-endian.
#pragma once

#include "runtime/types.h"

class CryptTwofish {
public:
    enum { kBlockSize = 16, kMaxKeyBytes = 32 };

    CryptTwofish();
    ~CryptTwofish();

    // Keys of 16, 24 and 32 bytes build the published S-boxes. Other
    // lengths mix sizes as stored data expects: the subkeys of the next
    // standard size over the zero-padded key, the S-boxes as for a 32-byte
    // key. Past 32 bytes only the first 32 count. False without a key byte.
    bool SetKey(const u8* key, u32 length);
    void EncryptBlock(u8 block[16]) const;
    void DecryptBlock(u8 block[16]) const;

    u32 Subkey(u32 index) const { return index < 40 ? m_k[index] : 0; }

private:
    u32 G(u32 x) const {
        return m_sbox[0][x & 0xFF] ^ m_sbox[1][(x >> 8) & 0xFF] ^ m_sbox[2][(x >> 16) & 0xFF] ^ m_sbox[3][x >> 24];
    }

    u32 m_sbox[4][256];  // key-dependent S-box of each byte, merged with its MDS column
    u32 m_s[4];
    u32 m_k[40];
};
