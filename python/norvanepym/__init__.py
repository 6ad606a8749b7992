"""Named regions of shared memory that processes of one machine find by name.

A server process (started on demand beside the library) keeps every region; this package talks
to it through libnorvanepym's C interface. The first process to allocate a name is told so
(``Region.is_new``): it fills the region and calls ``complete()``; until then every other
process hears that the region is being initialised. Released regions keep their name and bytes
for the memory time-out, so the next user may find them filled.

    import norvanepym

    def fill(buffer):
        buffer[:5] = b"hello"

    with norvanepym.find_or_create("greeting", 64, fill) as region:
        print(bytes(region.buffer[:5]))

Every call connects this process to the server first, if it is not connected yet. Failures
raise a NorvanepymError of the kind the library's code names (``NoRoom``, ``ServerUnavailable``,
``BeingInitialized``, ``DoesNotExist``, ``NameTooLong``, ...), carrying the code (``code``, an
ErrorCode) and the library's reason; arguments of the wrong type raise TypeError, and values
out of range ValueError, naming the argument.
"""

from __future__ import annotations

import ctypes
import enum
import os
import re
import shutil
import tempfile
import time
from contextlib import contextmanager
from typing import Callable, Iterator, NamedTuple, Optional, Union

from . import _native

__all__ = [
    "BeingInitialized",
    "DoesNotExist",
    "ErrorCode",
    "InvalidArgument",
    "LibraryNotFound",
    "MAX_NAME_LENGTH",
    "MAX_SIZE",
    "MemoryCeiling",
    "NameTooLong",
    "NoRoom",
    "NorvanepymError",
    "NotReserved",
    "Region",
    "RegionInfo",
    "RegionTooSmall",
    "ServerEnded",
    "ServerUnavailable",
    "SlotsExhausted",
    "Status",
    "TimedOut",
    "WrongWidth",
    "allocate",
    "attach",
    "dump",
    "find_or_create",
    "initialize",
    "memory_timeout",
    "query",
    "regions",
    "remove",
    "remove_prefix",
    "reserve",
    "server_timeout",
    "shared_resource_name",
    "shutdown",
    "wait_for_termination",
]

#: Longest name the server takes, in bytes (the empty name is a name too): the request's name
#: field (pymNameFieldSize in pym_server.h) less its terminator; the build checks that the two
#: agree.
MAX_NAME_LENGTH = 259
#: Largest region, in bytes: sizes are 32-bit.
MAX_SIZE = 0xFFFFFFFF

Name = Union[str, bytes]


class Status(enum.IntEnum):
    """The state of a named region, as the server reports it."""

    DOES_NOT_EXIST = 0  #: allocate: created for this process, which must initialise it
    BEING_INITIALIZED = 1  #: its allocator has not called complete yet
    EXISTS = 2  #: exists and is initialised
    CALL_FAILED = 3  #: the exchange with the server failed


class ErrorCode(enum.IntEnum):
    """Why a call failed: the library's stable codes (``pym_last_error()``, ``Pym::lastError()``)."""

    NONE = 0
    NOT_CONNECTED = 1
    NO_SERVER = 2
    SERVER_ENDED = 3
    TIMED_OUT = 4
    EXCHANGE_FAILED = 5
    SLOTS_EXHAUSTED = 6
    WRONG_WIDTH = 7
    NAME_TOO_LONG = 8
    BAD_ARGUMENT = 9
    BAD_ADDRESS = 10
    NO_ROOM = 11
    MEMORY_CEILING = 12
    BEING_INITIALIZED = 13
    DOES_NOT_EXIST = 14
    TOO_SMALL = 15
    NOT_RESERVED = 16
    FILE_FAILED = 17
    MAP_FAILED = 18
    SYSTEM_FAILED = 19


class NorvanepymError(Exception):
    """A call failed. ``code`` is the library's ErrorCode (None where the package itself
    refused), ``reason`` says why in words, ``status`` is the region's state where one applies.
    """

    def __init__(self, message: str, reason: str = "", status: Optional[Status] = None,
                 code: Optional[ErrorCode] = None):
        super().__init__(message)
        self.reason = reason
        self.status = status
        self.code = code


class ServerUnavailable(NorvanepymError):
    """No server could be reached: none could be started, it ended, it took no request in
    time, all its request slots are taken, or it is of the other width."""


class ServerEnded(ServerUnavailable):
    """The server ended; the next call connects again (and starts an empty server)."""


class TimedOut(ServerUnavailable, TimeoutError):
    """The server took no request within the request time-out."""


class SlotsExhausted(ServerUnavailable):
    """Every request slot of the server is owned by a running client."""


class WrongWidth(ServerUnavailable):
    """The server of this shared resource name is a process of the other width (32/64-bit)."""


class NoRoom(NorvanepymError):
    """The server found no room for the region."""


class MemoryCeiling(NoRoom):
    """No room: a new segment would pass the server's memory ceiling."""


class BeingInitialized(NorvanepymError):
    """The region (or reservation) exists, but another process has not completed it yet."""


class DoesNotExist(NorvanepymError, LookupError):
    """No region of that name."""


class RegionTooSmall(NorvanepymError):
    """The region exists with fewer bytes than were asked for."""


class NotReserved(NorvanepymError):
    """The name is not reserved by this process."""


class InvalidArgument(NorvanepymError, ValueError):
    """The library refused an argument (an address in no region, a size too large, ...)."""


class NameTooLong(InvalidArgument):
    """The name is longer than MAX_NAME_LENGTH bytes."""


class LibraryNotFound(NorvanepymError, OSError):
    """The library could not be loaded; the message says where it was looked for and what to
    set."""


_KIND_OF_CODE = {
    ErrorCode.NOT_CONNECTED: ServerUnavailable,
    ErrorCode.NO_SERVER: ServerUnavailable,
    ErrorCode.SERVER_ENDED: ServerEnded,
    ErrorCode.TIMED_OUT: TimedOut,
    ErrorCode.EXCHANGE_FAILED: ServerUnavailable,
    ErrorCode.SLOTS_EXHAUSTED: SlotsExhausted,
    ErrorCode.WRONG_WIDTH: WrongWidth,
    ErrorCode.NAME_TOO_LONG: NameTooLong,
    ErrorCode.BAD_ARGUMENT: InvalidArgument,
    ErrorCode.BAD_ADDRESS: InvalidArgument,
    ErrorCode.NO_ROOM: NoRoom,
    ErrorCode.MEMORY_CEILING: MemoryCeiling,
    ErrorCode.BEING_INITIALIZED: BeingInitialized,
    ErrorCode.DOES_NOT_EXIST: DoesNotExist,
    ErrorCode.TOO_SMALL: RegionTooSmall,
    ErrorCode.NOT_RESERVED: NotReserved,
}


class RegionInfo(NamedTuple):
    """What ``query`` tells of a region without attaching to it."""

    name: str
    status: Status
    size: int  #: 0 unless status is EXISTS
    clients: int  #: processes mapping the region's segment (1 while being initialised)


def _encode(name: Name, argument: str = "name") -> bytes:
    if isinstance(name, str):
        data = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, (bytes, bytearray)):
        data = bytes(name)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (argument, type(name).__name__))
    # The C side would stop at the first NUL and reach another name.
    if b"\0" in data:
        raise ValueError("%s holds a NUL character, which no name holds: %r" % (argument, name))
    return data


def _whole_number(value, argument: str, low: int, high: int) -> int:
    # bool is an int to Python, but True bytes are a mistake.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (argument, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d: %d" % (argument, low, high, value))
    return value


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _library() -> ctypes.CDLL:
    try:
        return _native.library()
    except _native.LibraryNotFound as error:
        raise LibraryNotFound(str(error), str(error)) from None


def _reason() -> str:
    text = _library().pym_last_error_text()
    return _decode(text) if text else ""


def _code() -> ErrorCode:
    value = _library().pym_last_error()
    try:
        return ErrorCode(value)
    except ValueError:  # a newer library's code: still an error
        return ErrorCode.SYSTEM_FAILED


def _error(what: str, status: Optional[Status] = None, kind: Optional[type] = None):
    """The exception for the call that just failed, of the kind its code names (or `kind`)."""
    reason = _reason()
    code = _code()
    if kind is None:
        kind = _KIND_OF_CODE.get(code, NorvanepymError)
    return kind("%s: %s" % (what, reason or "failed"), reason, status, code)


def _error_by_code(what: str):
    """The exception for a call that answers no status: its kind and state from the code."""
    error = _error(what)
    if error.code == ErrorCode.DOES_NOT_EXIST:
        error.status = Status.DOES_NOT_EXIST
    return error


_connected_pid: Optional[int] = None


def initialize() -> None:
    """Connects this process to the server, starting one when none runs.

    Every other function does this on its first use; call it to connect again after the
    server has ended.
    """
    global _connected_pid
    if _library().pym_initialize() != 0:
        _connected_pid = None
        raise _error("initialize")
    _connected_pid = os.getpid()


def _lib() -> ctypes.CDLL:
    lib = _library()
    if _connected_pid != os.getpid():  # first use, or a forked child of a connected process
        initialize()
    return lib


class Region:
    """A region of shared memory mapped into this process.

    A context manager: leaving the ``with`` block releases the region (it keeps its name and
    bytes for the memory time-out). When the block ends by an exception before this process
    completed a region it had to initialise, the region is released for good, so that the
    next process starts over.
    """

    def __init__(self, name: str, address: int, size: int, status: Status):
        self.name = name
        #: The state the server reported when this process got the region.
        self.status = status
        #: Size in bytes.
        self.size = size
        #: True when this process created the region and must initialise it, then complete().
        self.is_new = status == Status.DOES_NOT_EXIST
        self._address: Optional[int] = address
        self._view: Optional[memoryview] = None
        self._is_completed = not self.is_new

    @property
    def address(self) -> int:
        """The region's address in this process."""
        if self._address is None:
            raise NorvanepymError("region %r was released" % self.name)
        return self._address

    @property
    def buffer(self) -> memoryview:
        """The region's bytes, writable and without a copy (``numpy.frombuffer`` takes it).

        Valid until the region is released; do not keep views of it beyond that.
        """
        if self._view is None:
            array = (ctypes.c_ubyte * self.size).from_address(self.address)
            self._view = memoryview(array).cast("B")
        return self._view

    def complete(self) -> None:
        """Tells every other process that this one has initialised the region."""
        if _lib().pym_complete(self.address) != 0:
            raise _error("complete %r" % self.name)
        self._is_completed = True

    def release(self) -> None:
        """Gives the region back; it keeps its name and bytes for the memory time-out."""
        self._give_back(now=False)

    def release_now(self) -> None:
        """Gives the region back for good once no other process holds it."""
        self._give_back(now=True)

    def _give_back(self, now: bool) -> None:
        if self._address is None:
            return
        lib = _lib()
        function = lib.pym_release_now if now else lib.pym_release
        if function(self._address) != 0:
            raise _error("release %r" % self.name)
        self._address = None
        if self._view is not None:
            try:
                self._view.release()
            except BufferError:  # views of it still exist (numpy arrays, slices)
                pass
            self._view = None

    def __enter__(self) -> "Region":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        self._give_back(now=kind is not None and not self._is_completed)

    def __repr__(self) -> str:
        state = "released" if self._address is None else "at 0x%x" % self._address
        return "<Region %r, %d bytes, %s, %s>" % (self.name, self.size, self.status.name, state)


def _try_allocate(name: Name, size: int) -> Optional[Region]:
    """The region, or None while another process initialises it."""
    _whole_number(size, "size", 0, MAX_SIZE)
    encoded = _encode(name)
    lib = _lib()
    status = ctypes.c_int(Status.CALL_FAILED)
    address = lib.pym_allocate(encoded, size, ctypes.byref(status))
    if status.value == Status.CALL_FAILED and not address:
        initialize()  # the server may have ended since the last call: once more, connected anew
        address = lib.pym_allocate(encoded, size, ctypes.byref(status))
    state = Status(status.value)
    if state == Status.BEING_INITIALIZED:
        return None
    if not address:
        raise _error("allocate %r" % (name,), state)
    # An existing region smaller than size is refused by the server; a larger one gives this
    # process the bytes it asked for.
    region = Region(_decode(encoded), address, size, state)
    return region


def allocate(name: Name, size: int) -> Region:
    """The region ``name``, created with ``size`` bytes when it does not exist yet.

    ``is_new`` tells whether this process must initialise it and call ``complete()``.
    Raises BeingInitialized while another process initialises it.
    """
    region = _try_allocate(name, size)
    if region is None:
        raise _error("allocate %r" % (name,), Status.BEING_INITIALIZED, BeingInitialized)
    return region


#: pym_wait_for's flag: also wait while no region has the name.
_WAIT_WHILE_MISSING = 1


def _seconds(timeout, argument: str = "timeout") -> float:
    """A number of seconds as an argument: a TypeError or ValueError naming it otherwise."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (argument, type(timeout).__name__))
    if timeout != timeout or timeout < 0:  # NaN compares false with everything
        raise ValueError("%s must not be negative: %r" % (argument, timeout))
    return timeout


def _milliseconds(timeout: float) -> int:
    return min(int(_seconds(timeout) * 1000 + 0.999), 2**31 - 1)


def attach(name: Name, timeout: Optional[float] = None, wait_missing: bool = False) -> Region:
    """An initialised region by name. Raises DoesNotExist or BeingInitialized.

    With ``timeout`` (seconds; ``math.inf`` for no limit) it waits while the region is being
    initialised, and with ``wait_missing`` also while no region has the name, without asking
    the server again: the server answers once the region is complete. DoesNotExist then means
    that the region was removed or given up by its allocator (the next allocate initialises it
    anew); BeingInitialized that the time ran out.
    """
    encoded = _encode(name)
    lib = _lib()
    size = ctypes.c_size_t(0)
    status = ctypes.c_int(Status.CALL_FAILED)
    if timeout is None:
        address = lib.pym_attach(encoded, ctypes.byref(size), ctypes.byref(status))
    else:
        milliseconds = -1 if timeout == float("inf") else _milliseconds(timeout)
        flags = _WAIT_WHILE_MISSING if wait_missing else 0
        address = lib.pym_wait_for(
            encoded, milliseconds, ctypes.byref(status), ctypes.byref(size), flags
        )
    state = Status(status.value)
    if not address:
        raise _error("attach %r" % (name,), state)
    return Region(_decode(encoded), address, size.value, state)


def query(name: Name) -> RegionInfo:
    """Looks a region up without attaching to it."""
    encoded = _encode(name)
    lib = _lib()
    size = ctypes.c_size_t(0)
    count = ctypes.c_int(0)
    status = ctypes.c_int(Status.CALL_FAILED)
    lib.pym_query(encoded, ctypes.byref(size), ctypes.byref(count), ctypes.byref(status))
    state = Status(status.value)
    if state == Status.CALL_FAILED:
        raise _error("query %r" % (name,), state)
    return RegionInfo(_decode(encoded), state, size.value, count.value)


def find_or_create(
    name: Name, size: int, init: Callable[[memoryview], None], timeout: float = 10.0
) -> Region:
    """The region ``name``, initialised exactly once across all processes.

    The one process that creates it runs ``init(buffer)`` and completes it; if ``init`` raises,
    the region is released for good and the exception passes on. Every other process waits,
    at most ``timeout`` seconds, until the region is complete; then BeingInitialized.
    """
    _seconds(timeout)
    if not callable(init):
        raise TypeError("init must be callable, not %s" % type(init).__name__)
    deadline = time.monotonic() + timeout
    pause = 0.001
    while True:
        region = _try_allocate(name, size)
        if region is not None:
            break
        # Another process initialises it: the server answers this wait when it completes.
        left = deadline - time.monotonic()
        try:
            if left > 0:
                region = attach(name, timeout=left)
        except DoesNotExist:
            continue  # given up or removed: this process may initialise it now
        except BeingInitialized:
            # Answered before its time: another thread of this process initialises it, and a
            # wait would hold back that thread's complete. Ask again after a pause.
            left = deadline - time.monotonic()
            if left > 0:
                time.sleep(min(pause, left))
                pause = min(pause * 2, 0.05)
                continue
        if region is None:
            raise BeingInitialized(
                "find_or_create %r: still being initialised after %g s" % (name, timeout),
                _reason(),
                Status.BEING_INITIALIZED,
                ErrorCode.BEING_INITIALIZED,
            )
        if region.size < size:
            region.release()
            reason = "the region holds %d bytes, fewer than %d" % (region.size, size)
            raise RegionTooSmall("find_or_create %r: %s" % (name, reason), reason, Status.EXISTS,
                                 ErrorCode.TOO_SMALL)
        break
    if region.is_new:
        try:
            init(region.buffer)
            region.complete()
        except BaseException:
            region.release_now()
            raise
    return region


_ESCAPE = re.compile(rb"%([0-9A-F]{2})")


def _unescape(field: bytes) -> bytes:
    return _ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), field)


def _names(prefix: bytes) -> list:
    """The names of the initialised regions the server holds that start with ``prefix``, from
    the listing it writes for tools (one record per line, every name escaped, so that every
    name is seen whatever bytes it holds)."""
    directory = tempfile.mkdtemp(prefix="norvanepym-")
    try:
        path = os.path.join(directory, "listing")
        if _lib().pym_listing(_encode(path, "path")) != 0:
            raise _error("regions: listing")
        with open(path, "rb") as listing:
            lines = listing.read().split(b"\n")
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if not lines or not lines[0].startswith(b"norvanepym listing "):
        raise NorvanepymError("regions: the server's listing has no heading", "", None,
                              ErrorCode.FILE_FAILED)
    names = []
    for line in lines:
        fields = line.split(b" ")
        # region SEGMENT HEADER SIZE REQUESTED-SIZE TIME-RELEASED REFERENCE-PIDS NAME
        if fields[0] != b"region" or len(fields) != 8:
            continue
        name = b"" if fields[7] == b"" else _unescape(fields[7])
        if fields[5] != b"-1" and name.startswith(prefix):  # -1: being initialised
            names.append(name)
    return sorted(set(names))


def regions(prefix: Name = "") -> Iterator[Region]:
    """Every initialised region whose name starts with ``prefix``, attached to this process.

    Runs the server's prefix scan, which maps every matching region here, then yields one
    Region per name (regions being initialised are left out). Release them as with attach.
    """
    encoded = _encode(prefix, "prefix")
    lib = _lib()
    status = ctypes.c_int(Status.DOES_NOT_EXIST)
    # -1 when the scan stopped at a region being initialised: those after it are attached below.
    lib.pym_access(encoded, ctypes.byref(status))
    for name in _names(encoded):
        try:
            yield attach(name)
        except (BeingInitialized, DoesNotExist):
            continue  # not complete yet, or released since the dump


def remove(name: Name) -> None:
    """Removes the name at once: the next allocate of it makes a new region, while processes
    that hold the old one keep it until they release it or end (its space is then free at once).
    Raises DoesNotExist when no region has the name."""
    if _lib().pym_remove(_encode(name)) != 0:
        raise _error_by_code("remove %r" % (name,))


def remove_prefix(prefix: Name) -> int:
    """Removes every name that starts with ``prefix``; how many. Raises DoesNotExist when none
    was there."""
    count = ctypes.c_int(0)
    if _lib().pym_remove_prefix(_encode(prefix), ctypes.byref(count)) != 0:
        raise _error_by_code("remove_prefix %r" % (prefix,))
    return count.value


@contextmanager
def reserve(name: Name) -> Iterator[None]:
    """Holds the reservation of ``name`` while the block runs (startAllocations, then
    finishAllocations). Raises BeingInitialized when another process holds it."""
    encoded = _encode(name)
    lib = _lib()
    status = ctypes.c_int(Status.CALL_FAILED)
    if lib.pym_start_allocations(encoded, ctypes.byref(status)) != 0:
        raise _error("reserve %r" % (name,))
    if status.value != Status.DOES_NOT_EXIST:
        raise BeingInitialized(
            "reserve %r: reserved by another process" % (name,), "reserved by another process",
            Status(status.value), ErrorCode.BEING_INITIALIZED
        )
    try:
        yield
    finally:
        if lib.pym_finish_allocations(encoded) != 0:
            raise _error("reserve %r: finish" % (name,))


def _setting(function, value: int, what: str, argument: str) -> int:
    _whole_number(value, argument, -(2**31), 2**31 - 1)
    previous = function(value)
    if previous == -1 and _reason():
        raise _error(what)
    return previous


def memory_timeout(seconds: int) -> int:
    """Sets how long released regions keep their name; returns the previous value."""
    return _setting(_lib().pym_memory_timeout, seconds, "memory_timeout", "seconds")


def server_timeout(milliseconds: int = 0) -> int:
    """Sets the server's time-out (0 changes nothing); returns the previous value."""
    return _setting(_lib().pym_server_timeout, milliseconds, "server_timeout", "milliseconds")


def shutdown() -> None:
    """Asks the server to end."""
    if _lib().pym_shutdown() != 0:
        raise _error("shutdown")


def wait_for_termination() -> None:
    """Waits until the server process has ended."""
    if _lib().pym_wait_for_termination() != 0:
        raise _error("wait_for_termination")


def dump(path: str) -> None:
    """Has the server append a report of its tables to the file ``path``.

    A relative path is taken from this process's current directory (the server's differs).
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("path must be str, bytes or os.PathLike, not %s" % type(path).__name__)
    if _lib().pym_dump(_encode(os.path.abspath(os.fsdecode(path)), "path")) != 0:
        raise _error("dump %r" % (path,))


def shared_resource_name() -> str:
    """The base of every kernel object name: "ORUINI" or the variable of that name."""
    return _decode(_library().pym_shared_resource_name())
