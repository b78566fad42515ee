/*
 * Enciphers and deciphers 16-byte blocks in place with a variant of Twofish. SetKey must succeed
 * first: it derives forty subkeys, 0 to 7 for whitening and the rest for the rounds, and four
 * key-dependent tables. The block functions run 15 passes of two rounds, and the odd subkeys are
 * made with half of b, so the results differ from published Twofish and a library implementation
 * cannot replace this one. A change to one direction must be mirrored in the other.
 */
#include "codecs/ciphers/crypt_twofish.h"

#include <string.h>

#include "runtime/little_endian.h"

namespace {

// The 4-bit permutations q0 and q1 are built from.
constexpr u8 kQ[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

constexpr u8 Ror4(u8 x) { return static_cast<u8>(((x >> 1) | (x << 3)) & 0xF); }

// Mixes and substitutes the two nibbles twice, then joins them in swapped order. For q0 and x = 0
// the pair goes from 0, 0 to 8, E, then 6, F, then 9, A, giving 0xA9.
constexpr u8 QByte(int which, u8 x) {
    u8 a = static_cast<u8>(x >> 4), b = static_cast<u8>(x & 0xF);
    u8 a1 = a ^ b, b1 = static_cast<u8>(a ^ Ror4(b) ^ ((8 * a) & 0xF));
    u8 a2 = kQ[which][0][a1], b2 = kQ[which][1][b1];
    u8 a3 = a2 ^ b2, b3 = static_cast<u8>(a2 ^ Ror4(b2) ^ ((8 * a2) & 0xF));
    u8 a4 = kQ[which][2][a3], b4 = kQ[which][3][b3];
    return static_cast<u8>((b4 << 4) | a4);
}

struct QTables {
    u8 q[2][256];
};

constexpr QTables MakeQ() {
    QTables t{};
    for (u32 x = 0; x < 256; ++x) {
        t.q[0][x] = QByte(0, static_cast<u8>(x));
        t.q[1][x] = QByte(1, static_cast<u8>(x));
    }
    return t;
}

constexpr QTables kQTables = MakeQ();

inline u8 Q0(u8 x) { return kQTables.q[0][x]; }
inline u8 Q1(u8 x) { return kQTables.q[1][x]; }

// Multiplication in GF(2^8) modulo the given polynomial.
inline u8 GfMul(u8 a, u8 b, u32 poly) {
    u32 x = a, product = 0;
    while (b) {
        if (b & 1) product ^= x;
        x <<= 1;
        // The polynomial includes bit 8, so the XOR also clears the overflow bit and x stays below
        // 0x100.
        if (x & 0x100) x ^= poly;
        b >>= 1;
    }
    return static_cast<u8>(product);
}

// The MDS and RS products are taken in different fields, so the two polynomials must not be
// exchanged.
constexpr u32 kMdsPoly = 0x169;
constexpr u32 kRsPoly = 0x14D;
constexpr u8 kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr u8 kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                          {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                          {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                          {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column `column` of the MDS matrix times y, as a little-endian word.
inline u32 MdsColumn(u32 column, u8 y) {
    u32 word = 0;
    for (u32 row = 0; row < 4; ++row) word |= static_cast<u32>(GfMul(kMds[row][column], y, kMdsPoly)) << (8 * row);
    return word;
}

inline u32 Rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }
inline u32 Rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u8 ByteOf(u32 w, u32 i) { return static_cast<u8>(w >> (8 * i)); }

// The q chain of byte position i of h with the list L of k words.
u8 HByte(u32 i, u8 y, const u32* list, u32 k) {
    // A longer list adds stages in front: k = 4 runs both of these lines, k = 3 the second alone
    // and k = 2 neither. The stages use the list from its last word down to word 0.
    if (k == 4) y = (i == 0 || i == 3 ? Q1(y) : Q0(y)) ^ ByteOf(list[3], i);
    if (k >= 3) y = (i <= 1 ? Q1(y) : Q0(y)) ^ ByteOf(list[2], i);
    switch (i) {
        case 0:
            return Q1(Q0(Q0(y) ^ ByteOf(list[1], 0)) ^ ByteOf(list[0], 0));
        case 1:
            return Q0(Q0(Q1(y) ^ ByteOf(list[1], 1)) ^ ByteOf(list[0], 1));
        case 2:
            return Q1(Q1(Q0(y) ^ ByteOf(list[1], 2)) ^ ByteOf(list[0], 2));
        default:
            return Q0(Q1(Q1(y) ^ ByteOf(list[1], 3)) ^ ByteOf(list[0], 3));
    }
}

u32 H(u32 x, const u32* list, u32 k) {
    u32 z = 0;
    for (u32 i = 0; i < 4; ++i) z ^= MdsColumn(i, HByte(i, ByteOf(x, i), list, k));
    return z;
}


}  // namespace

CryptTwofish::CryptTwofish() : m_sbox(), m_s(), m_k() {}

CryptTwofish::~CryptTwofish() {
    volatile u8* p = reinterpret_cast<volatile u8*>(m_sbox);
    for (u32 i = 0; i < sizeof(m_sbox); ++i) p[i] = 0;
    p = reinterpret_cast<volatile u8*>(m_s);
    for (u32 i = 0; i < sizeof(m_s); ++i) p[i] = 0;
    p = reinterpret_cast<volatile u8*>(m_k);
    for (u32 i = 0; i < sizeof(m_k); ++i) p[i] = 0;
}

bool CryptTwofish::SetKey(const u8* key, u32 length) {
    if (!key || length == 0) return false;
    // Bytes past the maximum are ignored, and the cleared buffer fills up a short key with zeros.
    if (length > kMaxKeyBytes) length = kMaxKeyBytes;
    u8 padded[kMaxKeyBytes] = {};
    memcpy(padded, key, length);
    bool standard = length == 16 || length == 24 || length == 32;
    // k counts 64-bit key halves: the subkeys use the next standard size,
    // the S-boxes that size only for a standard key.
    u32 subkeyK = length <= 16 ? 2 : length <= 24 ? 3 : 4;
    // A 16-byte key gives 2 for both; a 20-byte key gives 3 for the subkeys and 4 for the S-boxes.
    u32 sboxK = standard ? subkeyK : 4;

    u32 even[4], odd[4];
    for (u32 i = 0; i < 4; ++i) {
        even[i] = LoadLE32(padded + 8 * i);
        odd[i] = LoadLE32(padded + 8 * i + 4);
    }
    // S vector through the RS code, in reverse order.
    for (u32 i = 0; i < 4; ++i) m_s[i] = 0;
    for (u32 i = 0; i < sboxK; ++i) {
        u32 word = 0;
        for (u32 row = 0; row < 4; ++row) {
            u8 value = 0;
            for (u32 c = 0; c < 8; ++c) value ^= GfMul(kRs[row][c], padded[8 * i + c], kRsPoly);
            word |= static_cast<u32>(value) << (8 * row);
        }
        // For a 16-byte key, bytes 0 to 7 give m_s[1] and bytes 8 to 15 give m_s[0]; the other two
        // words stay 0 and HByte does not read them.
        m_s[sboxK - 1 - i] = word;
    }
    for (u32 i = 0; i < 20; ++i) {
        // The multiplier repeats the subkey number in all four bytes: i = 3 gives 0x06060606 here
        // and 0x07070707 for the odd word.
        u32 a = H(2 * i * 0x01010101u, even, subkeyK);
        u32 b = Rotl(H((2 * i + 1) * 0x01010101u, odd, subkeyK), 8);
        m_k[2 * i] = a + b;
        // A plain shift, not a rotation, so the lowest bit of b has no effect on the odd subkey.
        m_k[2 * i + 1] = Rotl(a + (b >> 1), 9);
    }
    for (u32 column = 0; column < 4; ++column) {
        for (u32 x = 0; x < 256; ++x) {
            // Needs the finished m_s. Each table joins the q chain of its byte position with the
            // matrix column.
            m_sbox[column][x] = MdsColumn(column, HByte(column, static_cast<u8>(x), m_s, sboxK));
        }
    }
    volatile u8* wipe = padded;
    for (u32 i = 0; i < sizeof(padded); ++i) wipe[i] = 0;
    return true;
}

void CryptTwofish::EncryptBlock(u8 block[16]) const {
    u32 x0 = LoadLE32(block) ^ m_k[0], x1 = LoadLE32(block + 4) ^ m_k[1];
    u32 x2 = LoadLE32(block + 8) ^ m_k[2], x3 = LoadLE32(block + 12) ^ m_k[3];
    for (u32 i = 0; i < 15; ++i) {
        u32 t0 = G(x0), t1 = G(Rotl(x1, 8));
        // The halves take turns changing each other, so no words are swapped. Since i moves by one
        // but a pass uses four subkeys, neighbouring passes share two: pass 0 takes 8 to 11, pass
        // 1 takes 10 to 13 and pass 14 ends at 39.
        x2 = Rotr(x2 ^ (t0 + t1 + m_k[2 * i + 8]), 1);
        x3 = Rotl(x3, 1) ^ (t0 + 2 * t1 + m_k[2 * i + 9]);
        t0 = G(x2);
        t1 = G(Rotl(x3, 8));
        x0 = Rotr(x0 ^ (t0 + t1 + m_k[2 * i + 10]), 1);
        x1 = Rotl(x1, 1) ^ (t0 + 2 * t1 + m_k[2 * i + 11]);
    }
    // The halves leave in exchanged order, which is why DecryptBlock loads x2 and x3 first.
    StoreLE32(block, x2 ^ m_k[4]);
    StoreLE32(block + 4, x3 ^ m_k[5]);
    StoreLE32(block + 8, x0 ^ m_k[6]);
    StoreLE32(block + 12, x1 ^ m_k[7]);
}

void CryptTwofish::DecryptBlock(u8 block[16]) const {
    u32 x2 = LoadLE32(block) ^ m_k[4], x3 = LoadLE32(block + 4) ^ m_k[5];
    u32 x0 = LoadLE32(block + 8) ^ m_k[6], x1 = LoadLE32(block + 12) ^ m_k[7];
    // Counts from 14 down to 0; the test comes before the decrement, so the body never sees the
    // wrapped unsigned value.
    for (u32 i = 15; i-- > 0;) {
        u32 t0 = G(x2), t1 = G(Rotl(x3, 8));
        // Undoes the second half of the pass first. Where encryption rotates after the XOR this
        // rotates before it, and the other way round, with the same subkey numbers.
        x0 = Rotl(x0, 1) ^ (t0 + t1 + m_k[2 * i + 10]);
        x1 = Rotr(x1 ^ (t0 + 2 * t1 + m_k[2 * i + 11]), 1);
        t0 = G(x0);
        t1 = G(Rotl(x1, 8));
        x2 = Rotl(x2, 1) ^ (t0 + t1 + m_k[2 * i + 8]);
        x3 = Rotr(x3 ^ (t0 + 2 * t1 + m_k[2 * i + 9]), 1);
    }
    StoreLE32(block, x0 ^ m_k[0]);
    StoreLE32(block + 4, x1 ^ m_k[1]);
    StoreLE32(block + 8, x2 ^ m_k[2]);
    StoreLE32(block + 12, x3 ^ m_k[3]);
}
