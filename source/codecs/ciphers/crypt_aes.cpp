/*
 * Enciphers and deciphers 16-byte blocks held as four big-endian column words. The S-boxes and
 * round tables are computed at compile time, and the inner rounds are then table lookups and XORs.
 * A key must be expanded first, into separate schedules for the two directions. The keyBytes of a
 * schedule doubles as its set flag and gives the round count: 16, 24 or 32 bytes mean 10, 12 or 14
 * rounds.
 */
#include "codecs/ciphers/crypt_aes.h"

#include <string.h>

#include "runtime/big_endian.h"

namespace {

// Doubles in the AES field: when the top bit falls out, 0x1B is folded in, so 0x80 becomes 0x1B.
constexpr u8 Times2(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication with XOR as the sum: 0x80 times 3 is 0x80 ^ 0x1B = 0x9B.
constexpr u8 Multiply(u8 a, u8 b) {
    u8 product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = Times2(a);
        b >>= 1;
    }
    return product;
}

struct Tables {
    u8 sbox[256];
    u8 inverse[256];
    u32 encrypt[256];  // SubBytes and MixColumns of one byte, first column
    u32 decrypt[256];  // InvSubBytes and InvMixColumns of one byte
};

constexpr Tables MakeTables() {
    Tables t{};
    // Inverses through logarithms to the generator 3.
    u8 power[255] = {};
    u8 log[256] = {};
    u8 p = 1;
    // The powers of 3 run through all 255 nonzero values once, so each of them gets a logarithm;
    // log[0] has no meaning and is not read.
    for (u32 i = 0; i < 255; ++i) {
        power[i] = p;
        log[p] = static_cast<u8>(i);
        p = Multiply(p, 3);
    }
    for (u32 x = 0; x < 256; ++x) {
        // The inverse of 3^n is 3^(255 - n). The remainder is for x = 1, whose logarithm 0 would
        // otherwise index past the table at 255.
        u8 inv = x == 0 ? 0 : power[(255 - log[x]) % 255];
        u8 s = inv;
        u8 r = inv;
        // The affine step: the inverse XORed with its rotations by 1 to 4. For x = 1 that is 0x1F,
        // and 0x63 makes it 0x7C.
        for (int i = 0; i < 4; ++i) {
            r = static_cast<u8>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[x] = s;
        t.inverse[s] = static_cast<u8>(x);
    }
    // A second loop, because inverse[] is filled in S-box order and is complete only after the
    // first.
    for (u32 x = 0; x < 256; ++x) {
        u8 s = t.sbox[x];
        // Products by 2, 1, 1 and 3 from the top byte down. The other three matrix columns are
        // rotations of this word, so one table is enough. Entry 0 is 0xC66363A5.
        t.encrypt[x] = (static_cast<u32>(Multiply(s, 2)) << 24) | (static_cast<u32>(s) << 16) |
                       (static_cast<u32>(s) << 8) | Multiply(s, 3);
        u8 v = t.inverse[x];
        t.decrypt[x] = (static_cast<u32>(Multiply(v, 14)) << 24) | (static_cast<u32>(Multiply(v, 9)) << 16) |
                       (static_cast<u32>(Multiply(v, 13)) << 8) | Multiply(v, 11);
    }
    return t;
}

constexpr Tables kTables = MakeTables();

inline u32 Rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u32 SubWord(u32 w) {
    const u8* s = kTables.sbox;
    return (static_cast<u32>(s[w >> 24]) << 24) | (static_cast<u32>(s[(w >> 16) & 0xFF]) << 16) |
           (static_cast<u32>(s[(w >> 8) & 0xFF]) << 8) | s[w & 0xFF];
}
// One output column of a round, before its key. The caller passes the state columns in the order
// ShiftRows brings them together, and each argument supplies the byte of its own row.
inline u32 Enc(u32 a, u32 b, u32 c, u32 d) {
    const u32* t = kTables.encrypt;
    return t[a >> 24] ^ Rotr(t[(b >> 16) & 0xFF], 8) ^ Rotr(t[(c >> 8) & 0xFF], 16) ^ Rotr(t[d & 0xFF], 24);
}
inline u32 Dec(u32 a, u32 b, u32 c, u32 d) {
    const u32* t = kTables.decrypt;
    return t[a >> 24] ^ Rotr(t[(b >> 16) & 0xFF], 8) ^ Rotr(t[(c >> 8) & 0xFF], 16) ^ Rotr(t[d & 0xFF], 24);
}
// The decryption table begins with the inverse S-box, so the S-box is applied first to cancel it
// and only InvMixColumns is left.
inline u32 InvMixColumn(u32 w) {
    const u8* s = kTables.sbox;
    return Dec(static_cast<u32>(s[w >> 24]) << 24, static_cast<u32>(s[(w >> 16) & 0xFF]) << 16,
               static_cast<u32>(s[(w >> 8) & 0xFF]) << 8, s[w & 0xFF]);
}

u32 KeyBytes(u32 length) {
    switch (length) {
        case 16:
        case 128:
            return 16;
        case 24:
        case 192:
            return 24;
        case 32:
        case 256:
            return 32;
        default:
            return 0;
    }
}

}  // namespace

CryptAES::CryptAES() { Wipe(); }

CryptAES::~CryptAES() { Wipe(); }

void CryptAES::Wipe() {
    // volatile: the wipe at destruction must not be dropped as a dead store.
    volatile u8* p = reinterpret_cast<volatile u8*>(&m_encrypt);
    for (u32 i = 0; i < sizeof(m_encrypt); ++i) p[i] = 0;
    p = reinterpret_cast<volatile u8*>(&m_decrypt);
    for (u32 i = 0; i < sizeof(m_decrypt); ++i) p[i] = 0;
}

bool CryptAES::Expand(u32 length, const u8* key, Schedule* schedule) {
    // Marks the schedule unset until its last word is written, so a failure cannot leave an old
    // key in use.
    schedule->keyBytes = 0;
    u32 bytes = KeyBytes(length);
    if (!key || bytes == 0) return false;
    u32 nk = bytes / 4;
    u32 total = 4 * (nk + 7);  // 4 words for each of nk + 6 rounds and the first key
    u32* w = schedule->words;
    for (u32 i = 0; i < nk; ++i) w[i] = LoadBE32(key + 4 * i);
    u8 rcon = 1;
    for (u32 i = nk; i < total; ++i) {
        u32 temp = w[i - 1];
        if (i % nk == 0) {
            // First word of each key-length group: rotated left by one byte, substituted, then the
            // round constant goes into the top byte.
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (static_cast<u32>(rcon) << 24);
            rcon = Times2(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    schedule->keyBytes = bytes;
    return true;
}

bool CryptAES::SetEncryptKey(u32 length, const u8* key) { return Expand(length, key, &m_encrypt); }

bool CryptAES::SetDecryptKey(u32 length, const u8* key) {
    Schedule forward;
    if (!Expand(length, key, &forward)) {
        m_decrypt.keyBytes = 0;
        return false;
    }
    // Round keys in reverse order, the inner ones through InvMixColumns.
    u32 rounds = forward.keyBytes / 4 + 6;
    for (u32 r = 0; r <= rounds; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            u32 word = forward.words[4 * (rounds - r) + c];
            // Dec applies InvMixColumns before the round key is XORed in, so the inner keys need
            // the same transform; the first and last keys are used outside Dec.
            m_decrypt.words[4 * r + c] = (r == 0 || r == rounds) ? word : InvMixColumn(word);
        }
    }
    m_decrypt.keyBytes = forward.keyBytes;
    volatile u8* p = reinterpret_cast<volatile u8*>(&forward);
    for (u32 i = 0; i < sizeof(forward); ++i) p[i] = 0;
    return true;
}

bool CryptAES::SetKey(u32 length, const u8* key) {
    // Both calls run even when the first fails, so a rejected key leaves neither schedule set.
    bool encrypt = SetEncryptKey(length, key);
    bool decrypt = SetDecryptKey(length, key);
    return encrypt && decrypt;
}

bool CryptAES::EncryptBlock(const u8 in[16], u8 out[16]) const {
    if (!in || !out || m_encrypt.keyBytes == 0) return false;
    const u32* rk = m_encrypt.words;
    u32 rounds = m_encrypt.keyBytes / 4 + 6;
    u32 s0 = LoadBE32(in) ^ rk[0], s1 = LoadBE32(in + 4) ^ rk[1];
    u32 s2 = LoadBE32(in + 8) ^ rk[2], s3 = LoadBE32(in + 12) ^ rk[3];
    for (u32 r = 1; r < rounds; ++r) {
        rk += 4;
        u32 t0 = Enc(s0, s1, s2, s3) ^ rk[0];
        u32 t1 = Enc(s1, s2, s3, s0) ^ rk[1];
        u32 t2 = Enc(s2, s3, s0, s1) ^ rk[2];
        u32 t3 = Enc(s3, s0, s1, s2) ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const u8* s = kTables.sbox;
    u32 state[4] = {s0, s1, s2, s3};
    for (u32 c = 0; c < 4; ++c) {
        // The last round has no MixColumns, so it takes the bare S-box instead of the combined
        // table.
        u32 v = (static_cast<u32>(s[state[c] >> 24]) << 24) |
                (static_cast<u32>(s[(state[(c + 1) & 3] >> 16) & 0xFF]) << 16) |
                (static_cast<u32>(s[(state[(c + 2) & 3] >> 8) & 0xFF]) << 8) | s[state[(c + 3) & 3] & 0xFF];
        StoreBE32(out + 4 * c, v ^ rk[c]);
    }
    return true;
}

bool CryptAES::DecryptBlock(const u8 in[16], u8 out[16]) const {
    if (!in || !out || m_decrypt.keyBytes == 0) return false;
    const u32* rk = m_decrypt.words;
    u32 rounds = m_decrypt.keyBytes / 4 + 6;
    u32 s0 = LoadBE32(in) ^ rk[0], s1 = LoadBE32(in + 4) ^ rk[1];
    u32 s2 = LoadBE32(in + 8) ^ rk[2], s3 = LoadBE32(in + 12) ^ rk[3];
    for (u32 r = 1; r < rounds; ++r) {
        rk += 4;
        // The rows move the other way here: column 0 draws on columns 0, 3, 2 and 1, where
        // encryption takes 0, 1, 2 and 3.
        u32 t0 = Dec(s0, s3, s2, s1) ^ rk[0];
        u32 t1 = Dec(s1, s0, s3, s2) ^ rk[1];
        u32 t2 = Dec(s2, s1, s0, s3) ^ rk[2];
        u32 t3 = Dec(s3, s2, s1, s0) ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const u8* v = kTables.inverse;
    u32 state[4] = {s0, s1, s2, s3};
    for (u32 c = 0; c < 4; ++c) {
        u32 w = (static_cast<u32>(v[state[c] >> 24]) << 24) |
                (static_cast<u32>(v[(state[(c + 3) & 3] >> 16) & 0xFF]) << 16) |
                (static_cast<u32>(v[(state[(c + 2) & 3] >> 8) & 0xFF]) << 8) | v[state[(c + 1) & 3] & 0xFF];
        StoreBE32(out + 4 * c, w ^ rk[c]);
    }
    return true;
}
