#!/usr/bin/env python3
"""Checks the example host's scan command on the scan example that
scan_sample.py wrote into DIR: every line of the sample's scan and its exit
status, the repaired copy, then damaged input (archives, members, a DAT set),
the limits, encrypted members, escaped names and, run as another user,
unreadable files and folders.

    check_scan.py HOST LIBRARY DIR
"""
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

MARKER = b"SCANCORE-SAMPLE-MARKER"
failures = []


def expect(what, condition, detail=""):
    if not condition:
        failures.append(what)
        sys.stderr.write("FAILED: %s %s\n" % (what, detail))


def scan(host, library, args, cwd, user=None):
    command = [host, library, "scan"] + args
    if user:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    run = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return run.returncode, run.stdout.decode("utf-8", "replace").splitlines(), run.stderr.decode("utf-8", "replace")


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
           "sample/nested.zip: OK (not repaired: the detection lies inside a container)" in got)
    with open(os.path.join(out, "infected.txt"), "rb") as f:
        expect("repair: the copy ends before the marker", f.read() == before[:before.index(MARKER)])
    with open(infected, "rb") as f:
        expect("repair: the scanned file is unchanged", f.read() == before)
    expect("repair: only the repaired file is written", os.listdir(out) == ["infected.txt"], repr(os.listdir(out)))
    # A second run does not overwrite the first copy.
    scan(host, library, ["--repair", out, "set", "sample/infected.txt"], folder)
    expect("repair: a taken name gets a number", sorted(os.listdir(out)) == ["infected.txt", "infected.txt.1"],
           repr(os.listdir(out)))


def zip_of(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return bytearray(buffer.getvalue())


def check_damage_and_limits(host, library, folder, work):
    """A table of inputs, each with the lines (or line prefixes) it must
    give and the summary counters."""
    carried = b"text with " + MARKER + b" in it\n" * 40
    d = os.path.join(work, "damage")
    os.mkdir(d)

    def put(name, data):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        return os.path.join(d, name)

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
    empty = put("empty.zip", zip_of([("empty.txt", b"")]))
    method = zip_of([("packed.bin", b"nothing to find\n")], zipfile.ZIP_STORED)
    method[8] = 14  # the local and the central record name LZMA, which no decoder here reads
    method[method.index(b"PK\x01\x02") + 10] = 14
    method = put("method.zip", method)
    sample = os.path.join(folder, "sample", "nested.zip")
    movie = os.path.join(folder, "sample", "movie.swf")
    cases = [
        ("truncated ZIP", [], [truncated], 0, [truncated + ": ERROR (damaged ZIP archive, not opened*"], {"Errors": "1"}),
        ("undecodable member", [], [undecodable], 1,
         [undecodable + "/broken.txt: ERROR (member cannot be decoded)",
          undecodable + "/fine.txt: Sample.Marker FOUND"], {"Errors": "1", "Found": "1"}),
        ("CRC mismatch", [], [crc], 1, [crc + "/a.txt: Sample.Marker FOUND (damaged member: its CRC-32 does not match)"],
         {"Errors": "1"}),
        ("control bytes escaped", [], [named], 1, [named + "/bad\\x1Bname\\x5C.txt: Sample.Marker FOUND"], {}),
        ("empty member", [], [empty], 0, [empty + "/empty.txt: OK (empty)"], {"Errors": "0", "Members scanned": "1"}),
        ("unsupported method", [], [method], 0,
         [method + "/packed.bin: ERROR (compression method 14 is not supported)"], {"Errors": "1"}),
        ("missing path", [], [os.path.join(d, "none")], 0, [os.path.join(d, "none") + ": ERROR (cannot open: *"],
         {"Errors": "1"}),
        ("nesting depth", ["--max-depth", "1"], [sample], 0,
         [sample + "/inner.zip.gz: OK (limit: container not opened at nesting depth 1)"], {"Limits reached": "1"}),
        ("members per archive", ["--max-members", "1"], [sample], 0,
         [sample + "/readme.txt: OK", sample + ": OK (limit: only the first 1 members scanned)"],
         {"Limits reached": "1", "Members scanned": "1"}),
        ("as many members as the limit", ["--max-members", "2"], [sample], 1,
         [sample + "/inner.zip.gz: OK", sample + ": OK"], {"Limits reached": "0"}),
        ("bytes per member", ["--max-member-bytes", "40"], [movie], 0,
         [movie + "/movie.swf: SKIPPED (limit: member larger than 40 bytes)", movie + ": OK"], {"Limits reached": "1"}),
        ("bytes per file", ["--max-file-bytes", "500"], [sample], 0,
         [sample + "/inner.zip.gz: SKIPPED (limit: 500 bytes per file reached, the rest of the file is not scanned)"],
         {"Limits reached": "1"}),
        ("file larger than the per-file limit", ["--max-file-bytes", "100"], [sample], 0,
         [sample + ": SKIPPED (limit: file larger than 100 bytes)"], {"Limits reached": "1", "Files scanned": "0"}),
    ]
    if shutil.which("zip"):
        secret = os.path.join(work, "secret.txt")
        with open(secret, "wb") as f:
            f.write(carried)
        encrypted = os.path.join(d, "encrypted.zip")
        subprocess.run(["zip", "-q", "-j", "-P", "password", encrypted, secret], check=True)
        cases.append(("encrypted member", [], [encrypted], 0,
                      [encrypted + "/secret.txt: SKIPPED (encrypted member, not scanned)"], {"Encrypted members": "1"}))
    else:
        print("skip encrypted member: zip is not installed")
    for name, options, paths, status, lines, counters in cases:
        got_status, got, errors = scan(host, library, options + ["set"] + paths, folder)
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        shown = verdicts(got)
        for line in lines:
            expect(name + ": " + line, any(matches(g, line) for g in shown), repr(shown))
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
        expect(name + ": no live blocks", "live blocks" not in errors, errors)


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


def check_permissions(host, library, folder, work):
    """As root every file is readable: the scan runs as nobody over a folder
    and a file that only their owner may read."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skip permissions: they are tested as root through setpriv, which needs root and setpriv")
        return
    nobody = 65534
    place = tempfile.mkdtemp(prefix="scan-perm-")
    try:
        os.chmod(place, 0o755)
        for sub in ("open", "locked"):
            os.mkdir(os.path.join(place, sub))
            with open(os.path.join(place, sub, "a.txt"), "wb") as f:
                f.write(MARKER)
        with open(os.path.join(place, "unreadable.txt"), "wb") as f:
            f.write(MARKER)
        os.chmod(os.path.join(place, "open"), 0o755)
        os.chmod(os.path.join(place, "open", "a.txt"), 0o644)
        os.chmod(os.path.join(place, "locked"), 0o000)
        os.chmod(os.path.join(place, "unreadable.txt"), 0o000)
        # The sample set must be readable by that user; so must the programs.
        reachable = subprocess.run(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
                                    "test", "-r", os.path.join(folder, "set", "find.dat"), "-a", "-r", library])
        if reachable.returncode != 0:
            print("skip permissions: the build or the sample is not readable by another user")
            return
        status, got, errors = scan(host, library, ["set", place], folder, user=nobody)
        shown = verdicts(got)
        expect("permissions: status", status == 1, "%d %s" % (status, errors))
        want = [place + "/locked: ERROR (cannot open folder: Permission denied)",
                place + "/open/a.txt: Sample.Marker FOUND",
                place + "/unreadable.txt: ERROR (cannot read: Permission denied)"]
        expect("permissions: lines", shown == want, repr(shown))
        expect("permissions: errors", summary(got).get("Errors") == "2", repr(summary(got)))
    finally:
        os.chmod(os.path.join(place, "locked"), 0o755)
        shutil.rmtree(place)


def main():
    host, library, folder = (os.path.abspath(a) for a in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="scan-check-")
    try:
        check_sample(host, library, folder)
        check_repair(host, library, folder, work)
        check_damage_and_limits(host, library, folder, work)
        check_sets(host, library, folder, work)
        check_permissions(host, library, folder, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(1)
    print("scan example: every verdict, the repair, the damaged inputs and the limits as expected")


if __name__ == "__main__":
    main()
