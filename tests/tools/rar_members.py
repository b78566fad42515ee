#!/usr/bin/env python3
"""Lists the file members of a RAR archive (1.5 to 4.x block format) with
what a decoder needs: one tab-separated line a file header, in archive order
(the order an archive lister numbers them):

  index unpver method fileflags mainflags dictsize dataoffset packsize unpsize crc name

dictsize is 0x10000 << ((fileflags >> 5) & 7); name is in hex. Stops quietly
at the first block that does not fit in the file.

With several archives, each archive's lines follow a line "# ARCHIVE".

usage: rar_members.py ARCHIVE...
"""
import struct
import sys

MARKER = b"Rar!\x1a\x07\x00"


def members(data):
    start = data.find(MARKER)
    if start < 0:
        return
    pos = start + len(MARKER)
    main_flags = 0
    index = 0
    while pos + 7 <= len(data):
        crc, kind, flags, size = struct.unpack_from("<HBHH", data, pos)
        if size < 7 or pos + size > len(data):
            return
        add = 0
        if kind == 0x74 or (flags & 0x8000):
            if size < 11:
                return
            add = struct.unpack_from("<I", data, pos + 7)[0]
        if kind == 0x73:
            main_flags = flags
        elif kind == 0x74:
            if size < 32:
                return
            pack, unp, host, fcrc, ftime, ver, method, nsize, attr = struct.unpack_from(
                "<IIBIIBBHI", data, pos + 7)
            off = pos + 32
            if flags & 0x100:
                hpack, hunp = struct.unpack_from("<II", data, off)
                pack |= hpack << 32
                unp |= hunp << 32
                off += 8
                add = pack
            name = data[off:off + nsize]
            dict_size = 0x10000 << ((flags >> 5) & 7)
            yield (index, ver, method, flags, main_flags, dict_size, pos + size, pack, unp,
                   fcrc, name.hex())
            index += 1
        nxt = pos + size + add
        if nxt <= pos:
            return
        pos = nxt


def main():
    for path in sys.argv[1:]:
        if len(sys.argv) > 2:
            print("# " + path)
        with open(path, "rb") as f:
            data = f.read()
        for m in members(data):
            print("\t".join(str(v) for v in m))


if __name__ == "__main__":
    main()
