#!/usr/bin/env python3
"""Independent SWF tag, action and ABC walker (written from the SWF and AVM2
file format descriptions), used as the peer of the library's walker, and a
writer of small movies with the structures the sample corpus lacks.

  swf_walk.py walk FILE   prints T/A/S lines for the movie (CWS inflated)
  swf_walk.py make DIR    writes the synthetic movies into DIR
"""
import os
import struct
import sys
import zlib


def load(path):
    data = open(path, 'rb').read()
    if data[:3] == b'CWS':
        data = b'FWS' + data[3:8] + zlib.decompress(data[8:])
    return data


def u16(d, p):
    return struct.unpack_from('<H', d, p)[0]


class Bits:
    def __init__(self, d, p):
        self.d, self.p, self.bit = d, p, 0

    def read(self, n):
        v = 0
        for _ in range(n):
            byte = self.d[self.p + self.bit // 8]
            v = (v << 1) | ((byte >> (7 - self.bit % 8)) & 1)
            self.bit += 1
        return v

    def used(self):
        return (self.bit + 7) // 8


def matrix_size(d, p):
    b = Bits(d, p)
    if b.read(1):
        n = b.read(5); b.read(2 * n)
    if b.read(1):
        n = b.read(5); b.read(2 * n)
    n = b.read(5); b.read(2 * n)
    return b.used()


def actions(d, start, tag_end):
    """Action records from start until the end action or the tag's end."""
    out, p = [], start
    while p < tag_end and p < len(d):
        code = d[p]
        if code >= 0x80:
            if p + 3 > len(d):
                break
            ds = p + 3
            de = ds + u16(d, p + 1)
        else:
            ds = de = p + 1
        if ds > tag_end:
            break
        out.append((code, p, ds, min(de, tag_end)))
        p = de
        if code == 0:
            break
    return out


def action_lists(d, code, ds, de):
    if code == 12:
        return [ds]
    if code == 59:
        return [ds + 2]
    if code == 7:
        p = ds + 2
        while True:
            p += 5                       # flags, character id, depth
            p += matrix_size(d, p)
            if d[p] == 0:
                return [p + 1]
    if code == 34:
        off = u16(d, ds + 3)
        if off == 0:
            return []
        p, lists = ds + 3 + off, []
        while True:
            size = u16(d, p)
            lists.append(p + 4)
            if size == 0:
                return lists
            p += size
    return []


def tags(d):
    nbits = d[8] >> 3
    p = 8 + (5 + 4 * nbits + 7) // 8 + 4
    out = []
    while p < len(d):
        if p + 2 > len(d):
            break
        v = u16(d, p)
        code, length = v >> 6, v & 0x3F
        if length == 0x3F:
            if p + 6 > len(d):
                break
            length = struct.unpack_from('<I', d, p + 2)[0]
            ds = p + 6
        else:
            ds = p + 2
        out.append((code, p, ds, ds + length))
        p = ds + length
    return out


class ABC:
    def __init__(self, d, p):
        self.d, self.p = d, p

    def u8(self):
        v = self.d[self.p]; self.p += 1; return v

    def u30(self):
        v, shift = 0, 0
        for _ in range(5):
            b = self.u8()
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v
        raise ValueError('u30')

    def pool(self, skip):
        n = self.u30()
        for _ in range(max(n - 1, 0)):
            skip()

    def counted(self, skip):
        for _ in range(self.u30()):
            skip()

    def traits(self):
        for _ in range(self.u30()):
            self.u30()
            kind = self.u8()
            self.u30(); self.u30()
            if (kind & 0x0F) in (0, 6):
                if self.u30():
                    self.u8()
            if kind & 0x40:
                for _ in range(self.u30()):
                    self.u30()

    def walk(self):
        start = self.p
        if u16(self.d, start + 2) != 46:
            raise ValueError('version')
        self.p = start + 4
        sec = {}
        self.pool(self.u30)                     # int
        self.pool(self.u30)                     # uint
        n = self.u30(); self.p += max(n - 1, 0) * 8
        sec['strings'] = self.p

        def string():
            n = self.u30()
            self.p += n
        self.pool(string)
        sec['namespaces'] = self.p
        self.pool(lambda: (self.u8(), self.u30()))
        self.pool(lambda: [self.u30() for _ in range(self.u30())])

        names = [0]

        def multiname():
            k = self.u8()
            if k in (7, 9, 0x0D, 0x0E):
                self.u30(); self.u30()
            elif k in (0x0F, 0x10, 0x1B, 0x1C):
                self.u30()
            elif k == 0x1D:                     # type name: base, parameters
                if not 0 < self.u30() < names[0]:
                    raise ValueError('type name base')
                params = [self.u30() for _ in range(self.u30())]
                if not params or max(params) >= names[0]:
                    raise ValueError('type name parameters')
            elif k not in (0x11, 0x12):
                raise ValueError('multiname kind')
        names[0] = self.u30()
        for _ in range(max(names[0] - 1, 0)):
            multiname()

        def method():
            n = self.u30()
            for _ in range(n + 2):
                self.u30()
            flags = self.u8()
            if flags & 0x08:
                for _ in range(self.u30()):
                    self.u30(); self.u8()
            if flags & 0x80:
                for _ in range(n):
                    self.u30()
        self.counted(method)
        self.counted(lambda: (self.u30(), [self.u30() for _ in range(2 * self.u30())]))
        classes = self.u30()
        for _ in range(classes):
            self.u30(); self.u30()
            if self.u8() & 0x08:
                self.u30()
            for _ in range(self.u30() + 1):
                self.u30()
            self.traits()
        for _ in range(classes):
            self.u30(); self.traits()
        self.counted(lambda: (self.u30(), self.traits()))
        sec['bodies'] = self.p

        def body():
            for _ in range(5):
                self.u30()
            n = self.u30()
            self.p += n
            for _ in range(5 * self.u30()):
                self.u30()
            self.traits()
        self.counted(body)
        sec['end'] = self.p
        return sec


def u30_len(d, p):
    n = 1
    while d[p] & 0x80:
        p += 1; n += 1
    return n


def walk(d):
    lines = []
    first_abc = None
    for code, rs, ds, de in tags(d):
        lines.append('T %d %d %d %d' % (code, rs, ds, de))
        for start in action_lists(d, code, ds, de):
            for a in actions(d, start, de):
                lines.append('A %d %d %d %d' % a)
        if code == 82 and first_abc is None:
            first_abc = (ds, de)
    if first_abc:
        ds, de = first_abc
        p = d.index(b'\0', ds + 4) + 1
        try:
            sec = ABC(d, p).walk()
        except (ValueError, IndexError):
            sec = None
        if sec is None or sec['end'] > de:
            lines.append('S none')
            return lines
        s, b = sec['strings'], sec['bodies']
        lines.append('S 0 %d %d' % (s + u30_len(d, s), sec['namespaces']))
        lines.append('S 1 %d %d' % (b + u30_len(d, b), sec['end']))
    return lines


# ---------------------------------------------------------------------------
# Writer

class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int(''.join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def matrix(scale=None, rotate=None, translate=None):
    w = BitWriter()
    for part in (scale, rotate):
        if part is None:
            w.put(0, 1)
        else:
            nb, a, b = part
            w.put(1, 1); w.put(nb, 5); w.put(a & ((1 << nb) - 1), nb); w.put(b & ((1 << nb) - 1), nb)
    if translate is None:
        w.put(0, 5)
    else:
        nb, a, b = translate
        w.put(nb, 5); w.put(a & ((1 << nb) - 1), nb); w.put(b & ((1 << nb) - 1), nb)
    return w.bytes()


def tag(code, body, long=False):
    if long or len(body) >= 0x3F:
        return struct.pack('<HI', (code << 6) | 0x3F, len(body)) + body
    return struct.pack('<H', (code << 6) | len(body)) + body


def movie(body_tags):
    rect = matrix(translate=None)  # any small RECT: Nbits 0 -> 1 byte
    rect = bytes([0x00])
    body = rect + struct.pack('<HH', 0x1800, 1) + b''.join(body_tags)
    return b'FWS' + bytes([6]) + struct.pack('<I', 8 + len(body)) + body


ACTIONS = bytes([0x96, 0x03, 0x00, 0x00, 0x61, 0x00, 0x1C, 0x80, 0x00, 0x00, 0x07, 0x00])


def define_button(matrices):
    body = struct.pack('<H', 5)
    for i, m in enumerate(matrices):
        body += bytes([0x0F]) + struct.pack('<HH', 1 + i, 1 + i) + m
    return tag(7, body + b'\0' + ACTIONS)


def define_button2(lists):
    record = bytes([0x0F]) + struct.pack('<HH', 1, 1) + matrix() + bytes([0])  # CXFORM: no add/mult
    conds = b''
    for i, acts in enumerate(lists):
        entry = struct.pack('<H', 0x0008 << i) + acts
        size = 0 if i == len(lists) - 1 else 2 + len(entry)
        conds += struct.pack('<H', size) + entry
    records = record + b'\0'
    body = struct.pack('<H', 9) + bytes([0]) + struct.pack('<H', 2 + len(records)) + records + conds
    return tag(34, body)


def u30(v):
    out = b''
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def us(*values):
    return b''.join(u30(v & 0xFFFFFFFF) for v in values)


def abc_full():
    b = struct.pack('<HH', 16, 46)
    b += us(3, 1, -5)                       # ints (the negative one takes 5 bytes)
    b += us(2, 300)                          # uints
    b += us(2) + struct.pack('<d', 1.5)      # doubles
    strings = [b'a', b'hello', b'x' * 200]
    b += us(len(strings) + 1) + b''.join(us(len(t)) + t for t in strings)
    b += us(3) + bytes([0x08]) + us(1) + bytes([0x16]) + us(2)      # namespaces
    b += us(2) + us(2, 1, 2)                                       # ns sets
    names = [bytes([0x07]) + us(1, 1), bytes([0x0D]) + us(1, 2), bytes([0x0F]) + us(1),
             bytes([0x10]) + us(2), bytes([0x11]), bytes([0x12]), bytes([0x09]) + us(1, 1),
             bytes([0x0E]) + us(2, 1), bytes([0x1B]) + us(1), bytes([0x1C]) + us(1)]
    b += us(len(names) + 1) + b''.join(names)
    methods = [us(0, 0, 0) + bytes([0]),
               us(2, 1, 2, 3, 1) + bytes([0x88]) + us(2) + us(1) + bytes([3]) + us(0) + bytes([0x0C]) + us(1, 2),
               us(1, 0, 1, 0) + bytes([0x08]) + us(1) + us(7) + bytes([1])]
    b += us(len(methods)) + b''.join(methods)
    b += us(2) + us(1, 0) + us(2, 2, 1, 2, 3, 4)                   # metadata
    traits = us(3) + us(1) + bytes([0x00]) + us(1, 0) + us(1) + bytes([0x03]) \
        + us(2) + bytes([0x46]) + us(2, 1) + us(0) + us(2, 0, 1) \
        + us(3) + bytes([0x01]) + us(1, 2)
    b += us(1) + us(1, 2) + bytes([0x08]) + us(1) + us(2, 1, 2) + us(0) + traits
    b += us(1) + us(1) + us(1) + bytes([0x04]) + us(1, 0)          # class info
    b += us(1) + us(2) + us(1) + us(1) + bytes([0x05]) + us(1, 1)   # script
    bodies = us(1, 2, 3, 1, 2) + us(5) + bytes([0xD0, 0x30, 0x47, 0, 0]) + us(1) + us(0, 5, 5, 1, 2) + us(0)
    bodies += us(2, 1, 1, 0, 1) + us(200) + bytes(200) + us(0) + us(1) + us(1) + bytes([0x00]) + us(0, 0, 0)
    b += us(2) + bodies
    return b


def abc_minimal():
    # Every pool with count 0 or 1, nothing else.
    return struct.pack('<HH', 16, 46) + us(0, 1, 0, 1, 0, 1, 0) + us(0, 0, 0, 0, 0)


def do_abc(block, name=b'frame1'):
    return tag(82, struct.pack('<I', 1) + name + b'\0' + block, long=True)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    buttons = movie([
        define_button([matrix()]),
        define_button([matrix(scale=(17, 65536, -65536)), matrix(rotate=(9, -3, 200)),
                       matrix(scale=(3, 1, 2), rotate=(31, -1, 0x3FFFFFFF), translate=(20, -500, 500))]),
        define_button2([ACTIONS, bytes([0x07, 0x00]), bytes([0x81, 0x02, 0x00, 0x05, 0x00, 0x00])]),
        define_button2([ACTIONS]),
        tag(59, struct.pack('<H', 3) + ACTIONS),
        tag(12, ACTIONS, long=True),
        tag(1, b''),
        tag(0, b''),
    ])
    open(os.path.join(folder, 'buttons.swf'), 'wb').write(buttons)
    open(os.path.join(folder, 'abc.swf'), 'wb').write(
        movie([tag(69, struct.pack('<I', 8)), do_abc(abc_full()), do_abc(abc_minimal()), tag(1, b''), tag(0, b'')]))
    open(os.path.join(folder, 'abc-minimal.swf'), 'wb').write(movie([do_abc(abc_minimal()), tag(0, b'')]))
    # A long header whose length field is cut by the end of the movie.
    open(os.path.join(folder, 'cut-long-header.swf'), 'wb').write(movie([tag(1, b'')]) + struct.pack('<H', (2 << 6) | 0x3F) + b'\x01\x00\x00')
    # A short header whose tag runs past the end of the movie.
    open(os.path.join(folder, 'tag-past-end.swf'), 'wb').write(movie([tag(1, b'')]) + struct.pack('<H', (12 << 6) | 10) + b'\x07')


if __name__ == '__main__':
    if sys.argv[1] == 'walk':
        print('\n'.join(walk(load(sys.argv[2]))))
    else:
        make(sys.argv[2])
