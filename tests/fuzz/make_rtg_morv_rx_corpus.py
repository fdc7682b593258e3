#!/usr/bin/env python3
"""Write the seed inputs of rtg_morv_rx_fuzz into rtg_morv_rx_corpus/:
notifications of both families for the listening clients (prefixes that
exist and that do not, none at all), acknowledgements, and a few damaged
or foreign messages. Run it again after a change of the input layout (see
rtg_morv_rx_fuzz.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'rtg_morv_rx_corpus')

V4, V6, OTHER = 0, 1, 2
FOREIGN, OWN_CLIENT, NOTIFY, ACK = 4, 8, 1 << 4, 2 << 4


def header(kind, offset, count, count_at):
    h = bytearray(40)
    struct.pack_into('<H', h, 2, kind)
    struct.pack_into('<I', h, 4, 0x1000)
    struct.pack_into('<I', h, 24, offset)
    struct.pack_into('<I', h, count_at, count)
    return h


def v4_notify(prefixes, offset=40, count=None):
    body = header(7, offset, len(prefixes) if count is None else count, 28)
    for table, addr, length in prefixes:
        body += struct.pack('<IIB7x', table, addr, length)
    return body


def v6_notify(prefixes, offset=40, count=None):
    body = header(7, offset, len(prefixes) if count is None else count, 36)
    for table, addr, length in prefixes:
        body += struct.pack('<I16sI8x', table, addr, length)
    return body


def ack(kind, xid):
    body = bytearray(36)
    struct.pack_into('<H', body, 2, kind)
    struct.pack_into('<I', body, 32, xid)
    return body


SEEDS = {
    'v4_existing': (V4 | OWN_CLIENT, v4_notify([(7, 0x0A000000, 16), (7, 0x0A010000, 16)])),
    'v4_gone': (V4 | OWN_CLIENT, v4_notify([(7, 0x0B000000, 8)])),
    'v4_empty': (V4 | OWN_CLIENT, v4_notify([])),
    'v4_long_prefix': (V4 | OWN_CLIENT, v4_notify([(7, 0x0A000000, 200)])),
    'v6_existing': (V6 | OWN_CLIENT, v6_notify([(7, b'\x20\x01\x00\x01' + bytes(12), 32)])),
    'v6_other_table': (V6 | OWN_CLIENT, v6_notify([(9, b'\x20\x01' + bytes(14), 32)])),
    'v4_ack': (V4 | OWN_CLIENT, ack(26, 0x10001)),
    'v6_ack': (V6 | OWN_CLIENT, ack(25, 0x10001)),
    'short_ack': (V4 | ACK, bytes(10)),
    'array_past_end': (V4 | OWN_CLIENT, v4_notify([(7, 0x0A000000, 16)], count=9)),
    'offset_past_end': (V6 | OWN_CLIENT, v6_notify([], offset=0xFFFFFFF0, count=1)),
    'foreign_sap': (V4 | OWN_CLIENT | FOREIGN, v4_notify([(7, 0x0A000000, 16)])),
    'unknown_opcode': (OTHER | OWN_CLIENT, v4_notify([(7, 0x0A000000, 16)])),
    'unknown_kind': (V4 | OWN_CLIENT, header(9, 40, 0, 28)),
    'no_payload': (V4, b''),
}

os.makedirs(OUT, exist_ok=True)
for name, (options, payload) in SEEDS.items():
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(bytes([options]) + bytes(payload))
