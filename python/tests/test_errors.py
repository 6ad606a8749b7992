"""Failures told apart by code, not by words, across real processes: no room, no server, a
name too long; arguments of the wrong type; a library that is not there."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

from _processes import ProcessTest


class ErrorCodeTest(ProcessTest):
    def test_no_room_no_server_and_a_long_name_have_codes_and_kinds_of_their_own(self):
        out = self.run_child("""
            cases = [
                ("no room", lambda: norvanepym.allocate("huge", norvanepym.MAX_SIZE)),
                ("name too long", lambda: norvanepym.attach("n" * 260)),
                ("does not exist", lambda: norvanepym.attach("missing")),
            ]
            for what, call in cases:
                try:
                    call()
                    print(what, "did not fail")
                except norvanepym.NorvanepymError as e:
                    print(what, e.code.name, type(e).__name__, isinstance(e, ValueError),
                          isinstance(e, LookupError))
        """)
        self.assertEqual(out.splitlines(), [
            "no room NO_ROOM NoRoom False False",
            "name too long NAME_TOO_LONG NameTooLong True False",
            "does not exist DOES_NOT_EXIST DoesNotExist False True",
        ])

    def test_a_library_without_its_server_beside_it_raises_server_unavailable(self):
        from norvanepym import _native

        alone = tempfile.mkdtemp(prefix="pym-alone-")
        self.addCleanup(shutil.rmtree, alone, True)
        library = os.path.join(_native._installed_directory(), _native.library_names()[0])
        shutil.copy(library, alone)  # no norvanepym.exe beside this copy
        self.env["NORVANEPYM_LIBRARY"] = os.path.join(alone, _native.library_names()[0])
        out = self.run_child("""
            try:
                norvanepym.query("x")
            except norvanepym.ServerUnavailable as e:
                print(e.code.name, "|", e.reason)
        """)
        self.assertEqual(out.strip(), "NO_SERVER | no server could be started: norvanepym.exe "
                                      "not found beside the library")
        del self.env["NORVANEPYM_LIBRARY"]


class LibraryNotFoundTest(ProcessTest):
    def test_a_missing_library_says_where_it_was_looked_for_and_what_to_set(self):
        missing = "/nonexistent/libnorvanepym.so.0"
        env = dict(self.env, NORVANEPYM_LIBRARY=missing)
        program = """
import norvanepym
try:
    norvanepym.query("x")
except norvanepym.LibraryNotFound as e:
    print(isinstance(e, norvanepym.NorvanepymError), isinstance(e, OSError))
    print(e)
"""
        result = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True,
                                text=True, timeout=30)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "True True", result.stderr)
        self.assertIn(missing + " (not there)", lines[1])
        self.assertEqual(lines[1].count(missing), 1)
        self.assertIn("Set NORVANEPYM_LIBRARY to the library file or to its directory", lines[1])
