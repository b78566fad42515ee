#!/usr/bin/env python3
"""Checks the scan of tar and 7z archives made by tar, gzip, bzip2, xz and
7zz: every file they hold is a member, decoded by the scan's own readers
when it is compressed, within the limits; a cut archive as far as it reads;
an encrypted 7z member told; a 7z block that asks for more memory than
allowed told, not decoded.

    check_archives.py HOST LIBRARY DIR
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import zlib

from harness import MARKER, SAMPLES, expect, gzip_tool, matches, run_checks, scan, summary, verdicts

FOUND = "Sample.Marker FOUND"


def tool(command, data=None, cwd=None):
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          check=True).stdout


def seven_zip_crcs(data):
    """The archive with its start header's and next header's CRC-32s made
    anew (after an edit of the next header)."""
    data = bytearray(data)
    offset, size = struct.unpack_from("<QQ", data, 12)
    struct.pack_into("<I", data, 28, zlib.crc32(bytes(data[32 + offset:32 + offset + size])))
    struct.pack_into("<I", data, 8, zlib.crc32(bytes(data[12:32])))
    return bytes(data)


def check_archives(host, library, folder, work):
    d = os.path.join(work, "archives")
    os.mkdir(d)
    carried = b"notes with " + MARKER + b" in them\n" + b"a clean line\n" * 300
    clean = b"a clean line of text\n" * 400
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample

    def tree(name, files, sparse=()):
        """A folder of files (relative name: bytes); those in `sparse` with
        a 1 MiB hole after their bytes and a clean line after it."""
        top = os.path.join(work, name)
        for relative, data in files.items():
            path = os.path.join(top, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
                if relative in sparse:
                    f.seek(1 << 20, 1)
                    f.write(b"the end of a sparse file\n")
        return top

    rows = []  # (name, options, path, wanted lines, counters)
    inner = {"in/p.txt.gz": gzip_tool(carried), "in/clean.txt": clean}
    if shutil.which("bzip2"):
        inner["in/q.txt.bz2"] = tool(["bzip2", "-c"], carried)
    if shutil.which("xz"):
        inner["in/r.txt.xz"] = tool(["xz", "-c"], carried)
    inner["in/movie.swf"] = sample.movie_bytes(MARKER)
    top = tree("inner", inner)
    found_inside = ["in/p.txt.gz/p.txt: " + FOUND, "in/movie.swf/in/movie.swf: " + FOUND] + \
        ["in/q.txt.bz2/q.txt: " + FOUND] * ("in/q.txt.bz2" in inner) + \
        ["in/r.txt.xz/r.txt: " + FOUND] * ("in/r.txt.xz" in inner)
    members = len(inner)
    for suffix, flag, middle in ((".tar", None, ""), (".tar.gz", "-z", "inner.tar/"),
                                 (".tar.bz2", "-j", "inner.tar/"), (".tar.xz", "-J", "inner.tar/")):
        if flag == "-j" and not shutil.which("bzip2") or flag == "-J" and not shutil.which("xz"):
            continue
        path = os.path.join(d, "inner" + suffix)
        tool(["tar", "-cf", path] + ([flag] if flag else []) + ["-C", top, "in"])
        listed = tool(["tar", "-tf", path]).decode().split()
        expect(suffix + ": tar lists every file", all(n in listed for n in inner), repr(listed))
        rows.append(("a %s holding compressed files of the marker" % suffix, [], path,
                     [path + "/" + middle + line for line in found_inside] +
                     [path + "/" + middle + "in/clean.txt: OK"],
                     {"Errors": "0", "Damaged or unsupported": "0"}))

    # Long names in pax and GNU headers; a pax size for a member whose
    # ustar size field says 0; sparse members (GNU and pax).
    long_name = "long/" + "n" * 120 + "/" + "m" * 110 + ".txt.gz"
    top = tree("long", {long_name: gzip_tool(carried)})
    for fmt in ("pax", "gnu"):
        path = os.path.join(d, "long-%s.tar" % fmt)
        tool(["tar", "--format=" + fmt, "-cf", path, "-C", top, "long"])
        rows.append(("%s long names" % fmt, [], path,
                     [path + "/" + long_name + "/" + os.path.basename(long_name)[:-3] + ": " + FOUND], {}))
    packed = gzip_tool(carried)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        info = tarfile.TarInfo("sized.txt.gz")
        info.size = len(packed)
        info.pax_headers = {"size": str(len(packed))}
        archive.addfile(info, io.BytesIO(packed))
    data = bytearray(buffer.getvalue())
    # The member's own header follows the pax header and its record.
    at = data.index(b"sized.txt.gz", 512) - data.index(b"sized.txt.gz", 512) % 512
    data[at + 124:at + 136] = b"00000000000\0"
    data[at + 148:at + 156] = b" " * 8
    data[at + 148:at + 156] = b"%06o\0 " % sum(data[at:at + 512])
    path = os.path.join(d, "pax-size.tar")
    with open(path, "wb") as f:
        f.write(data)
    rows.append(("a pax size over a ustar size of 0", [], path, [path + "/sized.txt.gz/sized.txt: " + FOUND], {}))
    top = tree("sparse", {"sp.gz": gzip_tool(carried)}, sparse=("sp.gz",))
    for fmt in ("gnu", "pax"):
        path = os.path.join(d, "sparse-%s.tar" % fmt)
        tool(["tar", "--format=" + fmt, "-S", "-cf", path, "-C", top, "sp.gz"])
        expect("sparse %s: stored smaller than the file" % fmt, os.path.getsize(path) < 1 << 20)
        rows.append(("a sparse member (%s)" % fmt, [], path, [path + "/sp.gz/sp: " + FOUND + "*"], {}))

    # A tar cut inside its second member's data: the first scanned, the
    # second as far as it goes, the archive told damaged.
    top = tree("cut", {"a.txt.gz": gzip_tool(carried), "b.txt": clean * 10})
    path = os.path.join(d, "cut.tar")
    tool(["tar", "-cf", path, "-C", top, "a.txt.gz", "b.txt"])
    with open(path, "r+b") as f:
        f.truncate(3 * 512 + 512 * ((len(gzip_tool(carried)) + 511) // 512) + 4000)
    rows.append(("a tar cut inside its second member", [], path,
                 [path + "/a.txt.gz/a.txt: " + FOUND, path + "/b.txt: OK (damaged member: 4512 of 84000 bytes read: *",
                  path + ": " + FOUND + " (damaged archive: walk ended after 2 members: *"],
                 {"Damaged or unsupported": "2"}))

    # Limits: members, depth.
    top = tree("many", {"m%d.txt" % i: clean for i in range(5)})
    path = os.path.join(d, "many.tar")
    tool(["tar", "-cf", path, "-C", top] + ["m%d.txt" % i for i in range(5)])
    rows.append(("the member limit", ["--max-members", "2"], path,
                 [path + "/m1.txt: OK", path + ": OK (limit: only the first 2 members scanned*"], {}))
    path = os.path.join(d, "inner.tar.gz")
    rows.append(("the depth limit", ["--max-depth", "1"], path,
                 [path + "/inner.tar: OK (limit: container not opened at nesting depth 1)"], {}))

    # 7z: each method with the marker, a gzip of it, a solid block, an
    # encrypted member, a block that asks for too much memory.
    if shutil.which("7zz"):
        top = tree("seven", {"p.txt": carried, "p.txt.gz": gzip_tool(carried)})
        for method in ("LZMA2", "LZMA", "PPMd", "BZip2", "Deflate", "Copy"):
            path = os.path.join(d, "m-%s.7z" % method)
            tool(["7zz", "a", "-bd", "-m0=" + method, path, "p.txt", "p.txt.gz"], cwd=top)
            rows.append(("7z " + method, [], path,
                         [path + "/p.txt: " + FOUND, path + "/p.txt.gz/p.txt: " + FOUND],
                         {"Errors": "0", "Damaged or unsupported": "0"}))
        path = os.path.join(d, "bcj.7z")
        tool(["7zz", "a", "-bd", "-mf=BCJ", "-m0=LZMA", path, "p.txt"], cwd=top)
        rows.append(("7z BCJ and LZMA", [], path, [path + "/p.txt: " + FOUND], {}))
        top = tree("solid", dict([("f%03d.txt" % i, clean) for i in range(40)] + [("z.txt", carried)]))
        path = os.path.join(d, "solid.7z")
        tool(["7zz", "a", "-bd", "-ms=on", path, "."], cwd=top)
        listed = tool(["7zz", "l", "-slt", path]).decode()
        expect("solid.7z: one solid block", "Solid = +" in listed and "Blocks = 1" in listed, listed[:2000])
        rows.append(("7z solid block", [], path, [path + "/z.txt: " + FOUND, path + "/f039.txt: OK"], {}))
        path = os.path.join(d, "encrypted.7z")
        tool(["7zz", "a", "-bd", "-pX", path, "p.txt"], cwd=os.path.join(work, "seven"))
        rows.append(("7z encrypted member", [], path,
                     [path + "/p.txt: SKIPPED (encrypted member, not scanned)", path + ": OK*"], {}))
        path = os.path.join(d, "encrypted-headers.7z")
        tool(["7zz", "a", "-bd", "-pX", "-mhe=on", path, "p.txt"], cwd=os.path.join(work, "seven"))
        rows.append(("7z encrypted headers", [], path,
                     [path + ": OK (not opened: 7z archive with encrypted headers)"], {"Damaged or unsupported": "1"}))
        # An uncompressed header whose LZMA2 dictionary byte asks for 4 GiB.
        plain = os.path.join(work, "plain-header.7z")
        tool(["7zz", "a", "-bd", "-mhc=off", "-m0=LZMA2", plain, "p.txt"], cwd=os.path.join(work, "seven"))
        with open(plain, "rb") as f:
            data = bytearray(f.read())
        offset, size = struct.unpack_from("<QQ", data, 12)
        coder = data.index(b"\x21\x21\x01", 32 + offset)  # flags (id size 1, properties), id 21, 1 byte
        data[coder + 3] = 40
        path = os.path.join(d, "memory.7z")
        with open(path, "wb") as f:
            f.write(seven_zip_crcs(data))
        listed = tool(["7zz", "l", "-slt", path]).decode()
        expect("memory.7z: 7zz lists a 4 GiB dictionary", "Method = LZMA2:32" in listed, listed)
        rows.append(("7z block whose dictionary asks for 4 GiB", [], path,
                     [path + ": OK (not opened: 7z block needs 4096 MiB for an LZMA2 dictionary, more than the "
                             "1024 MiB allowed)"], {"Damaged or unsupported": "1"}))
    else:
        print("skip 7z archives: 7zz is not installed")

    for name, options, path, want, counters in rows:
        status, got, errors = scan(host, library, options + ["set", path], folder)
        shown = verdicts(got)
        for line in want:
            expect(name + ": " + line, any(matches(g, line) for g in shown), "\n".join(shown) + errors)
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
    return len(rows)


def checks(host, library, folder, work):
    check_archives(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: tar and 7z archives as expected")
