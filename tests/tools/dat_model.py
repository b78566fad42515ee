#!/usr/bin/env python3
"""An independent model of the DAT file primitives, written from the format's
description and sharing no code with the library: the format constants and
their generator, the magic scrambler, the digest-field mask, the extended-header
scrambler, the DAT block cipher and the layout of a written DAT file.

  python3 tests/tools/dat_model.py header  > source/database/dat/dat_format_constants.h
  python3 tests/tools/dat_model.py vectors > tests/database/dat_model_vectors.h
  python3 tests/tools/dat_model.py sets    > tests/database/dat_model_sets.h
  python3 tests/tools/dat_model.py packages > tests/database/dat_model_packages.h
  python3 tests/tools/dat_model.py package-seeds fuzz/seeds/package_reader

The content digest of a DAT file comes from the host's crypto provider; the
test host's provider is SHA-1, and so is the model's. With each set the model
gives the rows its reading expects of the information table, the names table
(the extra drivers' names) and the defaults table.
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

# The 24 bytes that begin every increment package, held the same way.
PACKAGE_MAGIC_TEXT = b"SCANCORE UPDATE PACKAGE\x1a"
assert len(PACKAGE_MAGIC_TEXT) == 24
PACKAGE_MAGIC_TABLE = unscramble(PACKAGE_MAGIC_TEXT)
assert scramble(PACKAGE_MAGIC_TABLE) == PACKAGE_MAGIC_TEXT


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

// The stored form of the increment-package magic; the magic scrambler turns
// it into the 24 bytes that begin every package.
inline constexpr u8 kDeltaPackageMagicTable[24] = {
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
};""" % (TABLE_LABEL.decode(), c_words(MAGIC_TABLE, "0x%02X", 10),
         c_words(PACKAGE_MAGIC_TABLE, "0x%02X", 12), OBFUSCATOR_SEED, MASK_CONSTANT,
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


# ------------------------------------------------------------ DAT sets
# Signature items, the two-level chain (the root certifies the signing key,
# the signing key signs digests), database images with their header,
# block-record array, sections and keystream, extra files, and whole sets.

ROOT_FILE = __file__.rsplit("/", 3)[0] + "/cmake/dat_root_dev.hex"


def root_material():
    text = "".join(l for l in open(ROOT_FILE).read().splitlines() if not l.lstrip().startswith("#"))
    data = bytes.fromhex("".join(c for c in text if c in "0123456789abcdefABCDEF"))
    assert len(data) == 268
    return data[:140], data[140:]


def sha1(b):
    return hashlib.sha1(b).digest()


# Toy scheme of the test host's crypto provider.
def toy_blob(ident):
    return b"TOYK" + ident + bytes(116)


def toy_sign(signer_blob, digest):
    mask = sha1(signer_blob)
    return b"TOYS" + bytes(a ^ b for a, b in zip(digest, mask)) + bytes(104)


# The fixed RSA test key of the test host.
RSA_N = int("ea555d2dda7d096a840047b6261fd900edcaad75bd20c205c19b06e1811f8ae4f5d92c1a34046db771c380e43fb4f5a0"
            "2f552f3a8e11de35e9dc329fc7397eb79fdf9f9decfd5d2bc42d87d8a07540a6f6eff3341648a372fb2805b36044d2e8"
            "73287573a0dd3e52f8a1fcd9646159ad2a7cd3cd7586f93840b73424771e43bb", 16)
RSA_D = int("b9d0f712652ec148b5638379ecc15452683d4f4f0da9ec30a4554a1f87447bdf131422e4a45adea598906ea48fdfeee6"
            "16a275d0f8d7325d8e140e10a4e9f29024b779221af1a72d13dc3d5756c8815837f26f5ddf0d8ef0608080389166d42d"
            "8e854c35887a2339130e5416525f8b2ff08c146ec5c0c85d7774f4a90323e001", 16)
RSA_E = 65537


def rsa_blob():
    return b"TKEY" + struct.pack("<I", RSA_E) + RSA_N.to_bytes(128, "big") + bytes(4)


def rsa_sign(digest):
    block = b"\x00\x01" + b"\xff" * (128 - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), RSA_D, RSA_N).to_bytes(128, "big")


class Signer:
    """kind: 'toy', 'rsa' or 'uncertified' (a toy key certified by a stranger)."""

    def __init__(self, kind):
        self.kind = kind
        root, _ = root_material()
        if kind == "rsa":
            self.blob = rsa_blob()
            self.certificate = toy_sign(root, sha1(self.blob))
        else:
            self.blob = toy_blob(sha1(b"test signer")[:20])
            issuer = root if kind == "toy" else toy_blob(sha1(b"stranger")[:20])
            self.certificate = toy_sign(issuer, sha1(self.blob))

    def sign(self, digest):
        return rsa_sign(digest) if self.kind == "rsa" else toy_sign(self.blob, digest)


def item(kind, length, payload):
    return bytes([kind]) + struct.pack(">H", length) + b"ZT\x01" + bytes(6) + payload


def signature_block(signer, digest):
    return (item(0xDD, 152, signer.blob) + item(0xBB, 140, signer.certificate) +
            item(0xBB, 140, signer.sign(digest)))


BLOCK_SIZE = 152 + 140 + 140


def records_area(records):
    return b"".join(struct.pack("<II", rid, len(data)) + data for rid, data in records)


def keystream(seed):
    r = (((seed + 1) * 65) & 0xFFFF) % 257
    out = bytearray()
    for _ in range(256):
        out.append((r - 1) & 0xFF)
        r = 65 * r % 257
    return bytes(out)


def build_image(img, signer=None):
    """A database image, 48-byte prefix included. img: dict with the header
    fields, 'sections' (each {'raw': bytes} or {'chunks': [(kind, word, data)]},
    optional 'w12', 'w14') and 'signed' (header signature over the digest)."""
    L = img.get("L", 203)
    h = bytearray(L + 50)
    h[0:48] = b"\xff" * 48
    struct.pack_into("<H", h, 48, L)
    for off, key in ((52, "w52"), (54, "w54"), (62, "w62"), (81, "level")):
        struct.pack_into("<H", h, off, img.get(key, 327 if key == "level" else 0))
    for off, key in ((69, "set_id"), (73, "l73"), (77, "l77"), (91, "l91")):
        struct.pack_into("<I", h, off, img.get(key, 0))
    h[68] = 1 if img.get("enciphered") else 0
    if L > 198:
        h[247] = img.get("kind", 0)
        h[248] = img.get("set_type", 0)
    if L >= 203:
        struct.pack_into("<I", h, 249, img.get("l249", 0))
    sections = img.get("sections", [])
    struct.pack_into("<H", h, 60, len(sections))
    start = L + 50 + 16 * len(sections)
    array = bytearray()
    after = bytearray()
    for sec in sections:
        if "chunks" in sec:
            body = b"".join(struct.pack("<HHH", 4 + len(d), k, w) + d for k, w, d in sec["chunks"])
            count = len(sec["chunks"])
        else:
            body, count = sec["raw"], 0
        array += struct.pack("<HIIHHH", 14, start + len(after), len(body), count, sec.get("w12", 0),
                             sec.get("w14", 0))
        after += body
    if img.get("signed"):
        digest = sha1(bytes(array) + bytes(after))
        h[95] = 0xBB
        struct.pack_into(">H", h, 96, 140)
        h[98:101] = b"ZT\x01"
        h[105] = h[106] = 1
        h[107:235] = signer.sign(digest)
    checksum = (sum(h[52:]) + sum(array) + sum(after) + (0 if img.get("enciphered") else 1)) & 0xFFFF
    struct.pack_into("<H", h, 50, checksum)
    if img.get("enciphered"):
        ks = keystream(checksum)
        base = L + 50 + len(array)
        after = bytearray(b ^ ks[(base + i) % 256] for i, b in enumerate(after))
    return bytes(h) + bytes(array) + bytes(after)


def dat_for_image(image, stored, route_a, signer, definitions=b""):
    """The DAT file of an image; route A adds an extended header with the
    content signature (record 1) and the definitions (record 2)."""
    content = image[48:]
    if stored:
        body = content
    else:
        import bz2
        body = bz2.compress(content, 9)[3:]
    if not route_a:
        return dat_file(body, 1 if stored else 0, len(content))
    area_len = 8 + BLOCK_SIZE + 8 + len(definitions)
    ext_len = 4 + BLOCK_SIZE + area_len
    size_block = struct.pack("<II", len(content), ext_len)
    h = hashlib.sha1(size_block)
    for piece in padded_pieces(body):
        h.update(piece)
    area = records_area([(1, signature_block(signer, h.digest())), (2, definitions)])
    ext = b"H\x01" + struct.pack("<H", BLOCK_SIZE) + signature_block(signer, sha1(area)) + area
    assert len(ext) == ext_len
    return dat_file(body, 1 if stored else 0, len(content), ext)


EXTRA_SEED = 0xE6
WIDEN = [4, 16, 20, 16, 28, 1, 2, 3]


def extra_file(records):
    """records: (plain bytes, level, bound). Text with a comment line."""
    lines = ["; extra drivers"]
    for plain, level, bound in records:
        c = EXTRA_SEED
        masked = []
        for b in plain:
            c = c * 63 % 256
            masked.append(b ^ c)
        lines.append(" ".join(str(x) for x in [len(plain)] + masked + [sum(plain) & 0xFFFF, level, bound]))
    lines.append("0")
    return ("\r\n".join(lines) + "\r\n").encode()


def extra_expected(text, records, word54):
    """(record count, last level, buffer) the parse gives; the buffer is a
    quarter of the text long (no longer than its records without a text)."""
    length = min(len(text) // 4, 0x3FFFF)
    buf = bytearray()
    count = 0
    level = 0
    for plain, lvl, bound in records:
        level = lvl
        if word54 >= bound:
            continue
        rec = bytearray(plain)
        if lvl <= 255:
            v = WIDEN[rec[3]]
            rec = rec[:3] + struct.pack("<H", v) + rec[4:]
            rec[1] = (rec[1] + 1) & 0xFF
        buf += rec
        count += 1
    return count, level, bytes(buf) + bytes(max(0, length - len(buf)))


def quick_lut(m, n):
    return bytes([m, n]) + b"".join(struct.pack("<H", 0x100 + i) for i in range(n))


# The configuration area of a find image: u16 record count, {u32 offset,
# u16 key} entries, then the records. Record 11 (defaults): u8 group count,
# groups {u8 type, u16 n, entries}; type 8 entries {u16 key, u32 value},
# type 9 entries {u16 key, u8 length, text}.
def config_area(records):
    head = struct.pack("<H", len(records))
    offset = 2 + 6 * len(records)
    body = b""
    for key, data in records:
        head += struct.pack("<IH", offset + len(body), key)
        body += data
    return head + body


def defaults_record(groups):
    out = bytes([len(groups)])
    for gtype, entries in groups:
        out += bytes([gtype]) + struct.pack("<H", len(entries))
        for key, value in entries:
            if gtype == 9:
                out += struct.pack("<H", key) + bytes([len(value)]) + value
            else:
                out += struct.pack("<HI", key, value)
    return out


# The defaults of the route-A sets: key 7 (flat quick tables) off.
DEFAULTS = [(8, [(7, 0), (8, 5)]), (9, [(9, b"txt"), (12, b"")])]


def defaults_rows(groups):
    """Rows of the defaults table: (key, number or text, 1 for text)."""
    rows = []
    for gtype, entries in groups:
        if gtype not in (8, 9):
            break
        rows.extend((key, value, 1 if gtype == 9 else 0) for key, value in entries)
    return rows


# An extra driver item as stored in the record buffer: 81 L type u16-flags
# name; records up to level 255 carry a one-byte flags index that the parse
# widens (hence L one smaller).
def extra_item(type_, name, narrow=None):
    if narrow is not None:
        return bytes([0x81, 2 + len(name), type_, narrow]) + name
    return bytes([0x81, 3 + len(name), type_, 0, 0]) + name


def extra_name(item):
    """The names-table text of an extra driver: names of up to 24 bytes get
    " (ED)", of 25 to 29 are kept, longer ones are cut to 29."""
    length = item[1]
    name = item[5:2 + length] if length >= 3 else b""
    if not name:
        return b"<Anonymous Driver> (ED)"
    if len(name) <= 24:
        return name + b" (ED)"
    return name[:29]


# The three known-answer sets. Each image: find (kind 0), names (1), repair (2).
def model_sets():
    pat = pattern
    sets = []
    common = dict(set_id=0x5E7A1D01, w52=0x1234, w54=7, w62=0x0E0E, l73=0xA0A0A073, l77=0x77, l91=0x91,
                  l249=0x249, set_type=3)
    find_sections = [{"raw": pat(40, 5, 1), "w12": 12, "w14": 14}, {"raw": quick_lut(3, 2)},
                     {"chunks": [(1, 0x11, pat(10, 3, 9)), (9, 0x22, pat(7, 1, 2))]}]
    # Sections 3 to 8 empty, 9 the configuration area.
    with_config = find_sections + [{"raw": b""}] * 6 + [{"raw": config_area([(11, defaults_record(DEFAULTS))])}]

    def images(enciphered_find, signed, config):
        f = dict(common, kind=0, sections=with_config if config else find_sections, enciphered=enciphered_find,
                 signed=signed)
        nm = dict(common, kind=1, sections=[{"raw": b"Name.One\0Name.Two\0"}], signed=signed)
        rp = dict(common, kind=2, sections=[{"raw": pat(24, 11, 4)}], signed=signed)
        return [f, nm, rp]

    extra_records = [(extra_item(5, b"Alpha", narrow=2), 200, 50),
                     (extra_item(6, b"Twenty-seven bytes of name!"), 256, 50),
                     (extra_item(7, b"Skipped"), 256, 5)]
    sets.append(("route_a_stored", "toy", images(False, False, True), True, True, None))
    sets.append(("route_b_bzip2", "toy", images(True, True, False), False, False, extra_records))
    sets.append(("rsa_signed", "rsa", images(True, False, True), True, True, None))
    return sets


def build_set(name, signer_kind, imgs, route_a, stored, extra_records):
    signer = Signer(signer_kind)
    files = []
    for img in imgs:
        image = build_image(img, signer)
        files.append((image, dat_for_image(image, stored, route_a, signer, b"DEFS" + bytes([img["kind"]]) * 6)))
    extra = extra_file(extra_records) if extra_records else None
    return files, extra


# ------------------------------------------------------ increment packages
# A package: the 24-byte magic, the masked key (SHA-1 of the plaintext), the
# plaintext enciphered CBC from a zero chain. Plaintext: u32 0xAFEE, u16
# payload offset, a byte, u32 source, u32 target, packing | kind << 4, set
# type, u32 unpacked size, byte c, c u32 section offsets, packed payload.
BIAS = 10240


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits.extend((value >> i) & 1 for i in range(n - 1, -1, -1))

    def data(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def diff_code(old, new):
    """The byte-difference code of new over old: runs equal at the same
    offset become copies placed by the decoder's anchor model (continue
    copies where the expected position fits, relative copies near it,
    absolute copies elsewhere), everything else literals."""
    b = Bits()
    b.put(0b01111, 5)
    b.put(0, 32)          # set base 0: anchor 0
    anchor = 0

    def literal(data):
        nonlocal anchor
        at = 0
        while at < len(data):
            piece = data[at:at + 256]
            if len(piece) <= 16:
                b.put(0b00, 2)
                b.put(len(piece) - 1, 4)
            else:
                b.put(0b0100, 4)
                b.put(len(piece) - 1, 8)
            for x in piece:
                b.put(x, 8)
            anchor += len(piece)
            at += len(piece)

    def copy(p, length):
        nonlocal anchor
        while length:
            n = min(length, 256)
            expected = anchor + BIAS
            value = (p - anchor) & M32
            if p == expected:
                b.put(0b11111, 5)
                b.put(n - 1, 8)
                anchor += n
            elif BIAS <= value < BIAS + 256:
                b.put(0b1000, 4)
                b.put(n - 1, 8)
                b.put(value - BIAS, 8)
                if p >= BIAS:
                    anchor = p - BIAS + n
            elif value < 0x10000:
                b.put(0b1100, 4)
                b.put(n - 1, 16)
                b.put(value, 16)
                if p >= BIAS:
                    anchor = p - BIAS + n
            else:
                b.put(0b1110, 4)
                b.put(n - 1, 16)
                b.put(p, 32)
                if p >= BIAS:
                    anchor = p - BIAS
            p += n
            length -= n

    at = 0
    pending = bytearray()
    while at < len(new):
        run = 0
        while at + run < len(new) and at + run < len(old) and new[at + run] == old[at + run]:
            run += 1
        if run >= 6:
            literal(bytes(pending))
            pending = bytearray()
            copy(at, run)
            at += run
        else:
            pending.append(new[at])
            at += 1
    literal(bytes(pending))
    b.put(0b01110, 5)
    return b.data()


def package_file(kind, packing, set_type, source, target, payload, sections=()):
    plain = package_plain(kind, packing, set_type, source, target, payload, sections)
    key = sha1(plain)
    return PACKAGE_MAGIC_TEXT + apply_mask(key) + Cipher(key).encrypt(plain, True)


def package_plain(kind, packing, set_type, source, target, payload, sections=()):
    import bz2
    import zlib
    if packing == 0:
        packed = bz2.compress(payload, 9)
    else:
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = z.compress(payload) + z.flush()
    head = struct.pack("<IHBIIBBIB", 0xAFEE, 22 + 4 * len(sections), 0, source, target,
                       packing | ((kind - 1) << 4), set_type, len(payload), len(sections))
    plain = head + b"".join(struct.pack("<I", o) for o in sections) + packed
    plain += b"\0" * (-len(plain) % 8)
    return plain


def kind2_payload(olds, news):
    payload = b""
    offsets = []
    for k in range(3):
        offsets.append(len(payload))
        payload += struct.pack("<HB", 27, k) + sha1(news[k][48:]) + struct.pack("<I", len(news[k]))
        payload += diff_code(olds[k], news[k])
    return payload, offsets


# A find image for database differences: section 6 holds two drivers whose
# first item tokens carry offsets (the second driver has a second item that
# is passed over); section 2 holds one chunk of three groups (quick lookup
# table m = 3, n = 2) with two offsets and one chunk of empty groups.
def k1_images(set_id, first, second, groups, variant, signer):
    f1, f2 = first
    s1, s2 = second
    sec6 = (b"\x81\x08" + struct.pack("<II", f1, s1) + b"\x10\x07\x82\x02\xaa\xbb" +
            b"\x81\x09" + struct.pack("<II", f2, s2) + b"\xcc" + b"\x81\x08" + bytes(range(1, 9)) + b"\x07\x00")
    chunk = (struct.pack("<HH", 1, 0) + b"\x55\x66" + struct.pack("<H", groups[0]) + struct.pack("<HH", 0, 0) +
             struct.pack("<HH", 0, 1) + b"\x77\x88" + struct.pack("<H", groups[1]))
    sections = [{"raw": pattern(40, 5, 1 + variant)}, {"raw": quick_lut(3, 2)},
                {"chunks": [(1, 0x11, chunk), (9, 0x22, bytes(12))]}, {"raw": b""}, {"raw": b""}, {"raw": b""},
                {"raw": sec6}]
    common = dict(set_id=set_id, set_type=2, signed=True)
    find = dict(common, kind=0, sections=sections)
    names = dict(common, kind=1, sections=[{"raw": b"Name.One\0Name.Tw" + bytes([0x6F + variant]) + b"\0"}])
    repair = dict(common, kind=2, sections=[{"raw": pattern(24 + variant, 11, 4)}])
    return [build_image(i, signer) for i in (find, names, repair)]


def k1_neutral(image):
    out = bytearray(image)
    array = struct.unpack_from("<H", image, 48)[0] + 50

    def start(index):
        return struct.unpack_from("<I", image, array + 16 * index + 2)[0]
    for at in (start(6) + 2, start(6) + 18):
        out[at:at + 8] = bytes(8)
    for at in (start(2) + 6 + 6, start(2) + 6 + 18):
        out[at:at + 2] = bytes(2)
    return bytes(out)


def k1_payload(olds, news, old_vals, new_vals):
    """Sections 1, 2, 0 (u32 target size and code), then offset tables
    0 to 5; table 3 (first fields, then second fields) and table 1 (groups)
    mix runs over the old tables with literals."""
    (of, os_, og), (nf, ns, ng) = old_vals, new_vals
    sections = []
    for k in (1, 2, 0):
        old = k1_neutral(olds[0]) if k == 0 else olds[k]
        new = k1_neutral(news[0]) if k == 0 else news[k]
        sections.append((k, struct.pack("<I", len(new)) + diff_code(old, new)))
    t3 = (struct.pack("<I", 2) + bytes([1]) + struct.pack("<Hh", 0, nf[0] - of[0]) + bytes([250]) +
          struct.pack("<I", nf[1]))
    t3 += struct.pack("<I", 2) + bytes([252]) + struct.pack("<HHh", 2, 0, ns[0] - os_[0])
    t1 = struct.pack("<I", 2) + bytes([1]) + struct.pack("<Hh", 0, ng[0] - og[0]) + bytes([249, 1]) + \
        struct.pack("<H", ng[1])
    empty = struct.pack("<I", 0)
    sections += [(3, empty), (4, t1), (5, empty), (6, t3), (7, empty), (8, empty)]
    payload = bytes([len(sections)])
    at = 1 + 5 * len(sections)
    for sid, data in sections:
        payload += struct.pack("<BI", sid, at)
        at += len(data)
    return payload + b"".join(d for _, d in sections)


def model_packages():
    """(name, kind, old images, new images, package file, source, target)."""
    out = []
    signer = Signer("toy")
    _, _, imgs, _, _, _ = model_sets()[1]
    olds = [build_image(i, signer) for i in imgs]
    changed = [dict(i, set_id=0x5E7A1D02) for i in imgs]
    changed[2] = dict(changed[2], sections=[{"raw": pattern(30, 11, 5)}])
    news = [build_image(i, signer) for i in changed]
    for packing in (0, 1):
        payload, offsets = kind2_payload(olds, news)
        out.append(("kind2_%s" % ("bzip2", "deflate")[packing], 2, olds, news,
                    package_file(2, packing, 3, 0x5E7A1D01, 0x5E7A1D02, payload, offsets), 0x5E7A1D01, 0x5E7A1D02))
    a = ((0x1000, 0x3000), (0x2000, 0x4000), (0x100, 0x300))
    b = ((0x0FFE, 0xDEAD), (0x2005, 0x4005), (0x107, 0x1234))
    olds = k1_images(0x5E7A1D01, a[0], a[1], a[2], 0, signer)
    news = k1_images(0x5E7A1D02, b[0], b[1], b[2], 1, signer)
    for packing in (1, 0):
        out.append(("kind1_%s" % ("bzip2", "deflate")[packing], 1, olds, news,
                    package_file(1, packing, 2, 0x5E7A1D01, 0x5E7A1D02, k1_payload(olds, news, a, b)),
                    0x5E7A1D01, 0x5E7A1D02))
    return out


def emit_packages():
    out = ["// Increment packages of the independent model (tests/tools/dat_model.py",
           "// packages) with the images they apply to and the images they must",
           "// produce. Do not edit by hand.", "#pragma once", "", "namespace datmodel {", "",
           "struct ModelPackage {\n    const char* name;\n    unsigned kind;\n    const char* oldImages[3];\n"
           "    const char* newImages[3];\n    const char* package;\n    unsigned source;\n    unsigned target;\n};\n",
           "constexpr ModelPackage kModelPackages[] = {"]
    for name, kind, olds, news, package, source, target in model_packages():
        out.append("    {\"%s\", %d," % (name, kind))
        out.append("     {%s}," % ",\n      ".join(hexs(i) for i in olds))
        out.append("     {%s}," % ",\n      ".join(hexs(i) for i in news))
        out.append("     %s,\n     0x%08X, 0x%08X}," % (hexs(package), source, target))
    out.append("};\n\n}  // namespace datmodel")
    print("\n".join(out))


def write_package_seeds(directory):
    """Seeds of fuzz/targets/package_reader.cpp: byte 0 even and the package,
    or byte 0 odd and its plaintext (the harness keys and enciphers it)."""
    import os
    for name, kind, olds, news, package, source, target in model_packages():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"\0" + package)
        key = package[24:44]
        plain = Cipher(apply_mask(key)).decrypt(package[44:], True)
        with open(os.path.join(directory, name + "_plain"), "wb") as f:
            f.write(b"\x01" + plain)


def c_text(b):
    return '"' + "".join(chr(c) if 32 <= c < 127 and chr(c) not in '"\\' else "\\x%02x" % c for c in b) + '"'


def expected_tables(imgs, files, extra_records, extra_count):
    """Initialisers of the expected information, names and defaults tables.
    A set of signed images is opened verified: with no configuration area
    nothing is counted signed (s = 0); an unverified set counts every
    database signed (s = 255) and has no verification checksums."""
    verify = all(img.get("signed") for img in imgs)
    s = 0 if verify else 255
    rows = []
    # Find, repair, names; signature bit 0 find, 1 names, 2 repair.
    for kind in (0, 2, 1):
        img = imgs[kind]
        image = files[kind][0]
        checksum = struct.unpack_from("<H", image, 50)[0] if verify else 0
        rows.append((kind, img.get("l73", 0), img.get("l77", 0), img.get("set_id", 0), img.get("w54", 0),
                     (s >> kind) & 1, checksum, img.get("level", 327), img.get("l249", 0) if img.get("L", 203) >= 203
                     else 0))
    if extra_records:
        rows.append((3, extra_count, 0, 0, 0, (s >> 3) & 3, 0, 0, 0))
    names = []
    if extra_records:
        # The extra drivers in the parsed record buffer, item after item up
        # to the first zero byte.
        buf = extra_expected(b"", extra_records, imgs[0].get("w54", 0))[2]
        at = 0
        while at < len(buf) and buf[at] == 0x81:
            names.append(extra_name(buf[at:at + 2 + buf[at + 1]]))
            at += 2 + buf[at + 1]
    defaults = []
    if len(imgs[0]["sections"]) > 9:
        defaults = defaults_rows(DEFAULTS)
    info = ", ".join("{%s}" % ", ".join("0x%X" % v for v in r) for r in rows)
    name_init = ", ".join(c_text(n) for n in names)
    default_init = ", ".join("{%d, %d, %s}" % (k, 0 if t else v, c_text(v) if t else "nullptr")
                             for k, v, t in defaults)
    return "%d, %d, {%s},\n     %d, {%s},\n     %d, {%s}" % (1 if verify else 0, len(rows), info, len(names),
                                                            name_init, len(defaults), default_init)


def emit_sets():
    out = ["// Known-answer DAT sets of the independent model (tests/tools/dat_model.py sets)",
           "// and what a reader must find in them. Do not edit by hand.", "#pragma once", "",
           "namespace datmodel {", "",
           "struct ModelDatFile {\n    const char* file;\n    const char* viewSha1;\n    unsigned contentSize;\n"
           "    unsigned isSigned;\n    unsigned stored;\n    unsigned setId;\n    unsigned checksum;\n"
           "    unsigned sections;\n};\n",
           "// A row of the information table: columns 29 to 37.",
           "struct ModelInfoRow {\n    unsigned kind, long73, long77, setId, word54, signature, checksum, level, long249;\n"
           "};\n",
           "// A row of the defaults table: key, number (text null) or text.",
           "struct ModelDefault {\n    unsigned key;\n    unsigned number;\n    const char* text;\n};\n",
           "// `verify`: the set is opened verified (its images are signed). The",
           "// expected tables: information (0), names (9) and defaults (21).",
           "struct ModelDatSet {\n    const char* name;\n    ModelDatFile files[3];\n    const char* extra;\n"
           "    unsigned extraRecords;\n    unsigned extraLevel;\n    const char* extraBufferSha1;\n"
           "    unsigned verify;\n    unsigned infoRows;\n    ModelInfoRow info[4];\n    unsigned nameRows;\n"
           "    const char* names[4];\n    unsigned defaultRows;\n    ModelDefault defaults[4];\n};\n",
           "constexpr ModelDatSet kModelSets[] = {"]
    for name, signer_kind, imgs, route_a, stored, extra_records in model_sets():
        files, extra = build_set(name, signer_kind, imgs, route_a, stored, extra_records)
        out.append("    {\"%s\"," % name)
        out.append("     {")
        for image, dat in files:
            checksum = struct.unpack_from("<H", image, 50)[0]
            out.append("      {%s,\n       %s, %d, %d, %d, 0x%08X, 0x%04X, %d}," %
                       (hexs(dat), hexs(sha1(image)), len(image) - 48, 1 if route_a else 0,
                        1 if stored else 0, struct.unpack_from("<I", image, 69)[0], checksum,
                        struct.unpack_from("<H", image, 60)[0]))
        out.append("     },")
        count = 0
        if extra:
            count, level, buf = extra_expected(extra, extra_records, imgs[0].get("w54", 0))
            out.append("     %s, %d, %d, %s," % (hexs(extra), count, level, hexs(sha1(buf))))
        else:
            out.append("     nullptr, 0, 0, nullptr,")
        out.append("     " + expected_tables(imgs, files, extra_records if extra else None, count) + "},")
    out.append("};\n\n}  // namespace datmodel")
    print("\n".join(out))


if __name__ == "__main__":
    commands = {"header": lambda: emit_header(), "vectors": lambda: emit_vectors(), "sets": lambda: emit_sets(),
                "packages": lambda: emit_packages()}
    if len(sys.argv) == 3 and sys.argv[1] == "package-seeds":
        write_package_seeds(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]]()
