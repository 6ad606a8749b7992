// platform.h - the kernel services the logic needs, in the logic's own words.
//
// This is the one seam between the system and the operating system: everything above it calls
// these functions and nothing else of the OS. It includes no OS header. Each OS folder
// (linux/, windows/) implements exactly these functions, one file per kernel object.
//
// Shape: handles are 32-bit values valid in one process (0 is no handle); a failed call
// returns 0, false or nullptr and leaves its error code for lastError(); waits answer
// signalled / timedOut / abandoned / failed. Objects are reachable by the creating account only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pym::platform {

using Handle = std::uint32_t;
inline constexpr Handle noHandle = 0;

/// Time-out value meaning "wait without limit".
inline constexpr int infiniteMs = -1;

/// The error code of the last failed platform call in this thread (errno on Linux,
/// GetLastError() on Windows). Reports print it as "Error = %d".
int lastError();
void setLastError(int code);
/// The platform's code for an argument no call accepts (EINVAL, ERROR_INVALID_PARAMETER).
int invalidArgumentCode();
/// The platform's code for a wait that ran out (ETIMEDOUT, ERROR_TIMEOUT): what a creation or
/// open of a named object leaves when another process kept the name busy past its bound.
int timedOutCode();

/// Outcome of a wait. `abandoned`: the mutex's owner died holding it; the caller now owns it
/// (the mutex has been made consistent again, with a count of 1).
enum class WaitResult { signalled, timedOut, abandoned, failed };

/// The error code a semaphore wrapper leaves for lastError() when its wait answered -1 because
/// the mutex was abandoned (the caller then owns it), as against a wait that failed outright.
inline constexpr int abandonedWaitCode = 0x80;

/// What the creator of an object asks for it. The default is: the creating account only.
struct SecurityAttributes {
    bool isValid = false;          ///< set by buildOwnerOnlyAttributes
    std::uint32_t fileMode = 0600; ///< permission bits of the object's backing file
};

/// Fills `attributes` so that only the calling account reaches the objects created with them.
/// false on failure (lastError() tells why).
bool buildOwnerOnlyAttributes(SecurityAttributes* attributes);

// ---- Named objects ----
//
// Events, mutexes and segments share one namespace per account: a name held by an object of
// another kind is refused. Names compare byte for byte and may have any length. A named object
// exists while any process holds a handle to it (or, for a segment, a view of it); once the
// last holder has closed it or ended, the name is free and the next creation is fresh. A
// creation that finds the object leaves lastError() at the platform's "already exists" code
// (EEXIST on Linux, ERROR_ALREADY_EXISTS on Windows), a fresh one at 0. A name that begins with
// "Global\" or "Local\" reaches the machine's or the login session's namespace on Windows
// (unprefixed names are the session's there); elsewhere those are ordinary bytes of the name. A forked child holds what it inherited on its own.

/// Whether this account has a place for its named objects in which no other account can take a
/// name first. false when it has none at all: every named creation and open then fails, with
/// the error code lastError() now holds. `*pnotice`, when given, receives a text for a report
/// once per process and per outcome: that the usual place was taken by another account and
/// which serves instead, or why there is none; nullptr when there is nothing new to tell. The
/// text stays valid until the next call.
bool checkNamedObjectPlace(const char** pnotice);

// ---- Events: manual reset ----

/// Creates an event, or opens the existing event of that name (which keeps its state; then
/// `*alreadyExisted` is true). `name` null: an event without a name. 0 on failure.
Handle createEvent(const SecurityAttributes* attributes, bool initiallySignalled, const char* name,
                   bool* alreadyExisted = nullptr);
/// Opens an existing named event; 0 when there is none or on failure.
Handle openEvent(const char* name);
bool setEvent(Handle event);
bool resetEvent(Handle event);
/// As waitFor for an event, but goes to sleep at once: for a waiter that has just watched for
/// itself what the event stands for, and would only lose time watching the event as well.
WaitResult waitForEventAsleep(Handle event, int timeoutMs);

// ---- Mutexes: owned by a thread, re-entrant for the owner, abandoned when the owner dies ----

/// Creates a mutex, owned by the calling thread when `initialOwner`; or opens the existing mutex
/// of that name, not owned, with `*alreadyExisted` true. `name` null: no name. 0 on failure.
Handle createMutex(const SecurityAttributes* attributes, bool initialOwner, const char* name,
                   bool* alreadyExisted = nullptr);
/// Gives up one level of ownership. false when the caller does not own it.
bool releaseMutex(Handle mutex);

/// Waits for an event to be signalled, a mutex to be owned by the calling thread, or a process
/// to end. `timeoutMs` -1 means no limit; a signal neither ends a wait early nor lengthens it.
/// A mutex whose owning thread ended while it owned it answers `abandoned` once, to the next
/// waiter (also one already blocked), which then owns it with a count of 1. Closing a handle
/// does not give up ownership.
WaitResult waitFor(Handle handle, int timeoutMs);

// ---- Waiting on a word of shared memory ----
//
// For protocols that keep their state in a 32-bit word of a segment mapped by several
// processes: one side sleeps until the word changes, the other changes it and wakes the
// sleepers. Nothing is counted: a wake given while nobody sleeps is lost, so the sleeper must
// announce itself in the word (or the waker wake every time) and re-read the word after waking.

/// Sleeps while the word at `word` holds `expected`, at most `timeoutMs` ms (-1: no limit).
/// `signalled` when woken, when the word did not hold `expected` on entry, or spuriously (the
/// caller re-reads the word); `timedOut`; `failed` for a word that cannot be waited on. Works
/// across processes for a word in a segment's view, whatever address each process maps it at.
WaitResult waitOnWord(std::uint32_t* word, std::uint32_t expected, int timeoutMs);
/// Wakes every thread, of any process, that sleeps in waitOnWord on the same word.
void wakeWord(std::uint32_t* word);
/// Whether more than one CPU may run this process: only then can a spin on a word see another
/// process change it before this one's time slice ends.
bool mayRunOnSeveralCpus();
/// The number of the CPU that runs the calling thread at this moment (it may move at any time),
/// or -1 when the system does not say. Cheap: no system call where the system offers one.
int currentCpu();
/// Tells the CPU that the calling thread spins on a word (a pause instruction, or nothing).
void spinPause();

// ---- Segments: shared memory mapped whole, read-write ----

/// Creates a segment of `size` bytes, or opens the existing segment of that name, which keeps
/// its size and contents (`*alreadyExisted` true). `name` null: no name. 0 on failure.
Handle createSegment(const SecurityAttributes* attributes, std::uint32_t size, const char* name,
                     bool* alreadyExisted = nullptr);
/// Opens an existing named segment; 0 when there is none or on failure.
Handle openSegment(const char* name);
/// Maps the whole segment for reading and writing; each call makes a new view. nullptr on failure.
void* mapSegment(Handle segment);
/// The size the segment was created with; 0 on failure.
std::uint32_t segmentSize(Handle segment);
/// Unmaps a view made by mapSegment.
bool unmapView(void* view);

/// Takes (`isTaken`) or gives up a lock on byte `offset` of the segment that the system records
/// as this process's, so that any process holding the segment can tell who holds it
/// (segmentByteHolder); it goes when this process ends or closes any handle to the segment.
/// Never waits: false when another process holds it, on failure, and where the system records
/// no holder of such locks (Windows).
bool lockSegmentByte(Handle segment, std::uint64_t offset, bool isTaken);
/// The pid of the process that holds the lock on byte `offset` of the segment (lockSegmentByte);
/// 0 when none does, on failure, and where the system records no holder (Windows).
int segmentByteHolder(Handle segment, std::uint64_t offset);
/// Whether the system records who holds a lock of lockSegmentByte, so that segmentByteHolder
/// can tell (Linux); where it does not (Windows), no lock is ever taken.
bool segmentByteHoldersKnown();

/// The machine's physical memory in bytes; 0 when the system does not tell.
std::uint64_t physicalMemoryBytes();

// ---- Private memory in large pieces ----

/// `bytes` of zeroed memory of this process alone, for its own large tables, which the system
/// may back with large pages (Linux: transparent huge pages, asked for, taken where the kernel
/// has them), so that look-ups spread over hundreds of MB miss the TLB less. On Linux it
/// starts on a boundary of largePageBytes. nullptr on failure.
void* mapPrivate(std::size_t bytes);
/// Gives back the memory of a mapPrivate of `bytes`.
void unmapPrivate(void* memory, std::size_t bytes);
inline constexpr std::size_t largePageBytes = std::size_t{2} << 20;

// ---- Reaching another process ----

/// Opens process `pid` to query it, wait for it and reach its objects. 0 when it does not
/// exist (or has ended and been reaped; on Windows, where nothing reaps, once it has ended)
/// or may not be opened.
Handle openProcess(int pid);
/// A handle in this process to the event, mutex or segment that `remoteHandle` names in the
/// process `process`. Refuses (0) an id that process does not hold, or holds for an object that
/// is not an event, mutex or segment of ours. The new handle keeps the object alive after that
/// process has ended. Another account's objects are refused. A stale id (one the process has
/// closed) is refused while its value is unused; on Linux also once the value names another
/// object, while Windows hands a closed value out again at once, so there a stale id reaches
/// whatever event, mutex or segment holds that value now.
Handle duplicateHandle(Handle process, Handle remoteHandle);

enum class ProcessState { running, ended, failed };
/// Whether the process still runs. A process that has ended but is not yet reaped has ended.
ProcessState processState(Handle process);

/// Starts `path` with no arguments, detached: own session (Windows: process group, no
/// console), no terminal, standard streams on the null device, none of the starter's
/// descriptors or handles kept, parent-less (no zombie is left behind for the starter), free to
/// run on every CPU the system allows it rather than only on the starter's. Its pid goes to
/// `*pid`. false on failure, also when the file cannot be executed.
bool startDetachedProcess(const char* path, int* pid);

int currentProcessId();
int currentThreadId();

// ---- Watching processes for their end ----
//
// A watch is a set of processes, each with a key of the caller's, that one thread may wait on
// while other threads add to it. It costs nothing while the processes run, however many.

/// A new, empty watch; 0 on failure. Closed with closeHandle.
Handle createProcessWatch();
/// Adds the process (the watch keeps a reference of its own: the caller may close `process`)
/// under `key`. false on failure.
bool watchProcess(Handle watch, Handle process, std::uint64_t key);
/// Waits at most `timeoutMs` ms (0: only looks; -1: no limit) until a watched process has ended
/// or interruptProcessWatch is called. Puts the keys of ended processes into `keys`, at most
/// `capacity` of them, each once (an ended process leaves the watch), and answers how many;
/// -1 on failure.
int waitForEndedProcesses(Handle watch, std::uint64_t* keys, int capacity, int timeoutMs);
/// Waits at most `timeoutMs` ms (-1: no limit) until a watched process has ended or the watch
/// was interrupted, and takes nothing out of it: signalled then, timedOut or failed otherwise.
/// A thread may wait so while another takes the ended ones with waitForEndedProcesses.
WaitResult waitForProcessWatch(Handle watch, int timeoutMs);
/// Makes a wait in waitForEndedProcesses, or the next one, return at once.
void interruptProcessWatch(Handle watch);
/// Raises the number of handles this process may hold as far as the system lets it (on Linux
/// the soft limit of descriptors to the hard one); nothing where the system has no such limit.
void raiseHandleLimit();

/// Closes any handle: event, mutex, segment (views stay mapped) or process.
bool closeHandle(Handle handle);

void sleepMs(int milliseconds);

/// Full path of the file (shared library or executable) that holds `addressInModule`;
/// its length, or 0 when it cannot be told. Writes at most `capacity` bytes with a terminator.
std::uint32_t moduleFileName(const void* addressInModule, char* buffer, std::uint32_t capacity);
/// The last character of `path` that ends a directory's name ('/', on Windows also '\\');
/// nullptr when there is none.
const char* lastPathSeparator(const char* path);

// ---- Files and directories: what the settings store needs beyond the standard library ----

/// Replaces the file `path` with `size` bytes of `data` so that a reader sees either the old or
/// the new contents whole, and a crash at any moment keeps one of the two: writes a temporary
/// file in the same directory (a name beginning with '.'), flushes it to the disk, renames it
/// over `path` and flushes the directory. `mode`: permission bits of the new file. false on
/// failure; `path` is then untouched and no temporary file is left.
bool replaceFile(const char* path, const void* data, std::uint32_t size, std::uint32_t mode);

/// Opens the file `path` for appending, as the runtime's fopen with "a" does (the stream is
/// not inherited by programs this process starts). A file it creates is readable and writable
/// by the calling account only, whatever the process's file-creation mask; a file that exists
/// keeps its permissions. nullptr on failure (lastError() tells why).
std::FILE* openAppendFile(const char* path);

/// Writes `size` bytes of `data` at the end of a stream from openAppendFile, in one piece, and
/// flushes it: records several processes append at once neither overlap nor get lost, also where
/// the system's append is a look at the size followed by a write. false on failure.
bool appendToFile(std::FILE* file, const void* data, std::uint32_t size);

/// The whole regular file `path` in a heap buffer with a terminator added (free it with
/// std::free); its byte count to `*size` when given. nullptr when it is missing, not a regular
/// file, larger than `maxSize` bytes or cannot be read.
char* readWholeFile(const char* path, std::uint32_t maxSize, std::uint32_t* size = nullptr);

/// Creates the file `path` for writing, readable and writable by this account only. Fails when
/// anything stands at the path already, a symbolic link included, so nothing is overwritten or
/// followed. nullptr on failure.
std::FILE* createPrivateFile(const char* path);

/// Removes the file (not a directory) `path`. false when it is not there or may not be removed.
bool removeFile(const char* path);

/// Creates the directory `path` with permission bits `mode` (not narrowed by the process's
/// file-creation mask). true also when it exists already as a directory.
bool makeDirectory(const char* path, std::uint32_t mode);
/// Removes the empty directory `path`. false when it is not empty, missing or may not go.
bool removeDirectory(const char* path);

/// Calls `visit` once for each entry of the directory `path` but "." and "..", with its name
/// and whether it is itself a directory (symbolic links are not followed). false when the
/// directory cannot be read.
bool listDirectory(const char* path, void (*visit)(void* context, const char* name, bool isDirectory),
                   void* context);

enum class DirectoryAccess { none, read, readWrite };
/// What this process (by its effective account) may do in the directory `path`: nothing (also
/// when it does not exist), list and read it, or also create and remove entries. A directory on
/// a file system mounted read-only is `read` whatever its permission bits say.
DirectoryAccess directoryAccess(const char* path);

/// The value of the environment variable `name`; nullptr when it is unset, or when this
/// process runs with privileges its caller does not have (set-user-id or set-group-id), so
/// that the caller's environment cannot redirect what such a process reads or writes.
const char* trustedEnvironmentValue(const char* name);

}  // namespace pym::platform
