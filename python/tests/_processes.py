"""Real processes for the package's tests: each test gets a shared resource name (ORUINI) of its
own, runs its clients as child interpreters with a hard time bound, and ends every server host
started under its name."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest
from typing import List, Optional

CHILD_TIMEOUT = 30.0
_counter = itertools.count()


def _servers_of(name: str) -> List[int]:
    """Pids of the norvanepym.exe processes whose ORUINI is ``name``."""
    wanted = ("ORUINI=" + name).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if not any(a.endswith(b"norvanepym.exe") for a in f.read().split(b"\0")):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


class ProcessTest(unittest.TestCase):
    """A test whose clients are child interpreters under the test's own ORUINI."""

    def setUp(self) -> None:
        self.name = "pyt%d_%d" % (os.getpid(), next(_counter))
        self.env = dict(os.environ, ORUINI=self.name)

    def tearDown(self) -> None:
        # Ask the server to end; whatever still runs after a bound is killed.
        self.run_child("norvanepym.shutdown()", check=False, timeout=10)
        deadline = time.monotonic() + 5
        while _servers_of(self.name) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in _servers_of(self.name):
            os.kill(pid, signal.SIGKILL)

    def start_child(self, code: str, *args: str) -> subprocess.Popen:
        """Starts ``code`` (with ``import norvanepym`` before it) in a child interpreter."""
        program = "import norvanepym, os, sys, time\n" + textwrap.dedent(code)
        return subprocess.Popen(
            [sys.executable, "-c", program, *args],
            env=self.env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def finish(self, child: subprocess.Popen, timeout: float = CHILD_TIMEOUT,
               check: bool = True) -> str:
        """Waits (bounded) for the child; its output. Fails the test when it failed."""
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            self.fail("child overran %gs:\n%s" % (timeout, err))
        if check and child.returncode != 0:
            self.fail("child ended with %d:\n%s" % (child.returncode, err))
        return out

    def run_child(self, code: str, *args: str, check: bool = True,
                  timeout: float = CHILD_TIMEOUT) -> str:
        return self.finish(self.start_child(code, *args), timeout, check)


def read_line(child: subprocess.Popen, timeout: float = CHILD_TIMEOUT) -> Optional[str]:
    """The child's next line of output, or None when it ended or the time ran out. Reads the
    pipe byte by byte, so nothing waits in a buffer that a later wait would not see."""
    import select

    fd = child.stdout.fileno()
    deadline = time.monotonic() + timeout
    line = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        byte = os.read(fd, 1)
        if not byte:
            return None
        if byte == b"\n":
            return line.decode()
        line += byte


def tell(child: subprocess.Popen, text: str = "go") -> None:
    """Hands the child one line on its standard input."""
    child.stdin.write(text + "\n")
    child.stdin.flush()
