"""Finding libnorvanepym and declaring its C functions (norvanepym/pym_c.h) for ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import List, Optional

#: Environment variable naming the library file to load, ahead of every other place.
LIBRARY_VARIABLE = "NORVANEPYM_LIBRARY"


def library_names() -> List[str]:
    """The file names the platform gives the library, most specific first."""
    if sys.platform == "win32":
        return ["norvanepym.dll"]
    if sys.platform == "darwin":
        return ["libnorvanepym.0.dylib", "libnorvanepym.dylib"]
    return ["libnorvanepym.so.0", "libnorvanepym.so"]


def _installed_directory() -> Optional[str]:
    """The library directory recorded when the package was laid out by CMake, if it was."""
    try:
        from . import _location  # written by the build and by `cmake --install`
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _location.LIBRARY_DIRECTORY))


class LibraryNotFound(OSError):
    """The library could not be loaded; the message says where it was looked for.

    The package turns it into its own ``norvanepym.LibraryNotFound``, which is also a
    ``NorvanepymError``.
    """


def _search_path_directories() -> List[str]:
    """The directories of PATH that hold the library (Windows: Python 3.8 and later no longer
    search PATH for a DLL's dependencies, and ctypes no longer searches it for a bare name)."""
    found = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if directory and any(os.path.isfile(os.path.join(directory, name))
                             for name in library_names()):
            found.append(directory)
    return found


def _candidates() -> List[str]:
    """Where the library is looked for, in order: absolute paths, then bare names that the
    platform loader searches for itself."""
    candidates = []
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        # A file, or a directory holding it.
        if os.path.isdir(explicit):
            return [os.path.join(explicit, name) for name in library_names()]
        return [explicit]
    directory = _installed_directory()
    if directory:
        candidates += [os.path.join(directory, name) for name in library_names()]
    # A copy beside the package's own files (pip install ./python with the DLL put there).
    here = os.path.dirname(os.path.abspath(__file__))
    candidates += [os.path.join(here, name) for name in library_names()]
    if sys.platform == "win32":
        for directory in _search_path_directories():
            candidates += [os.path.join(directory, name) for name in library_names()]
    # Then the platform loader's own search (LD_LIBRARY_PATH, the system's directories, ...).
    candidates += library_names()
    return candidates


def _open(candidate: str) -> ctypes.CDLL:
    if sys.platform == "win32" and os.path.isabs(candidate):
        # The library's own dependencies and the server host lie beside it: let the loader
        # look there (Python 3.8 and later look in no other directory on their own).
        os.add_dll_directory(os.path.dirname(candidate))
    return ctypes.CDLL(candidate)


def _load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            tried.append(candidate + " (not there)")
            continue
        try:
            return _open(candidate)
        except OSError as error:
            # The loader's text repeats the file's name; its reason is what is new.
            reason = str(error).replace(candidate + ": ", "").replace(candidate, "").strip(" :")
            tried.append("%s (%s)" % (candidate, reason or "not loadable"))
    raise LibraryNotFound(
        "the norvanepym library could not be loaded; looked for: %s. Set %s to the library "
        "file or to its directory%s"
        % ("; ".join(tried), LIBRARY_VARIABLE,
           ", or put its directory on PATH" if sys.platform == "win32"
           else ", or its directory into LD_LIBRARY_PATH")
    )


_c_int_p = ctypes.POINTER(ctypes.c_int)
_size_p = ctypes.POINTER(ctypes.c_size_t)

# name: (result type, argument types)
_PROTOTYPES = {
    "pym_initialize": (ctypes.c_int, []),
    "pym_allocate": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_size_t, _c_int_p]),
    "pym_attach": (ctypes.c_void_p, [ctypes.c_char_p, _size_p, _c_int_p]),
    "pym_query": (ctypes.c_void_p, [ctypes.c_char_p, _size_p, _c_int_p, _c_int_p]),
    "pym_access": (ctypes.c_int, [ctypes.c_char_p, _c_int_p]),
    "pym_complete": (ctypes.c_int, [ctypes.c_void_p]),
    "pym_release": (ctypes.c_int, [ctypes.c_void_p]),
    "pym_release_prefix": (ctypes.c_int, [ctypes.c_char_p]),
    "pym_release_now": (ctypes.c_int, [ctypes.c_void_p]),
    "pym_release_now_prefix": (ctypes.c_int, [ctypes.c_char_p]),
    "pym_start_allocations": (ctypes.c_int, [ctypes.c_char_p, _c_int_p]),
    "pym_finish_allocations": (ctypes.c_int, [ctypes.c_char_p]),
    "pym_remove": (ctypes.c_int, [ctypes.c_char_p]),
    "pym_remove_prefix": (ctypes.c_int, [ctypes.c_char_p, _c_int_p]),
    "pym_wait_for": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_int, _c_int_p, _size_p, ctypes.c_int]),
    "pym_memory_timeout": (ctypes.c_int, [ctypes.c_int]),
    "pym_server_timeout": (ctypes.c_int, [ctypes.c_int]),
    "pym_shutdown": (ctypes.c_int, []),
    "pym_wait_for_termination": (ctypes.c_int, []),
    "pym_dump": (ctypes.c_int, [ctypes.c_char_p]),
    "pym_shared_resource_name": (ctypes.c_char_p, []),
    "pym_last_error_text": (ctypes.c_char_p, []),
    "pym_last_error": (ctypes.c_int, []),
    "pym_error_name": (ctypes.c_char_p, [ctypes.c_int]),
    "pym_listing": (ctypes.c_int, [ctypes.c_char_p]),
}

_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its functions declared; loaded on first use."""
    global _library
    if _library is None:
        lib = _load()
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        _library = lib
    return _library
