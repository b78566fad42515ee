// The Blowfish block cipher (16 rounds, blocks as two big-endian halves) with
// an optional mask ANDed into the first entry of each S-box before the key
// is mixed in.
#pragma once

#include "runtime/types.h"

// The published initial tables (crypt_blowfish_tables.cpp): the P-array and
// the four S-boxes one after the other.
extern const u32 kBlowfishInitialP[18];
extern const u32 kBlowfishInitialS[4 * 256];

class CryptBlowfish {
public:
    enum { kBlockSize = 8 };
    enum : u32 { kNoMask = 0xFFFFFFFFu };

    CryptBlowfish();
    ~CryptBlowfish();

    // False without a key byte. A mask of kNoMask leaves the tables as
    // published.
    bool SetKey(const u8* key, u32 length, u32 mask);
    void EncryptBlock(u8 block[8]) const;
    void DecryptBlock(u8 block[8]) const;

private:
    u32 F(u32 x) const {
        return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF]) ^ m_s[2][(x >> 8) & 0xFF]) + m_s[3][x & 0xFF];
    }
    void Encrypt(u32* left, u32* right) const;

    u32 m_s[4][256];
    u32 m_p[18];
};
