#!/usr/bin/env python3
"""Write the seed inputs of dt_read_fuzz into dt_read_corpus/: sound
buffers with records of every argument type, wrapped rings, records being
written, and a few damaged ones. Run it again after a change of the input
layout (see dt_read_fuzz.cpp)."""
import os
import struct

BLOCKS = 128
HERE = os.path.dirname(os.path.abspath(__file__))


def definition(fmt, types, fixed, advanced=0):
    lo = hi = 0
    for i, t in enumerate(types):
        if i < 8:
            lo |= t << (4 * i)
        else:
            hi |= t << (4 * (i - 8))
    text = fmt.encode()
    return struct.pack('<IBBBBII', len(text), fixed, len(types), 0, advanced, lo, hi) + text.ljust(128, b'\0')


DEFS = [
    definition('%d %s', [1, 3], 4),
    definition('%llx %p{ipv6} %p{mac}', [2, 5, 6], 8),
    definition('to %u{ipv4} via %p{ipv4}', [7, 4], 4),
    definition('%P %e %i', [5, 6, 7], 4, advanced=1),
    definition('%% %5.3x % d %-4s|', [1, 1, 3], 8),
]


def record(tp, seq, data, lap=0, sec=2000000000):
    return struct.pack('<HHIIIII', len(data), lap, seq, 1234, tp, sec, seq * 1000) + data


DATA = [
    struct.pack('<i', 5) + b'ab\0',
    struct.pack('<Q', 0xfeed) + bytes(range(16)) + bytes([0, 0x11, 0x22, 0x33, 0x44, 0x55]),
    bytes([10, 1, 2, 3]) + bytes([192, 168, 0, 1]),
    bytes([7, 0, 0, 10]) + bytes(16) + bytes(6),
    struct.pack('<II', 255, 3) + b'xy\0',
]


def segment(records, cursor, controls_extra=None):
    controls = [0x01000000] * BLOCKS
    blocks = bytearray(64 * BLOCKS)
    for block, tp, seq, data, state, lap in records:
        raw = record(tp, seq, data, lap)
        n = (len(raw) + 63) // 64
        blocks[64 * block:64 * block + len(raw)] = raw
        controls[block] = (n << 24) | (state << 16) | seq
        for k in range(1, n):
            controls[block + k] = ((n - k) << 24) | (1 << 16) if state == 1 else 0x01000000
    for block, word in (controls_extra or {}).items():
        controls[block] = word
    name = b'fz'.ljust(128, b'\0')
    header = struct.pack('<II', 0xC004CAFE, 6) + name + struct.pack(
        '<22I', BLOCKS, 8192, 8192, 0, 0, cursor, 1, len(records), 0, 0, len(records) + 1,
        0, 0, 0, 0, 0, 0, 4, 0, 0, 1000000000, 0)
    assert len(header) == 224
    return header + struct.pack('<%dI' % BLOCKS, *controls) + bytes(blocks) + struct.pack('<I', 0x0CAB005E)


def seed(name, seg, next_cursor=0, defs=DEFS, options=0):
    body = bytes([options]) + struct.pack('<I', next_cursor) + bytes([len(defs), len(defs)])
    with open(os.path.join(HERE, 'dt_read_corpus', name), 'wb') as f:
        f.write(body + b''.join(defs) + seg)


def main():
    os.makedirs(os.path.join(HERE, 'dt_read_corpus'), exist_ok=True)
    every = [(i, i % 5, i + 1, DATA[i % 5], 2, 0) for i in range(5)]
    seed('every_type', segment(every, 5 << 12), next_cursor=(9 << 12))
    wrapped = [(b, b % 5, b + 1, DATA[b % 5], 2, 1 if b < 60 else 0) for b in range(BLOCKS)]
    seed('wrapped', segment(wrapped, (60 << 12) | 1), next_cursor=(70 << 12) | 2)
    writing = every + [(5, 2, 6, DATA[2], 1, 0)]
    seed('being_written', segment(writing, 6 << 12), next_cursor=(3 << 12) | 1)
    seed('garbage_counts', segment(every, 2 << 12, {1: 0x10020000, 3: 0, 7: 0xFF010000}))
    seed('no_definitions', segment(every, 5 << 12), defs=[])
    seed('bad_identity', segment(every, 5 << 12), options=1)


main()
