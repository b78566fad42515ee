#!/usr/bin/env python3
"""Scans the mutants mutant_sample.py wrote with the example host, in one
scan of their folder with a member limit of 10 (so that the ZIP walk's bound,
a hundred times it, is within reach of a seed of a thousand entries), and
compares the ones it finds (a FOUND line of the file itself) with LIST, the
committed names of every mutant the build finds: fails naming each listed
mutant that is no longer found, and notes the ones found that LIST does not
name (a change that finds more updates LIST in the same commit). Every
mutant must get its line and the scan must end with status 0 or 1; LIST's
first line holds the SHA-256 of the mutants it was made from, and other
mutants than those fail the check as well.

    check_mutants.py [--write] HOST LIBRARY SETDIR MUTANTDIR LIST

--write writes LIST from this scan instead. To regenerate it (from the
top of the tree, after `scripts/build native scancore scancore_example_host`):

    python3 examples/host/samples/mutant_sample.py /tmp/mutants && python3 examples/host/checks/check_mutants.py --write \\
        build/native/examples/host/scancore_example_host build/native/libscancore.so \\
        /tmp/mutants/set /tmp/mutants/mutants examples/host/checks/mutants_found.txt
"""
import hashlib
import os
import re
import subprocess
import sys
import time

REGENERATE = "examples/host/samples/mutant_sample.py DIR, then examples/host/checks/check_mutants.py --write"
TIMEOUT = 900
OPTIONS = ["--max-members", "10"]


def mutants_digest(folder, names):
    digest = hashlib.sha256()
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        digest.update(b"%s %d\n" % (name.encode(), len(data)))
        digest.update(data)
    return digest.hexdigest()


def scan(host, library, set_dir, folder, names):
    """{name: its own lines}, the status and standard error of one scan
    of the folder."""
    parent, base = os.path.split(os.path.abspath(folder))
    done = subprocess.run([os.path.abspath(host), os.path.abspath(library), "scan"] + OPTIONS +
                          [os.path.abspath(set_dir), base],
                          cwd=parent,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    lines = {name: [] for name in names}
    prefix = base + "/"
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        if not line.startswith(prefix) or ": " not in line:
            continue
        path, verdict = line[len(prefix):].split(": ", 1)
        if path in lines:
            lines[path].append(verdict)
    return lines, done.returncode, done.stderr.decode("utf-8", "replace")


FOUND = re.compile(r"\S+ FOUND( \(.*\))?")


def read_list(path):
    with open(path) as f:
        rows = [line.rstrip("\n") for line in f]
    digest = None
    names = []
    for row in rows:
        if row.startswith("# sha256 "):
            digest = row.split()[2]
        elif row and not row.startswith("#"):
            names.append(row)
    return digest, names


def write_list(path, digest, count, found):
    with open(path, "w") as f:
        f.write("# sha256 %s of the %d mutants of examples/host/samples/mutant_sample.py\n" % (digest, count))
        f.write("# The mutants the example host finds, one a line; written by\n"
                "# examples/host/checks/check_mutants.py --write (see its usage).\n")
        for name in found:
            f.write(name + "\n")


def main():
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if len(args) != 5:
        sys.stderr.write("usage: check_mutants.py [--write] HOST LIBRARY SETDIR MUTANTDIR LIST\n")
        return 2
    host, library, set_dir, folder, list_path = args
    names = sorted(os.listdir(folder))
    digest = mutants_digest(folder, names)
    started = time.monotonic()
    try:
        lines, status, errors = scan(host, library, set_dir, folder, names)
    except subprocess.TimeoutExpired:
        sys.stderr.write("FAILED: the scan of %s still ran after %d s\n" % (folder, TIMEOUT))
        return 1
    seconds = time.monotonic() - started
    failed = []
    if status not in (0, 1):
        failed.append("the scan's exit status is %d: %s" % (status, errors.strip()[-2000:]))
    missing = [name for name in names if not lines[name]]
    if missing:
        failed.append("no line for %d mutants: %s" % (len(missing), " ".join(missing[:20])))
    found = [name for name in names if any(FOUND.fullmatch(v) for v in lines[name])]
    print("%d mutants, %d found, scanned in %.1f s" % (len(names), len(found), seconds))

    if write:
        if failed:
            for what in failed:
                sys.stderr.write("FAILED: %s\n" % what)
            sys.stderr.write("%s not written\n" % list_path)
            return 1
        write_list(list_path, digest, len(names), found)
        print("wrote %s" % list_path)
        return 0

    if not os.path.isfile(list_path):
        sys.stderr.write("FAILED: no list %s: write it with %s\n" % (list_path, REGENERATE))
        return 1
    listed_digest, listed = read_list(list_path)
    if listed_digest != digest:
        failed.append("the mutants are not the ones %s was made from (sha256 %s, listed %s): regenerate it with %s"
                      % (list_path, digest, listed_digest, REGENERATE))
    found_set = set(found)
    lost = [name for name in listed if name not in found_set]
    for name in lost:
        failed.append("listed but not found: %s: %s" % (name, " | ".join(lines.get(name, [])) or "no line"))
    listed_set = set(listed)
    more = [name for name in found if name not in listed_set]
    if more:
        print("note: %d mutants found that %s does not list (update it with %s):" % (len(more), list_path, REGENERATE))
        for name in more:
            print("  %s: %s" % (name, " | ".join(lines[name])))
    for what in failed:
        sys.stderr.write("FAILED: %s\n" % what)
    if failed:
        sys.stderr.write("%d listed mutants no longer found\n" % len(lost))
        return 1
    print("every listed mutant is found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
