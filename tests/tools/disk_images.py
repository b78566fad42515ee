#!/usr/bin/env python3
"""Disk images for the boot repair tests, made with the system's own tools.

  floppy IMG KB                 a FAT floppy image (mkfs.fat -C)
  disk IMG CYL PART...          a sparse hard disk of CYL cylinders of 255
                                heads and 63 sectors, partitioned by sfdisk;
                                PART is start,size,type[,boot]; partitions of
                                type 1, 4 or 6 get a FAT16 volume
  copy IMG FROM TO              sector FROM copied over sector TO
  fill IMG SECTOR BYTE          a sector filled with one byte
  fat12 IMG CLUSTER VALUE       a FAT12 entry set in every FAT
Sectors are linear numbers of 512 bytes. Several commands run in one call
when separated by a lone "+".
"""
import os
import struct
import subprocess
import sys

SECTOR = 512


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def read_sector(path, n):
    with open(path, 'rb') as f:
        f.seek(n * SECTOR)
        return f.read(SECTOR)


def write_sector(path, n, data):
    with open(path, 'r+b') as f:
        f.seek(n * SECTOR)
        f.write(data)


def floppy(path, kb):
    if os.path.exists(path):
        os.unlink(path)
    return run(['mkfs.fat', '-C', path, kb]).returncode


def disk(path, cylinders, parts):
    with open(path, 'wb') as f:
        f.truncate(int(cylinders) * 255 * 63 * SECTOR)
    script = 'label: dos\nunit: sectors\n\n'
    volumes = []
    for part in parts:
        fields = part.split(',')
        start, size, kind = int(fields[0]), int(fields[1]), int(fields[2], 0)
        script += 'start=%d, size=%d, type=%x%s\n' % (start, size, kind, ', bootable' if 'boot' in fields[3:] else '')
        if kind in (1, 4, 6):
            volumes.append((start, size))
    done = run(['sfdisk', '--no-reread', '--no-tell-kernel', '-q', path], input=script.encode())
    if done.returncode:
        sys.stdout.write(done.stdout.decode(errors='replace'))
        return done.returncode
    for start, size in volumes:
        made = run(['mkfs.fat', '-F', '16', '-s', '16', '-g', '255/63', '-h', str(start),
                    '--offset=%d' % start, path, str(size // 2)])
        if made.returncode:
            sys.stdout.write(made.stdout.decode(errors='replace'))
            return made.returncode
    return 0


def fat12(path, cluster, value):
    boot = read_sector(path, 0)
    reserved, fats, per_fat = struct.unpack_from('<H', boot, 14)[0], boot[16], struct.unpack_from('<H', boot, 22)[0]
    at = cluster * 3 // 2
    for i in range(fats):
        base = (reserved + i * per_fat) * SECTOR
        with open(path, 'r+b') as f:
            f.seek(base + at)
            pair = struct.unpack('<H', f.read(2))[0]
            pair = (pair & 0x000F) | (value << 4) if cluster & 1 else (pair & 0xF000) | value
            f.seek(base + at)
            f.write(struct.pack('<H', pair))
    return 0


def main(argv):
    commands = [[]]
    for word in argv[1:]:
        if word == '+':
            commands.append([])
        else:
            commands[-1].append(word)
    for words in commands:
        status = one(words)
        if status:
            return status
    return 0


def one(words):
    if len(words) < 2:
        sys.stderr.write(__doc__)
        return 2
    command, path, rest = words[0], words[1], words[2:]
    if command == 'floppy':
        return floppy(path, rest[0])
    if command == 'disk':
        return disk(path, rest[0], rest[1:])
    if command == 'copy':
        write_sector(path, int(rest[1]), read_sector(path, int(rest[0])))
        return 0
    if command == 'fill':
        write_sector(path, int(rest[0]), bytes([int(rest[1], 0)]) * SECTOR)
        return 0
    if command == 'fat12':
        return fat12(path, int(rest[0]), int(rest[1], 0))
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
