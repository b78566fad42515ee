#!/usr/bin/env python3
"""Checks the scan's ZIP walk: what it reads and keeps in memory, the bound
on its entries and the bases it tries.

    check_zip_walk.py HOST LIBRARY DIR
"""
import os
import random
import shutil
import struct
import subprocess
import zipfile
import zlib

from harness import MARKER, expect, run_checks, scan, summary, zip_of, file_writer
from shims import READ_COST_SHIM, build_read_failure_shim


def check_walk_costs(host, library, folder, work):
    """What a long ZIP walk costs, measured by a preloaded shim. The marker
    behind 100,000 empty members: the scan's peak memory at most 12 MiB above
    that of a scan of one small archive (the landed walk kept some 300 bytes
    an entry; not measured in a sanitized build, whose allocator keeps what
    is freed). 30,000 empty members whose directory records are shuffled:
    the archive read at most twice over (the scan's own pass, and the walk's),
    scanned with one whose marker only its directory record reads right (its
    local header, past the walk's first thousands of entries, says stored
    where the record says deflate): that member gets its one line, the
    marker on it."""
    shim = build_read_failure_shim(host, work, "read_cost", READ_COST_SHIM)
    if not shim:
        print("skip a long ZIP walk's costs: no C compiler builds the shim")
        return
    d = os.path.join(work, "walk-costs")
    os.mkdir(d)
    set_dir = os.path.join(folder, "set")
    carried = b"text with " + MARKER + b" in it\n" * 40

    def empty_members(path, count, last):
        with zipfile.ZipFile(path, "w") as archive:
            for i in range(count):
                archive.writestr("%07d" % i, b"")
            archive.writestr(*last)
        return path

    def cost(paths, counted):
        """The scan's lines, its bytes read from `counted` and its peak memory (kB)."""
        out = os.path.join(d, "cost")
        status, lines, errors = scan(host, library, [set_dir] + paths, d,
                                     env={"LD_PRELOAD": shim, "SCAN_COUNT_READS": os.path.realpath(counted),
                                          "SCAN_COST_FILE": out})
        expect("walk costs: %s: status 1" % os.path.basename(counted), status == 1, errors)
        with open(out) as f:
            read, peak = (int(value) for value in f.read().split())
        os.remove(out)
        return lines, read, peak

    with open(host, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    if sanitized:
        print("skip a long ZIP walk's memory: the host is built with AddressSanitizer")
    else:
        small = empty_members(os.path.join(d, "small.zip"), 1, ("marker.txt", carried))
        long_walk = empty_members(os.path.join(d, "long.zip"), 100000, ("marker.txt", carried))
        _, _, base = cost([small], small)
        lines, _, peak = cost([long_walk], long_walk)
        expect("a long ZIP walk: the marker found", long_walk + "/marker.txt: Sample.Marker FOUND" in lines)
        expect("a long ZIP walk: peak memory within 12 MiB of a small walk's", peak - base <= 12 << 10,
               "%d kB over %d kB" % (peak - base, base))
        os.remove(small)
        os.remove(long_walk)
    shuffled = empty_members(os.path.join(d, "shuffled.zip"), 30000, ("marker.txt", carried))
    with open(shuffled, "r+b") as f:
        data = bytearray(f.read())
        end = data.rindex(b"PK\x05\x06")
        size, offset = struct.unpack_from("<II", data, end + 12)
        records, at = [], offset
        while at < offset + size:
            length = 46 + sum(struct.unpack_from("<HHH", data, at + 28))
            records.append(bytes(data[at:at + length]))
            at += length
        random.Random(30).shuffle(records)
        data[offset:offset + size] = b"".join(records)
        f.seek(0)
        f.write(data)
    # The payload member's local header says stored where its record says
    # deflate: one member, whose record's reading finds the marker.
    restated = os.path.join(d, "restated.zip")
    with zipfile.ZipFile(restated, "w") as archive:
        for i in range(5000):
            archive.writestr("%05d" % i, b"")
        archive.writestr("payload.txt", carried, zipfile.ZIP_DEFLATED)
    with open(restated, "r+b") as f:
        data = bytearray(f.read())
        struct.pack_into("<H", data, data.index(b"payload.txt") - 30 + 8, 0)
        f.seek(0)
        f.write(data)
    lines, read, _ = cost([shuffled, restated], shuffled)
    expect("a shuffled directory: the marker found", shuffled + "/marker.txt: Sample.Marker FOUND" in lines)
    expect("a shuffled directory: read at most twice", read <= 2 * os.path.getsize(shuffled),
           "%d bytes read of %d" % (read, os.path.getsize(shuffled)))
    payload = [line for line in lines if line.startswith(restated + "/payload.txt")]
    expect("a member past the first entries whose header disagrees: one line, the marker found", payload ==
           [restated + "/payload.txt: Sample.Marker FOUND (damaged member: its CRC-32 does not match)"], repr(payload))
    # No directory: a junk byte, then 1,000 pairs of a stored decoy whose
    # data run to near the file's end (zeros there: no record follows, the
    # data must be checked) and a member whose compressed size is all ones,
    # the marker in the last; 4 MiB. Each decoy's data is checked once over
    # the walk, within its bound of twice the file's size and 64 MiB.
    total, pairs = 4 << 20, 1000
    decoys = bytearray(b"\x00")
    rnd = random.Random(115)
    for i in range(pairs):
        size = total - 4096 - (len(decoys) + 31)
        decoys += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, rnd.getrandbits(32), size, size, 1, 0) + b"d"
        plain = carried if i == pairs - 1 else b"hello " * 20
        decoys += local_header(b"m%04d.txt" % i, plain, sizes=(0xFFFFFFFF, len(plain)))
    decoys += bytes(total - len(decoys))
    unsized = os.path.join(d, "decoys.zip")
    with open(unsized, "wb") as f:
        f.write(decoys)
    lines, read, _ = cost([unsized], unsized)
    members = [line for line in lines if line.startswith(unsized + "/")]
    expect("1,000 decoys before members of all ones: every member scanned, the marker in the last found",
           len(members) == pairs and unsized + "/m0999.txt: Sample.Marker FOUND" in members, repr(members[-3:]))
    expect("1,000 decoys before members of all ones: each decoy's data checked once at most",
           read <= 6 * total + (64 << 20), "%d bytes read of %d" % (read, total))
    shutil.rmtree(d)


def zip_laid_out(members, order=None, repeat_first=False, junk_after=None):
    """A ZIP archive (Zip64 end records) of (name, data, streamed) members,
    data deflated when there is any; the directory's records in `order` (of
    the members), the first record again after itself with `repeat_first`
    (under that name when it is one), and a member whose order leaves it
    out has no record; 7 junk bytes after the member `junk_after` counts
    (the records' offsets count them)."""
    out, records = bytearray(), []
    for index, (name, plain, streamed) in enumerate(members):
        if index == junk_after:
            out += b"JUNK\x00\x01\x02"
        crc, method, data = zlib.crc32(plain), 0, plain
        if plain:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            method, data = 8, packer.compress(plain) + packer.flush()
        at, flags = len(out), 8 if streamed else 0
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, 0 if streamed else crc,
                           0 if streamed else len(data), 0 if streamed else len(plain), len(name), 0) + name + data
        if streamed:
            out += struct.pack("<IIII", 0x08074B50, crc, len(data), len(plain))
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc,
                                   len(data), len(plain), len(name), 0, 0, 0, 0, 0, at) + name)
    if order is not None:
        records = [records[i] for i in order]
    if repeat_first:
        again = records[0]
        if isinstance(repeat_first, bytes):
            again = again[:28] + struct.pack("<H", len(repeat_first)) + again[30:46] + repeat_first
        records.insert(1, again)
    start = len(out)
    out += b"".join(records)
    size, count, zip64 = len(out) - start, len(records), len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, start)
    out += struct.pack("<IIQI", 0x07064B50, 0, zip64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, 0xFFFF), min(count, 0xFFFF), size, start, 0)
    return bytes(out)


def check_zip_bound(host, library, folder, work):
    """ZIP archives longer than the walk's bound, and the walk's memory for
    shapes it cannot follow by the local headers alone. Past the bound, the
    members the walk reaches in the file's order are scanned whatever their
    records' place in the directory, and the counts are the archive's: the
    marker first in the file with its record last, or in a shuffled
    directory, or with no record. A streamed first member (sizes after its
    data) and a first local header that two records name keep the walk's
    memory within 40 MiB at 300,000 empty members and 80 MiB at 999,000
    (peak memory by the preloaded shim; not in a sanitized build), as do 7
    junk bytes after member 5,000 of a sound archive, past which the walk
    goes on at the next local header."""
    d = os.path.join(work, "zip-bound")
    os.mkdir(d)
    set_dir = os.path.join(folder, "set")
    carried = b"text with " + MARKER + b" in it\n" * 40
    marker = (b"marker.txt", carried, False)

    def empties(count):
        return [(b"%07d" % i, b"", False) for i in range(count)]

    put = file_writer(d)

    # 1,500 empty members after the marker, --max-members=10: a walk of
    # 1,000 entries.
    rest = list(range(1, 1501))
    random.Random(109).shuffle(rest)
    shapes = [("record last", list(range(1, 1501)) + [0], 1501),
              ("shuffled directory", rest[:1200] + [0] + rest[1200:], 1501),
              ("no record", rest, 1500)]
    for what, order, records in shapes:
        path = put("bound-%s.zip" % what.replace(" ", "-"), zip_laid_out([marker] + empties(1500), order))
        with zipfile.ZipFile(path) as archive:
            expect("past the bound, %s: python reads %d records" % (what, records),
                   len(archive.infolist()) == records and archive.testzip() is None)
        status, lines, errors = scan(host, library, ["--max-members=10", set_dir, path], d)
        expect("past the bound, %s: the marker member scanned" % what,
               status == 1 and path + "/marker.txt: Sample.Marker FOUND" in lines, errors)
        line = [l for l in lines if l.startswith(path + ": ")]
        expect("past the bound, %s: the archive's counts" % what, line == [
            path + ": Sample.Marker FOUND (limit: only the first 1000 entries walked; 501 of 1501 members not "
            "scanned)"], repr(line))
        expect("past the bound, %s: 1,000 members scanned" % what, "Members scanned: 1000" in lines and
               "Members skipped: 501" in lines, repr(lines[-12:]))
        os.remove(path)

    shim = build_read_failure_shim(host, work, "zip_bound_cost", READ_COST_SHIM)
    with open(host, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    if sanitized or not shim:
        print("skip the long ZIP walks' memory: %s" %
              ("the host is built with AddressSanitizer" if sanitized else "no C compiler builds the shim"))
        shutil.rmtree(d)
        return

    def peak(path):
        """The scan's lines and its peak memory (kB)."""
        out = os.path.join(d, "cost")
        status, lines, errors = scan(host, library, [set_dir, path], d,
                                     env={"LD_PRELOAD": shim, "SCAN_COST_FILE": out})
        expect("a long ZIP walk: %s: status 1" % os.path.basename(path), status == 1, errors)
        with open(out) as f:
            kb = int(f.read().split()[1])
        os.remove(out)
        return lines, kb

    # The bounds are the whole scan's peak natively. They are held above a
    # small walk's peak, less the 12 MiB that peak comes to natively (the
    # program, the library and the set): under user-mode emulation the
    # emulator's own memory comes on top of every peak.
    small = put("small.zip", zip_laid_out(empties(1) + [marker]))
    _, small_kb = peak(small)
    os.remove(small)

    def within(kb, most):
        return kb - small_kb <= (most - 12) << 10

    # The marker first in the file, its record last after 1,000,000 empty
    # members': the walk's bound is reached one member short.
    path = put("marker-first.zip", zip_laid_out([marker] + empties(1000000), list(range(1, 1000001)) + [0]))
    lines, kb = peak(path)
    expect("1,000,000 empty members after the marker, its record last: the marker found",
           path + "/marker.txt: Sample.Marker FOUND" in lines)
    line = [l for l in lines if l.startswith(path + ": ")]
    expect("1,000,000 empty members after the marker, its record last: the archive's counts", line == [
        path + ": Sample.Marker FOUND (limit: only the first 1000000 entries walked; 1 of 1000001 members not "
        "scanned)"], repr(line))
    expect("1,000,000 empty members after the marker, its record last: at most 80 MiB", within(kb, 80),
           "%d kB, a small walk %d kB" % (kb, small_kb))
    os.remove(path)
    # 999,999 empty members and the marker, the first header named again
    # under another name: the walk reaches its bound at the end of the local
    # headers, where the handler would answer that record past it.
    path = put("named-again.zip", zip_laid_out(empties(999999) + [marker], repeat_first=b"again"))
    lines, kb = peak(path)
    line = [l for l in lines if l.startswith(path + ": ")]
    expect("1,000,000 members, the first header named again: the marker found, every member scanned",
           path + "/marker.txt: Sample.Marker FOUND" in lines and line == [
               path + ": Sample.Marker FOUND (limit: only the first 1000000 entries walked)"], repr(line))
    expect("1,000,000 members, the first header named again: at most 80 MiB", within(kb, 80),
           "%d kB, a small walk %d kB" % (kb, small_kb))
    os.remove(path)
    first = (b"first.txt", b"sizes after the data\n", True)
    for count, most in ((300000, 40), (999000, 80)):
        for what, members, repeat, junk in (
                ("a streamed first member", [first] + empties(count) + [marker], False, None),
                ("two records naming the first header", empties(count) + [marker], True, None),
                ("7 junk bytes after member 5,000", empties(count) + [marker], False, 5000)):
            path = put("walk-%d.zip" % count, zip_laid_out(members, repeat_first=repeat, junk_after=junk))
            if junk:
                with zipfile.ZipFile(path) as archive:
                    expect("%d empty members, %s: python lists every member" % (count, what),
                           len(archive.infolist()) == count + 1)
            lines, kb = peak(path)
            expect("%d empty members, %s: the marker found" % (count, what),
                   path + "/marker.txt: Sample.Marker FOUND" in lines)
            expect("%d empty members, %s: at most %d MiB" % (count, what, most), within(kb, most),
                   "%d kB, a small walk %d kB" % (kb, small_kb))
            os.remove(path)
    shutil.rmtree(d)


def local_header(name, plain, method=zipfile.ZIP_DEFLATED, crc=None, sizes=None, flags=0, extra=b""):
    """A local header and its data (deflated with `method` 8), its CRC-32
    and (compressed, uncompressed) sizes those of the data unless given."""
    data = plain
    if method == zipfile.ZIP_DEFLATED:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        data = packer.compress(plain) + packer.flush()
    compressed, size = sizes or (len(data), len(plain))
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21,
                       zlib.crc32(plain) if crc is None else crc, compressed, size, len(name), len(extra)) + \
        name + extra + data


def check_zip_bases(host, library, folder, work):
    """ZIP archives whose local headers stand elsewhere than their records
    reckon, and local headers found with no directory: a two-member archive
    whose end record gives a wrong directory offset, and a program before an
    archive whose end record and records count from different starts (each
    walked from the base where its headers stand, as 7zz shows them), and
    one whose records name no header under any base (its local headers
    walked all the same); 832
    decoy headers, each of whose data ends far away, before the members of a
    directory-less archive; a member whose compressed size is all ones with
    no Zip64 field before the marker's; one deflated or stored member after
    a program with junk after it, and the deflated one with its CRC-32 wrong
    (a member whose damage the line tells). With no directory, the walk
    searches on past bytes that are no header: a sound member, then junk
    (or zeros) and the marker's member (and one more); a stored decoy whose
    CRC-32 matches followed by a directory record's signature and junk; a
    decoy whose sizes of all ones a Zip64 field states past the file's end
    or where no record follows, then junk and the marker's; a stored decoy
    whose 10 bytes end on a record's signature, then junk; and a member whose
    sizes follow its data (all ones in its header) between random bytes,
    read to its descriptor. Each
    file holds the marker in a member; the decoys whose stored data must be
    checked leave headers unjudged, which the line tells as a limit."""
    d = os.path.join(work, "zip-bases")
    os.mkdir(d)
    set_dir = os.path.join(folder, "set")
    rnd = random.Random(31)
    carried = b"text with " + MARKER + b" in it\n" * 40
    clean_text = b"a clean line of text\n" * 200
    seven = shutil.which("7zz")

    def noise(count):
        return bytes(rnd.getrandbits(8) for _ in range(count)).replace(b"PK", b"pk")

    def locals_of(data):
        return bytes(data[:data.index(b"PK\x01\x02")])

    program = b"\x7fELF\x01\x01\x01" + noise(6000)
    two = zip_of([("clean.txt", clean_text), ("marker.txt", carried)])
    end = two.rindex(b"PK\x05\x06")
    offset = struct.unpack_from("<I", two, end + 16)[0]
    rows = []  # (name, data, lines wanted, text the archive's line holds, peer shows the marker)
    members = ["/clean.txt: OK", "/marker.txt: Sample.Marker FOUND"]
    for label, value in [("past the end", len(two) + 5000), ("all ones", 0xFFFFFFFF), ("0xFFFFFF00", 0xFFFFFF00),
                         ("one too many", offset + 1), ("10 too few", offset - 10), ("100 too few", offset - 100),
                         ("1,000 too many", offset + 1000)]:
        data = bytearray(two)
        struct.pack_into("<I", data, end + 16, value)
        rows.append(("directory offset " + label, data, members, "", True))
    # The end record counts from the file's start, the records from the
    # archive's; and the reverse.
    data = bytearray(program + two)
    struct.pack_into("<I", data, len(program) + end + 16, offset + len(program))
    rows.append(("a program, then an end record counting from the file's start", data, members, "", True))
    data = bytearray(program + two)
    at = len(program) + offset
    while data[at:at + 4] == b"PK\x01\x02":
        struct.pack_into("<I", data, at + 42, struct.unpack_from("<I", data, at + 42)[0] + len(program))
        at += 46 + sum(struct.unpack_from("<HHH", data, at + 28))
    rows.append(("a program, then records counting from the file's start", data, members, "", False))
    # No base puts the first record's header under it: the local headers
    # are walked all the same, the record none stands for told.
    data = bytearray(two)
    at = offset
    for i in range(2):
        struct.pack_into("<I", data, at + 42, 0x7000000 + 77 * i)
        at += 46 + sum(struct.unpack_from("<HHH", data, at + 28))
    data[offset + 46:offset + 55] = b"clxan.txt"
    rows.append(("records that name no header", data, members + [
        "/clxan.txt: SKIPPED (damaged member: its local header is missing or damaged)"], "", True))
    # 832 decoy headers of 31 bytes, their data ending by turns at two far
    # places, then a member larger than the search's piece and another.
    pair = locals_of(zip_of([("marker.bin", noise(400000) + carried), ("after.txt", clean_text)]))

    def decoys(method, total=3400000):
        head = 4 + 832 * 31
        fill = noise(total - head - len(pair))
        out = bytearray(b"\x7fELF")
        for i in range(832):
            size = head + 300000 + (i % 2) * (len(fill) // 2) - (len(out) + 31)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, rnd.getrandbits(32), size,
                               size if method == 0 else size * 3, 1, 0) + b"a"
        return out + fill + pair
    rows.append(("832 decoy headers before the members", decoys(8),
                 ["/marker.bin: Sample.Marker FOUND", "/after.txt: OK"], "", False))
    rows.append(("832 stored decoy headers before the members", decoys(0),
                 ["/marker.bin: Sample.Marker FOUND", "/after.txt: OK"], "", False))
    # Deflated decoys whose streams decode 40 MiB each, one byte short of
    # what they state, with junk after them: the second check passes the
    # checks' 64 MiB over the walk and its header is left unjudged.
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = packer.compress(bytes(40 << 20)) + packer.flush()
    bomb = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0x2468ACE0, len(zeros), (40 << 20) + 1, 1, 0) + \
        b"z" + zeros + noise(16)
    rows.append(("two deflated decoys that decode past the checks' bytes", b"\x01" + bomb + bomb + pair,
                 ["/marker.bin: Sample.Marker FOUND", "/after.txt: OK"],
                 "limit: the search for a ZIP local header left the one at byte ", False))
    # A member whose compressed size is all ones, then the marker's.
    first = bytearray(locals_of(zip_of([("first.txt", clean_text)])))
    struct.pack_into("<I", first, 18, 0xFFFFFFFF)
    marker_local = locals_of(zip_of([("marker.txt", carried)]))
    rows.append(("a compressed size of all ones with no Zip64 field", program + first + marker_local,
                 ["/first.txt: OK", "/marker.txt: Sample.Marker FOUND"], "", False))
    # One deflated member after a program, junk after it.
    junk = noise(1000)
    rows.append(("one member after a program, junk after it", program + marker_local + junk,
                 ["/marker.txt: Sample.Marker FOUND"], "", True))
    stored_local = locals_of(zip_of([("marker.txt", carried)], zipfile.ZIP_STORED))
    rows.append(("one stored member after a program, junk after it", program + stored_local + junk,
                 ["/marker.txt: Sample.Marker FOUND"], "", True))
    # The walk searches on past bytes that are no header.
    junk40 = noise(40)
    after = local_header(b"after.txt", clean_text)
    stored_a = local_header(b"a.txt", clean_text[:60], zipfile.ZIP_STORED)
    for what, first, gap, more in (("a stored member, junk, the marker's", stored_a, junk40, b""),
                                   ("a deflated member, junk, the marker's", local_header(b"a.txt", clean_text[:60]),
                                    junk40, b""),
                                   ("a stored member, 16 zero bytes, the marker's", stored_a, bytes(16), b""),
                                   ("a stored member, junk, the marker's and one more", stored_a, junk40, after)):
        rows.append((what, b"\x01" + first + gap + marker_local + more,
                     ["/a.txt: OK", "/marker.txt: Sample.Marker FOUND"] + (["/after.txt: OK"] if more else []), "",
                     False))
    decoy = local_header(b"decoy.txt", bytes(range(40)), zipfile.ZIP_STORED)
    rows.append(("a stored decoy whose CRC-32 matches, a record's signature and junk",
                 b"\x01" + decoy + b"PK\x01\x02" + junk40 + marker_local + after,
                 ["/decoy.txt: OK", "/marker.txt: Sample.Marker FOUND", "/after.txt: OK"], "", False))
    for stated in (1 << 40, 1 << 20, 10):
        zip64 = struct.pack("<HHQQ", 1, 16, stated, stated)
        unsized = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, 0x1234, 0xFFFFFFFF, 0xFFFFFFFF, 1,
                              len(zip64)) + b"x" + zip64
        rows.append(("a decoy whose Zip64 field states %d bytes, junk and the marker's" % stated,
                     b"\x01" + unsized + junk40 + marker_local, ["/marker.txt: Sample.Marker FOUND"], "", False))
    for signature in (b"PK\x01\x02", b"PK\x05\x06", b"PK\x06\x06", b"PK\x03\x04"):
        rows.append(("a 10-byte stored decoy ending on %r, junk and the marker's" % signature,
                     local_header(b"d", b"012345" + signature, zipfile.ZIP_STORED) + junk40 + marker_local,
                     ["/d: OK", "/marker.txt: Sample.Marker FOUND"], "", False))
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(carried) + packer.flush()
    streamed = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 8, 8, 0, 0x21, 0, 0xFFFFFFFF, 0xFFFFFFFF, 10, 0) + \
        b"marker.txt" + packed + struct.pack("<IIQQ", 0x08074B50, zlib.crc32(carried), len(packed), len(carried))
    rows.append(("sizes after the data, all ones in the header, between random bytes",
                 noise(100) + streamed + noise(100), ["/marker.txt: Sample.Marker FOUND"], "", True))
    wrong = bytearray(marker_local)
    wrong[14] ^= 0xFF
    wrong_crc = os.path.join(d, "wrong-crc.bin")
    with open(wrong_crc, "wb") as f:
        f.write(program + wrong + junk)
    paths = []
    for i, (name, data, _, _, peer) in enumerate(rows):
        path = os.path.join(d, "case%02d.bin" % i)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
        if peer and seven:
            shown = subprocess.run([seven, "e", "-so", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            expect("ZIP bases: 7zz shows the marker: %s" % name, MARKER in shown.stdout)
    status, lines, errors = scan(host, library, [set_dir] + paths + [wrong_crc], d)
    expect("ZIP bases: exit status 1", status == 1, errors)
    for (name, _, wanted, note, _), path in zip(rows, paths):
        own = [line for line in lines if line.startswith(path + "/") or line.startswith(path + ":")]
        for want in wanted:
            expect("ZIP bases: %s: %s" % (name, want), path + want in own, repr(own))
        skipped = [line for line in own if "SKIPPED" in line]
        expect("ZIP bases: %s: the members skipped" % name,
               skipped == [path + want for want in wanted if "SKIPPED" in want], repr(own))
        line = [line for line in own if line.startswith(path + ": ")]
        expect("ZIP bases: %s: the file's line" % name,
               line and line[0].startswith(path + ": Sample.Marker FOUND") and note in line[0] and
               ("limit:" in line[0]) == bool(note), repr(line))
    wrong_lines = [line for line in lines if line.startswith(wrong_crc)]
    expect("ZIP bases: a lone member whose CRC-32 is wrong: scanned, its damage told", wrong_lines == [
        wrong_crc + "/marker.txt: Sample.Marker FOUND (damaged member: its CRC-32 does not match)",
        wrong_crc + ": Sample.Marker FOUND (ZIP directory not found: members read from their local headers)"],
        repr(wrong_lines))
    expect("ZIP bases: the limit counted", summary(lines).get("Limits reached") == "1", repr(summary(lines)))
    shutil.rmtree(d)


def checks(host, library, folder, work):
    check_walk_costs(host, library, folder, work)
    check_zip_bound(host, library, folder, work)
    check_zip_bases(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the ZIP walk's reads, bound and bases as expected")
