#!/usr/bin/env python3
"""Call-site candidates of a PE file from pefile, for the entry-candidate
search tests. Prints the raw range of the entry section, then one line per
E8 byte in it that leaves room for its displacement:

    text RAWOFFSET RAWEND
    e8 OFFSET TARGETOFFSET EXECUTABLE

where TARGETOFFSET is the file offset of the call's target address (-1 when
the address maps to no file byte) and EXECUTABLE is 1 when the target lies in
a section with the executable characteristic.
"""
import struct
import sys

import pefile


def main(path):
    pe = pefile.PE(path, fast_load=True)
    data = pe.__data__
    base = pe.OPTIONAL_HEADER.ImageBase
    entry = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    text = None
    for s in pe.sections:
        if s.PointerToRawData <= entry < s.PointerToRawData + s.SizeOfRawData:
            text = s
    start, end = text.PointerToRawData, text.PointerToRawData + text.SizeOfRawData
    end = min(end, len(data))
    print("text", start, end)
    for at in range(start, end - 4):
        if data[at] != 0xE8:
            continue
        disp = struct.unpack_from("<i", data, at + 1)[0]
        va = (base + pe.get_rva_from_offset(at) + 5 + disp) & 0xFFFFFFFF
        rva = (va - base) & 0xFFFFFFFF
        target = -1
        executable = 0
        for s in pe.sections:
            if s.VirtualAddress <= rva < s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData):
                if rva - s.VirtualAddress < s.SizeOfRawData:
                    target = s.PointerToRawData + rva - s.VirtualAddress
                    executable = 1 if s.Characteristics & 0x20000000 else 0
        print("e8", at, target, executable)


if __name__ == "__main__":
    main(sys.argv[1])
