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
raise NorvanepymError (BeingInitialized, DoesNotExist) carrying the library's reason.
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
    "NorvanepymError",
    "Region",
    "RegionInfo",
    "Status",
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

#: Longest name the server takes, in bytes.
MAX_NAME_LENGTH = 259

Name = Union[str, bytes]


class Status(enum.IntEnum):
    """The state of a named region, as the server reports it."""

    DOES_NOT_EXIST = 0  #: allocate: created for this process, which must initialise it
    BEING_INITIALIZED = 1  #: its allocator has not called complete yet
    EXISTS = 2  #: exists and is initialised
    CALL_FAILED = 3  #: the exchange with the server failed


class NorvanepymError(Exception):
    """A call failed; ``reason`` says why, ``status`` is the region's state where one applies."""

    def __init__(self, message: str, reason: str = "", status: Optional[Status] = None):
        super().__init__(message)
        self.reason = reason
        self.status = status


class BeingInitialized(NorvanepymError):
    """The region (or reservation) exists, but another process has not completed it yet."""


class DoesNotExist(NorvanepymError):
    """No region of that name."""


class RegionInfo(NamedTuple):
    """What ``query`` tells of a region without attaching to it."""

    name: str
    status: Status
    size: int  #: 0 unless status is EXISTS
    clients: int  #: processes mapping the region's segment (1 while being initialised)


def _encode(name: Name) -> bytes:
    data = name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")
    # The C side would stop at the first NUL and reach another name.
    if b"\0" in data:
        raise ValueError("a name holds no NUL character: %r" % (name,))
    return data


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _reason() -> str:
    text = _native.library().pym_last_error_text()
    return _decode(text) if text else ""


def _error(what: str, status: Optional[Status] = None, kind: type = NorvanepymError):
    reason = _reason()
    return kind("%s: %s" % (what, reason or "failed"), reason, status)


_connected_pid: Optional[int] = None


def initialize() -> None:
    """Connects this process to the server, starting one when none runs.

    Every other function does this on its first use; call it to connect again after the
    server has ended.
    """
    global _connected_pid
    if _native.library().pym_initialize() != 0:
        _connected_pid = None
        raise _error("initialize")
    _connected_pid = os.getpid()


def _lib() -> ctypes.CDLL:
    lib = _native.library()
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
    if size < 0:
        raise ValueError("size must not be negative: %d" % size)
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


def _milliseconds(timeout: float) -> int:
    if timeout < 0:
        raise ValueError("timeout must not be negative: %r" % (timeout,))
    return min(int(timeout * 1000 + 0.999), 2**31 - 1)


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
        kind = {Status.DOES_NOT_EXIST: DoesNotExist, Status.BEING_INITIALIZED: BeingInitialized}
        raise _error("attach %r" % (name,), state, kind.get(state, NorvanepymError))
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
            )
        if region.size < size:
            region.release()
            raise NorvanepymError(
                "find_or_create %r: the region holds %d bytes, fewer than %d"
                % (name, region.size, size),
                "",
                Status.EXISTS,
            )
        break
    if region.is_new:
        try:
            init(region.buffer)
            region.complete()
        except BaseException:
            region.release_now()
            raise
    return region


# A name of the server's dump: two spaces after the fourth address, up to the line's end.
_DUMP_NAME = re.compile(rb"^ {7}\S+  \S+  \S+  \S+  (.*)$")


def _names(prefix: bytes) -> list:
    """The names the server holds that start with ``prefix``, from a dump of its tables."""
    directory = tempfile.mkdtemp(prefix="norvanepym-")
    try:
        path = os.path.join(directory, "dump.txt")
        if _lib().pym_dump(_encode(path)) != 0:
            raise _error("regions: dump")
        with open(path, "rb") as report:
            lines = report.read().split(b"\n")
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    names = []
    for line in lines:
        match = _DUMP_NAME.match(line)
        if match and match.group(1).startswith(prefix):
            names.append(match.group(1))
    return sorted(set(names))


def regions(prefix: Name = "") -> Iterator[Region]:
    """Every initialised region whose name starts with ``prefix``, attached to this process.

    Runs the server's prefix scan, which maps every matching region here, then yields one
    Region per name (regions being initialised are left out). Release them as with attach.
    """
    encoded = _encode(prefix)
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
        raise _error("remove %r" % (name,), Status.DOES_NOT_EXIST, DoesNotExist)


def remove_prefix(prefix: Name) -> int:
    """Removes every name that starts with ``prefix``; how many. Raises DoesNotExist when none
    was there."""
    count = ctypes.c_int(0)
    if _lib().pym_remove_prefix(_encode(prefix), ctypes.byref(count)) != 0:
        raise _error("remove_prefix %r" % (prefix,), Status.DOES_NOT_EXIST, DoesNotExist)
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
            "reserve %r: reserved by another process" % (name,), "", Status(status.value)
        )
    try:
        yield
    finally:
        if lib.pym_finish_allocations(encoded) != 0:
            raise _error("reserve %r: finish" % (name,))


def _setting(function, value: int, what: str) -> int:
    previous = function(value)
    if previous == -1 and _reason():
        raise _error(what)
    return previous


def memory_timeout(seconds: int) -> int:
    """Sets how long released regions keep their name; returns the previous value."""
    return _setting(_lib().pym_memory_timeout, seconds, "memory_timeout")


def server_timeout(milliseconds: int = 0) -> int:
    """Sets the server's time-out (0 changes nothing); returns the previous value."""
    return _setting(_lib().pym_server_timeout, milliseconds, "server_timeout")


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
    if _lib().pym_dump(_encode(os.path.abspath(path))) != 0:
        raise _error("dump %r" % (path,))


def shared_resource_name() -> str:
    """The base of every kernel object name: "ORUINI" or the variable of that name."""
    return _decode(_native.library().pym_shared_resource_name())
