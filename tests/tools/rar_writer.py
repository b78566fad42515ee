#!/usr/bin/env python3
"""Writes a small RAR archive (1.5 to 2.9 block format) of stored members to
standard output, for crafted test cases. The archive is described by one JSON
argument:

  {"stub": {"kind": "mz"|"pe"|"pe-dll"|"ne"|"ne-dll", "pad": N},   optional
   "main_flags": 0, "main_extra": 0,                                 optional
   "blocks": [ITEM, ...]}

ITEM is one of
  {"type": "file", "name": "a.txt", "data": "text" | "hex": "00ff",
   "flags": 0, "host": 2, "attr": 32, "version": 20, "method": 48,
   "unpacked": N, "packed": N (sizes written instead of the data's),
   "high": [HIGH_PACKED, HIGH_UNPACKED] (sets flag 0x100),
   "name_hex": "..." (stored name bytes instead of "name"), "bad_crc": true}
  {"type": "ntfs", "name": ":stream", "data": ...}          old-style sub-block
  {"type": "stm", "name": "stream", "data": ..., "salt": true}  new-style "STM"
  {"type": "raw", "kind": 121, "flags": 32768, "extra": N, "data_size": N}
      a block of another type; data_size is written, not followed by data
  {"type": "end"}

Stubs: "mz" is a DOS image whose length fields end where the archive begins;
"pe"/"pe-dll" a PE image with one section ending at 0x400 (the DLL flag set in
"pe-dll"); "ne"/"ne-dll" an NE image with one segment ending at 0x300 (the
library flag set in "ne-dll"). "pad" bytes of zeros go between the image's end
and the marker.

usage: rar_writer.py JSON
"""
import json
import struct
import sys
import zlib

MARKER = b"Rar!\x1a\x07\x00"


def crc16(data):
    return zlib.crc32(data) & 0xFFFF


def block(kind, flags, body, data_size=None):
    """A block: base header, then body (the fields after offset 7)."""
    size = 7 + len(body)
    head = struct.pack("<BHH", kind, flags, size) + body
    return struct.pack("<H", crc16(head)) + head


def payload(item):
    if "hex" in item:
        return bytes.fromhex(item["hex"])
    return item.get("data", "").encode("latin-1")


def file_block(item):
    data = payload(item)
    name = bytes.fromhex(item["name_hex"]) if "name_hex" in item else item.get("name", "").encode("latin-1")
    flags = item.get("flags", 0) | 0x8000
    high = item.get("high")
    if high is not None:
        flags |= 0x100
    packed = item.get("packed", len(data))
    unpacked = item.get("unpacked", len(data))
    body = struct.pack("<IIBIIBBHI", packed, unpacked, item.get("host", 2), zlib.crc32(data) & 0xFFFFFFFF,
                       0x5A8C6B21, item.get("version", 20), item.get("method", 0x30), len(name),
                       item.get("attr", 0x20))
    if high is not None:
        body += struct.pack("<II", high[0], high[1])
    body += name
    raw = block(0x74, flags, body)
    if item.get("bad_crc"):
        raw = bytes([raw[0] ^ 0xFF]) + raw[1:]
    return raw + data


def ntfs_block(item):
    data = payload(item)
    name = item.get("name", "").encode("latin-1")
    body = struct.pack("<IHBIBBIH", len(data), 0x105, 0, len(data), item.get("version", 20),
                       item.get("method", 0x30), zlib.crc32(data) & 0xFFFFFFFF, len(name)) + name
    return block(0x77, 0x8000 | item.get("flags", 0), body) + data


def stm_block(item):
    data = payload(item)
    stream = item.get("name", "").encode("utf-16-le")
    flags = 0x8000 | item.get("flags", 0)
    salt = b""
    if item.get("salt"):
        flags |= 0x400
        salt = b"SALTSALT"
    body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data) & 0xFFFFFFFF, 0,
                       item.get("version", 29), item.get("method", 0x30), 3, 0) + b"STM" + stream + salt
    return block(0x7A, flags, body) + data


def raw_block(item):
    flags = item.get("flags", 0)
    body = b""
    if flags & 0x8000:
        body += struct.pack("<I", item.get("data_size", 0))
    body += b"\0" * item.get("extra", 0)
    return block(item.get("kind", 0x79), flags, body)


def stub(kind, pad):
    if kind == "mz":
        total = 0x200 + 0x40  # the DOS image ends here
        image = bytearray(total)
        image[0:2] = b"MZ"
        struct.pack_into("<HH", image, 2, total % 512, (total + 511) // 512)
        return bytes(image) + b"\0" * pad
    if kind in ("pe", "pe-dll"):
        image = bytearray(0x400)
        image[0:2] = b"MZ"
        struct.pack_into("<HH", image, 2, 0x80, 1)  # DOS image ends at 0x80, inside the headers
        struct.pack_into("<I", image, 60, 0x80)
        characteristics = 0x0102 | (0x2000 if kind == "pe-dll" else 0)
        struct.pack_into("<IHHIIIHH", image, 0x80, 0x4550, 0x14C, 1, 0, 0, 0, 0xE0, characteristics)
        section = 0x80 + 24 + 0xE0
        image[section:section + 8] = b".text\0\0\0"
        struct.pack_into("<IIII", image, section + 8, 0x200, 0x1000, 0x200, 0x200)
        return bytes(image) + b"\0" * pad
    if kind in ("ne", "ne-dll"):
        image = bytearray(0x300)
        image[0:2] = b"MZ"
        struct.pack_into("<HH", image, 2, 0x80, 1)
        struct.pack_into("<I", image, 60, 0x80)
        ne = 0x80
        image[ne:ne + 2] = b"NE"
        struct.pack_into("<H", image, ne + 12, 0x8000 if kind == "ne-dll" else 0)
        struct.pack_into("<H", image, ne + 28, 1)       # one segment
        struct.pack_into("<H", image, ne + 34, 0x40)    # segment table
        struct.pack_into("<H", image, ne + 36, 0x48)    # resource table ...
        struct.pack_into("<H", image, ne + 38, 0x48)    # ... equal to the resident names: none
        struct.pack_into("<H", image, ne + 50, 4)       # alignment shift
        struct.pack_into("<HH", image, ne + 0x40, 0x20, 0x100)  # sector 0x20 << 4 = 0x200, 0x100 long
        return bytes(image) + b"\0" * pad
    raise SystemExit("unknown stub " + kind)


def archive(spec):
    out = b""
    if "stub" in spec:
        out += stub(spec["stub"]["kind"], spec["stub"].get("pad", 0))
    out += MARKER
    out += block(0x73, spec.get("main_flags", 0), b"\0" * (6 + spec.get("main_extra", 0)))
    for item in spec.get("blocks", []):
        kind = item["type"]
        if kind == "file":
            out += file_block(item)
        elif kind == "ntfs":
            out += ntfs_block(item)
        elif kind == "stm":
            out += stm_block(item)
        elif kind == "raw":
            out += raw_block(item)
        elif kind == "end":
            out += block(0x7B, 0, b"")
        else:
            raise SystemExit("unknown block " + kind)
    return out


def main():
    spec = json.loads(sys.argv[1])
    sys.stdout.buffer.write(archive(spec))


if __name__ == "__main__":
    main()
