#!/usr/bin/env python3
"""Scans the same paths with two builds of the example host and library,
each with the scan example's signature set (or SETDIR), and prints every
file or member found before and not found after, with both builds' lines,
then the counts: found before and after, lost and newly found. Exit status
1 when something is lost, 0 otherwise, 2 when a scan does not run.

    compare_scans.py [--set SETDIR] HOST_BEFORE LIB_BEFORE HOST_AFTER LIB_AFTER PATH...

For instance, before merging, a build of the main line (in OLD) against this
tree's build over a folder of samples and the mutants of mutant_sample.py DIR:

    compare_scans.py OLD/build/native/examples/host/scancore_example_host OLD/build/native/libscancore.so \\
        build/native/examples/host/scancore_example_host build/native/libscancore.so SAMPLES DIR/mutants
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
import scan_sample  # noqa: E402

FOUND = re.compile(r"\S+ FOUND( \(.*\))?")


def scan(host, library, set_dir, paths):
    """[(path, [verdicts])] in the order printed, or None when the scan did
    not end with status 0 or 1."""
    done = subprocess.run([host, library, "scan", set_dir, "--"] + paths, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        sys.stderr.write("%s: exit status %d\n%s" % (host, done.returncode, done.stderr.decode("utf-8", "replace")))
    if done.returncode < 0:
        return None
    out = {}
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        if not line:
            break
        if ": " in line:
            path, verdict = line.split(": ", 1)
            out.setdefault(path, []).append(verdict)
    return out


def found(lines):
    return {path for path, verdicts in lines.items() if any(FOUND.fullmatch(v) for v in verdicts)}


def main():
    args = sys.argv[1:]
    set_dir = None
    if args[:1] == ["--set"] and len(args) > 1:
        set_dir, args = args[1], args[2:]
    if len(args) < 5:
        sys.stderr.write("usage: compare_scans.py [--set SETDIR] HOST_BEFORE LIB_BEFORE HOST_AFTER LIB_AFTER "
                         "PATH...\n")
        return 2
    with tempfile.TemporaryDirectory(prefix="compare-scans-") as work:
        if set_dir is None:
            set_dir = os.path.join(work, "set")
            scan_sample.write_set(set_dir)
        before = scan(args[0], args[1], set_dir, args[4:])
        after = scan(args[2], args[3], set_dir, args[4:])
    if before is None or after is None:
        return 2
    found_before, found_after = found(before), found(after)
    lost = [path for path in before if path in found_before and path not in found_after]
    for path in lost:
        print(path)
        print("  before: " + " | ".join(before[path]))
        print("  after:  " + (" | ".join(after[path]) if path in after else "no line"))

    def counted(paths):
        files = sum(1 for path in paths if os.path.isfile(path))
        return "%d (%d files, %d members)" % (len(paths), files, len(paths) - files)

    print("found before: %s" % counted(found_before))
    print("found after:  %s" % counted(found_after))
    print("lost: %s; newly found: %s" % (counted(lost), counted(found_after - found_before)))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
