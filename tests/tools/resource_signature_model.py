#!/usr/bin/env python3
"""Model of the resource-directory signature over pefile's resource tree.

    resource_signature_model.py FILE

Prints the resource directory's file offset, then the count, the hash and the
three 16-byte records (kinds 1, 2, 3) as hexadecimal, one per line; prints
"none" when the file has no resource directory or gives no signature.

The walk: every directory feeds its two entry counts as one dword (named
entries in the low word); every entry feeds its name-or-id dword, a named
entry also mixes its UTF-16 units (not counted); a subdirectory is walked one
level deeper (a fourth level gives no signature); a data entry feeds its size
after the size is compared with the largest so far (more non-zero bytes among
the low three, then the larger low 24 bits). Mix: hash rotated left by one
bit (64 bits) XOR value. The walk ends when 255 values have been fed.
"""
import struct
import sys

import pefile


class Deep(Exception):
    pass


class Model:
    def __init__(self, pe):
        self.pe = pe
        self.hash = 0
        self.count = 0
        self.largest_class = 0
        self.largest_size = 0
        self.largest_path = [0, 0, 0]
        self.path = [0, 0, 0]

    def mix(self, value):
        self.hash = (((self.hash << 1) | (self.hash >> 63)) & 0xFFFFFFFFFFFFFFFF) ^ value

    def feed(self, value):
        self.mix(value)
        self.count += 1
        return self.count >= 255

    def track(self, size):
        size_class = sum(1 for b in range(3) if (size >> (8 * b)) & 0xFF)
        low = size & 0xFFFFFF
        if size_class > self.largest_class or (size_class == self.largest_class and low > self.largest_size):
            self.largest_class, self.largest_size = size_class, low
            return True
        return False

    def walk(self, directory, depth, base_rva):
        """True when the walk has ended (255 values)."""
        if depth > 2:
            raise Deep()
        s = directory.struct
        if self.feed(s.NumberOfNamedEntries | (s.NumberOfIdEntries << 16)):
            return True
        for i, entry in enumerate(directory.entries):
            self.path[depth] = i & 0xFF
            if self.feed(entry.struct.Name):
                return True
            if entry.struct.Name & 0x80000000:
                at = base_rva + (entry.struct.Name & 0x7FFFFFFF)
                length = struct.unpack("<H", self.pe.get_data(at, 2))[0]
                units = self.pe.get_data(at + 2, 2 * length)
                for k in range(length):
                    self.mix(struct.unpack_from("<H", units, 2 * k)[0])
            if entry.struct.OffsetToData & 0x80000000:
                if self.walk(entry.directory, depth + 1, base_rva):
                    return True
            else:
                size = entry.data.struct.Size
                if self.track(size):
                    self.largest_path = list(self.path)
                if self.feed(size):
                    return True
        return False


def records(model, stamp, major, file_size):
    tail = bytes([model.count & 0xFF]) + struct.pack("<Q", model.hash)
    r1 = bytes([0x10] + model.largest_path) + struct.pack("<I", model.largest_size)[:3] + tail
    r2 = bytes([0x20]) + struct.pack("<IH", stamp, major) + tail
    r3 = bytes([0x30]) + struct.pack("<IH", file_size & 0xFFFFFFFF, 0) + tail
    return r1, r2, r3


def main(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    if entry.Size == 0 or not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        print("none")
        return
    offset = pe.get_offset_from_rva(entry.VirtualAddress)
    model = Model(pe)
    root = pe.DIRECTORY_ENTRY_RESOURCE
    try:
        model.walk(root, 0, entry.VirtualAddress)
    except Deep:
        print("none")
        return
    with open(path, "rb") as f:
        size = len(f.read())
    print(offset)
    print(model.count)
    print("%016x" % model.hash)
    for r in records(model, root.struct.TimeDateStamp, root.struct.MajorVersion, size):
        print(r.hex())


if __name__ == "__main__":
    main(sys.argv[1])
