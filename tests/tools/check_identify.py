#!/usr/bin/env python3
"""Runs the example host's identify command on inputs made here and checks
what it prints against peers: pefile for a mingw-w64 program, readelf for a
gcc -m32 program, the independent SWF walker for a haxe movie, and the bytes
themselves for a text and a batch file. A row whose tool is missing is
skipped with its reason.

  check_identify.py HOST LIBRARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
host, library = sys.argv[1], sys.argv[2]
failures = []


def identify(path):
    run = subprocess.run([host, library, 'identify', path], capture_output=True, text=True)
    if run.returncode != 0:
        failures.append('%s: exit %d: %s%s' % (path, run.returncode, run.stdout, run.stderr))
    return run.stdout


def mask_of(output):
    match = re.search(r'^mask: 0x([0-9A-F]{8})((?: [a-z0-9-]+)*)$', output, re.M)
    if not match:
        return None, []
    return int(match.group(1), 16), match.group(2).split()


def expect(name, condition, detail=''):
    print('%s %s %s' % ('ok  ' if condition else 'FAIL', name, detail))
    if not condition:
        failures.append(name + ' ' + detail)


def check_pe(path):
    try:
        import pefile
    except ImportError:
        print('skip pe: python3-pefile is not installed')
        return
    out = identify(path)
    mask, names = mask_of(out)
    expect('pe mask', mask == 0x50 and names == ['mz', 'pe'], out.splitlines()[0] if out else '')
    pe = pefile.PE(path)
    entry = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    expect('pe entry offset', 'pe entry offset: 0x%X\n' % entry in out, '0x%X' % entry)
    for i, section in enumerate(pe.sections):
        name = section.Name.rstrip(b'\0').decode('ascii', 'replace')
        line = 'pe section %d: %s raw 0x%X size 0x%X rva 0x%X' % (
            i, name, section.PointerToRawData, section.SizeOfRawData, section.VirtualAddress)
        expect('pe section %d' % i, line + '\n' in out, line)


def check_elf(path):
    out = identify(path)
    mask, names = mask_of(out)
    expect('elf mask', mask == 0x10004 and names == ['com', 'elf'], out.splitlines()[0] if out else '')
    header = subprocess.run(['readelf', '-hlW', path], capture_output=True, text=True).stdout
    entry = int(re.search(r'Entry point address:\s+0x([0-9a-f]+)', header).group(1), 16)
    offset = 0
    for m in re.finditer(r'^\s+\S+\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+)', header, re.M):
        p_offset, p_vaddr, p_filesz, p_memsz = (int(g, 16) for g in m.groups())
        if p_vaddr <= entry < p_vaddr + p_memsz:
            offset = entry - p_vaddr + p_offset
            break
    expect('elf entry offset', 'elf entry offset: 0x%X\n' % offset in out, '0x%X' % offset)


def check_swf(path):
    out = identify(path)
    mask, names = mask_of(out)
    expect('swf mask', mask == 0x4004 and names == ['com', 'swf'], out.splitlines()[0] if out else '')
    walk = subprocess.run([sys.executable, os.path.join(here, 'swf_walk.py'), 'walk', path],
                          capture_output=True, text=True).stdout
    peer = [line[2:] for line in walk.splitlines() if line.startswith('T ')]
    ours = [line[len('swf tag '):] for line in out.splitlines() if line.startswith('swf tag ')]
    expect('swf tags', peer == ours and len(ours) > 0, '%d tags, peer %d' % (len(ours), len(peer)))


def check_text(path, mask_expected, names_expected, end):
    out = identify(path)
    mask, names = mask_of(out)
    expect('text mask ' + os.path.basename(path), mask == mask_expected and names == names_expected,
           out.splitlines()[0] if out else '')
    expect('text line end ' + os.path.basename(path), 'text line end: %s\n' % end in out, end)


work = tempfile.mkdtemp(prefix='identify_')
try:
    with open(os.path.join(work, 'm.c'), 'w') as f:
        f.write('#include <stdio.h>\nint main(void) { puts("hi"); return 0; }\n')
    if shutil.which('i686-w64-mingw32-gcc'):
        subprocess.run(['i686-w64-mingw32-gcc', '-O1', '-o', 'mingw.exe', 'm.c'], cwd=work, check=True)
        check_pe(os.path.join(work, 'mingw.exe'))
    else:
        print('skip pe: mingw-w64 is not installed')
    if shutil.which('gcc') and shutil.which('readelf'):
        subprocess.run(['gcc', '-m32', '-O1', '-o', 'elf32', 'm.c'], cwd=work, check=True)
        check_elf(os.path.join(work, 'elf32'))
    else:
        print('skip elf: gcc or readelf is not installed')
    if shutil.which('haxe'):
        with open(os.path.join(work, 'Main.hx'), 'w') as f:
            f.write('class Main { static function main() { trace("hi"); } }\n')
        subprocess.run(['haxe', '-main', 'Main', '-swf', 'movie.swf', '-D', 'no-swf-compress'], cwd=work,
                       check=True, capture_output=True)
        check_swf(os.path.join(work, 'movie.swf'))
    else:
        print('skip swf: haxe is not installed')
    with open(os.path.join(work, 'notes.txt'), 'wb') as f:
        f.write(b'line one\r\nline two\r\n')
    check_text(os.path.join(work, 'notes.txt'), 0x100007, ['boot', 'disk', 'com', 'text'], 'CRLF')
    with open(os.path.join(work, 'setup.bat'), 'wb') as f:
        f.write(b'@echo off\nset PATH=c:\\tools\n')
    check_text(os.path.join(work, 'setup.bat'), 0x180007, ['boot', 'disk', 'com', 'batch', 'text'], 'LF')
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print('\n'.join(['failed:'] + failures))
    sys.exit(1)
