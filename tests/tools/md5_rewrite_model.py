#!/usr/bin/env python3
"""An independent model of the MD5 token rewrite of detection chunks, written
from the token format's description and sharing no code with the library.

  python3 tests/tools/md5_rewrite_model.py > tests/database/md5/md5_rewrite_vectors.h

Each vector is a random token sequence (nested blocks, runs of digest tokens,
two-digest tokens, escapes, item starts; a few with damaged block counts or a
token cut at the end), the rewritten bytes, the digests filed with their ids,
and whether the whole input was taken. For sequences whose blocks are well
formed the model checks that every block count of the output covers whole
tokens, the property the count corrections exist for.
"""
import random
import sys

DIGEST_HEAD = bytes([0xFF, 0x13, 0x8C, 0x11, 0x00])
ID_TOKEN = 0xA2
ITEM = 0x81
BLOCK_CODES = {0xD6, 0xD7, 0xD8, 0xD9, 0xF1, 0xF2, 0xFA, 0xFB, 0xFD, 0x1A1, 0x1A2}
TWO_DIGEST_CODES = ({0x08, 0x09, 0x46, 0x47, 0x5D, 0x62, 0x63, 0x95, 0x96, 0xE7, 0xE8, 0xFC}
                    | set(range(0x163, 0x16F))
                    | {0x171, 0x180, 0x18A, 0x18B, 0x18D, 0x18E, 0x1A5, 0x1A6, 0x1A7, 0x1AC, 0x1AD,
                       0x1B6, 0x1B7, 0x1DA, 0x1EB, 0x1EC})


def token_size(data, at):
    """Bytes of the token at `at`, or None when it runs past the end."""
    if data[at] < 0x80:
        return 1
    if at + 1 >= len(data):
        return None
    size = data[at + 1] + 2
    return size if at + size <= len(data) else None


def code_of(token):
    if token[0] != 0xFF:
        return token[0]
    return 0x100 + token[2] if len(token) > 2 else 0x100


class Block:
    def __init__(self, field, total):
        self.field = field      # where the u16 count stands in the output
        self.total = total
        self.walked = 0


def rewrite(data):
    out = bytearray()
    filed = []
    blocks = []
    merged = False
    own = False
    last_id = 0
    taken = True

    def shift(block, delta):
        value = (out[block.field] | out[block.field + 1] << 8) + delta
        out[block.field] = value & 0xFF
        out[block.field + 1] = (value >> 8) & 0xFF

    def walk(n):
        for block in blocks:
            block.walked += n
        closed = [b for b in blocks if b.walked >= b.total]
        blocks[:] = [b for b in blocks if b.walked < b.total]
        return bool(closed)

    at = 0
    while at < len(data) and data[at] != 0:
        size = token_size(data, at)
        if size is None:
            taken = False
            break
        token = data[at:at + size]
        if size == 21 and token[:5] == DIGEST_HEAD:
            # Blocks holding the digest token (one ending right after it
            # included) lose it and gain the id token put in its place.
            ends_here = any(b.walked + 21 >= b.total for b in blocks)
            fresh = not merged or ends_here
            for block in blocks:
                if block.walked + 21 <= block.total:
                    shift(block, -21 + (6 if fresh else 0))
            walk(21)
            if fresh:
                last_id += 1
                out += bytes([ID_TOKEN, 4]) + last_id.to_bytes(4, "little")
            filed.append((bytes(token[5:]), last_id))
            if own:
                own = False
            else:
                merged = True
        else:
            code = code_of(token)
            if code == ITEM:
                blocks.clear()
            own = code in TWO_DIGEST_CODES
            out += token
            walk(size)
            merged = False
            if code in BLOCK_CODES:
                blocks.append(Block(len(out) - 2, out[-2] | out[-1] << 8))
        at += size
    out.append(0)
    return bytes(out), filed, taken


def counts_cover_whole_tokens(code):
    """Every block token's count ends on a token boundary within the code."""
    starts = set()
    at = 0
    while at < len(code) and code[at] != 0:
        starts.add(at)
        at += token_size(code, at)
    end = at
    starts.add(end)
    at = 0
    while at < end:
        size = token_size(code, at)
        token = code[at:at + size]
        if code_of(token) in BLOCK_CODES:
            count = token[-2] | token[-1] << 8
            if at + size + count not in starts:
                return False
        at += size
    return True


# ------------------------------------------------------------ generation
class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.digest_seed = 0

    def digest(self):
        self.digest_seed += 1
        return DIGEST_HEAD + bytes((self.digest_seed * 7 + i * 13) & 0xFF for i in range(16))

    def ordinary(self):
        kind = self.r.randrange(5)
        if kind == 0:
            return bytes([self.r.choice([0x01, 0x07, 0x20, 0x33, 0x7F])])
        if kind == 1:
            n = self.r.randrange(0, 5)
            return bytes([self.r.choice([0x82, 0x90, 0xA2, 0xC0, 0xFE]), n]) + bytes(self.r.randrange(256) for _ in range(n))
        if kind == 2:
            code = self.r.choice([0x08, 0x46, 0x63, 0x95, 0xE7, 0xFC])
            return bytes([code]) if code < 0x80 else bytes([code, 1, 0x11])
        if kind == 3:
            inner = self.r.choice([0x63, 0x6E, 0x8A, 0xB6, 0x10, 0x50])
            return bytes([0xFF, 2, inner, 0x44])
        return bytes([0xFF, 1, 0x44])

    def run(self, depth, items):
        parts = []
        for _ in range(self.r.randrange(1, 6)):
            pick = self.r.randrange(10)
            if pick < 3:
                parts.append(self.ordinary())
            elif pick < 6:
                parts.append(b"".join(self.digest() for _ in range(self.r.randrange(1, 4))))
            elif pick < 8 and depth < 3:
                parts.append(self.block(depth + 1, items))
            elif pick == 8 and items:
                parts.append(bytes([ITEM, 3, 1, 2, 3]))
            else:
                parts.append(self.ordinary() + self.digest())
        return b"".join(parts)

    def block(self, depth, items):
        content = self.run(depth, False)
        if self.r.randrange(3) == 0:
            content += self.digest()  # a block that ends right after a digest token
        code = self.r.choice(sorted(BLOCK_CODES))
        head = bytes([code, 3, 0x5A]) if code < 0x100 else bytes([0xFF, 4, code - 0x100, 0x5A])
        return head + len(content).to_bytes(2, "little") + content

    def sequence(self, damaged):
        data = bytearray(self.run(0, True))
        if damaged == 1:
            # A block count off by a few bytes.
            for at in range(len(data)):
                if data[at] in (0xD6, 0xF1, 0xFA) and at + 4 < len(data) and data[at + 1] == 3:
                    data[at + 3] = (data[at + 3] + self.r.randrange(1, 30)) & 0xFF
                    break
        if damaged == 2:
            data += bytes([0x90, 9, 1, 2])  # a token cut at the end
        else:
            data.append(0)
        return bytes(data)


def vectors():
    result = []
    for seed in range(48):
        g = Gen(seed)
        damaged = 0 if seed < 36 else (1 if seed < 44 else 2)
        data = g.sequence(damaged)
        out, filed, taken = rewrite(data)
        has_item = any(data[i] == ITEM for i in range(len(data)))
        if damaged == 0 and not has_item:
            assert counts_cover_whole_tokens(out), seed
        assert taken == (damaged != 2)
        result.append((data, out, filed, taken))
    return result


def emit():
    print("// Known answers of the independent MD5 token rewrite model")
    print("// (tests/tools/md5_rewrite_model.py). Do not edit by hand.")
    print("#pragma once")
    print()
    print("namespace md5model {")
    print()
    print("struct RewriteVector {")
    print("    const char* input;   // hex")
    print("    const char* output;  // hex")
    print("    const char* filed;   // per Add call: 32 hex digits of the digest, 8 of the id")
    print("    bool whole;")
    print("};")
    print()
    print("constexpr RewriteVector kRewriteVectors[] = {")
    for data, out, filed, taken in vectors():
        adds = "".join(d.hex() + "%08x" % i for d, i in filed)
        print('    {"%s",\n     "%s",\n     "%s", %s},' % (data.hex(), out.hex(), adds, "true" if taken else "false"))
    print("};")
    print()
    print("}  // namespace md5model")


if __name__ == "__main__":
    emit()
