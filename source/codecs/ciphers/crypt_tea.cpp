/*
 * Enciphers and deciphers 8-byte blocks in place with TEA, each cycle updating first one half and
 * then the other with a running sum of the delta. SetKey must supply the key and delta before the
 * block calls.
 */
#include "codecs/ciphers/crypt_tea.h"

#include "runtime/little_endian.h"

CryptTEA::CryptTEA() : m_delta(1), m_cycles(16), m_key{0, 0, 0, 0} {}

CryptTEA::~CryptTEA() {
    volatile u32* p = m_key;
    for (u32 i = 0; i < 4; ++i) p[i] = 0;
}

void CryptTEA::SetKey(const u8 key[16], u32 delta) {
    m_delta = delta == 0 ? 1 : delta;
    for (u32 i = 0; i < 4; ++i) m_key[i] = LoadLE32(key + 4 * i);
}

void CryptTEA::EncryptBlock(u8 block[8]) const {
    u32 y = LoadLE32(block), z = LoadLE32(block + 4), sum = 0;
    const u32 k0 = m_key[0], k1 = m_key[1], k2 = m_key[2], k3 = m_key[3];
    for (u32 n = 0; n < m_cycles; ++n) {
        sum += m_delta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    StoreLE32(block, y);
    StoreLE32(block + 4, z);
}

void CryptTEA::DecryptBlock(u8 block[8]) const {
    // The sum that encryption ends with, modulo 2^32: a delta of 1 and 16 cycles give 16.
    u32 y = LoadLE32(block), z = LoadLE32(block + 4), sum = m_delta * m_cycles;
    const u32 k0 = m_key[0], k1 = m_key[1], k2 = m_key[2], k3 = m_key[3];
    for (u32 n = 0; n < m_cycles; ++n) {
        // z was changed last, so it is undone first, with the y and sum it was made from.
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= m_delta;
    }
    StoreLE32(block, y);
    StoreLE32(block + 4, z);
}
