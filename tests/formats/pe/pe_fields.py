#!/usr/bin/python3
# Prints what pefile reads of each PE file named on the command line, one
# fact a line, for the PE handler's peer test:
#   file PATH | error TEXT
#   field INDEX VALUE            (the eleven header fields, in handler order)
#   dir INDEX RVA SIZE           (as many directories as pefile reads)
#   section INDEX VS VA SRD PRD CHARACTERISTICS
#   entry OFFSET                 (get_offset_from_rva of the entry point)
#   rva RVA OFFSET               (get_offset_from_rva for RVAs inside raw data)
#   offset OFFSET RVA            (get_rva_from_offset for offsets inside raw data)
import sys

import pefile


def samples(start, length):
    if length == 0:
        return []
    return sorted({start, start + 1, start + length // 2, start + length - 1} & set(range(start, start + length)))


def convert(function, value):
    try:
        result = function(value)
    except Exception:
        return "none"
    return "none" if result is None else result


for path in sys.argv[1:]:
    print("file", path)
    try:
        pe = pefile.PE(path, fast_load=True)
    except Exception as error:  # pefile refuses the file
        print("error", str(error).replace("\n", " "))
        continue
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    values = [pe.NT_HEADERS.Signature, fh.NumberOfSections, fh.SizeOfOptionalHeader, fh.Characteristics,
              oh.AddressOfEntryPoint, oh.ImageBase, oh.SectionAlignment, oh.FileAlignment, oh.SizeOfImage,
              oh.SizeOfHeaders, oh.NumberOfRvaAndSizes]
    for index, value in enumerate(values):
        print("field", index, value)
    for index, entry in enumerate(oh.DATA_DIRECTORY):
        print("dir", index, entry.VirtualAddress, entry.Size)
    for index, s in enumerate(pe.sections):
        print("section", index, s.Misc_VirtualSize, s.VirtualAddress, s.SizeOfRawData, s.PointerToRawData,
              s.Characteristics)
    print("entry", convert(pe.get_offset_from_rva, oh.AddressOfEntryPoint))
    for s in pe.sections:
        covered = min(s.Misc_VirtualSize, s.SizeOfRawData)
        for rva in samples(s.VirtualAddress, covered):
            print("rva", rva, convert(pe.get_offset_from_rva, rva))
        for offset in samples(s.PointerToRawData, covered):
            print("offset", offset, convert(pe.get_rva_from_offset, offset))
