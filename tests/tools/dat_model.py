#!/usr/bin/env python3
"""An independent model of the DAT file primitives, written from the format's
description and sharing no code with the library: the format constants and
their generator, the magic scrambler, the digest-field mask, the extended-header
scrambler, the DAT block cipher and the layout of a written DAT file.

  python3 tests/tools/dat_model.py header  > source/database/dat_format_constants.h
  python3 tests/tools/dat_model.py vectors > tests/database/dat_model_vectors.h

The content digest of a DAT file comes from the host's crypto provider; the
test host's provider is SHA-1, and so is the model's.
"""
import hashlib
import struct
import sys

M32 = 0xFFFFFFFF

# ---------------------------------------------------------------- constants
# The format magic as written into every file (30 bytes; the reader compares
# the first 29).
MAGIC_TEXT = b"SCANCORE SIGNATURE DATABASE\r\n\x1a"
assert len(MAGIC_TEXT) == 30
# The one-byte constant K of the digest-field mask.
MASK_CONSTANT = 0xA7
# Seed of the magic scrambler's substitution table.
OBFUSCATOR_SEED = 0x9D
# The cipher's initial tables: the big-endian 32-bit words of
# SHA-256(TABLE_LABEL || n as 4 little-endian bytes) for n = 0, 1, 2, ...;
# the first 18 words are the P-array, the next 1024 the S-boxes (S0 first).
TABLE_LABEL = b"scancore DAT cipher tables"


def initial_tables():
    words = []
    n = 0
    while len(words) < 18 + 1024:
        block = hashlib.sha256(TABLE_LABEL + struct.pack("<I", n)).digest()
        words.extend(struct.unpack(">8I", block))
        n += 1
    return words[:18], words[18:18 + 1024]


# ------------------------------------------------------- magic scrambler
def obfuscator_table():
    t = []
    a = OBFUSCATOR_SEED
    for k in range(256):
        v = (k + a * a) % 256
        t.append(v)
        a = v
    return t


def scramble(data):
    t = obfuscator_table()
    out = bytearray(data)
    for j in range(len(out) // 2):
        x, y = out[2 * j], out[2 * j + 1]
        for _ in range(8):
            y ^= t[x]
            x ^= t[y]
        out[2 * j], out[2 * j + 1] = x, y
    return bytes(out)


def unscramble(data):
    t = obfuscator_table()
    out = bytearray(data)
    for j in range(len(out) // 2):
        x, y = out[2 * j], out[2 * j + 1]
        for _ in range(8):
            x ^= t[y]
            y ^= t[x]
        out[2 * j], out[2 * j + 1] = x, y
    return bytes(out)


MAGIC_TABLE = unscramble(MAGIC_TEXT)
assert scramble(MAGIC_TABLE) == MAGIC_TEXT


# ------------------------------------------------------- digest-field mask
def mask_byte(i):
    return ((-i & M32) ^ (((i + MASK_CONSTANT) << (i % 32)) & M32)) & 0xFF


def apply_mask(field):
    return bytes(b ^ mask_byte(i) for i, b in enumerate(field))


# ------------------------------------------------ extended-header scrambler
def ext_scramble(data):
    out = bytearray(data)
    a = 0
    b = 0
    for i in range(len(out)):
        out[i] ^= (b ^ (b >> 16) ^ (b >> 24) ^ 0x6E) & 0xFF
        a = (a + i // 3) & M32
        b = ((b + i) & M32) ^ a
    return bytes(out)


# ------------------------------------------------------------- the cipher
class Cipher:
    def __init__(self, key):
        assert len(key) > 0 and len(key) % 4 == 0
        p0, s0 = initial_tables()
        self.p = list(p0)
        self.s = list(s0)
        for i in range(18):
            off = (4 * i) % len(key)
            self.p[i] ^= struct.unpack("<I", key[off:off + 4])[0]
        l = r = 0
        for i in range(0, 18, 2):
            l, r = self.encrypt_words(l, r)
            self.p[i], self.p[i + 1] = l, r
        for i in range(0, 1024, 2):
            l, r = self.encrypt_words(l, r)
            self.s[i], self.s[i + 1] = l, r

    def f(self, x):
        s = self.s
        return (((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) & M32) ^
                ((s[512 + ((x >> 8) & 0xFF)] + s[768 + (x & 0xFF)]) & M32))

    def encrypt_words(self, l, r):
        for i in range(16):
            if i % 2 == 0:
                r ^= self.f(l ^ self.p[i])
            else:
                l ^= self.f(r ^ self.p[i])
        return l ^ self.p[17], r ^ self.p[16]

    def decrypt_words(self, w0, w1):
        a = w1 ^ self.p[16]
        b = w0 ^ self.p[17]
        for i in range(15, -1, -1):
            if i % 2 == 1:
                b ^= self.f(a ^ self.p[i])
            else:
                a ^= self.f(b ^ self.p[i])
        return b, a

    def encrypt(self, data, cbc, chain=(0, 0)):
        assert len(data) % 8 == 0
        out = bytearray()
        c0, c1 = chain
        for o in range(0, len(data), 8):
            l, r = struct.unpack("<II", data[o:o + 8])
            if cbc:
                l ^= c0
                r ^= c1
            l, r = self.encrypt_words(l, r)
            if cbc:
                c0, c1 = l, r
            out += struct.pack("<II", l, r)
        return bytes(out)

    def decrypt(self, data, cbc, chain=(0, 0)):
        assert len(data) % 8 == 0
        out = bytearray()
        c0, c1 = chain
        for o in range(0, len(data), 8):
            w0, w1 = struct.unpack("<II", data[o:o + 8])
            b, a = self.decrypt_words(w0, w1)
            if cbc:
                b ^= c0
                a ^= c1
                c0, c1 = w0, w1
            out += struct.pack("<II", b, a)
        return bytes(out)


# ------------------------------------------------------------ a DAT file
PIECE = 4096


def padded_pieces(body):
    for o in range(0, len(body), PIECE):
        piece = body[o:o + PIECE]
        yield piece + b"\0" * (-len(piece) % 8)


def dat_file(body, storage_byte=1, content_size=None, ext_plain=b""):
    """A DAT file over the packed body; ext_plain is an extended header in its
    plain (descrambled) form, or nothing."""
    if content_size is None:
        content_size = len(body)
    size_block = struct.pack("<II", content_size, len(ext_plain))
    h = hashlib.sha1(size_block)
    for piece in padded_pieces(body):
        h.update(piece)
    digest = h.digest()
    cipher = Cipher(digest)
    header = (MAGIC_TEXT + bytes([1, storage_byte, 0]) + apply_mask(digest) +
              cipher.encrypt(size_block, cbc=True))
    assert len(header) == 61
    out = header + ext_scramble(ext_plain)
    for piece in padded_pieces(body):
        out += cipher.encrypt(piece, cbc=True)
    return out


# ------------------------------------------------------------- emitters
def c_words(words, fmt, per_line):
    lines = []
    for i in range(0, len(words), per_line):
        lines.append("    " + " ".join(fmt % w + "," for w in words[i:i + per_line]))
    return "\n".join(lines)


def emit_header():
    p, s = initial_tables()
    print("""// Constants of the DAT file format, shared by the reader, the writer and the
// tests. Generated by tests/tools/dat_model.py (header); do not edit by hand.
//
// The cipher's initial tables are the big-endian 32-bit words of
// SHA-256("%s" || n as 4 little-endian bytes) for
// n = 0, 1, 2, ...: the first 18 words are the P-array, the next 1024 the
// S-boxes, S0 first.
#pragma once

#include "runtime/types.h"

// The stored form of the format magic; the magic scrambler turns it into the
// 30 bytes that begin every DAT file.
inline constexpr u8 kDatMagicTable[30] = {
%s
};

// Seed of the magic scrambler's substitution table.
inline constexpr u8 kDatObfuscatorSeed = 0x%02X;

// The constant K of the digest-field mask.
inline constexpr u8 kDatMaskConstant = 0x%02X;

inline constexpr u32 kDatCipherInitialP[18] = {
%s
};

inline constexpr u32 kDatCipherInitialS[4 * 256] = {
%s
};""" % (TABLE_LABEL.decode(), c_words(MAGIC_TABLE, "0x%02X", 10), OBFUSCATOR_SEED, MASK_CONSTANT,
         c_words(p, "0x%08X", 6), c_words(s, "0x%08X", 6)))


def hexs(b):
    return '"' + b.hex() + '"'


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


def emit_vectors():
    out = []
    out.append("// Known answers of the independent model (tests/tools/dat_model.py vectors).")
    out.append("// Do not edit by hand.")
    out.append("#pragma once\n")
    out.append("namespace datmodel {\n")
    out.append("constexpr const char* kMagic = %s;" % hexs(MAGIC_TEXT))
    out.append("constexpr const char* kScrambleOdd7 = %s;  // scramble of 01 02 .. 07" %
               hexs(scramble(bytes(range(1, 8)))))
    out.append("constexpr const char* kMask = %s;" % hexs(apply_mask(bytes(20))))
    out.append("constexpr const char* kExtKeystream300 = %s;" % hexs(ext_scramble(bytes(300))))

    # Cipher answers: (key, plain, ECB and CBC from chain 0 of 32 bytes).
    out.append("\nstruct CipherVector {\n    const char* key;\n    const char* plain;\n"
               "    const char* ecb;\n    const char* cbc;\n};\n")
    out.append("constexpr CipherVector kCipher[] = {")
    plain = pattern(32, 13, 5)
    for key in [bytes(range(20)), b"abcdefghijklmnopqrst", bytes(4), bytes([0xFF] * 8),
                bytes(range(100, 112))]:
        c = Cipher(key)
        out.append("    {%s, %s,\n     %s,\n     %s}," %
                   (hexs(key), hexs(plain), hexs(c.encrypt(plain, False)), hexs(c.encrypt(plain, True))))
    out.append("};\n")

    # Whole files.
    out.append("struct DatFileVector {\n    const char* name;\n    unsigned bodyLength;\n"
               "    unsigned bodyMul;\n    unsigned contentSize;\n    unsigned storageByte;\n"
               "    const char* file;\n};\n")
    out.append("// Body byte i = (i * bodyMul + 3) & 0xFF.")
    out.append("constexpr DatFileVector kDatFiles[] = {")
    for name, n, mul, cs, sb in [("stored_5000", 5000, 7, 5000, 1), ("empty", 0, 7, 0, 1),
                                 ("one_piece_4096", 4096, 11, 4096, 1), ("odd_13_bzip2", 13, 5, 40, 0),
                                 ("three_pieces_8195", 8195, 3, 8195, 1)]:
        body = pattern(n, mul, 3)
        out.append("    {\"%s\", %d, %d, %d, %d,\n     %s}," % (name, n, mul, cs, sb, hexs(dat_file(body, sb, cs))))
    out.append("};\n")

    # A file with an extended header: the header's plain bytes and the file.
    ext_plain = b"H\x01" + struct.pack("<H", 12) + bytes(range(0xA0, 0xAC)) + struct.pack("<II", 7, 3) + b"xyz"
    body = pattern(100, 7, 3)
    out.append("// A file over body (i * 7 + 3) & 0xFF of 100 bytes with this extended header.")
    out.append("constexpr const char* kExtPlain = %s;" % hexs(ext_plain))
    out.append("constexpr const char* kExtFile = %s;" % hexs(dat_file(body, 1, 100, ext_plain)))
    out.append("\n}  // namespace datmodel")
    print("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("header", "vectors"):
        sys.exit(__doc__)
    emit_header() if sys.argv[1] == "header" else emit_vectors()
