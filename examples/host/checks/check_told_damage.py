#!/usr/bin/env python3
"""Checks that the scan's lines say what happened: deflate streams without
their end or failing past their stated bytes, cut or damaged RAR archives,
repeated local-header signatures, and the manuals' words on ZIP method 14.

    check_told_damage.py HOST LIBRARY DIR
"""
import gzip
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

from harness import FIXTURES, MARKER, SAMPLES, expect, manuals, matches, run_checks, scan, summary, verdicts, file_writer


def rar_archive(*files, crc_wrong=()):
    """A RAR 2.9 archive of stored members (name, bytes); the file headers at
    the indexes in crc_wrong carry a CRC that does not match."""
    def block(kind, flags, body, data=b"", crc_off=False):
        head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        crc = (zlib.crc32(head) & 0xFFFF) ^ (0x1234 if crc_off else 0)
        return struct.pack("<H", crc) + head + data
    out = b"Rar!\x1a\x07\x00" + block(0x73, 0, bytes(6))
    for i, (name, data) in enumerate(files):
        body = struct.pack("<IIBIIBBHI", len(data), len(data), 0, zlib.crc32(data), 0, 20, 0x30, len(name), 0x20)
        out += block(0x74, 0x8000, body + name.encode(), data, i in crc_wrong)
    return out + block(0x7b, 0x4000, b"")


def deflate_raw(data, flush=zlib.Z_FINISH):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(flush)


def raw_zip(name, method, payload, crc, size):
    """A ZIP archive of one member whose record states `crc` and `size`."""
    n = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0, crc, len(payload), size, len(n), 0) + n
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0, crc, len(payload), size,
                          len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(payload), 0)
    return local + payload + central + end


def no_end_of_block(data):
    """A dynamic deflate block whose end-of-block code has no length:
    literals of 8 bits, from a code-length code of the lengths 0 and 8."""
    value, count = 0, 0
    def put(v, n):
        nonlocal value, count
        value |= v << count
        count += n
    put(1, 1), put(2, 2), put(0, 5), put(0, 5), put(1, 4)
    for symbol in (16, 17, 18, 0, 8):
        put(1 if symbol in (0, 8) else 0, 3)
    for _ in range(256):
        put(1, 1)
    put(0, 1), put(0, 1)
    for c in data:
        put(int(format(c, "08b")[::-1], 2), 8)
    return value.to_bytes((count + 7) // 8, "little")


def check_told_damage(host, library, folder, work):
    """Lines that say what happened: a deflate stream without an end-of-block
    code or that fails past its stated bytes, a stored RAR member cut off by
    the archive's end, a RAR archive whose file header fails its CRC, a file
    of repeated local-header signatures, and the README's words on ZIP
    method 14."""
    d = os.path.join(work, "told")
    os.mkdir(d)
    carried = b"text with " + MARKER + b" in it\n" * 40
    clean = b"a clean line of text\n" * 40

    put = file_writer(d)

    cases = []
    # zlib refuses the block at its header; 7zz decodes its literals.
    stream = no_end_of_block(carried)
    try:
        zlib.decompress(stream, -15)
        refused = ""
    except zlib.error as e:
        refused = str(e)
    expect("no end-of-block code: zlib refuses it", "missing end-of-block" in refused, refused)
    noeob = put("no-end-of-block.zip", raw_zip("a.txt", 8, stream, zlib.crc32(carried), len(carried)))
    if shutil.which("7zz"):
        shown = subprocess.run(["7zz", "x", "-so", noeob], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        expect("no end-of-block code: 7zz decodes the member", shown == carried)
    cases.append(("a deflate block without an end-of-block code", [noeob], 1,
                  [noeob + "/a.txt: Sample.Marker FOUND (damaged member: its deflate stream fails after %d bytes)"
                   % len(carried)], {"Damaged or unsupported": "1"}))
    # A stream that decodes past what its record states, then meets a block
    # of type 3: with the stated size held (at or above the compressed size)
    # and not (below it, where the CRC-32 of all its bytes was told).
    more = carried + clean
    failing = deflate_raw(more, zlib.Z_SYNC_FLUSH) + b"\x07"
    try:
        zlib.decompressobj(-15).decompress(failing)
        refused = ""
    except zlib.error as e:
        refused = str(e)
    expect("a failing stream: zlib refuses its last block", "invalid block type" in refused, refused)
    held = put("fails-past-stated.zip", raw_zip("a.txt", 8, failing, zlib.crc32(carried), len(carried)))
    wide = bytes(range(256)) * 8 + carried
    c = zlib.compressobj(0, zlib.DEFLATED, -15)
    below = c.compress(wide) + c.flush(zlib.Z_SYNC_FLUSH) + b"\x07"
    unheld = put("fails-past-stated-below.zip", raw_zip("b.bin", 8, below, zlib.crc32(wide[:1000]), 1000))
    expect("stated below the compressed size", len(below) > 1000)
    cases.append(("a stream that fails past its stated length", [held, unheld], 1,
                  [held + "/a.txt: Sample.Marker FOUND (damaged member: its stated length is %d bytes, its deflate "
                   "stream fails after %d bytes)" % (len(carried), len(more)),
                   unheld + "/b.bin: Sample.Marker FOUND (damaged member: its deflate stream fails after %d bytes)"
                   % len(wide)], {"Damaged or unsupported": "2"}))
    # A stored gzip in a stored RAR member, the archive cut after the marker.
    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", compresslevel=0, mtime=0) as g:
        g.write(clean * 5 + carried + clean * 5)
    packed = packed.getvalue()
    whole = rar_archive(("inner.gz", packed))
    end = whole.index(MARKER) + len(MARKER) + 10
    cut = put("cut.rar", whole[:end])
    start = whole.index(packed)
    cases.append(("a stored RAR member cut short", [cut], 1,
                  [cut + "/INNER.GZ: Sample.Marker FOUND (damaged member: %d of %d bytes decoded)"
                   % (end - start, len(packed)), cut + ": Sample.Marker FOUND"],
                  {"Damaged or unsupported": "2", "Members scanned": "2"}))
    intact = put("intact.rar", whole)
    if shutil.which("unar"):
        out = os.path.join(d, "unar-out")
        subprocess.run(["unar", "-q", "-o", out, intact], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(out, "inner.gz"), "rb") as f:
            expect("unar reads the RAR archive made here", f.read() == packed)
    cases.append(("an intact RAR archive", [intact], 1, [intact + "/INNER.GZ: Sample.Marker FOUND",
                                                          intact + ": Sample.Marker FOUND"],
                  {"Damaged or unsupported": "0"}))
    first = put("first-header-crc.rar", rar_archive(("a.txt", clean), crc_wrong=(0,)))
    second = put("second-header-crc.rar", rar_archive(("a.txt", clean), ("b.txt", clean), crc_wrong=(1,)))
    cases.append(("a RAR file header whose CRC does not match", [first, second], 0,
                  [first + ": OK (damaged archive: walk ended after 0 members: a block header's CRC-16 does not "
                   "match)", second + "/A.TXT: OK",
                   second + ": OK (damaged archive: walk ended after 1 member: a block header's CRC-16 does not "
                   "match)"], {"Damaged or unsupported": "2"}))
    # The main header's CRC does not match: the container refuses the
    # archive as not its format (unar extracts both members).
    main = bytearray(rar_archive(("a.txt", clean), ("b.txt", clean)))
    main[7] ^= 0x55
    main = put("main-header-crc.rar", bytes(main))
    cases.append(("a RAR main header whose CRC does not match", [main], 0,
                  [main + ": OK (not opened: RAR archive whose main header's CRC-16 does not match)"],
                  {"Damaged or unsupported": "1"}))
    # A sample whose file header's CRC does not match (unar reads its member
    # all the same).
    sample = os.path.join(FIXTURES, "rar", "junrar_bad-header-crc.rar")
    if os.path.exists(sample):
        cases.append(("a RAR sample whose file header's CRC does not match", [sample], 0,
                      [sample + ": OK (damaged archive: walk ended after 0 members: a block header's CRC-16 does not "
                       "match)"], {"Damaged or unsupported": "1"}))
    else:
        print("skip the RAR sample with a wrong header CRC: the fixture corpus is absent")
    # Installers cut short: one made by makensis with its data stored, cut
    # inside its file's data (that file is held to its block's length), and
    # the sample's (zlib) cut inside its last block, which the container
    # drops: the installer's line says it is cut.
    installers = []
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    payload = MARKER + b"\n" + b"x" * 50000
    stored = sample.installer(work, payload, stored=True)
    if stored:
        installers.append(("stored", stored[:-20000]))
    else:
        print("skip the stored installer cut short: makensis is not installed")
    with open(os.path.join(folder, "sample", "installer.exe"), "rb") as f:
        sample_installer = f.read()
    installers.append(("zlib", sample_installer[:-100]))
    for kind, data in installers:
        path = put("cut-%s.exe" % kind, data)
        # The first header: flags, a signature, "NullsoftInst", the header's
        # length, the installer's length from the first header's start.
        first = data.find(b"NullsoftInst") - 8
        stated = struct.unpack("<I", data[first + 24:first + 28])[0]
        line = "OK (damaged archive: cut short: its stated length is %d bytes, it holds %d bytes)" % (
            stated, len(data) - first)
        if kind == "stored":
            # The data ends with the installer's CRC-32, four bytes.
            held = len(payload) - 20000 + 4
            cases.append(("an installer cut inside a stored file's data", [path], 1,
                          [path + "/2.bin: Sample.Marker FOUND (damaged member: %d of %d bytes decoded)"
                           % (held, len(payload)), path + ": Sample.Marker FOUND" + line[2:]],
                          {"Damaged or unsupported": "2"}))
        else:
            cases.append(("an installer cut inside its last block", [path], 0, [path + ": " + line],
                          {"Damaged or unsupported": "1"}))
    # Repeated signatures: the header flags encryption (bit 0 of 0x0403) with
    # method 0x4B50, which the format does not have; no peer opens it.
    repeated = put("repeated-signatures.bin", b"PK\x03\x04" * 5200)
    expect("repeated signatures: python's zipfile refuses them", not zipfile.is_zipfile(repeated))
    cases.append(("a file of repeated local-header signatures", [repeated], 0,
                  ["*: SKIPPED (compression method 19280 is not supported)"],
                  {"Encrypted members": "0", "Damaged or unsupported": "1"}))
    for name, paths, status, lines, counters in cases:
        got_status, got, errors = scan(host, library, ["set"] + paths, folder)
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        shown = verdicts(got)
        for line in lines:
            if line.startswith("*"):
                found_line = any(g.endswith(line[1:]) for g in shown)
            else:
                found_line = any(matches(g, line) for g in shown)
            expect(name + ": " + line, found_line, repr(shown))
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
        expect(name + ": no live blocks", "live blocks" not in errors, errors)
    # The README says what the scan does with a ZIP LZMA member.
    readme = " ".join(manuals().split())
    expect("README: LZMA members are not read to their stated size", "A stored, LZMA," not in readme)
    expect("README: method 14 as the scan tells it", "`SKIPPED (compression method 14 is not supported)`" in readme)


def checks(host, library, folder, work):
    check_told_damage(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the damage told as expected")
