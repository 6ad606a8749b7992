"""board.py - the shared board in Python: find_or_create runs init in one process only."""
import os
import struct
import sys

import norvanepym

BOARD = struct.Struct("=Ii120s")  # magic, creator's pid, message: 128 bytes


def write(buffer):  # only in the process that creates it
    message = "written by python, pid %d" % os.getpid()
    BOARD.pack_into(buffer, 0, 0x44524F42, os.getpid(), message.encode())


name = sys.argv[1] if len(sys.argv) > 1 else "examples.board"
try:
    with norvanepym.find_or_create(name, BOARD.size, write) as board:
        message = BOARD.unpack_from(board.buffer)[2].split(b"\0")[0].decode()
        print("python: %s %s: %s" % ("initialised" if board.is_new else "found", name, message))
except norvanepym.NorvanepymError as error:
    sys.exit("python: %s" % error)
