#!/usr/bin/env python3
"""Checks the scan of bzip2 and xz files and LZMA-compressed movies against
bzip2, xz and python's decoders, and of compressed movies whose length
field understates them.

    check_streams.py HOST LIBRARY DIR
"""
import bz2
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import zlib

from harness import (FIXTURES, MARKER, SAMPLES, check_figures, expect, gzip_tool, matches, run_checks, scan,
                     summary, verdicts, file_writer)


def decoded_until_fault(decompressor, data):
    """What a decompressor gives of `data` fed in small pieces before it
    stops on bad data: (bytes, whether the stream ended)."""
    out = b""
    try:
        for at in range(0, len(data), 512):
            out += decompressor.decompress(data[at:at + 512])
            if decompressor.eof:
                break
    except (OSError, lzma.LZMAError):
        return out, False
    return out, decompressor.eof


def check_compressed_streams(host, library, folder, work):
    """bzip2 and xz files and LZMA-compressed movies, made by bzip2, xz, tar
    and python's bz2 and lzma: read as bzip2 -dc and xz -dc read them (every
    stream, bytes after the last one told, a cut or damaged stream as far as
    it decodes, within the limits), a movie as a zlib-compressed one is, its
    stated length a claim it is held to."""
    d = os.path.join(work, "streams")
    os.mkdir(d)
    os.chmod(d, 0o755)

    put = file_writer(d, 0o644)

    def tool(command, data):
        return subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    carried = b"text with " + MARKER + b" in it\n" * 40
    clean = b"a clean line of text\n" * 200
    words = random.Random(47)
    text = b"".join(words.choice([b"alpha ", b"beta ", b"gamma ", b"delta ", b"kappa\n"]) for _ in range(50000))
    marked = bytearray(text[:250000])
    marked[99500:99500 + len(MARKER)] = MARKER  # late in bzip2 -1's first block of three
    marked = bytes(marked)
    early = b"head " + MARKER + bytes(20000)
    rows = []

    def row(name, options, path, status, notes, counters, member=None):
        """A one-member file's lines: its member's (named as the file
        without its last extension) with the notes, and its own."""
        shown = "Sample.Marker FOUND" if status else "OK"
        member = member or os.path.basename(path).rsplit(".", 1)[0]
        own = " (1 of 1 member scanned only in part)" if "Limits reached" in counters else ""
        rows.append((name, options, [path], status,
                     [path + "/" + member + ": " + shown + notes, path + ": " + shown + own], [], counters))

    whole = {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "1"}
    damaged = {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "1"}
    limited = {"Errors": "0", "Limits reached": "1", "Members scanned": "1"}
    member_limit = " (limit: member larger than 5000 bytes, only its first 5000 bytes scanned)"

    # bzip2: a file, a tarball, two streams, a cut, bad data, bytes after
    # the stream, the limits.
    if shutil.which("bzip2"):
        packed = bz2.compress(marked, 1)
        cut = packed[:len(packed) * 6 // 10]
        broken = bytearray(packed)
        broken[len(packed) * 8 // 10] ^= 0x55
        broken = bytes(broken)
        # The block's CRC (after "BZh9" and the block's magic number) and
        # the stream's (the last bytes but its padding) changed: the data
        # decode whole.
        block_crc, stream_crc = bytearray(packed), bytearray(packed)
        block_crc[10] ^= 1
        stream_crc[-2] ^= 1
        made = {
            "block-crc.bz2": bytes(block_crc),
            "stream-crc.bz2": bytes(stream_crc),
            "plain.bz2": tool(["bzip2", "-c"], carried),
            "two.bz2": tool(["bzip2", "-c"], clean) + tool(["bzip2", "-c"], carried),
            "cut.bz2": cut,
            "bad.bz2": broken,
            "garbage.bz2": bz2.compress(carried) + b"not a stream\n",
            "zeros.bz2": bz2.compress(carried) + bytes(3),
            "early5.bz2": bz2.compress(early),
        }
        path = {name: put(name, data) for name, data in made.items()}
        for name in ("plain.bz2", "two.bz2", "garbage.bz2"):
            expect(name + ": bzip2 -dc shows the marker", MARKER in tool(["bzip2", "-dc"], made[name]))
        for name in ("cut.bz2", "bad.bz2"):
            out, ended = decoded_until_fault(bz2.BZ2Decompressor(), made[name])
            expect(name + ": libbz2 decodes the marker, not the stream's end", MARKER in out and not ended)
        row("bzip2 file", [], path["plain.bz2"], 1, "", whole)
        row("bzip2 file of two streams", [], path["two.bz2"], 1, "", whole)
        row("bzip2 file cut in its second block", [], path["cut.bz2"], 1, " (damaged bzip2 stream: cut short)",
            damaged)
        row("bzip2 file with bad data in a later block", [], path["bad.bz2"], 1, " (damaged bzip2 stream: bad data)",
            damaged)
        for name in ("block-crc.bz2", "stream-crc.bz2"):
            out, ended = decoded_until_fault(bz2.BZ2Decompressor(), made[name])
            expect(name + ": libbz2 refuses the stream", not ended)
        row("bzip2 file whose block CRC does not match", [], path["block-crc.bz2"], 1,
            " (damaged bzip2 stream: a block's CRC does not match)", damaged)
        row("bzip2 file whose stream CRC does not match", [], path["stream-crc.bz2"], 1,
            " (damaged bzip2 stream: its CRC does not match)", damaged)
        row("bzip2 file with bytes after its stream", [], path["garbage.bz2"], 1,
            " (13 bytes after the last bzip2 stream ignored)", whole)
        row("bzip2 file with zeros after its stream", [], path["zeros.bz2"], 1,
            " (3 zero bytes after the last bzip2 stream ignored)", whole)
        early_cut = put("early.bz2", made["plain.bz2"][:30])
        rows.append(("bzip2 file cut before its first block ends", [], [early_cut], 0,
                     [early_cut + "/early: SKIPPED (damaged bzip2 stream: cut short, nothing decoded)",
                      early_cut + ": OK (1 of 1 member not scanned)"], [],
                     {"Errors": "0", "Damaged or unsupported": "1", "Members skipped": "1"}))
        row("bzip2 file over the member limit", ["--max-member-bytes", "5000"], path["early5.bz2"], 1,
            member_limit, limited)
        if shutil.which("tar"):
            source = os.path.join(work, "source")
            os.mkdir(source)
            with open(os.path.join(source, "notes.txt"), "wb") as f:
                f.write(carried)
            tarball = os.path.join(d, "source.tar.bz2")
            subprocess.run(["tar", "-cjf", tarball, "-C", work, "source"], check=True)
            os.chmod(tarball, 0o644)
            expect("source.tar.bz2: tar shows the marker",
                   MARKER in subprocess.run(["tar", "-xjOf", tarball], stdout=subprocess.PIPE).stdout)
            # The tar's own member, source/notes.txt, is the second.
            row("bzip2 tarball", [], tarball, 1, "", dict(whole, **{"Members scanned": "2"}), member="source.tar")
        else:
            print("skip the bzip2 tarball: tar is not installed")
    else:
        print("skip bzip2 files: bzip2 is not installed")

    # xz: a file, a tarball, streams with padding, a cut, bad data, bytes
    # after the last stream, a dictionary over the decoder's memory, the
    # limits.
    if shutil.which("xz"):
        noisy = bytes(random.Random(48).randbytes(60000))
        noisy = noisy[:500] + MARKER + noisy[500:]
        noisy_packed = tool(["xz", "-c"], noisy)
        broken = bytearray(noisy_packed)
        broken[len(broken) * 2 // 3] ^= 0x55
        small = tool(["xz", "-0", "-c"], carried)
        def dictionary(stream, code):
            """The stream with its block header's dictionary byte set to
            `code` (36: 1 GiB, 35: 768 MiB, 40: 4 GiB), its CRC-32 made
            anew."""
            stream = bytearray(stream)
            size = (stream[12] + 1) * 4
            filters = stream.index(b"\x21\x01", 14)
            stream[filters + 2] = code
            struct.pack_into("<I", stream, 12 + size - 4, zlib.crc32(bytes(stream[12:12 + size - 4])))
            return bytes(stream)

        huge = dictionary(small, 40)
        clean_huge = dictionary(tool(["xz", "-0", "-c"], clean), 40)
        deep = carried
        for _ in range(4):
            deep = dictionary(tool(["xz", "-0", "-c"], deep), 35)
        clean_bad = bytearray(tool(["xz", "-0", "-c"], clean))
        clean_bad[len(clean_bad) // 2] ^= 0x55
        made = {
            "plain.xz": tool(["xz", "-c"], carried),
            "streams.xz": tool(["xz", "-c"], clean) + bytes(4) + tool(["xz", "-c"], carried) + bytes(8),
            "cut.xz": noisy_packed[:len(noisy_packed) * 2 // 3],
            "bad.xz": bytes(broken),
            "pad3.xz": small + bytes(3),
            "garbage.xz": small + b"not a stream\n",
            "memory.xz": huge,
            "gib.xz": dictionary(small, 36),
            "gib-first.xz": dictionary(tool(["xz", "-0", "-c"], clean), 36) + small,
            "refused-first.xz": clean_huge + small,
            "bad-first.xz": bytes(clean_bad) + small,
            "deep.xz": deep,
            # Streams of no blocks, each followed by 4 bytes of padding,
            # then the marker's (xz -t takes it).
            "empty-streams.xz": (lzma.compress(b"") + bytes(4)) * 2000 + small,
            "early5.xz": lzma.compress(early),
            "budget.xz": lzma.compress(early),
        }
        path = {name: put(name, data) for name, data in made.items()}
        for name in ("plain.xz", "streams.xz", "empty-streams.xz"):
            expect(name + ": xz -dc shows the marker", MARKER in tool(["xz", "-dc"], made[name]))
        for name in ("cut.xz", "bad.xz"):
            out, ended = decoded_until_fault(lzma.LZMADecompressor(), made[name])
            expect(name + ": liblzma decodes the marker, not the stream's end", MARKER in out and not ended)
        for name in ("memory.xz", "gib.xz", "gib-first.xz"):
            expect(name + ": xz -dc shows the marker", MARKER in tool(["xz", "-dc"], made[name]))
        inside = made["deep.xz"]
        for _ in range(4):
            inside = lzma.decompress(inside)
        expect("deep.xz: python's lzma shows the marker four deep", MARKER in inside)
        row("xz file", [], path["plain.xz"], 1, "", whole)
        row("xz file of two streams with padding", [], path["streams.xz"], 1, "", whole)
        row("xz file of 2000 empty padded streams, then the marker's", [], path["empty-streams.xz"], 1, "", whole)
        row("xz file cut", [], path["cut.xz"], 1, " (damaged xz stream: cut short)", damaged)
        row("xz file with bad data after the marker", [], path["bad.xz"], 1, " (damaged xz stream: bad data)", damaged)
        row("xz file with padding not of whole groups", [], path["pad3.xz"], 1,
            " (3 zero bytes after the last xz stream ignored)", whole)
        row("xz file with bytes after its stream", [], path["garbage.xz"], 1,
            " (13 bytes after the last xz stream ignored)", whole)
        # A dictionary is held to the bytes that may be decoded: no match
        # reaches further back. Above the decoders' memory, a stream is
        # told and not decoded, and the streams after it are read.
        for name in ("memory.xz", "gib.xz", "gib-first.xz"):
            row("xz file whose block header states a dictionary of 1 GiB or more: " + name, [], path[name], 1, "",
                whole)
        deep_lines = [path["deep.xz"] + "/deep" * level + ": Sample.Marker FOUND" for level in range(5)]
        rows.append(("xz in xz four deep, each stating a dictionary of 768 MiB", [], [path["deep.xz"]], 1, deep_lines,
                     [], {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "4"}))
        raised = ["--max-member-bytes", "1G", "--max-file-bytes", "4G"]
        refused = "xz stream not decoded: it needs 1025 MiB of memory, more than the 512 MiB allowed"
        rows.append(("xz stream whose dictionary needs more memory than the decoders may hold", raised,
                     [path["memory.xz"]], 0,
                     [path["memory.xz"] + "/memory: SKIPPED (" + refused + ", nothing decoded)",
                      path["memory.xz"] + ": OK (1 of 1 member not scanned)"], [],
                     {"Errors": "0", "Damaged or unsupported": "1", "Members skipped": "1"}))
        # xz -dc stops at the first stream it cannot decode.
        row("xz stream not decoded, then the marker's", raised, path["refused-first.xz"], 1, " (%s)" % refused,
            damaged)
        row("xz stream with bad data, then the marker's", [], path["bad-first.xz"], 1,
            " (damaged xz stream: bad data)", damaged)
        row("xz file over the member limit", ["--max-member-bytes", "5000"], path["early5.xz"], 1, member_limit,
            limited)
        budget = str(len(made["budget.xz"]) + 3000)
        row("xz file over the per-file limit", ["--max-file-bytes", budget], path["budget.xz"], 1,
            " (limit: %s bytes per file reached, only its first 3000 bytes scanned, the rest of the file is not "
            "scanned)" % budget, limited)
        if shutil.which("tar"):
            tarball = os.path.join(d, "source.tar.xz")
            subprocess.run(["tar", "-cJf", tarball, "-C", work, "source"], check=True)
            os.chmod(tarball, 0o644)
            row("xz tarball", [], tarball, 1, "", dict(whole, **{"Members scanned": "2"}), member="source.tar")
        rows.append(("xz file at the depth limit", ["--max-depth", "0"], [path["plain.xz"]], 0,
                     [path["plain.xz"] + ": OK (limit: container not opened at nesting depth 0)"], [],
                     {"Errors": "0", "Limits reached": "1", "Members scanned": "0"}))
    else:
        print("skip xz files: xz is not installed")

    # LZMA-compressed movies: "ZWS", version, length, LZMA data's length,
    # 5 property bytes, the data (python's .lzma stream without its size).
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    lines = b"".join(b"line %05d of the movie's binary data\n" % i for i in range(160))
    movie = sample.movie_bytes(lines[:3000] + MARKER + b"\n" + lines[3000:])
    body = zlib.decompress(movie[8:])
    alone = lzma.compress(body, format=lzma.FORMAT_ALONE)
    properties, stream = alone[:5], alone[13:]
    size = 8 + len(body)

    def zws(length, data=stream, props=properties):
        return b"ZWS\x0d" + struct.pack("<II", length, len(data)) + props + data

    filters = [lzma._decode_filter_properties(lzma.FILTER_LZMA1, properties)]
    cut_at = next(n for n in range(16, len(stream))
                  if MARKER in lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream[:n])) + 16
    cut_out, cut_ended = decoded_until_fault(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters), stream[:cut_at])
    expect("cut LZMA movie: liblzma decodes the marker, not the stream's end", MARKER in cut_out and not cut_ended)
    movies = {
        "lzma-movie.swf": zws(size),
        "understated-lzma.swf": zws(108),
        "unstated-lzma.swf": zws(0),
        "cut-lzma.swf": zws(size, stream[:cut_at]),
        "overstated-lzma.swf": zws(0xFFFFFFFF),
        # A dictionary of 4 GiB.
        "dictionary-lzma.swf": zws(size, props=properties[:1] + b"\xff\xff\xff\xff"),
        # lc 8, lp 4: a property byte liblzma does not take.
        "properties-lzma.swf": zws(size, props=bytes([44]) + properties[1:]),
    }
    path = {name: put(name, data) for name, data in movies.items()}
    if shutil.which("7zz"):
        shown = subprocess.run(["7zz", "x", "-so", path["lzma-movie.swf"]], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL).stdout
        expect("lzma-movie.swf: 7zz shows the marker", MARKER in shown)
    else:
        print("skip 7zz's reading of an LZMA-compressed movie: 7zz is not installed")
    expect("lzma-movie.swf: liblzma decodes the movie",
           lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(stream) == body)
    named = {name: name for name in movies}
    row("LZMA-compressed movie", [], path["lzma-movie.swf"], 1, "", whole, named["lzma-movie.swf"])
    rows.append(("LZMA-compressed movies whose length field understates them", [],
                 [path["understated-lzma.swf"], path["unstated-lzma.swf"]], 1,
                 [path[name] + "/" + name + ": Sample.Marker FOUND (damaged member: its stated length is %d bytes, "
                  "it holds %d bytes)" % (stated, size)
                  for name, stated in (("understated-lzma.swf", 108), ("unstated-lzma.swf", 0))], [],
                 {"Errors": "0", "Damaged or unsupported": "2", "Members scanned": "2"}))
    row("LZMA-compressed movie whose length field says 0xFFFFFFFF, its stream whole", [],
        path["overstated-lzma.swf"], 1, " (damaged member: its stated length is 4294967295 bytes, it holds %d bytes)"
        % size, damaged, "overstated-lzma.swf")
    # Its dictionary held to the 2 GiB that may be decoded: more than the
    # decoders may hold.
    rows.append(("LZMA-compressed movie whose dictionary needs more memory than the decoders may hold",
                 ["--max-member-bytes", "2G", "--max-file-bytes", "4G"], [path["dictionary-lzma.swf"]], 0,
                 [path["dictionary-lzma.swf"] + "/dictionary-lzma.swf: SKIPPED (LZMA data not decoded: it needs 2049 "
                  "MiB of memory, more than the 512 MiB allowed)", path["dictionary-lzma.swf"] +
                  ": OK (1 of 1 member not scanned)"], [],
                 {"Errors": "0", "Damaged or unsupported": "1", "Members scanned": "0", "Members skipped": "1"}))
    row("LZMA-compressed movie whose length field understates it, over the member limit",
        ["--max-member-bytes", "5000"], path["unstated-lzma.swf"], 1,
        " (damaged member: its stated length is 0 bytes, it holds more than 5000 bytes; limit: member larger than "
        "5000 bytes, only its first 5000 bytes scanned)", {"Errors": "0", "Damaged or unsupported": "1",
                                                            "Limits reached": "1"}, "unstated-lzma.swf")
    row("LZMA-compressed movie cut after its marker", [], path["cut-lzma.swf"], 1,
        " (damaged member: %d of %d bytes decoded)" % (8 + len(cut_out), size), damaged, "cut-lzma.swf")
    rows.append(("LZMA-compressed movie with properties the decoder does not take", [],
                 [path["properties-lzma.swf"]], 0,
                 [path["properties-lzma.swf"] + "/properties-lzma.swf: OK (damaged member: its LZMA properties are "
                  "not supported)", path["properties-lzma.swf"] + ": OK"], [], damaged))
    # A real LZMA stream without an end marker, its size known: the movie
    # is whole where the data ends.
    known = os.path.join(FIXTURES, "lzma", "good-known_size-without_eopm.lzma")
    if os.path.isfile(known):
        with open(known, "rb") as f:
            data = f.read()
        length = struct.unpack_from("<Q", data, 5)[0]
        ended = put("no-end-marker.swf", zws(8 + length, data[13:], data[:5]))
        row("LZMA-compressed movie without an end marker", [], ended, 0, "", whole, "no-end-marker.swf")
    else:
        print("skip the movie without an end marker: the fixture corpus is not at %s" % FIXTURES)

    # lzma-alone files (xz --format=lzma, python's FORMAT_ALONE with its
    # size stated): read as xz files are, the member named as xz names it.
    if shutil.which("xz"):
        lzma_made = {
            "plain.lzma": tool(["xz", "--format=lzma", "-c"], carried),
            "sized.lzma": lzma.compress(carried, format=lzma.FORMAT_ALONE)[:5] + struct.pack("<Q", len(carried)) +
                          lzma.compress(carried, format=lzma.FORMAT_ALONE)[13:],
            "inner.gz.lzma": tool(["xz", "--format=lzma", "-c"], gzip_tool(carried)),
            "source.tlz": tool(["xz", "--format=lzma", "-c"], carried),
            "cut.lzma": tool(["xz", "--format=lzma", "-c"], noisy)[:len(noisy_packed) * 2 // 3],
            "garbage.lzma": tool(["xz", "--format=lzma", "-c"], carried) + b"not a stream\n",
        }
        lzma_path = {name: put(name, data) for name, data in lzma_made.items()}
        for name in ("plain.lzma", "inner.gz.lzma"):
            expect(name + ": xz -dc shows what it holds",
                   tool(["xz", "-dc"], lzma_made[name]) in (carried, gzip_tool(carried)))
        out, ended = decoded_until_fault(lzma.LZMADecompressor(lzma.FORMAT_ALONE), lzma_made["cut.lzma"])
        expect("cut.lzma: liblzma decodes the marker, not the stream's end", MARKER in out and not ended)
        expect("sized.lzma: python reads it", lzma.decompress(lzma_made["sized.lzma"]) == carried)
        row("lzma-alone file", [], lzma_path["plain.lzma"], 1, "", whole)
        row("lzma-alone file stating its size", [], lzma_path["sized.lzma"], 1, "", whole)
        row("lzma-alone tarball named .tlz", [], lzma_path["source.tlz"], 1, "", whole, member="source.tar")
        row("lzma-alone file cut", [], lzma_path["cut.lzma"], 1, " (damaged lzma stream: cut short)", damaged)
        row("lzma-alone file with bytes after its stream", [], lzma_path["garbage.lzma"], 1,
            " (13 bytes after the last lzma stream ignored)", whole)
        inner = lzma_path["inner.gz.lzma"]
        rows.append(("lzma-alone file of a gzip file", [], [inner], 1,
                     [inner + "/inner.gz/inner: Sample.Marker FOUND", inner + "/inner.gz: Sample.Marker FOUND",
                      inner + ": Sample.Marker FOUND"], [],
                     {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "2"}))
    # Members above the size held in memory, their temporary folder
    # missing: not scanned, an error on their line and their file's.
    no_folder = os.path.join(d, "no-such-folder")
    big = clean * 800
    big_alone = lzma.compress(big, format=lzma.FORMAT_ALONE)
    unheld = [put("big-clean.bz2", bz2.compress(big)),
              put("big-clean.xz", lzma.compress(big)),
              put("big-lzma.swf", b"ZWS\x0d" + struct.pack("<II", 8 + len(big), len(big_alone) - 13) +
                  big_alone[:5] + big_alone[13:])]
    for held, member in zip(unheld, ("big-clean", "big-clean", "big-lzma.swf")):
        rows.append(("a member's temporary file not made: " + os.path.basename(held), [], [held], 2,
                     [held + "/" + member + ": ERROR (member not scanned: its temporary file in %s could not be "
                      "made: No such file or directory)" % no_folder,
                      held + ": ERROR (1 of 1 member not scanned; an error in 1 member)"], [],
                     {"Errors": "2", "Members scanned": "0", "Members skipped": "1"}, {"TMPDIR": no_folder}))
    # Text that starts as these files do, without what follows their
    # signatures: plain bytes, no member.
    lookalikes = [put("bzip2-like.txt", b"BZh9 is how a bzip2 file starts; " + carried),
                  # Properties, a 64 KiB dictionary, an unknown size, a 0
                  # byte: text after them does not decode.
                  put("lzma-like.bin", b"\x5d\x00\x00\x01\x00" + b"\xff" * 8 + b"\x00" + carried),
                  put("movie-like.txt", b"ZWS\x0d movies are read by their header; " + carried)]
    rows.append(("text that starts as a bzip2 file or an LZMA-compressed movie does", [], lookalikes, 1,
                 [p + ": Sample.Marker FOUND" for p in lookalikes], [p + "/" for p in lookalikes],
                 {"Errors": "0", "Damaged or unsupported": "0", "Members scanned": "0"}))
    for name, options, paths, status, want, absent, counters, *env in rows:
        got_status, got, errors = scan(host, library, options + ["set"] + paths, folder, env=env[0] if env else None)
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        shown = verdicts(got)
        for line in want:
            expect(name + ": " + line, any(matches(g, line) for g in shown), repr(shown))
        for start in absent:
            expect(name + ": no line starts " + start, not any(g.startswith(start) for g in shown), repr(shown))
        totals = summary(got)
        for label, value in counters.items():
            expect(name + ": " + label, totals.get(label) == value, repr(totals))
        check_figures(name, totals)
        expect(name + ": no live blocks", "live blocks" not in errors, errors)
    return len(rows)


def check_movie_sizes(host, library, folder, work):
    """A compressed movie's entry is as long as its length field states
    before it is read, as list shows it; the scan decodes the stream past
    a length field that understates it, with limits above 2 GiB honoured."""
    d = os.path.join(work, "movie-sizes")
    os.mkdir(d)
    sys.path.insert(0, SAMPLES)
    import scan_sample as sample
    movie = sample.movie_bytes(MARKER)

    def stating(length, cws=movie):
        return cws[:4] + struct.pack("<I", length) + cws[8:]

    listed = [("the sample's movie", os.path.join(folder, "sample", "movie.swf"), 110)]
    for name, length in (("understated.swf", 100), ("unstated.swf", 0), ("overstated.swf", 0x90000000)):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(stating(length))
        listed.append((name, path, length))
    for what, path, length in listed:
        got = subprocess.run([host, library, "list", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rows = got.stdout.decode("utf-8", "replace").splitlines()[1:]
        expect("list %s: its stated length" % what,
               got.returncode == 0 and rows == ["1\t%s\t%d\t0x00040001" % (os.path.basename(path), length)],
               repr(got.stdout) + got.stderr.decode("utf-8", "replace"))
    # A movie that states 100 bytes and decodes to 2.25 GiB of zeros with
    # the marker at 2.125 GiB.
    whole, at = 9 << 28, 17 << 27
    packer = zlib.compressobj(9)
    zeros = bytes(1 << 24)
    parts = []
    for start, end in ((8, at), (at + len(MARKER), whole)):
        for piece in range(start, end, len(zeros)):
            parts.append(packer.compress(zeros[:min(len(zeros), end - piece)]))
        if start == 8:
            parts.append(packer.compress(MARKER))
    big = os.path.join(d, "big.swf")
    with open(big, "wb") as f:
        f.write(b"CWS\x0a" + struct.pack("<I", 100) + b"".join(parts) + packer.flush())
    parts = None
    inflater = zlib.decompressobj()
    decoded = 8
    with open(big, "rb") as f:
        f.seek(8)
        for piece in iter(lambda: f.read(1 << 16), b""):
            # Pieces of a mebibyte: a 64 KiB piece of zeros inflates to 64 MiB.
            while piece:
                decoded += len(inflater.decompress(piece, 1 << 20))
                piece = inflater.unconsumed_tail
        decoded += len(inflater.flush())
    expect("big movie: zlib decodes 2.25 GiB", inflater.eof and decoded == whole, "%d" % decoded)
    held = "damaged member: its stated length is 100 bytes, it holds"
    member = 2300 << 20
    for name, options, status, line in (
            ("a 2.25 GiB movie that states 100 bytes, the limits at 3 and 4 GiB",
             ["--max-member-bytes", "3G", "--max-file-bytes", "4G"], 1,
             "Sample.Marker FOUND (%s %d bytes)" % (held, whole)),
            ("a 2.25 GiB movie that states 100 bytes, the member limit at 2300 MiB",
             ["--max-member-bytes", "2300M", "--max-file-bytes", "4G"], 1,
             "Sample.Marker FOUND (%s more than %d bytes; limit: member larger than %d bytes, only its first %d "
             "bytes scanned)" % (held, member, member, member))):
        started = time.time()
        got_status, got, errors = scan(host, library, options + ["set", big], folder)
        print("%s: %.1f s" % (name, time.time() - started))
        expect(name + ": exit status", got_status == status, "%d, %s" % (got_status, errors))
        expect(name + ": its line", big + "/big.swf: " + line in verdicts(got), repr(got))
    os.remove(big)


def checks(host, library, folder, work):
    check_compressed_streams(host, library, folder, work)
    check_movie_sizes(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: the compressed streams and movies as expected")
