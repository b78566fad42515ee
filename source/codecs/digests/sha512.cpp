#include "codecs/digests/sha512.h"

#include <immintrin.h>
#include <string.h>

#include "runtime/cpu_features.h"

namespace {

const u64 kK[80] __attribute__((aligned(16))) = {
    0x428A2F98D728AE22ULL, 0x7137449123EF65CDULL, 0xB5C0FBCFEC4D3B2FULL, 0xE9B5DBA58189DBBCULL,
    0x3956C25BF348B538ULL, 0x59F111F1B605D019ULL, 0x923F82A4AF194F9BULL, 0xAB1C5ED5DA6D8118ULL,
    0xD807AA98A3030242ULL, 0x12835B0145706FBEULL, 0x243185BE4EE4B28CULL, 0x550C7DC3D5FFB4E2ULL,
    0x72BE5D74F27B896FULL, 0x80DEB1FE3B1696B1ULL, 0x9BDC06A725C71235ULL, 0xC19BF174CF692694ULL,
    0xE49B69C19EF14AD2ULL, 0xEFBE4786384F25E3ULL, 0x0FC19DC68B8CD5B5ULL, 0x240CA1CC77AC9C65ULL,
    0x2DE92C6F592B0275ULL, 0x4A7484AA6EA6E483ULL, 0x5CB0A9DCBD41FBD4ULL, 0x76F988DA831153B5ULL,
    0x983E5152EE66DFABULL, 0xA831C66D2DB43210ULL, 0xB00327C898FB213FULL, 0xBF597FC7BEEF0EE4ULL,
    0xC6E00BF33DA88FC2ULL, 0xD5A79147930AA725ULL, 0x06CA6351E003826FULL, 0x142929670A0E6E70ULL,
    0x27B70A8546D22FFCULL, 0x2E1B21385C26C926ULL, 0x4D2C6DFC5AC42AEDULL, 0x53380D139D95B3DFULL,
    0x650A73548BAF63DEULL, 0x766A0ABB3C77B2A8ULL, 0x81C2C92E47EDAEE6ULL, 0x92722C851482353BULL,
    0xA2BFE8A14CF10364ULL, 0xA81A664BBC423001ULL, 0xC24B8B70D0F89791ULL, 0xC76C51A30654BE30ULL,
    0xD192E819D6EF5218ULL, 0xD69906245565A910ULL, 0xF40E35855771202AULL, 0x106AA07032BBD1B8ULL,
    0x19A4C116B8D2D0C8ULL, 0x1E376C085141AB53ULL, 0x2748774CDF8EEB99ULL, 0x34B0BCB5E19B48A8ULL,
    0x391C0CB3C5C95A63ULL, 0x4ED8AA4AE3418ACBULL, 0x5B9CCA4F7763E373ULL, 0x682E6FF3D6B2B8A3ULL,
    0x748F82EE5DEFB2FCULL, 0x78A5636F43172F60ULL, 0x84C87814A1F0AB72ULL, 0x8CC702081A6439ECULL,
    0x90BEFFFA23631E28ULL, 0xA4506CEBDE82BDE9ULL, 0xBEF9A3F7B2C67915ULL, 0xC67178F2E372532BULL,
    0xCA273ECEEA26619CULL, 0xD186B8C721C0C207ULL, 0xEADA7DD6CDE0EB1EULL, 0xF57D4F7FEE6ED178ULL,
    0x06F067AA72176FBAULL, 0x0A637DC5A2C898A6ULL, 0x113F9804BEF90DAEULL, 0x1B710B35131C471BULL,
    0x28DB77F523047D84ULL, 0x32CAAB7B40C72493ULL, 0x3C9EBE0A15C9BEBCULL, 0x431D67C49C100D4CULL,
    0x4CC5D4BECB3E42B6ULL, 0x597F299CFC657E2AULL, 0x5FCB6FAB3AD6FAECULL, 0x6C44198C4A475817ULL,
};

inline u64 Rotr(u64 x, int n) { return (x >> n) | (x << (64 - n)); }
inline u64 LoadBe64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void StoreBe64(u8* p, u64 v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// SHA-512 in the SSE registers (the general registers of a 32-bit process
// hold only half a word each). The message schedule is computed two words at
// a time with intrinsics; x>>a ^ x>>b ^ x>>c is nested as
// ((x>>(c-b) ^ x)>>(b-a) ^ x)>>a so that it needs few copies of x.
#define SSE_TARGET __attribute__((target("sse2,ssse3")))

SSE_TARGET inline __m128i Xor(__m128i x, __m128i y) { return _mm_xor_si128(x, y); }
SSE_TARGET inline __m128i Shr(__m128i x, int n) { return _mm_srli_epi64(x, n); }
SSE_TARGET inline __m128i Shl(__m128i x, int n) { return _mm_slli_epi64(x, n); }

// ROTR1 ^ ROTR8 ^ SHR7.
SSE_TARGET inline __m128i ScheduleSigma0(__m128i x) {
    return Xor(Shr(Xor(Shr(Xor(Shr(x, 1), x), 6), x), 1), Shl(Xor(Shl(x, 7), x), 56));
}

// ROTR19 ^ ROTR61 ^ SHR6. Each schedule vector waits for this of the one
// before, so here the shifts are independent and their sum a tree.
SSE_TARGET inline __m128i ScheduleSigma1(__m128i x) {
    return Xor(Xor(Xor(Shr(x, 19), Shl(x, 45)), Xor(Shr(x, 61), Shl(x, 3))), Shr(x, 6));
}

// The rounds are a chain of dependent steps, each a vector operation of more
// than one cycle, so they are written out with the registers chosen by hand:
// a compiler's spill of a or e costs a store-to-load round trip per round.
// xmm0 holds e and xmm1 holds a, each 64-bit word in the low half; xmm2 holds
// b ^ c, which is the a ^ b of the round before (Maj(a, b, c) =
// b ^ ((a ^ b) & (b ^ c)); Ch(e, f, g) = g ^ (e & (f ^ g))). Round i stores
// its a and e in slot i mod 4 of two histories, where the following rounds
// find them as b, c, d and f, g, h. The sums of rotations are trees of six
// independent shifts, and e' = (d + h + wk + Ch) + Sigma1(e) puts a single
// addition after Sigma1 on the chain from one e to the next.
//
// Slots (16 bytes each) from %[s]: a history at 0, 16, 32, 48; e history at
// 64, 80, 96, 112. Arguments: offset of wk[i] from %[w] and the slot offsets
// of this round's a (and e, plus 64), b, d, f, g and h.
#define SHA512_SSE_ROUND(WK, A, B, D, F, G, H)                                                     \
    "movdqa " #F "(%[s]), %%xmm3\n\t"                                                               \
    "pxor " #G "(%[s]), %%xmm3\n\t"                                                                 \
    "movq " #WK "(%[w]), %%xmm4\n\t"                                                                \
    "paddq " #H "(%[s]), %%xmm4\n\t"                                                                \
    "pand %%xmm0, %%xmm3\n\t"                                                                       \
    "pxor " #G "(%[s]), %%xmm3\n\t"                                                                 \
    "paddq %%xmm3, %%xmm4\n\t"                                                                      \
    "movdqa " #D "(%[s]), %%xmm5\n\t"                                                               \
    "paddq %%xmm4, %%xmm5\n\t"                                                                      \
    "movdqa %%xmm0, 64+" #A "(%[s])\n\t"                                                            \
    "movdqa %%xmm0, %%xmm3\n\t"                                                                     \
    "psrlq $14, %%xmm3\n\t"                                                                         \
    "movdqa %%xmm0, %%xmm6\n\t"                                                                     \
    "psllq $50, %%xmm6\n\t"                                                                         \
    "pxor %%xmm6, %%xmm3\n\t"                                                                       \
    "movdqa %%xmm0, %%xmm6\n\t"                                                                     \
    "psrlq $18, %%xmm6\n\t"                                                                         \
    "movdqa %%xmm0, %%xmm7\n\t"                                                                     \
    "psllq $46, %%xmm7\n\t"                                                                         \
    "pxor %%xmm7, %%xmm6\n\t"                                                                       \
    "pxor %%xmm6, %%xmm3\n\t"                                                                       \
    "movdqa %%xmm0, %%xmm6\n\t"                                                                     \
    "psrlq $41, %%xmm6\n\t"                                                                         \
    "psllq $23, %%xmm0\n\t"                                                                         \
    "pxor %%xmm6, %%xmm0\n\t"                                                                       \
    "pxor %%xmm3, %%xmm0\n\t"                                                                       \
    "paddq %%xmm0, %%xmm4\n\t"                                                                      \
    "paddq %%xmm5, %%xmm0\n\t"                                                                      \
    "movdqa " #B "(%[s]), %%xmm3\n\t"                                                               \
    "pxor %%xmm1, %%xmm3\n\t"                                                                       \
    "movdqa %%xmm3, %%xmm5\n\t"                                                                     \
    "pand %%xmm2, %%xmm5\n\t"                                                                       \
    "pxor " #B "(%[s]), %%xmm5\n\t"                                                                 \
    "movdqa %%xmm3, %%xmm2\n\t"                                                                     \
    "paddq %%xmm5, %%xmm4\n\t"                                                                      \
    "movdqa %%xmm1, " #A "(%[s])\n\t"                                                               \
    "movdqa %%xmm1, %%xmm3\n\t"                                                                     \
    "psrlq $28, %%xmm3\n\t"                                                                         \
    "movdqa %%xmm1, %%xmm6\n\t"                                                                     \
    "psllq $36, %%xmm6\n\t"                                                                         \
    "pxor %%xmm6, %%xmm3\n\t"                                                                       \
    "movdqa %%xmm1, %%xmm6\n\t"                                                                     \
    "psrlq $34, %%xmm6\n\t"                                                                         \
    "movdqa %%xmm1, %%xmm7\n\t"                                                                     \
    "psllq $30, %%xmm7\n\t"                                                                         \
    "pxor %%xmm7, %%xmm6\n\t"                                                                       \
    "pxor %%xmm6, %%xmm3\n\t"                                                                       \
    "movdqa %%xmm1, %%xmm6\n\t"                                                                     \
    "psrlq $39, %%xmm6\n\t"                                                                         \
    "psllq $25, %%xmm1\n\t"                                                                         \
    "pxor %%xmm6, %%xmm1\n\t"                                                                       \
    "pxor %%xmm3, %%xmm1\n\t"                                                                       \
    "paddq %%xmm4, %%xmm1\n\t"

// Rounds i with i mod 4 = 0, 1, 2, 3: slot of a (and e), b, d, f, g, h.
#define SHA512_SSE_ROUND_0(WK) SHA512_SSE_ROUND(WK, 0, 48, 16, 112, 96, 80)
#define SHA512_SSE_ROUND_1(WK) SHA512_SSE_ROUND(WK, 16, 0, 32, 64, 112, 96)
#define SHA512_SSE_ROUND_2(WK) SHA512_SSE_ROUND(WK, 32, 16, 48, 80, 64, 112)
#define SHA512_SSE_ROUND_3(WK) SHA512_SSE_ROUND(WK, 48, 32, 0, 96, 80, 64)

#if defined(__x86_64__)
// One schedule pair: words 2t and 2t + 1 from pairs t - 8 (x0), t - 7, t - 4,
// t - 3 and t - 1, plus their round constants into wk. The pairs that
// straddle two registers are put together with PALIGNR rather than read back
// from memory (a load across two recent stores is not forwarded and stalls).
#define SHA512_SCHEDULE_PAIR(x0, x1, x4, x5, x7, t)                                              \
    {                                                                                            \
        __m128i early = _mm_add_epi64(_mm_add_epi64(x0, ScheduleSigma0(_mm_alignr_epi8(x1, x0, 8))), \
                                      _mm_alignr_epi8(x5, x4, 8));                               \
        /* Kept whole, so that Sigma1 of the last pair meets one addition only. */               \
        __asm__("" : "+x"(early));                                                               \
        x0 = _mm_add_epi64(early, ScheduleSigma1(x7));                                           \
        _mm_store_si128(wkv + (t), _mm_add_epi64(x0, _mm_load_si128(k + (t))));                  \
    }

// The first sixteen words of a block into x0 to x7, and with their constants
// into wk.
#define SHA512_SCHEDULE_LOAD(x, j)                                                \
    x = _mm_shuffle_epi8(_mm_loadu_si128(in + (j)), byteSwap);                    \
    _mm_store_si128(wkv + (j), _mm_add_epi64(x, _mm_load_si128(k + (j))));

// Where the general registers are 64 bits wide the rounds run there, with
// the variables renamed instead of moved, and the schedule in the SSE
// registers beside them: the rounds keep the integer units busy, the
// schedule the vector units, each pass of sixteen rounds making the words
// of the next. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), where b ^ c is the
// a ^ b of the round before.
#define SHA512_GPR_ROUND(a, b, c, d, e, f, g, h, i)                                                 \
    {                                                                                               \
        const u64 t1 = h + wk[i] + (g ^ (e & (f ^ g))) + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)); \
        const u64 ab = a ^ b;                                                                       \
        d += t1;                                                                                    \
        h = t1 + (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + (b ^ (ab & bc));                       \
        bc = ab;                                                                                    \
    }

#define SHA512_GPR_ROUNDS_8(i)                   \
    SHA512_GPR_ROUND(a, b, c, d, e, f, g, h, i)     \
    SHA512_GPR_ROUND(h, a, b, c, d, e, f, g, i + 1) \
    SHA512_GPR_ROUND(g, h, a, b, c, d, e, f, i + 2) \
    SHA512_GPR_ROUND(f, g, h, a, b, c, d, e, i + 3) \
    SHA512_GPR_ROUND(e, f, g, h, a, b, c, d, i + 4) \
    SHA512_GPR_ROUND(d, e, f, g, h, a, b, c, i + 5) \
    SHA512_GPR_ROUND(c, d, e, f, g, h, a, b, i + 6) \
    SHA512_GPR_ROUND(b, c, d, e, f, g, h, a, i + 7)

SSE_TARGET inline __attribute__((always_inline)) void CompressGprBody(u64 state[8], const u8* data, u32 blocks) {
    const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i* k = reinterpret_cast<const __m128i*>(kK);
    for (; blocks != 0; --blocks, data += 128) {
        u64 wk[80] __attribute__((aligned(16)));
        __m128i* wkv = reinterpret_cast<__m128i*>(wk);
        const __m128i* in = reinterpret_cast<const __m128i*>(data);
        __m128i x0, x1, x2, x3, x4, x5, x6, x7;
        SHA512_SCHEDULE_LOAD(x0, 0)
        SHA512_SCHEDULE_LOAD(x1, 1)
        SHA512_SCHEDULE_LOAD(x2, 2)
        SHA512_SCHEDULE_LOAD(x3, 3)
        SHA512_SCHEDULE_LOAD(x4, 4)
        SHA512_SCHEDULE_LOAD(x5, 5)
        SHA512_SCHEDULE_LOAD(x6, 6)
        SHA512_SCHEDULE_LOAD(x7, 7)
        u64 a = state[0], b = state[1], c = state[2], d = state[3];
        u64 e = state[4], f = state[5], g = state[6], h = state[7];
        u64 bc = b ^ c;
        for (int i = 0; i < 64; i += 16) {
            // Rounds i to i + 15; words i + 16 to i + 31 for the next pass.
            const int t = i / 2 + 8;
            SHA512_SCHEDULE_PAIR(x0, x1, x4, x5, x7, t)
            SHA512_SCHEDULE_PAIR(x1, x2, x5, x6, x0, t + 1)
            SHA512_SCHEDULE_PAIR(x2, x3, x6, x7, x1, t + 2)
            SHA512_SCHEDULE_PAIR(x3, x4, x7, x0, x2, t + 3)
            SHA512_GPR_ROUNDS_8(i)
            SHA512_SCHEDULE_PAIR(x4, x5, x0, x1, x3, t + 4)
            SHA512_SCHEDULE_PAIR(x5, x6, x1, x2, x4, t + 5)
            SHA512_SCHEDULE_PAIR(x6, x7, x2, x3, x5, t + 6)
            SHA512_SCHEDULE_PAIR(x7, x0, x3, x4, x6, t + 7)
            SHA512_GPR_ROUNDS_8(i + 8)
        }
        SHA512_GPR_ROUNDS_8(64)
        SHA512_GPR_ROUNDS_8(72)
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

#undef SHA512_GPR_ROUNDS_8
#undef SHA512_GPR_ROUND

SSE_TARGET void CompressGpr(u64 state[8], const u8* data, u32 blocks) { CompressGprBody(state, data, blocks); }

// The same with BMI2's rotations, which leave their source alone (no copy
// before each of the six rotations of a round).
__attribute__((target("sse2,ssse3,bmi2"))) void CompressGprBmi2(u64 state[8], const u8* data, u32 blocks) {
    CompressGprBody(state, data, blocks);
}
#else

SSE_TARGET void CompressSsse3(u64 state[8], const u8* data, u32 blocks) {
    const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i* k = reinterpret_cast<const __m128i*>(kK);
    for (; blocks != 0; --blocks, data += 128) {
        // The raw words go to `w`, the words plus constants to `wk`. Only the
        // vector just made stays in a register (eight SSE registers are too
        // few to keep sixteen words): each new one waits for it.
        u64 w[80] __attribute__((aligned(16)));
        u64 wk[80] __attribute__((aligned(16)));
        __m128i* wv = reinterpret_cast<__m128i*>(w);
        __m128i* wkv = reinterpret_cast<__m128i*>(wk);
        __m128i last = _mm_setzero_si128();
        for (int j = 0; j < 8; ++j) {
            last = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), byteSwap);
            _mm_store_si128(wv + j, last);
            _mm_store_si128(wkv + j, _mm_add_epi64(last, _mm_load_si128(k + j)));
        }
        for (int t = 8; t < 40; ++t) {
            // Words 2t and 2t + 1 from the sixteen before them.
            const __m128i w15 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * t - 15));
            const __m128i w7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * t - 7));
            __m128i early = _mm_add_epi64(_mm_add_epi64(_mm_load_si128(wv + t - 8), ScheduleSigma0(w15)), w7);
            // Kept whole, so that Sigma1 of the last vector meets one addition only.
            __asm__("" : "+x"(early));
            last = _mm_add_epi64(early, ScheduleSigma1(last));
            _mm_store_si128(wv + t, last);
            _mm_store_si128(wkv + t, _mm_add_epi64(last, _mm_load_si128(k + t)));
        }

        // Histories as the rounds expect them before round 0: b, c, d in a
        // slots 3, 2, 1 and f, g, h in e slots 3, 2, 1.
        u64 slots[16] __attribute__((aligned(16)));
        for (int j = 1; j < 4; ++j) {
            slots[2 * (4 - j)] = state[j];
            slots[8 + 2 * (4 - j)] = state[4 + j];
        }
        const u64* cursor = wk;
        const u64* const end = wk + 80;
        __asm__ volatile(
            "movq (%[st]), %%xmm1\n\t"
            "movq 32(%[st]), %%xmm0\n\t"
            "movq 8(%[st]), %%xmm2\n\t"
            "movq 16(%[st]), %%xmm3\n\t"
            "pxor %%xmm3, %%xmm2\n\t"
            "1:\n\t"
            SHA512_SSE_ROUND_0(0) SHA512_SSE_ROUND_1(8) SHA512_SSE_ROUND_2(16) SHA512_SSE_ROUND_3(24)
            SHA512_SSE_ROUND_0(32) SHA512_SSE_ROUND_1(40) SHA512_SSE_ROUND_2(48) SHA512_SSE_ROUND_3(56)
            "add $64, %[w]\n\t"
            "cmp %[end], %[w]\n\t"
            "jne 1b\n\t"
            "movdqa %%xmm1, (%[s])\n\t"
            "movdqa %%xmm0, 64(%[s])\n\t"
            : [w] "+r"(cursor)
            : [s] "r"(slots), [st] "r"(state), [end] "r"(end)
            : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
        // After 80 rounds a, b, c, d are in a slots 0, 3, 2, 1, and so e to h.
        for (int j = 0; j < 4; ++j) {
            state[j] += slots[2 * ((4 - j) & 3)];
            state[4 + j] += slots[8 + 2 * ((4 - j) & 3)];
        }
    }
}

#endif

#undef SHA512_SCHEDULE_LOAD
#undef SHA512_SCHEDULE_PAIR
#undef SHA512_SSE_ROUND_0
#undef SHA512_SSE_ROUND_1
#undef SHA512_SSE_ROUND_2
#undef SHA512_SSE_ROUND_3
#undef SHA512_SSE_ROUND

}  // namespace

SHA512::SHA512() { Init(); }

SHA512::SHA512(const u8* data, u32 length) {
    Init();
    Update(data, length);
}

SHA512::~SHA512() {}

void SHA512::Init() {
    static const u64 kInitial[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    memcpy(m_state, kInitial, sizeof(m_state));
    m_bitCountHigh = 0;
    m_bitCountLow = 0;
    memset(m_block, 0, sizeof(m_block));
    memset(m_digest, 0, sizeof(m_digest));
    m_finalized = 0;
}

void SHA512::Transform(const u8* data, u32 blocks) {
    if (CpuHasSsse3()) {
#if defined(__x86_64__)
        if (CpuHasBmi2())
            CompressGprBmi2(m_state, data, blocks);
        else
            CompressGpr(m_state, data, blocks);
#else
        CompressSsse3(m_state, data, blocks);
#endif
        return;
    }
    u64* const state = m_state;
    for (; blocks != 0; --blocks, data += 128) {
        u64 w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBe64(data + 8 * i);
        u64 a = state[0], b = state[1], c = state[2], d = state[3];
        u64 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 80; ++i) {
            u64 wi;
            if (i < 16) {
                wi = w[i];
            } else {
                const u64 w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const u64 s0 = Rotr(w15, 1) ^ Rotr(w15, 8) ^ (w15 >> 7);
                const u64 s1 = Rotr(w2, 19) ^ Rotr(w2, 61) ^ (w2 >> 6);
                wi = w[i & 15] += s0 + w[(i - 7) & 15] + s1;
            }
            const u64 t1 = h + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)) + (g ^ (e & (f ^ g))) + kK[i] + wi;
            const u64 t2 = (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((a & b) | (c & (a | b)));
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

void SHA512::Update(const u8* data, u32 length) {
    if (length == 0 || m_finalized) return;
    const u32 offset = static_cast<u32>(m_bitCountLow >> 3) & 127;
    const u64 oldLow = m_bitCountLow;
    m_bitCountLow += static_cast<u64>(length) << 3;
    if (m_bitCountLow < oldLow) ++m_bitCountHigh;

    if (offset != 0) {
        const u32 room = 128 - offset;
        if (length < room) {
            memcpy(m_block + offset, data, length);
            return;
        }
        memcpy(m_block + offset, data, room);
        Transform(m_block, 1);
        data += room;
        length -= room;
    }
    if (length >= 128) {
        Transform(data, length / 128);
        data += length & ~127u;
        length &= 127;
    }
    if (length != 0) memcpy(m_block, data, length);
}

void SHA512::Finalize() {
    if (m_finalized) return;
    u8 bits[16];
    StoreBe64(bits, m_bitCountHigh);
    StoreBe64(bits + 8, m_bitCountLow);
    const u32 offset = static_cast<u32>(m_bitCountLow >> 3) & 127;
    const u32 padLength = offset < 112 ? 112 - offset : 240 - offset;
    static const u8 kPadding[128] = {0x80};
    Update(kPadding, padLength);
    Update(bits, 16);
    for (int i = 0; i < 8; ++i) StoreBe64(m_digest + 8 * i, m_state[i]);
    memset(m_block, 0, sizeof(m_block));
    m_finalized = 1;
}

const u8* SHA512::GetDigest() {
    Finalize();
    return m_digest;
}

void SHA512::CopyDigest(u8 out[64]) {
    Finalize();
    memcpy(out, m_digest, 64);
}
