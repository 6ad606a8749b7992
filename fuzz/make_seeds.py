#!/usr/bin/env python3
"""Writes the seed corpus of requests_fuzz: request blocks as a 64-bit build lays them out.

An address word below 16 stands for an address from an earlier answer (see requests_fuzz.cpp).
"""
import os
import struct

BLOCK = 312
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "requests")


def block(op, name=b"", **words):
    b = bytearray(BLOCK)
    struct.pack_into("<i", b, 0, op)
    b[8:8 + len(name)] = name
    for offset, (fmt, value) in words.items():
        struct.pack_into("<" + fmt, b, int(offset[1:]), value)
    return bytes(b)


def allocate(name, size, pid):
    return block(1, name, o280=("I", size), o304=("i", pid))


def attach(name, pid):
    return block(2, name, o304=("i", pid))


def complete(ref):
    return block(3, o8=("Q", ref))


def dump():
    return block(4)


def names(op, name, pid):
    return block(op, name, o268=("i", pid))


def timeout(op, value):
    return block(op, o8=("i", value))


def query(name):
    return block(8, name, o296=("i", 1))


def release(op, ref, prefix, pid):
    return block(op, prefix, o272=("Q", ref), o280=("i", pid))


def access(prefix, pid, index, element):
    return block(0, prefix, o288=("i", pid), o296=("i", index), o304=("Q", element))


def remove(name, is_prefix):
    return block(17, name, o268=("i", is_prefix), o272=("i", 1))


def wait_for(name, timeout_ms, flags, pid):
    return block(18, name, o280=("i", timeout_ms), o296=("I", flags), o304=("i", pid))


SEEDS = {
    "protocol": [allocate(b"a", 100, 1), allocate(b"a", 100, 2), complete(1), attach(b"a", 2),
                 query(b"a"), release(9, 1, b"", 1), release(9, 1, b"", 2), dump()],
    "scan": [allocate(b"ab", 10, 1), allocate(b"ba", 10, 1), allocate(b"d", 10, 1), complete(1),
             complete(2), complete(3), access(b"", 2, 0, 0), access(b"", 2, 94, 1),
             access(b"", 2, 95, 0), access(b"", 2, 101, 0), release(10, 0, b"", 2)],
    "reclaim": [allocate(b"x", 65000, 1), complete(1), release(10, 1, b"", 1),
                allocate(b"y", 65000, 1), timeout(7, 60), allocate(b"z", 65000, 1),
                release(9, 0, b"", 1), allocate(b"w", 70000, 1), dump()],
    "reservations": [names(13, b"job", 1), names(13, b"job", 2), names(5, b"job", 2),
                     names(5, b"job", 1), names(13, b"job", 99999999)],
    "remove": [allocate(b"r", 100, 1), complete(1), attach(b"r", 2), remove(b"r", 0),
               wait_for(b"r", 0, 1, 2), allocate(b"r", 100, 3), wait_for(b"r", 50, 0, 2),
               release(9, 1, b"", 1), release(9, 0, b"r", 2), remove(b"", 1), dump()],
    "settings": [timeout(7, 5), timeout(11, 0), timeout(11, 250), block(6), block(15), block(14),
                 block(12), allocate(b"big", 0xFFFFFFFF, 1)],
}

os.makedirs(OUT, exist_ok=True)
for name, blocks in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(b"".join(blocks))
