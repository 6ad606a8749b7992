"""Failures a program must tell apart, each by its exception class and code, with real
processes: a server that ended under its clients, and no room because of the memory ceiling
rather than a full store."""

from __future__ import annotations

import os
import shutil
import signal
import tempfile
import time

from _processes import ProcessTest, _servers_of, read_line, tell


def _write_setting(root: str, name: str, value: str) -> None:
    """A machine setting as the library reads it: one file per value below the settings root."""
    key = os.path.join(root, "Software", "Norvane", "Calimber 5.0", "ORUINI",
                       "LanguageIndependent")
    os.makedirs(key, exist_ok=True)
    with open(os.path.join(key, name), "w") as f:
        f.write(value)


class ServerEndedTest(ProcessTest):
    def test_a_killed_server_is_server_ended_and_the_next_call_connects_anew(self):
        child = self.start_child("""
            with norvanepym.allocate("before", 8) as region:
                region.complete()
            print("connected", flush=True)
            sys.stdin.readline()
            try:
                norvanepym.query("before")
                print("no failure")
            except norvanepym.ServerUnavailable as e:
                print(type(e).__name__, e.code.name, bool(e.reason), flush=True)
            # allocate connects again by itself: a new, empty server.
            with norvanepym.allocate("after", 8) as region:
                print(region.is_new, norvanepym.query("before").status.name, flush=True)
        """)
        self.assertEqual(read_line(child), "connected")
        servers = _servers_of(self.name)
        self.assertEqual(len(servers), 1)
        os.kill(servers[0], signal.SIGKILL)
        deadline = time.monotonic() + 10
        while _servers_of(self.name) and time.monotonic() < deadline:
            time.sleep(0.02)
        tell(child)
        self.assertEqual(read_line(child), "ServerEnded SERVER_ENDED True")
        self.assertEqual(read_line(child), "True DOES_NOT_EXIST")
        self.finish(child)


class MemoryCeilingTest(ProcessTest):
    def setUp(self) -> None:
        super().setUp()
        settings = tempfile.mkdtemp(prefix="pym-settings-")
        self.addCleanup(shutil.rmtree, settings, True)
        _write_setting(settings, "MemoryCeiling", str(2 * 1048576))
        self.env["PYM_REGISTRY_ROOT"] = settings

    def test_no_room_at_the_ceiling_is_a_memory_ceiling_a_full_store_only_no_room(self):
        out = self.run_child("""
            for what, size in (("past the ceiling", 4 * 1048576),
                               ("past any size", norvanepym.MAX_SIZE)):
                try:
                    norvanepym.allocate(what, size)
                    print(what, "did not fail")
                except norvanepym.NoRoom as e:
                    print(what, type(e).__name__, e.code.name,
                          isinstance(e, norvanepym.MemoryCeiling))
            with norvanepym.allocate("small", 64) as region:
                print("small", region.is_new)
        """)
        self.assertEqual(out.splitlines(), [
            "past the ceiling MemoryCeiling MEMORY_CEILING True",
            "past any size NoRoom NO_ROOM False",
            "small True",
        ])
