#!/usr/bin/env python3
"""Writes gzip members with every optional header field, for the gzip reader
tests: python3 gzip_variants.py CONTENT OUTDIR

Each file OUTDIR/<variant>.gz holds the deflate stream of CONTENT behind the
header the variant names. A manifest OUTDIR/variants.txt lists one line per
file: variant, flag byte, the name the reader should give the member (or "-"
for the object's own name) and whether the member is readable (1) or refused
(0)."""
import os
import struct
import sys
import zlib


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def member(data, flags, extra=b"", name=b"", comment=b"", zlib_header=b"", body=None, isize=None):
    head = bytearray(b"\x1f\x8b\x08")
    head.append(flags)
    head += struct.pack("<I", 0x5F5E0F00) + b"\x02\x03"
    if flags & 0x04:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        head += name + b"\x00"
    if flags & 0x10:
        head += comment + b"\x00"
    if flags & 0x02:
        head += struct.pack("<H", zlib.crc32(bytes(head)) & 0xFFFF)
    if body is None:
        body = raw_deflate(data)
    if isize is None:
        isize = len(data)
    trailer = struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, isize & 0xFFFFFFFF)
    return bytes(head) + zlib_header + body + trailer


def main():
    content = open(sys.argv[1], "rb").read()
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    long_name = b"n" * 4990 + b".bin"  # 4994 bytes, past the 4095 the reader keeps
    variants = [
        # variant, flags, keyword arguments, expected name, readable
        ("plain", 0x00, {}, "-", 1),
        ("ftext", 0x01, {}, "-", 1),
        ("fextra", 0x04, {"extra": b"AB\x04\x00wxyz" + b"\x00" * 300}, "-", 1),
        ("fname", 0x08, {"name": b"dir/x.bin"}, "x.bin", 1),
        ("fcomment", 0x10, {"comment": b"a comment / with a slash"}, "-", 1),
        ("fhcrc", 0x02, {}, "-", 1),
        ("allflags", 0x1F, {"extra": b"QQ\x00\x00", "name": b"every.flag", "comment": b"c"}, "every.flag", 1),
        ("emptyname", 0x08, {"name": b""}, "-", 1),
        ("longname", 0x08, {"name": long_name}, (long_name[:4095]).decode(), 1),
        ("zlibhead", 0x08, {"name": b"z.bin", "zlib_header": b"\x78\x9c"}, "z.bin", 1),
        ("zlibhead01", 0x00, {"zlib_header": b"\x78\x01"}, "-", 1),
        ("reserved20", 0x20, {}, "-", 0),
        ("reserved80", 0x88, {"name": b"r.bin"}, "-", 0),
    ]
    with open(os.path.join(out, "variants.txt"), "w") as manifest:
        for variant, flags, kwargs, name, readable in variants:
            with open(os.path.join(out, variant + ".gz"), "wb") as f:
                f.write(member(content, flags, **kwargs))
            manifest.write("%s %d %s %d\n" % (variant, flags, name, readable))
        # A preset-dictionary pair is not a zlib header to skip: the reader
        # inflates it as deflate data and gets a short or failed stream.
        with open(os.path.join(out, "presetdict.gz"), "wb") as f:
            f.write(member(content, 0, zlib_header=b"\x78\xbb"))
        # ISIZE larger and smaller than the real output.
        with open(os.path.join(out, "isize_large.gz"), "wb") as f:
            f.write(member(content, 0, isize=len(content) + 1000))
        with open(os.path.join(out, "isize_small.gz"), "wb") as f:
            f.write(member(content, 0, isize=len(content) // 2))
        with open(os.path.join(out, "isize_zero.gz"), "wb") as f:
            f.write(member(content, 0, isize=0))
        with open(os.path.join(out, "empty.gz"), "wb") as f:
            f.write(member(b"", 0))


if __name__ == "__main__":
    main()
