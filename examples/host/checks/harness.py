"""The harness the example host's scan checks share: expect() and the
failures it gathers, running the host and reading its lines and summary,
the paths of the host's folders and the fixtures, builders of ZIP and gzip
inputs, dropping privileges, small tmpfs mounts, the summary's figures, the
manuals' text, and run_checks(), which gives a check its work folder and
cleans up after it."""
import io
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

MARKER = b"SCANCORE-SAMPLE-MARKER"
HEADER = b"SCANCORE-HEADER"
failures = []


def expect(what, condition, detail=""):
    if not condition:
        failures.append(what)
        sys.stderr.write("FAILED: %s %s\n" % (what, detail))


HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.dirname(HERE)
SAMPLES = os.path.join(HOST, "samples")
ROOT = os.path.join(HOST, "..", "..")
FIXTURES = os.path.join(ROOT, "..", "shared", "fixtures")
NOBODY = 65534


def run_host(command, cwd, user=None, env=None, preexec_fn=None):
    if user:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    if env:
        env = dict(os.environ, **env)
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          preexec_fn=preexec_fn)


def scan(host, library, args, cwd, user=None, raw=False, env=None, preexec_fn=None):
    run = run_host([host, library, "scan"] + args, cwd, user, env, preexec_fn)
    out = run.stdout.decode("utf-8", "replace").splitlines()
    errors = run.stderr.decode("utf-8", "replace")
    if raw:
        return run.returncode, out, errors, run.stdout
    return run.returncode, out, errors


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


def zip_of(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return bytearray(buffer.getvalue())


def gzip_tool(data):
    return subprocess.run(["gzip", "-n", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def gzip_member(data, header_crc_wrong=False, name=None):
    """A gzip member; with a header CRC (FHCRC) that does not match, which
    gzip -dc and zlib refuse; or with every header field (extra field, the
    stored NAME, a comment and a header CRC that matches)."""
    flags = 0x02 if header_crc_wrong else 0x1E if name else 0
    head = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03"
    if name:
        head += struct.pack("<H", 6) + b"xy\x02\0ab" + name + b"\0" + b"a comment\0"
    if flags & 0x02:
        head += struct.pack("<H", (zlib.crc32(head) & 0xFFFF) ^ (0x5555 if header_crc_wrong else 0))
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    return head + raw.compress(data) + raw.flush() + struct.pack("<II", zlib.crc32(data), len(data))


def gzip_lookalike(*pieces):
    """A valid gzip file whose first block is a stored one that starts 78 01,
    the bytes of a zlib header the reader tolerates, followed by the pieces
    (a sync flush between them): what gzip -dc decodes differs from what the
    reader decodes."""
    first = 0x0101
    stored = bytes([0x78]) + struct.pack("<HH", first, first ^ 0xFFFF) + struct.pack("<H", first) + b"a" * (first - 2)
    fixed = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
    rest = b"".join(fixed.compress(piece) + fixed.flush(zlib.Z_SYNC_FLUSH) for piece in pieces[:-1])
    rest += fixed.compress(pieces[-1]) + fixed.flush()
    plain = stored[5:] + b"".join(pieces)
    return b"\x1f\x8b\x08\0\0\0\0\0\0\x03" + stored + rest + struct.pack("<II", zlib.crc32(plain), len(plain))


def found(files, detections):
    return "%d infected file%s (%d detection%s)" % (files, "" if files == 1 else "s", detections,
                                                      "" if detections == 1 else "s")


def can_drop_privileges(host, library, folder):
    """Whether the scan can run as nobody: root, setpriv, and the programs and
    the sample set readable by that user."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return False
    reachable = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                "test", "-r", os.path.join(folder, "set", "find.dat"), "-a", "-r", library,
                                "-a", "-x", host])
    return reachable.returncode == 0


# Folders mounted by the check, unmounted when it ends.
MOUNTS = []


def small_tmpfs(work, name="small-tmp", size="8m"):
    """A tmpfs of SIZE (8 MiB) mounted as WORK/NAME; None where one cannot be
    mounted."""
    point = os.path.join(work, name)
    os.mkdir(point)
    if os.geteuid() != 0 or not shutil.which("mount"):
        return None
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % size, "tmpfs", point],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None
    MOUNTS.append(point)
    return point


def check_figures(name, totals):
    """The summary's figures agree: MiB from the bytes, files/s and MiB/s from
    the files, the bytes and the time."""
    data = re.match(r"([0-9.]+) MiB \(([0-9]+) bytes\)$", totals.get("Data scanned", ""))
    time = re.match(r"([0-9.]+) s \(([0-9.]+) files/s, ([0-9.]+) MiB/s\)$", totals.get("Time", ""))
    expect(name + ": the data and time lines", data and time, repr(totals))
    if not (data and time):
        return
    mib = int(data.group(2)) / 1048576.0
    expect(name + ": data in MiB", abs(float(data.group(1)) - mib) <= 0.006, repr(totals))
    seconds = float(time.group(1))
    if seconds >= 0.05:  # the printed time is rounded to the millisecond
        files = int(totals["Files scanned"])
        rate = files / seconds
        expect(name + ": files/s counts files", abs(float(time.group(2)) - rate) <= 0.05 + rate * 0.02, repr(totals))
        expect(name + ": MiB/s", abs(float(time.group(3)) - mib / seconds) <= 0.006 + mib / seconds * 0.02,
               repr(totals))


def visible_lines(text):
    """The lines a terminal shows for `text`: a carriage return goes back to
    the line's start, ESC [ K clears to its end."""
    lines = []
    for raw in text.split("\n"):
        line, column, at = [], 0, 0
        while at < len(raw):
            if raw.startswith("\x1b[K", at):
                del line[column:]
                at += 3
                continue
            char = raw[at]
            at += 1
            if char == "\r":
                column = 0
            elif column < len(line):
                line[column] = char
                column += 1
            else:
                line.append(char)
                column += 1
        lines.append("".join(line))
    return lines


def file_writer(folder, mode=None):
    """A function that writes (name, data) into `folder` and gives the
    file's path, its mode set to `mode` when one is given."""
    def put(name, data):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path
    return put


def read_to_end(master):
    """What the terminal's end `master` gives until its other end closes."""
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    return shown


def ended_within(run, seconds):
    """Whether the process `run` ends within `seconds`; one that does not
    is killed and reaped."""
    try:
        run.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
        return False


def wait_for(condition, seconds):
    """Polls until `condition()` holds or `seconds` pass: its last value."""
    end = time.time() + seconds
    while not condition() and time.time() < end:
        time.sleep(0.02)
    return condition()


def default_interrupts():
    """A child of a shell that ignores SIGINT would ignore it too; SIGQUIT
    dumps no core."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def manuals():
    """The manuals' text: README.md, then examples/host/README.md where it
    exists; each copy and phrase the checks look for stands in one of them."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    host_manual = os.path.join(HOST, "README.md")
    if os.path.exists(host_manual):
        with open(host_manual) as f:
            text += "\n" + f.read()
    return text


def run_checks(checks, done):
    """Runs CHECKS(host, library, folder, work) on the command line's HOST
    LIBRARY DIR with a work folder of its own, unmounts and removes what it
    leaves, and exits 1 when an expectation failed, else prints DONE."""
    host, library, folder = (os.path.abspath(a) for a in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="scan-check-")
    try:
        checks(host, library, folder, work)
    finally:
        for point in MOUNTS:
            subprocess.run(["umount", point])
        shutil.rmtree(work)
    if failures:
        sys.exit(1)
    print(done)
