#!/usr/bin/env python3
"""Checks the example host's scan command on the scan example that
scan_sample.py wrote into DIR: every line of the sample's scan and its exit
status, the repaired copy, then one table of cases (damaged archives, members
and gzip files, RAR archives it does not open, the limits, encrypted members,
escaped names, missing, unreadable and over-long paths, links, the lines of
containers whose members were found and the summary's figures), a program
stopped by its step budget, the progress on a terminal, a DAT set that does
not load, the usage texts, the other commands' exit statuses, usages and
refusal of a FIFO, and the README's copies of the sample scan and of the
usage.

    check_scan.py HOST LIBRARY DIR

Unreadable files and folders are made unreadable to another user: as root
every file is readable, so those cases run the scan as nobody through
setpriv (and are skipped when that cannot be done). The RAR cases use the
shared fixture corpus and are skipped when it is absent.
"""
import bz2
import difflib
import errno
import gzip
import io
import lzma
import os
import pty
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unicodedata
import zipfile
import zlib

MARKER = b"SCANCORE-SAMPLE-MARKER"
HEADER = b"SCANCORE-HEADER"
failures = []


def expect(what, condition, detail=""):
    if not condition:
        failures.append(what)
        sys.stderr.write("FAILED: %s %s\n" % (what, detail))


HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.dirname(HERE)
SAMPLES = os.path.join(HOST, "samples")
ROOT = os.path.join(HOST, "..", "..")
FIXTURES = os.path.join(ROOT, "..", "shared", "fixtures")
NOBODY = 65534


def run_host(command, cwd, user=None, env=None, preexec_fn=None):
    if user:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    if env:
        env = dict(os.environ, **env)
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          preexec_fn=preexec_fn)


def scan(host, library, args, cwd, user=None, raw=False, env=None, preexec_fn=None):
    run = run_host([host, library, "scan"] + args, cwd, user, env, preexec_fn)
    out = run.stdout.decode("utf-8", "replace").splitlines()
    errors = run.stderr.decode("utf-8", "replace")
    if raw:
        return run.returncode, out, errors, run.stdout
    return run.returncode, out, errors


def verdicts(lines):
    """The lines before the summary."""
    return lines[:lines.index("")] if "" in lines else lines


def summary(lines):
    """The summary as {label: value}."""
    out = {}
    for line in lines[lines.index("") + 1:] if "" in lines else []:
        if ": " in line:
            label, value = line.split(": ", 1)
            out[label] = value
    return out


def matches(got, want):
    """A line of the expected list; '*' stands for the rest of a line."""
    if want.endswith("*"):
        return got.startswith(want[:-1])
    return got == want


def check_sample(host, library, folder):
    with open(os.path.join(folder, "expected.txt")) as f:
        want = f.read().splitlines()
    status, got, errors = scan(host, library, ["set", "sample"], folder)
    sys.stdout.write("\n".join(got) + "\n")
    expect("sample: exit status 1 (found)", status == 1, "got %d: %s" % (status, errors))
    same = len(got) == len(want) and all(matches(g, w) for g, w in zip(got, want))
    if not same:
        for g, w in zip(got + [""] * len(want), want + [""] * len(got)):
            if not matches(g, w):
                sys.stderr.write("  expected: %s\n  printed:  %s\n" % (w, g))
    expect("sample: every line", same)
    expect("sample: no live blocks", "live blocks" not in errors, errors)


def check_repair(host, library, folder, work):
    out = os.path.join(work, "repaired")
    os.mkdir(out)
    infected = os.path.join(folder, "sample", "infected.txt")
    with open(infected, "rb") as f:
        before = f.read()
    status, got, errors = scan(host, library, ["--repair", out, "set", "sample"], folder)
    expect("repair: exit status", status == 1, errors)
    expect("repair: the line tells the copy",
           "sample/infected.txt: Sample.Marker FOUND (repaired copy: %s/infected.txt)" % out in got, repr(got))
    expect("repair: no repair program", "sample/header.bin: Sample.Header FOUND (no repair program)" in got)
    expect("repair: members are not repaired",
           "sample/nested.zip: Sample.Marker FOUND (not repaired: the detection lies inside a container)" in got)
    with open(os.path.join(out, "infected.txt"), "rb") as f:
        expect("repair: the copy ends before the marker", f.read() == before[:before.index(MARKER)])
    with open(infected, "rb") as f:
        expect("repair: the scanned file is unchanged", f.read() == before)
    expect("repair: only the repaired file is written", os.listdir(out) == ["infected.txt"], repr(os.listdir(out)))
    # A second run does not overwrite the first copy.
    scan(host, library, ["--repair", out, "set", "sample/infected.txt"], folder)
    expect("repair: a taken name gets a number", sorted(os.listdir(out)) == ["infected.txt", "infected.txt.1"],
           repr(os.listdir(out)))
    # A write that fails part way (the file size limit stands for a full
    # disk) leaves no file in DIR, and the next copy takes the name.
    full = os.path.join(work, "repaired-full")
    os.mkdir(full)
    copy = len(before[:before.index(MARKER)])

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (copy // 2, resource.RLIM_INFINITY))

    status, got, errors = scan(host, library, ["--repair", full, "set", "sample/infected.txt"], folder,
                               preexec_fn=small_files)
    expect("repair: a failed write is told", "sample/infected.txt: Sample.Marker FOUND (repaired copy not written: "
           "%s/infected.txt: File too large)" % full in got, repr(got) + errors)
    expect("repair: a failed write leaves nothing", os.listdir(full) == [], repr(os.listdir(full)))
    expect("repair: a failed write is an error", summary(got).get("Errors") == "1", repr(got))
    scan(host, library, ["--repair", full, "set", "sample/infected.txt"], folder)
    expect("repair: the name is free after a failed write", os.listdir(full) == ["infected.txt"],
           repr(os.listdir(full)))
    # Without RENAME_NOREPLACE and hard links the name is reserved with
    # O_EXCL and the whole copy renamed over it: a taken name still gets a
    # number, and no temporary file stays. A temporary file that cannot be
    # removed is told, as an error.
    shim = build_read_failure_shim(host, work, "links", LINK_SHIM)
    if not shim:
        print("skip repair without hard links: no C compiler builds the preloaded shim")
        return
    linkless = os.path.join(work, "repaired-linkless")
    os.mkdir(linkless)
    for _ in range(2):
        status, got, errors = scan(host, library, ["--repair", linkless, "set", "sample/infected.txt"], folder,
                                   env={"LD_PRELOAD": shim, "SCAN_LINKS": "none"})
        expect("repair without links: no error", status == 1 and summary(got).get("Errors") == "0",
               repr(got) + errors)
    expect("repair without links: a taken name gets a number",
           sorted(os.listdir(linkless)) == ["infected.txt", "infected.txt.1"], repr(os.listdir(linkless)))
    for name in ("infected.txt", "infected.txt.1"):
        with open(os.path.join(linkless, name), "rb") as f:
            expect("repair without links: " + name + " is the repaired copy",
                   f.read() == before[:before.index(MARKER)])
    # A rename over the reserved name that fails removes the reserved file,
    # but not a file another process put in its place in the meantime.
    for mode, stays in (("refused", []), ("replaced", ["infected.txt"])):
        target = os.path.join(work, "repaired-" + mode)
        os.mkdir(target)
        status, got, errors = scan(host, library, ["--repair", target, "set", "sample/infected.txt"], folder,
                                   env={"LD_PRELOAD": shim, "SCAN_LINKS": mode})
        expect("repair, rename %s: told" % mode, "sample/infected.txt: Sample.Marker FOUND (repaired copy not "
               "written: %s/infected.txt: Input/output error)" % target in got, repr(got) + errors)
        expect("repair, rename %s: what stays" % mode, os.listdir(target) == stays, repr(os.listdir(target)))
    with open(os.path.join(work, "repaired-replaced", "infected.txt"), "rb") as f:
        expect("repair: another process's file in the reserved name's place is kept",
               f.read() == b"another process's file\n")
    stuck = os.path.join(work, "repaired-stuck")
    os.mkdir(stuck)
    status, got, errors = scan(host, library, ["--repair", stuck, "set", "sample/infected.txt"], folder,
                               env={"LD_PRELOAD": shim, "SCAN_LINKS": "stuck"})
    left = [name for name in os.listdir(stuck) if name.startswith(".scancore-repair-")]
    expect("repair: a temporary file that stays is told",
           len(left) == 1 and "sample/infected.txt: Sample.Marker FOUND (repaired copy: %s/infected.txt; %s/%s could "
           "not be removed: Operation not permitted)" % (stuck, stuck, left[0]) in got, repr(got) + errors)
    expect("repair: a temporary file that stays is an error", summary(got).get("Errors") == "1", repr(got))


def zip_of(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return bytearray(buffer.getvalue())


def gzip_tool(data):
    return subprocess.run(["gzip", "-n", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def gzip_member(data, header_crc_wrong=False, name=None):
    """A gzip member; with a header CRC (FHCRC) that does not match, which
    gzip -dc and zlib refuse; or with every header field (extra field, the
    stored NAME, a comment and a header CRC that matches)."""
    flags = 0x02 if header_crc_wrong else 0x1E if name else 0
    head = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03"
    if name:
        head += struct.pack("<H", 6) + b"xy\x02\0ab" + name + b"\0" + b"a comment\0"
    if flags & 0x02:
        head += struct.pack("<H", (zlib.crc32(head) & 0xFFFF) ^ (0x5555 if header_crc_wrong else 0))
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    return head + raw.compress(data) + raw.flush() + struct.pack("<II", zlib.crc32(data), len(data))


def gzip_lookalike(*pieces):
    """A valid gzip file whose first block is a stored one that starts 78 01,
    the bytes of a zlib header the reader tolerates, followed by the pieces
    (a sync flush between them): what gzip -dc decodes differs from what the
    reader decodes."""
    first = 0x0101
    stored = bytes([0x78]) + struct.pack("<HH", first, first ^ 0xFFFF) + struct.pack("<H", first) + b"a" * (first - 2)
    fixed = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
    rest = b"".join(fixed.compress(piece) + fixed.flush(zlib.Z_SYNC_FLUSH) for piece in pieces[:-1])
    rest += fixed.compress(pieces[-1]) + fixed.flush()
    plain = stored[5:] + b"".join(pieces)
    return b"\x1f\x8b\x08\0\0\0\0\0\0\x03" + stored + rest + struct.pack("<II", zlib.crc32(plain), len(plain))


def found(files, detections):
    return "%d infected file%s (%d detection%s)" % (files, "" if files == 1 else "s", detections,
                                                      "" if detections == 1 else "s")


def can_drop_privileges(host, library, folder):
    """Whether the scan can run as nobody: root, setpriv, and the programs and
    the sample set readable by that user."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return False
    reachable = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                "test", "-r", os.path.join(folder, "set", "find.dat"), "-a", "-r", library,
                                "-a", "-x", host])
    return reachable.returncode == 0


def gzip_cases(put, carried, clean_text):
    """Rows of gzip files made by gzip and then altered. Whatever gzip -dc
    decodes is scanned: every member, a file cut short as far as it decodes,
    bytes after the last member ignored; a trailer that disagrees, the bytes
    after the last member, a cut and the reader's shortfall are told on the
    line, and bytes the reader decodes otherwise are scanned on their own
    line."""
    def gunzip(data):
        return subprocess.run(["gzip", "-dc"], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    def isize(data, value):
        return data[:-4] + value.to_bytes(4, "little")

    def crc_changed(data):
        changed = bytearray(data)
        changed[-8] ^= 0xFF
        return bytes(changed)

    good = gzip_tool(clean_text)
    # Numbered lines, the marker past byte 5000 of 8,800.
    numbered = b"".join(b"line %05d of the text\n" % i for i in range(400))
    text = numbered[:6000] + MARKER + b"\n" + numbered[6000:]
    packed = gzip_tool(text)
    # Text that compresses little, the marker early: a head of the file
    # decodes to its marker and more.
    rough = random.Random(81)
    noisy = bytes(rough.choice(b"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;!?\n")
                  for _ in range(20000))
    noisy = noisy[:500] + MARKER + noisy[500:]
    noisy_packed = gzip_tool(noisy)
    # Above the in-memory size once decoded.
    big_clean = clean_text * 700
    big = big_clean[:-2000] + MARKER + big_clean[-2000:]
    made = {
        "cut": good[:-20],
        "early": good[:30],
        "half": gzip_tool(random.Random(70).randbytes(400000)),
        "badcrc": crc_changed(good),
        "badsize": good[:-4] + bytes([good[-4] ^ 1]) + good[-3:],
        "two": good + gzip_tool(carried),
        "padded": good + b"\0" * 64,
        "pad4": packed + b"\0" * 4,
        "pad1": packed + b"\0",
        "isize0": isize(packed, 0),
        "isize5000": isize(packed, 5000),
        "garbage": packed + b"garbage after the member\n",
        "crc": crc_changed(packed),
        "crcfirst": crc_changed(good) + gzip_tool(carried),
        "cutafter": noisy_packed[:len(noisy_packed) * 2 // 3],
        "head": noisy_packed[:3000],
        "big": gzip_tool(big),
        "bigclean": gzip_tool(big_clean),
        "early5": gzip_tool(b"head " + MARKER + bytes(20000)),
        "fields": gzip_member(b"head " + MARKER + bytes(20000), name=b"dir/named.txt"),
        "lookover": gzip_lookalike(b"text " + MARKER, bytes(20000)),
        # 200,000 empty members (python's gzip) before the marker's.
        "many": gzip.compress(b"", mtime=0) * 200000 + gzip.compress(carried, mtime=0),
    }
    made["half"] = made["half"][:len(made["half"]) // 2]
    made["lookalike"] = gzip_lookalike(b"text " + MARKER, random.Random(85).randbytes(3000))
    # zlib refuses the header; the reader decodes the member.
    made["hcrc"] = gzip_member(carried, header_crc_wrong=True)
    # zlib's bytes hold a ZIP archive whose member is over what the per-file
    # limit leaves them: the reader's other bytes come after the limit.
    made["lookzip"] = gzip_lookalike(bytes(zip_of([("big.txt", clean_text * 5)])))
    path = {name: put(name + ".gz", data) for name, data in made.items()}
    lookzip_limit = str(len(made["lookzip"]) + int.from_bytes(made["lookzip"][-4:], "little") + 1000)
    # gzip -dc stops at the first member whose trailer fails: crcfirst's
    # marker lies past it.
    for name in ("pad4", "pad1", "isize0", "isize5000", "garbage", "crc", "cutafter", "head", "big", "lookalike",
                 "fields", "lookover"):
        expect("gzip -dc decodes the marker of " + name, MARKER in gunzip(made[name]))
    # As many bytes as gzip -dc gives.
    decoded = {name: len(gunzip(made[name])) for name in ("cut", "early", "half", "cutafter", "head")}
    expect("gzip -dc decodes nothing of early", decoded["early"] == 0)
    # A file cut short: the reader takes its last 8 bytes for the trailer and
    # gives what zlib decodes of the data before them (behind a 10-byte header).
    before_trailer = {name: len(zlib.decompressobj(-15).decompress(made[name][10:-8]))
                      for name in ("cut", "cutafter", "head")}

    def row(name, status, notes, damaged):
        line = path[name] + "/" + name + ": " + ("Sample.Marker FOUND" if status == 1 else "OK") + notes
        lines = [line, path[name] + ": " + ("Sample.Marker FOUND" if status == 1 else "OK")]
        return ("gzip " + name, [], [path[name]], status, lines, [],
                {"Errors": "0", "Damaged or unsupported": str(damaged)})

    def reader(given, name=None, length=None):
        return "scanned through zlib: the gzip reader gave %d of %d bytes" % (given, length or decoded[name])

    return [
        row("cut", 0, " (damaged gzip member: cut short; %s)" % reader(before_trailer["cut"], "cut"), 1),
        ("gzip early", [], [path["early"]], 0,
         [path["early"] + "/early: SKIPPED (damaged gzip member: cut short, nothing decoded)",
          path["early"] + ": OK (1 of 1 members not scanned)"],
         [], {"Errors": "0", "Damaged or unsupported": "1"}),
        row("half", 0, " (damaged gzip member: cut short; %s)" % reader(199988, "half"), 1),
        row("badcrc", 0, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("badsize", 0, " (damaged gzip member: its ISIZE does not match)", 1),
        row("two", 1, "", 0),
        row("many", 1, "", 0),
        row("padded", 0, " (64 zero bytes after the last gzip member ignored; %s)" % reader(0, length=len(clean_text)),
            0),
        row("pad4", 1, " (4 zero bytes after the last gzip member ignored; %s)" % reader(0, length=len(text)), 0),
        # The reader takes the last four bytes, shifted by the padding, for the size.
        row("pad1", 1, " (1 zero byte after the last gzip member ignored; %s)"
            % reader(int.from_bytes(made["pad1"][-4:], "little"), length=len(text)), 0),
        row("isize0", 1, " (damaged gzip member: its ISIZE does not match; %s)" % reader(0, length=len(text)), 1),
        row("isize5000", 1, " (damaged gzip member: its ISIZE does not match; %s)" % reader(5000, length=len(text)),
            1),
        row("garbage", 1, " (25 bytes after the last gzip member ignored)", 0),
        row("crc", 1, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("crcfirst", 1, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("cutafter", 1, " (damaged gzip member: cut short; %s)" % reader(before_trailer["cutafter"], "cutafter"),
            1),
        row("head", 1, " (damaged gzip member: cut short; %s)" % reader(before_trailer["head"], "head"), 1),
        row("big", 1, "", 0),
        row("bigclean", 0, "", 0),
        ("gzip lookalike", [], [path["lookalike"]], 1,
         [path["lookalike"] + "/lookalike: Sample.Marker FOUND (scanned through zlib: the gzip reader gave *",
          path["lookalike"] + "/lookalike (gzip reader): OK", path["lookalike"] + ": Sample.Marker FOUND"],
         [], {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "1"}),
        # One member, counted once: the reader's copy is scanned on its own line.
        ("gzip header CRC that zlib refuses", [], [path["hcrc"]], 1,
         [path["hcrc"] + "/hcrc: SKIPPED (damaged gzip member: zlib refused its header (header crc mismatch); zlib "
          "decoded nothing, the gzip reader's %d bytes are scanned on their own line)" % len(carried),
          path["hcrc"] + "/hcrc (gzip reader): Sample.Marker FOUND", path["hcrc"] + ": Sample.Marker FOUND"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1", "Members skipped": "0"}),
        ("gzip reader's bytes after the per-file limit", ["--max-file-bytes", lookzip_limit], [path["lookzip"]], 0,
         [path["lookzip"] + "/lookzip (gzip reader): SKIPPED (limit: %s bytes per file reached, the rest of the file "
          "is not scanned)" % lookzip_limit, path["lookzip"] + ": OK"], [],
         {"Errors": "0", "Limits reached": "2"}),
        # The limits bound zlib's decode as they bound the reader's.
        ("gzip isize0 over the member limit", ["--max-member-bytes", "5000"], [path["isize0"]], 0,
         [path["isize0"] + "/isize0: OK (limit: member larger than 5000 bytes, only its first 5000 bytes scanned)",
          path["isize0"] + ": OK (1 of 1 members scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}),
        # The marker at byte 5 of a member over the limit is in what is scanned.
        ("gzip marker early in a member over the limit", ["--max-member-bytes", "5000"], [path["early5"]], 1,
         [path["early5"] + "/early5: Sample.Marker FOUND (limit: member larger than 5000 bytes, only its first 5000 "
          "bytes scanned)", path["early5"] + ": Sample.Marker FOUND (1 of 1 members scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}),
    ] + [
        # Such a member keeps the name its header stores, every field before
        # it, and a member whose data the reader takes for a zlib header opens.
        ("gzip member over the limit: " + name, ["--max-member-bytes", "5000"], [path[name]], 1,
         [path[name] + "/" + shown + ": Sample.Marker FOUND (limit: member larger than 5000 bytes, only its first "
          "5000 bytes scanned)", path[name] + ": Sample.Marker FOUND (1 of 1 members scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"})
        for name, shown in (("fields", "named.txt"), ("lookover", "lookover"))
    ]


def stream_cases(put):
    """Rows of members whose stated size is wrong or whose stream is cut,
    made with python's zlib, bz2 and zipfile: a compressed movie is scanned
    as far as its stream decodes, whatever its length field says, and the
    bytes a cut or damaged stream decodes before its fault (as zlib and
    libbz2 give them) are scanned, the line saying the member is damaged."""
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    lines = b"".join(b"line %05d of the movie's binary data\n" % i for i in range(160))
    payload = lines[:3000] + MARKER + b"\n" + lines[3000:]
    movie = sample.movie_bytes(payload)
    body = zlib.decompress(movie[8:])
    whole = 8 + len(body)
    expect("movie: zlib decodes the marker past byte 108", body.find(MARKER) > 108)

    def movie_stating(length, stream=movie[8:]):
        return movie[:4] + struct.pack("<I", length) + stream

    # The zlib stream cut a little after the marker: what zlib gives of it.
    cut = next(n for n in range(10, len(movie)) if MARKER in zlib.decompressobj().decompress(movie[8:n])) + 16
    inflater = zlib.decompressobj()
    movie_head = inflater.decompress(movie[8:cut])
    expect("cut movie: zlib decodes the marker, not the stream's end", MARKER in movie_head and not inflater.eof)
    understated = put("understated.swf", movie_stating(108))
    unstated = put("unstated.swf", movie_stating(0))
    cut_movie = put("cut-movie.swf", movie_stating(whole, movie[8:cut]))

    def member(path, note, name=None):
        """The lines of a one-member file: the member's with its note, the file's."""
        name = name or os.path.basename(path)
        return [path + "/" + name + ": Sample.Marker FOUND (" + note + ")", path + ": Sample.Marker FOUND"]

    def restream(archive, stream):
        """A one-member archive whose member's data is `stream`; its records
        keep the sizes and CRC-32 of the whole data."""
        archive = bytes(archive)
        start = 30 + sum(struct.unpack_from("<HH", archive, 26))
        size = struct.unpack_from("<I", archive, 18)[0]
        head = bytearray(archive[:start])
        struct.pack_into("<I", head, 18, len(stream))
        tail = bytearray(archive[start + size:])
        struct.pack_into("<I", tail, 20, len(stream))
        struct.pack_into("<I", tail, tail.index(b"PK\x05\x06") + 16, len(head) + len(stream))
        return bytes(head + stream + tail)

    # Deflate: cut after the marker, or a block of type 3 after it (a sync
    # flush ends the bytes before it); bzip2: the marker late in the first of
    # three blocks, the stream cut in the second.
    words = random.Random(31)
    text = b"".join(words.choice([b"alpha ", b"beta ", b"gamma ", b"delta ", b"kappa\n"]) for _ in range(50000))
    deflated = text[:12000] + MARKER + text[12000:20000]
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = raw.compress(deflated) + raw.flush()
    cut_at = next(n for n in range(10, len(stream))
                  if MARKER in zlib.decompressobj(-15).decompress(stream[:n])) + 16
    inflater = zlib.decompressobj(-15)
    cut_out = inflater.decompress(stream[:cut_at])
    expect("cut deflate: zlib decodes the marker, not the stream's end", MARKER in cut_out and not inflater.eof)
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = deflated[:14000] + MARKER
    invalid = raw.compress(head) + raw.flush(zlib.Z_SYNC_FLUSH) + b"\x07" + raw.compress(deflated) + raw.flush()
    try:
        zlib.decompress(invalid, -15)
        expect("invalid deflate: zlib refuses it", False)
    except zlib.error:
        pass
    bzipped = bytearray(text[:250000])
    bzipped[99500:99500 + len(MARKER)] = MARKER
    bzipped = bytes(bzipped)
    packed = bz2.compress(bzipped, 1)
    unpacker = bz2.BZ2Decompressor()
    bz2_out = unpacker.decompress(packed[:len(packed) * 6 // 10])
    expect("cut bzip2: libbz2 decodes the marker in the first block, not the stream's end",
           MARKER in bz2_out and len(bz2_out) < 110000 and not unpacker.eof)
    cut_zip = put("cut-deflate.zip", restream(zip_of([("m.txt", deflated)]), stream[:cut_at]))
    invalid_zip = put("invalid-deflate.zip", restream(zip_of([("m.txt", head + deflated)]), invalid))
    cut_bzip2 = put("cut-bzip2.zip", restream(zip_of([("m.txt", bzipped)], zipfile.ZIP_BZIP2),
                                              packed[:len(packed) * 6 // 10]))
    if shutil.which("7zz"):
        for path in (cut_movie, cut_zip, invalid_zip):
            shown = subprocess.run(["7zz", "x", "-so", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            expect(os.path.basename(path) + ": 7zz shows the marker", MARKER in shown)
    else:
        print("skip the 7zz checks of cut streams: 7zz is not installed")
    decoded = "damaged member: %d of %d bytes decoded"
    return [
        ("a compressed movie whose length field understates it", [], [understated, unstated], 1,
         member(understated, "damaged member: its stated length is 108 bytes, it holds %d bytes" % whole) +
         member(unstated, "damaged member: its stated length is 0 bytes, it holds %d bytes" % whole), [],
         {"Errors": "0", "Damaged or unsupported": "2", "Members scanned": "2"}),
        ("a compressed movie whose length field understates it, over the member limit",
         ["--max-member-bytes", "5000"], [unstated], 1,
         [unstated + "/unstated.swf: Sample.Marker FOUND (damaged member: its stated length is 0 bytes, it holds more "
          "than 5000 bytes; limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Limits reached": "1"}),
        ("a compressed movie cut after its marker", [], [cut_movie], 1,
         member(cut_movie, decoded % (8 + len(movie_head), whole)), [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1"}),
        ("ZIP members whose stream is cut or turns invalid after the marker", [], [cut_zip, invalid_zip, cut_bzip2], 1,
         member(cut_zip, decoded % (len(cut_out), len(deflated)), "m.txt") +
         member(invalid_zip, decoded % (len(head), len(head) + len(deflated)), "m.txt") +
         member(cut_bzip2, decoded % (len(bz2_out), len(bzipped)), "m.txt"), [],
         {"Errors": "0", "Damaged or unsupported": "3", "Members scanned": "3"}),
    ]


def understated_cases(put):
    """Rows of ZIP members whose stream holds more than the size their
    records state: the stream's bytes past the stated size are scanned, as
    unzip -p gives them, and the line says what the member holds."""
    data = b"A" * 50000 + MARKER + b"\n"

    def understating(archive, crc=None):
        """The archive with its first member's size stated as 1000 in the
        local header and the central record, and the CRC-32 given."""
        archive = bytearray(archive)
        central = archive.index(b"PK\x01\x02")
        struct.pack_into("<I", archive, 22, 1000)
        struct.pack_into("<I", archive, central + 24, 1000)
        if crc is not None:
            struct.pack_into("<I", archive, 14, crc)
            struct.pack_into("<I", archive, central + 16, crc)
        return bytes(archive)

    # Beside the member that states 1000, one that states its size rightly.
    deflated = put("understated.zip", understating(zip_of([("m.txt", data), ("right.txt", data)])))
    bzipped = put("understated-bzip2.zip", understating(zip_of([("m.txt", data)], zipfile.ZIP_BZIP2)))
    # The CRC-32 of the stated 1000 bytes: the bytes past them still count.
    crc_of_stated = put("understated-crc.zip", understating(zip_of([("m.txt", data)]), zlib.crc32(data[:1000])))
    paths = [deflated, bzipped, crc_of_stated]
    if shutil.which("7zz"):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, "d64.zip")
            subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-sim.txt", made], input=data,
                           stdout=subprocess.DEVNULL, check=True)
            with open(made, "rb") as f:
                paths.append(put("understated-deflate64.zip", understating(f.read())))
    else:
        print("skip the Deflate64 member that understates its size: 7zz is not installed")
    if shutil.which("unzip"):
        for path in paths:
            shown = subprocess.run(["unzip", "-p", path, "m.txt"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL).stdout
            expect(os.path.basename(path) + ": unzip -p gives the whole stream", shown == data)
    holds = "damaged member: its stated length is 1000 bytes, it holds %d bytes" % len(data)
    lines = [path + "/m.txt: Sample.Marker FOUND (" + holds + ")" for path in paths]
    return [
        ("ZIP members whose stream holds more than their stated size", [], paths, 1,
         lines + [deflated + "/right.txt: Sample.Marker FOUND"], [],
         {"Errors": "0", "Damaged or unsupported": str(len(paths)), "Members scanned": str(len(paths) + 1)}),
        ("a ZIP member whose stream holds more than its stated size, over the member limit",
         ["--max-member-bytes", "5000"], [bzipped], 0,
         [bzipped + "/m.txt: OK (damaged member: its stated length is 1000 bytes, it holds more than 5000 bytes; "
          "limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Limits reached": "1"}),
    ]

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
                                 "the first 1 members scanned; 2 of 3 members not scanned)"], [],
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


# Preloaded into the scan, it fails read, pread and pread64 with EIO on the
# files whose path (as /proc/self/fd tells it) starts with $SCAN_FAIL_READS,
# as a failing disk would: every read, or with $SCAN_FAIL_FROM and
# $SCAN_FAIL_TO those that touch the bytes from the one to the other. With
# $SCAN_SHRINK_TO no read fails: the first that reaches past that offset
# cuts the file there before it reads, as a writer cutting the file would;
# with $SCAN_GROW_TO the first read makes the file that long (with zeros)
# before it reads, as a writer appending would.
READ_FAILURE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long long offset_from(const char* name, long long otherwise) {
    const char* text = getenv(name);
    return text && *text ? strtoll(text, NULL, 10) : otherwise;
}

static int failing(int fd, long long offset, size_t count) {
    const char* prefix = getenv("SCAN_FAIL_READS");
    char link[64], target[4096];
    if (!prefix || !*prefix) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    if (strncmp(target, prefix, strlen(prefix)) != 0) return 0;
    const long long end = offset + (long long)count;
    const long long grow = offset_from("SCAN_GROW_TO", -1);
    struct stat info;
    if (grow >= 0) {
        if (fstat(fd, &info) == 0 && info.st_size < grow && truncate(target, grow) != 0) perror("truncate");
        return 0;
    }
    const long long cut = offset_from("SCAN_SHRINK_TO", -1);
    if (cut >= 0) {
        if (end > cut && truncate(target, cut) != 0) perror("truncate");
        return 0;
    }
    const long long from = offset_from("SCAN_FAIL_FROM", -1);
    return from < 0 || (offset < offset_from("SCAN_FAIL_TO", LLONG_MAX) && end > from);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (failing(fd, lseek64(fd, 0, SEEK_CUR), count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (failing(fd, offset, count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (failing(fd, offset, count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    return real(fd, buffer, count, offset);
}
"""


# Preloaded into a scan with --repair, it gives the repair folder the ways of
# a file system without RENAME_NOREPLACE and without hard links
# ($SCAN_LINKS=none: renameat2 fails with EINVAL, link with EPERM), or of one
# where the repair's temporary files cannot be removed ($SCAN_LINKS=stuck:
# renameat2 fails with EINVAL, unlink of such a file with EPERM). On the
# first, the rename of a temporary file can fail with EIO as well
# ($SCAN_LINKS=refused), after another process has put a file of its own
# in place of the reserved name ($SCAN_LINKS=replaced).
LINK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int mode(const char* name) {
    const char* set = getenv("SCAN_LINKS");
    return set && strcmp(set, name) == 0;
}

static int linkless(void) { return mode("none") || mode("refused") || mode("replaced"); }

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (linkless() || mode("stuck")) { errno = EINVAL; return -1; }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (linkless()) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if ((mode("refused") || mode("replaced")) && strstr(from, "/.scancore-repair-")) {
        if (mode("replaced")) {
            FILE* other;
            unlink(to);
            other = fopen(to, "wx");
            if (other) { fputs("another process's file\n", other); fclose(other); }
        }
        errno = EIO;
        return -1;
    }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int unlink(const char* name) {
    static int (*real)(const char*);
    if (mode("stuck") && strstr(name, "/.scancore-repair-")) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    return real(name);
}
"""


# Preloaded into a scan, it makes zlib's inflateInit2_ fail as it does
# without memory.
NO_INFLATE_SHIM = r"""
int inflateInit2_(void* stream, int windowBits, const char* version, int size) {
    (void)stream; (void)windowBits; (void)version; (void)size;
    return -4; /* Z_MEM_ERROR */
}
"""


# Preloaded into a scan, it gives the unlinked temporary files that members
# are written into $SCAN_TEMPORARY_ROOM bytes between them, as a small disk
# would: a write past that fails with ENOSPC.
TEMPORARY_ROOM_SHIM = r"""
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define FILES 4096
static long long held[FILES];

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    const char* room = getenv("SCAN_TEMPORARY_ROOM");
    struct stat info;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (room && *room && fd >= 0 && fd < FILES && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_nlink == 0) {
        const long long end = (long long)lseek(fd, 0, SEEK_CUR) + (long long)count;
        long long total = end > held[fd] ? end - held[fd] : 0;
        for (int i = 0; i < FILES; ++i) total += held[i];
        if (total > strtoll(room, NULL, 10)) { errno = ENOSPC; return -1; }
        if (end > held[fd]) held[fd] = end;
    }
    return real(fd, buffer, count);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < FILES) held[fd] = 0;
    return real(fd);
}
"""


def gzip_shim_cases(host, work, put, carried, clean_text):
    """Rows of gzip files scanned with a preloaded shim: zlib unable to start
    leaves the reader's bytes, held to the member limit; the two copies of a
    member whose reader bytes differ are not held at once."""
    cases = []
    no_inflate = build_read_failure_shim(host, work, "no_inflate", NO_INFLATE_SHIM)
    if no_inflate:
        zeros = put("zeros.gz", gzip.compress(bytes(100000), mtime=0))
        cases.append(({"LD_PRELOAD": no_inflate},
                      ("gzip read by the reader alone, over the member limit", ["--max-member-bytes", "5000"],
                       [zeros], 0, [], [zeros + "/zeros: OK"], {"Errors": "0", "Limits reached": "1"})))
    room = build_read_failure_shim(host, work, "temporary_room", TEMPORARY_ROOM_SHIM)
    if room:
        # zlib stops at the second member's header; the reader reads on:
        # each copy is over the size held in memory, the two over the room.
        first = clean_text * 700
        pair = put("refused-second.gz", gzip_tool(first) + gzip_member(carried, header_crc_wrong=True))
        cases.append(({"LD_PRELOAD": room, "SCAN_TEMPORARY_ROOM": str(4 << 20)},
                      ("gzip copies held one at a time", [], [pair], 1,
                       [pair + "/refused-second: OK (damaged gzip member: zlib refused its header (header crc "
                        "mismatch); scanned through zlib: the gzip reader gave %d other bytes, scanned apart)"
                        % (len(first) + len(carried)),
                        pair + "/refused-second (gzip reader): Sample.Marker FOUND", pair + ": Sample.Marker FOUND"],
                       [], {"Errors": "0", "Members scanned": "1"})))
    if not (no_inflate and room):
        print("skip gzip rows with a preloaded shim: no C compiler builds it")
    return cases


# Preloaded into a scan, it counts the bytes that read, pread and pread64
# give from the file $SCAN_COUNT_READS names, and at the scan's exit writes
# them and the process's peak memory (VmHWM, in kB) into $SCAN_COST_FILE.
READ_COST_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long long counted;

static ssize_t count(int fd, ssize_t got) {
    const char* path = getenv("SCAN_COUNT_READS");
    char link[64], target[4096];
    if (got <= 0 || !path) return got;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (strcmp(target, path) == 0) counted += got;
    }
    return got;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return count(fd, real(fd, buffer, size));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return count(fd, real(fd, buffer, size, offset));
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    return count(fd, real(fd, buffer, size, offset));
}

__attribute__((destructor)) static void report(void) {
    const char* name = getenv("SCAN_COST_FILE");
    char line[256];
    long peak = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (status) {
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmHWM: %ld", &peak) == 1) break;
        fclose(status);
    }
    FILE* out = name ? fopen(name, "w") : NULL;
    if (out) {
        fprintf(out, "%lld %ld\n", counted, peak);
        fclose(out);
    }
}
"""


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
    shutil.rmtree(d)


def build_read_failure_shim(host, work, name="read_failure", text=READ_FAILURE_SHIM):
    """The shim (by default the read failures') built for the host's word
    size (a 32-bit host runs under user-mode emulation, and the emulated
    program's loader preloads it); None when no C compiler builds it."""
    with open(host, "rb") as f:
        bits32 = f.read(5)[4:5] == b"\x01"
    source = os.path.join(work, name + ".c")
    shim = os.path.join(work, name + ".so")
    with open(source, "w") as f:
        f.write(text)
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    built = subprocess.run([compiler] + (["-m32"] if bits32 else []) +
                           ["-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if built.returncode != 0:
        sys.stderr.write(built.stderr.decode("utf-8", "replace"))
        return None
    os.chmod(work, 0o755)
    os.chmod(shim, 0o755)
    return shim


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

    def put(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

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
          method + ": OK (1 of 1 members not scanned)"], [],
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
          sample + ": OK (limit: only the first 1 members scanned; 1 of 2 members not scanned)"], [],
         {"Limits reached": "1", "Members scanned": "1", "Members skipped": "1"}),
        ("as many members as the limit", ["--max-members", "2"], [sample], 1,
         [sample + "/inner.zip.gz: Sample.Marker FOUND", sample + ": Sample.Marker FOUND"], [],
         {"Limits reached": "0"}),
        # A member over the member limit: its first bytes are scanned, and
        # they count toward the file's.
        ("bytes per member", ["--max-member-bytes", "40"], [movie], 0,
         [movie + "/movie.swf: OK (limit: member larger than 40 bytes, only its first 40 bytes scanned)",
          movie + ": OK (1 of 1 members scanned only in part)"], [],
         {"Limits reached": "1", "Members scanned": "1", "Members skipped": "0",
          "Data scanned": "0.00 MiB (%d bytes)" % (os.path.getsize(movie) + 40)}),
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
          "scanned)", past64 + ": OK (1 of 1 members scanned only in part)"], [], {"Limits reached": "1"}),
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
                       encrypted + ": OK (1 of 1 members not scanned)"], [],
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
             [rar + "/TEST.TXT: OK (limit: *", rar + ": OK (1 of 1 members scanned only in part; the rest of the archive was not walked)"], [],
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
                     big_gzip + ": ERROR (1 of 1 members not scanned; an error in 1 member)"], [],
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
                                    [stated + "/stated-larger.swf: Sample.Marker FOUND (damaged member: %d of %d "
                                     "bytes decoded)" % (8 + len(movie), 16 << 20),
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
               big_clean_zip + ": ERROR (1 of 1 members not scanned; an error in 1 member)"], [],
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
        unread_container = ": ERROR (cannot read: Input/output error; 1 of 1 members not scanned; an error in 1 member)"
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


# Folders mounted by the check, unmounted when it ends.
MOUNTS = []


def small_tmpfs(work, name="small-tmp", size="8m"):
    """A tmpfs of SIZE (8 MiB) mounted as WORK/NAME; None where one cannot be
    mounted."""
    point = os.path.join(work, name)
    os.mkdir(point)
    if os.geteuid() != 0 or not shutil.which("mount"):
        return None
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % size, "tmpfs", point],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None
    MOUNTS.append(point)
    return point


def check_figures(name, totals):
    """The summary's figures agree: MiB from the bytes, files/s and MiB/s from
    the files, the bytes and the time."""
    data = re.match(r"([0-9.]+) MiB \(([0-9]+) bytes\)$", totals.get("Data scanned", ""))
    time = re.match(r"([0-9.]+) s \(([0-9.]+) files/s, ([0-9.]+) MiB/s\)$", totals.get("Time", ""))
    expect(name + ": the data and time lines", data and time, repr(totals))
    if not (data and time):
        return
    mib = int(data.group(2)) / 1048576.0
    expect(name + ": data in MiB", abs(float(data.group(1)) - mib) <= 0.006, repr(totals))
    seconds = float(time.group(1))
    if seconds >= 0.05:  # the printed time is rounded to the millisecond
        files = int(totals["Files scanned"])
        rate = files / seconds
        expect(name + ": files/s counts files", abs(float(time.group(2)) - rate) <= 0.05 + rate * 0.02, repr(totals))
        expect(name + ": MiB/s", abs(float(time.group(3)) - mib / seconds) <= 0.006 + mib / seconds * 0.02,
               repr(totals))


def loop_set(work):
    """The sample set with a third program that loops for ever on a file
    that starts with SCANCORE-LOOP, until the machine's step budget stops
    it; made once in WORK/set-loop."""
    looping = os.path.join(work, "set-loop")
    if not os.path.isdir(looping):
        sys.path.insert(0, SAMPLES)
        import scan_sample as sample
        forever = sample.instruction(241, struct.pack("<h", -3))  # jumps to itself while RunResult is 2
        test = sample.instruction(165, sample.masked(b"SCANCORE-LOOP")) + sample.jump_over(242, forever)
        sample.write_set(looping, sample.DRIVERS + [(b"Sample.Loop", test, 0x5A03, None)])
    return looping


def check_step_budget(host, library, folder, work):
    """A program stopped by its step budget is a limit, not damage, and what
    the other programs found stands."""
    path = os.path.join(work, "loop.txt")
    with open(path, "wb") as f:
        f.write(b"SCANCORE-LOOP then the marker " + MARKER + b"\n")
    status, got, errors = scan(host, library, [loop_set(work), path], folder)
    expect("step budget: status 1", status == 1, errors)
    expect("step budget: a limit on the line",
           path + ": Sample.Marker FOUND (limit: a signature program reached its step budget)" in got, repr(got))
    totals = summary(got)
    expect("step budget: counted as a limit", totals.get("Limits reached") == "1" and
           totals.get("Damaged or unsupported") == "0" and totals.get("Errors") == "0", repr(totals))


def visible_lines(text):
    """The lines a terminal shows for `text`: a carriage return goes back to
    the line's start, ESC [ K clears to its end."""
    lines = []
    for raw in text.split("\n"):
        line, column, at = [], 0, 0
        while at < len(raw):
            if raw.startswith("\x1b[K", at):
                del line[column:]
                at += 3
                continue
            char = raw[at]
            at += 1
            if char == "\r":
                column = 0
            elif column < len(line):
                line[column] = char
                column += 1
            else:
                line.append(char)
                column += 1
        lines.append("".join(line))
    return lines


def check_terminal(host, library, folder, work):
    """With both streams on a terminal, the progress text is cleared before
    each result line: every line the terminal shows is a result or summary
    line whole. Files the looping program holds for its step budget make
    the scan last long enough for the progress to show."""
    paths = []
    for n in range(3):
        paths.append(os.path.join(work, "tty-%d.txt" % n))
        with open(paths[-1], "wb") as f:
            f.write(b"SCANCORE-LOOP file %d\n" % n)
    master, slave = pty.openpty()
    started = time.time()
    run = subprocess.Popen([host, library, "scan", loop_set(work)] + paths, cwd=folder, stdin=subprocess.DEVNULL,
                           stdout=slave, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    status = run.wait()
    seconds = time.time() - started
    text = b"".join(chunks).decode("utf-8", "replace")
    expect("terminal: status 0", status == 0, text)
    if "MiB/s" not in text:
        print("skip terminal progress: the scan took %.1f s, too short for the progress to show" % seconds)
        return
    shown = visible_lines(text)
    for path in paths:
        line = path + ": OK (limit: a signature program reached its step budget)"
        expect("terminal: " + line, line in shown, repr(shown))
    expect("terminal: no result line after progress text",
           not any(re.search(r"members, [0-9.]+ MiB/s.", line) for line in shown), repr(shown))


# Preloaded into a command, it acts on writes to a file whose path holds
# SCAN_WRITE_PATH (SCAN_WRITE_MODE "fail" or "stall"): the first one writes
# half its bytes, then "fail" fails the rest with ENOSPC and "stall" waits
# for a signal.
WRITE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    static int seen;
    const char* want = getenv("SCAN_WRITE_PATH");
    const char* mode = getenv("SCAN_WRITE_MODE");
    char link[64], path[4096];
    ssize_t n;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = want && mode ? readlink(link, path, sizeof path - 1) : -1;
    if (n <= 0) return real(fd, buffer, count);
    path[n] = 0;
    if (!strstr(path, want)) return real(fd, buffer, count);
    if (!seen++) {
        n = real(fd, buffer, count > 1 ? count / 2 : count);
        if (strcmp(mode, "stall") != 0) return n;
    }
    if (strcmp(mode, "fail") == 0) { errno = ENOSPC; return -1; }
    for (;;) pause();
}
"""


def wait_for(condition, seconds):
    """Polls until `condition()` holds or `seconds` pass: its last value."""
    end = time.time() + seconds
    while not condition() and time.time() < end:
        time.sleep(0.02)
    return condition()


def default_interrupts():
    """A child of a shell that ignores SIGINT would ignore it too; SIGQUIT
    dumps no core."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def writing_to_stdout(pid):
    """Whether the process waits in a write(2) to its standard output, or in
    a ppoll(2) for one descriptor, as the scan waits for its output."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            called = f.read().split()
    except OSError:
        return False
    return called[:2] == ["1", "0x1"] or (called[:1] == ["271"] and called[2:3] == ["0x1"])


# Preloaded into a command, it steers the calls around the files it makes,
# as SCAN_CALLS says: "signal-temporary" sends the signal $SCAN_SIGNAL right
# after mkostemp makes a .scancore-repair- file; "signal-reserved" refuses
# renameat2 and link, as a file system that has neither, and sends it right
# after an O_EXCL open of another name reserves that name;
# "fail-folder-sync" fails the fsync of a folder with EIO.
CALLS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int wanted(const char* mode) {
    const char* calls = getenv("SCAN_CALLS");
    return calls && strcmp(calls, mode) == 0;
}

static void send_signal(void) { kill(getpid(), atoi(getenv("SCAN_SIGNAL"))); }

#define MKOSTEMP(name)                                                                  \
    int name(char* path, int flags) {                                                   \
        static int (*real)(char*, int);                                                 \
        int fd;                                                                         \
        if (!real) real = (int (*)(char*, int))dlsym(RTLD_NEXT, #name);                 \
        fd = real(path, flags);                                                         \
        if (fd >= 0 && strstr(path, "/.scancore-repair-") && wanted("signal-temporary")) \
            send_signal();                                                              \
        return fd;                                                                      \
    }
MKOSTEMP(mkostemp)
MKOSTEMP(mkostemp64)

#define OPEN(name)                                                                                    \
    int name(const char* path, int flags, ...) {                                                      \
        static int (*real)(const char*, int, ...);                                                    \
        va_list list;                                                                                 \
        mode_t mode = 0;                                                                              \
        int fd;                                                                                       \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                    \
        va_start(list, flags);                                                                        \
        if (flags & O_CREAT) mode = va_arg(list, mode_t);                                             \
        va_end(list);                                                                                 \
        fd = real(path, flags, mode);                                                                 \
        if (fd >= 0 && (flags & O_EXCL) && !strstr(path, "/.scancore-repair-") && wanted("signal-reserved")) \
            send_signal();                                                                            \
        return fd;                                                                                    \
    }
OPEN(open)
OPEN(open64)

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (wanted("signal-reserved")) { errno = EINVAL; return -1; }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (wanted("signal-reserved")) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int fsync(int fd) {
    static int (*real)(int);
    struct stat64 info;
    if (wanted("fail-folder-sync") && fstat64(fd, &info) == 0 && S_ISDIR(info.st_mode)) { errno = EIO; return -1; }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
"""


def check_interrupts(host, library, folder, work):
    """A scan stopped by SIGTERM or SIGINT once its first line is out (to a
    file, to a pipe) keeps that line whole, writes nothing after it and ends
    as killed by the signal; a scan with --repair stopped while it writes a
    copy leaves nothing in DIR."""
    d = os.path.join(work, "interrupts")
    os.mkdir(d)
    marked = os.path.join(d, "a.txt")
    with open(marked, "wb") as f:
        f.write(b"text with " + MARKER + b" in it\n")
    sparse = os.path.join(d, "big.bin")
    with open(sparse, "wb") as f:
        f.truncate(64 << 30)
    line = (marked + ": Sample.Marker FOUND\n").encode()
    command = [host, library, "scan", "--max-file-bytes", "128G", "set", marked, sparse]
    for number, to_pipe in ((signal.SIGTERM, False), (signal.SIGINT, True)):
        name = "interrupted scan (%s, %s)" % (signal.Signals(number).name, "pipe" if to_pipe else "file")
        out_path = os.path.join(d, "out-%d.log" % number)
        with open(out_path, "wb") as out:
            run = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE if to_pipe else out,
                                   stderr=subprocess.DEVNULL, preexec_fn=default_interrupts)
        if to_pipe:
            os.set_blocking(run.stdout.fileno(), False)
            got = b""

            def first_line():
                nonlocal got
                got += run.stdout.read() or b""
                return b"\n" in got
        else:
            def first_line():
                with open(out_path, "rb") as f:
                    return b"\n" in f.read()
        seen = wait_for(first_line, 120)
        run.send_signal(number)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()
        if to_pipe:
            os.set_blocking(run.stdout.fileno(), True)
            got += run.stdout.read()
            run.stdout.close()
        else:
            with open(out_path, "rb") as f:
                got = f.read()
        expect(name + ": the first line came", seen, repr(got))
        expect(name + ": the FOUND line whole and nothing after it", got == line, repr(got))
        expect(name + ": killed by the signal", run.returncode == -number, str(run.returncode))
    # The lines of 20,000 empty members go out together, before the sparse
    # file is read: a signal among them leaves whole lines, one once the
    # archive's line is out leaves every line.
    empties = os.path.join(d, "empties.zip")
    with zipfile.ZipFile(empties, "w") as archive:
        for i in range(20000):
            archive.writestr("e%05d" % i, b"")
    lines = "".join("%s/e%05d: OK (empty)\n" % (empties, i) for i in range(20000)) + empties + ": OK\n"
    for after in (b"\n", lines.encode()):
        name = "interrupted scan of empty members (%s)" % ("among them" if len(after) == 1 else "after them")
        run = subprocess.Popen([host, library, "scan", "--max-file-bytes", "128G", "set", empties, sparse], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=default_interrupts)
        os.set_blocking(run.stdout.fileno(), False)
        got = b""

        def seen():
            nonlocal got
            got += run.stdout.read() or b""
            return after in got
        came = wait_for(seen, 120)
        run.send_signal(signal.SIGTERM)
        # What it still writes is read as it ends: a full pipe would hold it.
        os.set_blocking(run.stdout.fileno(), True)
        got += run.communicate(timeout=60)[0]
        expect(name + ": lines came", came, repr(got[-200:]))
        whole = got == lines.encode() if len(after) > 1 else got.endswith(b"\n") and lines.encode().startswith(got)
        expect(name + ": whole lines in order, nothing after them", whole, repr(got[-200:]))
        expect(name + ": killed by the signal", run.returncode == -signal.SIGTERM, str(run.returncode))
    # Output that takes nothing more (a pipe nobody reads): each signal ends
    # the scan at once; what the pipe took is whole lines in order, each once,
    # and a second signal right after the first changes nothing.
    if not os.path.exists("/proc/self/syscall"):
        print("skip signals while the output is blocked: /proc/PID/syscall is not there")
    for numbers in ((signal.SIGHUP,), (signal.SIGINT,), (signal.SIGQUIT,), (signal.SIGTERM,),
                    (signal.SIGTERM, signal.SIGINT)):
        if not os.path.exists("/proc/self/syscall"):
            break
        name = "scan stopped by %s, its output blocked" % " and ".join(signal.Signals(n).name for n in numbers)
        run = subprocess.Popen([host, library, "scan", "--max-file-bytes", "128G", "set", empties, sparse], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=default_interrupts)
        blocked = wait_for(lambda: writing_to_stdout(run.pid), 120)
        for number in numbers:
            run.send_signal(number)
        try:
            run.wait(timeout=5)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
            run.kill()
            run.wait()
        got = run.stdout.read()
        run.stdout.close()
        expect(name + ": it waited on the output", blocked)
        expect(name + ": ended within 5 s, killed by the signal",
               ended and run.returncode in [-n for n in numbers], "%s %d" % (ended, run.returncode))
        expect(name + ": whole lines in order, each once", got.endswith(b"\n") and lines.encode().startswith(got),
               repr(got[-200:]))
    os.remove(sparse)

    shim = build_read_failure_shim(host, work, "write_failure", WRITE_SHIM)
    if not shim:
        print("skip an interrupted scan --repair: no C compiler builds the preloaded shim")
        return
    # SIGTERM, SIGHUP and SIGQUIT while a copy is being written.
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        name = "scan --repair stopped by %s" % signal.Signals(number).name
        repairs = os.path.join(d, "repaired-%d" % number)
        os.mkdir(repairs)
        run = subprocess.Popen([host, library, "scan", "--repair", repairs, "set", "sample/infected.txt"], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_interrupts,
                               env=dict(os.environ, LD_PRELOAD=shim, SCAN_WRITE_PATH="/.scancore-repair-",
                                        SCAN_WRITE_MODE="stall"))
        writing = wait_for(lambda: os.listdir(repairs) != [], 120)
        run.send_signal(number)
        run.wait(timeout=60)
        expect(name + ": it was writing", writing)
        expect(name + ": nothing left in DIR", os.listdir(repairs) == [], repr(os.listdir(repairs)))
        expect(name + ": killed by the signal", run.returncode == -number, str(run.returncode))
    # A signal right after the temporary file is made, or right after a
    # name is reserved for the copy (where the file system can neither
    # rename without replacing nor link): nothing but whole copies is left.
    calls = build_read_failure_shim(host, work, "calls", CALLS_SHIM)
    for moment in ("temporary", "reserved"):
        name = "scan --repair stopped right after its %s file is made" % moment
        repairs = os.path.join(d, "repaired-" + moment)
        os.mkdir(repairs)
        run = subprocess.run([host, library, "scan", "--repair", repairs, "set", "sample/infected.txt"], cwd=folder,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_interrupts,
                             timeout=120, env=dict(os.environ, LD_PRELOAD=calls, SCAN_CALLS="signal-" + moment,
                                                   SCAN_SIGNAL=str(int(signal.SIGTERM))))
        left = {n: os.path.getsize(os.path.join(repairs, n)) for n in os.listdir(repairs)}
        expect(name + ": killed by the signal", run.returncode == -signal.SIGTERM, str(run.returncode))
        expect(name + ": no temporary, no empty reserved file",
               all(size > 0 and not n.startswith(".") for n, size in left.items()), repr(left))


def check_dead_output(host, library, folder, work):
    """Output that fails (a full device; a pipe whose reader has gone, with
    SIGPIPE ignored) ends the scan at the first line it cannot take: status
    2, told, and the file named next is not scanned (no repaired copy of it
    appears)."""
    d = os.path.join(work, "dead-output")
    os.mkdir(d)
    paths = [os.path.join(d, name) for name in ("a.txt", "b.txt")]
    for path in paths:
        with open(path, "wb") as f:
            f.write(b"text with " + MARKER + b" in it\n")
    reader, writer = os.pipe()
    os.close(reader)
    full = open("/dev/full", "wb")
    try:
        for what, output, error in (("a full device", full, errno.ENOSPC),
                                    ("a pipe whose reader has gone", writer, errno.EPIPE)):
            repairs = os.path.join(d, "repaired-%d" % error)
            os.mkdir(repairs)
            run = subprocess.run([host, library, "scan", "--repair", repairs, "set"] + paths, cwd=folder,
                                 stdout=output, stderr=subprocess.PIPE, timeout=120,
                                 preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            errors = run.stderr.decode("utf-8", "replace")
            expect("scan whose output is %s: status 2, told" % what,
                   run.returncode == 2 and errors == "the scan's output could not be written: %s\n" % os.strerror(error),
                   "%d %r" % (run.returncode, errors))
            expect("scan whose output is %s: nothing scanned after the line it could not take" % what,
                   os.listdir(repairs) == ["a.txt"], repr(os.listdir(repairs)))
    finally:
        full.close()
        os.close(writer)


def check_repair_command(host, library, work):
    """The repair command writes OUT whole or not at all: a write that fails
    or a signal leaves no OUT (an OUT that was there as it was) and no
    temporary file; a failure is exit status 2 with OUT and the reason."""
    shim = build_read_failure_shim(host, work, "write_failure", WRITE_SHIM)
    if not shim:
        print("skip the repair command's failed writes: no C compiler builds the preloaded shim")
        return
    d = os.path.join(work, "repair-command")
    os.mkdir(d)
    kept = random.Random(97).randbytes(300000).replace(b"SCANCORE", b"scancore")
    infected = os.path.join(d, "infected.bin")
    with open(infected, "wb") as f:
        f.write(kept + b"SCANCORE-TAIL appended after the host\n" + bytes(1000))
    program = os.path.join(SAMPLES, "tail_program.bin")
    old = b"an OUT that was there\n"
    # (what, OUT there before, write mode, signal, OUT, status, message)
    cases = [
        ("a whole copy over an OUT that was there", True, None, None, "out.bin", 0, None),
        ("writes that fail from the second on", False, "fail", None, "out.bin", 2, "No space left on device"),
        ("writes that fail over an OUT that was there", True, "fail", None, "out.bin", 2, "No space left on device"),
        ("SIGINT while writing", False, "stall", signal.SIGINT, "out.bin", -signal.SIGINT, None),
        ("SIGTERM while writing over an OUT that was there", True, "stall", signal.SIGTERM, "out.bin",
         -signal.SIGTERM, None),
        ("SIGHUP while writing", False, "stall", signal.SIGHUP, "out.bin", -signal.SIGHUP, None),
        ("SIGQUIT while writing over an OUT that was there", True, "stall", signal.SIGQUIT, "out.bin",
         -signal.SIGQUIT, None),
        ("a device that is full", False, None, None, "/dev/full", 2, "No space left on device"),
    ]
    for n, (what, there, mode, number, out, status, message) in enumerate(cases):
        folder = os.path.join(d, "case-%d" % n)
        os.mkdir(folder)
        out = os.path.join(folder, out)
        if there:
            with open(out, "wb") as f:
                f.write(old)
        env = dict(os.environ)
        if mode:
            env.update(LD_PRELOAD=shim, SCAN_WRITE_PATH=folder + "/", SCAN_WRITE_MODE=mode)
        run = subprocess.Popen([host, library, "repair", infected, program, out], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, preexec_fn=default_interrupts)
        if number:
            writing = wait_for(lambda: any(n.startswith(".scancore-repair-") for n in os.listdir(folder)), 120)
            expect("repair, %s: it was writing" % what, writing)
            run.send_signal(number)
        try:
            errors = run.communicate(timeout=120)[1].decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            run.kill()
            errors = run.communicate()[1].decode("utf-8", "replace")
        expect("repair, %s: status %d" % (what, status), run.returncode == status, "%d %s" % (run.returncode, errors))
        if message:
            expect("repair, %s: OUT and the reason told" % what, "cannot write %s: %s\n" % (out, message) in errors,
                   errors)
        if out.startswith("/dev/"):
            continue
        left = sorted(os.listdir(folder))
        expect("repair, %s: no temporary file" % what, left == (["out.bin"] if there or status == 0 else []),
               repr(left))
        if os.path.exists(out):
            with open(out, "rb") as f:
                expect("repair, %s: OUT whole" % what, f.read() == (kept if status == 0 else old))
    check_repair_out(host, library, work, d, infected, program, kept, old)


def check_repair_out(host, library, work, d, infected, program, kept, old):
    """What OUT is: a symbolic link to no file is refused; an OUT that is
    replaced keeps its owner, group and mode, and its folder is synced; one
    whose folder takes no new file or that a rename cannot replace (a mount
    point) is written in place, told; a signal right after the temporary
    file is made leaves none; and output that fails after OUT is replaced
    says that it was."""
    def repair(out, user=None, env=None, stdout=subprocess.PIPE):
        command = [host, library, "repair", infected, program, out]
        if user:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
        run = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, timeout=120, preexec_fn=default_interrupts,
                             env=dict(os.environ, **env) if env else None)
        return run.returncode, run.stderr.decode("utf-8", "replace")

    def content(path):
        with open(path, "rb") as f:
            return f.read()

    def place(name):
        folder = os.path.join(d, name)
        os.mkdir(folder)
        return folder
    # A link that names no file, and a loop: refused, the links as they were.
    links = place("links")
    dangling, loop = os.path.join(links, "dangling"), os.path.join(links, "loop")
    os.symlink(os.path.join(links, "nothing"), dangling)
    os.symlink(loop, loop)
    for what, out, reason in (("a symbolic link to no file", dangling, "a symbolic link to a file that does not exist"),
                              ("a symbolic link loop", loop, os.strerror(errno.ELOOP))):
        status, errors = repair(out)
        expect("repair to %s: status 2, told" % what,
               status == 2 and errors == "cannot write %s: %s\n" % (out, reason), "%d %r" % (status, errors))
        expect("repair to %s: nothing replaced or made" % what,
               sorted(os.listdir(links)) == ["dangling", "loop"] and os.path.islink(out), repr(os.listdir(links)))
    # Output that fails once OUT is replaced: the message says it was.
    full = place("report-lost")
    out = os.path.join(full, "out.bin")
    with open("/dev/full", "wb") as dev_full:
        status, errors = repair(out, stdout=dev_full)
    expect("repair with its report lost: status 2, told that OUT holds the copy",
           status == 2 and errors == "the repair's output could not be written: %s; %s holds the repaired copy\n"
           % (os.strerror(errno.ENOSPC), out), "%d %r" % (status, errors))
    expect("repair with its report lost: OUT holds the copy", content(out) == kept)
    calls = build_read_failure_shim(host, work, "calls", CALLS_SHIM)
    if calls:
        # A signal right after the temporary file is made.
        stopped = place("stopped-at-once")
        status, errors = repair(os.path.join(stopped, "out.bin"),
                                env={"LD_PRELOAD": calls, "SCAN_CALLS": "signal-temporary",
                                     "SCAN_SIGNAL": str(int(signal.SIGINT))})
        expect("repair stopped right after its temporary file is made: killed, nothing left",
               status == -signal.SIGINT and os.listdir(stopped) == [], "%d %r" % (status, os.listdir(stopped)))
        # The folder's sync that fails is told: OUT was replaced.
        unsynced = place("unsynced")
        out = os.path.join(unsynced, "out.bin")
        status, errors = repair(out, env={"LD_PRELOAD": calls, "SCAN_CALLS": "fail-folder-sync"})
        expect("repair whose folder cannot be synced: status 2, told",
               status == 2 and "%s was replaced, but its folder %s could not be synced: %s\n"
               % (out, unsynced, os.strerror(errno.EIO)) in errors, "%d %r" % (status, errors))
    if os.geteuid() != 0:
        print("skip repair's owners, in-place writes and mount points: not root")
        return
    # An OUT of another user's, 0600: replaced as root, it stays theirs.
    owned = place("owned")
    out = os.path.join(owned, "out.bin")
    with open(out, "wb") as f:
        f.write(old)
    os.chown(out, NOBODY, NOBODY)
    os.chmod(out, 0o600)
    status, errors = repair(out)
    info = os.stat(out)
    expect("repair over another user's OUT: status 0, the copy", status == 0 and content(out) == kept, errors)
    expect("repair over another user's OUT: its owner, group and mode kept",
           (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (NOBODY, NOBODY, 0o600),
           "%d:%d %o" % (info.st_uid, info.st_gid, info.st_mode))
    # A mount point: the rename cannot replace it, so it is written in place.
    bound = place("bound")
    source, out = os.path.join(bound, "source.bin"), os.path.join(bound, "out.bin")
    for path in (source, out):
        with open(path, "wb") as f:
            f.write(old)
    if subprocess.run(["mount", "--bind", source, out], stderr=subprocess.DEVNULL).returncode == 0:
        try:
            status, errors = repair(out)
        finally:
            subprocess.run(["umount", out])
        expect("repair over a mount point: written in place, told",
               status == 0 and errors == "%s was written in place: it cannot be replaced (%s)\n"
               % (out, os.strerror(errno.EBUSY)), "%d %r" % (status, errors))
        expect("repair over a mount point: the mounted file holds the copy", content(source) == kept)
        expect("repair over a mount point: nothing left beside it", sorted(os.listdir(bound)) == ["out.bin", "source.bin"],
               repr(os.listdir(bound)))
    else:
        print("skip repair over a mount point: mount --bind failed")
    # As a user who owns OUT in a folder they cannot write: in place.
    readable = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "test",
                               "-r", infected, "-a", "-r", program, "-a", "-r", library, "-a", "-x", host])
    if not shutil.which("setpriv") or readable.returncode != 0:
        print("skip repair in a folder its user cannot write: the programs cannot run as nobody")
        return
    os.chmod(d, 0o755)
    locked = place("not-writable")
    out = os.path.join(locked, "out.bin")
    with open(out, "wb") as f:
        f.write(old)
    os.chown(out, NOBODY, NOBODY)
    status, errors = repair(out, user=NOBODY)
    expect("repair in a folder its user cannot write: written in place, told",
           status == 0 and errors == "%s was written in place: its folder takes no new file (%s)\n"
           % (out, os.strerror(errno.EACCES)), "%d %r" % (status, errors))
    expect("repair in a folder its user cannot write: OUT holds the copy", content(out) == kept)


def check_sets(host, library, folder, work):
    """A set that does not load stops the scan (status 2) with the file and
    the reason; nothing is scanned."""
    for name, damage in (("find.dat", "truncated"), ("names.dat", "truncated"), ("repair.dat", "missing")):
        broken = os.path.join(work, "set-" + name)
        shutil.copytree(os.path.join(folder, "set"), broken)
        path = os.path.join(broken, name)
        if damage == "missing":
            os.remove(path)
        else:
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data[:len(data) // 2])
        status, got, errors = scan(host, library, [broken, "sample"], folder)
        expect("%s %s: status 2" % (damage, name), status == 2, str(status))
        expect("%s %s: nothing scanned" % (damage, name), got == [], repr(got))
        expect("%s %s: message names the file" % (damage, name),
               errors.startswith("cannot load the signature set: %s: " % path), errors)


def check_usage(host, library, folder, work):
    """--help and scan --help print the usage on standard output with status
    0; no arguments, LIBRARY alone and a scan without paths print it on
    standard error with status 2 and load nothing; LIBRARY may be left out
    when libscancore.so lies beside the program."""
    def run(args, cwd=folder):
        done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    status, out, err = run([host, "--help"])
    expect("--help: status 0", status == 0, err)
    expect("--help: the usage", out.startswith("usage: scancore_example_host [LIBRARY] COMMAND") and err == "", out)
    for args in ([host], [host, library]):
        status, out, err = run(args)
        what = "no arguments" if len(args) == 1 else "LIBRARY alone"
        expect(what + ": status 2", status == 2, str(status))
        expect(what + ": the usage on standard error", out == "" and err.startswith("usage: "), err)
        expect(what + ": nothing loaded", "cannot load" not in err and "error record" not in err, err)
    status, scan_help, err = run([host, library, "scan", "--help"])
    expect("scan --help: status 0", status == 0, err)
    for option, default in (("--max-depth N", "(default 16)"), ("--max-member-bytes N", "(default 100M)"),
                            ("--max-file-bytes N", "(default 400M)"), ("--max-members N", "(default 10000)"),
                            ("--repair DIR", "(default: no repair)"), ("--stats", "(default: off)")):
        # The option's text, its continuation lines joined.
        at = scan_help.find("\n  " + option)
        text = scan_help[at:].replace("\n" + " " * 25, " ").split("\n")[1] if at >= 0 else ""
        expect("scan --help: " + option + " and its default", default in text, scan_help)
    for code in ("0  nothing was found and no error occurred", "1  something was found", "2  nothing was found"):
        expect("scan --help: exit status " + code[0], code in scan_help, scan_help)
    status, out, err = run([host, "scan", "--help"])
    expect("scan --help without LIBRARY", status == 0 and out == scan_help, out)
    status, out, err = run([host, library, "scan", "set"])
    expect("scan without PATH: status 2 and the usage", status == 2 and "usage: " in err and out == "", err)
    # An option without its value names what it needs, then the usage.
    for args, told in ((["set", "sample", "--repair"], "--repair needs a folder\n"),
                       (["set", "sample", "--max-depth"], "--max-depth takes a number\n"),
                       (["set", "sample", "--bogus"], "unknown option --bogus\n")):
        status, out, err = run([host, library, "scan"] + args)
        expect("scan %s: status 2, told, and the usage" % " ".join(args),
               status == 2 and out == "" and err.startswith(told) and "usage: " in err, err)
    # --option=value stands for --option value; an empty value or one given
    # to an option that takes none is refused.
    with open(os.path.join(folder, "expected.txt")) as f:
        sample = f.read().splitlines()
    status, out, err = run([host, library, "scan", "--max-depth=3", "set", "sample"])
    got = out.splitlines()
    expect("scan --max-depth=3: the sample's scan",
           status == 1 and len(got) == len(sample) and all(matches(g, w) for g, w in zip(got, sample)), out + err)
    status, spaced, err = run([host, library, "scan", "--max-depth", "0", "--max-members", "1", "set", "sample"])
    status_joined, joined, err = run([host, library, "scan", "--max-depth=0", "--max-members=1", "set", "sample"])
    expect("scan --max-depth=0 --max-members=1 as --max-depth 0 --max-members 1",
           status == status_joined and verdicts(spaced.splitlines()) == verdicts(joined.splitlines()) and
           "limit" in spaced, spaced + joined)
    for args, told in ((["--max-depth=", "set", "sample"], "--max-depth takes a number\n"),
                       (["--repair=", "set", "sample"], "--repair needs a folder\n"),
                       (["--stats=yes", "set", "sample"], "--stats takes no value\n")):
        status, out, err = run([host, library, "scan"] + args)
        expect("scan %s: status 2, told" % args[0], status == 2 and out == "" and err.startswith(told), err)
    # Output that cannot be written: status 2 whatever was found, told on
    # standard error.
    for args in (["set", "sample/clean.txt"], ["set", "sample/infected.txt"]):
        with open("/dev/full", "w") as full:
            done = subprocess.run([host, library, "scan"] + args, cwd=folder, stdout=full, stderr=subprocess.PIPE)
        err = done.stderr.decode("utf-8", "replace")
        expect("scan %s > /dev/full: status 2" % args[-1], done.returncode == 2, "%d %s" % (done.returncode, err))
        expect("scan %s > /dev/full: told" % args[-1],
               "the scan's output could not be written: No space left on device" in err, err)
    # Every other command's output, the same, with the reason (extract's
    # write fails before the last flush).
    lost = ": No space left on device\n"
    sets = [os.path.join("set", name) for name in ("find.dat", "names.dat", "repair.dat", "names.dat")]
    for args, told in ((["list", "sample/nested.zip"], "the list's output could not be written" + lost),
                       (["identify", "sample/clean.txt"], "the identify's output could not be written" + lost),
                       (["extract", "sample/nested.zip", "1"], "the extract's output could not be written" + lost),
                       (["sets"] + sets + ["0" * 32, "1" * 32], "the sets' output could not be written" + lost),
                       (["tour"], "the tour's output could not be written" + lost),
                       (["scan", "--help"], "the scan's output could not be written" + lost),
                       (["--help"], "the help's output could not be written" + lost)):
        with open("/dev/full", "w") as full:
            done = subprocess.run([host, library] + args, cwd=folder, stdout=full, stderr=subprocess.PIPE)
        err = done.stderr.decode("utf-8", "replace")
        expect("%s > /dev/full: status 2" % " ".join(args), done.returncode == 2, "%d %s" % (done.returncode, err))
        expect("%s > /dev/full: told once" % " ".join(args), err == told, err)
    # The program beside libscancore.so, and without it.
    beside = os.path.join(work, "beside")
    os.mkdir(beside)
    shutil.copy(host, beside)
    alone = os.path.join(beside, os.path.basename(host))
    status, out, err = run([alone, "scan", "set", "sample"])
    expect("no LIBRARY, none beside: status 2", status == 2 and "no LIBRARY given" in err and out == "", err)
    shutil.copy(library, os.path.join(beside, "libscancore.so"))
    status, out, err = run([alone, "scan", "set", "sample"])
    with open(os.path.join(folder, "expected.txt")) as f:
        want = f.read().splitlines()
    got = out.splitlines()
    expect("no LIBRARY, libscancore.so beside: the sample's scan",
           status == 1 and len(got) == len(want) and all(matches(g, w) for g, w in zip(got, want)), out + err)


def check_commands(host, library, folder, work):
    """Every command other than the scan: one exit convention (0 done, 1
    found, 2 an error or nothing done, with the file and the reason), its
    usage for --help, and what is not a regular file refused at once."""
    def run(args, timeout=None):
        done = subprocess.run([host, library] + args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    marker, tail = os.path.join(SAMPLES, "marker_program.bin"), os.path.join(SAMPLES, "tail_program.bin")
    starts = os.path.join(work, "starts.txt")
    with open(starts, "wb") as f:
        f.write(b"SCANCORE-MARKER and then some text\n")
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    sets = [os.path.join("set", name) for name in ("find.dat", "names.dat", "repair.dat", "names.dat")]
    absent = "cannot read %s: No such file or directory\n"
    # (arguments, status, standard error: the text, a pattern, or None: not
    # compared)
    rows = [(["identify", "sample/clean.txt"], 0, ""),
            (["identify", "missing"], 2, absent % "missing"),
            (["identify", "sample"], 2, "cannot read sample: Is a directory\n"),
            (["list", "sample/nested.zip"], 0, ""),
            (["list", "sample/clean.txt"], 2, None),
            (["extract", "sample/nested.zip", "1"], 0, ""),
            (["extract", "sample/nested.zip", "9"], 2, "no entry 9 in sample/nested.zip\n"),
            (["extract", "sample/nested.zip", "x\x1b[2Jy"], 2, "no entry x\\x1B[2Jy in sample/nested.zip\n"),
            (["run", "sample/clean.txt", marker], 0, ""),
            (["run", starts, marker], 1, ""),
            (["run", "sample/clean.txt", "/nonexistent"], 2, absent % "/nonexistent"),
            (["sets"] + sets + ["0" * 32, "1" * 32], 0, ""),
            (["sets"] + sets[:3] + ["missing", "0" * 32, "1" * 32], 2, absent % "missing"),
            (["tour"], 0, "")]
    # Members not written whole: an encrypted one (zip) and one whose method
    # has no decoder here (LZMA, written by python's zipfile).
    lzma_zip = os.path.join(work, "lzma.zip")
    with zipfile.ZipFile(lzma_zip, "w", zipfile.ZIP_LZMA) as z:
        z.writestr("a.txt", b"a line of text\n" * 3000)
    rows.append((["extract", lzma_zip, "1"], 2, re.compile(r"entry 1: 0 of [0-9]+ bytes readable\n")))
    if shutil.which("zip"):
        secret = os.path.join(work, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"secret\n")
        encrypted = os.path.join(work, "secret.zip")
        subprocess.run(["zip", "-q", "-j", "-P", "password", encrypted, secret], check=True)
        rows.append((["extract", encrypted, "1"], 2, "entry 1 is encrypted: nothing written\n"))
    else:
        print("skip extract of an encrypted member: zip is not installed")
    # A FIFO with no writer is refused at once by every command that reads a
    # file, as the scan skips it.
    refused = "cannot read %s: not a regular file\n" % fifo
    rows += [(["identify", fifo], 2, refused), (["list", fifo], 2, refused), (["extract", fifo, "1"], 2, refused),
             (["run", fifo, marker], 2, refused), (["run", "sample/clean.txt", fifo], 2, refused),
             (["repair", fifo, tail, os.path.join(work, "fifo-repaired")], 2, refused)]
    for args, want, told in rows:
        what = " ".join(args)
        try:
            status, out, err = run(args, timeout=60)
        except subprocess.TimeoutExpired:
            expect(what + ": returns", False, "still running after 60 s")
            continue
        expect("%s: status %d" % (what, want), status == want, "%d %s" % (status, err))
        if told is not None:
            expect(what + ": standard error", told.fullmatch(err) if hasattr(told, "fullmatch") else err == told,
                   repr(err))
    expect("repair of a FIFO: no OUT", not os.path.exists(os.path.join(work, "fifo-repaired")))
    # A signature set's file that is a FIFO: the scan does not load the set.
    fifo_set = os.path.join(work, "fifo-set")
    shutil.copytree(os.path.join(folder, "set"), fifo_set)
    os.remove(os.path.join(fifo_set, "names.dat"))
    os.mkfifo(os.path.join(fifo_set, "names.dat"))
    try:
        status, out, err = run(["scan", fifo_set, "sample/clean.txt"], timeout=60)
        expect("a FIFO as names.dat: status 2, told", status == 2 and err.startswith(
            "cannot load the signature set: %s/names.dat: not a regular file" % fifo_set), "%d %r" % (status, err))
    except subprocess.TimeoutExpired:
        expect("a FIFO as names.dat: returns", False, "still running after 60 s")
    # --help of every command: its usage on standard output, status 0,
    # wherever it stands before `--`.
    for word in ("scan", "identify", "list", "extract", "run", "repair", "sets", "update", "tour"):
        for args in ([word, "--help"], [word, "x", "--help"]):
            status, out, err = run(args)
            expect(" ".join(args) + ": the usage, status 0",
                   status == 0 and err == "" and out.startswith("usage: scancore_example_host [LIBRARY] " + word),
                   "%d %r %r" % (status, out[:80], err))

def run_counting_reads(command, cwd, io_file, timeout=120):
    """Runs `command` under a shell that, once it has waited for it, keeps
    the bytes read (rchar of its /proc/PID/io, which takes in the children
    it waited for) in io_file: (status, standard output, standard error,
    bytes read)."""
    script = '"$@"; s=$?; grep "^rchar:" /proc/$$/io > "$IO_FILE"; exit $s'
    done = subprocess.run(["sh", "-c", script, "sh"] + command, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, env=dict(os.environ, IO_FILE=io_file))
    with open(io_file) as f:
        read = int(f.read().split()[1])
    return (done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace"), read)


def check_command_inputs(host, library, folder, work):
    """What the commands other than the scan answer for what they are given:
    an empty FILE or PROGRAM is named and described (run answers as the scan
    does), a 5 GiB FILE gets its answer without being read whole (repair,
    which copies FILE into memory, refuses it), bytes the machine cannot step
    through as a program are refused, paths in messages are escaped, no
    message shows an error code's name, and `--` ends a command's options.
    The scan refuses a SETDIR or --repair DIR that names no folder before it
    reads or writes anything, and escapes the set's paths in its errors."""
    d = os.path.join(work, "command-inputs")
    os.mkdir(d)

    def put(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    marker, tail = os.path.join(SAMPLES, "marker_program.bin"), os.path.join(SAMPLES, "tail_program.bin")
    clean = os.path.join(folder, "sample", "clean.txt")
    nested = os.path.join(folder, "sample", "nested.zip")
    empty = put("empty", b"")
    # 5 GiB that start with the marker, sparse: no disk, and a whole read
    # would show in the bytes read.
    big = put("big", b"SCANCORE-MARKER and then zeros\n")
    os.truncate(big, 5 << 30)
    ff = put("ff4", b"\xff" * 4)
    noise = put("noise64", random.Random(64).randbytes(64))
    # A header alone; and a header whose type mask (bit 8) shares no bit
    # with a text file's, then an end of run.
    header_only = put("header-only", b"\x81\x07\x01\xff\xff\x00\x00\x00\x00\x00")
    other_types = put("other-types", b"\x81\x07\x01\x00\x01\x00\x00\x00\x00\x07\x00")
    put("-dash.txt", b"SCANCORE-MARKER at the start\n")
    # A missing path whose name holds a line end and an escape sequence.
    odd = os.path.join(d, "new\nline\x1b[2J")
    odd_shown = re.escape(d + "/new\\x0Aline\\x1B[2J")
    # An existing file so named, repaired onto itself.
    odd_file = put("same\x1b[2J", b"SCANCORE-MARKER\n")
    out = os.path.join(d, "out.bin")

    def told(path, text):
        return re.escape(path) + ": " + text + "\n"

    unread = "cannot read %s: No such file or directory\n" % odd_shown
    mask = r"mask: 0x[0-9A-F]{8}( [a-z0-9-]+)*\n.*"
    found = r"type mask: 0x[0-9A-F]{8}\nRunResult: 2\nrecord: id 0x5301 kind 4 name Example\.Marker\n"
    # (arguments, status, standard output, standard error: patterns matched
    # whole; whether the command may read much of FILE)
    rows = [
        # An empty FILE: described and named, with the scan's answer where
        # the command can give it.
        (["identify", empty], 2, "", told(empty, "empty file")),
        (["list", empty], 2, "", told(empty, "empty file")),
        (["extract", empty, "1"], 2, "", told(empty, "empty file")),
        (["run", empty, marker], 0, told(empty, r"OK \(empty\)"), ""),
        (["repair", empty, tail, out], 2, "", told(empty, "empty file")),
        # 5 GiB: each command's answer, with about what the scan reads.
        (["identify", big], 0, mask, ""),
        (["list", big], 2, "", r"(class [0-9]+ refused: [a-z ']+\n)+no container class accepts %s\n" % re.escape(big)),
        (["extract", big, "1"], 2, "", r"(class [0-9]+ refused: [a-z ']+\n)+no container class accepts %s\n" %
         re.escape(big)),
        (["run", big, marker], 1, found, ""),
        (["repair", big, tail, out], 2, "", told(big, "larger than 268435456 bytes: a repair works on a copy in memory")),
        # What cannot be a program: refused, named, with the reason.
        (["run", clean, empty], 2, "", told(empty, "empty file")),
        (["repair", clean, empty, out], 2, "", told(empty, "empty file")),
        (["run", clean, ff], 2, "",
         told(ff, r"not a detection program: its header instruction runs past its end \(4 bytes\)")),
        (["repair", clean, ff, out], 2, "", told(ff, r"not a repair program: its last instruction runs past its "
                                                  r"end \(4 bytes\)")),
        (["run", clean, noise], 2, "", told(noise, r"not a detection program: .* runs past its end \(64 bytes\)")),
        (["repair", clean, noise, out], 2, "", told(noise, r"not a repair program: .* runs past its end \(64 bytes\)")),
        (["run", clean, header_only], 2, "", told(header_only, "not a detection program: no instruction after its "
                                                               "header")),
        (["run", clean, other_types], 0, r"type mask: 0x00100007\nthe program's type mask 0x00000100 shares no bit "
         r"with the file's: it did not run\nRunResult: 0\n", ""),
        # Paths in messages are escaped as names are.
        (["identify", odd], 2, "", unread),
        (["list", odd], 2, "", unread),
        (["extract", odd, "1"], 2, "", unread),
        (["run", odd, marker], 2, "", unread),
        (["run", clean, odd], 2, "", unread),
        (["repair", odd, tail, out], 2, "", unread),
        (["repair", clean, odd, out], 2, "", unread),
        (["repair", odd_file, tail, odd_file], 2, "",
         re.escape(d + "/same\\x1B[2J") + " is the file to repair: the repair goes to another file\n"),
        # `--` ends the options: a FILE may start with '-'.
        (["identify", "--", "-dash.txt"], 0, mask, ""),
        (["run", "--", "-dash.txt", marker], 1, found, ""),
        (["extract", "--", nested, "1"], 0, ".*", ""),
        (["tour", "--"], 0, ".*", ""),
    ]
    io_file = os.path.join(work, "command-inputs.io")
    for args, status, want_out, want_err in rows:
        what = " ".join(args).replace(d + "/", "").encode("unicode_escape").decode()
        try:
            got, got_out, got_err, read = run_counting_reads([host, library] + args, d, io_file)
        except subprocess.TimeoutExpired:
            expect(what + ": returns", False, "still running after 120 s")
            continue
        expect(what + ": status %d" % status, got == status, "%d %r" % (got, got_err))
        expect(what + ": standard output", re.fullmatch(want_out, got_out, re.S) is not None, repr(got_out[:300]))
        expect(what + ": standard error", re.fullmatch(want_err, got_err) is not None, repr(got_err))
        expect(what + ": no error code's name", "ERR_" not in got_out + got_err, got_out + got_err)
        if big in args:
            expect(what + ": FILE not read whole", read < 64 << 20, "%d bytes read" % read)
        expect(what + ": no OUT", status == 0 or not os.path.exists(out))

    # The scan: a folder argument that names no folder, told before
    # anything is read or written; the set's paths escaped in its errors.
    odd_set = os.path.join(d, "set\x1b[2J")
    os.mkdir(odd_set)
    sample = os.path.join(folder, "sample", "clean.txt")
    for args, want in (
            (["", sample], "SETDIR: an empty argument names no folder\n"),
            ([clean, sample], "SETDIR: %s: Not a directory\n" % clean),
            ([odd, sample], "SETDIR: %s: No such file or directory\n" % (d + "/new\\x0Aline\\x1B[2J")),
            (["--repair", clean, "set", sample], "--repair DIR: %s: Not a directory\n" % clean),
            ([odd_set, sample], "cannot load the signature set: %s/find.dat: No such file or directory\n" %
             (d + "/set\\x1B[2J"))):
        status, lines, errors = scan(host, library, args, folder)
        what = "scan " + " ".join(repr(a) for a in args[:-1])
        expect(what + ": status 2", status == 2, str(status))
        expect(what + ": nothing scanned", lines == [], repr(lines))
        expect(what + ": told", errors.startswith(want), repr(errors))

def readme_block(lines, command):
    """The indented lines that follow `    $ COMMAND` in the README, without
    their indent."""
    start = lines.index("    $ " + command) + 1
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    while block and block[-1] == "":
        block.pop()
    return block


def check_readme(host, library, folder):
    """The README shows the sample's scan and the usage texts as the program
    prints them."""
    readme = os.path.join(ROOT, "README.md")
    with open(readme) as f:
        lines = f.read().splitlines()
    with open(os.path.join(folder, "expected.txt")) as f:
        want = f.read().splitlines()
    if any("installer.exe" in line for line in want):
        shown = readme_block(lines, "scancore_example_host libscancore.so scan set sample")
        expect("README: the sample's scan", len(shown) == len(want) and all(matches(g, w) for g, w in zip(shown, want)),
               "\n".join(shown))
    else:
        print("skip README sample: makensis is not installed, the sample has no installer")
    for args in (["--help"], ["scan", "--help"]):
        printed = subprocess.run([host, library] + args, stdout=subprocess.PIPE).stdout.decode().splitlines()
        shown = readme_block(lines, "scancore_example_host " + " ".join(args))
        expect("README: %s" % " ".join(args), shown == printed,
               "\n".join(difflib.unified_diff(shown, printed, "README", "printed", lineterm="")))


def decoded_until_fault(decompressor, data):
    """What a decompressor gives of `data` fed in small pieces before it
    stops on bad data: (bytes, whether the stream ended)."""
    out = b""
    try:
        for at in range(0, len(data), 512):
            out += decompressor.decompress(data[at:at + 512])
            if decompressor.eof:
                break
    except (OSError, lzma.LZMAError):
        return out, False
    return out, decompressor.eof


def check_compressed_streams(host, library, folder, work):
    """bzip2 and xz files and LZMA-compressed movies, made by bzip2, xz, tar
    and python's bz2 and lzma: read as bzip2 -dc and xz -dc read them (every
    stream, bytes after the last one told, a cut or damaged stream as far as
    it decodes, within the limits), a movie as a zlib-compressed one is, its
    stated length a claim it is held to."""
    d = os.path.join(work, "streams")
    os.mkdir(d)
    os.chmod(d, 0o755)

    def put(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def tool(command, data):
        return subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    carried = b"text with " + MARKER + b" in it\n" * 40
    clean = b"a clean line of text\n" * 200
    words = random.Random(47)
    text = b"".join(words.choice([b"alpha ", b"beta ", b"gamma ", b"delta ", b"kappa\n"]) for _ in range(50000))
    marked = bytearray(text[:250000])
    marked[99500:99500 + len(MARKER)] = MARKER  # late in bzip2 -1's first block of three
    marked = bytes(marked)
    early = b"head " + MARKER + bytes(20000)
    rows = []

    def row(name, options, path, status, notes, counters, member=None):
        """A one-member file's lines: its member's (named as the file
        without its last extension) with the notes, and its own."""
        shown = "Sample.Marker FOUND" if status else "OK"
        member = member or os.path.basename(path).rsplit(".", 1)[0]
        own = " (1 of 1 members scanned only in part)" if "Limits reached" in counters else ""
        rows.append((name, options, [path], status,
                     [path + "/" + member + ": " + shown + notes, path + ": " + shown + own], [], counters))

    whole = {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "1"}
    damaged = {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1"}
    limited = {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}
    member_limit = " (limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"

    # bzip2: a file, a tarball, two streams, a cut, bad data, bytes after
    # the stream, the limits.
    if shutil.which("bzip2"):
        packed = bz2.compress(marked, 1)
        cut = packed[:len(packed) * 6 // 10]
        broken = bytearray(packed)
        broken[len(packed) * 8 // 10] ^= 0x55
        broken = bytes(broken)
        made = {
            "plain.bz2": tool(["bzip2", "-c"], carried),
            "two.bz2": tool(["bzip2", "-c"], clean) + tool(["bzip2", "-c"], carried),
            "cut.bz2": cut,
            "bad.bz2": broken,
            "garbage.bz2": bz2.compress(carried) + b"not a stream\n",
            "zeros.bz2": bz2.compress(carried) + bytes(3),
            "early5.bz2": bz2.compress(early),
        }
        path = {name: put(name, data) for name, data in made.items()}
        for name in ("plain.bz2", "two.bz2", "garbage.bz2"):
            expect(name + ": bzip2 -dc shows the marker", MARKER in tool(["bzip2", "-dc"], made[name]))
        for name in ("cut.bz2", "bad.bz2"):
            out, ended = decoded_until_fault(bz2.BZ2Decompressor(), made[name])
            expect(name + ": libbz2 decodes the marker, not the stream's end", MARKER in out and not ended)
        row("bzip2 file", [], path["plain.bz2"], 1, "", whole)
        row("bzip2 file of two streams", [], path["two.bz2"], 1, "", whole)
        row("bzip2 file cut in its second block", [], path["cut.bz2"], 1, " (damaged bzip2 stream: cut short)",
            damaged)
        row("bzip2 file with bad data in a later block", [], path["bad.bz2"], 1, " (damaged bzip2 stream: bad data)",
            damaged)
        row("bzip2 file with bytes after its stream", [], path["garbage.bz2"], 1,
            " (13 bytes after the last bzip2 stream ignored)", whole)
        row("bzip2 file with zeros after its stream", [], path["zeros.bz2"], 1,
            " (3 zero bytes after the last bzip2 stream ignored)", whole)
        early_cut = put("early.bz2", made["plain.bz2"][:30])
        rows.append(("bzip2 file cut before its first block ends", [], [early_cut], 0,
                     [early_cut + "/early: SKIPPED (damaged bzip2 stream: cut short, nothing decoded)",
                      early_cut + ": OK (1 of 1 members not scanned)"], [],
                     {"Errors": "0", "Damaged or unsupported": "1", "Members skipped": "1"}))
        row("bzip2 file over the member limit", ["--max-member-bytes", "5000"], path["early5.bz2"], 1,
            member_limit, limited)
        if shutil.which("tar"):
            source = os.path.join(work, "source")
            os.mkdir(source)
            with open(os.path.join(source, "notes.txt"), "wb") as f:
                f.write(carried)
            tarball = os.path.join(d, "source.tar.bz2")
            subprocess.run(["tar", "-cjf", tarball, "-C", work, "source"], check=True)
            os.chmod(tarball, 0o644)
            expect("source.tar.bz2: tar shows the marker",
                   MARKER in subprocess.run(["tar", "-xjOf", tarball], stdout=subprocess.PIPE).stdout)
            row("bzip2 tarball", [], tarball, 1, "", whole, member="source.tar")
        else:
            print("skip the bzip2 tarball: tar is not installed")
    else:
        print("skip bzip2 files: bzip2 is not installed")

    # xz: a file, a tarball, streams with padding, a cut, bad data, bytes
    # after the last stream, a dictionary over the decoder's memory, the
    # limits.
    if shutil.which("xz"):
        noisy = bytes(random.Random(48).randbytes(60000))
        noisy = noisy[:500] + MARKER + noisy[500:]
        noisy_packed = tool(["xz", "-c"], noisy)
        broken = bytearray(noisy_packed)
        broken[len(broken) * 2 // 3] ^= 0x55
        small = tool(["xz", "-0", "-c"], carried)
        # The block header's dictionary byte asks for 4 GiB; its CRC-32
        # made anew.
        huge = bytearray(small)
        header = 12 + 0
        size = (huge[header] + 1) * 4
        filters = huge.index(b"\x21\x01", header + 2)
        huge[filters + 2] = 40
        struct.pack_into("<I", huge, header + size - 4, zlib.crc32(bytes(huge[header:header + size - 4])))
        made = {
            "plain.xz": tool(["xz", "-c"], carried),
            "streams.xz": tool(["xz", "-c"], clean) + bytes(4) + tool(["xz", "-c"], carried) + bytes(8),
            "cut.xz": noisy_packed[:len(noisy_packed) * 2 // 3],
            "bad.xz": bytes(broken),
            "pad3.xz": small + bytes(3),
            "garbage.xz": small + b"not a stream\n",
            "memory.xz": bytes(huge),
            "early5.xz": lzma.compress(early),
            "budget.xz": lzma.compress(early),
        }
        path = {name: put(name, data) for name, data in made.items()}
        for name in ("plain.xz", "streams.xz"):
            expect(name + ": xz -dc shows the marker", MARKER in tool(["xz", "-dc"], made[name]))
        for name in ("cut.xz", "bad.xz"):
            out, ended = decoded_until_fault(lzma.LZMADecompressor(), made[name])
            expect(name + ": liblzma decodes the marker, not the stream's end", MARKER in out and not ended)
        expect("memory.xz: xz refuses it within 1 GiB",
               subprocess.run(["xz", "-t", "-M", "1GiB", path["memory.xz"]], stderr=subprocess.DEVNULL).returncode != 0)
        row("xz file", [], path["plain.xz"], 1, "", whole)
        row("xz file of two streams with padding", [], path["streams.xz"], 1, "", whole)
        row("xz file cut", [], path["cut.xz"], 1, " (damaged xz stream: cut short)", damaged)
        row("xz file with bad data after the marker", [], path["bad.xz"], 1, " (damaged xz stream: bad data)", damaged)
        row("xz file with padding not of whole groups", [], path["pad3.xz"], 1,
            " (3 zero bytes after the last xz stream ignored)", whole)
        row("xz file with bytes after its stream", [], path["garbage.xz"], 1,
            " (13 bytes after the last xz stream ignored)", whole)
        rows.append(("xz stream that needs more memory than allowed", [], [path["memory.xz"]], 0,
                     [path["memory.xz"] + "/memory: SKIPPED (xz stream not decoded: it needs 4097 MiB of memory, "
                      "more than the 1024 MiB allowed, nothing decoded)",
                      path["memory.xz"] + ": OK (1 of 1 members not scanned)"], [],
                     {"Errors": "0", "Damaged or unsupported": "1", "Members skipped": "1"}))
        row("xz file over the member limit", ["--max-member-bytes", "5000"], path["early5.xz"], 1, member_limit,
            limited)
        budget = str(len(made["budget.xz"]) + 3000)
        row("xz file over the per-file limit", ["--max-file-bytes", budget], path["budget.xz"], 1,
            " (limit: %s bytes per file reached, only its first 3000 bytes scanned, the rest of the file is not "
            "scanned)" % budget, limited)
        if shutil.which("tar"):
            tarball = os.path.join(d, "source.tar.xz")
            subprocess.run(["tar", "-cJf", tarball, "-C", work, "source"], check=True)
            os.chmod(tarball, 0o644)
            row("xz tarball", [], tarball, 1, "", whole, member="source.tar")
        rows.append(("xz file at the depth limit", ["--max-depth", "0"], [path["plain.xz"]], 0,
                     [path["plain.xz"] + ": OK (limit: container not opened at nesting depth 0)"], [],
                     {"Errors": "0", "Limits reached": "1", "Members scanned": "0"}))
    else:
        print("skip xz files: xz is not installed")

    # LZMA-compressed movies: "ZWS", version, length, LZMA data's length,
    # 5 property bytes, the data (python's .lzma stream without its size).
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    lines = b"".join(b"line %05d of the movie's binary data\n" % i for i in range(160))
    movie = sample.movie_bytes(lines[:3000] + MARKER + b"\n" + lines[3000:])
    body = zlib.decompress(movie[8:])
    alone = lzma.compress(body, format=lzma.FORMAT_ALONE)
    properties, stream = alone[:5], alone[13:]
    size = 8 + len(body)

    def zws(length, data=stream, props=properties):
        return b"ZWS\x0d" + struct.pack("<II", length, len(data)) + props + data

    filters = [lzma._decode_filter_properties(lzma.FILTER_LZMA1, properties)]
    cut_at = next(n for n in range(16, len(stream))
                  if MARKER in lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream[:n])) + 16
    cut_out, cut_ended = decoded_until_fault(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stream[:cut_at])
    expect("cut LZMA movie: liblzma decodes the marker, not the stream's end", MARKER in cut_out and not cut_ended)
    movies = {
        "lzma-movie.swf": zws(size),
        "understated-lzma.swf": zws(108),
        "unstated-lzma.swf": zws(0),
        "cut-lzma.swf": zws(size, stream[:cut_at]),
        # lc 8, lp 4: a property byte liblzma does not take.
        "properties-lzma.swf": zws(size, props=bytes([44]) + properties[1:]),
    }
    path = {name: put(name, data) for name, data in movies.items()}
    if shutil.which("7zz"):
        shown = subprocess.run(["7zz", "x", "-so", path["lzma-movie.swf"]], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL).stdout
        expect("lzma-movie.swf: 7zz shows the marker", MARKER in shown)
    else:
        print("skip 7zz's reading of an LZMA-compressed movie: 7zz is not installed")
    expect("lzma-movie.swf: liblzma decodes the movie",
           lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream) == body)
    named = {name: name for name in movies}
    row("LZMA-compressed movie", [], path["lzma-movie.swf"], 1, "", whole, named["lzma-movie.swf"])
    rows.append(("LZMA-compressed movies whose length field understates them", [],
                 [path["understated-lzma.swf"], path["unstated-lzma.swf"]], 1,
                 [path[name] + "/" + name + ": Sample.Marker FOUND (damaged member: its stated length is %d bytes, "
                  "it holds %d bytes)" % (stated, size)
                  for name, stated in (("understated-lzma.swf", 108), ("unstated-lzma.swf", 0))], [],
                 {"Errors": "0", "Damaged or unsupported": "2", "Members scanned": "2"}))
    row("LZMA-compressed movie whose length field understates it, over the member limit",
        ["--max-member-bytes", "5000"], path["unstated-lzma.swf"], 1,
        " (damaged member: its stated length is 0 bytes, it holds more than 5000 bytes; limit: member larger than "
        "5000 bytes, only its first 5000 bytes scanned)", {"Errors": "0", "Damaged or unsupported": "1",
                                                            "Limits reached": "1"}, "unstated-lzma.swf")
    row("LZMA-compressed movie cut after its marker", [], path["cut-lzma.swf"], 1,
        " (damaged member: %d of %d bytes decoded)" % (8 + len(cut_out), size), damaged, "cut-lzma.swf")
    rows.append(("LZMA-compressed movie with properties the decoder does not take", [],
                 [path["properties-lzma.swf"]], 0,
                 [path["properties-lzma.swf"] + "/properties-lzma.swf: OK (damaged member: its LZMA properties are "
                  "not supported)", path["properties-lzma.swf"] + ": OK"], [], damaged))
    # A real LZMA stream without an end marker, its size known: the movie
    # is whole where the data ends.
    known = os.path.join(FIXTURES, "lzma", "good-known_size-without_eopm.lzma")
    if os.path.isfile(known):
        with open(known, "rb") as f:
            data = f.read()
        length = struct.unpack_from("<Q", data, 5)[0]
        ended = put("no-end-marker.swf", zws(8 + length, data[13:], data[:5]))
        row("LZMA-compressed movie without an end marker", [], ended, 0, "", whole, "no-end-marker.swf")
    else:
        print("skip the movie without an end marker: the fixture corpus is not at %s" % FIXTURES)

    # Members above the size held in memory, their temporary folder
    # missing: not scanned, an error on their line and their file's.
    no_folder = os.path.join(d, "no-such-folder")
    big = clean * 800
    big_alone = lzma.compress(big, format=lzma.FORMAT_ALONE)
    unheld = [put("big-clean.bz2", bz2.compress(big)),
              put("big-clean.xz", lzma.compress(big)),
              put("big-lzma.swf", b"ZWS\x0d" + struct.pack("<II", 8 + len(big), len(big_alone) - 13) +
                  big_alone[:5] + big_alone[13:])]
    for held, member in zip(unheld, ("big-clean", "big-clean", "big-lzma.swf")):
        rows.append(("a member's temporary file not made: " + os.path.basename(held), [], [held], 2,
                     [held + "/" + member + ": ERROR (member not scanned: its temporary file in %s could not be "
                      "made: No such file or directory)" % no_folder,
                      held + ": ERROR (1 of 1 members not scanned; an error in 1 member)"], [],
                     {"Errors": "2", "Members scanned": "0", "Members skipped": "1"}, {"TMPDIR": no_folder}))
    # Text that starts as these files do, without what follows their
    # signatures: plain bytes, no member.
    lookalikes = [put("bzip2-like.txt", b"BZh9 is how a bzip2 file starts; " + carried),
                  put("movie-like.txt", b"ZWS\x0d movies are read by their header; " + carried)]
    rows.append(("text that starts as a bzip2 file or an LZMA-compressed movie does", [], lookalikes, 1,
                 [p + ": Sample.Marker FOUND" for p in lookalikes], [p + "/" for p in lookalikes],
                 {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "0"}))
    for name, options, paths, status, want, absent, counters, *env in rows:
        got_status, got, errors = scan(host, library, options + ["set"] + paths, folder, env=env[0] if env else None)
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        shown = verdicts(got)
        for line in want:
            expect(name + ": " + line, any(matches(g, line) for g in shown), repr(shown))
        for start in absent:
            expect(name + ": no line starts " + start, not any(g.startswith(start) for g in shown), repr(shown))
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
        check_figures(name, totals)
        expect(name + ": no live blocks", "live blocks" not in errors, errors)
    return len(rows)


# Preloaded into the repair command, it makes OUT's folder take no new file
# (mkostemp of a .scancore-repair- name fails with EACCES) and acts on the
# writes to $SCAN_OUT as $SCAN_OUT_MODE says: "fail" fails the first with
# ENOSPC, "half" writes half of the first and fails the rest, "signal"
# sends $SCAN_SIGNAL to the process before the first; "cut" fails the
# ftruncate of it with EIO.
IN_PLACE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int is_out(int fd) {
    char link[64], path[4096];
    const char* out = getenv("SCAN_OUT");
    ssize_t n;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, path, sizeof path - 1);
    if (!out || n <= 0) return 0;
    path[n] = 0;
    return strcmp(path, out) == 0;
}

static int mode(const char* want) {
    const char* mode = getenv("SCAN_OUT_MODE");
    return mode && strcmp(mode, want) == 0;
}

#define MKOSTEMP(name)                                                  \
    int name(char* path, int flags) {                                   \
        static int (*real)(char*, int);                                 \
        if (strstr(path, "/.scancore-repair-")) { errno = EACCES; return -1; } \
        if (!real) real = (int (*)(char*, int))dlsym(RTLD_NEXT, #name); \
        return real(path, flags);                                       \
    }
MKOSTEMP(mkostemp)
MKOSTEMP(mkostemp64)

ssize_t write(int fd, const void* data, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    static int seen;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!is_out(fd)) return real(fd, data, count);
    if (!seen++) {
        if (mode("fail")) { errno = ENOSPC; return -1; }
        if (mode("half")) return real(fd, data, count / 2);
        if (mode("signal")) kill(getpid(), atoi(getenv("SCAN_SIGNAL")));
        return real(fd, data, count);
    }
    if (mode("half")) { errno = ENOSPC; return -1; }
    return real(fd, data, count);
}

#define FTRUNCATE(name, type)                                                 \
    int name(int fd, type length) {                                           \
        static int (*real)(int, type);                                        \
        if (mode("cut") && is_out(fd)) { errno = EIO; return -1; }            \
        if (!real) real = (int (*)(int, type))dlsym(RTLD_NEXT, #name);        \
        return real(fd, length);                                              \
    }
FTRUNCATE(ftruncate, off_t)
FTRUNCATE(ftruncate64, off64_t)
"""

# Preloaded into a scan whose standard output is a pipe nobody reads, it
# sends $SCAN_SIGNAL to the process once, right before the first call that
# waits for room in the pipe: a write(2) (found by trying it without waiting
# first) or a ppoll(2) for it. The call is then made as the program asked:
# a program that tests for a signal and then writes, waiting, into the full
# pipe waits for ever.
BLOCKED_WRITE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int sent;

static int output_pipe(int fd) {
    struct stat info;
    return !sent && fd == 1 && fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

static void send_signal(void) {
    sent = 1;
    kill(getpid(), atoi(getenv("SCAN_SIGNAL")));
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    struct pollfd probe = {1, POLLOUT, 0};
    if (!real) real = (int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*))dlsym(RTLD_NEXT, "ppoll");
    if (count == 1 && output_pipe(fds[0].fd) && poll(&probe, 1, 0) == 0) send_signal();
    return real(fds, count, timeout, mask);
}

ssize_t write(int fd, const void* data, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    int flags;
    ssize_t wrote;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!output_pipe(fd)) return real(fd, data, count);
    flags = fcntl(fd, F_GETFL);
    if (flags < 0) return real(fd, data, count);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    wrote = real(fd, data, count);
    fcntl(fd, F_SETFL, flags);
    if (wrote >= 0 || errno != EAGAIN) return wrote;
    send_signal();
    return real(fd, data, count);
}
"""


def check_user_losses(host, library, folder, work):
    """What a user can lose or is told wrong at the edges: OUT written in
    place keeps its old bytes until the copy's are written and is told as
    damaged with what it holds; a signal right before a write into a full
    pipe ends the scan at once; a reader that goes away ends a command by
    SIGPIPE with its temporary file removed; run refuses a program that runs
    on no file type and sets names the file it cannot load; a signal clears
    the progress text; the help and README say what happens."""
    d = os.path.join(work, "user-losses")
    os.mkdir(d)

    def content(path):
        with open(path, "rb") as f:
            return f.read()

    def put(path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path
    kept = random.Random(111).randbytes(300000).replace(b"SCANCORE", b"scancore")
    infected = put(os.path.join(d, "infected.bin"), kept + b"SCANCORE-TAIL appended after the host\n" + bytes(1000))
    program = os.path.join(SAMPLES, "tail_program.bin")
    old = random.Random(112).randbytes(400000)
    # repair FILE PROGRAM OUT where OUT's folder takes no new file: written
    # in place. (what, mode, status, standard error, OUT afterwards)
    in_place = build_read_failure_shim(host, work, "in_place", IN_PLACE_SHIM)
    if not in_place:
        print("skip repair in place: no C compiler builds the preloaded shim")
    for n, (what, mode, status, told, after) in enumerate((
            ("written whole", "none", 0, "%s was written in place: its folder takes no new file (%s)\n", kept),
            ("its first write fails", "fail", 2, "cannot write %s: No space left on device\n", old),
            ("a write fails after half the copy", "half", 2,
             "cannot write %s: No space left on device; it is damaged: it holds the first 150000 of the copy's "
             "300000 bytes\n", kept[:150000] + old[150000:]),
            ("OUT cannot be cut to the copy's length", "cut", 2,
             "cannot cut %s to the copy's length: Input/output error; it is damaged: it holds the copy's 300000 "
             "bytes and then what it held before\n", kept + old[300000:]),
            ("SIGTERM at its first write", "signal", -signal.SIGTERM, "", kept))):
        if not in_place:
            break
        place = os.path.join(d, "in-place-%d" % n)
        os.mkdir(place)
        out = put(os.path.join(place, "out.bin"), old)
        run = subprocess.run([host, library, "repair", infected, program, out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120, preexec_fn=default_interrupts,
                             env=dict(os.environ, LD_PRELOAD=in_place, SCAN_OUT=out, SCAN_OUT_MODE=mode,
                                      SCAN_SIGNAL=str(int(signal.SIGTERM))))
        # Under user-mode emulation the emulator's own loader, of the other
        # word size, says it ignores the preloaded shim: that line is not the
        # host's.
        errors = "".join(line for line in run.stderr.decode("utf-8", "replace").splitlines(True)
                         if not line.startswith("ERROR: ld.so: "))
        if "%s" in told:
            told = told % ((out, os.strerror(errno.EACCES)) if mode == "none" else out)
        expect("repair in place, %s: status %d, told" % (what, status),
               run.returncode == status and errors == told, "%d %r" % (run.returncode, errors))
        expect("repair in place, %s: OUT holds what it is told to" % what, content(out) == after,
               "%d bytes" % len(content(out)))
        expect("repair in place, %s: nothing beside OUT" % what, os.listdir(place) == ["out.bin"],
               repr(os.listdir(place)))

    # A signal right before a write that waits for room in a full pipe: the
    # scan ends within a second, its lines whole and in order.
    empties = os.path.join(d, "empties.zip")
    with zipfile.ZipFile(empties, "w") as archive:
        for i in range(20000):
            archive.writestr("e%05d" % i, b"")
    lines = "".join("%s/e%05d: OK (empty)\n" % (empties, i) for i in range(20000)) + empties + ": OK\n"
    blocked = build_read_failure_shim(host, work, "blocked_write", BLOCKED_WRITE_SHIM)
    for number in (signal.SIGTERM, signal.SIGINT) if blocked else ():
        name = "scan whose %s comes right before a write into a full pipe" % signal.Signals(number).name
        run = subprocess.Popen([host, library, "scan", "set", empties], cwd=folder, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, preexec_fn=default_interrupts,
                               env=dict(os.environ, LD_PRELOAD=blocked, SCAN_SIGNAL=str(int(number))))
        started = time.time()
        try:
            run.wait(timeout=5)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
            run.kill()
            run.wait()
        seconds = time.time() - started
        got = run.stdout.read()
        run.stdout.close()
        expect(name + ": ended, killed by the signal", ended and run.returncode == -number,
               "%s %d after %.1f s" % (ended, run.returncode, seconds))
        expect(name + ": whole lines in order", len(got) > 0 and got.endswith(b"\n") and
               lines.encode().startswith(got), repr(got[-200:]))
    if not blocked:
        print("skip a signal right before a write into a full pipe: no C compiler builds the preloaded shim")

    # A reader that goes away: SIGPIPE ends the command, nothing told; a
    # SIGPIPE right after the temporary file is made leaves none.
    reader, writer = os.pipe()
    os.close(reader)
    try:
        for args in (["scan", "set", "sample"], ["list", "sample/nested.zip"], ["extract", "sample/nested.zip", "1"]):
            run = subprocess.run([host, library] + args, cwd=folder, stdout=writer, stderr=subprocess.PIPE, timeout=120)
            expect("%s into a closed pipe: ended by SIGPIPE, nothing told" % args[0],
                   run.returncode == -signal.SIGPIPE and run.stderr == b"", "%d %r" % (run.returncode, run.stderr))
    finally:
        os.close(writer)
    calls = build_read_failure_shim(host, work, "calls", CALLS_SHIM)
    if calls:
        repairs = os.path.join(d, "repaired-sigpipe")
        os.mkdir(repairs)
        env = dict(os.environ, LD_PRELOAD=calls, SCAN_CALLS="signal-temporary", SCAN_SIGNAL=str(int(signal.SIGPIPE)))
        run = subprocess.run([host, library, "scan", "--repair", repairs, "set", "sample/infected.txt"], cwd=folder,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, env=env)
        expect("scan --repair ended by SIGPIPE right after its temporary file is made: nothing left in DIR",
               run.returncode == -signal.SIGPIPE and os.listdir(repairs) == [],
               "%d %r" % (run.returncode, os.listdir(repairs)))
        beside = os.path.join(d, "repair-sigpipe")
        os.mkdir(beside)
        run = subprocess.run([host, library, "repair", infected, program, os.path.join(beside, "out.bin")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, env=env)
        expect("repair ended by SIGPIPE right after its temporary file is made: nothing left beside OUT",
               run.returncode == -signal.SIGPIPE and os.listdir(beside) == [],
               "%d %r" % (run.returncode, os.listdir(beside)))

    # run checks the program before the types it runs on; sets names the
    # file it cannot load.
    clean = os.path.join(folder, "sample", "clean.txt")
    text = put(os.path.join(d, "program.txt"), b"some text, not a program\nand a second line\n")
    no_types = put(os.path.join(d, "no-types"), b"\x81\x07\x01\x00\x00\x00\x00\x00\x00\x07\x00")
    for what, path in (("a text file", text), ("a header whose type mask is 0", no_types)):
        run = subprocess.run([host, library, "run", clean, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        expect("run with %s as PROGRAM: status 2, named, with the reason" % what,
               run.returncode == 2 and run.stdout == b"" and
               run.stderr.decode() == "%s: not a detection program: its header names no file type\n" % path,
               "%d %r %r" % (run.returncode, run.stdout, run.stderr))
    files = [os.path.join(folder, "set", name) for name in ("find.dat", "names.dat", "repair.dat", "names.dat")]
    empty = put(os.path.join(d, "empty.dat"), b"")
    cut = put(os.path.join(d, "cut-names.dat"), content(files[1])[:len(content(files[1])) // 2])
    for what, given, told in (("an empty FIND", [empty] + files[1:], "%s: empty file" % empty),
                              ("a NAMES cut short", files[:1] + [cut] + files[2:], "%s: the file" % cut)):
        run = subprocess.run([host, library, "sets"] + given + ["0" * 32, "1" * 32], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        errors = run.stderr.decode()
        expect("sets with %s: status 2, told with the file and the reason" % what,
               run.returncode == 2 and errors.startswith("cannot load the set: " + told) and errors.count("\n") == 1,
               "%d %r" % (run.returncode, errors))

    # A signal while a long file is read clears the progress text: what the
    # terminal shows last is the result line before it.
    # The progress shows after the 6 GiB file, read for over a second.
    marked = put(os.path.join(d, "a.txt"), b"text with " + MARKER + b" in it\n")
    middle, sparse = os.path.join(d, "middle.bin"), os.path.join(d, "big.bin")
    for path, size in ((middle, 6 << 30), (sparse, 64 << 30)):
        with open(path, "wb") as f:
            f.truncate(size)
    master, slave = pty.openpty()
    run = subprocess.Popen([host, library, "scan", "--max-file-bytes", "128G", "set", marked, middle, sparse],
                           cwd=folder,
                           stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, preexec_fn=default_interrupts)
    os.close(slave)
    shown = b""
    progress_text = re.compile(rb"files, [0-9]+ members, [0-9.]+ MiB/s")
    while not progress_text.search(shown):
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    progress = progress_text.search(shown) is not None
    run.send_signal(signal.SIGTERM)
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    run.wait()
    os.remove(sparse)
    os.remove(middle)
    seen = [line for line in visible_lines(shown.decode("utf-8", "replace")) if line]
    expect("scan stopped while its progress shows: the progress came", progress, repr(shown[-200:]))
    expect("scan stopped while its progress shows: killed, the result line last and no progress text",
           run.returncode == -signal.SIGTERM and seen == [marked + ": Sample.Marker FOUND", middle + ": OK"],
           "%d %r" % (run.returncode, seen))

    # The words: scan's status 0 with a file skipped for its size, the ZIP
    # walk's entry bound, a closed output, repair's temporary under SIGKILL,
    # where scripts/example leaves its files and every command in the README.
    run = subprocess.run([host, library, "scan", "--max-file-bytes", "10", "set", "sample/clean.txt"], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    scan_help = subprocess.run([host, library, "scan", "--help"], stdout=subprocess.PIPE).stdout.decode()
    joined = scan_help.replace("\n" + " " * 25, " ").replace("\n     ", " ")
    expect("a file over --max-file-bytes: SKIPPED, status 0",
           run.returncode == 0 and b"sample/clean.txt: SKIPPED" in run.stdout, run.stdout.decode())
    expect("scan --help: status 0 allows a file skipped for its size",
           "0  nothing was found and no error occurred (a file larger than --max-file-bytes is SKIPPED, unread, "
           "and leaves the status 0)" in joined and "every path was read" not in joined, scan_help)
    expect("scan --help: the ZIP walk's entry bound",
           "the walk of a ZIP archive ends after 100 x N entries (default 10000)" in joined, scan_help)
    usage = subprocess.run([host, "--help"], stdout=subprocess.PIPE).stdout.decode()
    expect("--help: a closed output ends a command by SIGPIPE", "SIGPIPE" in usage and "141" in usage, usage)
    repair_help = subprocess.run([host, "repair", "--help"], stdout=subprocess.PIPE).stdout.decode()
    expect("repair --help: SIGPIPE handled, SIGKILL's temporary beside OUT",
           "SIGPIPE leave no part" in repair_help.replace("\n", " ") and
           ".scancore-repair-XXXXXX) beside OUT" in repair_help.replace("\n", " "), repair_help)
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    flowing = " ".join(readme.split())
    expect("README: where scripts/example leaves its set and sample",
           "into `build/release/examples/scan_example` (as `set` and `sample`)" in flowing)
    expect("README: the sets command among the commands",
           "build/release/libscancore.so sets FIND NAMES REPAIR EXTRA HIT MISS" in readme)
    expect("README: SIGKILL leaves repair's temporary too", "as `repair` does beside OUT" in flowing)
    expect("README: what a closed output gives", "ends any command by SIGPIPE, as it ends clamscan: status 141" in
           flowing)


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

    def put(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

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
                   second + ": OK (damaged archive: walk ended after 1 members: a block header's CRC-16 does not "
                   "match)"], {"Damaged or unsupported": "2"}))
    # A sample whose file header's CRC does not match (unar reads its member
    # all the same).
    sample = os.path.join(FIXTURES, "rar", "junrar_bad-header-crc.rar")
    if os.path.exists(sample):
        cases.append(("a RAR sample whose file header's CRC does not match", [sample], 0,
                      [sample + ": OK (damaged archive: walk ended after 0 members: a block header's CRC-16 does not "
                       "match)"], {"Damaged or unsupported": "1"}))
    else:
        print("skip the RAR sample with a wrong header CRC: the fixture corpus is absent")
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
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = " ".join(f.read().split())
    expect("README: LZMA members are not read to their stated size", "A stored, LZMA," not in readme)
    expect("README: method 14 as the scan tells it", "`SKIPPED (compression method 14 is not supported)`" in readme)


def check_movie_sizes(host, library, folder, work):
    """A compressed movie's entry is as long as its length field states
    before it is read, as list shows it; the scan decodes the stream past
    a length field that understates it, with limits above 2 GiB honoured."""
    d = os.path.join(work, "movie-sizes")
    os.mkdir(d)
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    movie = sample.movie_bytes(MARKER)

    def stating(length, cws=movie):
        return cws[:4] + struct.pack("<I", length) + cws[8:]

    listed = [("the sample's movie", os.path.join(folder, "sample", "movie.swf"), 110)]
    for name, length in (("understated.swf", 100), ("unstated.swf", 0), ("overstated.swf", 0x90000000)):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(stating(length))
        listed.append((name, path, length))
    for what, path, length in listed:
        got = subprocess.run([host, library, "list", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rows = got.stdout.decode("utf-8", "replace").splitlines()[1:]
        expect("list %s: its stated length" % what,
               got.returncode == 0 and rows == ["1\t%s\t%d\t0x00040001" % (os.path.basename(path), length)],
               repr(got.stdout) + got.stderr.decode("utf-8", "replace"))
    # A movie that states 100 bytes and decodes to 2.25 GiB of zeros with
    # the marker at 2.125 GiB.
    whole, at = 9 << 28, 17 << 27
    packer = zlib.compressobj(9)
    zeros = bytes(1 << 24)
    parts = []
    for start, end in ((8, at), (at + len(MARKER), whole)):
        for piece in range(start, end, len(zeros)):
            parts.append(packer.compress(zeros[:min(len(zeros), end - piece)]))
        if start == 8:
            parts.append(packer.compress(MARKER))
    big = os.path.join(d, "big.swf")
    with open(big, "wb") as f:
        f.write(b"CWS\x0a" + struct.pack("<I", 100) + b"".join(parts) + packer.flush())
    parts = None
    inflater = zlib.decompressobj()
    decoded = 8
    with open(big, "rb") as f:
        f.seek(8)
        for piece in iter(lambda: f.read(1 << 16), b""):
            # Pieces of a mebibyte: a 64 KiB piece of zeros inflates to 64 MiB.
            while piece:
                decoded += len(inflater.decompress(piece, 1 << 20))
                piece = inflater.unconsumed_tail
        decoded += len(inflater.flush())
    expect("big movie: zlib decodes 2.25 GiB", inflater.eof and decoded == whole, "%d" % decoded)
    held = "damaged member: its stated length is 100 bytes, it holds"
    member = 2300 << 20
    for name, options, status, line in (
            ("a 2.25 GiB movie that states 100 bytes, the limits at 3 and 4 GiB",
             ["--max-member-bytes", "3G", "--max-file-bytes", "4G"], 1,
             "Sample.Marker FOUND (%s %d bytes)" % (held, whole)),
            ("a 2.25 GiB movie that states 100 bytes, the member limit at 2300 MiB",
             ["--max-member-bytes", "2300M", "--max-file-bytes", "4G"], 1,
             "Sample.Marker FOUND (%s more than %d bytes; limit: member larger than %d bytes, only its first %d "
             "bytes scanned)" % (held, member, member, member))):
        started = time.time()
        got_status, got, errors = scan(host, library, options + ["set", big], folder)
        print("%s: %.1f s" % (name, time.time() - started))
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        expect(name + ": its line", big + "/big.swf: " + line in verdicts(got), repr(got))
    os.remove(big)


def zip_laid_out(members, order=None, repeat_first=False):
    """A ZIP archive (Zip64 end records) of (name, data, streamed) members,
    data deflated when there is any; the directory's records in `order` (of
    the members), the first record again after itself with `repeat_first`
    (under that name when it is one), and a member whose order leaves it
    out has no record."""
    out, records = bytearray(), []
    for name, plain, streamed in members:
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
    (peak memory by the preloaded shim; not in a sanitized build)."""
    d = os.path.join(work, "zip-bound")
    os.mkdir(d)
    set_dir = os.path.join(folder, "set")
    carried = b"text with " + MARKER + b" in it\n" * 40
    marker = (b"marker.txt", carried, False)

    def empties(count):
        return [(b"%07d" % i, b"", False) for i in range(count)]

    def put(name, data):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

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
        for what, members, repeat in (("a streamed first member", [first] + empties(count) + [marker], False),
                                      ("two records naming the first header", empties(count) + [marker], True)):
            path = put("walk-%d.zip" % count, zip_laid_out(members, repeat_first=repeat))
            lines, kb = peak(path)
            expect("%d empty members, %s: the marker found" % (count, what),
                   path + "/marker.txt: Sample.Marker FOUND" in lines)
            expect("%d empty members, %s: at most %d MiB" % (count, what, most), within(kb, most),
                   "%d kB, a small walk %d kB" % (kb, small_kb))
            os.remove(path)
    shutil.rmtree(d)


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
    (no member). Each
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
    expect("ZIP bases: a lone member whose CRC-32 is wrong is no member", wrong_lines == [wrong_crc + ": OK"],
           repr(wrong_lines))
    expect("ZIP bases: the limit counted", summary(lines).get("Limits reached") == "1", repr(summary(lines)))
    shutil.rmtree(d)


def main():
    host, library, folder = (os.path.abspath(a) for a in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="scan-check-")
    try:
        check_sample(host, library, folder)
        check_repair(host, library, folder, work)
        check_cases(host, library, folder, work)
        check_walk_costs(host, library, folder, work)
        check_zip_bound(host, library, folder, work)
        check_zip_bases(host, library, folder, work)
        check_name_classes(host, library, work)
        check_step_budget(host, library, folder, work)
        check_terminal(host, library, folder, work)
        check_interrupts(host, library, folder, work)
        check_dead_output(host, library, folder, work)
        check_repair_command(host, library, work)
        check_sets(host, library, folder, work)
        check_usage(host, library, folder, work)
        check_commands(host, library, folder, work)
        check_command_inputs(host, library, folder, work)
        check_readme(host, library, folder)
        check_compressed_streams(host, library, folder, work)
        check_user_losses(host, library, folder, work)
        check_told_damage(host, library, folder, work)
        check_movie_sizes(host, library, folder, work)
    finally:
        for point in MOUNTS:
            subprocess.run(["umount", point])
        shutil.rmtree(work)
    if failures:
        sys.exit(1)
    print("scan example: every verdict, the repair, the damaged inputs and the limits as expected")


if __name__ == "__main__":
    main()
