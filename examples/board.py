#!/usr/bin/env python3
"""board.py - the shared board from Python: find_or_create runs init in the one process that
must; every other waits until the board is complete. Shares the board with board.c and
board_region.cpp."""

import os
import struct
import sys

import norvanepym

BOARD = struct.Struct("=Ii120s")  # magic, creator's pid, message: 128 bytes
MAGIC = 0x44524F42


def write_board(buffer: memoryview) -> None:
    message = "written by python, pid %d" % os.getpid()
    BOARD.pack_into(buffer, 0, MAGIC, os.getpid(), message.encode())


def main() -> int:
    name = sys.argv[1] if len(sys.argv) > 1 else "examples.board"
    try:
        with norvanepym.find_or_create(name, BOARD.size, write_board) as board:
            _, _, message = BOARD.unpack_from(board.buffer)
            verb = "initialised" if board.is_new else "found"
            print("python: %s %s: %s" % (verb, name, message.split(b"\0")[0].decode()))
    except norvanepym.NorvanepymError as error:
        print("python: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
