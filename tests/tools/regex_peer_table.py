#!/usr/bin/env python3
"""Writes the peer table of the regular-expression tests: random patterns in
the machine's pattern syntax, restricted to what Python's re reads the same
way (literals, dot, sets without backslashes, groups, bar, ?, +, *, ^, $ and
escaped metacharacters; no braces), random lines partly drawn from each
pattern, and what re.search answers for them: the whole match and every group
that is not inside a * or + repetition.

    tests/tools/regex_peer_table.py > tests/machine/analyser/regular_expression_peer_table.inc
"""
import random
import re
import sys
import warnings

SEED = 34
PATTERNS = 400
LITERALS = "abcx"
EXTRA_LITERALS = "-]"          # ordinary characters outside a set
SET_CHARS = "abcx.^$*+?|()"    # members written as they are
METACHARACTERS = "^$.[()|?+*\\"
SUBJECT_CHARS = "abcxy.-]^$*+?|()[\\"


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.groups = 0
        self.repeated = set()   # group numbers inside * or +

    # Each generator returns (text, has_width, sampler, groups made).
    def alternation(self, depth):
        count = self.rng.choice([1, 1, 1, 2, 2, 3])
        branches = [self.branch(depth) for _ in range(count)]
        text = "|".join(b[0] for b in branches)
        width = all(b[1] for b in branches)
        made = [g for b in branches for g in b[3]]
        samplers = [b[2] for b in branches]
        return text, width, lambda: self.rng.choice(samplers)(), made

    def branch(self, depth):
        count = self.rng.choice([0, 1, 1, 2, 2, 3, 3, 4]) if depth else self.rng.choice([1, 2, 3, 4])
        pieces = [self.piece(depth) for _ in range(count)]
        text = "".join(p[0] for p in pieces)
        width = any(p[1] for p in pieces)
        made = [g for p in pieces for g in p[3]]
        samplers = [p[2] for p in pieces]
        return text, width, lambda: "".join(s() for s in samplers), made

    def piece(self, depth):
        text, width, sample, made, anchor = self.atom(depth)
        ops = [""] * 4
        if not anchor:
            ops += ["?"]
            if width:
                ops += ["*", "+"]
        op = self.rng.choice(ops)
        if op in "*+" and op:
            self.repeated.update(made)
        rng = self.rng
        if op == "":
            return text, width, sample, made
        if op == "?":
            return text + op, False, lambda: sample() if rng.random() < 0.6 else "", made
        low = 0 if op == "*" else 1
        return (text + op, op == "+",
                lambda: "".join(sample() for _ in range(rng.randint(low, 3))), made)

    def atom(self, depth):
        rng = self.rng
        roll = rng.random()
        if roll < 0.40:
            c = rng.choice(LITERALS) if rng.random() < 0.9 else rng.choice(EXTRA_LITERALS)
            return c, True, lambda: c, [], False
        if roll < 0.50:
            return ".", True, lambda: rng.choice(LITERALS + "y."), [], False
        if roll < 0.62:
            return self.charset()
        if roll < 0.68:
            m = rng.choice(METACHARACTERS)
            return "\\" + m, True, lambda: m, [], False
        if roll < 0.72:
            return "^", False, lambda: "", [], True
        if roll < 0.76:
            return "$", False, lambda: "", [], True
        if self.groups < 9 and depth < 2:
            self.groups += 1
            number = self.groups
            text, width, sample, made = self.alternation(depth + 1)
            return "(" + text + ")", width, sample, [number] + made, False
        c = rng.choice(LITERALS)
        return c, True, lambda: c, [], False

    def charset(self):
        rng = self.rng
        negate = rng.random() < 0.3
        items = []
        members = set()
        if rng.random() < 0.15:
            items.append(rng.choice("]-"))
            members.add(items[-1])
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.35:
                a, b = sorted(rng.sample("abcxy", 2))
                items.append(a + "-" + b)
                members.update(chr(v) for v in range(ord(a), ord(b) + 1))
            else:
                c = rng.choice(SET_CHARS)
                if not items and c == "^":
                    c = "a"
                items.append(c)
                members.add(c)
        if rng.random() < 0.1:
            items.append("-")
            members.add("-")
        text = "[" + ("^" if negate else "") + "".join(items) + "]"
        pool = sorted(members) if not negate else [c for c in SUBJECT_CHARS if c not in members]
        if not pool:
            pool = ["y"]
        return text, True, lambda: rng.choice(pool), [], False


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    rng = random.Random(SEED)
    warnings.simplefilter("ignore")
    rows = []
    seen = set()
    while len(seen) < PATTERNS:
        gen = Gen(rng)
        text, width, sample, made = gen.alternation(0)
        if text in seen or not text:
            continue
        try:
            compiled = re.compile(text)
        except re.error:
            continue
        seen.add(text)
        subjects = set()
        for _ in range(3):
            s = sample()
            if rng.random() < 0.4:
                s = "".join(rng.choice(SUBJECT_CHARS) for _ in range(rng.randint(0, 3))) + s
            if rng.random() < 0.4:
                s = s + "".join(rng.choice(SUBJECT_CHARS) for _ in range(rng.randint(0, 3)))
            subjects.add(s[:40])
        subjects.add("".join(rng.choice("abcxy") for _ in range(rng.randint(0, 8))))
        for subject in sorted(subjects):
            m = compiled.search(subject)
            if m is None:
                rows.append((text, subject, -1, -1, []))
                continue
            groups = []
            for g in range(1, gen.groups + 1):
                if g in gen.repeated:
                    continue
                groups.append((g,) + m.span(g))
            rows.append((text, subject, m.start(), m.end(), groups))
    out = sys.stdout
    out.write("// Generated by tests/tools/regex_peer_table.py from Python's re (seed %d);\n" % SEED)
    out.write("// pattern, line, whole match (-1: none), groups outside repetition\n")
    out.write("// (number, start, end; -1 when unset).\n")
    for text, subject, start, end, groups in rows:
        g = ", ".join("{%d, %d, %d}" % t for t in groups)
        out.write("{%s, %s, %d, %d, {%s}},\n" % (c_string(text), c_string(subject), start, end, g))


if __name__ == "__main__":
    main()
