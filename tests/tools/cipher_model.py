#!/usr/bin/env python3
"""Model of the cipher variants the unpacker codecs use where no library has
them: the Twofish variant (odd subkeys ROL(A + (B >> 1), 9), 15 cycles whose
neighbours share a subkey pair), Blowfish with its S-box mask, and TEA with
another delta and 16 cycles.

Each is first checked in its published form against published vectors
(Crypto++'s test data where installed, else the vectors written here), then
switched to the variant to print the known-answer vectors the C++ tests hold.

Usage: python3 tests/tools/cipher_model.py          (checks, then prints)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pi_hex import pi_fraction_words  # noqa: E402

M32 = 0xFFFFFFFF


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def ror(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


# ---------------------------------------------------------------- Twofish
Q_T = [
    [[8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4],
     [14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13],
     [11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1],
     [13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10]],
    [[2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5],
     [1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8],
     [4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15],
     [11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10]],
]


def ror4(x):
    return ((x >> 1) | (x << 3)) & 15


def q_perm(t, x):
    a0, b0 = x >> 4, x & 15
    a1 = a0 ^ b0
    b1 = a0 ^ ror4(b0) ^ ((8 * a0) & 15)
    a2, b2 = t[0][a1], t[1][b1]
    a3 = a2 ^ b2
    b3 = a2 ^ ror4(b2) ^ ((8 * a2) & 15)
    a4, b4 = t[2][a3], t[3][b3]
    return 16 * b4 + a4


Q0 = [q_perm(Q_T[0], x) for x in range(256)]
Q1 = [q_perm(Q_T[1], x) for x in range(256)]


def gf_mul(a, b, poly):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= poly
        b >>= 1
    return r


MDS = [[0x01, 0xEF, 0x5B, 0x5B], [0x5B, 0xEF, 0xEF, 0x01],
       [0xEF, 0x5B, 0x01, 0xEF], [0xEF, 0x01, 0xEF, 0x5B]]
RS = [[0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E],
      [0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5],
      [0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19],
      [0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03]]


def h(x, words):
    """The h function over the list L = words (L0 first)."""
    k = len(words)
    y = [(x >> (8 * i)) & 0xFF for i in range(4)]
    L = [[(w >> (8 * i)) & 0xFF for i in range(4)] for w in words]
    if k == 4:
        y = [Q1[y[0]] ^ L[3][0], Q0[y[1]] ^ L[3][1], Q0[y[2]] ^ L[3][2], Q1[y[3]] ^ L[3][3]]
    if k >= 3:
        y = [Q1[y[0]] ^ L[2][0], Q1[y[1]] ^ L[2][1], Q0[y[2]] ^ L[2][2], Q0[y[3]] ^ L[2][3]]
    y = [Q1[Q0[Q0[y[0]] ^ L[1][0]] ^ L[0][0]],
         Q0[Q0[Q1[y[1]] ^ L[1][1]] ^ L[0][1]],
         Q1[Q1[Q0[y[2]] ^ L[1][2]] ^ L[0][2]],
         Q0[Q1[Q1[y[3]] ^ L[1][3]] ^ L[0][3]]]
    z = 0
    for row in range(4):
        v = 0
        for col in range(4):
            v ^= gf_mul(MDS[row][col], y[col], 0x169)
        z |= v << (8 * row)
    return z


class Twofish:
    """variant=False: the published cipher; True: the codecs' variant."""

    def __init__(self, key, variant):
        self.variant = variant
        n = len(key)
        assert n >= 1
        key = key[:32]
        n = len(key)
        standard = n in (16, 24, 32)
        k_sub = 2 if n <= 16 else 3 if n <= 24 else 4
        k_box = k_sub if standard else 4
        padded = key + bytes(32 - n)
        m = struct.unpack("<8I", padded)
        me = [m[2 * i] for i in range(k_sub)]
        mo = [m[2 * i + 1] for i in range(k_sub)]
        s = []
        for i in range(k_box):
            chunk = padded[8 * i:8 * i + 8]
            word = 0
            for row in range(4):
                v = 0
                for c in range(8):
                    v ^= gf_mul(RS[row][c], chunk[c], 0x14D)
                word |= v << (8 * row)
            s.append(word)
        self.s = list(reversed(s))
        rho = 0x01010101
        self.k = []
        for i in range(20):
            a = h((2 * i * rho) & M32, me)
            b = rol(h(((2 * i + 1) * rho) & M32, mo), 8)
            self.k.append((a + b) & M32)
            if variant:
                self.k.append(rol((a + (b >> 1)) & M32, 9))
            else:
                self.k.append(rol((a + 2 * b) & M32, 9))

    def g(self, x):
        return h(x, self.s)

    def _half(self, a, b, c, d, k0, k1):
        t0 = self.g(a)
        t1 = self.g(rol(b, 8))
        c = ror(c ^ ((t0 + t1 + k0) & M32), 1)
        d = rol(d, 1) ^ ((t0 + 2 * t1 + k1) & M32)
        return c, d

    def encrypt(self, block):
        K = self.k
        x = list(struct.unpack("<4I", block))
        x = [x[i] ^ K[i] for i in range(4)]
        if not self.variant:
            # 16 rounds, each with its own subkey pair, halves swapped.
            for r in range(16):
                x[2], x[3] = self._half(x[0], x[1], x[2], x[3], K[2 * r + 8], K[2 * r + 9])
                x = [x[2], x[3], x[0], x[1]]
            out = [x[2] ^ K[4], x[3] ^ K[5], x[0] ^ K[6], x[1] ^ K[7]]
        else:
            for i in range(15):
                x[2], x[3] = self._half(x[0], x[1], x[2], x[3], K[2 * i + 8], K[2 * i + 9])
                x[0], x[1] = self._half(x[2], x[3], x[0], x[1], K[2 * i + 10], K[2 * i + 11])
            out = [x[2] ^ K[4], x[3] ^ K[5], x[0] ^ K[6], x[1] ^ K[7]]
        return struct.pack("<4I", *out)


def check_twofish():
    path = "/usr/share/crypto++/TestData/twofishv.dat"
    vectors = []
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 3:
                vectors.append(tuple(bytes.fromhex(p) for p in parts))
    else:  # the authors' first vectors of each key size
        vectors = [(bytes(16), bytes(16), bytes.fromhex("9F589F5CF6122C32B6BFEC2F2AE8C35A")),
                   (bytes(32), bytes(16), bytes.fromhex("57FF739D4DC92C1BD7FC01700CC8216F"))]
    for key, plain, cipher in vectors:
        assert Twofish(key, False).encrypt(plain) == cipher, key.hex()
    return len(vectors)


# ---------------------------------------------------------------- Blowfish
class Blowfish:
    def __init__(self, key, mask=0xFFFFFFFF):
        words = pi_fraction_words(18 + 1024)
        self.p = words[:18]
        self.s = [words[18 + 256 * i:18 + 256 * (i + 1)] for i in range(4)]
        if mask != 0xFFFFFFFF:
            for box in self.s:
                box[0] &= mask
        j = 0
        for i in range(18):
            w = 0
            for _ in range(4):
                w = (w << 8) | key[j]
                j = (j + 1) % len(key)
            self.p[i] ^= w
        l = r = 0
        for i in range(0, 18, 2):
            l, r = self._enc(l, r)
            self.p[i], self.p[i + 1] = l, r
        for box in self.s:
            for i in range(0, 256, 2):
                l, r = self._enc(l, r)
                box[i], box[i + 1] = l, r

    def _f(self, x):
        s = self.s
        return ((((s[0][x >> 24] + s[1][(x >> 16) & 255]) & M32) ^ s[2][(x >> 8) & 255]) + s[3][x & 255]) & M32

    def _enc(self, l, r):
        for i in range(16):
            l ^= self.p[i]
            r ^= self._f(l)
            l, r = r, l
        l, r = r, l
        r ^= self.p[16]
        l ^= self.p[17]
        return l, r

    def encrypt(self, block):
        l, r = struct.unpack(">2I", block)
        return struct.pack(">2I", *self._enc(l, r))


def check_blowfish():
    # The designer's published vectors.
    vectors = [("0000000000000000", "0000000000000000", "4EF997456198DD78"),
               ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"),
               ("0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"),
               ("FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D")]
    for key, plain, cipher in vectors:
        assert Blowfish(bytes.fromhex(key)).encrypt(bytes.fromhex(plain)) == bytes.fromhex(cipher), key
    return len(vectors)


# ---------------------------------------------------------------- TEA
def tea_encrypt(key_words, y, z, delta, cycles):
    k0, k1, k2, k3 = key_words
    s = 0
    for _ in range(cycles):
        s = (s + delta) & M32
        y = (y + ((((z << 4) & M32) + k0) ^ (z + s) ^ ((z >> 5) + k1))) & M32
        z = (z + ((((y << 4) & M32) + k2) ^ (y + s) ^ ((y >> 5) + k3))) & M32
    return y, z


def tea_variant(key, block, delta):
    """The codecs' TEA: little-endian words, 16 cycles, delta 0 counting as 1."""
    delta = delta or 1
    y, z = struct.unpack("<2I", block)
    return struct.pack("<2I", *tea_encrypt(struct.unpack("<4I", key[:16]), y, z, delta, 16))


def check_tea():
    path = "/usr/share/crypto++/TestVectors/tea.txt"
    count = 0
    if os.path.exists(path):
        current = {}
        for line in open(path):
            if ":" not in line:
                continue
            name, value = line.split(":", 1)
            current[name.strip()] = value.strip()
            if name.strip() == "Test" and "Rounds" not in current:
                key = [int(w, 16) for w in current["Key"].split()]
                y, z = [int(w, 16) for w in current["Plaintext"].split()]
                want = tuple(int(w, 16) for w in current["Ciphertext"].split())
                assert tea_encrypt(key, y, z, 0x9E3779B9, 32) == want, current
                count += 1
    else:
        assert tea_encrypt([0, 0, 0, 0], 0, 0, 0x9E3779B9, 32) == (0x41EA3A0A, 0x94BAA940)
        count = 1
    return count


def main():
    counts = (check_twofish(), check_blowfish(), check_tea())
    print("# published vectors passed: Twofish %d, Blowfish %d, TEA %d" % counts)
    key32 = bytes(range(32))
    plain = bytes(range(0x80, 0x90))
    print("# Twofish variant: key length, plain, cipher (key = bytes 0..n-1)")
    for n in (16, 24, 32, 5, 20, 40):
        key = bytes(range(n))
        print("twofish", n, plain.hex(), Twofish(key, True).encrypt(plain).hex())
    std = Twofish(key32[:16], False).k
    var = Twofish(key32[:16], True).k
    print("# subkeys K0..K3 published then variant (16-byte key 0..15)")
    print("subkeys", " ".join("%08x" % v for v in std[:4]), "|", " ".join("%08x" % v for v in var[:4]))
    print("# Blowfish with mask: mask, key, plain, cipher")
    for mask in (0xFFFF0000, 0x00000000, 0x7FFFFFFF):
        key = b"packer key"
        block = bytes.fromhex("0011223344556677")
        print("blowfish %08x" % mask, key.hex(), block.hex(), Blowfish(key, mask).encrypt(block).hex())
    print("# TEA variant: delta, key, plain, cipher")
    for delta in (0x9E3779B9, 0, 1, 0x12345678):
        key = bytes(range(16))
        block = bytes.fromhex("0123456789abcdef")
        print("tea %08x" % delta, key.hex(), block.hex(), tea_variant(key, block, delta).hex())


if __name__ == "__main__":
    main()
