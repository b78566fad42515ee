#!/usr/bin/env python3
"""Writes a Palm OS resource database (PRC) from the public PDB/PRC layout.

    palm_db.py OUT [--res TYPE:ID:SIZE ...] [--attributes N] [--type T]
               [--creator C] [--next-list N] [--swap-offsets I] [--no-gap]

Header (72 bytes, big-endian): name[32], attributes u16 (bit 0: resource
database), version u16, creation, modification and backup dates u32,
modification number u32, application-info and sort-info offsets u32, type[4],
creator[4], unique-id seed u32. Resource list at 72: next list id u32, count
u16, then 10-byte entries {type[4], id u16, data offset u32}, then the
customary two gap bytes and the resource data in list order. Each resource's
data is SIZE bytes of its id's low byte. --swap-offsets I exchanges the data
offsets of entries I and I+1 (they then decrease). Prints one line per
resource: TYPE ID OFFSET.
"""
import struct
import sys


def build(resources, attributes=1, db_type=b"appl", creator=b"TEST", next_list=0, gap=True, swap=None):
    header = struct.pack(">32sHHIIIIII4s4sI", b"test database", attributes, 1, 0, 0, 0, 0, 0, 0,
                         db_type, creator, 0)
    assert len(header) == 72
    table_end = 72 + 6 + 10 * len(resources)
    data_start = table_end + (2 if gap else 0)
    offsets = []
    at = data_start
    for _, _, size in resources:
        offsets.append(at)
        at += size
    if swap is not None:
        offsets[swap], offsets[swap + 1] = offsets[swap + 1], offsets[swap]
    out = bytearray(header)
    out += struct.pack(">IH", next_list, len(resources))
    for (rtype, rid, _), offset in zip(resources, offsets):
        out += struct.pack(">4sHI", rtype, rid, offset)
    if gap:
        out += b"\0\0"
    for _, rid, size in resources:
        out += bytes([rid & 0xFF]) * size
    return bytes(out), offsets


def main(argv):
    out_path = argv[1]
    resources = []
    options = {"attributes": 1, "db_type": b"appl", "creator": b"TEST", "next_list": 0, "gap": True, "swap": None}
    i = 2
    while i < len(argv):
        arg = argv[i]
        if arg == "--res":
            rtype, rid, size = argv[i + 1].split(":")
            resources.append((rtype.encode("latin-1"), int(rid, 0), int(size, 0)))
            i += 2
        elif arg == "--attributes":
            options["attributes"] = int(argv[i + 1], 0)
            i += 2
        elif arg in ("--type", "--creator"):
            value = argv[i + 1].encode("latin-1").decode("unicode_escape").encode("latin-1")
            options["db_type" if arg == "--type" else "creator"] = value
            i += 2
        elif arg == "--next-list":
            options["next_list"] = int(argv[i + 1], 0)
            i += 2
        elif arg == "--swap-offsets":
            options["swap"] = int(argv[i + 1], 0)
            i += 2
        elif arg == "--no-gap":
            options["gap"] = False
            i += 1
        else:
            raise SystemExit("unknown argument " + arg)
    data, offsets = build(resources, **options)
    with open(out_path, "wb") as f:
        f.write(data)
    for (rtype, rid, _), offset in zip(resources, offsets):
        print(rtype.decode("latin-1"), rid, offset)


if __name__ == "__main__":
    main(sys.argv)
