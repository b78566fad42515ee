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

// The inverse of EncryptWords on the stored words of N blocks: `w0[k]` and
// `w1[k]` in, the plain words out in the same places. Each round's value is
// folded into its half one table sum at a time, which needs one scratch word
// a block fewer than forming the whole round first.
template <u32 N>
__attribute__((always_inline)) inline void CDATBlowfish::DecryptLanes(u32 (&w0)[N], u32 (&w1)[N]) const {
    u32 a[N], b[N];
#pragma GCC unroll 4
    for (u32 k = 0; k < N; ++k) {
        a[k] = w1[k] ^ m_p[16];
        b[k] = w0[k] ^ m_p[17];
    }
#pragma GCC unroll 8
    for (int i = 15; i > 0; i -= 2) {
#pragma GCC unroll 4
        for (u32 k = 0; k < N; ++k) {
            const u32 x = a[k] ^ m_p[i];
            b[k] ^= m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF];
            b[k] ^= m_s[2][(x >> 8) & 0xFF] + m_s[3][x & 0xFF];
        }
#pragma GCC unroll 4
        for (u32 k = 0; k < N; ++k) {
            const u32 x = b[k] ^ m_p[i - 1];
            a[k] ^= m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF];
            a[k] ^= m_s[2][(x >> 8) & 0xFF] + m_s[3][x & 0xFF];
        }
    }
#pragma GCC unroll 4
    for (u32 k = 0; k < N; ++k) {
        w0[k] = b[k];
        w1[k] = a[k];
    }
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

// Blocks decipher independently (CBC only mixes in the stored block before),
// so they are taken kDecipherLanes at a time: two in the 32-bit build, where
// two blocks' halves and the object pointer fill the registers, four where
// there are more.
#if defined(__i386__)
static constexpr u32 kDecipherLanes = 2;
#else
static constexpr u32 kDecipherLanes = 4;
#endif

bool CDATBlowfish::DecryptBlocks(u8* buffer, u32 length) {
    if ((length & 7) != 0 || !m_keyed) return false;
    const bool cbc = m_mode == MODE_CBC;
    u32 c0 = m_chain0, c1 = m_chain1;
    const u32 group = 8 * kDecipherLanes;
    u32 offset = 0;
    for (; length - offset >= group; offset += group) {
        u8* at = buffer + offset;
        u32 w0[kDecipherLanes], w1[kDecipherLanes];
#pragma GCC unroll 4
        for (u32 k = 0; k < kDecipherLanes; ++k) {
            w0[k] = LoadLe32(at + 8 * k);
            w1[k] = LoadLe32(at + 8 * k + 4);
        }
        DecryptLanes(w0, w1);
        if (cbc) {
            // Each block's chain is the stored block before it, still in the
            // buffer until the group is written.
            const u32 next0 = LoadLe32(at + group - 8), next1 = LoadLe32(at + group - 4);
#pragma GCC unroll 4
            for (u32 k = 1; k < kDecipherLanes; ++k) {
                w0[k] ^= LoadLe32(at + 8 * k - 8);
                w1[k] ^= LoadLe32(at + 8 * k - 4);
            }
            w0[0] ^= c0;
            w1[0] ^= c1;
            c0 = next0;
            c1 = next1;
        }
#pragma GCC unroll 4
        for (u32 k = 0; k < kDecipherLanes; ++k) {
            StoreLe32(at + 8 * k, w0[k]);
            StoreLe32(at + 8 * k + 4, w1[k]);
        }
    }
    for (; offset < length; offset += 8) {
        u32 w0[1] = {LoadLe32(buffer + offset)}, w1[1] = {LoadLe32(buffer + offset + 4)};
        const u32 stored0 = w0[0], stored1 = w1[0];
        DecryptLanes(w0, w1);
        if (cbc) {
            w0[0] ^= c0;
            w1[0] ^= c1;
            c0 = stored0;
            c1 = stored1;
        }
        StoreLe32(buffer + offset, w0[0]);
        StoreLe32(buffer + offset + 4, w1[0]);
    }
    if (cbc) {
        m_chain0 = c0;
        m_chain1 = c1;
    }
    return true;
}
