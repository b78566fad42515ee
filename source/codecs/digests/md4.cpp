/*
 * Computes MD4 over data that may arrive in pieces of any length. Update passes whole blocks to
 * Transform and keeps the remainder in m_block, while m_byteCount gives both the fill of that
 * block and the length appended by Final. Final then resets the object for another message.
 */
#include "codecs/digests/block_feed.h"
#include "codecs/digests/md4.h"

#include <string.h>

namespace {

inline u32 Rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void MD4::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_byteCount = 0;
    memset(m_block, 0, sizeof(m_block));
}

void MD4::Transform(const u8 block[64]) {
    u32 x[16];
    memcpy(x, block, 64);  // little-endian words
    u32 a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
// Picks y's bit where x is set and z's where it is clear, without needing a NOT.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
    static const int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static const int kShift1[4] = {3, 7, 11, 19};
    static const int kShift2[4] = {3, 5, 9, 13};
    static const int kShift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        // Each step computes one new word and shifts the four roles along, so after four steps
        // every variable is back in its own role and the shift table repeats.
        const u32 t = Rotl(a + MD4_F(b, c, d) + x[i], kShift1[i & 3]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const u32 t = Rotl(a + MD4_G(b, c, d) + x[kOrder2[i]] + 0x5A827999, kShift2[i & 3]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const u32 t = Rotl(a + MD4_H(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1, kShift3[i & 3]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
#undef MD4_F
#undef MD4_G
#undef MD4_H
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void MD4::Update(const u8* data, u32 length) {
    // Taken before the count grows, as it describes what m_block already holds: after 70 bytes it
    // is 6. This is also why FeedBlocks' return value can be ignored.
    const u32 buffered = static_cast<u32>(m_byteCount & 63);
    m_byteCount += length;
    FeedBlocks<64>(m_block, buffered, data, length, [this](const u8* blocks, u32 count) {
        for (; count != 0; --count, blocks += 64) Transform(blocks);
    });
}

void MD4::Final(u8 out[16]) {
    FinishBlocksLe(m_block, static_cast<u32>(m_byteCount & 63), m_byteCount, 0x80,
                   [this](const u8* block) { Transform(block); });
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<u8>(m_state[i] >> (8 * j));
    }
    // Must come after the digest is copied out, because it overwrites m_state.
    Init();
}
