#!/usr/bin/env python3
"""Independent reader of an MD5 store backing file.

Unmasks the file with the key: content byte at content offset o (file offset
4096 + o) XOR key[o % len(key)]; reuse header and digest store bytes at file
offset r XOR key[r % len(key)]; and checks it:
  temporary file (default): the 31 signature bytes (text and NUL) in the
    clear at offset 0, zeros to 4096, whole 4096-byte content blocks;
  --reuse: the reuse header (digest-store offset, host version, content
    size, database state, fingerprint), zeros after it, and the appended
    digest store, whose every entry must equal hashlib's MD5 of the block.

Prints one line per finding ("block OFFSET MD5", "header ...", "state MD5",
"ok" or "error: ...") and exits 0 when every check passed, 1 otherwise.
"""
import argparse
import hashlib
import struct
import sys

HEADER = 4096
BLOCK = 4096


def unmask(data, key, start=0):
    n = len(key)
    return bytes(b ^ key[(start + i) % n] for i, b in enumerate(data))


def fail(message):
    print("error: " + message)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--key", required=True, help="masking key, hex")
    parser.add_argument("--signature", help="expected signature text (temporary file)")
    parser.add_argument("--reuse", action="store_true", help="host file with a reuse header")
    parser.add_argument("--state-size", type=int, default=1024)
    args = parser.parse_args()

    key = bytes.fromhex(args.key)
    if not key:
        fail("empty key")
    with open(args.file, "rb") as f:
        raw = f.read()
    if len(raw) < HEADER:
        fail("shorter than the header area")

    if not args.reuse:
        if args.signature is not None:
            text = args.signature.encode("latin-1")
            if len(text) != 30 or raw[:31] != text + b"\0":
                fail("signature")
        if any(raw[31:HEADER]):
            fail("header area not zero")
        content = raw[HEADER:]
        if len(content) % BLOCK:
            fail("content not whole blocks")
        for off in range(0, len(content), BLOCK):
            clear = unmask(content[off:off + BLOCK], key, off)
            print("block %d %s" % (off, hashlib.md5(clear).hexdigest()))
        print("ok")
        return

    head = unmask(raw[:24], key, 0)
    store_offset, major, minor, content_size = struct.unpack("<QIIQ", head)
    print("header major %d minor %d size %d store %d" % (major, minor, content_size, store_offset))
    state_end = 24 + args.state_size
    state = unmask(raw[24:state_end], key, 24)
    print("state %s" % hashlib.md5(state).hexdigest())
    fingerprint = unmask(raw[state_end:state_end + 16], key, state_end)
    print("fingerprint %s" % fingerprint.hex())
    if any(raw[state_end + 16:HEADER]):
        fail("header tail not zero")
    if store_offset < HEADER + content_size or store_offset > len(raw):
        fail("digest store offset")
    store = unmask(raw[store_offset:], key, store_offset)
    if len(store) < 12:
        fail("digest store head")
    count, digest_length, block_length = struct.unpack("<III", store[:12])
    blocks = (content_size + BLOCK - 1) // BLOCK
    if digest_length != 16 or block_length != BLOCK or count != blocks or len(store) != 12 + 24 * count:
        fail("digest store layout %d %d %d" % (count, digest_length, block_length))
    content = unmask(raw[HEADER:store_offset], key, 0)
    for i in range(count):
        entry = store[12 + 24 * i:12 + 24 * (i + 1)]
        (off,) = struct.unpack("<Q", entry[:8])
        if off != i * BLOCK:
            fail("entry %d offset %d" % (i, off))
        block = content[off:off + BLOCK]
        if len(block) != BLOCK:
            fail("block %d cut short" % off)
        md5 = hashlib.md5(block).hexdigest()
        if entry[8:].hex() != md5:
            fail("block %d digest" % off)
        print("block %d %s" % (off, md5))
    print("ok")


if __name__ == "__main__":
    main()
