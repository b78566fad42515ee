#!/usr/bin/env python3
"""Seeds for the targets that read one structure of a SWF movie alone: the
tags of the synthetic movies of tests/tools/swf_walk.py and of the sample
movies in ../shared/fixtures/swf, cut out of their movies.

    swf_seeds.py abc DIR       the ActionScript 3 blocks of DoABC tags (72, 82)
    swf_seeds.py actions DIR   a kind byte and the data of each action-carrying
                               tag (0 DoAction, 1 DoInitAction, 2 DefineButton,
                               3 DefineButton2)
"""
import hashlib
import os
import sys
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..")
sys.path.insert(0, os.path.join(root, "tests", "tools"))
import swf_walk  # noqa: E402

ACTION_KINDS = {12: 0, 59: 1, 7: 2, 34: 3}


def movies():
    with tempfile.TemporaryDirectory() as work:
        swf_walk.make(work)
        for name in sorted(os.listdir(work)):
            yield open(os.path.join(work, name), "rb").read()
    fixtures = os.path.join(root, "..", "shared", "fixtures", "swf")
    if os.path.isdir(fixtures):
        for name in sorted(os.listdir(fixtures)):
            data = open(os.path.join(fixtures, name), "rb").read()
            if data[:3] == b"CWS":
                try:
                    data = b"FWS" + data[3:8] + zlib.decompress(data[8:])
                except zlib.error:
                    continue
            if data[:3] == b"FWS":
                yield data


def pieces(kind):
    for data in movies():
        try:
            tags = swf_walk.tags(data)
        except (IndexError, ValueError):
            continue
        for code, _, start, end in tags:
            body = data[start:end]
            if kind == "abc" and code == 82:
                name_end = body.find(b"\0", 4)
                if name_end >= 0:
                    yield body[name_end + 1:]
            elif kind == "abc" and code == 72:
                yield body
            elif kind == "actions" and code in ACTION_KINDS:
                yield bytes([ACTION_KINDS[code]]) + body


def main():
    kind, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    seen = set()
    for piece in pieces(kind):
        # Large blocks are cut: the corpus keeps to small files.
        piece = piece[:65536]
        digest = hashlib.sha1(piece).hexdigest()
        if digest in seen or len(seen) >= 64:
            continue
        seen.add(digest)
        open(os.path.join(out, digest), "wb").write(piece)


if __name__ == "__main__":
    main()
