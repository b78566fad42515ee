"""The stream rows of the damaged-input table (check_cases.py): gzip files
made by gzip and then altered, members and movies whose stated size is
wrong or whose stream is cut, ZIP members that understate their size, and
the gzip rows that need a preloaded shim."""
import bz2
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from harness import MARKER, SAMPLES, expect, gzip_lookalike, gzip_member, gzip_tool, zip_of
from shims import NO_INFLATE_SHIM, TEMPORARY_ROOM_SHIM, build_read_failure_shim


def gzip_cases(put, carried, clean_text):
    """Rows of gzip files made by gzip and then altered. Whatever gzip -dc
    decodes is scanned: every member, a file cut short as far as it decodes,
    bytes after the last member ignored; a trailer that disagrees, the bytes
    after the last member, a cut and the reader's shortfall are told on the
    line, and bytes the reader decodes otherwise are scanned on their own
    line."""
    def gunzip(data):
        return subprocess.run(["gzip", "-dc"], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    def isize(data, value):
        return data[:-4] + value.to_bytes(4, "little")

    def crc_changed(data):
        changed = bytearray(data)
        changed[-8] ^= 0xFF
        return bytes(changed)

    good = gzip_tool(clean_text)
    # Numbered lines, the marker past byte 5000 of 8,800.
    numbered = b"".join(b"line %05d of the text\n" % i for i in range(400))
    text = numbered[:6000] + MARKER + b"\n" + numbered[6000:]
    packed = gzip_tool(text)
    # Text that compresses little, the marker early: a head of the file
    # decodes to its marker and more.
    rough = random.Random(81)
    noisy = bytes(rough.choice(b"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;!?\n")
                  for _ in range(20000))
    noisy = noisy[:500] + MARKER + noisy[500:]
    noisy_packed = gzip_tool(noisy)
    # Above the in-memory size once decoded.
    big_clean = clean_text * 700
    big = big_clean[:-2000] + MARKER + big_clean[-2000:]
    made = {
        "cut": good[:-20],
        "early": good[:30],
        "half": gzip_tool(random.Random(70).randbytes(400000)),
        "badcrc": crc_changed(good),
        "badsize": good[:-4] + bytes([good[-4] ^ 1]) + good[-3:],
        "two": good + gzip_tool(carried),
        "padded": good + b"\0" * 64,
        "pad4": packed + b"\0" * 4,
        "pad1": packed + b"\0",
        "isize0": isize(packed, 0),
        "isize5000": isize(packed, 5000),
        "garbage": packed + b"garbage after the member\n",
        "crc": crc_changed(packed),
        "crcfirst": crc_changed(good) + gzip_tool(carried),
        "cutafter": noisy_packed[:len(noisy_packed) * 2 // 3],
        "head": noisy_packed[:3000],
        "big": gzip_tool(big),
        "bigclean": gzip_tool(big_clean),
        "early5": gzip_tool(b"head " + MARKER + bytes(20000)),
        "fields": gzip_member(b"head " + MARKER + bytes(20000), name=b"dir/named.txt"),
        "lookover": gzip_lookalike(b"text " + MARKER, bytes(20000)),
        # Stored names with a line end, a '/' and a ':': shown whole, escaped.
        "nlname": gzip_member(clean_text, name=b"a.txt\nx.gz/b: Trojan.Fake FOUND"),
        "colonname": gzip_member(clean_text, name=b"dir/sub:a.txt"),
        # 200,000 empty members (python's gzip) before the marker's.
        "many": gzip.compress(b"", mtime=0) * 200000 + gzip.compress(carried, mtime=0),
    }
    made["half"] = made["half"][:len(made["half"]) // 2]
    made["lookalike"] = gzip_lookalike(b"text " + MARKER, random.Random(85).randbytes(3000))
    # zlib refuses the header; the reader decodes the member.
    made["hcrc"] = gzip_member(carried, header_crc_wrong=True)
    # zlib's bytes hold a ZIP archive whose member is over what the per-file
    # limit leaves them: the reader's other bytes come after the limit.
    made["lookzip"] = gzip_lookalike(bytes(zip_of([("big.txt", clean_text * 5)])))
    path = {name: put(name + ".gz", data) for name, data in made.items()}
    lookzip_limit = str(len(made["lookzip"]) + int.from_bytes(made["lookzip"][-4:], "little") + 1000)
    # gzip -dc stops at the first member whose trailer fails: crcfirst's
    # marker lies past it.
    for name in ("pad4", "pad1", "isize0", "isize5000", "garbage", "crc", "cutafter", "head", "big", "lookalike",
                 "fields", "lookover"):
        expect("gzip -dc decodes the marker of " + name, MARKER in gunzip(made[name]))
    # As many bytes as gzip -dc gives.
    decoded = {name: len(gunzip(made[name])) for name in ("cut", "early", "half", "cutafter", "head")}
    expect("gzip -dc decodes nothing of early", decoded["early"] == 0)
    # A file cut short: the reader takes its last 8 bytes for the trailer and
    # gives what zlib decodes of the data before them (behind a 10-byte header).
    before_trailer = {name: len(zlib.decompressobj(-15).decompress(made[name][10:-8]))
                      for name in ("cut", "cutafter", "head")}

    def row(name, status, notes, damaged):
        line = path[name] + "/" + name + ": " + ("Sample.Marker FOUND" if status == 1 else "OK") + notes
        lines = [line, path[name] + ": " + ("Sample.Marker FOUND" if status == 1 else "OK")]
        return ("gzip " + name, [], [path[name]], status, lines, [],
                {"Errors": "0", "Damaged or unsupported": str(damaged)})

    def reader(given, name=None, length=None):
        return "scanned through zlib: the gzip reader gave %d of %d bytes" % (given, length or decoded[name])

    return [
        row("cut", 0, " (damaged gzip member: cut short; %s)" % reader(before_trailer["cut"], "cut"), 1),
        ("gzip early", [], [path["early"]], 0,
         [path["early"] + "/early: SKIPPED (damaged gzip member: cut short, nothing decoded)",
          path["early"] + ": OK (1 of 1 member not scanned)"],
         [], {"Errors": "0", "Damaged or unsupported": "1"}),
        row("half", 0, " (damaged gzip member: cut short; %s)" % reader(199988, "half"), 1),
        row("badcrc", 0, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("badsize", 0, " (damaged gzip member: its ISIZE does not match)", 1),
        row("two", 1, "", 0),
        row("many", 1, "", 0),
        row("padded", 0, " (64 zero bytes after the last gzip member ignored; %s)" % reader(0, length=len(clean_text)),
            0),
        row("pad4", 1, " (4 zero bytes after the last gzip member ignored; %s)" % reader(0, length=len(text)), 0),
        # The reader takes the last four bytes, shifted by the padding, for the size.
        row("pad1", 1, " (1 zero byte after the last gzip member ignored; %s)"
            % reader(int.from_bytes(made["pad1"][-4:], "little"), length=len(text)), 0),
        row("isize0", 1, " (damaged gzip member: its ISIZE does not match; %s)" % reader(0, length=len(text)), 1),
        row("isize5000", 1, " (damaged gzip member: its ISIZE does not match; %s)" % reader(5000, length=len(text)),
            1),
        row("garbage", 1, " (25 bytes after the last gzip member ignored)", 0),
        row("crc", 1, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("crcfirst", 1, " (damaged gzip member: its CRC-32 does not match)", 1),
        row("cutafter", 1, " (damaged gzip member: cut short; %s)" % reader(before_trailer["cutafter"], "cutafter"),
            1),
        row("head", 1, " (damaged gzip member: cut short; %s)" % reader(before_trailer["head"], "head"), 1),
        row("big", 1, "", 0),
        row("bigclean", 0, "", 0),
        ("gzip lookalike", [], [path["lookalike"]], 1,
         [path["lookalike"] + "/lookalike: Sample.Marker FOUND (scanned through zlib: the gzip reader gave *",
          path["lookalike"] + "/lookalike (gzip reader): OK", path["lookalike"] + ": Sample.Marker FOUND"],
         [], {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "1"}),
        ("gzip stored names whole, escaped", [], [path["nlname"], path["colonname"]], 0,
         [path["nlname"] + "/a.txt\\x0Ax.gz/b: Trojan.Fake FOUND: OK", path["colonname"] + "/dir/sub:a.txt: OK"],
         [path["nlname"] + "/ Trojan.Fake FOUND: OK", path["colonname"] + "/a.txt: OK"], {"Errors": "0"}),
        # One member, counted once: the reader's copy is scanned on its own line.
        ("gzip header CRC that zlib refuses", [], [path["hcrc"]], 1,
         [path["hcrc"] + "/hcrc: SKIPPED (damaged gzip member: zlib refused its header (header crc mismatch); zlib "
          "decoded nothing, the gzip reader's %d bytes are scanned on their own line)" % len(carried),
          path["hcrc"] + "/hcrc (gzip reader): Sample.Marker FOUND", path["hcrc"] + ": Sample.Marker FOUND"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1", "Members skipped": "0"}),
        ("gzip reader's bytes after the per-file limit", ["--max-file-bytes", lookzip_limit], [path["lookzip"]], 0,
         [path["lookzip"] + "/lookzip (gzip reader): SKIPPED (limit: %s bytes per file reached, the rest of the file "
          "is not scanned)" % lookzip_limit, path["lookzip"] + ": OK (1 of 1 member scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "2"}),
        # The limits bound zlib's decode as they bound the reader's.
        ("gzip isize0 over the member limit", ["--max-member-bytes", "5000"], [path["isize0"]], 0,
         [path["isize0"] + "/isize0: OK (limit: member larger than 5000 bytes, only its first 5000 bytes scanned)",
          path["isize0"] + ": OK (1 of 1 member scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}),
        # The marker at byte 5 of a member over the limit is in what is scanned.
        ("gzip marker early in a member over the limit", ["--max-member-bytes", "5000"], [path["early5"]], 1,
         [path["early5"] + "/early5: Sample.Marker FOUND (limit: member larger than 5000 bytes, only its first 5000 "
          "bytes scanned)", path["early5"] + ": Sample.Marker FOUND (1 of 1 member scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}),
    ] + [
        # Such a member keeps the name its header stores, every field before
        # it, and a member whose data the reader takes for a zlib header opens.
        ("gzip member over the limit: " + name, ["--max-member-bytes", "5000"], [path[name]], 1,
         [path[name] + "/" + shown + ": Sample.Marker FOUND (limit: member larger than 5000 bytes, only its first "
          "5000 bytes scanned)", path[name] + ": Sample.Marker FOUND (1 of 1 member scanned only in part)"], [],
         {"Errors": "0", "Limits reached": "1", "Members scanned": "1"})
        for name, shown in (("fields", "dir/named.txt"), ("lookover", "lookover"))
    ]


def no_end_of_block(data):
    """A final dynamic deflate block of `data`'s literals, each coded in 8
    bits, whose end-of-block code has no length: the stream ends with its
    input."""
    bits = []

    def put_bits(value, count):  # the low bit first
        bits.extend((value >> at) & 1 for at in range(count))

    def code(value, count):  # a Huffman code, its top bit first
        bits.extend((value >> at) & 1 for at in range(count - 1, -1, -1))

    put_bits(1, 1)  # the last block
    put_bits(2, 2)  # dynamic codes
    put_bits(0, 5)  # 257 literal and length codes
    put_bits(0, 5)  # one distance code
    put_bits(14, 4)  # 18 code length codes, in their order
    lengths = {8: 1, 0: 2, 1: 2}  # code lengths 8, 0 and 1 coded as 0, 10 and 11
    for symbol in (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1):
        put_bits(lengths.get(symbol, 0), 3)
    for _ in range(256):
        code(0, 1)  # each literal: 8 bits
    code(2, 2)  # end of block: no length
    code(3, 2)  # the distance code: 1 bit
    for byte in data:
        code(byte, 8)
    bits.extend([0] * (-len(bits) % 8))
    return bytes(sum(bit << at for at, bit in enumerate(bits[start:start + 8])) for start in range(0, len(bits), 8))


def stream_cases(put):
    """Rows of members whose stated size is wrong or whose stream is cut,
    made with python's zlib, bz2 and zipfile: a compressed movie is scanned
    as far as its stream decodes, whatever its length field says, and the
    bytes a cut or damaged stream decodes before its fault (as zlib and
    libbz2 give them) are scanned, the line saying the member is damaged."""
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    lines = b"".join(b"line %05d of the movie's binary data\n" % i for i in range(160))
    payload = lines[:3000] + MARKER + b"\n" + lines[3000:]
    movie = sample.movie_bytes(payload)
    body = zlib.decompress(movie[8:])
    whole = 8 + len(body)
    expect("movie: zlib decodes the marker past byte 108", body.find(MARKER) > 108)

    def movie_stating(length, stream=movie[8:]):
        return movie[:4] + struct.pack("<I", length) + stream

    # The zlib stream cut a little after the marker: what zlib gives of it.
    cut = next(n for n in range(10, len(movie)) if MARKER in zlib.decompressobj().decompress(movie[8:n])) + 16
    inflater = zlib.decompressobj()
    movie_head = inflater.decompress(movie[8:cut])
    expect("cut movie: zlib decodes the marker, not the stream's end", MARKER in movie_head and not inflater.eof)
    understated = put("understated.swf", movie_stating(108))
    # A length field of 0xFFFFFFFF over a stream that ends whole.
    overstated = put("overstated.swf", movie_stating(0xFFFFFFFF))
    # A dynamic block whose end-of-block code has no length: zlib refuses its
    # tables, the inflater ZIP members are read with decodes its literals
    # to the input's end. The same stream as a ZIP member's.
    literals = b"movie: " + MARKER + b" with no end of block"
    no_end = no_end_of_block(literals)
    try:
        zlib.decompress(no_end, -15)
        expect("no end of block: zlib refuses it", False)
    except zlib.error:
        pass
    no_end_movie = put("no-end-of-block.swf", b"CWS\x0a" + struct.pack("<I", 8 + len(literals)) + b"\x78\x9c" +
                       no_end)
    unstated = put("unstated.swf", movie_stating(0))
    cut_movie = put("cut-movie.swf", movie_stating(whole, movie[8:cut]))

    def member(path, note, name=None):
        """The lines of a one-member file: the member's with its note, the file's."""
        name = name or os.path.basename(path)
        return [path + "/" + name + ": Sample.Marker FOUND (" + note + ")", path + ": Sample.Marker FOUND"]

    def restream(archive, stream):
        """A one-member archive whose member's data is `stream`; its records
        keep the sizes and CRC-32 of the whole data."""
        archive = bytes(archive)
        start = 30 + sum(struct.unpack_from("<HH", archive, 26))
        size = struct.unpack_from("<I", archive, 18)[0]
        head = bytearray(archive[:start])
        struct.pack_into("<I", head, 18, len(stream))
        tail = bytearray(archive[start + size:])
        struct.pack_into("<I", tail, 20, len(stream))
        struct.pack_into("<I", tail, tail.index(b"PK\x05\x06") + 16, len(head) + len(stream))
        return bytes(head + stream + tail)

    # Deflate: cut after the marker, or a block of type 3 after it (a sync
    # flush ends the bytes before it); bzip2: the marker late in the first of
    # three blocks, the stream cut in the second.
    words = random.Random(31)
    text = b"".join(words.choice([b"alpha ", b"beta ", b"gamma ", b"delta ", b"kappa\n"]) for _ in range(50000))
    deflated = text[:12000] + MARKER + text[12000:20000]
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = raw.compress(deflated) + raw.flush()
    cut_at = next(n for n in range(10, len(stream))
                  if MARKER in zlib.decompressobj(-15).decompress(stream[:n])) + 16
    inflater = zlib.decompressobj(-15)
    cut_out = inflater.decompress(stream[:cut_at])
    expect("cut deflate: zlib decodes the marker, not the stream's end", MARKER in cut_out and not inflater.eof)
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = deflated[:14000] + MARKER
    invalid = raw.compress(head) + raw.flush(zlib.Z_SYNC_FLUSH) + b"\x07" + raw.compress(deflated) + raw.flush()
    try:
        zlib.decompress(invalid, -15)
        expect("invalid deflate: zlib refuses it", False)
    except zlib.error:
        pass
    bzipped = bytearray(text[:250000])
    bzipped[99500:99500 + len(MARKER)] = MARKER
    bzipped = bytes(bzipped)
    packed = bz2.compress(bzipped, 1)
    unpacker = bz2.BZ2Decompressor()
    bz2_out = unpacker.decompress(packed[:len(packed) * 6 // 10])
    expect("cut bzip2: libbz2 decodes the marker in the first block, not the stream's end",
           MARKER in bz2_out and len(bz2_out) < 110000 and not unpacker.eof)
    cut_zip = put("cut-deflate.zip", restream(zip_of([("m.txt", deflated)]), stream[:cut_at]))
    no_end_zip = put("no-end-of-block.zip", restream(zip_of([("m.txt", literals)]), no_end))
    invalid_zip = put("invalid-deflate.zip", restream(zip_of([("m.txt", head + deflated)]), invalid))
    cut_bzip2 = put("cut-bzip2.zip", restream(zip_of([("m.txt", bzipped)], zipfile.ZIP_BZIP2),
                                              packed[:len(packed) * 6 // 10]))
    if shutil.which("7zz"):
        for path in (cut_movie, cut_zip, invalid_zip, no_end_movie):
            shown = subprocess.run(["7zz", "x", "-so", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            expect(os.path.basename(path) + ": 7zz shows the marker", MARKER in shown)
    else:
        print("skip the 7zz checks of cut streams: 7zz is not installed")
    decoded = "damaged member: %d of %d bytes decoded"
    return [
        ("a compressed movie whose length field understates it", [], [understated, unstated], 1,
         member(understated, "damaged member: its stated length is 108 bytes, it holds %d bytes" % whole) +
         member(unstated, "damaged member: its stated length is 0 bytes, it holds %d bytes" % whole), [],
         {"Errors": "0", "Damaged or unsupported": "2", "Members scanned": "2"}),
        ("a compressed movie whose length field understates it, over the member limit",
         ["--max-member-bytes", "5000"], [unstated], 1,
         [unstated + "/unstated.swf: Sample.Marker FOUND (damaged member: its stated length is 0 bytes, it holds more "
          "than 5000 bytes; limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Limits reached": "1"}),
        ("a compressed movie whose length field says 0xFFFFFFFF, its stream whole", [], [overstated], 1,
         member(overstated, "damaged member: its stated length is 4294967295 bytes, it holds %d bytes" % whole), [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1"}),
        # One stream, one reading, in a movie as in a ZIP.
        ("a deflate stream whose end-of-block code has no length, in a movie and in a ZIP", [],
         [no_end_movie, no_end_zip], 1,
         member(no_end_movie, "damaged member: its deflate stream fails after %d bytes" % (8 + len(literals))) +
         member(no_end_zip, "damaged member: its deflate stream fails after %d bytes" % len(literals), "m.txt"), [],
         {"Errors": "0", "Damaged or unsupported": "2", "Members scanned": "2"}),
        ("a compressed movie cut after its marker", [], [cut_movie], 1,
         member(cut_movie, decoded % (8 + len(movie_head), whole)), [],
         {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1"}),
        ("ZIP members whose stream is cut or turns invalid after the marker", [], [cut_zip, invalid_zip, cut_bzip2], 1,
         member(cut_zip, decoded % (len(cut_out), len(deflated)), "m.txt") +
         member(invalid_zip, decoded % (len(head), len(head) + len(deflated)), "m.txt") +
         member(cut_bzip2, decoded % (len(bz2_out), len(bzipped)), "m.txt"), [],
         {"Errors": "0", "Damaged or unsupported": "3", "Members scanned": "3"}),
    ]


def understated_cases(put):
    """Rows of ZIP members whose stream holds more than the size their
    records state: the stream's bytes past the stated size are scanned, as
    unzip -p gives them, and the line says what the member holds."""
    data = b"A" * 50000 + MARKER + b"\n"

    def understating(archive, crc=None):
        """The archive with its first member's size stated as 1000 in the
        local header and the central record, and the CRC-32 given."""
        archive = bytearray(archive)
        central = archive.index(b"PK\x01\x02")
        struct.pack_into("<I", archive, 22, 1000)
        struct.pack_into("<I", archive, central + 24, 1000)
        if crc is not None:
            struct.pack_into("<I", archive, 14, crc)
            struct.pack_into("<I", archive, central + 16, crc)
        return bytes(archive)

    # Beside the member that states 1000, one that states its size rightly.
    deflated = put("understated.zip", understating(zip_of([("m.txt", data), ("right.txt", data)])))
    bzipped = put("understated-bzip2.zip", understating(zip_of([("m.txt", data)], zipfile.ZIP_BZIP2)))
    # The CRC-32 of the stated 1000 bytes: the bytes past them still count.
    crc_of_stated = put("understated-crc.zip", understating(zip_of([("m.txt", data)]), zlib.crc32(data[:1000])))
    paths = [deflated, bzipped, crc_of_stated]
    if shutil.which("7zz"):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, "d64.zip")
            subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-sim.txt", made], input=data,
                           stdout=subprocess.DEVNULL, check=True)
            with open(made, "rb") as f:
                paths.append(put("understated-deflate64.zip", understating(f.read())))
    else:
        print("skip the Deflate64 member that understates its size: 7zz is not installed")
    if shutil.which("unzip"):
        for path in paths:
            shown = subprocess.run(["unzip", "-p", path, "m.txt"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL).stdout
            expect(os.path.basename(path) + ": unzip -p gives the whole stream", shown == data)
    holds = "damaged member: its stated length is 1000 bytes, it holds %d bytes" % len(data)
    lines = [path + "/m.txt: Sample.Marker FOUND (" + holds + ")" for path in paths]
    return [
        ("ZIP members whose stream holds more than their stated size", [], paths, 1,
         lines + [deflated + "/right.txt: Sample.Marker FOUND"], [],
         {"Errors": "0", "Damaged or unsupported": str(len(paths)), "Members scanned": str(len(paths) + 1)}),
        ("a ZIP member whose stream holds more than its stated size, over the member limit",
         ["--max-member-bytes", "5000"], [bzipped], 0,
         [bzipped + "/m.txt: OK (damaged member: its stated length is 1000 bytes, it holds more than 5000 bytes; "
          "limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"], [],
         {"Errors": "0", "Damaged or unsupported": "1", "Limits reached": "1"}),
    ]


def gzip_shim_cases(host, work, put, carried, clean_text):
    """Rows of gzip files scanned with a preloaded shim: zlib unable to start
    leaves the reader's bytes, held to the member limit; the two copies of a
    member whose reader bytes differ are not held at once."""
    cases = []
    no_inflate = build_read_failure_shim(host, work, "no_inflate", NO_INFLATE_SHIM)
    if no_inflate:
        zeros = put("zeros.gz", gzip.compress(bytes(100000), mtime=0))
        cases.append(({"LD_PRELOAD": no_inflate},
                      ("gzip read by the reader alone, over the member limit", ["--max-member-bytes", "5000"],
                       [zeros], 0, [], [zeros + "/zeros: OK"], {"Errors": "0", "Limits reached": "1"})))
    room = build_read_failure_shim(host, work, "temporary_room", TEMPORARY_ROOM_SHIM)
    if room:
        # zlib stops at the second member's header; the reader reads on:
        # each copy is over the size held in memory, the two over the room.
        first = clean_text * 700
        pair = put("refused-second.gz", gzip_tool(first) + gzip_member(carried, header_crc_wrong=True))
        cases.append(({"LD_PRELOAD": room, "SCAN_TEMPORARY_ROOM": str(4 << 20)},
                      ("gzip copies held one at a time", [], [pair], 1,
                       [pair + "/refused-second: OK (damaged gzip member: zlib refused its header (header crc "
                        "mismatch); scanned through zlib: the gzip reader gave %d other bytes, scanned apart)"
                        % (len(first) + len(carried)),
                        pair + "/refused-second (gzip reader): Sample.Marker FOUND", pair + ": Sample.Marker FOUND"],
                       [], {"Errors": "0", "Members scanned": "1"})))
    if not (no_inflate and room):
        print("skip gzip rows with a preloaded shim: no C compiler builds it")
    return cases
