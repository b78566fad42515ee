#!/usr/bin/env python3
"""Runs the example host's list and extract commands on container files made
here and checks them against their sources: makensis installers against the
files they pack, compressed movies against python's zlib, ZIP archives made
by zip and by python against python's zipfile, RAR samples against lsar's
listing and unar's output. Installers are skipped while
class 106 answers that it is not available; a row whose tool is missing is
skipped with its reason.

  check_containers.py HOST LIBRARY
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

host, library = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def expect(name, condition, detail=''):
    print('%s %s %s' % ('ok  ' if condition else 'FAIL', name, detail))
    if not condition:
        failures.append(name + ' ' + detail)


def run(*args, cwd=None):
    return subprocess.run([host, library] + list(args), capture_output=True, cwd=cwd)


def entries_of(stdout):
    """The entry lines of a listing: (index, name, size, property bits)."""
    rows = []
    for line in stdout.decode('utf-8', 'replace').splitlines()[1:]:
        fields = line.split('\t')
        if len(fields) != 4 or not re.fullmatch(r'0x[0-9A-F]{8}', fields[3]):
            rows.append(None)
            continue
        rows.append((int(fields[0]), fields[1], int(fields[2]), int(fields[3], 16)))
    return rows


# ---------------------------------------------------------------------------
# Compressed movies.

def movie_oracle(cws):
    """The movie as an uncompressed SWF: its header, 'F' first, and all that
    its stream decodes."""
    body = zlib.decompressobj().decompress(cws[8:])
    return b'FWS' + cws[3:8] + body


def pack_movie(fws, level, window_bits):
    packer = zlib.compressobj(level, zlib.DEFLATED, window_bits)
    return b'C' + fws[1:8] + packer.compress(fws[8:]) + packer.flush()


def synthetic_movie(body_bytes, version=10):
    rng = random.Random(26)
    parts = []
    while sum(map(len, parts)) < body_bytes:
        parts.append(b'movie text, a line of it\n' * 300)
        parts.append(rng.randbytes(5000))
    body = b''.join(parts)[:body_bytes]
    return b'FWS' + bytes([version]) + struct.pack('<I', 8 + len(body)) + body


def check_movie(work, name, cws):
    path = os.path.join(work, name)
    with open(path, 'wb') as f:
        f.write(cws)
    oracle = movie_oracle(cws)
    listing = run('list', path)
    expect(name + ' list', listing.returncode == 0, listing.stderr.decode(errors='replace'))
    expect(name + ' list class', listing.stdout.startswith(b'container: class 105 '), repr(listing.stdout[:60]))
    rows = entries_of(listing.stdout)
    # One entry, named after the movie, a file that can be deleted, as long
    # as its header states.
    expect(name + ' list entry', rows == [(1, name, len(oracle), 0x40001)], repr(rows))
    # Standard output only: nothing appears in the working directory.
    out = os.path.join(work, 'out')
    os.mkdir(out)
    for member in ('1', name):
        got = run('extract', path, member, cwd=out)
        expect('%s extract %s' % (name, member), got.returncode == 0 and got.stdout == oracle,
               '%d bytes, oracle %d; %s' % (len(got.stdout), len(oracle), got.stderr.decode(errors='replace')))
    expect(name + ' writes no file', os.listdir(out) == [], repr(os.listdir(out)))
    shutil.rmtree(out)


def check_movies(work):
    movies = [('synthetic.swf', pack_movie(synthetic_movie(300000), 9, 15)),
              ('window9.swf', pack_movie(synthetic_movie(150000, 9), 1, 9))]
    if shutil.which('haxe'):
        with open(os.path.join(work, 'Main.hx'), 'w') as f:
            f.write('class Main { static function main() { trace("hi"); } }\n')
        subprocess.run(['haxe', '-main', 'Main', '-swf', 'haxe.swf', '-D', 'no-swf-compress'], cwd=work,
                       check=True, capture_output=True)
        with open(os.path.join(work, 'haxe.swf'), 'rb') as f:
            movies.append(('haxe-cws.swf', pack_movie(f.read(), 6, 15)))
    else:
        print('skip haxe movie: haxe is not installed')
    for name, cws in movies:
        check_movie(work, name, cws)

    # An index past the one entry and a name no entry has: failure, and no
    # byte on standard output.
    path = os.path.join(work, movies[0][0])
    for member in ('2', '0', 'other.swf'):
        got = run('extract', path, member)
        expect('missing entry ' + member, got.returncode == 2 and got.stdout == b'' and b'no entry' in got.stderr,
               got.stderr.decode(errors='replace'))
    # A file no container class takes.
    text = os.path.join(work, 'notes.txt')
    with open(text, 'wb') as f:
        f.write(b'just text\n')
    got = run('list', text)
    expect('no container', got.returncode == 2 and b'no container class accepts' in got.stderr,
           got.stderr.decode(errors='replace'))
    # Each container class refuses it as not its format, with no error.
    for number in (106, 105, 42):
        expect('class %d: not its format' % number,
               b'class %d refused: not its format' % number in got.stderr, got.stderr.decode(errors='replace'))


# ---------------------------------------------------------------------------
# Installers.

def packed_files(rng):
    text = b''.join(b'line %d of the packed text\n' % i for i in range(9000))
    return [('empty.dat', b''), ('one.dat', b'\x5a'), ('edge.dat', rng.randbytes(32769)),
            ('text.txt', text), ('random.bin', rng.randbytes(120000))]


def check_installer(work, compressor, files):
    tag = compressor.replace('/SOLID ', 'solid-')
    folder = os.path.join(work, tag)
    os.mkdir(folder)
    for name, data in files:
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    with open(os.path.join(folder, 'setup.nsi'), 'w') as f:
        f.write('OutFile "setup.exe"\nSetCompressor %s\nRequestExecutionLevel user\nInstallDir "$TEMP\\t"\n'
                'Section\nSetOutPath $INSTDIR\n' % compressor)
        f.write(''.join('File %s\n' % name for name, _ in files) + 'SectionEnd\n')
    subprocess.run(['makensis', '-V1', 'setup.nsi'], cwd=folder, check=True, capture_output=True)
    path = os.path.join(folder, 'setup.exe')

    listing = run('list', path)
    if listing.returncode != 0 and b'class 106 refused: not available in this build' in listing.stderr:
        print('skip installer %s: class 106 is not available' % tag)
        return
    expect(tag + ' list', listing.returncode == 0, listing.stderr.decode(errors='replace'))
    expect(tag + ' list class', listing.stdout.startswith(b'container: class 106 '), repr(listing.stdout[:60]))
    rows = entries_of(listing.stdout)
    # Entry 1 is the installer's header block; the packed files follow in order.
    expect(tag + ' entries', len(rows) == 1 + len(files), '%d rows' % len(rows))
    expect(tag + ' header block', bool(rows) and rows[0] is not None and rows[0][:2] == (1, '1.bin'), repr(rows[:1]))
    want = [(i + 2, '%d.bin' % (i + 2), len(data), 1) for i, (_, data) in enumerate(files)]
    # A compressed block of a chain is decoded when it is read: the listing,
    # which reads nothing, shows the open-ended bound as its size.
    listed = [r if r is None or r[2] != 0x7FFFFFFF else (r[0], r[1], w[2], r[3]) for r, w in zip(rows[1:], want)]
    expect(tag + ' packed files', len(rows) == 1 + len(files) and listed == want, '%r, want %r' % (rows[1:], want))

    # The content of three files, chosen by index or by name.
    for i, member in ((2, '4'), (3, '5.bin'), (4, '6.bin')):
        got = run('extract', path, member)
        expect('%s extract %s' % (tag, member), got.returncode == 0 and got.stdout == files[i][1],
               '%d bytes, want %d; %s' % (len(got.stdout), len(files[i][1]), got.stderr.decode(errors='replace')))


def check_installers(work):
    if not shutil.which('makensis'):
        print('skip installers: makensis is not installed')
        return
    files = packed_files(random.Random(106))
    for compressor in ('zlib', '/SOLID lzma'):
        check_installer(work, compressor, files)


# ---------------------------------------------------------------------------
# ZIP archives.

def escaped(name):
    """A name as the host prints it: control bytes and the backslash as \\xNN."""
    out = []
    for c in name.encode('utf-8'):
        out.append('\\x%02X' % c if c < 0x20 or c == 0x7F or c == 0x5C else chr(c))
    return ''.join(out)


def check_zip(work, path):
    tag = os.path.basename(path)
    with zipfile.ZipFile(path) as z:
        # The walk hands out members, not directory records.
        members = [i for i in z.infolist() if not i.is_dir()]
        contents = [b'' if i.flag_bits & 1 else z.read(i) for i in members]
    listing = run('list', path)
    expect(tag + ' list', listing.returncode == 0, listing.stderr.decode(errors='replace'))
    lines = listing.stdout.split(b'\n')
    expect(tag + ' list class', lines[0] == b'container: class 92 (ZIP archive)', repr(lines[0]))
    rows = entries_of(listing.stdout)
    got = [r[:3] if r else None for r in rows]
    want = [(n + 1, escaped(i.filename), i.file_size) for n, i in enumerate(members)]
    expect(tag + ' list equals zipfile', got == want, '%r, want %r' % (got, want))
    # Bit 0x2000 marks an encrypted member.
    bits = [bool(r[3] & 0x2000) if r else None for r in rows]
    expect(tag + ' encrypted bits', bits == [bool(i.flag_bits & 1) for i in members], repr(bits))

    # Every member by index, and by name where the name is printable as is;
    # run in an empty folder beside the archive, which must stay empty, and
    # nothing may appear beside it either ("../" names).
    out = os.path.join(work, 'out')
    os.mkdir(out)
    around = sorted(os.listdir(work))
    for n, (info, data) in enumerate(zip(members, contents)):
        choices = [str(n + 1)]
        if escaped(info.filename) == info.filename:
            choices.append(info.filename)
        for member in choices:
            got = run('extract', path, member, cwd=out)
            # An encrypted member is not extracted: status 2, said so.
            said = not info.flag_bits & 1 or b'is encrypted' in got.stderr
            status = 2 if info.flag_bits & 1 else 0
            expect('%s extract %s' % (tag, member), got.returncode == status and got.stdout == data and said,
                   '%d bytes, want %d; %s' % (len(got.stdout), len(data), got.stderr.decode(errors='replace')))
    got = run('extract', path, 'no such member', cwd=out)
    expect(tag + ' missing member', got.returncode == 2 and got.stdout == b'' and b'no entry' in got.stderr,
           got.stderr.decode(errors='replace'))
    expect(tag + ' writes no file', os.listdir(out) == [] and sorted(os.listdir(work)) == around,
           '%r, %r' % (os.listdir(out), os.listdir(work)))
    shutil.rmtree(out)


def check_zips(work):
    rng = random.Random(92)
    folder = os.path.join(work, 'zipin')
    os.makedirs(os.path.join(folder, 'dir'))
    files = {'text.txt': b''.join(b'line %d of the member text\n' % i for i in range(6000)),
             'random.bin': rng.randbytes(40000), 'empty.txt': b'', os.path.join('dir', 'sub.txt'): b'sub ' * 300}
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    archives = []
    if shutil.which('zip'):
        for option, name in (('-9', 'deflate.zip'), ('-0', 'store.zip')):
            subprocess.run(['zip', '-q', option, '-r', os.path.join(work, name), '.'], cwd=folder, check=True)
            archives.append(os.path.join(work, name))
        subprocess.run(['zip', '-q', '-P', 'secret', os.path.join(work, 'crypt.zip'), 'text.txt', 'empty.txt'],
                       cwd=folder, check=True)
        archives.append(os.path.join(work, 'crypt.zip'))
    else:
        print('skip zip archives: zip is not installed')
    # Names as stored: one climbing out of the folder, one with a backslash
    # and a tab, deflated and stored members.
    made = os.path.join(work, 'names.zip')
    with zipfile.ZipFile(made, 'w') as z:
        z.writestr('../escape.txt', b'outside\n' * 50, zipfile.ZIP_DEFLATED)
        z.writestr('back\\slash\tname', b'odd name')
        z.writestr('plain/stored.bin', rng.randbytes(3000), zipfile.ZIP_STORED)
    archives.append(made)
    for path in archives:
        check_zip(work, path)


# ---------------------------------------------------------------------------
# RAR archives: the listing of a few samples against lsar's (upper-cased name
# with its folders, '/' between them, and size of every entry that is no
# directory), and the stored, 2.0 and 2.9 members extracted against unar.

RAR_SAMPLES = ('Rar15.rar', 'Rar2.rar', 'Rar.none.rar', 'test_read_format_rar_sfx.exe',
               'junrar_BoatModernEnglish-audio-text-unpack20.rar')


def lsar_listing(fixtures, name):
    rows, current = [], False
    with open(os.path.join(fixtures, 'lsar-l.txt'), encoding='utf-8', errors='replace') as f:
        for line in f:
            if line.startswith('$ lsar -l '):
                current = line[len('$ lsar -l '):].strip() == name
                continue
            m = re.match(r'\s*\d+\. (\S{5})\s+(\d+)\s+\S+\s+\S+\s+\S+\s+\S+\s+(.*)$', line)
            if current and m and m.group(1)[0] != 'D':
                shown = m.group(3).rstrip('\n').split(' -> ')[0]
                rows.append((shown.replace('\\', '/').upper(), int(m.group(2))))
    return sorted(rows)


def same_listing(ours, theirs):
    """Equal entries; a name lsar shows in other than ASCII (decoded from the
    archive's Unicode field, which the host does not read) matches by size."""
    left = list(ours)
    for name, size in theirs:
        if name.isascii():
            if (name, size) not in left:
                return False
            left.remove((name, size))
    for name, size in theirs:
        if not name.isascii():
            match = [row for row in left if row[1] == size]
            if not match:
                return False
            left.remove(match[0])
    return not left


def check_rars(work):
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'shared', 'fixtures')
    if not os.path.isfile(os.path.join(fixtures, 'lsar-l.txt')):
        print('skip RAR archives: no fixtures')
        return
    for name in RAR_SAMPLES:
        path = os.path.join(fixtures, 'rar', name)
        listing = run('list', path)
        expect(name + ' list', listing.returncode == 0, listing.stderr.decode(errors='replace'))
        expect(name + ' list class', listing.stdout.startswith(b'container: class 42 '), repr(listing.stdout[:60]))
        rows = sorted((row[1], row[2]) for row in entries_of(listing.stdout) if row)
        expect(name + ' list like lsar', same_listing(rows, lsar_listing(fixtures, name)), repr(rows))
    if not shutil.which('unar'):
        print('skip RAR extraction: unar is not installed')
        return
    # unar does not open read-only files: it reads a copy.
    copy = os.path.join(work, 'Rar2.rar')
    shutil.copyfile(os.path.join(fixtures, 'rar', 'Rar2.rar'), copy)
    os.chmod(copy, 0o644)
    out = os.path.join(work, 'rarout')
    os.mkdir(out)
    # unar counts the two directories in front; the host does not offer them.
    for index in range(2, 5):
        peer = subprocess.run(['unar', '-q', '-o', '-', '-i', copy, str(index)], capture_output=True)
        got = run('extract', copy, str(index - 1), cwd=out)
        expect('Rar2.rar extract %d' % (index - 1), got.returncode == 0 and got.stdout == peer.stdout and
               len(peer.stdout) > 15000,
               '%d bytes, unar %d; %s' % (len(got.stdout), len(peer.stdout), got.stderr.decode(errors='replace')))
    expect('Rar2.rar writes no file', os.listdir(out) == [], repr(os.listdir(out)))
    # A filtered 2.9 member (an executable): its only entry, 1 to the host and
    # 0 to unar.
    copy = os.path.join(work, 'filter29.rar')
    shutil.copyfile(os.path.join(fixtures, 'rar', 'test_read_format_rar_filter.rar'), copy)
    os.chmod(copy, 0o644)
    peer = subprocess.run(['unar', '-q', '-o', '-', '-i', copy, '0'], capture_output=True)
    got = run('extract', copy, '1', cwd=out)
    expect('2.9 filtered extract', got.returncode == 0 and got.stdout == peer.stdout and len(peer.stdout) == 204288,
           '%d bytes, unar %d; %s' % (len(got.stdout), len(peer.stdout), got.stderr.decode(errors='replace')))
    expect('2.9 filtered writes no file', os.listdir(out) == [], repr(os.listdir(out)))
    shutil.rmtree(out)


def stored_zip_at(base, members):
    """A ZIP archive of stored members whose offsets count from `base`: the
    bytes to write at `base` of a file, as an archive appended to other data
    whose offsets are the file's."""
    local, central = b'', b''
    for name, data in members:
        crc = zlib.crc32(data)
        at = base + len(local)
        local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0, crc, len(data), len(data), len(name), 0)
        local += name + data
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 10, 0, 0, 0, 0, crc, len(data), len(data),
                               len(name), 0, 0, 0, 0, 0, at) + name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), base + len(local), 0)
    return local + central + end


def read_counted(work, *args):
    """The command's run and the bytes it read (rchar of /proc/PID/io of the
    shell that waited for it, which takes in its waited children)."""
    io_file = os.path.join(work, 'io')
    script = '"$@"; s=$?; grep "^rchar:" /proc/$$/io > "$IO_FILE"; exit $s'
    done = subprocess.run(['sh', '-c', script, 'sh', host, library] + list(args), capture_output=True,
                          env=dict(os.environ, IO_FILE=io_file), timeout=300)
    with open(io_file) as f:
        return done, int(f.read().split()[1])


def check_large_and_empty(work):
    """A 3.5 GiB file that ends with a ZIP archive (sparse: no disk) is listed
    and extracted as python's zipfile reads it, without being read whole; an
    empty file is named and described."""
    path = os.path.join(work, 'large.zip')
    base = (7 << 29) - 4096
    members = [(b'first.txt', b'the first member\n'), (b'second.bin', bytes(range(256)) * 8)]
    with open(path, 'wb') as f:
        f.seek(base)
        f.write(stored_zip_at(base, members))
    with zipfile.ZipFile(path) as z:
        peer = [(i.filename, i.file_size) for i in z.infolist()]
        peer_bytes = [z.read(i) for i in z.infolist()]
    listing, read = read_counted(work, 'list', path)
    rows = entries_of(listing.stdout)
    expect('3.5 GiB list', listing.returncode == 0 and [(r[1], r[2]) for r in rows if r] == peer and
           len(rows) == len(peer), '%r %r' % (rows, listing.stderr))
    expect('3.5 GiB list reads its end only', read < 64 << 20, '%d bytes read' % read)
    for index, data in enumerate(peer_bytes, 1):
        got, read = read_counted(work, 'extract', path, str(index))
        expect('3.5 GiB extract %d' % index, got.returncode == 0 and got.stdout == data,
               '%d bytes, %r' % (len(got.stdout), got.stderr))
        expect('3.5 GiB extract %d reads its end only' % index, read < 64 << 20, '%d bytes read' % read)
    os.remove(path)
    empty = os.path.join(work, 'empty.zip')
    open(empty, 'wb').close()
    for args in (('list', empty), ('extract', empty, '1')):
        got = run(*args)
        expect(args[0] + ' of an empty file', got.returncode == 2 and got.stdout == b'' and
               got.stderr == empty.encode() + b': empty file\n', repr(got.stderr))


work = tempfile.mkdtemp(prefix='containers_')
try:
    check_movies(work)
    check_installers(work)
    check_zips(work)
    check_rars(work)
    check_large_and_empty(work)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print('\n'.join(['failed:'] + failures))
    sys.exit(1)
