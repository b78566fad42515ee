#include "codecs/ciphers/crypt_idea.h"

namespace {

// a × b modulo 65537 with 0 standing for 65536.
inline u16 Mul(u16 a, u16 b) {
    u32 x = a ? a : 0x10000u;
    u32 y = b ? b : 0x10000u;
    u32 product = static_cast<u32>((static_cast<u64>(x) * y) % 0x10001u);
    return static_cast<u16>(product);  // 65536 becomes 0
}

// Multiplicative inverse modulo 65537 (0 and 1 are their own).
u16 MulInverse(u16 a) {
    if (a <= 1) return a;
    // a^(65537 - 2) by square and multiply; 65536 is written as 0.
    u64 result = 1, base = a;
    for (u32 e = 0x10001u - 2; e; e >>= 1) {
        if (e & 1) result = result * base % 0x10001u;
        base = base * base % 0x10001u;
    }
    return static_cast<u16>(result);
}

inline u16 AddInverse(u16 a) { return static_cast<u16>(0x10000u - a); }

}  // namespace

CryptIDEA::CryptIDEA() : m_encrypt(), m_decrypt(), m_valid(0) {}

CryptIDEA::~CryptIDEA() {
    volatile u16* p = m_encrypt;
    for (u32 i = 0; i < 52; ++i) p[i] = 0;
    p = m_decrypt;
    for (u32 i = 0; i < 52; ++i) p[i] = 0;
}

void CryptIDEA::SetKey(const u8 key[16]) {
    // Eight key words, then the 128-bit key rotated left by 25 bits for
    // every next eight.
    u8 k[16];
    for (u32 i = 0; i < 16; ++i) k[i] = key[i];
    for (u32 n = 0; n < 52; ++n) {
        if (n > 0 && n % 8 == 0) {
            u8 r[16];
            for (u32 i = 0; i < 16; ++i) {
                // 25 = 3 bytes and 1 bit.
                u8 hi = k[(i + 3) % 16];
                u8 lo = k[(i + 4) % 16];
                r[i] = static_cast<u8>((hi << 1) | (lo >> 7));
            }
            for (u32 i = 0; i < 16; ++i) k[i] = r[i];
        }
        u32 w = n % 8;
        m_encrypt[n] = static_cast<u16>((k[2 * w] << 8) | k[2 * w + 1]);
    }
    // Decryption: inverses in reverse order; the inner rounds swap the two
    // additive keys.
    const u16* e = m_encrypt;
    u16* d = m_decrypt;
    for (u32 r = 0; r <= 8; ++r) {
        u32 src = 6 * (8 - r);  // the output transform's (or round's) first key
        d[6 * r + 0] = MulInverse(e[src + 0]);
        bool outer = r == 0 || r == 8;
        d[6 * r + 1] = AddInverse(e[src + (outer ? 1 : 2)]);
        d[6 * r + 2] = AddInverse(e[src + (outer ? 2 : 1)]);
        d[6 * r + 3] = MulInverse(e[src + 3]);
        if (r < 8) {
            d[6 * r + 4] = e[src - 2];
            d[6 * r + 5] = e[src - 1];
        }
    }
    m_valid = 1;
}

void CryptIDEA::Cipher(const u16 subkeys[52], u8 block[8]) {
    u16 x1 = static_cast<u16>((block[0] << 8) | block[1]);
    u16 x2 = static_cast<u16>((block[2] << 8) | block[3]);
    u16 x3 = static_cast<u16>((block[4] << 8) | block[5]);
    u16 x4 = static_cast<u16>((block[6] << 8) | block[7]);
    const u16* k = subkeys;
    for (u32 round = 0; round < 8; ++round, k += 6) {
        x1 = Mul(x1, k[0]);
        x2 = static_cast<u16>(x2 + k[1]);
        x3 = static_cast<u16>(x3 + k[2]);
        x4 = Mul(x4, k[3]);
        u16 t0 = Mul(static_cast<u16>(x1 ^ x3), k[4]);
        u16 t1 = Mul(static_cast<u16>(t0 + (x2 ^ x4)), k[5]);
        t0 = static_cast<u16>(t0 + t1);
        x1 ^= t1;
        x4 ^= t0;
        u16 t = static_cast<u16>(x2 ^ t0);
        x2 = static_cast<u16>(x3 ^ t1);
        x3 = t;
    }
    // Output transform (the last round's swap undone).
    u16 y1 = Mul(x1, k[0]);
    u16 y2 = static_cast<u16>(x3 + k[1]);
    u16 y3 = static_cast<u16>(x2 + k[2]);
    u16 y4 = Mul(x4, k[3]);
    u16 out[4] = {y1, y2, y3, y4};
    for (u32 i = 0; i < 4; ++i) {
        block[2 * i] = static_cast<u8>(out[i] >> 8);
        block[2 * i + 1] = static_cast<u8>(out[i]);
    }
}

void CryptIDEA::EncryptBlock(u8 block[8]) const {
    if (m_valid) Cipher(m_encrypt, block);
}

void CryptIDEA::DecryptBlock(u8 block[8]) const {
    if (m_valid) Cipher(m_decrypt, block);
}
