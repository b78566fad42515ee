#!/usr/bin/env python3
"""Checks what a user can lose or is told wrong at the edges: OUT written in
place, signals, a reader that goes away, refused programs and sets, and
what the help and the manuals say.

    check_losses.py HOST LIBRARY DIR
"""
import errno
import os
import pty
import random
import re
import signal
import subprocess
import time
import zipfile

from harness import (MARKER, SAMPLES, default_interrupts, ended_within, expect, manuals, read_to_end, run_checks,
                     visible_lines)
from shims import CALLS_SHIM, build_read_failure_shim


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
            ("SIGTERM at its first write", "signal", -signal.SIGTERM,
             "%s was written in place: its folder takes no new file (%s)\n%s holds the repaired copy (300000 "
             "bytes); a signal ends the program before its report\n", kept))):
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
            told = told % ((out, os.strerror(errno.EACCES)) if mode == "none" else
                           (out, os.strerror(errno.EACCES), out) if mode == "signal" else out)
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
        ended = ended_within(run, 5)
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
    shown += read_to_end(master)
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
           "the walk of a ZIP, tar or 7z archive ends after 100 x N entries (default 10000)" in joined, scan_help)
    usage = subprocess.run([host, "--help"], stdout=subprocess.PIPE).stdout.decode()
    expect("--help: a closed output ends a command by SIGPIPE", "SIGPIPE" in usage and "141" in usage, usage)
    repair_help = subprocess.run([host, "repair", "--help"], stdout=subprocess.PIPE).stdout.decode()
    expect("repair --help: SIGPIPE handled, SIGKILL's temporary beside OUT",
           "SIGPIPE leave no part" in repair_help.replace("\n", " ") and
           ".scancore-repair-XXXXXX) beside OUT" in repair_help.replace("\n", " "), repair_help)
    readme = manuals()
    flowing = " ".join(readme.split())
    expect("README: where scripts/example leaves its set and sample",
           "into `build/release/examples/scan_example` (as `set` and `sample`)" in flowing)
    expect("README: the sets command among the commands",
           "build/release/libscancore.so sets FIND NAMES REPAIR EXTRA HIT MISS" in readme)
    expect("README: SIGKILL leaves repair's temporary too", "as `repair` does beside OUT" in flowing)
    expect("README: what a closed output gives", "ends any command by SIGPIPE, as it ends clamscan: status 141" in
           flowing)


def checks(host, library, folder, work):
    check_user_losses(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: what a user can lose as expected")
