#!/usr/bin/env python3
"""Checks the scan on a terminal and under signals: a program stopped by its
step budget, the progress text, interrupts, a dead output and the system
calls a result line costs.

    check_terminal.py HOST LIBRARY DIR
"""
import errno
import os
import platform
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

from harness import (MARKER, SAMPLES, default_interrupts, expect, run_checks, scan, summary, visible_lines,
                     wait_for, ended_within, read_to_end, zip_of)
from shims import CALLS_SHIM, WRITE_SHIM, build_read_failure_shim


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
    shown = read_to_end(master)
    os.close(master)
    status = run.wait()
    seconds = time.time() - started
    text = shown.decode("utf-8", "replace")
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


def writing_to_stdout(pid):
    """Whether the process waits in a write(2) to its standard output, or in
    a ppoll(2) for one descriptor, as the scan waits for its output."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            called = f.read().split()
    except OSError:
        return False
    return called[:2] == ["1", "0x1"] or (called[:1] == ["271"] and called[2:3] == ["0x1"])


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
        ended = ended_within(run, 5)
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


def check_calls_per_line(host, library, folder, work):
    """The result lines of 2,000 one-byte members go out at about one
    system call a line, into a pipe and into a file: counted with strace,
    the writes, signal masks, descriptor flags and polls stay under two a
    line. Skipped without strace, or where the host runs under emulation
    (the emulator's own calls would be counted)."""
    strace = shutil.which("strace")
    with open(host, "rb") as f:
        bits32 = f.read(5)[4:5] == b"\x01"
    if not strace or (bits32 and platform.machine() not in ("i386", "i686")):
        print("skip system calls per line: %s" % ("no strace" if not strace else "the host runs under emulation"))
        return
    path = os.path.join(work, "one-byte-members.zip")
    with open(path, "wb") as f:
        f.write(zip_of([("m%04d" % i, b"x") for i in range(2000)], zipfile.ZIP_STORED))
    traced = ("write", "rt_sigprocmask", "fcntl", "fcntl64", "ppoll", "poll")
    for into in ("pipe", "file"):
        log = os.path.join(work, "calls-%s.txt" % into)
        out_path = os.path.join(work, "calls-%s.out" % into)
        command = [strace, "-f", "-c", "-o", log, "-e", "trace=" + ",".join(traced), host, library, "scan", "set",
                   path]
        # LeakSanitizer does not run under a tracer.
        options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
        with open(out_path, "wb") as out:
            run = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE if into == "pipe" else out,
                                 stderr=subprocess.PIPE, timeout=300, env=dict(os.environ, ASAN_OPTIONS=options))
        text = run.stdout if into == "pipe" else open(out_path, "rb").read()
        lines = text.count(b"\n")
        if run.returncode != 0 and not os.path.exists(log):
            print("skip system calls per line: strace does not run here: %s" % run.stderr.decode()[-200:])
            return
        calls = {}
        with open(log) as f:
            for row in f:
                cells = row.split()
                if len(cells) >= 5 and cells[-1] in traced and cells[3].isdigit():
                    calls[cells[-1]] = int(cells[3])
        name = "2,000 one-byte members' lines into a %s" % into
        expect(name + ": every line", lines > 2000 and run.returncode == 0, "%d %d" % (run.returncode, lines))
        expect(name + ": under two system calls a line", sum(calls.values()) < 2 * lines,
               "%r for %d lines" % (calls, lines))


def checks(host, library, folder, work):
    check_step_budget(host, library, folder, work)
    check_terminal(host, library, folder, work)
    check_interrupts(host, library, folder, work)
    check_dead_output(host, library, folder, work)
    check_calls_per_line(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the step budget, the terminal, interrupts and dead output as expected")
