#include "codecs/ciphers/crypt_tea.h"

namespace {

inline u32 LoadLE(const u8* p) {
    return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[3]) << 24);
}
inline void StoreLE(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

}  // namespace

CryptTEA::CryptTEA() : m_delta(1), m_cycles(16), m_key{0, 0, 0, 0} {}

CryptTEA::~CryptTEA() {
    volatile u32* p = m_key;
    for (u32 i = 0; i < 4; ++i) p[i] = 0;
}

void CryptTEA::SetKey(const u8 key[16], u32 delta) {
    m_delta = delta == 0 ? 1 : delta;
    for (u32 i = 0; i < 4; ++i) m_key[i] = LoadLE(key + 4 * i);
}

void CryptTEA::EncryptBlock(u8 block[8]) const {
    u32 y = LoadLE(block), z = LoadLE(block + 4), sum = 0;
    const u32 k0 = m_key[0], k1 = m_key[1], k2 = m_key[2], k3 = m_key[3];
    for (u32 n = 0; n < m_cycles; ++n) {
        sum += m_delta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    StoreLE(block, y);
    StoreLE(block + 4, z);
}

void CryptTEA::DecryptBlock(u8 block[8]) const {
    u32 y = LoadLE(block), z = LoadLE(block + 4), sum = m_delta * m_cycles;
    const u32 k0 = m_key[0], k1 = m_key[1], k2 = m_key[2], k3 = m_key[3];
    for (u32 n = 0; n < m_cycles; ++n) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= m_delta;
    }
    StoreLE(block, y);
    StoreLE(block + 4, z);
}
