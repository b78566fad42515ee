#!/usr/bin/env python3
"""Model of the text handler's line rules, the peer of its line reads.

  text_model.py FILE PROBE CAP...   prints the detected line end, then for
  each capacity the reads of both line-end modes until the end:
    E <length> <hex of the line end>
    C <capacity> <mode>            mode 0: detected line end, 1: any CR or LF
    R <answer> <consumed> <hex of the bytes>
"""
import sys


def detect(data, probe):
    for i in range(min(probe, len(data))):
        if data[i] == 13:
            return b'\r\n' if data[i + 1:i + 2] == b'\n' else b'\r'
        if data[i] == 10:
            return b'\n'
    return b''


def read_line(data, pos, cap, mode, eol):
    """One read: (answer bytes, new position) or None at the end."""
    size = len(data)
    if pos >= size:
        return None
    rng = min(cap - 1, size - pos)
    limit = pos + rng
    end_at = new_pos = None
    if mode == 1:
        for i in range(pos, limit):
            if data[i] in (10, 13):
                end_at, new_pos = i, i + 1
                pair = data[i:i + 2]
                if pair in (b'\r\n', b'\n\r'):
                    new_pos += 1
                break
    elif eol:
        for i in range(pos, limit):
            if data[i] == eol[0] and (len(eol) == 1 or data[i + 1:i + 2] == eol[1:]):
                end_at, new_pos = i, i + len(eol)
                break
    if end_at is None:
        if mode == 0 and not eol:
            end_at = min(pos + cap, size)
        else:
            end_at = limit
        new_pos = end_at
    if end_at - pos >= cap:
        end_at = pos + cap - 1
        new_pos = end_at
    return data[pos:end_at], new_pos


def main():
    data = open(sys.argv[1], 'rb').read()
    probe = int(sys.argv[2])
    eol = detect(data, probe)
    print('E %d %s' % (len(eol), eol.hex() or '-'))
    for cap in map(int, sys.argv[3:]):
        for mode in (0, 1):
            print('C %d %d' % (cap, mode))
            pos = 0
            while True:
                r = read_line(data, pos, cap, mode, eol)
                if r is None:
                    break
                line, new_pos = r
                print('R %d %d %s' % (len(line), new_pos - pos, line.hex() or '-'))
                pos = new_pos


if __name__ == '__main__':
    main()
