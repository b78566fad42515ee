#!/usr/bin/env python3
"""Checks the example host's repair command: its exit statuses and what it
leaves in OUT, beside it and on signals.

    check_repair_command.py HOST LIBRARY DIR
"""
import errno
import os
import random
import shutil
import signal
import subprocess

from harness import NOBODY, SAMPLES, default_interrupts, expect, run_checks, wait_for
from shims import CALLS_SHIM, WRITE_SHIM, build_read_failure_shim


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


def checks(host, library, folder, work):
    check_repair_command(host, library, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the repair command as expected")
