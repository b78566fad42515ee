#!/usr/bin/env python3
"""Disassembler of the signature machine's byte code.

Encoding:
  * an opcode byte below 0x80 is a one-byte instruction;
  * an opcode byte of 0x80 or above is followed by a length byte L and L
    operand bytes (instruction length L + 2);
  * the prefix 0xFF with its length byte (two bytes) adds 256 to the opcode of
    the instruction that follows; prefixes repeat, and the instruction after
    them keeps its own encoding;
  * byte 0 ends the code.

Usage:
  vm_disasm.py HEX [HEX...]     program as hexadecimal (blanks allowed)
  vm_disasm.py --file PATH      program read from a file ("-": standard input)
  --json                        one JSON object a line instead of text

One instruction a line, in text form:
  OFFSET  OPCODE                          one-byte instruction
  OFFSET  OPCODE  L=n  OPERAND BYTES      instruction with operands
OFFSET is the instruction's first byte (its first prefix when prefixed),
four or more hexadecimal digits; OPCODE is decimal and includes 256 for each
prefix; operand bytes are two-digit hexadecimal separated by blanks. A prefix
whose length byte is not 0 adds "  prefix-lengths=a,b" (decimal, in order).
Byte 0 prints "OFFSET  end" and ends the listing; bytes after it are not read.

JSON form: {"offset", "size", "opcode", "prefixes": [length bytes],
"L": n or null, "operands": "hex"} per instruction, {"offset", "end": true}
for byte 0.

Exit status: 0 for a well-formed program, 1 for a malformed one (an
instruction or prefix cut short by the end of the input, or a prefix followed
by byte 0; the lines decoded before it are printed and the error goes to
standard error), 2 for a usage error.
"""

import json
import sys


class Malformed(Exception):
    pass


def decode(code):
    """Yields one dict an instruction; raises Malformed at the first fault."""
    at = 0
    while at < len(code):
        start = at
        prefixes = []
        while code[at] == 0xFF:
            if at + 1 >= len(code):
                raise Malformed("offset %04X: prefix without its length byte" % at)
            prefixes.append(code[at + 1])
            at += 2
            if at >= len(code):
                raise Malformed("offset %04X: prefix at the end of the code" % start)
        low = code[at]
        if low == 0:
            if prefixes:
                raise Malformed("offset %04X: prefix before the end of the code" % start)
            yield {"offset": start, "end": True}
            return
        opcode = 256 * len(prefixes) + low
        if low < 0x80:
            at += 1
            yield {"offset": start, "size": at - start, "opcode": opcode,
                   "prefixes": prefixes, "L": None, "operands": ""}
            continue
        if at + 1 >= len(code):
            raise Malformed("offset %04X: opcode %d without its length byte" % (start, opcode))
        length = code[at + 1]
        end = at + 2 + length
        if end > len(code):
            raise Malformed("offset %04X: opcode %d with L=%d runs %d bytes past the end"
                            % (start, opcode, length, end - len(code)))
        operands = code[at + 2:end]
        at = end
        yield {"offset": start, "size": at - start, "opcode": opcode, "prefixes": prefixes,
               "L": length, "operands": operands.hex()}


def text_line(item):
    if item.get("end"):
        return "%04X  end" % item["offset"]
    line = "%04X  %d" % (item["offset"], item["opcode"])
    if item["L"] is not None:
        ops = bytes.fromhex(item["operands"])
        line += "  L=%d" % item["L"]
        if ops:
            line += "  " + " ".join("%02X" % b for b in ops)
    if any(item["prefixes"]):
        line += "  prefix-lengths=" + ",".join(str(p) for p in item["prefixes"])
    return line


def listing(code, as_json=False):
    """(lines, error or None) for the code."""
    lines = []
    try:
        for item in decode(code):
            lines.append(json.dumps(item, sort_keys=True) if as_json else text_line(item))
    except Malformed as fault:
        return lines, str(fault)
    return lines, None


def main(argv):
    as_json = False
    path = None
    hex_parts = []
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--json":
            as_json = True
        elif arg == "--file":
            if not args:
                print("vm_disasm: --file needs a path", file=sys.stderr)
                return 2
            path = args.pop(0)
        elif arg in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            hex_parts.append(arg)
    if (path is None) == (not hex_parts):
        print("vm_disasm: give the program as hexadecimal or with --file", file=sys.stderr)
        return 2
    if path is not None:
        if path == "-":
            code = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as handle:
                code = handle.read()
    else:
        text = "".join("".join(hex_parts).split())
        try:
            code = bytes.fromhex(text)
        except ValueError:
            print("vm_disasm: not hexadecimal: %s" % text, file=sys.stderr)
            return 2
    lines, error = listing(code, as_json)
    for line in lines:
        print(line)
    if error:
        print("vm_disasm: malformed program: " + error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
