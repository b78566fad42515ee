#!/usr/bin/env python3
"""Checks the example host's scan command on the scan example that
scan_sample.py wrote into DIR: every line of the sample's scan and its exit
status, the repaired copy, and the manuals' copies of the sample's scan and
of the usage texts.

    check_sample.py HOST LIBRARY DIR
"""
import difflib
import os
import resource
import signal
import subprocess
import sys

from harness import MARKER, expect, manuals, matches, run_checks, scan, summary
from shims import LINK_SHIM, build_read_failure_shim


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
    lines = manuals().splitlines()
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


def checks(host, library, folder, work):
    check_sample(host, library, folder)
    check_repair(host, library, folder, work)
    check_readme(host, library, folder)


if __name__ == "__main__":
    run_checks(checks, "scan example: the sample's verdicts, its repair and the manuals' copies as expected")
