#!/usr/bin/env python3
"""Runs the example host's `update` command over the update sample in DIR,
prints what it prints and checks that the update succeeded and that the
written set loads with the package's target as its set id; then that an
update into the set's own folder whose writes fail, and one into a missing
folder, change nothing, leave no temporary file and say why (status 2).

    check_update.py HOST LIBRARY DIR

The failing writes come from a preloaded shim built with the C compiler (the
case is skipped without one).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

NAMES = ("find.dat", "names.dat", "repair.dat")

# Fails every write(2) to a file whose path holds $UPDATE_FAIL_WRITES, as a
# full disk does.
WRITE_FAILURE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* part = getenv("UPDATE_FAIL_WRITES");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (part && *part && n > 0) {
        target[n] = 0;
        if (strstr(target, part)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real(fd, data, count);
}
"""

failures = []


def expect(what, condition, detail=""):
    if not condition:
        failures.append(what)
        sys.stderr.write("FAILED: %s %s\n" % (what, detail))


def update(host, library, inputs, out_dir, env=None):
    run = subprocess.run([host, library, "update"] + inputs + [out_dir], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True,
                         env=dict(os.environ, **env) if env else None)
    # Under user-mode emulation the emulator's own loader, of the other word
    # size, says it ignores the preloaded shim: that line is not the host's.
    told = "".join(line for line in run.stderr.splitlines(True) if not line.startswith("ERROR: ld.so: "))
    return run.returncode, run.stdout, told


def contents(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def build_shim(host, work):
    """The shim for the host's word size (a 32-bit host's emulated loader
    preloads it too); None without a C compiler."""
    with open(host, "rb") as f:
        bits32 = f.read(5)[4:5] == b"\x01"
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    source, shim = os.path.join(work, "fail_writes.c"), os.path.join(work, "fail_writes.so")
    with open(source, "w") as f:
        f.write(WRITE_FAILURE_SHIM)
    built = subprocess.run([compiler] + (["-m32"] if bits32 else []) + ["-shared", "-fPIC", "-O1", "-o", shim, source,
                           "-ldl"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if built.returncode != 0:
        sys.stderr.write(built.stderr)
        return None
    return shim


def check_failures(host, library, folder, d, want, work):
    """Updates that cannot be written: OUTDIR as it was, no temporary file,
    no `loaded set id`, status 2 with the file and the reason."""
    package = os.path.join(folder, d["package"])
    own = os.path.join(work, "own")
    os.mkdir(own)
    for name, source in zip(NAMES, d["files"]):
        shutil.copy(os.path.join(folder, source), os.path.join(own, name))
    inputs = [os.path.join(own, name) for name in NAMES] + [package]
    before = contents(own)
    missing = os.path.join(work, "missing")
    cases = [("missing OUTDIR", missing, None, "cannot write %s/find.dat: No such file or directory\n" % missing)]
    shim = build_shim(host, work)
    if shim:
        cases.append(("names.dat writes fail in the set's own folder", own,
                      {"LD_PRELOAD": shim, "UPDATE_FAIL_WRITES": "names.dat"},
                      "cannot write %s/names.dat: No space left on device\n" % own))
    else:
        print("skip failing writes: no C compiler builds the shim")
    for what, out_dir, env, told in cases:
        status, out, err = update(host, library, inputs, out_dir, env)
        expect(what + ": status 2", status == 2, "%d %s" % (status, err))
        expect(what + ": told with the file and the reason", err == told, repr(err))
        expect(what + ": no loaded set id", "loaded set id" not in out, out)
        expect(what + ": the set's files untouched, nothing left beside them", contents(own) == before,
               repr(sorted(os.listdir(own))))
        expect(what + ": no OUTDIR made", os.path.exists(missing) is False)
    # The same update into its own folder, writes succeeding: the new set
    # replaces the old one, and nothing else is left.
    status, out, err = update(host, library, inputs, own)
    expect("update in place: status 0 and the new set's id", status == 0 and out.splitlines() == want, out + err)
    expect("update in place: only the three files", sorted(os.listdir(own)) == sorted(NAMES), repr(os.listdir(own)))
    status, out, err = update(host, library, inputs, own)
    expect("update in place: the written set is the target, no package applies to it",
           status == 2 and "loaded set id" not in out, "%d %s %s" % (status, out, err))


def main():
    host, library, folder = sys.argv[1:4]
    with open(os.path.join(folder, "description.json")) as f:
        d = json.load(f)
    out_dir = os.path.join(folder, "updated")
    os.makedirs(out_dir, exist_ok=True)
    files = [os.path.join(folder, name) for name in d["files"] + [d["package"]]]
    status, out, err = update(host, library, files, out_dir)
    sys.stdout.write(out)
    want = ["event start set 0x%08X" % d["current"], "event applied, now set 0x%08X" % d["target"],
            "update result 0", "loaded set id 0x%08X" % d["target"]]
    got = out.splitlines()
    if status != 0 or got != want:
        sys.stderr.write("the example host's update differs from the sample's description:\n" + err)
        for line in want:
            if line not in got:
                sys.stderr.write("  expected: %s\n" % line)
        sys.exit(1)
    for name in NAMES:
        if not os.path.getsize(os.path.join(out_dir, name)):
            sys.exit("%s is empty" % name)
    print("update sample: the written set loads as set 0x%08X" % d["target"])
    work = tempfile.mkdtemp(prefix="update-check-")
    try:
        check_failures(host, library, folder, d, want, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(1)
    print("update failures: the set untouched, no temporary file, status 2 with the file and the reason")


if __name__ == "__main__":
    main()
