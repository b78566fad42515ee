/*
 * Computes MD5 digests of data that may arrive in pieces. Update adds the length of a piece to a
 * bit count and hands the bytes to FeedBlocks with a callback into Transform, which folds 64-byte
 * blocks into m_state. Finalize sends padding and the message length through that same Update
 * path, writes m_state out as the digest and sets m_finalized, after which updates do nothing
 * until Init. The position inside the partly filled block is not stored but derived from the bit
 * count, so the two can't be changed separately.
 */
#include "codecs/digests/block_feed.h"
#include "codecs/digests/md5.h"

#include <string.h>

namespace {

// n must stay within 1 to 31, since shifting a u32 by 32 is undefined; the steps below pass 4 to
// 23.
inline u32 Rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Going through memcpy lets p have any alignment, so Transform can read straight from the caller's
// buffer. Bytes 01 02 03 04 load as 0x04030201.
inline u32 LoadLe32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;  // the library runs on little-endian x86 only
}

// Each step is a chain from b (the step before's result) to the new value:
// the sum that does not wait for b, a + w + k and for G the half (c & ~d),
// is made first and kept apart (the empty statement stops the compiler from
// regrouping it), so that after b come only the function's last operations,
// one addition, the rotation and the addition of b. G's halves b & d and
// c & ~d share no bit, so the one waiting for b is added, not ORed.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, w, k, s) \
    {                                    \
        u32 t = a + (w) + (k);           \
        __asm__("" : "+r"(t));           \
        t += f(b, c, d);                 \
        a = Rotl(t, s) + (b);            \
    }
#define MD5_STEP_G(a, b, c, d, w, k, s)   \
    {                                     \
        u32 t = a + (w) + (k) + (c & ~d); \
        __asm__("" : "+r"(t));            \
        t += b & d;                       \
        a = Rotl(t, s) + (b);             \
    }

}  // namespace

CMD5::CMD5() { Init(); }

// Leaves the digest open: more bytes may follow through Update before the digest is read.
CMD5::CMD5(const u8* data, u32 length) {
    Init();
    Update(data, length);
}

CMD5::~CMD5() {}

void CMD5::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_bitCountLow = 0;
    m_bitCountHigh = 0;
    memset(m_block, 0, sizeof(m_block));
    memset(m_digest, 0, sizeof(m_digest));
    // Reopens the object: after Finalize, Update ignores its input until this flag is cleared
    // here.
    m_finalized = 0;
}

// The state is carried from block to block in locals and stored once after the last, so zero
// blocks change nothing. The bit count and m_block are not touched: bytes passed here directly
// would be missing from the length that Finalize appends.
void CMD5::Transform(const u8* data, u32 blocks) {
    u32 a0 = m_state[0], b0 = m_state[1], c0 = m_state[2], d0 = m_state[3];
    for (; blocks != 0; --blocks, data += 64) {
        u32 x[16];
        for (int i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
        u32 a = a0, b = b0, c = c0, d = d0;

        // The argument names turn by one place each step, so the variable just written is the next
        // step's b and no values have to be moved; after four steps the names are back in place.
        // Step i of the four rounds takes word i, 5i + 1, 3i + 5 and 7i, modulo 16: the second
        // round starts with x[1], x[6], x[11], x[0].
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    m_state[0] = a0;
    m_state[1] = b0;
    m_state[2] = c0;
    m_state[3] = d0;
}

void CMD5::Update(const u8* data, u32 length) {
    if (length == 0 || m_finalized) return;
    // Must be read before the count grows, as it tells where the earlier bytes end. After 70 bytes
    // the count is 560 bits, and (560 >> 3) & 63 gives 6.
    u32 offset = (m_bitCountLow >> 3) & 63;
    const u32 oldLow = m_bitCountLow;
    m_bitCountLow += length << 3;
    // A 32-bit sum that wrapped is smaller than its old value, which signals the carry. The three
    // bits that length << 3 drops are added on the next line: a length of 0x20000000 adds 0 to the
    // low word and 1 to the high word.
    if (m_bitCountLow < oldLow) ++m_bitCountHigh;
    m_bitCountHigh += length >> 29;

    FeedBlocks<64>(m_block, offset, data, length, [this](const u8* blocks, u32 count) { Transform(blocks, count); });
}

void CMD5::Finalize() {
    if (m_finalized) return;
    // The length is saved before any padding, because the Update calls below advance the bit count
    // too.
    u8 bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = static_cast<u8>(m_bitCountLow >> (8 * i));
        bits[4 + i] = static_cast<u8>(m_bitCountHigh >> (8 * i));
    }
    const u32 offset = (m_bitCountLow >> 3) & 63;
    // Pads up to byte 56 of a block, leaving room for the 8 length bytes. Offset 55 needs 1 byte;
    // offset 56 has no room left and needs 64, running into another block. The result is thus 1 to
    // 64 and never exceeds kPadding.
    const u32 padLength = offset < 56 ? 56 - offset : 120 - offset;
    static const u8 kPadding[64] = {0x80};
    Update(kPadding, padLength);
    Update(bits, 8);
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a state word 0x67452301 is written as 01 23 45 67.
        for (int j = 0; j < 4; ++j) m_digest[4 * i + j] = static_cast<u8>(m_state[i] >> (8 * j));
    }
    memset(m_block, 0, sizeof(m_block));
    // Set only now, since Update would have refused the padding and the length had the flag been
    // up earlier.
    m_finalized = 1;
}

// The pointer refers to m_digest, so it is good only while the object lives, and Init zeroes the
// bytes behind it.
const u8* CMD5::GetDigest() {
    Finalize();
    return m_digest;
}

void CMD5::CopyDigest(u8 out[16]) {
    Finalize();
    memcpy(out, m_digest, 16);
}
