#!/usr/bin/env python3
"""An independent model of code-fingerprint matching, kept apart from the C++: the
neighbourhood lists of an anchor, the block nibble test, the window search
with its runs and one tolerated inserted byte, and the group percent.

Prints the cases of tests/machine/fingerprint/fingerprint_model_table.inc:
  python3 tests/tools/fingerprint_model.py > tests/machine/fingerprint/fingerprint_model_table.inc
"""


def noise(size, seed):
    out = bytearray(size)
    for i in range(size):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (seed >> 16) & 0xFF
    return out


def edit(data, edits):
    data = bytearray(data)
    # Applied from the last offset back, so offsets refer to the original.
    for kind, at, value in sorted(edits, key=lambda e: -e[1]):
        if kind == 'x':
            data[at] ^= value
        elif kind == 'i':
            data.insert(at, value)
        else:
            del data[at]
    return data


def neighbour_counts(anchor, data):
    counters = [0] * 256
    n = len(data)
    for i, b in enumerate(data):
        if b != anchor:
            continue
        for j in range(max(0, i - 4), min(n, i + 4)):
            counters[data[j]] = min(0xFFFF, counters[data[j]] + 1)
    return [(v, c) for v, c in enumerate(counters) if c][:64]


def nibbles(block):
    counts = [0] * 16
    for b in block:
        counts[b & 15] += 1
    return counts


def nibble_score(pattern_counts, block_counts, threshold):
    score = n = 0
    for a, c in zip(pattern_counts, block_counts):
        if not a:
            continue
        if c == a:
            score += 100
        elif c < a:
            score += c * 100 // a
        else:
            score += a * 100 // c
        n += 1
    return n and score // n >= threshold


def agreement(p, k, f, j):
    return sum(1 for i in range(8) if p[k + i] == f[j + i])


class Group:
    def __init__(self, nibble, match, minrun, count):
        self.nibble, self.match, self.minrun, self.count = nibble, match, minrun, count
        self.covered = self.matched = self.ended = 0


class Pattern:
    def __init__(self, data, group):
        self.data, self.group = data, group
        self.highest = -1
        self.mask = [False] * 64
        self.nibbles = nibbles(data)
        self.positions = {}
        for i in range(57):
            self.positions.setdefault(data[i], []).append(i)

    def match_at(self, P, f, fmask):
        L = len(f)
        if P > L - 8 or P <= self.highest:
            return
        self.highest = P
        g = self.group
        for c in self.positions.get(f[P], []):
            if self.mask[c] or agreement(self.data, c, f, P) < 7:
                continue
            g.covered += 1
            g.matched += 1
            self.mask[c] = True
            fmask[P] = True
            if c > 55:
                continue
            k, j = c + 1, P + 1
            while k <= 56 and j <= L - 8:
                a = agreement(self.data, k, f, j)
                p = self.data
                if not (a >= 7 or (a == 6 and p[k] != f[j] and p[k] == f[j + 1] and p[k] != p[k + 1])):
                    g.ended += 1
                    break
                g.matched += 1
                if not fmask[j] and not self.mask[k]:
                    fmask[j] = True
                    self.mask[k] = True
                    g.covered += 1
                k += 1
                j += 1


def match(f, groups, patterns):
    L = len(f)
    fmask = [False] * L
    b = 0
    while b <= L - 64:
        counts = nibbles(f[b:b + 64])
        cands = [p for p in patterns if nibble_score(p.nibbles, counts, p.group.nibble)]
        if cands:
            for P in range(max(0, b - 32), min(b + 96, L - 8) + 1):
                for p in cands:
                    if not fmask[P]:
                        p.match_at(P, f, fmask)
        b += 32
    out = []
    for g in groups:
        h = g.covered * 100 // (g.count * 57)
        ok = h >= g.match and h != 0 and not (g.ended and g.matched // g.ended < g.minrun)
        out.append((g.covered, g.matched, g.ended, h, ok))
    return out


# Edits: (kind, first offset, step, count, value); kind x XORs the value in,
# i inserts it, d deletes. Groups: lists of block numbers of the original.
CASES = [
    # seed, size, edits, groups, nibble, match, minimum run
    (1, 2048, [], [[4]], 50, 50, 0),
    (1, 2048, [('x', 300, 1, 1, 0x5A)], [[4]], 50, 50, 0),
    (1, 2048, [('x', 300, 1, 2, 0x5A)], [[4]], 50, 50, 0),
    (1, 2048, [('i', 290, 1, 1, 0x90)], [[4]], 50, 50, 0),
    (1, 2048, [('i', 290, 20, 2, 0x91)], [[4], [5]], 50, 50, 0),
    (1, 2048, [('d', 290, 1, 1, 0)], [[4]], 50, 50, 0),
    (1, 2048, [('x', 260, 5, 12, 0x11)], [[4]], 50, 50, 0),
    (1, 2048, [('x', 256, 3, 22, 0x11)], [[4], [9]], 0, 10, 0),
    (1, 2048, [('x', 256, 3, 22, 0x11)], [[4, 9]], 0, 10, 0),
    (2, 2048, [('x', 0, 41, 50, 0x77)], [[1, 2, 3], [20]], 60, 50, 4),
    (2, 2048, [('x', 0, 7, 290, 0x01)], [[1, 2, 3], [20]], 20, 10, 0),
    (3, 1024, [('x', 100, 9, 89, 0xFF)], [[2, 7, 11]], 90, 30, 2),
    (3, 1024, [('x', 100, 9, 89, 0xFF)], [[2, 7, 11]], 20, 10, 2),
    (4, 640, [], [[0], [9]], 100, 100, 0),
    (5, 1500, [('i', 130, 200, 7, 0x00)], [[2, 6], [10, 14]], 40, 40, 3),
    (6, 1024, [('d', 100, 50, 15, 0), ('x', 101, 50, 15, 0x80)], [[3, 4, 5]], 30, 20, 1),
]


def expand(edits):
    out = []
    for kind, first, step, count, value in edits:
        out.extend((kind, first + step * i, value) for i in range(count))
    return out


def main():
    print('// Generated by tests/tools/fingerprint_model.py; do not edit.')
    print('// seed, size, edits {kind, first, step, count, value}, groups of block')
    print('// numbers, nibble, match, minimum run; then per group covered, matched')
    print('// windows, ended runs, percent, accepted.')
    for seed, size, edits, group_blocks, nibble, match_t, minrun in CASES:
        original = noise(size, seed)
        f = edit(original, expand(edits))
        groups, patterns = [], []
        for blocks in group_blocks:
            g = Group(nibble, match_t, minrun, len(blocks))
            groups.append(g)
            for b in blocks:
                patterns.append(Pattern(original[64 * b:64 * b + 64], g))
        results = match(f, groups, patterns)
        edit_text = ', '.join("{'%s', %d, %d, %d, %d}" % e for e in edits)
        group_text = ', '.join('{%s}' % ', '.join(str(b) for b in blocks) for blocks in group_blocks)
        result_text = ', '.join('{%d, %d, %d, %d, %s}' % (c, m, e, h, 'true' if ok else 'false')
                                for c, m, e, h, ok in results)
        print('{%d, %d, {%s}, {%s}, %d, %d, %d, {%s}},' % (seed, size, edit_text, group_text, nibble, match_t,
                                                        minrun, result_text))


if __name__ == '__main__':
    main()
