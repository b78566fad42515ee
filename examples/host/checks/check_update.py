#!/usr/bin/env python3
"""Runs the example host's `update` command over the update sample in DIR,
prints what it prints and checks that the update succeeded and that the
written set loads with the package's target as its set id; then that
updates that cannot be done (an OUTDIR that is empty, missing or not a
folder, or locked by another update; writes or a rename that fail; a
folder where a file should be; a package that does not apply) change
nothing, leave no temporary file and say why (status 2); that an update
removes what a killed one left, keeps the owner, group and mode of the
files it replaces, and says that it replaced them when only its report is
lost.

    check_update.py HOST LIBRARY DIR

The failing writes and renames come from a preloaded shim built with the C
compiler (those cases are skipped without one); the owners' case needs root.
"""
import errno
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

NAMES = ("find.dat", "names.dat", "repair.dat")
NOBODY = 65534

# Fails every write(2) to a file whose path holds $UPDATE_FAIL_WRITES, as a
# full disk does, and every rename(2) onto a path that ends with
# $UPDATE_FAIL_RENAME with EIO.
WRITE_FAILURE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    const char* end = getenv("UPDATE_FAIL_RENAME");
    if (end && *end && strlen(to) >= strlen(end) && strcmp(to + strlen(to) - strlen(end), end) == 0) {
        errno = EIO;
        return -1;
    }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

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


def update(host, library, inputs, out_dir, env=None, stdout=subprocess.PIPE):
    run = subprocess.run([host, library, "update"] + inputs + [out_dir], stdout=stdout,
                         stderr=subprocess.PIPE, universal_newlines=True,
                         env=dict(os.environ, **env) if env else None)
    # Under user-mode emulation the emulator's own loader, of the other word
    # size, says it ignores the preloaded shim: that line is not the host's.
    told = "".join(line for line in run.stderr.splitlines(True) if not line.startswith("ERROR: ld.so: "))
    return run.returncode, run.stdout, told


def contents(folder):
    """The folder's files and their bytes (a folder in it stands as None)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            out[name] = None
            continue
        with open(path, "rb") as f:
            out[name] = f.read()
    return out


def build_shim(host, work, name="fail_writes", text=WRITE_FAILURE_SHIM):
    """The shim (by default the failing writes') for the host's word size (a
    32-bit host's emulated loader preloads it too); None without a C
    compiler."""
    with open(host, "rb") as f:
        bits32 = f.read(5)[4:5] == b"\x01"
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    source, shim = os.path.join(work, name + ".c"), os.path.join(work, name + ".so")
    with open(source, "w") as f:
        f.write(text)
    built = subprocess.run([compiler] + (["-m32"] if bits32 else []) + ["-shared", "-fPIC", "-O1", "-o", shim, source,
                           "-ldl"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if built.returncode != 0:
        sys.stderr.write(built.stderr)
        return None
    return shim


def copy_set(folder, d, to):
    os.mkdir(to)
    for name, source in zip(NAMES, d["files"]):
        shutil.copy(os.path.join(folder, source), os.path.join(to, name))


def check_failures(host, library, folder, d, want, work):
    """Updates that cannot be done: OUTDIR as it was, no temporary file, no
    `loaded set id`, status 2 with the file and the reason."""
    package = os.path.join(folder, d["package"])
    own = os.path.join(work, "own")
    copy_set(folder, d, own)
    inputs = [os.path.join(own, name) for name in NAMES] + [package]
    before = contents(own)
    missing = os.path.join(work, "missing")
    unsafe = os.path.join(work, "bad\x1b[2Jname")
    in_root = [name for name in NAMES if not os.path.exists("/" + name)]
    # (what, OUTDIR, environment, standard error)
    cases = [("missing OUTDIR", missing, None, "OUTDIR: %s: No such file or directory\n" % missing),
             ("empty OUTDIR", "", None, "OUTDIR: an empty argument names no folder\n"),
             ("OUTDIR a file", inputs[0], None, "OUTDIR: %s: %s\n" % (inputs[0], os.strerror(errno.ENOTDIR))),
             ("missing OUTDIR with an escape in its name", unsafe, None,
              "OUTDIR: %s: No such file or directory\n" % unsafe.replace("\x1b", "\\x1B"))]
    shim = build_shim(host, work)
    if shim:
        cases += [("names.dat writes fail in the set's own folder", own,
                   {"LD_PRELOAD": shim, "UPDATE_FAIL_WRITES": "names.dat"},
                   "cannot write %s/names.dat: No space left on device\n" % own),
                  ("the rename onto names.dat fails, find.dat is put back", own,
                   {"LD_PRELOAD": shim, "UPDATE_FAIL_RENAME": "/names.dat"},
                   "cannot put %s/names.dat in place: %s\nthe files replaced were put back\n"
                   % (own, os.strerror(errno.EIO)))]
    else:
        print("skip failing writes and renames: no C compiler builds the shim")
    for what, out_dir, env, told in cases:
        status, out, err = update(host, library, inputs, out_dir, env)
        expect(what + ": status 2", status == 2, "%d %s" % (status, err))
        expect(what + ": told with the file and the reason", err == told, repr(err))
        expect(what + ": no loaded set id", "loaded set id" not in out, out)
        expect(what + ": the set's files untouched, nothing left beside them", contents(own) == before,
               repr(sorted(os.listdir(own))))
        expect(what + ": no OUTDIR made", os.path.exists(missing) is False and os.path.exists(unsafe) is False)
        expect(what + ": nothing written into /", not any(os.path.exists("/" + name) for name in in_root))
        for name in in_root:  # what a faulty build wrote there
            if os.path.exists("/" + name):
                os.remove("/" + name)
    # A missing input named with an escape: named escaped.
    status, out, err = update(host, library, [unsafe] + inputs[1:], own)
    expect("a missing FIND with an escape in its name: status 2, named escaped",
           status == 2 and err == "cannot read %s: No such file or directory\n" % unsafe.replace("\x1b", "\\x1B"),
           "%d %r" % (status, err))
    # A folder where names.dat should be: refused before anything is replaced.
    with_folder = os.path.join(work, "with-folder")
    copy_set(folder, d, with_folder)
    os.remove(os.path.join(with_folder, "names.dat"))
    os.mkdir(os.path.join(with_folder, "names.dat"))
    kept = contents(with_folder)
    status, out, err = update(host, library, inputs, with_folder)
    expect("a folder where names.dat should be: status 2, told",
           status == 2 and err == "cannot write %s/names.dat: %s\n" % (with_folder, os.strerror(errno.EISDIR)),
           "%d %r" % (status, err))
    expect("a folder where names.dat should be: the other files as they were, nothing left",
           contents(with_folder) == kept, repr(os.listdir(with_folder)))
    # An update of the folder that runs (it holds the folder's lock).
    with open(os.path.join(own, ".scancore-update-find.dat-Ab3dE9"), "wb") as f:
        f.write(b"another update's temporary file")
    lock = os.open(own, os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status, out, err = update(host, library, inputs, own)
    finally:
        os.close(lock)
    expect("OUTDIR that another update holds: status 2, told, its temporary file kept",
           status == 2 and err == "OUTDIR: %s: another update is writing into it\n" % own and
           os.path.exists(os.path.join(own, ".scancore-update-find.dat-Ab3dE9")), "%d %r" % (status, err))
    # What a killed update left is removed by the next one; other names stay.
    left = [".scancore-update-find.dat-Ab3dE9", ".scancore-update-repair.dat-000000"]
    others = [".find.dat.bak", ".names.dat.1234567", "notes.txt"]
    for name in left[1:] + others:
        with open(os.path.join(own, name), "wb") as f:
            f.write(b"x")
    # The same update into its own folder, writes succeeding: the new set
    # replaces the old one, and what a killed update left goes.
    status, out, err = update(host, library, inputs, own)
    expect("update in place: status 0 and the new set's id", status == 0 and out.splitlines() == want, out + err)
    expect("update in place: the three files, a killed update's files gone, others kept",
           sorted(os.listdir(own)) == sorted(list(NAMES) + others), repr(os.listdir(own)))
    status, out, err = update(host, library, inputs, own)
    expect("update in place: the written set is the target, no package applies to it, told",
           status == 2 and "loaded set id" not in out and
           err == "cannot apply %s: the package does not start at the set's version (result 17); %s is unchanged\n"
           % (package, own), "%d %s %r" % (status, out, err))


def check_replaced(host, library, folder, d, work):
    """An update whose report cannot be written says that OUTDIR holds the
    new set; one run as root keeps the owner, group and mode of the files it
    replaces."""
    package = os.path.join(folder, d["package"])
    lost = os.path.join(work, "report-lost")
    copy_set(folder, d, lost)
    inputs = [os.path.join(folder, name) for name in d["files"]] + [package]
    with open("/dev/full", "w") as full:
        status, out, err = update(host, library, inputs, lost, stdout=full)
    expect("update with its report lost: status 2, told that OUTDIR holds the new set",
           status == 2 and err == "the update's output could not be written: %s; %s holds the updated set\n"
           % (os.strerror(errno.ENOSPC), lost), "%d %r" % (status, err))
    expect("update with its report lost: the set replaced",
           contents(lost) != contents(os.path.join(work, "with-folder")) and sorted(os.listdir(lost)) == sorted(NAMES))
    if os.geteuid() != 0:
        print("skip the owners of the files replaced: not root")
        return
    owned = os.path.join(work, "owned")
    copy_set(folder, d, owned)
    for name in NAMES:
        os.chown(os.path.join(owned, name), NOBODY, NOBODY)
        os.chmod(os.path.join(owned, name), 0o600)
    status, out, err = update(host, library, inputs, owned)
    expect("update over another user's files: status 0", status == 0, err)
    for name in NAMES:
        info = os.stat(os.path.join(owned, name))
        expect("update over another user's files: %s keeps its owner, group and mode" % name,
               (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (NOBODY, NOBODY, 0o600),
               "%d:%d %o" % (info.st_uid, info.st_gid, info.st_mode))


# Lets the first $UPDATE_RENAMES_PASS rename(2) calls through and fails the
# others with EIO.
RENAME_FAILURE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    static int done;
    if (done++ >= atoi(getenv("UPDATE_RENAMES_PASS"))) {
        errno = EIO;
        return -1;
    }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
"""


def check_user_files(host, library, folder, d, want, work):
    """An update removes only the files an update made: a user's files named
    like a set file's stay, and so does the old file it told it kept where
    putting it back failed; a killed update's new files go, and so do the old
    files it kept aside that are second links of the set's files."""
    package = os.path.join(folder, d["package"])
    inputs = [os.path.join(folder, name) for name in d["files"]] + [package]
    users = os.path.join(work, "users")
    copy_set(folder, d, users)
    mine = [".find.dat.backup", ".names.dat.before", ".repair.dat.Ab3dE9", ".find.dat.bak",
            ".scancore-update-old-find.dat-Ab3dE9", ".scancore-update-names.dat-1234567"]
    for name in mine:
        with open(os.path.join(users, name), "wb") as f:
            f.write(b"a user's file " + name.encode())
    with open(os.path.join(users, ".scancore-update-repair.dat-Zz09aB"), "wb") as f:
        f.write(b"a killed update's new file")
    os.link(os.path.join(users, "names.dat"), os.path.join(users, ".scancore-update-old-names.dat-Zz09aB"))
    status, out, err = update(host, library, inputs, users)
    expect("update beside a user's files: status 0", status == 0 and out.splitlines() == want, out + err)
    expect("update beside a user's files: theirs kept, a killed update's gone",
           sorted(os.listdir(users)) == sorted(list(NAMES) + mine), repr(sorted(os.listdir(users))))
    # The rename onto names.dat fails, then putting find.dat back fails: the
    # old find.dat is kept, told, and the next update leaves it there.
    shim = build_shim(host, work, "fail_renames", RENAME_FAILURE_SHIM)
    if not shim:
        print("skip an old file kept where it cannot be put back: no C compiler builds the shim")
        return
    back = os.path.join(work, "not-put-back")
    copy_set(folder, d, back)
    old_find = contents(back)["find.dat"]
    status, out, err = update(host, library, inputs, back, {"LD_PRELOAD": shim, "UPDATE_RENAMES_PASS": "1"})
    told = re.fullmatch(r"cannot put %s/names\.dat in place: %s\ncannot put back the old %s/find\.dat: %s; "
                        r"it is kept as (%s/\S+)\n" % ((re.escape(back), os.strerror(errno.EIO)) * 2 +
                                                       (re.escape(back),)), err)
    expect("update whose old find.dat cannot be put back: status 2, told where it is kept",
           status == 2 and told is not None, "%d %r" % (status, err))
    if not told:
        return
    kept = told.group(1)
    expect("update whose old find.dat cannot be put back: the old find.dat is there",
           os.path.exists(kept) and contents(back)[os.path.basename(kept)] == old_find)
    status, out, err = update(host, library, inputs, back)
    expect("the next update: the old find.dat it was told of kept",
           os.path.exists(kept) and contents(back)[os.path.basename(kept)] == old_find,
           "%d %r %r" % (status, err, sorted(os.listdir(back))))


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
        check_replaced(host, library, folder, d, work)
        check_user_files(host, library, folder, d, want, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(1)
    print("update failures: the set untouched, no temporary file, status 2 with the file and the reason; "
          "owners kept")


if __name__ == "__main__":
    main()
