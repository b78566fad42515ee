#!/usr/bin/env python3
"""Facts of a PE file from pefile, one per line, for the analyser tests:

    base IMAGEBASE
    entry OFFSET
    section RAWOFFSET RAWSIZE CHARACTERISTICS HEADEROFFSET   (table order)
    call OFFSET TARGET   the first E8 from the entry point whose target lies in
                         the image, and the target's file offset
"""
import struct
import sys

import pefile


def main(path):
    pe = pefile.PE(path, fast_load=True)
    base = pe.OPTIONAL_HEADER.ImageBase
    print("base", base)
    entry_rva = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    entry = pe.get_offset_from_rva(entry_rva)
    print("entry", entry)
    for s in pe.sections:
        print("section", s.PointerToRawData, s.SizeOfRawData, s.Characteristics, s.get_file_offset())
    data = pe.__data__
    for at in range(entry, min(entry + 4096, len(data) - 5)):
        if data[at] != 0xE8:
            continue
        disp = struct.unpack_from("<i", data, at + 1)[0]
        rva = (pe.get_rva_from_offset(at) + 5 + disp) & 0xFFFFFFFF
        try:
            target = pe.get_offset_from_rva(rva)
        except Exception:
            continue
        if target is not None and 0 < target < len(data):
            print("call", at, target)
            break


if __name__ == "__main__":
    main(sys.argv[1])
