#!/usr/bin/env python3
# Writes seeds for the shrink, reduce and implode fuzz targets into DIR: the
# raw streams of every legacy member of the ZIP fixtures and the raw samples,
# each behind the header its target reads.
import os
import struct
import sys
import zipfile

target, out = sys.argv[1], sys.argv[2]
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'shared', 'fixtures')
os.makedirs(out, exist_ok=True)


def emit(name, method, flags, size, raw):
    if target == 'shrink' and method == 1:
        data = raw
    elif target == 'reduce' and 2 <= method <= 5:
        data = bytes([method - 2]) + struct.pack('<I', min(size, 0xFFFFFF))[:3] + raw
    elif target == 'explode' and method == 6:
        data = bytes([flags & 6]) + struct.pack('<I', min(size, 0xFFFFFF))[:3] + raw
    else:
        return
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


zips = os.path.join(root, 'zip')
for file in sorted(os.listdir(zips)) if os.path.isdir(zips) else []:
    path = os.path.join(zips, file)
    try:
        archive = zipfile.ZipFile(path)
        infos = archive.infolist()
    except Exception:
        continue
    with open(path, 'rb') as f:
        whole = f.read()
    for i, info in enumerate(infos):
        if info.compress_type not in (1, 2, 3, 4, 5, 6):
            continue
        at = info.header_offset
        if whole[at:at + 4] != b'PK\x03\x04':
            continue
        name_length, extra_length = struct.unpack('<HH', whole[at + 26:at + 30])
        start = at + 30 + name_length + extra_length
        raw = whole[start:start + info.compress_size]
        emit('%s-%d' % (file, i), info.compress_type, info.flag_bits, info.file_size, raw)

legacy = os.path.join(root, 'zip-legacy-raw')
for name, method, flags, size in (('implode_hamlet_256.bin', 6, 0, 256), ('reduce_hamlet_2048.bin', 5, 0, 2048)):
    path = os.path.join(legacy, name)
    if os.path.isfile(path):
        with open(path, 'rb') as f:
            emit(name, method, flags, size, f.read())
