#!/usr/bin/env python3
"""Writes the scan example into DIR: a signature set in DIR/set whose find
database holds two detection programs (drivers) and whose repair database
holds a repair program for one of them, and a sample folder DIR/sample with a
clean file, files carrying the markers, and the marker inside a ZIP inside a
gzip file inside a ZIP, inside an NSIS installer made with makensis and inside
a compressed SWF movie. DIR/expected.txt lists the lines the example host's
scan command prints for DIR/sample, in order (the summary's data size and
time excepted).

    scan_sample.py DIR

The detection programs, in the byte code's text form (the machine skips the
header and its 0x80 continuation; the header's flag word is the type mask,
here every type):

  Sample.Marker   81 07 01 FFFF code   80 02 FFFF        header, mask
                  5                                       position 0
                  490 masked:"SCANCORE-SAMPLE-MARKER"     search to the end
                  242 jump:done                           not found: done
                  442 u32:0x5A01                          detection id
                  444 u8:0 u16:5 u8:13 text:"Sample.Marker"
                  done: 7
  Sample.Header   as above with 165 masked:"SCANCORE-HEADER" (the bytes at
                  position 0) instead of the search, id 0x5A02.

The repair program of Sample.Marker (no header) cuts the file where the
marker starts and leaves note 0x5A11:

                  5
                  490 masked:"SCANCORE-SAMPLE-MARKER"
                  241 jump:cut
                  7
                  cut: 219 u8:1                           marker register 1 = position
                  447 u32:0x5A11
                  164 imm:-1                              size := marker register 1
"""
import gzip
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "tools"))
import dat_model as m  # noqa: E402

PRODUCT_ID = 77
SET_TYPE = 2
MARKER = b"SCANCORE-SAMPLE-MARKER"
HEADER = b"SCANCORE-HEADER"


def masked(text):
    """Pattern bytes as programs store them."""
    return bytes(b ^ 0x3C for b in text)


def instruction(opcode, operands=b""):
    """One instruction: opcodes from 256 on take the FF 00 prefix."""
    prefix = b""
    while opcode >= 256:
        prefix += b"\xff\x00"
        opcode -= 256
    if opcode < 0x80:
        return prefix + bytes([opcode])
    return prefix + bytes([opcode, len(operands)]) + operands


def jump_over(opcode, skipped):
    """A whole-operand jump that lands right after the `skipped` bytes."""
    return instruction(opcode, struct.pack("<H", len(skipped) + 1)) + skipped


def report(detection_id, name):
    return (instruction(442, struct.pack("<I", detection_id)) +
            instruction(444, b"\x00" + struct.pack("<H", 5) + bytes([len(name)]) + name))


def detection_program(test, detection_id, name, code_offset):
    header = instruction(0x81, bytes([1]) + struct.pack("<HI", 0xFFFF, code_offset))
    high = instruction(0x80, struct.pack("<H", 0xFFFF))
    body = instruction(5) + test + jump_over(242, report(detection_id, name)) + instruction(7)
    return header + high + body


def repair_program(note):
    cut = instruction(219, b"\x01") + instruction(447, struct.pack("<I", note)) + instruction(164, b"\xff")
    return (instruction(5) + instruction(490, masked(MARKER)) + jump_over(241, instruction(7)) + cut + b"\x00")


DRIVERS = [
    # name, test, detection id, repair note or None
    (b"Sample.Marker", instruction(490, masked(MARKER)), 0x5A01, 0x5A11),
    (b"Sample.Header", instruction(165, masked(HEADER)), 0x5A02, None),
]


def write_set(out, drivers=DRIVERS):
    os.makedirs(out, exist_ok=True)
    names = b""
    code = b""
    repair = b"\x07"  # offset 0: an empty repair program
    chunk = b""
    for name, test, detection_id, note in drivers:
        name_position = len(names)
        names += bytes([0x81, len(name)]) + name + b"\x07"
        repair_offset = 0
        if note is not None:
            repair_offset = len(repair)
            repair += repair_program(note)
        code_offset = len(code)
        # The driver code: its name position, then the item with its repair offset.
        code += bytes([0x90, 4]) + struct.pack("<I", name_position)
        code += bytes([0x81, 8, 0, 0, 0, 0]) + struct.pack("<I", repair_offset) + b"\x07"
        chunk += detection_program(test, detection_id, name, code_offset)
    chunk += b"\x00"
    # One quick group of one sub-list, empty: the drivers are reached by type.
    quick = struct.pack("<H", 0)
    defaults = [(8, [(7, 0), (8, 5)]), (9, [(9, b"txt"), (23, b"12, %d" % PRODUCT_ID)])]
    config = m.config_area([(11, m.defaults_record(defaults))])
    common = dict(set_id=0x5A3B1E02, w54=9, l73=0x1F00D, l77=0x2A, l249=0x31, set_type=SET_TYPE)
    find_sections = [{"raw": m.pattern(40, 5, 1)}, {"raw": m.quick_lut(1, 1)}, {"chunks": [(0, 0, quick)]},
                     {"chunks": [(1, 0, chunk)]}, {"chunks": []}, {"raw": b""}, {"raw": code}, {"raw": b""},
                     {"raw": b""}, {"raw": config}]
    # The names and repair databases hold one section each: the name items
    # and the repair programs.
    names_sections = [{"raw": names}]
    repair_sections = [{"raw": repair}]
    images = [dict(common, kind=0, sections=find_sections), dict(common, kind=1, sections=names_sections),
              dict(common, kind=2, sections=repair_sections)]
    signer = m.Signer("toy")
    for img, file_name in zip(images, ["find.dat", "names.dat", "repair.dat"]):
        with open(os.path.join(out, file_name), "wb") as f:
            f.write(m.dat_for_image(m.build_image(img, signer), True, True, signer, config))


def zip_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def gzip_bytes(data):
    """gzip's own output when the tool is there, Python's otherwise."""
    if shutil.which("gzip"):
        return subprocess.run(["gzip", "-9", "-n", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
    return gzip.compress(data, 9, mtime=0)


def movie_bytes(payload):
    """A compressed SWF movie: a frame rectangle, a DefineBinaryData tag
    holding the payload, an end tag."""
    rect = b"\x00"  # five-bit field width 0: an empty rectangle
    tag = struct.pack("<HI", (87 << 6) | 0x3F, 6 + len(payload)) + struct.pack("<HI", 1, 0) + payload
    body = rect + struct.pack("<HH", 24 << 8, 1) + tag + b"\x00\x00"
    return b"CWS" + bytes([10]) + struct.pack("<I", 8 + len(body)) + zlib.compress(body, 9)


def installer(folder, payload, stored=False):
    """An NSIS installer with one packed file (stored as it is with
    `stored`), made by makensis; None without makensis. The file's time is
    not stored: it would change the compressed header's size, and the
    sample's byte count, from run to run."""
    if not shutil.which("makensis"):
        return None
    work = os.path.join(folder, "nsis")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "payload.txt"), "wb") as f:
        f.write(payload)
    with open(os.path.join(work, "setup.nsi"), "w") as f:
        f.write('OutFile "setup.exe"\nRequestExecutionLevel user\n%sInstallDir "$TEMP\\sample"\n'
                'Section\nSetOutPath $INSTDIR\nSetDateSave off\nFile payload.txt\nSectionEnd\n'
                % ("SetCompress off\n" if stored else ""))
    subprocess.run(["makensis", "-V1", "setup.nsi"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "setup.exe"), "rb") as f:
        data = f.read()
    shutil.rmtree(work)
    return data


def write_sample(out, work):
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    carried = b"A text that carries the sample marker:\n" + MARKER + b"\nand a line after it.\n"
    files = {
        "clean.txt": b"A clean text file: nothing to find here.\n",
        "infected.txt": b"A document with the sample marker at its end.\n" + MARKER + b"\n",
        "header.bin": HEADER + b" opens this file\n" + bytes(range(256)),
        "nested.zip": zip_bytes([("readme.txt", b"The archive inside holds the marker.\n"),
                                 ("inner.zip.gz", gzip_bytes(zip_bytes([("marker.txt", carried)])))]),
        "movie.swf": movie_bytes(carried),
    }
    packed = installer(work, carried)
    if packed is not None:
        files["installer.exe"] = packed
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return packed is not None


def expected_lines(with_installer):
    s = "sample/"
    lines = [
        s + "clean.txt: OK",
        s + "header.bin: Sample.Header FOUND",
        s + "infected.txt: Sample.Marker FOUND",
    ]
    members = 1
    if with_installer:
        lines += [s + "installer.exe/1.bin: OK", s + "installer.exe/2.bin: Sample.Marker FOUND",
                  s + "installer.exe: Sample.Marker FOUND"]
        members += 2
    lines += [
        s + "movie.swf/movie.swf: Sample.Marker FOUND",
        s + "movie.swf: Sample.Marker FOUND",
        s + "nested.zip/readme.txt: OK",
        s + "nested.zip/inner.zip.gz/inner.zip/marker.txt: Sample.Marker FOUND",
        s + "nested.zip/inner.zip.gz/inner.zip: Sample.Marker FOUND",
        s + "nested.zip/inner.zip.gz: Sample.Marker FOUND",
        s + "nested.zip: Sample.Marker FOUND",
    ]
    members += 4
    found = 5 if with_installer else 4
    files = 6 if with_installer else 5
    lines += [
        "",
        "----------- SCAN SUMMARY -----------",
        "Files scanned: %d" % files,
        "Files skipped: 0",
        "Files not read: 0",
        "Members scanned: %d" % members,
        "Members skipped: 0",
        "Data scanned: *",
        "Found: %d infected files (%d detections)" % (found, found),
        "Errors: 0",
        "Damaged or unsupported: 0",
        "Limits reached: 0",
        "Encrypted members: 0",
        "Time: *",
    ]
    return lines


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_set(os.path.join(out, "set"))
    with_installer = write_sample(os.path.join(out, "sample"), out)
    if not with_installer:
        sys.stderr.write("makensis is not installed: the sample has no installer\n")
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("\n".join(expected_lines(with_installer)) + "\n")


if __name__ == "__main__":
    main()
