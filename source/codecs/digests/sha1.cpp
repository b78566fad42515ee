/*
 * Computes SHA-1 digests, with one compression written in plain C++ and one using the processor's
 * SHA instructions. Update counts the bits and passes the data to FeedBlocks, which calls back
 * into Transform; Transform picks the compression by CPU on each call. Both read and write m_state
 * in the same layout, so they are interchangeable between calls. Final runs the padding and length
 * through Update, writes out the state and then resets the context for another message.
 */
#include "codecs/digests/block_feed.h"
#include "codecs/digests/sha1.h"

#include <immintrin.h>
#include <string.h>

#include "runtime/cpu_features.h"

namespace {

inline u32 Rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }
// The message words are big-endian: bytes 01 02 03 04 give 0x01020304. p may have any alignment.
inline u32 LoadBe32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Keeps just the latest 16 schedule words, each new one overwriting the word 16 rounds older,
// which no later round needs.
void CompressPortable(u32 state[5], const u8* data, u32 blocks) {
    for (; blocks != 0; --blocks, data += 64) {
        u32 w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
        u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// The indices stand for i - 3, i - 8, i - 14 and i - 16 modulo 16; for i = 16 they are 13, 8, 2
// and 0, and the result replaces w[0]. As it stores into w, it must be evaluated exactly once per
// round and in rising order of i.
#define SHA1_SCHEDULE(i) \
    (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// t is made first because it needs all the old values; the copies then run from e back to a, so
// each variable is read before it is overwritten.
#define SHA1_ROUND(f, k, wi)                             \
    {                                                    \
        const u32 t = Rotl(a, 5) + (f) + e + (k) + (wi); \
        e = d;                                           \
        d = c;                                           \
        c = Rotl(b, 30);                                 \
        b = a;                                           \
        a = t;                                           \
    }
        // d ^ (b & (c ^ d)) takes the bit of c where b is 1 and of d where b is 0. The first 16
        // rounds use the loaded words as they are; the schedule starts at round 16.
        for (int i = 0; i < 16; ++i) SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999, w[i])
        for (int i = 16; i < 20; ++i) SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999, SHA1_SCHEDULE(i))
        for (int i = 20; i < 40; ++i) SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1, SHA1_SCHEDULE(i))
        for (int i = 40; i < 60; ++i) SHA1_ROUND((b & c) | (d & (b | c)), 0x8F1BBCDC, SHA1_SCHEDULE(i))
        for (int i = 60; i < 80; ++i) SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6, SHA1_SCHEDULE(i))
#undef SHA1_ROUND
#undef SHA1_SCHEDULE
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// The processor's SHA-1 instructions: twenty groups of four rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaExtensions(u32 state[5], const u8* data,
                                                                       u32 blocks) {
    // Reverses all 16 bytes, which both swaps the bytes of each word and puts the first word in
    // the top lane, where the SHA-1 instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    // Reverses the lanes so that a is in the top one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // e sits in the top lane with zeros below. Group 0 adds m[0] to this whole vector, so the
    // lower lanes must be zero at the start of each block.
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; blocks != 0; --blocks, data += 64) {
        const __m128i saveAbcd = abcd;
        const __m128i saveE = e0;
        __m128i m[4];
        for (int j = 0; j < 4; ++j)
            m[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), byteSwap);
        // Not set here: group 0 assigns it before group 1 reads it.
        __m128i e1;
        // Group g of four rounds with words m[g & 3]; the words of group g + 4
        // are built from groups g to g + 3 as they come.
#define SHA1_GROUP(g, func)                                                                      \
    {                                                                                            \
        if ((g) >= 4)                                                                            \
            m[(g) & 3] = _mm_sha1msg2_epu32(                                                     \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(g) & 3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), \
                m[((g) + 3) & 3]);                                                               \
        if ((g) == 0) {                                                                          \
            e0 = _mm_add_epi32(e0, m[0]);                                                        \
            e1 = abcd;                                                                           \
            abcd = _mm_sha1rnds4_epu32(abcd, e0, func);                                          \
        } else if ((g) & 1) {                                                                    \
            e1 = _mm_sha1nexte_epu32(e1, m[(g) & 3]);                                            \
            e0 = abcd;                                                                           \
            abcd = _mm_sha1rnds4_epu32(abcd, e1, func);                                          \
        } else {                                                                                 \
            e0 = _mm_sha1nexte_epu32(e0, m[(g) & 3]);                                            \
            e1 = abcd;                                                                           \
            abcd = _mm_sha1rnds4_epu32(abcd, e0, func);                                          \
        }                                                                                        \
    }
        // The second argument selects the round function and constant, changing every five groups,
        // that is every 20 rounds. e0 and e1 alternate: one feeds the current group while the
        // other keeps the abcd from before it, from which the next group's e is derived.
        SHA1_GROUP(0, 0) SHA1_GROUP(1, 0) SHA1_GROUP(2, 0) SHA1_GROUP(3, 0) SHA1_GROUP(4, 0)
        SHA1_GROUP(5, 1) SHA1_GROUP(6, 1) SHA1_GROUP(7, 1) SHA1_GROUP(8, 1) SHA1_GROUP(9, 1)
        SHA1_GROUP(10, 2) SHA1_GROUP(11, 2) SHA1_GROUP(12, 2) SHA1_GROUP(13, 2) SHA1_GROUP(14, 2)
        SHA1_GROUP(15, 3) SHA1_GROUP(16, 3) SHA1_GROUP(17, 3) SHA1_GROUP(18, 3) SHA1_GROUP(19, 3)
#undef SHA1_GROUP
        e0 = _mm_sha1nexte_epu32(e0, saveE);
        abcd = _mm_add_epi32(abcd, saveAbcd);
    }
    // Back to memory order, with a in the lowest lane.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}

}  // namespace

void SHA1::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
    m_bitCount = 0;
    memset(m_block, 0, sizeof(m_block));
    m_buffered = 0;
}

// The SHA-instruction version may run only where the CPU has those instructions, hence the test
// before the call.
void SHA1::Transform(const u8* data, u32 blocks) {
    if (CpuHasShaExtensions())
        CompressShaExtensions(m_state, data, blocks);
    else
        CompressPortable(m_state, data, blocks);
}

void SHA1::Update(const u8* data, u32 length) {
    if (length == 0) return;
    // Widened before the shift: in 32 bits a length of 0x20000000 would shift to 0.
    m_bitCount += static_cast<u64>(length) << 3;
    m_buffered = FeedBlocks<64>(m_block, m_buffered, data, length,
                                [this](const u8* blocks, u32 count) { Transform(blocks, count); });
}

void SHA1::Final(u8 out[20]) {
    // Taken before the padding goes through Update, which counts those bytes too.
    const u64 bitCount = m_bitCount;
    u8 bits[8];
    for (int i = 0; i < 8; ++i) bits[i] = static_cast<u8>(bitCount >> (56 - 8 * i));
    // Fills up to byte 56 of a block. A 3-byte message gets 53 bytes, and 3 + 53 + 8 makes exactly
    // one block; with 56 bytes buffered it takes 64 and a further block.
    const u32 padLength = m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered;
    static const u8 kPadding[64] = {0x80};
    Update(kPadding, padLength);
    Update(bits, 8);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<u8>(m_state[i] >> (24 - 8 * j));
    }
    // Comes after the state is written out, as it overwrites m_state.
    Init();
}
