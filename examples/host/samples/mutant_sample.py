#!/usr/bin/env python3
"""Writes the mutant sample into DIR: the scan example's signature set in
DIR/set and, in DIR/mutants, about 2,100 damaged copies of a few sound files
that carry the sample marker only where a container's member is decoded: a
three-member ZIP archive, a ZIP archive after an ELF program, a gzip file, a
compressed SWF movie and a ZIP archive inside a gzip file. Each copy is one
mutation: a field set to 0, to all ones or off by one or 64 (the ZIP end
record's directory size and offset and its counts, a record's local-header
offset, sizes, CRC-32, method, flags and name length; gzip's flags, CRC-32
and ISIZE; the movie's length and its tag's), a byte flipped, the file cut,
records duplicated, dropped, swapped, shifted or sent astray, junk before or
after. Further seeds are shapes that each of the ZIP walk's ways alone
reaches (walk_seeds): a hole after a first member no search takes, a lone
member with junk after it, a member whose data is checked before a later
sound one, a first member of all-ones size, more entries than the walk's
bound at a member limit of 10, and members after junk.

    mutant_sample.py DIR

The copies' names and bytes are the same on every run and machine: the
deflate streams are written here (fixed Huffman codes, greedy matches), not
by the zlib at hand, and the flips and cuts come from SHA-256 of their seed's
name. check_mutants.py scans them and compares with the list of the ones the
example host finds.
"""
import hashlib
import os
import shutil
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_sample  # noqa: E402

MARKER = scan_sample.MARKER
CARRIED = (b"A text that carries the sample marker:\n" + MARKER + b"\nand a line after it, and a line after it.\n")
README = b"A clean text file stored as it is: nothing to find here.\n"
NOTES = b"Notes without the marker: " + b"some text, some more text, " * 6 + b"\n"


class Bits:
    """A deflate bit stream: fields from the least significant bit up."""

    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, value, width):
        self.value |= value << self.count
        self.count += width
        while self.count >= 8:
            self.out.append(self.value & 0xFF)
            self.value >>= 8
            self.count -= 8

    def code(self, code, width):
        """A Huffman code, its first bit the most significant."""
        self.put(int(format(code, "0%db" % width)[::-1], 2), width)

    def done(self):
        if self.count:
            self.out.append(self.value & 0xFF)
        return bytes(self.out)


LENGTH_BASES = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
                195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DISTANCE_BASES = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
                  3073, 4097, 6145, 8193, 12289, 16385, 24577]
DISTANCE_EXTRA = [0, 0, 0, 0] + [n // 2 for n in range(2, 28)]


def fixed_symbol(bits, symbol):
    if symbol < 144:
        bits.code(0x30 + symbol, 8)
    elif symbol < 256:
        bits.code(0x190 + symbol - 144, 9)
    elif symbol < 280:
        bits.code(symbol - 256, 7)
    else:
        bits.code(0xC0 + symbol - 280, 8)


def deflate(data):
    """One final block of fixed codes, the longest earlier match taken
    greedily (at least 3 bytes, the earliest of equal ones)."""
    bits = Bits()
    bits.put(1, 1)
    bits.put(1, 2)
    at = 0
    while at < len(data):
        best, distance = 0, 0
        for start in range(max(0, at - 32768), at):
            length = 0
            while length < 258 and at + length < len(data) and data[start + length] == data[at + length]:
                length += 1
            if length > best:
                best, distance = length, at - start
        if best >= 3:
            code = max(i for i, base in enumerate(LENGTH_BASES) if base <= best)
            if best == 258:
                code = 28
            fixed_symbol(bits, 257 + code)
            bits.put(best - LENGTH_BASES[code], LENGTH_EXTRA[code])
            code = max(i for i, base in enumerate(DISTANCE_BASES) if base <= distance)
            bits.code(code, 5)
            bits.put(distance - DISTANCE_BASES[code], DISTANCE_EXTRA[code])
            at += best
        else:
            fixed_symbol(bits, data[at])
            at += 1
    fixed_symbol(bits, 256)
    stream = bits.done()
    assert zlib.decompress(stream, -15) == data
    return stream


class Fields:
    """A file's bytes with the places of its named fields: (name, offset,
    width) in the order written."""

    def __init__(self):
        self.data = bytearray()
        self.fields = []
        self.marks = {}

    def put(self, name, fmt, value):
        if name:
            self.fields.append((name, len(self.data), struct.calcsize(fmt)))
        self.data += struct.pack(fmt, value)

    def raw(self, data):
        self.data += data

    def mark(self, name):
        self.marks[name] = len(self.data)


def zip_archive(members, before=b""):
    """A ZIP archive after `before` (its offsets from the file's start),
    members (name, data, deflated) with their local headers, directory
    records and end record, and the fields and places of each."""
    z = Fields()
    z.raw(before)
    records = []
    for index, (name, data, deflated) in enumerate(members, 1):
        packed = deflate(data) if deflated else data
        crc = zlib.crc32(data)
        records.append((name, len(z.data), packed, data, crc, deflated))
        z.mark("lh%d" % index)
        local = "lh%d." % index
        z.put(local + "signature", "<I", 0x04034B50)
        z.raw(struct.pack("<H", 20))
        z.put(local + "flags", "<H", 0)
        z.put(local + "method", "<H", 8 if deflated else 0)
        z.raw(struct.pack("<HH", 0, 0x21))
        z.put(local + "crc", "<I", crc)
        z.put(local + "csize", "<I", len(packed))
        z.put(local + "usize", "<I", len(data))
        z.put(local + "namelen", "<H", len(name))
        z.put(local + "extralen", "<H", 0)
        z.raw(name)
        z.raw(packed)
    z.mark("cd")
    for index, (name, offset, packed, data, crc, deflated) in enumerate(records, 1):
        z.mark("cd%d" % index)
        central = "cd%d." % index
        z.put(central + "signature", "<I", 0x02014B50)
        z.raw(struct.pack("<HH", 0x031E, 20))
        z.put(central + "flags", "<H", 0)
        z.put(central + "method", "<H", 8 if deflated else 0)
        z.raw(struct.pack("<HH", 0, 0x21))
        z.put(central + "crc", "<I", crc)
        z.put(central + "csize", "<I", len(packed))
        z.put(central + "usize", "<I", len(data))
        z.put(central + "namelen", "<H", len(name))
        z.put(central + "extralen", "<H", 0)
        z.put(central + "commentlen", "<H", 0)
        z.put(central + "disk", "<H", 0)
        z.raw(struct.pack("<HI", 0, 0o100644 << 16))
        z.put(central + "offset", "<I", offset)
        z.raw(name)
    z.mark("eocd")
    directory = z.marks["eocd"] - z.marks["cd"]
    z.put("eocd.signature", "<I", 0x06054B50)
    z.put("eocd.disk", "<H", 0)
    z.put("eocd.cddisk", "<H", 0)
    z.put("eocd.diskentries", "<H", len(members))
    z.put("eocd.entries", "<H", len(members))
    z.put("eocd.cdsize", "<I", directory)
    z.put("eocd.cdoffset", "<I", z.marks["cd"])
    z.put("eocd.commentlen", "<H", 0)
    z.mark("end")
    return z


def gzip_file(data, name=b"marker.txt"):
    g = Fields()
    g.put("gz.magic", ">H", 0x1F8B)
    g.put("gz.method", "<B", 8)
    g.put("gz.flags", "<B", 8)
    g.put("gz.mtime", "<I", 0x5F5E1000)
    g.put("gz.xfl", "<B", 2)
    g.put("gz.os", "<B", 3)
    g.raw(name + b"\0")
    g.mark("stream")
    g.raw(deflate(data))
    g.mark("trailer")
    g.put("gz.crc", "<I", zlib.crc32(data))
    g.put("gz.isize", "<I", len(data))
    g.mark("end")
    return g


def movie_body(tag_length=None, tag_code=87, frames=1):
    """The movie's uncompressed body: an empty frame rectangle, the frame
    rate and count, a long DefineBinaryData tag holding the carried text,
    an end tag."""
    payload = struct.pack("<HI", 1, 0) + CARRIED
    length = len(payload) if tag_length is None else tag_length
    tag = struct.pack("<HI", (tag_code << 6) | 0x3F, length) + payload
    return b"\x00" + struct.pack("<HH", 24 << 8, frames) + tag + b"\x00\x00"


def movie(body=None, stated=None):
    body = movie_body() if body is None else body
    m = Fields()
    m.put("swf.signature", "<3s", b"CWS")
    m.put("swf.version", "<B", 10)
    m.put("swf.length", "<I", 8 + len(body) if stated is None else stated)
    m.mark("stream")
    m.put("zlib.header", ">H", 0x78DA)
    m.raw(deflate(body))
    m.put("zlib.adler", ">I", zlib.adler32(body))
    m.mark("end")
    return m


def elf_program():
    """A 32-bit x86 ELF program: its header, one loadable segment, and
    code that exits with status 0."""
    code = bytes([0x31, 0xDB, 0x31, 0xC0, 0x40, 0xCD, 0x80])  # xor ebx,ebx; xor eax,eax; inc eax; int 0x80
    header = (b"\x7fELF\x01\x01\x01" + bytes(9) +
              struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, 0x08048054, 52, 0, 0, 52, 32, 1, 0, 0, 0))
    size = 52 + 32 + len(code)
    segment = struct.pack("<8I", 1, 0, 0x08048000, 0x08048000, size, size, 5, 0x1000)
    return header + segment + code + bytes(-size % 16)


def word(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little")


def set_field(data, offset, width, value, big=False):
    out = bytearray(data)
    out[offset:offset + width] = (value % (1 << (8 * width))).to_bytes(width, "big" if big else "little")
    return bytes(out)


BIG_FIELDS = ("gz.magic", "zlib.header", "zlib.adler")


def field_mutants(f, prefix=""):
    """Each field set to 0, to all ones and off by 1 and by 64; the
    signatures and magic numbers only off by one."""
    out = []
    for name, offset, width in f.fields:
        big = name in BIG_FIELDS
        value = int.from_bytes(f.data[offset:offset + width], "big" if big else "little")
        top = (1 << (8 * width)) - 1
        if name.endswith(("signature", "magic", "header")):
            changes = [("plus1", value + 1)]
        else:
            changes = [("zero", 0), ("max", top), ("plus1", value + 1), ("minus1", value - 1),
                       ("plus64", value + 64), ("minus64", value - 64)]
        for op, new in changes:
            if new % (top + 1) != value:
                out.append((prefix + name + "-" + op, set_field(f.data, offset, width, new, big)))
    return out


def flag_mutants(g, name, bits):
    offset = next(o for n, o, w in g.fields if n == name)
    out = []
    for bit in range(bits):
        flipped = bytearray(g.data)
        flipped[offset] ^= 1 << bit
        out.append(("%s-bit%d" % (name, bit), bytes(flipped)))
    return out


def digest_numbers(seed, count):
    """`count` numbers below 2**32 from SHA-256 of the seed's name."""
    out = []
    block = 0
    while len(out) < count:
        raw = hashlib.sha256(("%s/%d" % (seed, block)).encode()).digest()
        out += [int.from_bytes(raw[i:i + 4], "little") for i in range(0, 32, 4)]
        block += 1
    return out[:count]


def flip_mutants(seed, data, count):
    """`count` bytes, one a copy, each xored with a nonzero byte."""
    numbers = digest_numbers(seed + "/flips", count)
    out = []
    for number in numbers:
        offset = number % len(data)
        xor = (number >> 24) or 0x5A
        flipped = bytearray(data)
        flipped[offset] ^= xor
        out.append(("flip-%05d-%02x" % (offset, xor), bytes(flipped)))
    return out


def cut_mutants(seed, data, count, places):
    """The file cut at its structures' places and one byte either side, and
    at `count` places from the digest."""
    lengths = set()
    for place in places:
        lengths.update(p for p in (place - 1, place, place + 1) if 0 < p < len(data))
    lengths.update(1 + n % (len(data) - 1) for n in digest_numbers(seed + "/cuts", count))
    return [("cut-%05d" % length, data[:length]) for length in sorted(lengths)]


JUNK = bytes(range(7, 250, 3))


def junk_mutants(data):
    out = []
    for size in (1, 16, 600):
        junk = (JUNK * (size // len(JUNK) + 1))[:size]
        out.append(("junk-before-%d" % size, junk + data))
        out.append(("junk-after-%d" % size, data + junk))
    out.append(("doubled", data + data))
    return out


def zip_record_mutants(z, count):
    """Records duplicated, dropped, swapped and shifted, with the counts and
    offsets left as they were and, where it makes sense, made to agree."""
    d = bytes(z.data)
    cd, eocd = z.marks["cd"], z.marks["eocd"]
    lh = [z.marks["lh%d" % i] for i in range(1, count + 1)] + [cd]
    rec = [z.marks["cd%d" % i] for i in range(1, count + 1)] + [eocd]
    records = [d[rec[i]:rec[i + 1]] for i in range(count)]
    entries = [d[lh[i]:lh[i + 1]] for i in range(count)]
    end = d[eocd:]

    def end_with(entries_count, size, offset):
        return end[:8] + struct.pack("<HHII", entries_count, entries_count, size, offset) + end[20:]

    def moved(record, by):
        return set_field(record, 42, 4, word(record, 42, 4) + by)

    out = []
    for i in range(count):
        n = i + 1
        doubled = records[:i + 1] + records[i:]
        out.append(("cd%d-doubled" % n, d[:cd] + b"".join(doubled) + end))
        out.append(("cd%d-doubled-counted" % n, d[:cd] + b"".join(doubled) +
                    end_with(count + 1, eocd - cd + len(records[i]), cd)))
        dropped = records[:i] + records[i + 1:]
        out.append(("cd%d-dropped" % n, d[:cd] + b"".join(dropped) + end))
        out.append(("cd%d-dropped-counted" % n, d[:cd] + b"".join(dropped) +
                    end_with(count - 1, eocd - cd - len(records[i]), cd)))
        # The local entry twice: the records after it not moved, then moved.
        grown = len(entries[i])
        out.append(("lh%d-doubled" % n, d[:lh[i + 1]] + entries[i] + d[lh[i + 1]:]))
        shifted = [moved(r, grown) if j > i else r for j, r in enumerate(records)]
        out.append(("lh%d-doubled-moved" % n, d[:lh[i + 1]] + entries[i] + d[lh[i + 1]:cd] +
                    b"".join(shifted) + end_with(count, eocd - cd, cd + grown)))
        for by in (1, 64):
            out.append(("lh%d-shifted-%d" % (n, by), d[:lh[i]] + JUNK[:by] + d[lh[i]:]))
        out.append(("lh%d-dropped" % n, d[:lh[i]] + d[lh[i + 1]:]))
    out.append(("cd-reversed", d[:cd] + b"".join(reversed(records)) + end))
    out.append(("lh-reversed", d[:lh[0]] + b"".join(reversed(entries)) + d[cd:]))
    for by in (1, 4, 64):
        out.append(("cd-shifted-%d" % by, d[:cd] + JUNK[:by] + d[cd:]))
        out.append(("eocd-shifted-%d" % by, d[:eocd] + JUNK[:by] + end))
    out.append(("eocd-doubled", d + end))
    out.append(("eocd-dropped", d[:eocd]))
    out.append(("cd-dropped", d[:cd] + end))
    out.append(("comment-unstated", d + b"a comment the end record does not state"))
    return out


def zip_places(z):
    return [o for n, o in z.marks.items()] + [o for n, o, w in z.fields if n.endswith("signature")]


def add_fields(f, other, prefix=""):
    """`other`'s bytes after `f`'s, with its fields and places."""
    shift = len(f.data)
    f.fields += [(prefix + n, o + shift, w) for n, o, w in other.fields]
    f.marks.update({prefix + n: o + shift for n, o in other.marks.items()})
    f.data += other.data


def local_entries(members, before=b""):
    """The local headers and data of zip_archive's members, no directory."""
    z = zip_archive(members, before)
    cd = z.marks["cd"]
    f = Fields()
    f.data = bytearray(z.data[:cd])
    f.fields = [field for field in z.fields if field[1] < cd]
    f.marks = {n: o for n, o in z.marks.items() if o < cd}
    return f


def pieces(*parts):
    """Fields from bytes and Fields in turn; (prefix, Fields) puts the
    prefix before its fields' names."""
    f = Fields()
    for part in parts:
        if isinstance(part, tuple):
            add_fields(f, part[1], part[0])
        elif isinstance(part, Fields):
            add_fields(f, part)
        else:
            f.raw(part)
    return f


def noise(seed, size):
    """`size` bytes from SHA-256 of the seed's name, with no "PK"."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(("%s/noise/%d" % (seed, block)).encode()).digest()
        block += 1
    return bytes(out[:size]).replace(b"PK", b"pk")


def field_at(f, name):
    return next(o for n, o, w in f.fields if n == name)


def select(mutants, *names):
    """The mutants whose names start with one of `names`."""
    return [(n, d) for n, d in mutants if n.startswith(names)]


def zip_records(z, count):
    """The archive's bytes before its directory, its records and its end
    record."""
    d = bytes(z.data)
    rec = [z.marks["cd%d" % i] for i in range(1, count + 1)] + [z.marks["eocd"]]
    return d[:z.marks["cd"]], [d[rec[i]:rec[i + 1]] for i in range(count)], d[z.marks["eocd"]:]


def astray_mutants(z, count, before=b""):
    """Every record's local-header offset far past the file, the records
    in their order, reversed, and with the first one's name changed: no
    base puts a record on its header. `before` goes before the file."""
    head, records, end = zip_records(z, count)
    astray = [set_field(r, 42, 4, 0x7000000 + 77 * i) for i, r in enumerate(records)]
    renamed = astray[0][:46] + astray[0][46:56].upper() + astray[0][56:]
    return [("cd-astray", before + head + b"".join(astray) + end),
            ("cd-astray-reversed", before + head + b"".join(reversed(astray)) + end),
            ("cd-astray-renamed", before + head + renamed + b"".join(astray[1:]) + end)]


# The carried text as a gzip file: a member that stores it shows no marker
# in the file's own bytes.
GZ_CARRIED = bytes(gzip_file(CARRIED).data)


def walk_seeds():
    """Seeds whose mutants the ZIP walk reaches one way alone: records
    whose base must be placed, a member's data checked before a later sound
    header, a member of all-ones size, a lone member with junk after it, an
    archive longer than the walk's bound, and members after junk where the
    walk finds no header. (Records no base fits are the three-member archive's
    and the program's own, sent astray: astray_mutants.)"""
    out = []
    program = elf_program()
    three = [(b"readme.txt", README, False), (b"marker.txt", CARRIED, True), (b"notes.txt", NOTES, True)]

    # After a program, the marker's Deflate64 member first, a hole after its
    # data: no search takes its header (its data is not checked), so where
    # the end record's directory offset is off, only the base that puts the
    # first record on its header reaches it. (A fixed-code deflate stream
    # without length 258 is a Deflate64 stream.)
    z = zip_archive([(b"marker.txt", CARRIED, True), (b"readme.txt", README, False), (b"notes.txt", NOTES, True)])
    for name in ("lh1.method", "cd1.method"):
        z.data[field_at(z, name):field_at(z, name) + 2] = struct.pack("<H", 9)
    head, records, end = zip_records(z, 3)
    hole = noise("hole", 24)
    moved = len(program) + len(hole)
    records = [set_field(r, 42, 4, word(r, 42, 4) + (len(program) if i == 0 else moved)) for i, r in enumerate(records)]
    lh2 = z.marks["lh2"]
    body = program + head[:lh2] + hole + head[lh2:]
    f = Fields()
    f.data = bytearray(body + b"".join(records) + end)
    f.fields = [(n, o + moved, w) for n, o, w in z.fields if n.startswith("eocd.")]
    cdoffset = field_at(f, "eocd.cdoffset")
    f.data[cdoffset:cdoffset + 4] = struct.pack("<I", len(body))
    d = bytes(f.data)
    mutants = [("sound", d)] + field_mutants(f) + junk_mutants(d)
    mutants.append(("program-shorter-8", program[:-8] + d[len(program):]))
    out.append(("hole", ".elf", mutants))

    # A lone member with junk after it: its data checked out is all that
    # tells it a member.
    junk = noise("lone", 1000)
    member = local_entries([(b"marker.txt", CARRIED, True)])
    f = pieces(program, member, junk)
    d = bytes(f.data)
    mutants = [("sound", d)] + field_mutants(f) + flip_mutants("lone", d, 40)
    mutants += [("junk-%d" % size, program + bytes(member.data) + junk[:size]) for size in (1, 4, 30, 300)]
    stored = bytes(local_entries([(b"marker.txt.gz", GZ_CARRIED, False)]).data)
    mutants += [("stored", program + stored + junk), ("stored-junk-1", program + stored + junk[:1]),
                ("at-start", bytes(member.data) + junk), ("after-junk", junk[:100] + bytes(member.data) + junk)]
    out.append(("lone", ".elf", mutants))

    # A member whose data checks out, junk, then a member that ends the
    # file: the walk starts at the first, checked before the later one.
    first = local_entries([(b"marker.txt", CARRIED, True)])
    last = local_entries([(b"readme.txt", README, False)])
    start, gap = noise("checked", 16), noise("checked/gap", 600)
    f = pieces(start, first, gap[:40], ("last.", last))
    d = bytes(f.data)
    mutants = [("sound", d)] + field_mutants(f) + flip_mutants("checked", d, 30)
    mutants += [("gap-%d" % size, bytes(pieces(start, first, gap[:size], last).data)) for size in (1, 4, 600)]
    mutants.append(("stored", bytes(pieces(start, local_entries([(b"marker.txt.gz", GZ_CARRIED, False)]), gap[:40],
                                           last).data)))
    mutants.append(("last-deflated", bytes(pieces(start, first, gap[:40],
                                                  local_entries([(b"notes.txt", NOTES, True)])).data)))
    out.append(("checked", ".bin", mutants))

    # No directory, the first member's compressed size all ones with no
    # Zip64 field: the walk goes on at the next sound header after it.
    three_deflated = [(name, data, True) for name, data, _ in three]
    f = local_entries(three_deflated)
    csize = field_at(f, "lh1.csize")
    f.data[csize:csize + 4] = b"\xff\xff\xff\xff"
    d = bytes(f.data)
    mutants = [("sound", d)] + select(field_mutants(f), "lh2.", "lh1.usize", "lh1.method", "lh1.crc")
    mutants += junk_mutants(d) + flip_mutants("unsized", d, 40) + cut_mutants("unsized", d, 10, zip_places(f))
    out.append(("unsized", ".zip", mutants))

    # More entries than the walk's bound at a member limit of 10 (1,000):
    # the marker's member first in the file, its record last; twelve
    # members with bytes, then a thousand empty ones. Past the bound the
    # listing keeps the records of the lowest headers, the marker's among
    # them; the twelve reach the member limit before the walk ends.
    members = [(b"marker.txt", CARRIED, True)] + [(b"s%02d" % i, b"x\n", False) for i in range(12)]
    members += [(b"e%03d" % i, b"", False) for i in range(1000)]
    z = zip_archive(members)
    head, records, end = zip_records(z, len(members))
    d = head + b"".join(records[1:] + records[:1]) + end
    mutants = [("sound", d), ("record-first", bytes(z.data))] + junk_mutants(d)
    mutants += flip_mutants("bound", d, 10)
    out.append(("bound", ".zip", mutants))

    # Members after junk where the walk finds no header: a stored member
    # whose CRC-32 matches, 40 junk bytes, then the marker's member, no
    # directory; the first deflated, the gap zeros, a member after the
    # marker's, and a stored decoy of 40 bytes followed by a directory
    # record's signature and junk before the real headers.
    a = local_entries([(b"a.txt", README, False)])
    marker = local_entries([(b"marker.txt", CARRIED, True)])
    notes = bytes(local_entries([(b"notes.txt", NOTES, True)]).data)
    gap = noise("searchon", 600)
    f = pieces(gap[:1], ("a.", a), gap[1:41], marker)
    d = bytes(f.data)
    mutants = [("sound", d)] + select(field_mutants(f), "lh1.")
    for size in (1, 4, 16, 600):
        mutants.append(("gap-%d" % size, gap[:1] + bytes(a.data) + gap[1:1 + size] + bytes(marker.data)))
    mutants.append(("gap-zeros-16", gap[:1] + bytes(a.data) + bytes(16) + bytes(marker.data)))
    deflated = bytes(local_entries([(b"a.txt", README, True)]).data)
    mutants.append(("first-deflated", gap[:1] + deflated + gap[1:41] + bytes(marker.data)))
    mutants.append(("member-after", d + notes))
    decoy = bytes(local_entries([(b"decoy.txt", noise("decoy", 40), False)]).data)
    mutants.append(("decoy-central", decoy + b"PK\x01\x02" + gap[:40] + bytes(a.data) + bytes(marker.data)))
    out.append(("searchon", ".bin", mutants))
    return out


def seeds():
    """(seed name, extension, mutants)."""
    out = []

    z = zip_archive([(b"readme.txt", README, False), (b"marker.txt", CARRIED, True), (b"notes.txt", NOTES, True)])
    d = bytes(z.data)
    mutants = [("sound", d)] + field_mutants(z) + zip_record_mutants(z, 3)
    mutants += [("junk-before-16-" + n, c) for n, c in astray_mutants(z, 3, JUNK[:16])]
    mutants += flip_mutants("zip3", d, 90) + cut_mutants("zip3", d, 40, zip_places(z)) + junk_mutants(d)
    out.append(("zip3", ".zip", mutants))

    program = elf_program()
    z = zip_archive([(b"readme.txt", README, False), (b"marker.txt", CARRIED, True)], before=program)
    d = bytes(z.data)
    mutants = [("sound", d)] + field_mutants(z) + zip_record_mutants(z, 2)
    # Offsets from the archive's start, as before the program was put first.
    mutants.append(("offsets-unmoved", program + bytes(zip_archive(
        [(b"readme.txt", README, False), (b"marker.txt", CARRIED, True)]).data)))
    for by in (1, 64):
        mutants.append(("program-longer-%d" % by, program + JUNK[:by] + d[len(program):]))
    mutants.append(("program-shorter-8", program[:-8] + d[len(program):]))
    mutants += astray_mutants(z, 2)
    mutants += flip_mutants("elfzip", d, 80) + cut_mutants("elfzip", d, 30, zip_places(z)) + junk_mutants(d)
    out.append(("elfzip", ".elf", mutants))

    g = gzip_file(CARRIED)
    d = bytes(g.data)
    mutants = [("sound", d)] + field_mutants(g) + flag_mutants(g, "gz.flags", 8)
    mutants.append(("gz.name-unended", d[:g.marks["stream"] - 1] + d[g.marks["stream"]:]))
    mutants.append(("gz.name-missing", set_field(d, 3, 1, 0)[:10] + d[g.marks["stream"]:]))
    mutants.append(("gz.trailer-dropped", d[:g.marks["trailer"]]))
    clean = gzip_file(README).data
    mutants += [("gz.then-clean", d + clean), ("gz.clean-then", clean + d)]
    # The deflate block's header bits: not final, stored, dynamic, reserved.
    stream = g.marks["stream"]
    for value, what in ((2, "notfinal"), (1, "stored"), (5, "dynamic"), (7, "reserved")):
        mutants.append(("deflate.block-" + what, d[:stream] + bytes([(d[stream] & ~7) | value]) + d[stream + 1:]))
    mutants += flip_mutants("gz", d, 90) + cut_mutants("gz", d, 40, list(g.marks.values())) + junk_mutants(d)
    out.append(("gz", ".gz", mutants))

    m = movie()
    d = bytes(m.data)
    mutants = [("sound", d)] + field_mutants(m)
    mutants.append(("swf.uncompressed", b"F" + d[1:]))
    mutants.append(("swf.lzma", b"Z" + d[1:]))
    body = movie_body()
    stated = 8 + len(body)
    tag_length = len(body) - 13
    for name, changed in (("tag.length-zero", movie_body(0)), ("tag.length-max", movie_body(0xFFFFFFFF)),
                          ("tag.length-plus1", movie_body(tag_length + 1)),
                          ("tag.length-minus1", movie_body(tag_length - 1)),
                          ("tag.length-plus64", movie_body(tag_length + 64)),
                          ("tag.length-minus64", movie_body(tag_length - 64)),
                          ("tag.code-end", movie_body(tag_code=0)), ("tag.code-other", movie_body(tag_code=86)),
                          ("frames-zero", movie_body(frames=0)), ("body-rect-wide", b"\xf8" + body[1:]),
                          ("body-cut-end-tag", body[:-2]), ("body-junk-after", body + JUNK[:64])):
        mutants.append((name, bytes(movie(changed, stated + len(changed) - len(body)).data)))
        if len(changed) != len(body):
            mutants.append((name + "-unstated", bytes(movie(changed, stated).data)))
    mutants += flip_mutants("swf", d, 90) + cut_mutants("swf", d, 40, list(m.marks.values())) + junk_mutants(d)
    out.append(("swf", ".swf", mutants))

    inner = zip_archive([(b"marker.txt", CARRIED, False), (b"notes.txt", NOTES, True)])
    g = gzip_file(bytes(inner.data), b"inner.zip")
    d = bytes(g.data)
    mutants = [("sound", d)] + field_mutants(g)
    # The inner archive's mutants, each in a sound gzip file.
    inner_mutants = field_mutants(inner, "zip.") + [("zip." + n, c) for n, c in zip_record_mutants(inner, 2)]
    mutants += [(name, gzip_file(changed, b"inner.zip").data) for name, changed in inner_mutants]
    mutants += flip_mutants("zipgz", d, 60) + cut_mutants("zipgz", d, 20, list(g.marks.values())) + junk_mutants(d)
    out.append(("zipgz", ".gz", mutants))
    return out + walk_seeds()


def write_mutants(out):
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    written = 0
    for seed, extension, mutants in seeds():
        names, contents = set(), set()
        for name, data in mutants:
            assert name not in names, name
            names.add(name)
            # A mutation that gives an earlier one's bytes is written once.
            data = bytes(data)
            if data in contents:
                continue
            contents.add(data)
            path = os.path.join(out, "%s-%s%s" % (seed, name, extension))
            with open(path, "wb") as f:
                f.write(data)
            written += 1
    return written


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: mutant_sample.py DIR\n")
        sys.exit(2)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    scan_sample.write_set(os.path.join(out, "set"))
    print("%d mutants in %s" % (write_mutants(os.path.join(out, "mutants")), os.path.join(out, "mutants")))


if __name__ == "__main__":
    main()
