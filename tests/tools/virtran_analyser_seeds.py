#!/usr/bin/env python3
"""Writes seeds of the interpreter fuzz target (fuzz/targets/virtran.cpp) that
run the file analyser's opcodes over PE, ELF, SWF and Palm objects.

    virtran_analyser_seeds.py OUTDIR FIXTURES

Seed layout: byte 0 mode (0: detection), u16 program length, the program, the
object. The programs start with the header instruction (opcode 0x81, type
mask in bytes 3-4) and end with byte 0; opcodes of 256 and above carry the
prefix FF 00.
"""
import os
import struct
import subprocess
import sys


def op(code, operand=None):
    prefix = b""
    while code >= 256:
        prefix += b"\xff\x00"
        code -= 256
    if code < 0x80:
        return prefix + bytes([code])
    operand = operand or b""
    return prefix + bytes([code, len(operand)]) + operand


def program(mask, *ops):
    header = op(0x81, struct.pack("<BHI", 1, mask, 0))
    return header + b"".join(ops) + b"\x00"


def seed(path, code, obj):
    with open(path, "wb") as f:
        f.write(b"\x00" + struct.pack("<H", len(code)) + code + obj)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def main(out, fixtures):
    os.makedirs(out, exist_ok=True)
    store = op(219, b"\x3f")  # register 63 = position
    pe = program(0x40,
                 op(401, b"\x01\xff"), store, op(1), op(86), store,
                 op(448, b"\x00"), op(448, b"\x02\x01"), op(448, b"\x03" + struct.pack("<I", 0x200)),
                 op(449, struct.pack("<II", 0, 0x1000)), op(474, b"\x01"), store,
                 op(401, b"\x02\x01"), op(209, b"\x00\x60"), op(1), store)
    for name in ("corkami_tiny.exe", "corkami_normal.exe"):
        data = read(os.path.join(fixtures, "pe", name))
        if data:
            seed(os.path.join(out, "analyser_pe_" + name.split(".")[0]), pe, data)
    elf = program(0x4, op(126), store, op(476, b"\x05"))
    for name in ("yara_crash-086300bbce1c6537573057336a343a82d483e2c0",
                 "yara_crash-f1fd008da535b110853885221ebfaac3f262a1c1e280f10929f7b353c44996c8"):
        data = read(os.path.join(fixtures, "elf", name))
        if data:
            seed(os.path.join(out, "analyser_elf_" + name[:16]), elf, data)
    swf = program(0x4,
                  op(466, struct.pack("<HH", 12, 59)), store, op(468), op(468, b"\x96"), store,
                  op(469, b"\x00"), op(27), op(469, b"\x00"), op(469, b"\x01"), op(467, b"\x00"), store)
    for name in ("function2.swf", "version4-global.swf"):
        data = read(os.path.join(fixtures, "swf", name))
        if data:
            seed(os.path.join(out, "analyser_swf_" + name.split(".")[0]), swf, data)
    palm = program(0x4, op(370), store, op(430, b"\x02\x00"), store, op(430, b"\x07\x00"))
    tools = os.path.dirname(os.path.abspath(__file__))
    prc = os.path.join(out, "palm.tmp")
    subprocess.run([sys.executable, os.path.join(tools, "palm_db.py"), prc, "--res", "code:0:8", "--res",
                    "code:1:16", "--res", "code:2:4"], check=True, stdout=subprocess.DEVNULL)
    seed(os.path.join(out, "analyser_palm"), palm, read(prc))
    os.remove(prc)
    com = bytes.fromhex("e9fdff7420ebfc9a50013412") + b"\x90" * 64 + b"\xe9"
    jumps = program(0x4, op(1), store, op(209, b"\x00\x10"), op(86), store, op(1), op(1))
    seed(os.path.join(out, "analyser_jumps"), jumps, com)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
