#!/usr/bin/env python3
"""Writes seeds for the decoder fuzz targets: decoder_seeds.py TARGET DIR.

Streams are made here with zlib, bz2 and 7zz from text, i386 library bytes,
runs and far repeats; members of the shared ZIP corpus and the bzip2 stream
of the corpus's solid installer are added when the corpus is present. Seeds of
the targets that read a leading seed byte get one."""
import bz2
import os
import random
import subprocess
import sys
import tempfile
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(os.path.dirname(ROOT), "shared", "fixtures")


def read(path, start=0, size=None):
    try:
        with open(path, "rb") as f:
            f.seek(start)
            return f.read(size) if size else f.read()
    except OSError:
        return b""


def inputs():
    rnd = random.Random(7)
    far = bytes(rnd.randrange(256) for _ in range(40000))
    return {
        "text": read("/usr/share/common-licenses/GPL-3", 0, 30000) or b"text " * 6000,
        "binary": read("/usr/lib/i386-linux-gnu/libc.so.6", 100000, 40000) or bytes(range(256)) * 150,
        "runs": b"a" * 5000 + b"b" * 3 + b"c" * 70000,
        "far": far + far[:30000],
        "tiny": b"x",
        "empty": b"",
    }


def raw_deflate(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def zip_members(methods):
    out = []
    folder = os.path.join(FIXTURES, "zip")
    if not os.path.isdir(folder):
        return out
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        try:
            z = zipfile.ZipFile(path)
            data = read(path)
            for i in z.infolist():
                if i.compress_type not in methods or i.flag_bits & 1 or i.compress_size > 200000:
                    continue
                h = data[i.header_offset:i.header_offset + 30]
                n = h[26] | h[27] << 8
                e = h[28] | h[29] << 8
                start = i.header_offset + 30 + n + e
                out.append(data[start:start + i.compress_size])
        except Exception:
            pass
    return out


def headerless(standard, form):
    """Bit-level rewrite of a standard stream into headerless form 1 or 2."""
    bits = "".join(format(b, "08b") for b in standard)
    block, end = "314159265359", "177245385090"
    to_bits = lambda h: format(int(h, 16), "048b")
    total = len(bits)
    stop = None
    for pad in range(8):
        at = total - pad - 80
        if at >= 32 and bits[at:at + 48] == to_bits(end):
            stop = at
            break
    if stop is None:
        return None
    starts, at = [], 32
    while at + 48 <= stop:
        if bits[at:at + 48] == to_bits(block):
            starts.append(at)
        at += 1
    out = ""
    for k, s in enumerate(starts):
        t = starts[k + 1] if k + 1 < len(starts) else stop
        body = bits[s + 80:t]
        if form == 2:
            body = body[1:]
        out += "00110001" + body
    out += "00010111"
    out += "0" * (-len(out) % 8)
    return bytes(int(out[i:i + 8], 2) for i in range(0, len(out), 8))


def set_bits(stream, changes):
    """The stream with the bits at the given positions (0: the first byte's top
    bit) set to the given values."""
    out = bytearray(stream)
    for at, value in changes:
        mask = 0x80 >> (at % 8)
        out[at // 8] = (out[at // 8] | mask) if value else (out[at // 8] & ~mask)
    return bytes(out)


def block_end_streams():
    """Small standard streams whose one block ends on each way out of the run
    stage: after a single byte, a run of two, three or four (with its count),
    also with the randomised bit set (bit 112, after the header, the block
    magic and its CRC); a block at each of its origins; and one per byte of
    the end marker broken. Each ends its block within a few bytes of output,
    far below any output cap."""
    streams = []
    for tail in (b"xa", b"xaa", b"xaaa", b"xaaaa", b"xaaaaa"):
        standard = bz2.compress(b"block end " + tail, 1)
        streams.append(standard)
        streams.append(set_bits(standard, [(112, 1)]))
    # Every origin of a block holding a run of four and its count: one of
    # them starts the output at the count, so the block ends on four equal
    # bytes with no count after them (a corrupt block). The origin is the 24
    # bits after the randomised bit.
    standard = bz2.compress(b"aaaaxyz", 1)
    for origin in range(8):
        moved = set_bits(standard, [(113 + k, origin >> (23 - k) & 1) for k in range(24)])
        streams += [moved, set_bits(moved, [(112, 1)])]
    standard = bz2.compress(b"end marker", 1)
    bits = "".join(format(b, "08b") for b in standard)
    stop = bits.rfind(format(0x177245385090, "048b"))
    for k in range(1, 6):
        streams.append(set_bits(standard, [(stop + 8 * k + 7, bits[stop + 8 * k + 7] == "0")]))
    return streams


def installer_stream():
    data = read(os.path.join(FIXTURES, "nsis", "nsis_with_bzip_solid_flag.exe"))
    at = data.find(b"NullsoftInst")
    return data[at - 8 + 28:] if at >= 8 else None


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    seeds = []
    samples = inputs()
    if target == "inflate_raw":
        for name, data in samples.items():
            for level in (0, 1, 6, 9):
                seeds.append(raw_deflate(data, level))
            for strategy in (zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE):
                seeds.append(raw_deflate(data, 6, strategy))
        seeds += zip_members({8})
        seeds = [bytes([i % 256]) + s for i, s in enumerate(seeds)]
    elif target == "inflate64":
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("far", "text", "runs"):
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(samples[name] * (3 if name != "runs" else 1))
            archive = os.path.join(tmp, "d.zip")
            subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-mx=9", archive, "far", "text", "runs"],
                           cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if os.path.exists(archive):
                z = zipfile.ZipFile(archive)
                data = read(archive)
                for i in z.infolist():
                    h = data[i.header_offset:i.header_offset + 30]
                    start = i.header_offset + 30 + (h[26] | h[27] << 8) + (h[28] | h[29] << 8)
                    seeds.append(data[start:start + i.compress_size])
        seeds += zip_members({9})
        seeds += [raw_deflate(samples["text"], 9)]
        seeds = [bytes([i % 256]) + s for i, s in enumerate(seeds)]
    elif target == "inflate_zlib":
        for name, data in samples.items():
            for level in (0, 1, 9):
                seeds.append(zlib.compress(data, level))
    elif target == "bzip2":
        for name, data in samples.items():
            for level in (1, 9):
                seeds.append(bz2.compress(data, level))
        for name in ("clam.exe.bz2", "test_compat_bzip2_1.tbz"):
            d = read(os.path.join(FIXTURES, "bzip2", name))
            if d:
                seeds.append(d)
        seeds = [bytes([i % 256]) + s for i, s in enumerate(seeds)]
        # The block ends with every plan of the seed byte (bit 0 small
        # memory, bit 1 the pieces read first).
        seeds += [bytes([plan]) + s for s in block_end_streams() for plan in range(4)]
    elif target == "bzip2_headerless":
        for i, (name, data) in enumerate(samples.items()):
            standard = bz2.compress(data, 1)
            for form in (1, 2):
                h = headerless(standard, form)
                if h is not None:
                    # Bit 0 of the seed byte: 0 reads form 1, 1 reads form 2.
                    seeds.append(bytes([(form - 1) | (i << 1 & 0xFE)]) + h)
        # Blocks ending after a single byte, runs of two to four and at every
        # origin, in both forms, both memory layouts and (form 1) with the
        # randomised bit.
        ends = block_end_streams()
        for i, standard in enumerate(ends[0:10:2] + ends[10:26:2]):
            for form in (1, 2):
                h = headerless(standard, form)
                for small in (0, 2):
                    seeds.append(bytes([(form - 1) | small]) + h)
                if form == 1:
                    seeds.append(bytes([small]) + set_bits(h, [(8, 1)]))
        s = installer_stream()
        if s:
            seeds.append(bytes([1]) + s)
        seeds.append(bytes([0, 0x17]))
    else:
        sys.exit("unknown target " + target)
    for i, s in enumerate(seeds):
        with open(os.path.join(folder, "seed%03d" % i), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
