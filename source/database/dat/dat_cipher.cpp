#include "database/dat/dat_cipher.h"

#include <string.h>

#include "database/dat/dat_format_constants.h"

namespace {

inline u32 LoadLe32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline void StoreLe32(u8* p, u32 v) { memcpy(p, &v, 4); }

}  // namespace

CDATBlowfish::CDATBlowfish() : m_mode(MODE_ECB), m_chain0(0), m_chain1(0), m_keyed(false) {}

CDATBlowfish::~CDATBlowfish() {
    explicit_bzero(m_s, sizeof(m_s));
    explicit_bzero(m_p, sizeof(m_p));
}

// The round function over the four tables, each reached at a constant offset
// from the object.
__attribute__((always_inline)) inline u32 CDATBlowfish::Round(u32 x) const {
    return (m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF]) ^ (m_s[2][(x >> 8) & 0xFF] + m_s[3][x & 0xFF]);
}

// The round loops are unrolled where there are registers to spare; the
// 32-bit build keeps them rolled, as the unrolled rounds spill the halves
// there and run no faster under emulation.
#if defined(__i386__)
#define DAT_CIPHER_ROUNDS
#else
#define DAT_CIPHER_ROUNDS _Pragma("GCC unroll 8")
#endif

__attribute__((always_inline)) inline void CDATBlowfish::EncryptWords(u32& left, u32& right) const {
    u32 l = left, r = right;
    DAT_CIPHER_ROUNDS
    for (int i = 0; i < 16; i += 2) {
        r ^= Round(l ^ m_p[i]);
        l ^= Round(r ^ m_p[i + 1]);
    }
    left = l ^ m_p[17];
    right = r ^ m_p[16];
}

// The inverse of EncryptWords on the stored words: `w0` and `w1` in, the
// plain words out in the same places.
__attribute__((always_inline)) inline void CDATBlowfish::DecryptWords(u32& w0, u32& w1) const {
    u32 a = w1 ^ m_p[16];
    u32 b = w0 ^ m_p[17];
    DAT_CIPHER_ROUNDS
    for (int i = 15; i > 0; i -= 2) {
        b ^= Round(a ^ m_p[i]);
        a ^= Round(b ^ m_p[i - 1]);
    }
    w0 = b;
    w1 = a;
}

bool CDATBlowfish::SetKey(u32 /*flag*/, const u8* key, u32 length) {
    if (key == nullptr || length == 0 || (length & 3) != 0) {
        m_keyed = false;
        return false;
    }
    memcpy(m_p, kDatCipherInitialP, sizeof(m_p));
    static_assert(sizeof(m_s) == sizeof(kDatCipherInitialS), "cipher tables");
    memcpy(m_s, kDatCipherInitialS, sizeof(m_s));
    for (u32 i = 0; i < 18; ++i) m_p[i] ^= LoadLe32(key + (4 * i) % length);
    u32 l = 0, r = 0;
    for (u32 i = 0; i < 18; i += 2) {
        EncryptWords(l, r);
        m_p[i] = l;
        m_p[i + 1] = r;
    }
    for (u32 i = 0; i < 1024; i += 2) {
        EncryptWords(l, r);
        m_s[i / 256][i % 256] = l;
        m_s[i / 256][i % 256 + 1] = r;
    }
    m_keyed = true;
    return true;
}

bool CDATBlowfish::SetMode(u32 mode) {
    if (mode != MODE_ECB && mode != MODE_CBC) return false;
    m_mode = mode;
    return true;
}

bool CDATBlowfish::EncryptBlocks(u8* buffer, u32 length) {
    if ((length & 7) != 0 || !m_keyed) return false;
    const bool cbc = m_mode == MODE_CBC;
    u32 c0 = m_chain0, c1 = m_chain1;
    for (u32 offset = 0; offset < length; offset += 8) {
        u32 l = LoadLe32(buffer + offset), r = LoadLe32(buffer + offset + 4);
        if (cbc) {
            l ^= c0;
            r ^= c1;
        }
        EncryptWords(l, r);
        c0 = l;
        c1 = r;
        StoreLe32(buffer + offset, l);
        StoreLe32(buffer + offset + 4, r);
    }
    if (cbc) {
        m_chain0 = c0;
        m_chain1 = c1;
    }
    return true;
}

bool CDATBlowfish::DecryptBlocks(u8* buffer, u32 length) {
    if ((length & 7) != 0 || !m_keyed) return false;
    const bool cbc = m_mode == MODE_CBC;
    u32 c0 = m_chain0, c1 = m_chain1;
    for (u32 offset = 0; offset < length; offset += 8) {
        const u32 w0 = LoadLe32(buffer + offset), w1 = LoadLe32(buffer + offset + 4);
        u32 b = w0, a = w1;
        DecryptWords(b, a);
        if (cbc) {
            b ^= c0;
            a ^= c1;
            c0 = w0;
            c1 = w1;
        }
        StoreLe32(buffer + offset, b);
        StoreLe32(buffer + offset + 4, a);
    }
    if (cbc) {
        m_chain0 = c0;
        m_chain1 = c1;
    }
    return true;
}
