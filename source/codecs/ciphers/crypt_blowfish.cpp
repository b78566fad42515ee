/*
 * Enciphers and deciphers 8-byte blocks in place with Blowfish. SetKey mixes the key into the
 * published tables and then replaces their entries with the cipher's own output. It must come
 * before the block calls, which otherwise work with the unkeyed tables.
 */
#include "codecs/ciphers/crypt_blowfish.h"

#include <string.h>

#include "runtime/big_endian.h"

CryptBlowfish::CryptBlowfish() {
    memcpy(m_s, kBlowfishInitialS, sizeof(m_s));
    memcpy(m_p, kBlowfishInitialP, sizeof(m_p));
}

CryptBlowfish::~CryptBlowfish() {
    volatile u8* p = reinterpret_cast<volatile u8*>(m_s);
    for (u32 i = 0; i < sizeof(m_s); ++i) p[i] = 0;
    p = reinterpret_cast<volatile u8*>(m_p);
    for (u32 i = 0; i < sizeof(m_p); ++i) p[i] = 0;
}

bool CryptBlowfish::SetKey(const u8* key, u32 length, u32 mask) {
    if (!key || length == 0) return false;
    // Restored on each call, so a new key does not build on what the previous one left.
    memcpy(m_s, kBlowfishInitialS, sizeof(m_s));
    memcpy(m_p, kBlowfishInitialP, sizeof(m_p));
    if (mask != kNoMask) {
        for (u32 box = 0; box < 4; ++box) m_s[box][0] &= mask;
    }
    u32 at = 0;
    for (u32 i = 0; i < 18; ++i) {
        u32 word = 0;
        for (u32 b = 0; b < 4; ++b) {
            word = (word << 8) | key[at];
            // The key repeats without a break between words: a 3-byte key gives bytes 0 1 2 0,
            // then 1 2 0 1.
            at = at + 1 == length ? 0 : at + 1;
        }
        m_p[i] ^= word;
    }
    u32 left = 0, right = 0;
    for (u32 i = 0; i < 18; i += 2) {
        // The output pair is fed in again, and each call already uses the entries replaced so far,
        // so the order of these loops is part of the result.
        Encrypt(&left, &right);
        m_p[i] = left;
        m_p[i + 1] = right;
    }
    for (u32 box = 0; box < 4; ++box) {
        for (u32 i = 0; i < 256; i += 2) {
            Encrypt(&left, &right);
            m_s[box][i] = left;
            m_s[box][i + 1] = right;
        }
    }
    return true;
}

void CryptBlowfish::Encrypt(u32* left, u32* right) const {
    u32 l = *left, r = *right;
    for (u32 i = 0; i < 16; i += 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i + 1];
        l ^= F(r);
    }
    *left = r ^ m_p[17];
    *right = l ^ m_p[16];
}

void CryptBlowfish::EncryptBlock(u8 block[8]) const {
    u32 l = LoadBE32(block), r = LoadBE32(block + 4);
    Encrypt(&l, &r);
    StoreBE32(block, l);
    StoreBE32(block + 4, r);
}

void CryptBlowfish::DecryptBlock(u8 block[8]) const {
    u32 l = LoadBE32(block), r = LoadBE32(block + 4);
    // The same network with the P-array taken from 17 down to 0.
    for (u32 i = 17; i > 1; i -= 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i - 1];
        l ^= F(r);
    }
    StoreBE32(block, r ^ m_p[0]);
    StoreBE32(block + 4, l ^ m_p[1]);
}
