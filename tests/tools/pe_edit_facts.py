#!/usr/bin/env python3
"""Header facts of edited PE files from a full pefile parse, one per line,
each file's lines after a line "file INDEX":

    image IMAGEBASE ENTRYRVA SIZEOFIMAGE SECTIONALIGNMENT FILESIZE
    section NAMEHEX HEADEROFFSET RAWOFFSET RAWSIZE VIRTUALSIZE RVA CHARACTERISTICS

A file pefile refuses gets a line "refused INDEX".
"""
import sys

import pefile


def facts(path):
    pe = pefile.PE(path)
    o = pe.OPTIONAL_HEADER
    print("image", o.ImageBase, o.AddressOfEntryPoint, o.SizeOfImage, o.SectionAlignment, len(pe.__data__))
    for s in pe.sections:
        print("section", s.Name.hex(), s.get_file_offset(), s.PointerToRawData, s.SizeOfRawData,
              s.Misc_VirtualSize, s.VirtualAddress, s.Characteristics)


def main(paths):
    for index, path in enumerate(paths):
        print("file", index)
        try:
            facts(path)
        except pefile.PEFormatError:
            print("refused", index)


if __name__ == "__main__":
    main(sys.argv[1:])
