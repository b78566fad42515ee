/*
 * XORs data with an RC4 keystream: SetKey shuffles the 256-byte permutation, and Process goes on
 * from the position the last call left, so cutting the data into pieces does not change the
 * result.
 */
#include "codecs/ciphers/crypt_rc4.h"

CryptRC4::CryptRC4() : m_i(0), m_j(0) {
    for (u32 n = 0; n < 256; ++n) m_state[n] = static_cast<u8>(n);
}

CryptRC4::~CryptRC4() {
    volatile u8* p = m_state;
    for (u32 n = 0; n < sizeof(m_state); ++n) p[n] = 0;
    m_i = m_j = 0;
}

bool CryptRC4::SetKey(const u8* key, u32 length) {
    if (!key || length == 0) return false;
    // Back to the identity order, so a second SetKey does not depend on the state before it.
    for (u32 n = 0; n < 256; ++n) m_state[n] = static_cast<u8>(n);
    u8 j = 0;
    for (u32 n = 0; n < 256; ++n) {
        j = static_cast<u8>(j + m_state[n] + key[n % length]);
        u8 t = m_state[n];
        m_state[n] = m_state[j];
        m_state[j] = t;
    }
    m_i = m_j = 0;
    return true;
}

void CryptRC4::Process(u8* data, u32 length) {
    u8 i = m_i, j = m_j;
    for (u32 n = 0; n < length; ++n) {
        i = static_cast<u8>(i + 1);
        j = static_cast<u8>(j + m_state[i]);
        u8 t = m_state[i];
        m_state[i] = m_state[j];
        m_state[j] = t;
        data[n] ^= m_state[static_cast<u8>(m_state[i] + m_state[j])];
    }
    m_i = i;
    m_j = j;
}
