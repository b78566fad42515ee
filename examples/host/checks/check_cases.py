#!/usr/bin/env python3
"""Checks the example host's scan command on one table of cases (damaged
archives, members and gzip files, RAR archives it does not open, the
limits, encrypted members, escaped names, missing, unreadable and over-long
paths, links, the lines of containers whose members were found and the
summary's figures), and list's escapes of every Unicode class.

    check_cases.py HOST LIBRARY DIR

Unreadable files and folders are made unreadable to another user: as root
every file is readable, so those cases run the scan as nobody through
setpriv (and are skipped when that cannot be done). The RAR cases use the
shared fixture corpus and are skipped when it is absent.
"""
import gzip
import io
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import unicodedata
import zipfile
import zlib

from harness import (FIXTURES, HEADER, HOST, MARKER, NOBODY, can_drop_privileges, check_figures, expect,
                     found, gzip_tool, matches, run_checks, scan, small_tmpfs, summary, verdicts, zip_of, file_writer)
from shims import build_read_failure_shim
from cases_zip import walk_cases
from cases_streams import gzip_cases, gzip_shim_cases, stream_cases, understated_cases


def check_cases(host, library, folder, work):
    """One table: each case gives options, paths, the exit status, lines (or
    line prefixes) that must be printed, lines that must not, and summary
    figures."""
    carried = b"text with " + MARKER + b" in it\n" * 40
    clean_text = b"a clean line of text\n" * 200
    d = os.path.join(work, "cases")
    os.mkdir(d)
    os.chmod(work, 0o755)
    os.chmod(d, 0o755)

    put = file_writer(d, 0o644)

    with open(os.path.join(folder, "sample", "nested.zip"), "rb") as f:
        nested = f.read()
    truncated = put("truncated.zip", nested[:len(nested) // 2])
    undecodable = zip_of([("broken.txt", carried), ("fine.txt", carried)])
    undecodable[30 + len("broken.txt")] = 0x07  # deflate block type 3 does not exist
    undecodable = put("undecodable.zip", undecodable)
    crc = zip_of([("a.txt", b"X" + carried)], zipfile.ZIP_STORED)
    crc[30 + len("a.txt")] = ord("Y")  # a stored byte changed after the CRC-32 was taken
    crc = put("crc.zip", crc)
    named = put("named.zip", zip_of([("bad\x1bname\\.txt", carried)]))
    bidi = put("bidi.zip", zip_of([("evil\u202etxt.exe", carried),
                                   ("caf\u00e9\u2066\u2069\u200e\u200f\u061c\u202a.txt", clean_text)]))
    # Names holding format and separator characters: U+2028, U+2029, zero
    # widths, the word joiner, the byte order mark, U+180E and tag characters.
    hidden = put("hidden.zip", zip_of([("a\u2028b\u2029c\u200b\u200c\u200d\u2060\ufeff\u180e"
                                        "\U000e0041\U000e007f.txt", carried)]))
    empty = put("empty.zip", zip_of([("empty.txt", b"")]))
    method = zip_of([("packed.bin", b"nothing to find\n")], zipfile.ZIP_STORED)
    method[8] = 14  # the local and the central record name LZMA, which no decoder here reads
    method[method.index(b"PK\x01\x02") + 10] = 14
    method = put("method.zip", method)
    sample = os.path.join(folder, "sample", "nested.zip")
    readme = zipfile.ZipFile(sample).getinfo("readme.txt").file_size
    movie = os.path.join(folder, "sample", "movie.swf")
    missing = os.path.join(d, "none")
    too_long = os.path.join(d, "x" * 250 + "/") * 20 + "file"
    # Both markers in one file; that file and another infected one in a ZIP.
    both = put("both.txt", HEADER + b" then " + MARKER + b"\n")
    with open(both, "rb") as f:
        both_bytes = f.read()
    pair = put("pair.zip", zip_of([("clean.txt", clean_text), ("both.txt", both_bytes), ("one.txt", carried)]))
    # An xz file holding a ZIP archive of 150 empty members and one more: with
    # --max-members 1 the walk ends at 100 entries, told on both lines.
    bounded = zip_of([("e%03d.txt" % i, b"") for i in range(150)] + [("m.txt", clean_text)])
    bounded = put("bounded.zip.xz", lzma.compress(bytes(bounded)))
    # Five members of 2,000 bytes, a folder and the marker: the per-file
    # limit holds the archive and three members, so the walk ends at the
    # fourth; the line still counts the six members the archive holds.
    six = put("six.zip", zip_of([("part%d.txt" % i, clean_text[:2000]) for i in range(1, 6)] +
                                [("folder/", b""), ("marker.txt", carried)]))
    six_limit = str(os.path.getsize(six) + 7000)
    zeros = put("zeros.zip", zip_of([("zeros%d.bin" % i, bytes(65536)) for i in range(1, 6)]))
    zeros_limit = os.path.getsize(zeros) + 25000
    # 80 MiB of zeros with the marker 1 MiB past 64 MiB, deflated.
    past64 = bytearray(80 << 20)
    past64[65 << 20:(65 << 20) + len(MARKER)] = MARKER
    past64 = put("past64.zip", zip_of([("past64.bin", bytes(past64))]))
    expect("past64.zip: zipfile reads the marker past 64 MiB",
           zipfile.ZipFile(past64).read("past64.bin").find(MARKER) == 65 << 20)
    # Four members of 90 MiB of zeros, deflated, the marker ending the
    # fourth: 360 MiB decoded, within the default per-file limit.
    four90 = os.path.join(d, "four90.zip")
    with zipfile.ZipFile(four90, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(1, 5):
            with z.open("part%d.bin" % i, "w") as f:
                for _ in range(90):
                    f.write(bytes(1 << 20))
                if i == 4:
                    f.write(MARKER)
    os.chmod(four90, 0o644)
    # Names that are not UTF-8: a file's, and the name a gzip header stores.
    raw_name = os.path.join(d.encode(), b"bad\xff\xfe.txt")
    with open(raw_name, "wb") as f:
        f.write(carried)
    latin = io.BytesIO()
    with gzip.GzipFile(filename="caf\xe9.txt", mode="wb", fileobj=latin, mtime=0) as g:
        g.write(clean_text)
    latin = put("latin.gz", latin.getvalue())
    # A folder: a clean file, an infected one, a link to it, a FIFO and the ZIP
    # above; the link named on the command line is followed.
    tree = os.path.join(d, "tree")
    os.mkdir(tree)
    os.chmod(tree, 0o755)
    for name, data in (("a-clean.txt", clean_text), ("b-infected.txt", carried)):
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    shutil.copy(pair, os.path.join(tree, "d-pair.zip"))
    os.symlink("b-infected.txt", os.path.join(tree, "c-link.txt"))
    os.mkfifo(os.path.join(tree, "e-fifo"))
    link = os.path.join(d, "link.txt")
    os.symlink(os.path.join(tree, "b-infected.txt"), link)

    cases = [
        ("truncated ZIP", [], [truncated], 0,
         [truncated + "/readme.txt: OK", truncated + "/inner.zip.gz: OK (damaged member*",
          truncated + ": OK (ZIP directory not found: members read from their local headers)"], [],
         {"Errors": "0"}),
        ("undecodable member", [], [undecodable], 1,
         [undecodable + "/broken.txt: SKIPPED (member cannot be decoded)",
          undecodable + "/fine.txt: Sample.Marker FOUND",
          undecodable + ": Sample.Marker FOUND (1 of 2 members not scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Found": found(1, 1), "Members scanned": "1",
          "Members skipped": "1"}),
        ("CRC mismatch: a note, not an error", [], [crc], 1,
         [crc + "/a.txt: Sample.Marker FOUND (damaged member: its CRC-32 does not match)"], [],
         {"Errors": "0", "Damaged or unsupported": "1"}),
        ("control bytes escaped", [], [named], 1, [named + "/bad\\x1Bname\\x5C.txt: Sample.Marker FOUND"], [], {}),
        ("bidirectional controls escaped", [], [bidi], 1,
         [bidi + "/evil\\xE2\\x80\\xAEtxt.exe: Sample.Marker FOUND",
          bidi + "/caf\u00e9\\xE2\\x81\\xA6\\xE2\\x81\\xA9\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"
                 "\\xE2\\x80\\xAA.txt: OK"],
         [], {}),
        ("format and separator characters escaped", [], [hidden], 1,
         [hidden + "/a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c\\xE2\\x80\\x8B\\xE2\\x80\\x8C\\xE2\\x80\\x8D"
                   "\\xE2\\x81\\xA0\\xEF\\xBB\\xBF\\xE1\\xA0\\x8E\\xF3\\xA0\\x81\\x81\\xF3\\xA0\\x81\\xBF.txt: "
                   "Sample.Marker FOUND"], [], {}),
        ("empty member", [], [empty], 0, [empty + "/empty.txt: OK (empty)", empty + ": OK"], [],
         {"Errors": "0", "Members scanned": "1", "Members skipped": "0"}),
        ("unsupported method", [], [method], 0,
         [method + "/packed.bin: SKIPPED (compression method 14 is not supported)",
          method + ": OK (1 of 1 member not scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "0", "Members skipped": "1"}),
        ("missing path", [], [missing], 2, [missing + ": ERROR (cannot open: No such file or directory)"], [],
         {"Errors": "1", "Files not read": "1", "Files scanned": "0"}),
        ("missing path beside a detection", [], [missing, both], 1, [missing + ": ERROR (cannot open: *"], [],
         {"Errors": "1", "Found": found(1, 2)}),
        ("path too long", [], [too_long], 2, [too_long + ": ERROR (cannot open: File name too long)"], [],
         {"Errors": "1"}),
        ("two detections in one file", [], [both], 1,
         [both + ": Sample.Marker FOUND", both + ": Sample.Header FOUND"], [], {"Found": found(1, 2)}),
        ("a found member's container line", [], [pair], 1,
         [pair + "/clean.txt: OK", pair + "/both.txt: Sample.Marker FOUND", pair + "/both.txt: Sample.Header FOUND",
          pair + "/one.txt: Sample.Marker FOUND", pair + ": Sample.Marker FOUND", pair + ": Sample.Header FOUND"],
         [pair + ": OK"], {"Found": found(1, 3), "Files scanned": "1", "Members scanned": "3"}),
        ("nested containers' lines", [], [sample], 1,
         [sample + "/inner.zip.gz/inner.zip: Sample.Marker FOUND", sample + "/inner.zip.gz: Sample.Marker FOUND",
          sample + ": Sample.Marker FOUND"], [], {"Found": found(1, 1)}),
        ("links and special files in a folder; a named link is followed", [], [tree, link], 1,
         [tree + "/a-clean.txt: OK", tree + "/b-infected.txt: Sample.Marker FOUND",
          tree + "/c-link.txt: SKIPPED (symbolic link)", tree + "/d-pair.zip: Sample.Marker FOUND",
          tree + "/e-fifo: SKIPPED (not a regular file)", link + ": Sample.Marker FOUND"], [],
         {"Files scanned": "4", "Files skipped": "2", "Files not read": "0", "Members scanned": "3",
          "Found": found(3, 5), "Errors": "0"}),
        # Named on the command line, a FIFO or a device is a path not read:
        # status 2, as clamscan answers, and no read of it waited on.
        ("a FIFO and a device named", [], [tree + "/e-fifo", "/dev/null", tree + "/a-clean.txt"], 2,
         [tree + "/e-fifo: SKIPPED (not a regular file)", "/dev/null: SKIPPED (not a regular file)",
          tree + "/a-clean.txt: OK"], [], {"Files scanned": "1", "Files skipped": "2", "Errors": "0"}),
        ("name bytes that are not UTF-8", [], [raw_name.decode("utf-8", "surrogateescape"), latin], 1,
         [os.path.join(d, "bad\\xFF\\xFE.txt: Sample.Marker FOUND"), latin + "/caf\\xE9.txt: OK"], [], {}),
        ("nesting depth", ["--max-depth", "1"], [sample], 0,
         [sample + "/inner.zip.gz: OK (limit: container not opened at nesting depth 1)"], [],
         {"Limits reached": "1"}),
        ("members per archive", ["--max-members", "1"], [sample], 0,
         [sample + "/readme.txt: OK",
          sample + ": OK (limit: only the first 1 member scanned; 1 of 2 members not scanned)"], [],
         {"Limits reached": "1", "Members scanned": "1", "Members skipped": "1"}),
        ("a limit met inside a member, told on its container's line", ["--max-members", "1"], [bounded], 0,
         [bounded + "/bounded.zip: OK (limit: only the first 100 entries walked; 51 of 151 members not scanned)",
          bounded + ": OK (1 of 1 member scanned only in part)"], [], {"Limits reached": "1"}),
        ("as many members as the limit", ["--max-members", "2"], [sample], 1,
         [sample + "/inner.zip.gz: Sample.Marker FOUND", sample + ": Sample.Marker FOUND"], [],
         {"Limits reached": "0"}),
        # A member over the member limit: its first bytes are scanned, and
        # they count toward the file's.
        ("bytes per member", ["--max-member-bytes", "40"], [movie], 0,
         [movie + "/movie.swf: OK (limit: member larger than 40 bytes, only its first 40 bytes scanned)",
          movie + ": OK (1 of 1 member scanned only in part)"], [],
         {"Limits reached": "1", "Members scanned": "1", "Members skipped": "0",
          "Data scanned": "0.00 MiB (%d bytes)" % (os.path.getsize(movie) + 40)}),
        ("one byte per member: counts of one are singular", ["--max-member-bytes", "1"], [movie], 0,
         [movie + "/movie.swf: OK (limit: member larger than 1 byte, only its first 1 byte scanned)",
          movie + ": OK (1 of 1 member scanned only in part)"], [], {"Limits reached": "1"}),
        ("members over the limit among others", ["--max-member-bytes", "100"], [pair], 1,
         [pair + "/clean.txt: OK (limit: member larger than 100 bytes, only its first 100 bytes scanned)",
          pair + "/both.txt: Sample.Marker FOUND",
          pair + "/one.txt: Sample.Marker FOUND (limit: member larger than 100 bytes, only its first 100 bytes "
          "scanned)", pair + ": Sample.Marker FOUND (2 of 3 members scanned only in part)",
          pair + ": Sample.Header FOUND"], [],
         {"Limits reached": "2", "Members scanned": "3", "Members skipped": "0"}),
        # Members of 64 KiB of zeros over a member limit of 10,000 bytes: the
        # per-file limit ends the walk in the third, nothing past it decoded.
        ("members over the limit spend the per-file limit",
         ["--max-member-bytes", "10000", "--max-file-bytes", str(zeros_limit)], [zeros], 0,
         [zeros + "/zeros2.bin: OK (limit: member larger than 10000 bytes, only its first 10000 bytes scanned)",
          zeros + "/zeros3.bin: OK (limit: %d bytes per file reached, only its first 5000 bytes scanned, the rest "
          "of the file is not scanned)" % zeros_limit, zeros + ": OK (2 of 5 members not scanned; 3 of 5 members scanned only in part)"],
         [zeros + "/zeros4.bin: OK"],
         {"Limits reached": "3", "Members scanned": "3", "Members skipped": "2",
          "Data scanned": "0.02 MiB (%d bytes)" % zeros_limit}),
        # The default member limit reaches a marker past 64 MiB, which a
        # limit of 64 MiB does not.
        ("a marker past 64 MiB, default member limit", [], [past64], 1,
         [past64 + "/past64.bin: Sample.Marker FOUND", past64 + ": Sample.Marker FOUND"], [],
         {"Limits reached": "0", "Members scanned": "1"}),
        ("a marker past 64 MiB, member limit 64M", ["--max-member-bytes", "64M"], [past64], 0,
         [past64 + "/past64.bin: OK (limit: member larger than 67108864 bytes, only its first 67108864 bytes "
          "scanned)", past64 + ": OK (1 of 1 member scanned only in part)"], [], {"Limits reached": "1"}),
        ("bytes per file", ["--max-file-bytes", "500"], [sample], 0,
         [sample + "/inner.zip.gz: OK (limit: 500 bytes per file reached, only its first %d bytes scanned, the rest "
          "of the file is not scanned)" % (500 - os.path.getsize(sample) - readme),
          sample + ": OK (1 of 2 members scanned only in part)"],
         [], {"Limits reached": "1", "Data scanned": "0.00 MiB (500 bytes)"}),
        ("file larger than the per-file limit", ["--max-file-bytes", "100"], [sample], 0,
         [sample + ": SKIPPED (limit: file larger than 100 bytes)"], [],
         {"Limits reached": "1", "Files scanned": "0", "Files skipped": "1"}),
        ("members after the per-file limit counted", ["--max-file-bytes", six_limit], [six], 0,
         [six + "/part3.txt: OK",
          six + "/part4.txt: OK (limit: %s bytes per file reached, only its first 1000 bytes scanned, the rest of "
          "the file is not scanned)" % six_limit, six + ": OK (2 of 6 members not scanned; 1 of 6 members scanned only in part)"], [six + "/part5.txt: OK"],
         {"Limits reached": "1", "Members scanned": "4", "Members skipped": "2"}),
        ("four members of 90 MiB, the default per-file limit", [], [four90], 1,
         [four90 + "/part3.bin: OK", four90 + "/part4.bin: Sample.Marker FOUND", four90 + ": Sample.Marker FOUND"], [],
         {"Limits reached": "0", "Members scanned": "4", "Members skipped": "0"}),
    ]
    if shutil.which("zip"):
        secret = os.path.join(work, "secret.txt")
        with open(secret, "wb") as f:
            f.write(carried)
        encrypted = os.path.join(d, "encrypted.zip")
        subprocess.run(["zip", "-q", "-j", "-P", "password", encrypted, secret], check=True)
        cases.append(("encrypted member", [], [encrypted], 0,
                      [encrypted + "/secret.txt: SKIPPED (encrypted member, not scanned)",
                       encrypted + ": OK (1 of 1 member not scanned)"], [],
                      {"Encrypted members": "1", "Errors": "0", "Members scanned": "0", "Members skipped": "1"}))
    else:
        print("skip encrypted member: zip is not installed")
    if shutil.which("gzip"):
        cases += gzip_cases(put, carried, clean_text)
    else:
        print("skip damaged gzip: gzip is not installed")
    cases += walk_cases(put, carried, clean_text, folder, work)
    cases += stream_cases(put)
    cases += understated_cases(put)
    if os.path.isdir(FIXTURES):
        fixtures = os.path.realpath(FIXTURES)
        rar = os.path.join(fixtures, "rar", "test_read_format_rar.rar")
        rar5 = os.path.join(fixtures, "rar5-not-supported", "corkami_small5.rar")
        rar14 = os.path.join(fixtures, "rar14-not-supported", "corkami_small14.rar")
        locked = os.path.join(fixtures, "rar", "test_read_format_rar_encryption_header.rar")
        cases += [
            # test.txt and testdir/test.txt (lsar -l): the folder is kept.
            ("RAR member folders", [], [rar], 0, [rar + "/TEST.TXT: OK", rar + "/TESTDIR/TEST.TXT: OK"], [],
             {"Errors": "0"}),
            ("RAR 5 not opened", [], [rar5], 0, [rar5 + ": OK (not opened: RAR 5 format)"], [],
             {"Damaged or unsupported": "1", "Errors": "0"}),
            ("RAR 1.4 not opened", [], [rar14], 0, [rar14 + ": OK (not opened: RAR 1.4 format)"], [],
             {"Damaged or unsupported": "1"}),
            ("RAR with encrypted headers not opened", [], [locked], 0,
             [locked + ": OK (not opened: RAR archive with encrypted headers)"], [], {"Damaged or unsupported": "1"}),
            # Its first member (20 bytes) is over what the per-file limit
            # leaves, and its first 10 bytes are scanned; whether more
            # members follow is not known without walking on.
            ("RAR walk ended by the per-file limit", ["--max-file-bytes", str(os.path.getsize(rar) + 10)], [rar], 0,
             [rar + "/TEST.TXT: OK (limit: *", rar + ": OK (1 of 1 member scanned only in part; the rest of the archive was not walked)"], [],
             {"Limits reached": "1"}),
        ]
    else:
        print("skip RAR cases: the fixture corpus is not at %s" % FIXTURES)
    # Files and members above the size scanned from memory: scanned from the
    # file, and from a temporary file the member is written into.
    big_clean = clean_text * 800  # 3.2 MiB
    big_found = big_clean + carried
    big_file = put("big-clean.txt", big_clean)
    big_marked = put("big-found.txt", big_found)
    big_members = [("big-clean.txt", big_clean), ("big-found.txt", big_found)]
    big_stored = put("big-stored.zip", bytes(zip_of(big_members, zipfile.ZIP_STORED)))
    big_deflated = put("big-deflated.zip", bytes(zip_of(big_members)))
    big_clean_zip = put("big-clean.zip", bytes(zip_of(big_members[:1])))
    big_gzip = put("big-clean.gz", gzip_tool(big_clean))
    cases += [
        ("a large file", [], [big_file, big_marked], 1,
         [big_file + ": OK", big_marked + ": Sample.Marker FOUND"], [],
         {"Files scanned": "2", "Found": found(1, 1), "Errors": "0"}),
        ("large stored members", [], [big_stored], 1,
         [big_stored + "/big-clean.txt: OK", big_stored + "/big-found.txt: Sample.Marker FOUND",
          big_stored + ": Sample.Marker FOUND"], [], {"Members scanned": "2", "Errors": "0"}),
        ("large deflated members", [], [big_deflated], 1,
         [big_deflated + "/big-clean.txt: OK", big_deflated + "/big-found.txt: Sample.Marker FOUND",
          big_deflated + ": Sample.Marker FOUND"], [], {"Members scanned": "2", "Errors": "0"}),
    ]
    # The same with TMPDIR unusable, and with reads that fail.
    cases_with_env = []
    # A member that cannot be held is an error, and so is its container's
    # line; the folder is named.
    no_folder = os.path.join(d, "no-such-folder")
    unusable = {"TMPDIR": no_folder}
    cases_with_env += [
        (unusable, ("temporary file not made", [], [big_deflated], 2,
                    [big_deflated + "/big-clean.txt: ERROR (member not scanned: its temporary file in %s could not "
                     "be made: No such file or directory)" % no_folder,
                     big_deflated + "/big-found.txt: ERROR (member not scanned: *",
                     big_deflated + ": ERROR (2 of 2 members not scanned; errors in 2 members)"], [],
                    {"Errors": "3", "Members scanned": "0", "Members skipped": "2"})),
        (unusable, ("temporary file not made beside a detection", [], [big_deflated, big_marked], 1,
                    [big_deflated + "/big-found.txt: ERROR (member not scanned: *"], [],
                    {"Errors": "3", "Found": found(1, 1)})),
        (unusable, ("gzip member's temporary file not made", [], [big_gzip], 2,
                    [big_gzip + "/big-clean: ERROR (member not scanned: its temporary file in %s could not be made: "
                     "No such file or directory)" % no_folder,
                     big_gzip + ": ERROR (1 of 1 member not scanned; an error in 1 member)"], [],
                    {"Errors": "2", "Members scanned": "0", "Members skipped": "1"})),
    ]
    # The summary counts the member's ERROR line once: the container's
    # FOUND line tells it again.
    beside_found = put("beside-found.zip", bytes(zip_of(big_members[:1] + [("found.txt", carried)])))
    cases_with_env.append(
        (unusable, ("a member not held beside a detection", [], [beside_found], 1,
                    [beside_found + "/big-clean.txt: ERROR (member not scanned: *",
                     beside_found + "/found.txt: Sample.Marker FOUND",
                     beside_found + ": Sample.Marker FOUND (1 of 2 members not scanned; an error in 1 member)"], [],
                    {"Errors": "1", "Members scanned": "1", "Members skipped": "1"})))
    # A temporary folder of 8 MiB: members over a member limit of 8 MiB fit
    # with nothing past the limit; with the default limit they cannot be
    # held. A gzip file's member over a limit of 4 MiB fits too.
    small_tmp = small_tmpfs(work)
    if small_tmp:
        small_env = {"TMPDIR": small_tmp}
        sixteen = put("sixteen.zip", bytes(zip_of([("first.bin", bytes(16 << 20)),
                                                   ("second.bin", MARKER + bytes(16 << 20))])))
        sixteen_gzip = put("sixteen.gz", gzip_tool(MARKER + bytes(16 << 20)))
        first_only = "limit: member larger than %d bytes, only its first %d bytes scanned)"
        cases_with_env += [
            (small_env, ("a small temporary folder holds what is scanned", ["--max-member-bytes", "8M"], [sixteen],
                         1, [sixteen + "/first.bin: OK (" + first_only % (8 << 20, 8 << 20),
                             sixteen + "/second.bin: Sample.Marker FOUND (" + first_only % (8 << 20, 8 << 20),
                             sixteen + ": Sample.Marker FOUND (2 of 2 members scanned only in part)"], [],
                         {"Errors": "0", "Members scanned": "2", "Limits reached": "2"})),
            (small_env, ("a gzip member in a small temporary folder", ["--max-member-bytes", "4M"], [sixteen_gzip], 1,
                         [sixteen_gzip + "/sixteen: Sample.Marker FOUND (" + first_only % (4 << 20, 4 << 20)], [],
                         {"Errors": "0", "Members scanned": "1"})),
            (small_env, ("members a small temporary folder cannot hold", [], [sixteen], 2,
                         [sixteen + "/first.bin: ERROR (member not scanned: its temporary file in %s could not be "
                          "written: No space left on device)" % small_tmp,
                          sixteen + ": ERROR (2 of 2 members not scanned; errors in 2 members)"], [],
                         {"Errors": "3", "Members scanned": "0", "Members skipped": "2"})),
        ]
    else:
        print("skip a small temporary folder: a tmpfs cannot be mounted here")
    # A compressed SWF movie that states 16 MiB and holds a few hundred
    # bytes, its temporary folder full: its member is scanned from memory,
    # as one that states its true size is, and its line tells the length.
    full_tmp = small_tmpfs(work, "full-tmp", "64k")
    if full_tmp:
        filler = os.open(os.path.join(full_tmp, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, bytes(4096)) > 0:
                pass
        except OSError:
            pass
        os.close(filler)
        movie = b"\x78\x00\x05\x5f\x00\x00\x0f\xa0\x00\x00\x0c\x01\x00" + carried
        stated = put("stated-larger.swf", b"CWS\x0a" + struct.pack("<I", 16 << 20) + zlib.compress(movie))
        cases_with_env.append(
            ({"TMPDIR": full_tmp}, ("a small member stated larger, its temporary folder full", [], [stated], 1,
                                    [stated + "/stated-larger.swf: Sample.Marker FOUND (damaged member: its stated "
                                     "length is %d bytes, it holds %d bytes)" % (16 << 20, 8 + len(movie)),
                                     stated + ": Sample.Marker FOUND"], [],
                                    {"Errors": "0", "Members scanned": "1"})))
    else:
        print("skip a full temporary folder: a tmpfs cannot be mounted here")
    shim = build_read_failure_shim(host, work)
    if shim:
        small = put("small-clean.txt", clean_text)
        temporary = os.path.join(d, "tmp")
        os.mkdir(temporary)
        os.chmod(temporary, 0o777)

        def failing(prefix, tmpdir=None):
            env = {"LD_PRELOAD": shim, "SCAN_FAIL_READS": prefix}
            if tmpdir:
                env["TMPDIR"] = tmpdir
            return env

        cases_with_env += [
            (failing(small), ("a small file that cannot be read", [], [small], 2,
                              [small + ": ERROR (cannot read: Input/output error)"], [],
                              {"Errors": "1", "Files not read": "1", "Files scanned": "0"})),
            (failing(big_file), ("a large file that cannot be read", [], [big_file], 2,
                                 [big_file + ": ERROR (cannot read: Input/output error*"], [],
                                 {"Errors": "1", "Files not read": "1", "Files scanned": "0",
                                  "Data scanned": "0.00 MiB (0 bytes)"})),
            (failing(big_file), ("a large file that cannot be read beside a detection", [], [big_file, big_marked], 1,
                                 [big_file + ": ERROR (cannot read: Input/output error*",
                                  big_marked + ": Sample.Marker FOUND"], [], {"Errors": "1", "Found": found(1, 1)})),
            (failing(big_stored), ("a large archive that cannot be read", [], [big_stored], 2,
                                   [big_stored + ": ERROR (cannot read: Input/output error*"], [],
                                   {"Errors": "1", "Files not read": "1"})),
            (failing(temporary + "/", temporary),
             ("a member's temporary file that cannot be read", [], [big_clean_zip], 2,
              [big_clean_zip + "/big-clean.txt: ERROR (cannot read: Input/output error*",
               big_clean_zip + ": ERROR (1 of 1 member not scanned; an error in 1 member)"], [],
              {"Errors": "2", "Members scanned": "0", "Members skipped": "1", "Files scanned": "1"})),
        ]
        # Reads that fail only from 1 MiB to 1 MiB + 64 KiB, inside a gzip
        # member and a stored ZIP member: the members could not be read,
        # whatever their decoders made of what came.
        noise = random.Random(85).randbytes(3 << 20)
        eio_gzip = put("eio.gz", gzip.compress(noise[:3000000], mtime=0))
        eio_zip = put("eio.zip", bytes(zip_of([("noise.bin", noise)], zipfile.ZIP_STORED)))
        shrinking = put("shrinking.txt", big_found)
        small_found = put("small-found.txt", clean_text * 240 + carried)  # 1 MB, the marker at its end
        growing = put("growing.txt", clean_text)
        growing_big = put("growing-big.txt", clean_text)

        def window(path):
            return dict(failing(path), SCAN_FAIL_FROM=str(1 << 20), SCAN_FAIL_TO=str((1 << 20) + (1 << 16)))

        # Stored a.bin, b.txt (the marker), c.bin and d.txt; c.bin's local
        # header starts at a multiple of 64 KiB, b.txt's bytes run up to it.
        start = 2 * (30 + 5) + len(noise)
        header = -(-(start + 100) // (1 << 16)) * (1 << 16)
        text = carried[:200]
        eio_headers = put("eio-header.zip", bytes(zip_of([
            ("a.bin", noise), ("b.txt", text + b"\n" * (header - start - len(text))), ("c.bin", noise[:200000]),
            ("d.txt", clean_text)], zipfile.ZIP_STORED)))
        with zipfile.ZipFile(eio_headers) as archive:
            at = archive.getinfo("c.bin").header_offset
        expect("eio-header.zip: c.bin's header where it was put", at == header, "%d, %d" % (at, header))
        across = dict(failing(eio_headers), SCAN_FAIL_FROM=str(at), SCAN_FAIL_TO=str(at + 35))

        unread = {"Errors": "2", "Damaged or unsupported": "0", "Members scanned": "0", "Members skipped": "1",
                  "Files not read": "1"}
        unread_container = ": ERROR (cannot read: Input/output error; 1 of 1 member not scanned; an error in 1 member)"
        cases_with_env += [
            (window(eio_gzip), ("reads that fail inside a gzip member", [], [eio_gzip], 2,
                                [eio_gzip + "/eio: ERROR (cannot read: Input/output error)",
                                 eio_gzip + unread_container],
                                [], unread)),
            (window(eio_zip), ("reads that fail inside a stored ZIP member", [], [eio_zip], 2,
                               [eio_zip + "/noise.bin: ERROR (cannot read: Input/output error)",
                                eio_zip + unread_container],
                               [], unread)),
            # Reads that fail across one member's local header only (it
            # starts a 64 KiB page of its own): that member gets its line.
            (across, ("a local header that cannot be read", [], [eio_headers], 1,
                      [eio_headers + "/a.bin: OK", eio_headers + "/b.txt: Sample.Marker FOUND",
                       eio_headers + "/c.bin: ERROR (cannot read: Input/output error)", eio_headers + "/d.txt: OK",
                       eio_headers + ": Sample.Marker FOUND (cannot read: Input/output error; "
                       "1 of 4 members not scanned; an error in 1 member)"], [],
                      {"Members scanned": "3", "Members skipped": "1", "Errors": "2"})),
            # Cut to 1 MiB once the scan reads past it: the marker at its
            # end is never read.
            (dict(failing(shrinking), SCAN_SHRINK_TO=str(1 << 20)),
             ("a file that shrinks while it is scanned", [], [shrinking], 2,
              [shrinking + ": ERROR (cannot read: the file shrank while it was read)"], [],
              {"Errors": "1", "Files not read": "1", "Files scanned": "0", "Data scanned": "1.00 MiB (1048576 bytes)"})),
            # A file held in memory, cut to 10 KB by its first read.
            (dict(failing(small_found), SCAN_SHRINK_TO="10240"),
             ("a small file cut while it is read", [], [small_found], 2,
              [small_found + ": ERROR (cannot read: the file shrank while it was read)"], [],
              {"Errors": "1", "Files not read": "1", "Files scanned": "0"})),
            # Grown to 3 MiB by its first read: past the per-file limit it is
            # skipped as a file over it is; within it, it is scanned from the
            # file.
            (dict(failing(growing), SCAN_GROW_TO=str(3 << 20)),
             ("a file that grows past the per-file limit while it is read", ["--max-file-bytes", "1M"], [growing], 0,
              [growing + ": SKIPPED (limit: file larger than 1048576 bytes)"], [],
              {"Errors": "0", "Files skipped": "1", "Files scanned": "0", "Limits reached": "1"})),
            (dict(failing(growing_big), SCAN_GROW_TO=str(3 << 20)),
             ("a file that grows past the size held in memory while it is read", [], [growing_big], 0,
              [growing_big + ": OK"], [], {"Errors": "0", "Files scanned": "1"})),
        ]
    else:
        print("skip reads that fail: no C compiler builds the preloaded shim")
    if shutil.which("gzip"):
        cases_with_env += gzip_shim_cases(host, work, put, carried, clean_text)
    if os.path.isdir(FIXTURES):
        aes = os.path.join(os.path.realpath(FIXTURES), "zip", "aes_archive.zip")
        cases.append(("every member encrypted (AES)", [], [aes], 0,
                      [aes + "/secret_data_128: SKIPPED (encrypted member, not scanned)",
                       aes + ": OK (4 of 4 members not scanned)"], [],
                      {"Members scanned": "0", "Members skipped": "4", "Encrypted members": "4", "Errors": "0"}))
    # Unreadable to another user: a folder, a file; a readable clean file.
    cases_as_nobody = []
    if can_drop_privileges(host, library, folder):
        place = os.path.join(d, "perm")
        os.mkdir(place)
        os.chmod(place, 0o755)
        for sub in ("open", "locked"):
            os.mkdir(os.path.join(place, sub))
            with open(os.path.join(place, sub, "a.txt"), "wb") as f:
                f.write(clean_text)
        with open(os.path.join(place, "unreadable.txt"), "wb") as f:
            f.write(MARKER)
        os.chmod(os.path.join(place, "open"), 0o755)
        os.chmod(os.path.join(place, "open", "a.txt"), 0o644)
        os.chmod(os.path.join(place, "locked"), 0o000)
        os.chmod(os.path.join(place, "unreadable.txt"), 0o000)
        cases_as_nobody = [
            ("unreadable file and folder", [], [place], 2,
             [place + "/locked: ERROR (cannot open folder: Permission denied)", place + "/open/a.txt: OK",
              place + "/unreadable.txt: ERROR (cannot read: Permission denied)"], [],
             {"Errors": "2", "Files not read": "1", "Files scanned": "1"}),
            ("unreadable file named", [], [os.path.join(place, "unreadable.txt"), both], 1,
             [place + "/unreadable.txt: ERROR (cannot read: Permission denied)"], [], {"Errors": "1"}),
        ]
    else:
        print("skip unreadable files and folders: they are tested as root through setpriv as nobody, which needs "
              "root, setpriv and a build that user can read")
    runs = ([(None, None, case) for case in cases] + [(NOBODY, None, case) for case in cases_as_nobody] +
            [(None, env, case) for env, case in cases_with_env])
    for user, env, (name, options, paths, status, lines, absent, counters) in runs:
        got_status, got, errors, raw = scan(host, library, options + ["set"] + paths, folder, user, raw=True,
                                            env=env)
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        shown = verdicts(got)
        for line in lines:
            expect(name + ": " + line, any(matches(g, line) for g in shown), repr(shown))
        for line in absent:
            expect(name + ": not " + line, line not in shown, repr(shown))
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
        expect(name + ": no two lines alike", len(set(shown)) == len(shown), repr(shown))
        try:
            raw.decode("utf-8")
            text = True
        except UnicodeDecodeError:
            text = False
        expect(name + ": the output is UTF-8 text", text, repr(raw[:200]))
        check_figures(name, totals)
        expect(name + ": no live blocks", "live blocks" not in errors, errors)
    if cases_as_nobody:
        os.chmod(os.path.join(d, "perm", "locked"), 0o755)
    # list escapes names as the scan does.
    listed = subprocess.run([host, library, "list", bidi], stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    expect("list escapes bidirectional controls",
           "\tevil\\xE2\\x80\\xAEtxt.exe\t" in listed and "\u202e" not in listed, listed)


def check_name_classes(host, library, work):
    """list escapes every format character (Cf) and line or paragraph
    separator (Zl, Zp) of the Unicode database and every code point it
    leaves unassigned (Cn: the first and last of each run), a byte at a time;
    letters, marks, CJK, emoji, private use and the characters beside the
    escaped ones are printed as they are. Code points unassigned in every
    version the table may come from, and format characters added after
    them, are escaped whatever python's Unicode version is; the rest is
    skipped where it is not the one the host's table was made from."""
    # U+13439-U+1343F: format characters since Unicode 15.0; U+0378,
    # U+50000: unassigned; U+FDD0, U+10FFFF: noncharacters. Private use
    # (U+E000, U+F0000) is assigned.
    escaped = [0x13439, 0x1343F, 0x0378, 0x50000, 0xFDD0, 0x10FFFF]
    kept = {0xE000, 0xF0000}
    with open(os.path.join(HOST, "kit", "name_escapes.h")) as f:
        made_from = re.search(r"Unicode ([0-9.]+)", f.readline())
    category = lambda cp: unicodedata.category(chr(cp))
    if not made_from or made_from.group(1) != unicodedata.unidata_version:
        print("skip the escaped classes: python has Unicode %s, the table another" % unicodedata.unidata_version)
    else:
        escaped += [cp for cp in range(0x110000) if category(cp) in ("Cf", "Zl", "Zp")]
        escaped += [cp for cp in range(0x110000)
                    if category(cp) == "Cn" and (category(cp - 1) != "Cn" or cp == 0x10FFFF or category(cp + 1) != "Cn")]
        kept |= {0x41, 0xE9, 0x3A9, 0x416, 0x628, 0x301, 0x20D7, 0xFE0F, 0xE0100, 0x4E2D, 0x20000, 0x1F600, 0x1F9D1,
                 0xA0, 0xFFFD}
        kept |= {near for cp in escaped for near in (cp - 1, cp + 1)
                 if near < 0x110000 and category(near) not in ("Cc", "Cf", "Zl", "Zp", "Cn", "Cs")}
    escaped = sorted(set(escaped))
    names = {"%06X-%s-" % (cp, chr(cp)): cp for cp in escaped + sorted(kept)}
    archive = os.path.join(work, "classes.zip")
    with open(archive, "wb") as f:
        f.write(zip_of([(name, b"") for name in names], zipfile.ZIP_STORED))
    listed = subprocess.run([host, library, "list", archive], stdout=subprocess.PIPE).stdout.decode("utf-8")
    printed = {line.split("\t")[1][:6]: line.split("\t")[1] for line in listed.split("\n") if line.count("\t") >= 2}
    for cp in escaped + sorted(kept):
        ch = chr(cp)
        shown = "".join("\\x%02X" % b for b in ch.encode()) if cp in escaped else ch
        want = "%06X-%s-" % (cp, shown)
        expect("list prints U+%04X (%s) as %s" % (cp, category(cp), "escaped" if cp in escaped else "it is"),
               printed.get("%06X" % cp) == want, repr(printed.get("%06X" % cp)))


def checks(host, library, folder, work):
    check_cases(host, library, folder, work)
    check_name_classes(host, library, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the damaged inputs, the limits and the names as expected")
