/*
 * Computes SHA-256 digests, either in plain C++ or with the processor's SHA instructions, as
 * Transform decides on each call. Update advances a bit count split over two words and gives the
 * bytes to FeedBlocks, whose callback is Transform. Finalize pads through Update, stores the state
 * as the digest and closes the object until Init is called. Reading the digest finalizes it, so
 * bytes added afterwards are ignored.
 */
#include "codecs/digests/block_feed.h"
#include "codecs/digests/sha256.h"

#include <immintrin.h>
#include <string.h>

#include "runtime/cpu_features.h"

namespace {

// The alignment is required: the SHA-instruction version reads four constants at a time with an
// aligned load, at offsets that are multiples of 16 bytes.
const u32 kK[64] __attribute__((aligned(16))) = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

inline u32 Rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u32 LoadBe32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void StoreBe32(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Expands all 64 schedule words first, then runs the rounds over them. Sums wrap modulo 2^32, as
// the algorithm requires.
void CompressPortable(u32 state[8], const u8* data, u32 blocks) {
    for (; blocks != 0; --blocks, data += 64) {
        u32 w[64];
        for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
        // For i = 16 this combines w[0], w[1], w[9] and w[14], so words must be built in rising
        // order.
        for (int i = 16; i < 64; ++i) {
            const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = state[0], b = state[1], c = state[2], d = state[3];
        u32 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // g ^ (e & (f ^ g)) picks f where e has a 1 bit and g elsewhere; in t2, (a & b) | (c &
            // (a | b)) is the majority of the three bits.
            const u32 t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) + kK[i] + w[i];
            const u32 t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)));
            // The order matters: each variable is copied on before it is replaced, and e takes the
            // old d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The processor's SHA-256 instructions: four rounds per pair of sha256rnds2.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaExtensions(u32 state[8], const u8* data,
                                                                       u32 blocks) {
    // Swaps the bytes within each word but keeps the word order, so word 0 stays in the lowest
    // lane and lines up with the constants in kK.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the state as ABEF and CDGH, not as a to d and e to h. The
    // letters beside the next steps name the lanes from the highest to the lowest.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);        // CDGH

    for (; blocks != 0; --blocks, data += 64) {
        const __m128i saveAbef = state0;
        const __m128i saveCdgh = state1;
        __m128i m[4];
        for (int j = 0; j < 4; ++j)
            m[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), byteSwap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i w = m[g & 3];
            // Adds the constants into a separate vector, because the plain words in m are still
            // needed for the schedule.
            __m128i k = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
            // Two rounds, using the low two lanes of k. The result is the new ABEF, while the old
            // ABEF now serves as CDGH, so the two variables swap roles; the second call swaps them
            // back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, k);
            // Brings the upper two sums down for the group's other two rounds.
            k = _mm_shuffle_epi32(k, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, k);
            // Sixteen groups are needed and four come from the block, so the last to be built is
            // 15, at g = 11.
            if (g < 12) {
                // Words of group g + 4 from groups g to g + 3.
                __m128i next = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                // Adds the words 7 back: for g = 0, making words 16 to 19, the shift by one lane
                // across two vectors yields words 9 to 12.
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(next, m[(g + 3) & 3]);
            }
        }
        state0 = _mm_add_epi32(state0, saveAbef);
        state1 = _mm_add_epi32(state1, saveCdgh);
    }

    // Undoes the regrouping, so that state[0] to state[7] again hold a to h and the portable
    // version could take over at the next call.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF -> HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

}  // namespace

SHA256::SHA256() { Init(); }

SHA256::SHA256(const u8* data, u32 length) {
    Init();
    Update(data, length);
}

SHA256::~SHA256() {}

void SHA256::Init() {
    static const u32 kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(m_state, kInitial, sizeof(m_state));
    m_bitCountHigh = 0;
    m_bitCountLow = 0;
    memset(m_block, 0, sizeof(m_block));
    memset(m_digest, 0, sizeof(m_digest));
    m_finalized = 0;
}

// Changes m_state alone; blocks passed here directly are not in the bit count and so not in the
// final length.
void SHA256::Transform(const u8* data, u32 blocks) {
    if (CpuHasShaExtensions())
        CompressShaExtensions(m_state, data, blocks);
    else
        CompressPortable(m_state, data, blocks);
}

void SHA256::Update(const u8* data, u32 length) {
    if (length == 0 || m_finalized) return;
    // Number of bytes already waiting in m_block, read before the count moves on.
    const u32 offset = (m_bitCountLow >> 3) & 63;
    const u32 oldLow = m_bitCountLow;
    m_bitCountLow += length << 3;
    // A wrapped sum is smaller than before and carries one. The high word also gets the top three
    // bits of length, lost in the shift: 0x20000001 bytes add 8 to the low word and 1 to the high
    // word.
    if (m_bitCountLow < oldLow) ++m_bitCountHigh;
    m_bitCountHigh += length >> 29;

    FeedBlocks<64>(m_block, offset, data, length, [this](const u8* blocks, u32 count) { Transform(blocks, count); });
}

void SHA256::Finalize() {
    if (m_finalized) return;
    u8 bits[8];
    // High word first, giving one big-endian 64-bit length. It is stored before the padding
    // because Update would add that to the count.
    StoreBe32(bits, m_bitCountHigh);
    StoreBe32(bits + 4, m_bitCountLow);
    const u32 offset = (m_bitCountLow >> 3) & 63;
    // From 1 to 64 bytes, ending at byte 56 of a block: offset 10 gives 46, offset 60 gives 60.
    const u32 padLength = offset < 56 ? 56 - offset : 120 - offset;
    static const u8 kPadding[64] = {0x80};
    Update(kPadding, padLength);
    Update(bits, 8);
    for (int i = 0; i < 8; ++i) StoreBe32(m_digest + 4 * i, m_state[i]);
    memset(m_block, 0, sizeof(m_block));
    // Must follow both Update calls, which do nothing once this is set.
    m_finalized = 1;
}

// Returns a pointer into the object; Init clears the bytes it points to.
const u8* SHA256::GetDigest() {
    Finalize();
    return m_digest;
}

void SHA256::CopyDigest(u8 out[32]) {
    Finalize();
    memcpy(out, m_digest, 32);
}
