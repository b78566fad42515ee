#!/usr/bin/env python3
"""Checks the example host's usage and its other commands: a DAT set that
does not load, the usage texts, the commands' exit statuses and usages,
and what they answer for the inputs they are given.

    check_commands.py HOST LIBRARY DIR
"""
import os
import random
import re
import shutil
import subprocess
import zipfile

from harness import SAMPLES, expect, manuals, matches, run_checks, scan, verdicts, file_writer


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


def check_extra_files(host, library, folder, work):
    """An extra.dat the set does not take leaves the scan to run without its
    drivers, with a warning that says what is wrong with it: empty, damaged
    or cut short, or holding no record this set uses (a find.dat copied
    there)."""
    written = os.path.join(work, "extra-sample")
    subprocess.run(["python3", os.path.join(SAMPLES, "sample_set.py"), written], stdout=subprocess.DEVNULL, check=True)
    with open(os.path.join(written, "extra.dat"), "rb") as f:
        extra = f.read()
    with open(os.path.join(folder, "set", "find.dat"), "rb") as f:
        find = f.read()
    for what, data, told in (("empty", b"", "the extra file is empty"),
                             ("cut at 100 bytes", extra[:100],
                              "the extra file is damaged or cut short (a record does not read whole or its "
                              "checksum does not match)"),
                             ("a find.dat", find,
                              "the extra file holds no record this set uses (another kind of file, or one cut "
                              "before its first record, reads so)")):
        setdir = os.path.join(work, "set-extra-" + what.replace(" ", "-").replace(".", ""))
        shutil.copytree(os.path.join(folder, "set"), setdir)
        with open(os.path.join(setdir, "extra.dat"), "wb") as f:
            f.write(data)
        status, got, errors = scan(host, library, [setdir, "sample/clean.txt"], folder)
        expect("extra.dat %s: scanned, warned what is wrong with it" % what,
               status == 0 and got[:1] == ["sample/clean.txt: OK"] and
               errors == "warning: %s/extra.dat: %s; its drivers are not used\n" % (setdir, told), repr(errors))
        expect("extra.dat %s: the manual names the warning" % what,
               told.split(" (")[0] in manuals().replace("\n  ", " "), told)


def check_usage(host, library, folder, work):
    """--help and scan --help print the usage on standard output with status
    0; no arguments and LIBRARY alone print it on standard error with status
    2 and load nothing; a command line's error is told in one line and
    points to --help; LIBRARY may be left out when libscancore.so lies
    beside the program."""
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
    # Every refusal of a PROGRAM is named in run's usage and the manual.
    status, run_help, err = run([host, library, "run", "--help"])
    for refusal in ("no instruction after its header", "its header names no file type"):
        expect("run --help and the manual name the refusal '%s'" % refusal,
               refusal in run_help.replace("\n", " ") and refusal in manuals().replace("\n  ", " "), run_help)
    # The manuals name what the program makes and does: update's temporary
    # files (kMadePrefix in dat_update.cpp), list's containers in the order
    # it tries them, the libraries the example host links.
    text = manuals()
    flat = re.sub(r"\s+", " ", text)
    for what, shown, not_shown in ((".scancore-update-find.dat-XXXXXX", ".scancore-update-find.dat-XXXXXX",
                                    ".find.dat.XXXXXX"),
                                   ("list tries RAR before ZIP", "then the RAR container (42)) or else", None),
                                   ("liblzma among the development packages", "the example host (liblzma)", None)):
        expect("the manuals: " + what, shown in flat and (not_shown is None or not_shown not in text), what)
    # A command line's error: its one-line reason, then where the usage is
    # (not the usage), status 2. A count takes no size suffix; a size past
    # 64 bits is too large, not "not a number".
    for args, told in ((["scan", "set"], "scan takes SETDIR and at least one PATH"),
                       (["scan", "set", "sample", "--repair"], "--repair needs a folder"),
                       (["scan", "set", "sample", "--max-depth"], "--max-depth takes a number"),
                       (["scan", "set", "sample", "--bogus"], "unknown option --bogus"),
                       (["scan", "--max-depth=", "set", "sample"], "--max-depth takes a number"),
                       (["scan", "--repair=", "set", "sample"], "--repair needs a folder"),
                       (["scan", "--stats=yes", "set", "sample"], "--stats takes no value"),
                       (["scan", "--max-member-bytes", "99999999999G", "set", "sample"],
                        "--max-member-bytes 99999999999G is too large (at most 18446744073709551615)"),
                       (["scan", "--max-file-bytes=18446744073709551616", "set", "sample"],
                        "--max-file-bytes 18446744073709551616 is too large (at most 18446744073709551615)"),
                       (["scan", "--max-depth", "3K", "set", "sample"],
                        "--max-depth takes a count, without a size suffix"),
                       (["scan", "--max-members=2m", "set", "sample"],
                        "--max-members takes a count, without a size suffix"),
                       (["identify"], "identify takes 1 argument"),
                       (["repair", "a", "b"], "repair takes 3 arguments"),
                       (["bogus", "x"], "unknown command bogus")):
        status, out, err = run([host, library] + args)
        word = "" if args[0] == "bogus" else args[0] + " "
        expect("%s: status 2, the reason and where the usage is" % " ".join(args),
               status == 2 and out == "" and
               err == "%s\nTry 'scancore_example_host %s--help' for more information.\n" % (told, word), repr(err[:200]))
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

    put = file_writer(d)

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
    # A header whose mask continues in the 0x80 instruction after it, and
    # nothing more: refused as the header alone is.
    continued = put("header-continued", b"\x81\x07\x01\xff\xff\x00\x00\x00\x00\x80\x02\xff\xff\x00")
    one_byte = put("one-byte", b"\xff")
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
        (["run", clean, continued], 2, "", told(continued, "not a detection program: no instruction after its "
                                                           "header")),
        (["run", clean, one_byte], 2, "",
         told(one_byte, r"not a detection program: its header instruction runs past its end \(1 byte\)")),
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


def checks(host, library, folder, work):
    check_sets(host, library, folder, work)
    check_extra_files(host, library, folder, work)
    check_usage(host, library, folder, work)
    check_commands(host, library, folder, work)
    check_command_inputs(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the usage, the commands and their inputs as expected")
