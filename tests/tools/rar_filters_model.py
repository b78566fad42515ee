#!/usr/bin/env python3
"""An independent model of the standard RAR 2.9 filters, written from the
format notes (../shared/formats/rar-filters.md and rar29.md), and tools
around the filters' code.

usage:
  rar_filters_model.py batch IN OUT
      Runs every case of IN through the model and writes the results to OUT.
      A case: six little-endian u32 (type, R0, R1, R6, length, 0) and then
      `length` block bytes. A result: one byte (1 = filtered, 0 = refused),
      a little-endian u32 output length and the output bytes (the block
      after an in-place filter, else the bytes written behind it; nothing
      when refused).
  rar_filters_model.py codes ARCHIVE...
      Walks the LZ blocks of every 2.9 member and prints one line for each
      filter code a record defines: archive, member index, filter number,
      code length, CRC-32, the standard filter it matches (or "none", or
      "bad-xor") and the code in hex. Members whose stream turns to a PPM
      block stop there.
  rar_filters_model.py forge LENGTH CRC
      Prints (hex) a code of LENGTH bytes whose first byte is the XOR of the
      others and whose CRC-32 is CRC: stand-ins for the standard filters that
      no sample archive carries.
"""
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

STANDARD = [  # name, type, code length, CRC-32
    ("E8", 1, 53, 0xAD576887),
    ("E8E9", 2, 57, 0x3CD7E57E),
    ("ITANIUM", 3, 120, 0x3769893F),
    ("DELTA", 4, 29, 0x0E06077D),
    ("RGB", 5, 149, 0x1C2C5DC8),
    ("AUDIO", 6, 216, 0xBC85E701),
    ("UPCASE", 7, 40, 0x46B9C560),
]

GLOBAL_AREA = 0x3C000   # blocks must stay below it
BEHIND_LIMIT = 0x1E000  # filters writing behind the block refuse this and more
MAX_CHANNELS = 1024


# ---------------------------------------------------------------- filters

def e8(block, pos, e9):
    b = bytearray(block)
    n = len(b)
    i = 0
    while i < n - 4:
        if b[i] == 0xE8 or (e9 and b[i] == 0xE9):
            at = (pos + i + 1) & 0xFFFFFFFF
            a = struct.unpack_from("<I", b, i + 1)[0]
            if a >= 0x80000000:
                if (a + at) & 0x80000000 == 0:
                    struct.pack_into("<I", b, i + 1, (a + 0x1000000) & 0xFFFFFFFF)
            elif a < 0x1000000:
                struct.pack_into("<I", b, i + 1, (a - at) & 0xFFFFFFFF)
            i += 5
        else:
            i += 1
    return bytes(b)


def itanium(block, pos):
    b = bytearray(block)
    n = len(b)
    masks = [4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0]
    k = 0
    while 16 * k < n - 21:
        start = 16 * k
        bundle = int.from_bytes(b[start:start + 16], "little")
        t = b[start] & 0x1F
        if t >= 0x10:
            mask = masks[t - 0x10]
            number = ((pos >> 4) + k) & 0xFFFFFFFF
            for s in range(3):
                if not mask & (1 << s):
                    continue
                base = 5 + 41 * s
                if (bundle >> (base + 37)) & 0xF == 5:
                    field = (bundle >> (base + 13)) & 0xFFFFF
                    field = (field - number) & 0xFFFFF
                    bundle &= ~(0xFFFFF << (base + 13))
                    bundle |= field << (base + 13)
            b[start:start + 16] = bundle.to_bytes(16, "little")
        k += 1
    return bytes(b)


def delta(block, channels):
    n = len(block)
    if n >= BEHIND_LIMIT or channels == 0 or channels > MAX_CHANNELS:
        return None
    out = bytearray(n)
    src = iter(block)
    for c in range(channels):
        v = 0
        for j in range(c, n, channels):
            v = (v - next(src)) & 0xFF
            out[j] = v
    return bytes(out)


def rgb(block, r0, r1):
    n = len(block)
    w = (r0 - 3) & 0xFFFFFFFF
    if n >= BEHIND_LIMIT or n < 3 or r1 > 2 or w > n:
        return None
    out = bytearray(n)  # bytes not yet written read as 0
    src = iter(block)
    for c in range(3):
        prev = 0
        for j in range(c, n, 3):
            if j >= w + 3:
                up = out[j - w]
                ul = out[j - w - 3]
                est = prev + up - ul
                pa, pb, pc = abs(est - prev), abs(est - up), abs(est - ul)
                if pa <= pb and pa <= pc:
                    pred = prev
                elif pb <= pc:
                    pred = up
                else:
                    pred = ul
            else:
                pred = prev
            prev = (pred - next(src)) & 0xFF
            out[j] = prev
    j = r1
    while j < n - 2:
        out[j] = (out[j] + out[j + 1]) & 0xFF
        out[j + 2] = (out[j + 2] + out[j + 1]) & 0xFF
        j += 3
    return bytes(out)


def sbyte(v):
    v &= 0xFF
    return v - 256 if v >= 128 else v


def audio(block, channels):
    n = len(block)
    if n >= BEHIND_LIMIT or channels == 0 or channels > MAX_CHANNELS:
        return None
    out = bytearray(n)
    src = iter(block)
    for c in range(channels):
        prev_byte = prev_delta = 0
        d1 = d2 = d3 = 0
        k = [0, 0, 0]
        dif = [0] * 7
        counter = 0
        for j in range(c, n, channels):
            d3 = d2
            d2 = prev_delta - d1
            d1 = prev_delta
            pred = ((8 * prev_byte + k[0] * d1 + k[1] * d2 + k[2] * d3) >> 3) & 0xFF
            x = next(src)
            v = (pred - x) & 0xFF
            out[j] = v
            prev_delta = sbyte(v - prev_byte)
            prev_byte = v
            e = sbyte(x) * 8
            dif[0] += abs(e)
            dif[1] += abs(e - d1)
            dif[2] += abs(e + d1)
            dif[3] += abs(e - d2)
            dif[4] += abs(e + d2)
            dif[5] += abs(e - d3)
            dif[6] += abs(e + d3)
            if counter & 31 == 0:
                best = min(range(7), key=lambda i: (dif[i], i))
                dif = [0] * 7
                if best:
                    which = (best - 1) // 2
                    if best % 2 == 1:
                        if k[which] >= -16:
                            k[which] -= 1
                    elif k[which] < 16:
                        k[which] += 1
            counter += 1
    return bytes(out)


def upcase(block):
    n = len(block)
    if n >= BEHIND_LIMIT:
        return None
    out = bytearray()
    i = 0
    while i < n:
        b = block[i]
        i += 1
        if b == 2 and i < n:  # a lone 2 at the end is copied
            b = block[i]
            i += 1
            if b != 2:
                b = (b - 32) & 0xFF
        out.append(b)
    return bytes(out)


def run(kind, r0, r1, r6, block):
    """The filtered output, or None when the filter refuses."""
    if len(block) >= GLOBAL_AREA:
        return None
    if kind == 1 or kind == 2:
        return e8(block, r6, kind == 2)
    if kind == 3:
        return itanium(block, r6)
    if kind == 4:
        return delta(block, r0)
    if kind == 5:
        return rgb(block, r0, r1)
    if kind == 6:
        return audio(block, r0)
    if kind == 7:
        return upcase(block)
    return None


def batch(src, dst):
    data = open(src, "rb").read()
    out = bytearray()
    pos = 0
    while pos + 24 <= len(data):
        kind, r0, r1, r6, n, _ = struct.unpack_from("<6I", data, pos)
        pos += 24
        block = data[pos:pos + n]
        pos += n
        result = run(kind, r0, r1, r6, block)
        if result is None:
            out += struct.pack("<BI", 0, 0)
        else:
            out += struct.pack("<BI", 1, len(result)) + result
    open(dst, "wb").write(out)


# ---------------------------------------------------------------- recognition

def recognise(code):
    x = 0
    for b in code[1:]:
        x ^= b
    if not code or x != code[0]:
        return "bad-xor"
    crc = zlib.crc32(code) & 0xFFFFFFFF
    for name, _, length, want in STANDARD:
        if length == len(code) and want == crc:
            return name
    return "none"


def forge(length, crc):
    """A code of `length` bytes with a valid XOR byte and the given CRC-32:
    random bytes, then bytes 1 to 5 solved for over GF(2)."""
    rng = random.Random(length * 7919 + crc)
    base = bytearray(rng.randrange(256) for _ in range(length))

    def f(code):
        x = 0
        for b in code:
            x ^= b
        return (zlib.crc32(bytes(code)) & 0xFFFFFFFF) | (x << 32)

    zero = f(bytearray(length))
    columns = []
    for bit in range(40):
        d = bytearray(length)
        d[1 + bit // 8] = 1 << (bit % 8)
        columns.append(f(d) ^ zero)
    want = f(base) ^ (crc | (0 << 32))  # target: CRC = crc, XOR of all bytes = 0
    # Solve sum(columns[i] * x_i) = want by elimination.
    rows = []  # (pivot bit, vector, combination)
    for i, col in enumerate(columns):
        comb = 1 << i
        for pivot, vec, c in rows:
            if col >> pivot & 1:
                col ^= vec
                comb ^= c
        if col:
            rows.append((col.bit_length() - 1, col, comb))
    sol = 0
    for pivot, vec, c in rows:
        if want >> pivot & 1:
            want ^= vec
            sol ^= c
    if want:
        raise SystemExit("forge: no solution")
    for bit in range(40):
        if sol >> bit & 1:
            base[1 + bit // 8] ^= 1 << (bit % 8)
    assert zlib.crc32(bytes(base)) & 0xFFFFFFFF == crc
    assert recognise(bytes(base)) != "bad-xor"
    return bytes(base)


# ---------------------------------------------------------------- 2.9 LZ walk

LENGTH_BITS = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
DIST_BITS = [0] * 4 + [b for b in range(1, 16) for _ in (0, 1)] + [16] * 14 + [18] * 12
SHORT_BITS = [2, 2, 3, 4, 5, 6, 6, 6]


class Stop(Exception):
    pass


class Bits:
    def __init__(self, data):
        self.data = bytes(data) + b"\0" * 8
        self.end = len(data) * 8
        self.pos = 0

    def peek(self, n):
        p = self.pos
        v = int.from_bytes(self.data[p >> 3:(p >> 3) + 4], "big")
        return (v >> (32 - n - (p & 7))) & ((1 << n) - 1)

    def get(self, n):
        if n == 0:
            return 0
        if n > 16:
            hi = self.get(n - 16)
            return (hi << 16) | self.get(16)
        v = self.peek(n)
        self.pos += n
        if self.pos > self.end:
            raise Stop("past the end")
        return v

    def align(self):
        self.pos = (self.pos + 7) & ~7

    def varnum(self):
        sel = self.get(2)
        if sel == 0:
            return self.get(4)
        if sel == 1:
            v = self.get(8)
            if v >> 4 == 0:
                return 0xFFFFFF00 | (v << 4) | self.get(4)
            return v
        if sel == 2:
            return self.get(16)
        return self.get(32)


def make_table(lengths):
    """A 15-bit lookup: index -> (symbol, code length)."""
    table = [None] * 32768
    code = 0
    for length in range(1, 16):
        for sym, l in enumerate(lengths):
            if l == length:
                span = 1 << (15 - length)
                start = code << (15 - length)
                if start + span > 32768:
                    raise Stop("oversubscribed code")
                table[start:start + span] = [(sym, length)] * span
                code += 1
        code <<= 1
    return table


def decode(bits, table):
    entry = table[bits.peek(15)]
    if entry is None:
        raise Stop("no code")
    bits.get(entry[1])
    return entry[0]


class Walker:
    def __init__(self):
        self.reset()

    def reset(self):
        self.old = [0] * 404
        self.filters = 0
        self.last_filter = 0
        self.tables = None
        self.repeat = 0

    def read_tables(self, bits):
        bits.align()
        if bits.peek(1):
            raise Stop("PPM block")
        bits.get(1)
        if not bits.get(1):
            self.old = [0] * 404
        self.repeat = 0
        bl = []
        while len(bl) < 20:
            v = bits.get(4)
            if v == 15:
                n = bits.get(4)
                if n:
                    bl += [0] * min(n + 2, 20 - len(bl))
                    continue
            bl.append(v)
        bt = make_table(bl)
        lengths = []
        while len(lengths) < 404:
            s = decode(bits, bt)
            if s < 16:
                lengths.append((self.old[len(lengths)] + s) & 15)
            elif s < 18:
                if not lengths:
                    raise Stop("repeat first")
                n = 3 + bits.get(3) if s == 16 else 11 + bits.get(7)
                lengths += [lengths[-1]] * n
            else:
                n = 3 + bits.get(3) if s == 18 else 11 + bits.get(7)
                lengths += [0] * n
        lengths = lengths[:404]
        self.old = lengths
        self.tables = (make_table(lengths[:299]), make_table(lengths[299:359]),
                       make_table(lengths[359:376]), make_table(lengths[376:404]))

    def filter_record(self, bits, found, where):
        f = bits.get(8)
        n = (f & 7) + 1
        if n == 7:
            n = bits.get(8) + 7
        elif n == 8:
            n = bits.get(16)
        if n == 0:
            raise Stop("empty record")
        body = Bits(bytes(bits.get(8) for _ in range(n)))
        if f & 0x80:
            num = body.varnum()
            if num == 0:
                self.filters = 0
            else:
                num -= 1
        else:
            num = self.last_filter
        if num > self.filters:
            raise Stop("filter number")
        new = num == self.filters
        if new:
            self.filters += 1
        self.last_filter = num
        body.varnum()
        if f & 0x20:
            body.varnum()
        if f & 0x10:
            mask = body.get(7)
            for i in range(7):
                if mask & (1 << i):
                    body.varnum()
        if new:
            length = body.varnum()
            if length == 0 or length >= 0x10000:
                raise Stop("code length")
            code = bytes(body.get(8) for _ in range(length))
            found.append(where + (num, code))

    def member(self, data, found, where):
        bits = Bits(data)
        if self.tables is None or getattr(self, "need_tables", True):
            self.read_tables(bits)
        self.need_tables = False
        main, dist, low, rep = self.tables
        while True:
            s = decode(bits, main)
            if s < 256 or s == 258:
                continue
            if s == 256:
                if bits.get(1):
                    self.read_tables(bits)
                    main, dist, low, rep = self.tables
                    continue
                self.need_tables = bool(bits.get(1))
                return
            if s == 257:
                self.filter_record(bits, found, where)
                continue
            if s < 263:
                bits.get(LENGTH_BITS[decode(bits, rep)])
                continue
            if s < 271:
                bits.get(SHORT_BITS[s - 263])
                continue
            bits.get(LENGTH_BITS[s - 271])
            slot = decode(bits, dist)
            nb = DIST_BITS[slot]
            if slot < 10:
                bits.get(nb)
                continue
            if nb > 4:
                bits.get(nb - 4)
            if self.repeat > 0:
                self.repeat -= 1
            else:
                ls = decode(bits, low)
                if ls == 16:
                    self.repeat = 15


def codes(paths):
    import rar_members
    for path in paths:
        data = open(path, "rb").read()
        walker = Walker()
        for (index, ver, method, flags, _, _, off, pack, _, _, _) in rar_members.members(data):
            if ver < 29 or method == 0x30 or flags & 4 or (flags & 0xE0) == 0xE0:
                continue
            if not flags & 0x10:
                walker.reset()
                walker.need_tables = True
            found = []
            try:
                walker.member(data[off:off + pack], found, (os.path.basename(path), index))
            except Stop as stop:
                print("# %s %d: %s" % (os.path.basename(path), index, stop), file=sys.stderr)
                walker.need_tables = True
            for name, idx, num, code in found:
                print("%s\t%d\t%d\t%d\t%08x\t%s\t%s" % (name, idx, num, len(code),
                      zlib.crc32(code) & 0xFFFFFFFF, recognise(code), code.hex()))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "batch":
        batch(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "codes":
        codes(sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "forge":
        print(forge(int(sys.argv[2], 0), int(sys.argv[3], 0)).hex())
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
