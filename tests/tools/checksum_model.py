#!/usr/bin/env python3
"""Model of the signature machine's range checksums (opcodes 130 and 485) and
of the extended checksum value, written from their description alone:

- the count loop sums count + 1 bytes from the position, each as
  sum = byte xor (sum rotated left by 1) in 16 (130) or 32 (485) bits;
- each range {first, last} adds the bytes at position + first .. position +
  last (both inclusive) the same way;
- a byte outside the object ends the loop or range when expected is 0, and
  otherwise means no match;
- the result matches when (sum & 0x7FFF) (130) or (sum & 0x7FFFFFFF) (485)
  equals expected, or expected is 0;
- the extended value reads the instruction in the extended 16-bit layout
  (byte 2 block length a, a block bytes, u16 expected, u16 count, ranges of
  two u16) and feeds a 32-bit register h = 0 with the top 7 bits of each of
  the count bytes 0 .. count-1 and all 8 bits of each range byte, most
  significant first: h = (h << 1) xor 0x10211021 when the bit differs from
  the top bit of h, else h << 1; bytes outside the object count as 0. Ranges
  that do not lie wholly inside the instruction are not read, and an
  instruction without room for expected and count gives 0.

Prints the table the machine's checksum test holds; with --check FILE it
compares that table with the one between the markers in FILE.
"""
import struct
import sys

OBJECT_SIZE = 300


def object_bytes():
    return bytes(((i * 73 + 41) ^ (i >> 4)) & 0xFF for i in range(OBJECT_SIZE))


def rotate_in(s, b, bits):
    full = (1 << bits) - 1
    return (((s << 1) | (s >> (bits - 1))) & full) ^ b


def checksum(obj, pos, bits, expected, count, ranges):
    """The sum, or None when a read fails while expected is nonzero."""
    s = 0
    for i in range(count + 1):
        o = pos + i
        if o >= len(obj):
            if expected:
                return None
            break
        s = rotate_in(s, obj[o], bits)
    for first, last in ranges:
        for k in range(first, last + 1):
            o = pos + k
            if o >= len(obj):
                if expected:
                    return None
                break
            s = rotate_in(s, obj[o], bits)
    return s


def extended_value(instr, obj, pos):
    size = instr[1] + 2
    a = instr[2]
    at = 3 + a
    if at + 4 > size:
        return 0
    count = struct.unpack_from('<H', instr, at + 2)[0]
    ranges_at = at + 4
    n = min((instr[1] - a) // 4 - 1, (size - ranges_at) // 4)

    def byte(o):
        return obj[pos + o] if pos + o < len(obj) else 0

    def feed(h, b, nbits):
        for j in range(nbits):
            bit = (b >> (7 - j)) & 1
            top = (h >> 31) & 1
            h = (h << 1) & 0xFFFFFFFF
            if bit != top:
                h ^= 0x10211021
        return h

    h = 0
    for i in range(count):
        h = feed(h, byte(i), 7)
    for r in range(max(n, 0)):
        first, last = struct.unpack_from('<HH', instr, ranges_at + 4 * r)
        for k in range(first, last + 1):
            h = feed(h, byte(k), 8)
    return h


def instruction(opcode, extended, name_or_block, expected, count, ranges):
    w = 'H' if opcode == 130 else 'I'
    if extended:
        body = bytes([len(name_or_block)]) + name_or_block
    else:
        body = struct.pack('<H', name_or_block)
    body += struct.pack('<' + w + w, expected, count)
    for first, last in ranges:
        body += struct.pack('<' + w + w, first, last)
    return bytes([opcode & 0xFF, len(body)]) + body


# opcode, extended, name id or block bytes, position, count, ranges
CASES = [
    (130, False, 0x0101, 0, 0, []),
    (130, False, 0x0102, 10, 15, [(5, 5)]),
    (130, False, 0x0203, 3, 40, [(0, 3), (100, 120), (7, 6)]),
    (485, False, 0x0004, 20, 63, [(0, 0), (200, 250)]),
    (485, False, 0x0105, 0, 299, []),
    (130, False, 0x0106, 290, 20, []),
    (130, False, 0x0107, 0, 4, [(290, 310)]),
    (485, False, 0x0108, 250, 60, []),
    (130, True, b'\x01\x02\x03', 7, 30, [(1, 2), (40, 60)]),
    (485, True, b'', 0, 100, [(150, 160)]),
    (130, True, b'', 50, 0, []),
    (130, True, b'\x09', 280, 40, [(0, 1)]),
    (130, True, b'\xaa\xbb\xcc\xdd', 0, 299, [(0, 299), (10, 10)]),
]


def table():
    obj = object_bytes()
    lines = []
    for opcode, extended, name, pos, count, ranges in CASES:
        bits = 16 if opcode == 130 else 32
        mask = (1 << (bits - 1)) - 1
        # The sum as a match test sees it: with a nonzero expected a failed
        # read means no match whatever the value.
        probe = checksum(obj, pos, bits, 1, count, ranges)
        readable = probe is not None
        s = probe if readable else checksum(obj, pos, bits, 0, count, ranges)
        hit_expected = (s & mask) or 1
        miss_expected = ((s & mask) + 1) & mask or 2
        hit = instruction(opcode, extended, name, hit_expected, count, ranges)
        miss = instruction(opcode, extended, name, miss_expected, count, ranges)
        zero = instruction(opcode, extended, name, 0, count, ranges)
        hit_result = 1 if readable and (s & mask) == hit_expected else 3
        lines.append('    {%d, "%s", "%s", "%s", %d, %s, %d, 0x%X, 0x%08X},' % (
            opcode, hit.hex(), miss.hex(), zero.hex(), pos, 'true' if extended else 'false', hit_result,
            s & mask, extended_value(hit, obj, pos)))
    return '\n'.join(lines) + '\n'


BEGIN = '// BEGIN checksum_model.py\n'
END = '// END checksum_model.py\n'


def main():
    out = table()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        text = open(sys.argv[2]).read()
        start = text.find(BEGIN)
        stop = text.find(END)
        if start < 0 or stop < 0:
            print('markers missing in', sys.argv[2])
            return 1
        held = text[start + len(BEGIN):stop]
        if held != out:
            print('the table in %s differs from the model:\n%s' % (sys.argv[2], out))
            return 1
        print('checksum table agrees with the model (%d cases)' % len(CASES))
        return 0
    sys.stdout.write(BEGIN + out + END)
    return 0


if __name__ == '__main__':
    sys.exit(main())
