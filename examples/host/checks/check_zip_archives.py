#!/usr/bin/env python3
"""Checks the scan's ZIP archives whose directory lies elsewhere than where
its end record reckons, files that hold more than one archive, and the
bzip2 members of a ZIP archive.

    check_zip_archives.py HOST LIBRARY DIR
"""
import bz2
import os
import random
import shutil
import struct
import subprocess
import zipfile
import zlib

from harness import MARKER, expect, run_checks, run_host, scan, zip_of

CARRIED = b"text with " + MARKER + b" in it\n" * 40
SCRIPT = b"#!/bin/sh\necho hi\nexit 0\n"


def own_lines(lines, path):
    return [line for line in lines if line.startswith(path + "/") or line.startswith(path + ":")]


def check_piped_zip64(host, library, folder, work):
    """A Zip64 archive that zip writes from its standard input (its end record marks no
    Zip64 field, its directory ends at the Zip64 end record) after a short
    script that neither the locator nor the Zip64 end record counts: scan,
    list and extract read its member from the directory, as unzip and
    python's zipfile list it."""
    if not shutil.which("zip"):
        print("skip a Zip64 archive after a script: zip is not installed")
        return
    d = os.path.join(work, "piped-zip64")
    os.mkdir(d)
    member = os.path.join(d, "member.txt")
    with open(member, "wb") as f:
        f.write(CARRIED)
    # zip's standard input and output files, as `zip -0 <member >made.zip`.
    made_path = os.path.join(d, "made.zip")
    with open(member, "rb") as f, open(made_path, "wb") as out:
        subprocess.run(["zip", "-q", "-0"], stdin=f, stdout=out, check=True)
    with open(made_path, "rb") as f:
        made = f.read()
    path = os.path.join(d, "exe_with_z64")
    with open(path, "wb") as f:
        f.write(SCRIPT + made)
    with zipfile.ZipFile(path) as archive:
        expect("piped Zip64: python's zipfile reads the member", archive.read("-") == CARRIED)
    status, lines, errors = scan(host, library, [os.path.join(folder, "set"), path], d)
    expect("piped Zip64: scan status 1", status == 1, errors)
    expect("piped Zip64: the scan reads the directory",
           own_lines(lines, path) == [path + "/-: Sample.Marker FOUND", path + ": Sample.Marker FOUND"],
           repr(own_lines(lines, path)))
    run = run_host([host, library, "list", path], d)
    expect("piped Zip64: list", run.returncode == 0 and
           run.stdout.decode() == "container: class 92 (ZIP archive)\n1\t-\t%d\t0x00000001\n" % len(CARRIED),
           repr((run.returncode, run.stdout, run.stderr)))
    run = run_host([host, library, "extract", path, "-"], d)
    expect("piped Zip64: extract", run.returncode == 0 and run.stdout == CARRIED,
           repr((run.returncode, run.stderr)))
    shutil.rmtree(d)


def scan_rows(host, library, folder, d, label, rows):
    """Scans each row's file (name, bytes, its lines wanted, in order) in one
    run and checks that those are all its lines."""
    paths = []
    for i, (name, data, _) in enumerate(rows):
        path = os.path.join(d, "%s%02d.bin" % (label.replace(" ", "-"), i))
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    status, lines, errors = scan(host, library, [os.path.join(folder, "set")] + paths, d)
    expect("%s: exit status 1" % label, status == 1, errors)
    for (name, _, wanted), path in zip(rows, paths):
        got = own_lines(lines, path)
        expect("%s: %s" % (label, name), got == [path + want for want in wanted], repr(got))


def check_sizes_elsewhere(host, library, folder, work):
    """A deflated member whose local header says all ones for both sizes
    (no Zip64 field) while its record states them and its CRC-32 matches:
    whole, no damage told."""
    d = os.path.join(work, "sizes-elsewhere")
    os.mkdir(d)
    rnd = random.Random(41)
    data = CARRIED + bytes(rnd.getrandbits(8) for _ in range(6000))
    archive = zip_of([("m.txt", data)])
    struct.pack_into("<II", archive, 18, 0xFFFFFFFF, 0xFFFFFFFF)
    scan_rows(host, library, folder, d, "sizes elsewhere", [
        ("local sizes all ones, the record's right", archive,
         ["/m.txt: Sample.Marker FOUND", ": Sample.Marker FOUND"])])
    shutil.rmtree(d)


def check_bases_by_name(host, library, folder, work):
    """An end record whose directory offset is off by exactly one member's
    size, either way, with the marker's member first or second: the base
    that puts a record on the other member's header is not taken, and each
    member's line is its own (7zz lists both members)."""
    d = os.path.join(work, "bases-by-name")
    os.mkdir(d)
    clean = b"a clean line of text\n" * 200
    rows = []
    for members in ([("a.txt", clean), ("m.bin", CARRIED)], [("m.bin", CARRIED), ("a.txt", clean)]):
        archive = zip_of(members)
        end = archive.rindex(b"PK\x05\x06")
        offset = struct.unpack_from("<I", archive, end + 16)[0]
        second = archive.index(b"PK\x03\x04", 4)
        wanted = ["/%s: %s" % (name, "Sample.Marker FOUND" if data == CARRIED else "OK") for name, data in members]
        for way, value in (("short", offset - second), ("long", offset + second)):
            data = bytearray(archive)
            struct.pack_into("<I", data, end + 16, value)
            rows.append(("%s first, the offset one member %s" % (members[0][0], way), data,
                         wanted + [": Sample.Marker FOUND"]))
    scan_rows(host, library, folder, d, "bases by name", rows)
    shutil.rmtree(d)


def bzip2_member_zip(name, stream, plain):
    """A ZIP archive of one member whose bzip2 data (method 12) is `stream`,
    its record stating `plain`'s size and CRC-32."""
    crc = zlib.crc32(plain)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 46, 0, 12, 0, 0x21, crc, len(stream), len(plain), len(name),
                        0) + name
    record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 46, 46, 0, 12, 0, 0x21, crc, len(stream), len(plain),
                         len(name), 0, 0, 0, 0, 0, 0) + name
    return (local + stream + record +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(record), len(local) + len(stream), 0))


def flip_stream_crc(stream):
    """The bzip2 stream with one bit of its stream CRC (the 32 bits after the
    end-of-stream magic, not byte-aligned) flipped: its blocks decode whole."""
    bits = "".join(format(byte, "08b") for byte in stream)
    at = bits.rindex(format(0x177245385090, "048b")) + 48
    bits = bits[:at] + ("1" if bits[at] == "0" else "0") + bits[at + 1:]
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def check_bzip2_members(host, library, folder, work):
    """ZIP bzip2 members (method 12): one of two bzip2 streams, the marker
    in the second, read whole as bzip2 -dc reads the same streams as a file;
    one whose stream CRC does not match while its blocks decode whole, told
    as damaged as bzip2 -t tells it."""
    d = os.path.join(work, "bzip2-members")
    os.mkdir(d)
    first = b"a clean line of text\n" * 50
    two = bz2.compress(first) + bz2.compress(CARRIED)
    if shutil.which("bzip2"):
        read = subprocess.run(["bzip2", "-dc"], input=two, stdout=subprocess.PIPE).stdout
        expect("bzip2 members: bzip2 -dc reads both streams", read == first + CARRIED)
    wrong = flip_stream_crc(bz2.compress(CARRIED))
    if shutil.which("bzip2"):
        tested = subprocess.run(["bzip2", "-t"], input=wrong, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        expect("bzip2 members: bzip2 -t refuses the stream CRC", tested.returncode == 2, repr(tested))
    scan_rows(host, library, folder, d, "bzip2 members", [
        ("two streams", bzip2_member_zip(b"two.txt", two, first + CARRIED),
         ["/two.txt: Sample.Marker FOUND", ": Sample.Marker FOUND"]),
        ("a stream CRC that does not match", bzip2_member_zip(b"crc.txt", wrong, CARRIED),
         ["/crc.txt: Sample.Marker FOUND (damaged member: its bzip2 stream's CRC does not match)",
          ": Sample.Marker FOUND"])])
    shutil.rmtree(d)


def shifted(archive, by):
    """The archive with its end record's directory offset and its records'
    local-header offsets counting `by` bytes more: from the start of a file
    that puts that many bytes before it."""
    data = bytearray(archive)
    end = data.rindex(b"PK\x05\x06")
    offset = struct.unpack_from("<I", data, end + 16)[0]
    struct.pack_into("<I", data, end + 16, offset + by)
    at = offset
    while data[at:at + 4] == b"PK\x01\x02":
        struct.pack_into("<I", data, at + 42, struct.unpack_from("<I", data, at + 42)[0] + by)
        at += 46 + sum(struct.unpack_from("<HHH", data, at + 28))
    return bytes(data)


def check_two_archives(host, library, folder, work):
    """A file that holds two archives: a script or a program, a ZIP archive
    holding the marker, 500 random bytes, then a small ZIP archive that ends
    the file; either archive counting its offsets from the file's start.
    Both archives are walked: the one before by its own directory, or, when
    more bytes than an end record may have after it follow that, by its
    local headers."""
    d = os.path.join(work, "two-archives")
    os.mkdir(d)
    rnd = random.Random(43)

    def noise(count):
        return bytes(rnd.getrandbits(8) for _ in range(count)).replace(b"PK", b"pk")

    first = bytes(zip_of([("m.txt", CARRIED)]))
    small = bytes(zip_of([("b.txt", b"a small clean member\n")]))
    program = b"\x7fELF\x01\x01\x01" + noise(3000)
    gap = noise(500)
    wanted = ["/b.txt: OK", "/m.txt: Sample.Marker FOUND", ": Sample.Marker FOUND"]
    rows = [("a script", SCRIPT + first + gap + small, wanted),
            ("a program", program + first + gap + small, wanted),
            ("the first archive counting from the file's start",
             SCRIPT + shifted(first, len(SCRIPT)) + gap + small, wanted),
            ("the second archive counting from the file's start",
             SCRIPT + first + gap + shifted(small, len(SCRIPT) + len(first) + len(gap)), wanted),
            ("100,000 random bytes between them", program + first + noise(100000) + small,
             wanted[:2] + [": Sample.Marker FOUND (ZIP directory not found: members read from their local headers)"])]
    scan_rows(host, library, folder, d, "two archives", rows)
    shutil.rmtree(d)


def checks(host, library, folder, work):
    check_piped_zip64(host, library, folder, work)
    check_sizes_elsewhere(host, library, folder, work)
    check_bases_by_name(host, library, folder, work)
    check_bzip2_members(host, library, folder, work)
    check_two_archives(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: ZIP directories, bases, archives and bzip2 members as expected")
