"""Where the package looks for the library, as Windows' Python (3.8 and later) needs it: the
package's own directory, then the directories of PATH, each opened by its full path with the
directory added for the loader (a bare name would not be searched for on PATH). The loader is
faked there, so that part runs on any system; a package laid out as pip lays it out, with the
library beside its files, is then tried with real processes."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from norvanepym import _native

from _processes import ProcessTest


class WindowsSearchTest(unittest.TestCase):
    def setUp(self) -> None:
        self.on_path = tempfile.mkdtemp(prefix="pym-path-")
        self.addCleanup(shutil.rmtree, self.on_path, True)
        self.elsewhere = tempfile.mkdtemp(prefix="pym-none-")
        self.addCleanup(shutil.rmtree, self.elsewhere, True)
        with open(os.path.join(self.on_path, "norvanepym.dll"), "wb"):
            pass
        self.here = os.path.dirname(os.path.abspath(_native.__file__))
        self.events = []
        environment = {"PATH": os.pathsep.join([self.elsewhere, "", self.on_path])}
        for patch in (
            mock.patch.object(sys, "platform", "win32"),
            mock.patch.dict(os.environ, environment, clear=True),
            mock.patch.object(_native, "_installed_directory", lambda: None),
            mock.patch.object(os, "add_dll_directory", self._add_dll_directory, create=True),
            mock.patch.object(_native.ctypes, "CDLL", self._cdll),
        ):
            patch.start()
            self.addCleanup(patch.stop)

    def _add_dll_directory(self, directory):
        self.events.append(("add_dll_directory", directory))

    def _cdll(self, path):
        self.events.append(("CDLL", path))
        if os.path.isabs(path) and os.path.isfile(path):
            return "loaded " + path
        raise OSError("%s: cannot load" % path)

    def test_the_package_directory_then_path_then_the_loader_s_own_search(self):
        self.assertEqual(_native._candidates(), [
            os.path.join(self.here, "norvanepym.dll"),
            os.path.join(self.on_path, "norvanepym.dll"),  # only the PATH entry that holds it
            "norvanepym.dll",
        ])

    def test_a_dll_on_path_is_opened_by_its_full_path_after_its_directory_is_added(self):
        dll = os.path.join(self.on_path, "norvanepym.dll")
        self.assertEqual(_native._load(), "loaded " + dll)
        self.assertEqual(self.events, [("add_dll_directory", self.on_path), ("CDLL", dll)])

    def test_a_dll_beside_the_package_comes_first(self):
        beside = os.path.join(self.here, "norvanepym.dll")
        with mock.patch.object(os.path, "exists", lambda p: p == beside or os.path.isfile(p)), \
                mock.patch.object(os.path, "isfile", lambda p, f=os.path.isfile: p == beside or f(p)):
            self.assertEqual(_native._load(), "loaded " + beside)
        self.assertEqual(self.events, [("add_dll_directory", self.here), ("CDLL", beside)])

    def test_a_failure_names_every_place_once_and_says_what_to_set(self):
        os.remove(os.path.join(self.on_path, "norvanepym.dll"))
        with self.assertRaises(_native.LibraryNotFound) as caught:
            _native._load()
        text = str(caught.exception)
        beside = os.path.join(self.here, "norvanepym.dll")
        self.assertIn(beside + " (not there)", text)
        self.assertEqual(text.count(beside), 1)
        self.assertIn("norvanepym.dll (cannot load)", text)  # the loader's words, not the name twice
        self.assertIn("Set NORVANEPYM_LIBRARY to the library file or to its directory", text)
        self.assertIn("or put its directory on PATH", text)

    def test_the_variable_names_the_file_or_its_directory_and_nothing_else_is_tried(self):
        for value, expected in ((self.on_path, os.path.join(self.on_path, "norvanepym.dll")),
                                (os.path.join(self.elsewhere, "my.dll"),
                                 os.path.join(self.elsewhere, "my.dll"))):
            with self.subTest(value=value), \
                    mock.patch.dict(os.environ, {_native.LIBRARY_VARIABLE: value}):
                self.assertEqual(_native._candidates(), [expected])


class PackageDirectoryTest(ProcessTest):
    @unittest.skipIf(sys.platform == "win32", "the build's library and server as Linux names them")
    def test_a_package_laid_out_as_pip_does_finds_the_library_beside_its_files(self):
        # The package's files without the build's record of the library's place, as a wheel
        # holds them, with the library and the server host copied beside them.
        root = tempfile.mkdtemp(prefix="pym-pip-")
        self.addCleanup(shutil.rmtree, root, True)
        package = os.path.join(root, "norvanepym")
        os.mkdir(package)
        here = os.path.dirname(os.path.abspath(_native.__file__))
        for name in os.listdir(here):
            if name.endswith(".py") and name != "_location.py":
                shutil.copy(os.path.join(here, name), package)
        built = _native._installed_directory()
        for name in (_native.library_names()[0], "norvanepym.exe"):
            shutil.copy(os.path.join(built, name), package)
        self.env["PYTHONPATH"] = root
        for variable in (_native.LIBRARY_VARIABLE, "LD_LIBRARY_PATH"):
            self.env.pop(variable, None)
        out = self.run_child("""
            with norvanepym.allocate("beside", 8) as region:
                region.complete()
            print(os.path.dirname(norvanepym._native.library()._name) ==
                  os.path.dirname(norvanepym.__file__), norvanepym.query("beside").status.name)
        """)
        self.assertEqual(out.strip(), "True EXISTS")


if __name__ == "__main__":
    unittest.main()
