#!/usr/bin/env python3
"""Writes hand-made seeds for the inflate fuzz targets: inflate_seeds.py TARGET DIR.

Each stream is written bit by bit with the fixed codes so that a window flush
falls where the decoder has a line of its own for it, well inside the
targets' output cap (128 KB, 256 KB for Deflate64):
  - a match that ends exactly where the history window fills (32 KB, 64 KB for
    Deflate64), through the fast loop, the careful loop and the wrapping copy;
  - a stored block that the window fills inside, so the flush pauses there
    when the caller's window is full (and a second flush in a stored block
    fills even a 65535-byte window);
  - a stream whose end flush fills the caller's window, exactly or with bytes
    left for the next call.
The first byte of an inflate_raw or inflate64 seed chooses the windows of its
second run (SeedPlan in decoder_fuzz.h); an inflate_zlib seed's header does
(FLEVEL and CINFO)."""
import os
import sys
import zlib

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]
DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385,
                 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
                 32769, 49153]
DISTANCE_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8,
                  9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14]


class Stream:
    """A deflate bit stream (fixed-code and stored blocks) and the bytes it
    decodes to."""

    def __init__(self, deflate64=False):
        self.deflate64 = deflate64
        self.bits = []
        self.out = bytearray()

    def put(self, value, count):
        for i in range(count):
            self.bits.append(value >> i & 1)

    def code(self, code, length):
        for i in range(length - 1, -1, -1):
            self.bits.append(code >> i & 1)

    def symbol(self, s):
        if s < 144:
            self.code(0x30 + s, 8)
        elif s < 256:
            self.code(0x190 + s - 144, 9)
        elif s < 280:
            self.code(s - 256, 7)
        else:
            self.code(0xC0 + s - 280, 8)

    def fixed(self, final=False):
        self.put(1 if final else 0, 1)
        self.put(1, 2)
        return self

    def literals(self, data):
        for b in data:
            self.symbol(b)
        self.out += data
        return self

    def match(self, length, distance):
        if self.deflate64 and length > 257:
            # Deflate64's code 285: 3 and 16 extra bits.
            self.symbol(285)
            self.put(length - 3, 16)
        else:
            code = max(i for i in range(29) if LENGTH_BASE[i] <= length)
            assert length - LENGTH_BASE[code] < 1 << LENGTH_EXTRA[code]
            self.symbol(257 + code)
            self.put(length - LENGTH_BASE[code], LENGTH_EXTRA[code])
        code = max(i for i in range(32) if DISTANCE_BASE[i] <= distance)
        self.code(code, 5)
        self.put(distance - DISTANCE_BASE[code], DISTANCE_EXTRA[code])
        for _ in range(length):
            self.out.append(self.out[-distance])
        return self

    def run_to(self, total, distance=1):
        """Matches of `distance` until the output is `total` bytes long."""
        longest = 65538 if self.deflate64 else 258
        while len(self.out) < total:
            n = min(longest, total - len(self.out))
            if n < 3:
                self.literals(self.out[-1:] * n)
            else:
                if 0 < total - len(self.out) - n < 3:
                    n -= 3
                self.match(n, distance)
        return self

    def end(self):
        self.symbol(256)
        return self

    def stored(self, data, final=False):
        self.put(1 if final else 0, 1)
        self.put(0, 2)
        self.put(0, -len(self.bits) % 8)
        self.put(len(data), 16)
        self.put(len(data) ^ 0xFFFF, 16)
        for b in data:
            self.put(b, 8)
        self.out += data
        return self

    def bad_stored(self):
        """A stored block's header whose length check fails: the stream fails
        at a block's start, with its pending bytes still delivered."""
        self.put(0, 3)
        self.put(0, -len(self.bits) % 8)
        self.put(16, 16)
        self.put(16, 16)
        return self

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def streams(deflate64):
    window = 65536 if deflate64 else 32768
    s = {}
    # A match filling the window exactly: the first one (the fast loop),
    # one after literals near the end (the careful loop), and one that wraps
    # from the window's end (the copy in parts) and fills the next window.
    s["match-fills-window"] = Stream(deflate64).fixed(True).literals(b"a").run_to(window).literals(b"b").end()
    t = Stream(deflate64).fixed(True).literals(b"a").run_to(window - 200).literals(pattern(197))
    s["careful-match-fills-window"] = t.match(3, 5).literals(b"c").end()
    t = Stream(deflate64).fixed(True).literals(b"a").run_to(window).literals(b"bc")
    s["wrapping-match-fills-window"] = t.run_to(2 * window, 3).literals(b"d").end()
    # Stored bytes across the window's end, and ending on it; then two
    # flushes inside stored blocks, the second filling a 65535-byte window.
    for name, before, length in (("stored-across-window-end", window - 300, 1000),
                                 ("stored-ending-at-window-end", window - 300, 300),
                                 ("stored-across-second-window-end", 2 * window - 300, 1000)):
        t = Stream(deflate64).fixed().literals(b"s").run_to(before).end()
        s[name] = t.stored(pattern(length), True)
    t = Stream(deflate64).fixed().literals(b"s").run_to(window - 100).end().stored(pattern(50))
    s["stored-blocks-across-window-end"] = t.stored(pattern(60)).fixed(True).literals(b"e").end()
    # End flushes of 8192 and 10000 bytes: a 4096-byte window fills exactly
    # at the end (and is asked again), or leaves bytes for the next call; the
    # same after a failure at a block's start.
    for n in (8192, 10000):
        s["end-flush-%d" % n] = Stream(deflate64).fixed(True).literals(b"z").run_to(n).end()
        s["end-flush-%d-after-failure" % n] = Stream(deflate64).fixed().literals(b"z").run_to(n).end().bad_stored()
    return s


# Seed bytes (SeedPlan): random windows, random windows up to 4 KB, 4 KB
# windows with a Reset after two, 32 KB windows, 257-byte windows with a Reset
# after one, tiny and large windows by turns.
SEED_BYTES = (0x00, 0x01, 0x0E, 0x22, 0xE6, 0x03)


def zlib_header(level, info):
    cmf = info << 4 | 8
    flg = level << 6
    flg += (31 - (cmf << 8 | flg) % 31) % 31
    return bytes([cmf, flg])


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    if target in ("inflate_raw", "inflate64"):
        for name, st in streams(target == "inflate64").items():
            if target == "inflate_raw" and "failure" not in name:
                assert zlib.decompress(st.bytes(), -15) == bytes(st.out), name
            for b in SEED_BYTES:
                seeds["%s-%02x" % (name, b)] = bytes([b]) + st.bytes()
    elif target == "inflate_zlib":
        for name, st in streams(False).items():
            body = st.bytes() + zlib.adler32(bytes(st.out)).to_bytes(4, "big")
            # CINFO 7 (a Reset after four windows) with each level; CINFO 2
            # (no Reset; 1000-byte windows with level 2) and CINFO 0 with
            # level 2 (4 KB windows). The streams' distances fit the smaller
            # windows CINFO states.
            for level, info in ((0, 7), (1, 7), (2, 7), (3, 7), (1, 2), (2, 2), (2, 0)):
                data = zlib_header(level, info) + body
                if "failure" not in name:
                    assert zlib.decompress(data) == bytes(st.out), name
                seeds["%s-%d%d" % (name, level, info)] = data
    else:
        sys.exit("unknown target " + target)
    if target == "inflate64":
        # Ten Huffman flushes of the 64 KB window (the counter's tenth, where
        # the monitor is asked) take 640 KB of output: 21 KB of input earns
        # a cap past that, the bytes after the stream's last block included.
        st = Stream(True).fixed(True).literals(b"t").run_to(11 * 65536 + 5).end()
        seeds["tenth-flush-02"] = bytes([2]) + st.bytes() + pattern(21 << 10)
    for name, data in seeds.items():
        with open(os.path.join(folder, "made-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
