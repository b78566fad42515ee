#!/usr/bin/env python3
"""Checks that the scan's work on a file grows with the file, not faster:
each crafted shape is written at 1 and at 8 units and scanned with --stats,
whose work line counts the bytes read, checked and decoded and the most
entries held. No timing: the counts are the same on every machine.

A shape fails when, at 8 units, a count is more than 10 times its count at
1 unit (8 times the input, with room for what does not grow with it), or the
bytes of work are more than 16 times the file's size and what its members
decode (each byte read, checked or decoded a bounded number of times) plus
64 MiB (the fixed room the ZIP search's data checks have on any file).

    check_cost.py HOST LIBRARY DIR
"""
import lzma
import os
import re
import struct
import zlib

from harness import expect, gzip_member, run_checks, scan, zip_of

GROWTH = 10
PER_BYTE = 16
ROOM = 64 << 20
WORK = re.compile(r"^Work: (\d+) bytes? read, (\d+) checked, (\d+) decoded; at most (\d+) entr(?:y|ies) held$")


def local_header(name, method, crc, compressed, size, flags=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0, crc, compressed, size, len(name),
                       0) + name


def deflated(data):
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    return raw.compress(data) + raw.flush()


def unsized_after_decoys(units):
    """No directory: a junk byte, then pairs of a stored decoy whose data is
    said to end in the zeros before the file's end (its data must be
    checked) and a deflated member whose compressed size is all ones with no
    Zip64 field."""
    pairs, zeros = 50 * units, 4096 * units
    plain = b"a member of unknown size\n"
    stream = deflated(plain)
    unsized = local_header(b"u", 8, zlib.crc32(plain), 0xFFFFFFFF, len(plain)) + stream
    step = 31 + len(unsized)
    total = 1 + pairs * step + zeros
    out = bytearray(b"\x01")
    for _ in range(pairs):
        size = total - 16 - (len(out) + 31)
        out += local_header(b"d", 0, 0x12345678, size, size) + unsized
    return bytes(out + bytes(zeros))


def padded_xz(units):
    """Empty xz streams, each followed by 4 bytes of stream padding."""
    return (lzma.compress(b"", format=lzma.FORMAT_XZ) + bytes(4)) * (250 * units)


def tiny_gzip_members(units):
    return gzip_member(b"x") * (1000 * units)


def empty_members(count, junk_after=None):
    """A sound ZIP of `count` empty stored members, the directory right;
    with 7 junk bytes after the local header of member `junk_after`."""
    out, records = bytearray(), bytearray()
    for i in range(count):
        name = b"%06d" % i
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0,
                               0, 0, len(out)) + name
        out += local_header(name, 0, 0, 0, 0)
        if i == junk_after:
            out += b"\x07junk\x07\x07"
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, 0xFFFF), min(count, 0xFFFF), len(records), len(out), 0)
    return bytes(out + records + end)


def deep_nesting(units):
    """ZIP archives inside one another, 3 a unit (past the depth limit at 8)."""
    data = bytes(range(256)) * 16
    for level in range(3 * units):
        data = bytes(zip_of([("level%d" % level, data)]))
    return data


def repeated_signatures(units):
    return b"PK\x03\x04" * (16384 * units)


def decoy_flood(units):
    """No directory: deflated decoy headers whose data ends far away, then a
    sound member."""
    count, fill = 400 * units, 65536 * units
    head = 4 + count * 31
    member = zip_of([("after.txt", b"a line of text\n" * 50)])
    member = member[:member.index(b"PK\x01\x02")]
    out = bytearray(b"\x7fELF")
    for i in range(count):
        size = head + fill // 2 + (i % 2) * (fill // 4) - (len(out) + 31)
        out += local_header(b"a", 8, 0x9ABCDEF0 ^ i, size, size * 3)
    return bytes(out + bytes((i * 7 + 1) & 0xFF or 1 for i in range(fill)) + bytes(member))


SHAPES = [
    ("members sized all ones after decoys", unsized_after_decoys),
    ("padded xz streams", padded_xz),
    ("tiny gzip members", tiny_gzip_members),
    ("junk after member 5,000's local header", lambda units: empty_members(8000 * units, junk_after=5000)),
    ("deep nesting", deep_nesting),
    ("repeated local-header signatures", repeated_signatures),
    ("decoy flood", decoy_flood),
    ("many empty members", lambda units: empty_members(8000 * units)),
]


def work_of(host, library, folder, path):
    status, lines, errors = scan(host, library, ["--stats", "set", "--", path], folder)
    for line in lines:
        got = WORK.match(line)
        if got:
            return [int(value) for value in got.groups()]
    expect("a work line for " + path, False, "status %d: %s" % (status, errors.strip()))
    return None


def check_costs(host, library, folder, work):
    rows = []
    for name, shape in SHAPES:
        counts = []
        for units in (1, 8):
            path = os.path.join(work, "%s-%d" % (re.sub(r"[^a-z0-9]+", "-", name), units))
            data = shape(units)
            with open(path, "wb") as f:
                f.write(data)
            counts.append((len(data), work_of(host, library, folder, path)))
        (size1, one), (size8, eight) = counts
        if one is None or eight is None:
            continue
        bytes1, bytes8 = sum(one[:3]), sum(eight[:3])
        allowed = PER_BYTE * (size8 + eight[2]) + ROOM
        faults = []
        if bytes8 > GROWTH * max(bytes1, 1):
            faults.append("work %.1f times that at 1 unit" % (bytes8 / max(bytes1, 1)))
        if eight[3] > GROWTH * max(one[3], 1):
            faults.append("entries held %.1f times those at 1 unit" % (eight[3] / max(one[3], 1)))
        if bytes8 > allowed:
            faults.append("work %d bytes past %d allowed" % (bytes8, allowed))
        rows.append((name, size1, one, size8, eight, faults))
        expect("the scan's work on " + name + " grows with its size", not faults, "; ".join(faults))
    print("%-40s %5s %10s %12s %12s %12s %8s" % ("shape", "units", "size", "read", "checked", "decoded", "entries"))
    for name, size1, one, size8, eight, faults in rows:
        for units, size, counts in ((1, size1, one), (8, size8, eight)):
            print("%-40s %5d %10d %12d %12d %12d %8d" % ((name, units, size) + tuple(counts)))
        if faults:
            print("    FAILS: " + "; ".join(faults))


def check_work_limit(host, library, folder, work):
    """The backstop: a file whose walk works more than the bound (8 times
    --max-file-bytes) stops there, the limit on its line: two deflated
    decoys whose streams decode 40 MiB each, junk after them, then a
    member."""
    stream = deflated(bytes(40 << 20))
    decoy = local_header(b"z", 8, 0x2468ACE0, len(stream), (40 << 20) + 1) + stream + b"\x01" * 16
    plain = b"a line of text\n"
    path = os.path.join(work, "decoys.zip")
    with open(path, "wb") as f:
        f.write(b"\x01" + decoy + decoy + local_header(b"m", 0, zlib.crc32(plain), len(plain), len(plain)) + plain)
    status, lines, errors = scan(host, library, ["--max-file-bytes", "200K", "set", "--", path], folder)
    want = path + ": OK (limit: the scan's work on this file reached %d bytes" % (8 * 200 * 1024)
    expect("the work bound's line", any(line.startswith(want) for line in lines), "status %d: %s" % (status, lines[:3]))
    expect("the work bound counted among the limits", "Limits reached: 1" in lines, str(lines[-6:]))


def checks(host, library, folder, work):
    check_costs(host, library, folder, work)
    check_work_limit(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "SCAN COST CHECKS DONE")
