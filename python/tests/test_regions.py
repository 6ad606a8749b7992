"""The package's calls across real processes: shared bytes, errors with their reasons,
reservations, the prefix scan, settings; and how the library file is found."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from _processes import ProcessTest, read_line, tell


class SharedBytesTest(ProcessTest):
    def test_bytes_written_by_one_process_are_read_and_answered_by_another(self):
        writer = self.start_child("""
            region = norvanepym.allocate("shared", 4096)
            view = region.buffer
            print(region.is_new, region.status.name, region.size, view.format, view.nbytes,
                  view.readonly, view.contiguous, flush=True)
            view[0:5] = b"hello"
            view[4095] = 0xAB
            region.complete()
            print("written", flush=True)
            sys.stdin.readline()
            print(bytes(view[100:105]).decode(), flush=True)
            region.release()
        """)
        self.assertEqual(read_line(writer), "True DOES_NOT_EXIST 4096 B 4096 False True")
        self.assertEqual(read_line(writer), "written")
        out = self.run_child("""
            with norvanepym.attach("shared") as region:
                print(region.is_new, region.status.name, region.size,
                      bytes(region.buffer[0:5]).decode(), region.buffer[4095])
                region.buffer[100:105] = b"world"
            print(norvanepym.query("shared"))
        """)
        self.assertEqual(out.splitlines()[0], "False EXISTS 4096 hello 171")
        self.assertIn("status=<Status.EXISTS: 2>, size=4096", out.splitlines()[1])
        tell(writer)
        self.assertEqual(self.finish(writer).strip(), "world")

    def test_a_released_region_keeps_its_bytes_for_the_next_allocate(self):
        out = self.run_child("""
            with norvanepym.allocate("kept", 8) as region:
                region.buffer[0] = 42
                region.complete()
            try:
                region.buffer
            except norvanepym.NorvanepymError as e:
                print("released:", e)
        """)
        self.assertEqual(out.strip(), "released: region 'kept' was released")
        out = self.run_child("""
            region = norvanepym.allocate("kept", 8)
            print(region.is_new, region.buffer[0])
        """)
        self.assertEqual(out.strip(), "False 42")


class ErrorTest(ProcessTest):
    def test_each_failure_raises_its_kind_with_the_library_reason(self):
        cases = [
            # (call, exception, words of the message)
            ('norvanepym.attach("missing")', "DoesNotExist", "no region named 'missing'"),
            ('norvanepym.attach("pending")', "BeingInitialized", "region 'pending' is being initialized"),
            ('norvanepym.allocate("pending", 8)', "BeingInitialized", "region 'pending' is being initialized"),
            ('norvanepym.allocate("n" * 260, 8)', "NameTooLong", "name longer than 259 bytes"),
            ('norvanepym.allocate("small", 9)', "RegionTooSmall", "region 'small' is smaller than the 9 bytes asked for"),
            ('norvanepym.allocate("a\\0b", 8)', "ValueError", "name holds a NUL character"),
            ('norvanepym.allocate("neg", -1)', "ValueError", "size must be from 0 to 4294967295: -1"),
            ('norvanepym.allocate(None, 8)', "TypeError", "name must be str or bytes, not NoneType"),
            ('norvanepym.allocate("x", "8")', "TypeError", "size must be an int, not str"),
            ('norvanepym.memory_timeout("7")', "TypeError", "seconds must be an int, not str"),
            ('norvanepym.regions(5).__next__()', "TypeError", "prefix must be str or bytes, not int"),
            ('norvanepym.dump(None)', "TypeError", "path must be str, bytes or os.PathLike, not NoneType"),
            ('norvanepym.dump("/nonexistent-dir/x")', "NorvanepymError", "could not append to"),
            # The kind follows the library's code, also where a call answers no status.
            ('norvanepym.remove("n" * 260)', "NameTooLong", "name longer than 259 bytes"),
            ('norvanepym.remove("missing")', "DoesNotExist", "no region named 'missing'"),
            ('norvanepym.find_or_create("small", 9, bytes)', "RegionTooSmall", "smaller than the 9 bytes"),
            ('norvanepym.attach("x", timeout="1")', "TypeError", "timeout must be a number of seconds, not str"),
            ('norvanepym.attach("x", timeout=-1)', "ValueError", "timeout must not be negative: -1"),
            ('norvanepym.find_or_create("x", 8, bytes, float("nan"))', "ValueError", "timeout must not be negative: nan"),
        ]
        program = """
            norvanepym.allocate("pending", 8)
            norvanepym.allocate("small", 8).complete()
            for call, kind, words in CASES:
                try:
                    eval(call)
                    print(call, "did not fail")
                except Exception as e:
                    ok = type(e).__name__ == kind and words in str(e)
                    print(call, "ok" if ok else "gave %s: %s" % (type(e).__name__, e))
        """.replace("CASES", repr(cases))
        lines = self.run_child(program).splitlines()
        self.assertEqual(len(lines), len(cases))
        for line in lines:
            self.assertTrue(line.endswith(" ok"), line)

    def test_a_library_that_is_not_there_is_named_in_the_error(self):
        env = dict(self.env, NORVANEPYM_LIBRARY="/nonexistent/libnorvanepym.so.0")
        result = subprocess.run(
            [sys.executable, "-c", "import norvanepym; norvanepym.query('x')"],
            env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("/nonexistent/libnorvanepym.so.0", result.stderr)


class ReservationTest(ProcessTest):
    def test_a_reservation_is_one_process_s_until_its_block_ends(self):
        holder = self.start_child("""
            with norvanepym.reserve("batch"):
                print("held", flush=True)
                sys.stdin.readline()
            print("given back", flush=True)
            sys.stdin.readline()
        """)
        self.assertEqual(read_line(holder), "held")
        other = """
            try:
                with norvanepym.reserve("batch"):
                    print("reserved")
            except norvanepym.BeingInitialized as e:
                print("refused", e.status.name)
        """
        self.assertEqual(self.run_child(other).strip(), "refused BEING_INITIALIZED")
        tell(holder)
        self.assertEqual(read_line(holder), "given back")
        self.assertEqual(self.run_child(other).strip(), "reserved")
        tell(holder)
        self.finish(holder)


class ScanTest(ProcessTest):
    def test_regions_yields_the_initialised_regions_under_a_prefix(self):
        pending = self.start_child("""
            norvanepym.allocate("a.pending", 8)
            for name, size in (("a.one", 10), ("a.two words", 20), ("a.new\\nline", 40),
                               ("b.one", 30)):
                region = norvanepym.allocate(name, size)
                region.buffer[0] = size
                region.complete()
            print("made", flush=True)
            sys.stdin.readline()
        """)
        self.assertEqual(read_line(pending), "made")
        out = self.run_child("""
            for region in norvanepym.regions("a."):
                with region:
                    print("%r|%d|%d" % (region.name, region.size, region.buffer[0]))
            print(len(list(norvanepym.regions("none."))))
        """)
        # Every name, also one holding a newline, which a report for people would break.
        self.assertEqual(out.splitlines(), ["'a.new\\nline'|40|40", "'a.one'|10|10",
                                            "'a.two words'|20|20", "0"])
        tell(pending)
        self.finish(pending)


class SettingsTest(ProcessTest):
    def test_settings_answer_the_previous_value_and_dump_writes_beside_the_caller(self):
        work = self.temporary_directory()
        out = self.run_child("""
            print(norvanepym.shared_resource_name() == os.environ["ORUINI"])
            print(norvanepym.memory_timeout(7), norvanepym.memory_timeout(0))
            print(norvanepym.server_timeout() == norvanepym.server_timeout(0))
            norvanepym.allocate("listed", 8).complete()
            os.chdir(sys.argv[1])
            norvanepym.dump("tables.txt")
        """, work)
        self.assertEqual(out.splitlines(), ["True", "0 7", "True"])
        with open(os.path.join(work, "tables.txt")) as report:
            self.assertIn("  listed\n", report.read())

    def temporary_directory(self) -> str:
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        return directory.name


class LibraryNameTest(unittest.TestCase):
    def test_the_library_is_looked_for_by_the_platform_s_name(self):
        from norvanepym import _native

        for platform, first in (("linux", "libnorvanepym.so.0"), ("win32", "norvanepym.dll")):
            with mock.patch.object(sys, "platform", platform):
                self.assertEqual(_native.library_names()[0], first)


if __name__ == "__main__":
    unittest.main()
