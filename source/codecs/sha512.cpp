/*
 * Computes SHA-512 over data fed in pieces of any length. Update gathers bytes in m_block and
 * passes full 128-byte blocks to Transform, which mixes them into m_state through SSE registers or
 * plain 64-bit arithmetic, with the same result. Finalize sends the padding through Update as
 * well, stores the digest and closes the object until the next Init. The bit count serves twice:
 * it ends the padded message and tells how many bytes wait in m_block.
 */
#include "codecs/sha512.h"

#include <immintrin.h>
#include <string.h>

#include "codecs/cpu_features.h"

namespace {

// The 16-byte alignment is required by the aligned loads in CompressSsse3, which take two
// constants at a time.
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

// n must lie between 1 and 63, because a shift by 64 is undefined.
inline u64 Rotr(u64 x, int n) { return (x >> n) | (x << (64 - n)); }
// Going through memcpy allows any alignment of p; the swap assumes a little-endian processor.
inline u64 LoadBe64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void StoreBe64(u8* p, u64 v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// SHA-512 in the SSE registers: the message schedule two words at a time, the
// rounds with each 64-bit word in the low half of a register (the general
// registers of a 32-bit process hold only half a word each).
#define SSE_TARGET __attribute__((target("sse2,ssse3")))

// SSE2 has no 64-bit rotate, so two shifts are joined; both halves of the register are rotated
// alike.
SSE_TARGET inline __m128i Rotr64(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

SSE_TARGET inline __m128i Sigma0Schedule(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(Rotr64(x, 1), Rotr64(x, 8)), _mm_srli_epi64(x, 7));
}

SSE_TARGET inline __m128i Sigma1Schedule(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(Rotr64(x, 19), Rotr64(x, 61)), _mm_srli_epi64(x, 6));
}

// Each block is handled in two passes: first all 80 sums of schedule word and constant go to wk,
// then the rounds consume them. The chaining values stay in registers from block to block and
// reach state only at the end. data may have any alignment.
SSE_TARGET void CompressSsse3(u64 state[8], const u8* data, u32 blocks) {
    // Reverses the bytes inside each 8-byte half but leaves the halves in place, so the earlier
    // word stays in the low half.
    const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[1]));
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[2]));
    __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[3]));
    __m128i e = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[4]));
    __m128i f = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[5]));
    __m128i g = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[6]));
    __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&state[7]));
    const __m128i* k = reinterpret_cast<const __m128i*>(kK);

    for (; blocks != 0; --blocks, data += 128) {
        u64 wk[80] __attribute__((aligned(16)));
        __m128i* wkv = reinterpret_cast<__m128i*>(wk);
        // A ring of the latest sixteen schedule words, two to a register.
        __m128i w[8];
        for (int j = 0; j < 8; ++j) {
            w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), byteSwap);
            _mm_store_si128(wkv + j, _mm_add_epi64(w[j], _mm_load_si128(k + j)));
        }
        for (int t = 8; t < 40; ++t) {
            // Words 2t and 2t + 1 from the sixteen before them.
            const __m128i w16 = w[t & 7];
            // The pairs at distances 15 and 7 straddle two registers, so they are joined from a
            // high and a low half. For t = 8 this yields words 1 and 2 here, and words 9 and 10
            // below.
            const __m128i w15 = _mm_alignr_epi8(w[(t + 1) & 7], w16, 8);
            const __m128i w7 = _mm_alignr_epi8(w[(t + 5) & 7], w[(t + 4) & 7], 8);
            // For t = 8 these are words 14 and 15, both already known, which is why two new words
            // can be made at once.
            const __m128i w2 = w[(t + 7) & 7];
            const __m128i next = _mm_add_epi64(_mm_add_epi64(w16, Sigma0Schedule(w15)),
                                               _mm_add_epi64(w7, Sigma1Schedule(w2)));
            w[t & 7] = next;
            _mm_store_si128(wkv + t, _mm_add_epi64(next, _mm_load_si128(k + t)));
        }

        const __m128i a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
// Only d and h are written. Instead of moving eight values along, the next call names them one
// place further on.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                             \
    {                                                                                                       \
        const __m128i s1 = _mm_xor_si128(_mm_xor_si128(Rotr64(e, 14), Rotr64(e, 18)), Rotr64(e, 41));       \
        const __m128i ch = _mm_xor_si128(_mm_and_si128(e, f), _mm_andnot_si128(e, g));                       \
        const __m128i t1 = _mm_add_epi64(_mm_add_epi64(h, s1),                                              \
                                         _mm_add_epi64(ch, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&wk[i])))); \
        const __m128i s0 = _mm_xor_si128(_mm_xor_si128(Rotr64(a, 28), Rotr64(a, 34)), Rotr64(a, 39));       \
        const __m128i maj = _mm_or_si128(_mm_and_si128(a, b), _mm_and_si128(c, _mm_or_si128(a, b)));        \
        d = _mm_add_epi64(d, t1);                                                                           \
        h = _mm_add_epi64(t1, _mm_add_epi64(s0, maj));                                                      \
    }
        // After eight rounds each name is back in its own place, so the loop has to advance by
        // eight.
        for (int i = 0; i < 80; i += 8) {
            SHA512_ROUND(a, b, c, d, e, f, g, h, i)
            SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1)
            SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2)
            SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3)
            SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4)
            SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5)
            SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6)
            SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7)
        }
#undef SHA512_ROUND
        a = _mm_add_epi64(a, a0);
        b = _mm_add_epi64(b, b0);
        c = _mm_add_epi64(c, c0);
        d = _mm_add_epi64(d, d0);
        e = _mm_add_epi64(e, e0);
        f = _mm_add_epi64(f, f0);
        g = _mm_add_epi64(g, g0);
        h = _mm_add_epi64(h, h0);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[0]), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[1]), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[2]), c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[3]), d);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[4]), e);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[5]), f);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[6]), g);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&state[7]), h);
}

}  // namespace

SHA512::SHA512() { Init(); }

SHA512::SHA512(const u8* data, u32 length) {
    Init();
    Update(data, length);
}

SHA512::~SHA512() {}

// Resets everything, so an object can be used again for a new message after Finalize.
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
    // The SSE code is compiled for SSSE3 whatever the rest of the build targets, so the processor
    // must be asked before it is called.
    if (CpuHasSsse3()) {
        CompressSsse3(m_state, data, blocks);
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
                // The slot still holds the word from sixteen rounds ago, which is why adding in
                // place completes the sum. For i = 16, slot 0 gains slot 9 and the mixed slots 1
                // and 14.
                wi = w[i & 15] += s0 + w[(i - 7) & 15] + s1;
            }
            // The term with g, e and f picks f where e has a 1 bit and g elsewhere, using one
            // operation less than the usual form.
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

// Tops up a partly filled block first, then hashes whole blocks straight from the caller's memory,
// and finally keeps the rest. On return m_block holds fewer than 128 waiting bytes.
void SHA512::Update(const u8* data, u32 length) {
    // Data offered after Finalize is dropped silently.
    if (length == 0 || m_finalized) return;
    // Has to be taken before the count grows. After 300 bytes it is 300 & 127 = 44.
    const u32 offset = static_cast<u32>(m_bitCountLow >> 3) & 127;
    const u64 oldLow = m_bitCountLow;
    // Widening before the shift keeps lengths of 512 MiB and more from losing their top bits.
    m_bitCountLow += static_cast<u64>(length) << 3;
    // A sum smaller than before means the low half wrapped, so one is carried into the high half.
    if (m_bitCountLow < oldLow) ++m_bitCountHigh;

    if (offset != 0) {
        const u32 room = 128 - offset;
        // A piece that fills the block exactly goes on to Transform and leaves a length of 0.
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

// Runs its work once; later calls keep the stored digest.
void SHA512::Finalize() {
    if (m_finalized) return;
    u8 bits[16];
    // The length is saved before padding, because the Update calls below add to the count.
    StoreBe64(bits, m_bitCountHigh);
    StoreBe64(bits + 8, m_bitCountLow);
    const u32 offset = static_cast<u32>(m_bitCountLow >> 3) & 127;
    // Padding ends at byte 112 of a block, leaving 16 for the length. An offset of 100 needs 12
    // bytes; 120 needs 120 and runs into another block. The longest case, offset 112, takes all
    // 128 bytes of the table.
    const u32 padLength = offset < 112 ? 112 - offset : 240 - offset;
    static const u8 kPadding[128] = {0x80};
    Update(kPadding, padLength);
    // These bytes complete the block exactly, so m_state is final before it is read below.
    Update(bits, 16);
    for (int i = 0; i < 8; ++i) StoreBe64(m_digest + 8 * i, m_state[i]);
    memset(m_block, 0, sizeof(m_block));
    // Must come after both Update calls, which would otherwise return at once.
    m_finalized = 1;
}

// Finishes the hash if needed. The pointer leads into the object, so it ends with it, and Init
// clears the bytes behind it.
const u8* SHA512::GetDigest() {
    Finalize();
    return m_digest;
}

// Gives the caller a copy that outlives the object and a later Init.
void SHA512::CopyDigest(u8 out[64]) {
    Finalize();
    memcpy(out, m_digest, 64);
}
