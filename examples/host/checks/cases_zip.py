"""The walk's rows of the damaged-input table (check_cases.py): files that
are two containers at once, ZIP archives with long tails, damaged or
disagreeing local headers and members behind many empty ones, each checked
first against a peer tool."""
import gzip
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from harness import FIXTURES, MARKER, SAMPLES, expect, zip_of


def windows_program(work):
    """A small Windows program: made by mingw-w64 when it is installed, else
    by hand (DOS and PE headers, one section of 512 bytes)."""
    compiler = shutil.which("i686-w64-mingw32-gcc")
    if compiler:
        source, program = os.path.join(work, "program.c"), os.path.join(work, "program.exe")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run([compiler, "-s", "-O2", "-o", program, source], check=True)
        with open(program, "rb") as f:
            return f.read()
    optional = struct.pack("<HBB9I6H4I2H6I", 0x10B, 0, 0, 512, 0, 0, 0x1000, 0x1000, 0x1000, 0x400000, 0x1000, 0x200,
                           4, 0, 0, 0, 4, 0, 0, 0x2000, 0x200, 0, 3, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += bytes(16 * 8)
    header = b"PE\0\0" + struct.pack("<2H3I2H", 0x14C, 1, 0, 0, 0, len(optional), 0x102) + optional
    section = b".text\0\0\0" + struct.pack("<6I2HI", 0x1000, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    head = b"MZ" + bytes(58) + struct.pack("<I", 64) + header + section
    return head + bytes(0x200 - len(head)) + b"\xC3" + bytes(0x1FF)


def walk_cases(put, carried, clean_text, folder, work):
    """Rows of files whose walk must see what the usual tools show, one row a
    cause: files that are two containers at once (each walked, with its own
    lines), ZIP archives with more bytes after their end record than the
    library's default allows, with a damaged first local header or one that
    disagrees with the directory, a member behind many empty ones, and the
    totals of the limit lines. The set-up checks that a peer tool shows the
    marker of each file, and leaves a file out only when its tool is
    missing."""
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    rows = []

    def row(name, options, files, counters):
        """`files`: (path, lines) each; every file holds the marker."""
        if files:
            rows.append((name, options, [path for path, _ in files], 1,
                         [line for _, lines in files for line in lines], [], counters))

    def zipfile_shows(data):
        """python's zipfile shows the marker in a member it reads; members it
        refuses are passed over."""
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            for info in archive.infolist():
                try:
                    if MARKER in archive.read(info):
                        return True
                except (zipfile.BadZipFile, NotImplementedError, zlib.error):
                    pass
        return False

    def shown_by(command, data=None):
        done = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return MARKER in done.stdout

    def then_zip(prefix, members):
        """`prefix`, then a ZIP archive whose offsets count from the file's start."""
        buffer = io.BytesIO()
        buffer.write(prefix)
        with zipfile.ZipFile(buffer, "a", zipfile.ZIP_DEFLATED) as archive:
            for name, data in members:
                archive.writestr(name, data)
        return buffer.getvalue()

    found_ok = {"Errors": "0", "Damaged or unsupported": "0"}
    clean_zip = bytes(zip_of([("clean.txt", clean_text)]))
    # A gzip file that carries a clean ZIP archive in its extra field, or in
    # its first (stored) block, the archive's comment running to the file's
    # end; and one a clean ZIP archive follows.
    files = []
    if shutil.which("gzip"):
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = packer.compress(carried) + packer.flush()
        inner = bytes(clean_zip[:-2]) + struct.pack("<H", len(packed) + 8)
        field = b"ZP" + struct.pack("<H", len(inner)) + inner
        plain = inner + carried
        made = {
            "gzip-extra": (b"\x1f\x8b\x08\x04\0\0\0\0\0\x03" + struct.pack("<H", len(field)) + field + packed +
                           struct.pack("<II", zlib.crc32(carried), len(carried))),
            "gzip-stored": (b"\x1f\x8b\x08\0\0\0\0\0\0\x03\0" + struct.pack("<HH", len(inner), len(inner) ^ 0xFFFF) +
                            inner + packed + struct.pack("<II", zlib.crc32(plain), len(plain))),
            "gzip-then-zip": gzip.compress(carried, mtime=0) + clean_zip,
        }
        for name, data in made.items():
            path = put(name + ".gz", data)
            expect(name + ": gzip -dc shows the marker", shown_by(["gzip", "-dc"], data))
            if name != "gzip-then-zip":
                expect(name + ": gzip -t passes", subprocess.run(["gzip", "-t", path]).returncode == 0)
            files.append((path, [path + "/" + name + ": Sample.Marker FOUND*", path + "/clean.txt: OK",
                                 path + ": Sample.Marker FOUND"]))
    else:
        print("skip gzip files that are ZIP archives too: gzip is not installed")
    row("gzip files that are ZIP archives too", [], files, found_ok)
    # A compressed movie, and a RAR archive, a ZIP archive follows.
    files = []
    prefixed = [("movie-zip.swf", sample.movie_bytes(clean_text), "movie-zip.swf")]
    rar = os.path.join(FIXTURES, "rar", "test_read_format_rar.rar")
    if os.path.isfile(rar):
        with open(rar, "rb") as f:
            prefixed.append(("rar-zip.rar", f.read(), "TEST.TXT"))
    for name, prefix, first in prefixed:
        data = then_zip(prefix, [("zipped.txt", carried)])
        path = put(name, data)
        expect(name + ": zipfile shows the marker", zipfile_shows(data))
        files.append((path, [path + "/" + first + ": OK", path + "/zipped.txt: Sample.Marker FOUND",
                             path + ": Sample.Marker FOUND"]))
    row("a ZIP archive after a movie or a RAR archive", [], files, found_ok)
    # An installer a ZIP archive follows: the installer's data past its
    # blocks is a member of its own, where the archive's offsets miss.
    setup = sample.installer(work, clean_text)
    if setup:
        data = then_zip(setup, [("zipped.txt", carried)])
        path = put("installer-zip.exe", data)
        expect("installer-zip.exe: zipfile shows the marker", zipfile_shows(data))
        lines = [path + "/1.bin: OK", path + "/zipped.txt: Sample.Marker FOUND", path + ": Sample.Marker FOUND"]
        row("a ZIP archive after an installer", [], [(path, lines)], {"Errors": "0"})
    else:
        print("skip a ZIP archive after an installer: makensis is not installed")
    # 66,000 bytes after the end record, zeros or random.
    files = []
    marked = bytes(zip_of([("marker.txt", carried)]))
    for name, after in (("trailing-zeros.zip", bytes(66000)), ("trailing-noise.zip", random.Random(90).randbytes(66000))):
        path = put(name, marked + after)
        if not shutil.which("unzip"):
            print("skip %s: unzip is not installed" % name)
            continue
        expect(name + ": unzip shows the marker", shown_by(["unzip", "-p", path]))
        files.append((path, [path + "/marker.txt: Sample.Marker FOUND", path + ": Sample.Marker FOUND"]))
    row("66,000 bytes after the end record", [], files, found_ok)
    # A ZIP archive whose directory is out of reach, walked from its local
    # headers: one the file starts as, with 74,193 bytes (one more than
    # allowed) after its end record; one after a program with 80,000 bytes
    # after it, its offsets from the file's start or from its own, and that
    # file inside a ZIP member and a gzip file. Then archives after a
    # program whose end records mislead: a second end record in the comment
    # that points nowhere, and a Zip64 end record with extensible data whose
    # offsets count from the archive's start.
    program = windows_program(work)
    unreached = "Sample.Marker FOUND (ZIP directory not found: members read from their local headers)"
    out_of_reach = [("start-zeros.zip", marked + bytes(74193), "", unreached),
                    ("start-noise.zip", marked + random.Random(96).randbytes(74193), "", unreached),
                    ("program-zip.exe", then_zip(program, [("marker.txt", carried)]) + bytes(80000), "", unreached),
                    ("program-own-offsets.exe", program + marked + bytes(80000), "", unreached)]
    out_of_reach += [
        ("program-in-member.zip", bytes(zip_of([("program.exe", out_of_reach[3][1])])), "/program.exe", unreached),
        ("program-in.gz", gzip.compress(out_of_reach[2][1], mtime=0), "/program-in", unreached)]
    nowhere = b"PK\x05\x06" + struct.pack("<4H2IH", 0, 0, 1, 1, 46, 0x7000, 0)
    in_comment = program + marked[:-2] + struct.pack("<H", len(nowhere)) + nowhere
    end = marked.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", marked, end + 10)
    extensible = struct.pack("<HI", 1, 2) + b"xy"
    zip64 = (marked[:end] + struct.pack("<IQ2H2I4Q", 0x06064B50, 44 + len(extensible), 45, 45, 0, 0, count, count,
                                        size, offset) + extensible + struct.pack("<2IQI", 0x07064B50, 0, end, 1) +
             b"PK\x05\x06" + struct.pack("<4H2IH", *[0xFFFF] * 4, 0xFFFFFFFF, 0xFFFFFFFF, 0))
    for title, made, members in (
            ("a ZIP archive whose directory is out of reach", out_of_reach, 8),
            ("an end record in the comment that points nowhere",
             [("program-end-in-comment.exe", in_comment, "", "Sample.Marker FOUND")], 1),
            ("a Zip64 end record with extensible data",
             [("program-zip64-extensible.exe", program + zip64, "", "Sample.Marker FOUND")], 1)):
        if not shutil.which("7zz"):
            print("skip %s: 7zz is not installed" % title)
            continue
        files = []
        for name, data, inner, line in made:
            path = put(name, data)
            # The files inside a member and a gzip file are those above.
            if not inner:
                expect(name + ": 7zz shows the marker", shown_by(["7zz", "x", "-so", path]))
            files.append((path, [path + inner + "/marker.txt: Sample.Marker FOUND", path + inner + ": " + line] +
                         ([path + ": Sample.Marker FOUND"] if inner else [])))
        row(title, [], files, dict(found_ok, **{"Members scanned": str(members)}))
    # A ZIP archive whose directory is out of reach after bytes that are no
    # program image: its first local header is searched for. After one byte,
    # a spanning marker, a shell script, a program padded past its last
    # section, one with a certificate table after its sections, and an ELF
    # program with a gap.
    far = bytes(74193)
    found_at = [("junk-byte.zip", b"X"), ("spanning-marker.zip", b"PK\x07\x08"),
                ("script.sh", b"#!/bin/sh\necho hello\nexit 0\n"), ("program-padded.exe", program + bytes(1000))]
    signed = bytearray(program)
    header = struct.unpack_from("<I", signed, 60)[0] + 24
    directories = header + (96 if struct.unpack_from("<H", signed, header)[0] == 0x10B else 112)
    signed += bytes(-len(signed) % 8)
    certificate = struct.pack("<IHH", 24, 0x200, 2) + bytes(16)
    struct.pack_into("<II", signed, directories + 4 * 8, len(signed), len(certificate))  # the security directory
    found_at.append(("program-signed.exe", bytes(signed) + certificate))
    if shutil.which("gcc"):
        source, program_elf = os.path.join(work, "elf.c"), os.path.join(work, "elf")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run(["gcc", "-s", "-O2", "-o", program_elf, source], check=True)
        with open(program_elf, "rb") as f:
            found_at.append(("program-gap.elf", f.read() + bytes(3000)))
        os.remove(source)
        os.remove(program_elf)
    else:
        print("skip a ZIP archive after an ELF program: gcc is not installed")
    if shutil.which("7zz"):
        files = []
        for name, prefix in found_at:
            data = then_zip(prefix, [("marker.txt", carried)]) + far
            path = put(name, data)
            expect(name + ": 7zz shows the marker", shown_by(["7zz", "x", "-so", path]))
            files.append((path, [path + "/marker.txt: Sample.Marker FOUND", path + ": " + unreached]))
        row("a ZIP archive's first local header wherever it stands", [], files,
            dict(found_ok, **{"Members scanned": str(len(files))}))
    else:
        print("skip the local headers searched for: 7zz is not installed")
    # A member zip streams (its sizes after its data and in the directory
    # alone), in an archive a stray end record that points nowhere follows,
    # and after a program in a Zip64 archive with extensible data, whose
    # locator misses it: the walk reads the directory the scan found.
    if shutil.which("zip") and shutil.which("7zz"):
        with tempfile.TemporaryDirectory(dir=work) as scratch:
            with open(os.path.join(scratch, "marker.txt"), "wb") as f:
                f.write(carried)
            streamed = subprocess.run("zip -q - marker.txt | cat", shell=True, cwd=scratch, stdout=subprocess.PIPE,
                                      check=True).stdout
        expect("zip streams its member", struct.unpack_from("<H", streamed, 6)[0] & 8 != 0)
        end = streamed.rindex(b"PK\x05\x06")
        count, size, offset = struct.unpack_from("<HII", streamed, end + 10)
        streamed64 = (streamed[:end] + struct.pack("<IQ2H2I4Q", 0x06064B50, 44 + len(extensible), 45, 45, 0, 0, count,
                                                   count, size, offset) + extensible +
                      struct.pack("<2IQI", 0x07064B50, 0, end, 1) +
                      b"PK\x05\x06" + struct.pack("<4H2IH", *[0xFFFF] * 4, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        files = []
        for name, data in (("streamed-stray-end.zip", streamed + nowhere),
                           ("program-streamed-zip64.exe", program + streamed64)):
            path = put(name, data)
            expect(name + ": 7zz shows the marker", shown_by(["7zz", "x", "-so", path]))
            files.append((path, [path + "/marker.txt: Sample.Marker FOUND", path + ": Sample.Marker FOUND"]))
        row("the directory the scan found is the walk's", [], files, dict(found_ok, **{"Members scanned": "2"}))
    else:
        print("skip the walk on the directory found: zip or 7zz is not installed")
    # An archive whose end record names no directory, an archive stored in
    # it near its end: that one's directory stands for it, and the walk
    # starts at the first local header all the same.
    nested = zip_of([("a.txt", carried), ("inner.zip", bytes(zip_of([("clean.txt", clean_text)])))],
                    zipfile.ZIP_STORED)
    struct.pack_into("<II", nested, nested.rindex(b"PK\x05\x06") + 12, 46, 0x7000)
    path = put("stored-archive-stands-for.zip", bytes(nested))
    if shutil.which("7zz"):
        expect("stored-archive-stands-for.zip: 7zz shows the marker", shown_by(["7zz", "x", "-so", path]))
    rows.append(("the walk starts at the first local header where the directory found is another's", [], [path], 1,
                 [path + "/a.txt: Sample.Marker FOUND", path + "/inner.zip/clean.txt: OK", path + "/clean.txt: OK",
                  path + ": Sample.Marker FOUND"],
                 [path + "/clean.txt: SKIPPED (damaged member: its local header is missing or damaged)"],
                 {"Members scanned": "4", "Members skipped": "0"}))
    # The first local header's signature damaged (PK 00 04), or a byte put
    # in before it ends: the directory still reaches the second member.
    files = []
    pair = zip_of([("first.txt", clean_text), ("marker.txt", carried)])
    damaged = bytearray(pair)
    damaged[2] = 0
    for name, data in (("first-signature.zip", bytes(damaged)), ("byte-inserted.zip", bytes(pair[:2] + b"X" + pair[2:]))):
        path = put(name, data)
        expect(name + ": zipfile shows the marker", zipfile_shows(data))
        files.append((path, [path + "/first.txt: SKIPPED (damaged member: its local header is missing or damaged)",
                             path + "/marker.txt: Sample.Marker FOUND",
                             path + ": Sample.Marker FOUND (1 of 2 members not scanned)"]))
    row("a damaged first local header signature", [], files,
        {"Members scanned": "2", "Members skipped": "2", "Damaged or unsupported": "2"})
    # The first local header names method 77, or a name of 200 bytes, where
    # the directory names deflate and a.txt: one line a member, under the
    # directory's name.
    files = []
    method = zip_of([("a.txt", carried), ("b.txt", clean_text)])
    method[8] = 77
    # The first member's data is then read from its directory record on,
    # whose date decides what that decodes to: the dates are fixed.
    dated = [zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)) for name in ("a.txt", "b.txt")]
    for info in dated:
        info.compress_type = zipfile.ZIP_DEFLATED
    long_name = zip_of([(dated[0], clean_text), (dated[1], carried)])
    long_name[26] = 200
    for name, data, lines in (
            ("local-method.zip", method, ["/a.txt: Sample.Marker FOUND", "/b.txt: OK", ": Sample.Marker FOUND"]),
            ("local-name.zip", long_name, ["/a.txt: SKIPPED (member cannot be decoded)", "/b.txt: Sample.Marker FOUND",
                                           ": Sample.Marker FOUND (1 of 2 members not scanned)"])):
        path = put(name, bytes(data))
        expect(name + ": zipfile shows the marker", zipfile_shows(bytes(data)))
        files.append((path, [path + line for line in lines]))
    row("a first local header that disagrees with the directory", [], files,
        {"Members scanned": "3", "Members skipped": "1"})
    # The marker behind 10,000 empty members (stored, every hundredth
    # deflated: two bytes of an empty stream).
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for i in range(10000):
            archive.writestr("empty-%05d" % i, b"", zipfile.ZIP_STORED if i % 100 else zipfile.ZIP_DEFLATED)
        archive.writestr("marker.txt", carried, zipfile.ZIP_DEFLATED)
    path = put("behind-empty.zip", buffer.getvalue())
    expect("behind-empty.zip: zipfile shows the marker", zipfile_shows(buffer.getvalue()))
    row("empty members do not count toward the member limit", [],
        [(path, [path + "/empty-09999: OK (empty)", path + "/marker.txt: Sample.Marker FOUND",
                 path + ": Sample.Marker FOUND"])], {"Limits reached": "0", "Members scanned": "10001"})
    # The member limit's line tells the archive's members, folders left out:
    # eight files and a folder, and 100,001 files.
    eight = put("eight.zip", bytes(zip_of([("file%d.txt" % i, clean_text) for i in range(8)] + [("folder/", b"")])))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for i in range(100001):
            archive.writestr("%06d" % i, b"x")
    many = put("many.zip", buffer.getvalue())
    rows.append(("member limit: the members not scanned", ["--max-members", "5"], [eight, many], 0,
                 [eight + "/file4.txt: OK",
                  eight + ": OK (limit: only the first 5 members scanned; 3 of 8 members not scanned)",
                  many + ": OK (limit: only the first 5 members scanned; 99996 of 100001 members not scanned)"], [],
                 {"Limits reached": "2", "Members scanned": "10"}))
    # Members whose directory record disagrees with their local header: each
    # reading that holds bytes is scanned, one line a member. The record of
    # the marker member says stored with nothing (or 5 bytes) and CRC 0; the
    # marker member behind a clean one; a folder's name on deflated data
    # said to be of size 0; a second record, empty, for the marker member's
    # local header.
    def central_at(data, index):
        at = data.index(b"PK\x01\x02")
        for _ in range(index):
            at += 46 + sum(struct.unpack_from("<HHH", data, at + 28))
        return at

    def restated(data, index, size):
        """Record `index` says stored, `size` bytes, CRC 0."""
        struct.pack_into("<H", data, central_at(data, index) + 10, 0)
        struct.pack_into("<III", data, central_at(data, index) + 16, 0, size, size)
        return data

    folder_named = zip_of([("payload/", carried)])
    struct.pack_into("<I", folder_named, 22, 0)
    struct.pack_into("<I", folder_named, central_at(folder_named, 0) + 24, 0)
    overlapping = zip_of([("payload.txt", carried)])
    first_record = central_at(overlapping, 0)
    second = bytearray(overlapping[first_record:first_record + 46]) + b"empty.txt"
    struct.pack_into("<H", second, 10, 0)
    struct.pack_into("<IIIH", second, 16, 0, 0, 0, len(b"empty.txt"))
    struct.pack_into("<HH", second, 30, 0, 0)  # no extra field, no comment
    end = overlapping.index(b"PK\x05\x06")
    overlapping[end:end] = second
    struct.pack_into("<HHI", overlapping, end + len(second) + 8, 2, 2, end + len(second) - first_record)
    files = []
    for name, data, member in (
            ("understated-empty.zip", restated(zip_of([("payload.txt", carried)]), 0, 0), "payload.txt"),
            ("understated-stored.zip", restated(zip_of([("payload.txt", carried)]), 0, 5), "payload.txt"),
            ("understated-behind.zip", restated(zip_of([("a.txt", clean_text), ("b.txt", carried)]), 1, 0), "b.txt"),
            ("folder-named.zip", folder_named, "payload/"),
            ("overlapping.zip", overlapping, "payload.txt")):
        path = put(name, bytes(data))
        if not shutil.which("unzip"):
            print("skip %s: unzip is not installed" % name)
            continue
        expect(name + ": unzip shows the marker", shown_by(["unzip", "-p", path]))
        files.append((path, [path + "/" + member + ": Sample.Marker FOUND", path + ": Sample.Marker FOUND"]))
    if files:
        rows.append(("every reading of a member scanned, one line a member", [], [path for path, _ in files], 1,
                     [line for _, lines in files for line in lines], [files[-1][0] + "/empty.txt: OK (empty)"],
                     {"Members scanned": str(len(files) + 1), "Members skipped": "0",
                      "Damaged or unsupported": "0"}))
    # Fifty records that name the marker member's local header, each with
    # other sizes: one member, whose other readings the member limit bounds.
    data = zip_of([("payload.txt", carried)])
    record = central_at(data, 0)
    end = data.index(b"PK\x05\x06")
    copies = bytearray()
    for i in range(50):
        copy = bytearray(data[record:end])
        struct.pack_into("<II", copy, 20, 40 + i, 500 + i)
        copies += copy
    data[record:end] = copies
    struct.pack_into("<HHI", data, record + len(copies) + 8, 50, 50, len(copies))
    path = put("fifty-readings.zip", bytes(data))
    rows.append(("a member's readings within the member limit", ["--max-members", "10"], [path], 1,
                 [path + "/payload.txt: Sample.Marker FOUND",
                  path + ": Sample.Marker FOUND (limit: only the first 10 members scanned)"], [],
                 {"Members scanned": "1", "Limits reached": "1"}))
    # A record alike a walked local header that names another header does
    # not list it: the marker member's record names the clean member's
    # header, and the clean member's record, renamed, names the marker
    # member's. Each header is one member, with its one line.
    swapped = zip_of([("a.txt", carried), ("b.txt", clean_text)], zipfile.ZIP_STORED)
    second = central_at(swapped, 1)
    struct.pack_into("<I", swapped, central_at(swapped, 0) + 42, struct.unpack_from("<I", swapped, second + 42)[0])
    struct.pack_into("<I", swapped, second + 42, 0)
    swapped[second + 46:second + 51] = b"c.txt"
    # A member limit that ends the walk: the first header, whose record
    # (renamed) disagrees with it, is one member of the three.
    renamed = zip_of([("d.txt", clean_text), ("a.txt", carried), ("b.txt", clean_text)], zipfile.ZIP_STORED)
    renamed[central_at(renamed, 0) + 46:central_at(renamed, 0) + 51] = b"e.txt"
    if shutil.which("unzip"):
        path = put("swapped-records.zip", bytes(swapped))
        expect("swapped-records.zip: unzip shows the marker", shown_by(["unzip", "-p", path]))
        rows.append(("a walked header named by a record alike at another offset", [], [path], 1,
                     [path + "/c.txt: Sample.Marker FOUND", path + "/a.txt: OK", path + ": Sample.Marker FOUND"],
                     [path + "/a.txt: Sample.Marker FOUND"], {"Members scanned": "2"}))
        path = put("renamed-first.zip", bytes(renamed))
        expect("renamed-first.zip: unzip shows the marker", shown_by(["unzip", "-p", path]))
        rows.append(("a member limit that ends the walk: a header a record not walked names", ["--max-members", "1"],
                     [path], 1, [path + "/a.txt: Sample.Marker FOUND", path + ": Sample.Marker FOUND (limit: only "
                                 "the first 1 member scanned; 2 of 3 members not scanned)"], [],
                     {"Members scanned": "1"}))
    else:
        print("skip the records that name other headers: unzip is not installed")
    # Folders are not members: three folders then three one-byte files over
    # a member limit of 2; 12,000 folders then 9,000 one-byte files, the
    # marker in the last, within the default limits; the marker behind
    # 20,000 empty members.
    few = put("folders-first.zip", bytes(zip_of([("d%d/" % i, b"") for i in range(3)] +
                                                [("f%d" % i, b"x") for i in range(3)])))
    rows.append(("folders are not members", ["--max-members", "2"], [few], 0,
                 [few + ": OK (limit: only the first 2 members scanned; 1 of 3 members not scanned)"], [],
                 {"Members scanned": "2", "Limits reached": "1"}))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for i in range(12000):
            archive.writestr("d%05d/" % i, b"")
        for i in range(8999):
            archive.writestr("f%04d" % i, b"x")
        archive.writestr("marker.txt", MARKER)
        for i in range(20000):
            archive.writestr("e%05d" % i, b"")
        archive.writestr("last.txt", carried)
    path = put("many-folders.zip", buffer.getvalue())
    expect("many-folders.zip: zipfile shows the marker", zipfile_shows(buffer.getvalue()))
    row("folders and empty members within the limits", [],
        [(path, [path + "/marker.txt: Sample.Marker FOUND", path + "/last.txt: Sample.Marker FOUND",
                 path + ": Sample.Marker FOUND"])], {"Members scanned": "29001", "Limits reached": "0"})
    # A directory record with the fields of the marker member except its
    # sizes, under a name whose hash from a fixed start would be the marker
    # member's, before its record and pointing at no local header: each
    # record its own line.
    mask = (1 << 64) - 1
    factor = 0xFF51AFD7ED558CCD

    def mix(key, value):
        key = ((key ^ value) * factor) & mask
        return key ^ (key >> 32)

    def unmix(key):
        key ^= key >> 32
        return (key * pow(factor, -1, 1 << 64)) & mask

    def hashed(info, name, sizes):
        key = mix(0x9E3779B97F4A7C15, info.flag_bits | info.compress_type << 16 | len(name) << 32)
        for size in sizes:
            key = mix(key, size)
        return key

    data = zip_of([("payload.txt", carried)])
    record = central_at(data, 0)
    info = zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()[0]
    name = b"payload.txt"
    key = hashed(info, name, (info.compress_size, info.file_size))
    key = mix(mix(key, struct.unpack("<Q", name[:8])[0]), int.from_bytes(name[8:], "little"))
    for extra in range(1, 100):
        state = hashed(info, b"12345678", (info.compress_size + extra, info.file_size))
        twin = struct.pack("<Q", state ^ unmix(unmix(key)))
        if twin[-1:] not in (b"/", b"\\", b".", b"\0"):
            break
    clash = bytearray(data[record:record + 46]) + twin
    struct.pack_into("<I", clash, 20, info.compress_size + extra)
    struct.pack_into("<H", clash, 28, len(twin))
    struct.pack_into("<HH", clash, 30, 0, 0)
    struct.pack_into("<I", clash, 42, record)  # the directory: no local header there
    data[record:record] = clash
    end = data.index(b"PK\x05\x06")
    struct.pack_into("<HHI", data, end + 8, 2, 2, end - record)
    path = put("hash-twin.zip", bytes(data))
    expect("hash-twin.zip: zipfile shows the marker", zipfile_shows(bytes(data)))
    rows.append(("records matched by their fields", [], [path], 1, [path + "/payload.txt: Sample.Marker FOUND"],
                 [path + "/payload.txt: SKIPPED (damaged member: its local header is missing or damaged)"],
                 {"Members scanned": "1", "Members skipped": "1"}))
    # Empty members whose stated CRC is not 0 decode to nothing, whose CRC
    # does not match.
    data = zip_of([("empty%d" % i, b"") for i in range(3)], zipfile.ZIP_STORED)
    for i in range(3):
        struct.pack_into("<I", data, central_at(data, i) + 16, 0x1234)
    at = 0
    while at >= 0:
        struct.pack_into("<I", data, at + 14, 0x1234)
        at = data.find(b"PK\x03\x04", at + 4)
    path = put("empty-crc.zip", bytes(data))
    rows.append(("empty members whose CRC is not 0", [], [path], 0,
                 [path + "/empty2: OK (empty; damaged member: its CRC-32 does not match)", path + ": OK"], [],
                 {"Members scanned": "3", "Damaged or unsupported": "3"}))
    # A ZIP archive and a gzip file cut by the member limit are not damaged:
    # they are not opened, or end, where the limit cut them.
    inner = bytes(zip_of([("marker.txt", carried), ("noise.bin", random.Random(95).randbytes(3000))],
                         zipfile.ZIP_STORED))
    noise = gzip.compress(random.Random(96).randbytes(3000), mtime=0)
    outer = put("cut-members.zip", bytes(zip_of([("inner.zip", inner), ("noise.gz", noise)], zipfile.ZIP_STORED)))
    rows.append(("containers cut by the member limit", ["--max-member-bytes", "1000"], [outer], 1,
                 [outer + "/inner.zip: Sample.Marker FOUND (limit: member larger than 1000 bytes, only its first "
                  "1000 bytes scanned; ZIP directory past where a limit cut it: members read from their local "
                  "headers)",
                  outer + "/inner.zip/marker.txt: Sample.Marker FOUND",
                  outer + "/noise.gz/noise: OK (ends where a limit cut its container)"], [],
                 {"Damaged or unsupported": "0"}))
    # The same after a byte: the first local header searched for, whose
    # member runs past where the limit cut its container.
    inner = bytes(zip_of([("marker.txt", carried + random.Random(95).randbytes(3000))], zipfile.ZIP_STORED))
    outer = put("cut-after-byte.zip", bytes(zip_of([("inner.bin", b"X" + inner)], zipfile.ZIP_STORED)))
    rows.append(("a local header searched for in a container the member limit cut", ["--max-member-bytes", "1000"],
                 [outer], 1,
                 [outer + "/inner.bin/marker.txt: Sample.Marker FOUND (ends where a limit cut its container)",
                  outer + "/inner.bin: Sample.Marker FOUND (limit: member larger than 1000 bytes, only its first "
                  "1000 bytes scanned; ZIP directory past where a limit cut it: members read from their local "
                  "headers)"], [], {"Damaged or unsupported": "0"}))
    # The depth limit's note on the container not opened; the lines above
    # tell of it.
    nested = os.path.join(folder, "sample", "nested.zip")
    below = " (limit: a container inside not opened at nesting depth 2)"
    rows.append(("nesting depth: the lines above", ["--max-depth", "2"], [nested], 0,
                 [nested + "/inner.zip.gz/inner.zip: OK (limit: container not opened at nesting depth 2)",
                  nested + "/inner.zip.gz: OK" + below, nested + ": OK" + below], [], {"Limits reached": "1"}))
    return rows
