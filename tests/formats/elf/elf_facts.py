#!/usr/bin/python3
# Prints what pyelftools reads of each ELF file named on the command line,
# one fact a line, for the ELF handler's peer test:
#   file PATH | error TEXT
#   header CLASS BIG_ENDIAN ENTRY PHOFF PHENTSIZE PHNUM
#   outside                      (the program header table does not fit the file)
#   segment INDEX TYPE OFFSET VADDR FILESZ MEMSZ
#   entry OFFSET|none            (address_offsets of e_entry)
#   address VADDR OFFSET         (address_offsets inside PT_LOAD file data)
#   offset OFFSET VADDR          (the PT_LOAD whose file data holds the offset)
import os
import sys

from elftools.elf.elffile import ELFFile


def samples(start, length):
    if length == 0:
        return []
    return sorted({start, start + 1, start + length // 2, start + length - 1} & set(range(start, start + length)))


def first_offset(elf, address):
    for offset in elf.address_offsets(address):
        return offset
    return "none"


for path in sys.argv[1:]:
    print("file", path)
    try:
        with open(path, "rb") as stream:
            elf = ELFFile(stream)
            h = elf.header
            print("header", elf.elfclass, int(not elf.little_endian), h.e_entry, h.e_phoff, h.e_phentsize, h.e_phnum)
            size = os.path.getsize(path)
            if h.e_phnum == 0:
                if h.e_phoff >= size:
                    print("outside")
                continue
            if h.e_phentsize < 32 or h.e_phoff + h.e_phentsize * h.e_phnum > size:
                print("outside")
                continue
            segments = [elf._get_segment_header(i) for i in range(h.e_phnum)]
            loads = [s for s in segments if s["p_type"] == "PT_LOAD"]
            for index, s in enumerate(segments):
                print("segment", index, s["p_type"], s["p_offset"], s["p_vaddr"], s["p_filesz"], s["p_memsz"])
            print("entry", first_offset(elf, h.e_entry))
            for s in loads:
                for address in samples(s["p_vaddr"], s["p_filesz"]):
                    print("address", address, first_offset(elf, address))
                for offset in samples(s["p_offset"], s["p_filesz"]):
                    owner = next(l for l in loads if l["p_offset"] <= offset < l["p_offset"] + l["p_filesz"])
                    print("offset", offset, offset - owner["p_offset"] + owner["p_vaddr"])
    except Exception as error:
        print("error", str(error).replace("\n", " "))
