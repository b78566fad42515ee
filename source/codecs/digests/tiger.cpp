/*
 * Hashes a message by running 64-byte blocks through Tiger's three table-driven passes over a
 * 192-bit state. Update and Final both hand their blocks to Transform, and KeySchedule reworks the
 * message words between passes. The fill of m_block is derived from m_byteCount, so the count and
 * the buffer must change together.
 */
#include "codecs/digests/block_feed.h"
#include "codecs/digests/tiger.h"

#include <string.h>

namespace {

const u64* const kT1 = kTigerSBoxes;
const u64* const kT2 = kTigerSBoxes + 256;
const u64* const kT3 = kTigerSBoxes + 512;
const u64* const kT4 = kTigerSBoxes + 768;

// The even bytes of c pick the entries subtracted from a, the odd bytes those added to b, with the
// tables in reverse order.
inline void Round(u64& a, u64& b, u64& c, u64 x, u64 mul) {
    c ^= x;
    const u32 lo = static_cast<u32>(c), hi = static_cast<u32>(c >> 32);
    a -= kT1[lo & 0xFF] ^ kT2[(lo >> 16) & 0xFF] ^ kT3[hi & 0xFF] ^ kT4[(hi >> 16) & 0xFF];
    b += kT4[(lo >> 8) & 0xFF] ^ kT3[lo >> 24] ^ kT2[(hi >> 8) & 0xFF] ^ kT1[hi >> 24];
    b *= mul;
}

inline void Pass(u64& a, u64& b, u64& c, const u64* x, u64 mul) {
    Round(a, b, c, x[0], mul);
    Round(b, c, a, x[1], mul);
    Round(c, a, b, x[2], mul);
    Round(a, b, c, x[3], mul);
    Round(b, c, a, x[4], mul);
    Round(c, a, b, x[5], mul);
    Round(a, b, c, x[6], mul);
    Round(b, c, a, x[7], mul);
}

// Works in place: later steps read words that earlier ones have changed, so the order is part of
// the hash.
inline void KeySchedule(u64* x) {
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ ((~x[1]) << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ ((~x[4]) >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ ((~x[7]) << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ ((~x[2]) >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

}  // namespace

void Tiger::Init() {
    m_state[0] = 0x0123456789ABCDEFULL;
    m_state[1] = 0xFEDCBA9876543210ULL;
    m_state[2] = 0xF096A5B4C3B2E187ULL;
    m_passes = 3;
    m_byteCount = 0;
    memset(m_block, 0, sizeof(m_block));
}

void Tiger::Transform(const u8 block[64]) {
    u64 x[8];
    memcpy(x, block, 64);  // little-endian words
    u64 a = m_state[0], b = m_state[1], c = m_state[2];
    const u64 aa = a, bb = b, cc = c;
    Pass(a, b, c, x, 5);
    KeySchedule(x);
    Pass(c, a, b, x, 7);
    KeySchedule(x);
    Pass(b, c, a, x, 9);
    // Init sets m_passes to 3, and with that value no extra pass runs.
    for (u32 pass = 3; pass < m_passes; ++pass) {
        KeySchedule(x);
        Pass(a, b, c, x, 9);
        const u64 t = a;
        a = c;
        c = b;
        b = t;
    }
    // Combining with the incoming state keeps the block step from simply being run backwards.
    m_state[0] = a ^ aa;
    m_state[1] = b - bb;
    m_state[2] = c + cc;
}

void Tiger::Update(const u8* data, u32 length) {
    // Taken before the count grows: after 70 bytes, 70 & 63 = 6 are waiting.
    const u32 buffered = static_cast<u32>(m_byteCount & 63);
    m_byteCount += length;
    FeedBlocks<64>(m_block, buffered, data, length, [this](const u8* blocks, u32 count) {
        for (; count != 0; --count, blocks += 64) Transform(blocks);
    });
}

void Tiger::Final(u8 out[24]) {
    FinishBlocksLe(m_block, static_cast<u32>(m_byteCount & 63), m_byteCount, 0x01,
                   [this](const u8* block) { Transform(block); });
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<u8>(m_state[i] >> (8 * j));
    }
    Init();
}
