/* norvanepym/pym_c.h - the client operations as plain C functions.
 *
 * Compiles as C99 and as C++; the functions are exported by the same library as class Pym and
 * give the same answers as its client halves (pym.h): 0 / -1 in int results, an address valid
 * in this process or NULL, and a pym_status through an out-parameter where the state of a
 * named region matters. Out-parameters may be NULL. Call pym_initialize() first.
 *
 * After a call has failed, pym_last_error() tells why as a pym_error code, and
 * pym_last_error_text() in words, for the calling thread.
 *
 * On Windows every function uses the __cdecl calling convention, whatever the compiler's
 * default (/Gz, /Gr): the header says so on each.
 */
#ifndef NORVANEPYM_PYM_C_H
#define NORVANEPYM_PYM_C_H

#include <stddef.h>

/* What the library exports; kept in line with PYM_API of pym.h. */
#if defined(_WIN32)
#if defined(PYM_BUILDING_LIBRARY)
#define PYM_C_API __declspec(dllexport)
#else
#define PYM_C_API __declspec(dllimport)
#endif
#else
#define PYM_C_API __attribute__((visibility("default")))
#endif

/* The calling convention of every function: the C default, stated, so that a program built with
 * another default (MSVC's /Gz or /Gr) calls them rightly. */
#if defined(_WIN32)
#define PYM_C_CALL __cdecl
#else
#define PYM_C_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The state of a named region; the same values as Pym::Status. */
typedef enum pym_status {
    PYM_DOES_NOT_EXIST = 0,    /* allocate: created for the caller, who must initialise it */
    PYM_BEING_INITIALIZED = 1, /* exists, but its allocator has not called complete yet */
    PYM_EXISTS = 2,            /* exists and is initialised */
    PYM_CALL_FAILED = 3        /* the exchange with the server failed */
} pym_status;

/* Why a call failed; the same stable numbers as Pym::Error (pym.h). New reasons get new
 * numbers; none is ever reused. */
typedef enum pym_error {
    PYM_ERROR_NONE = 0,               /* the call succeeded */
    PYM_ERROR_NOT_CONNECTED = 1,      /* pym_initialize has not succeeded in this process */
    PYM_ERROR_NO_SERVER = 2,          /* no server runs and none could be started */
    PYM_ERROR_SERVER_ENDED = 3,       /* the server ended; pym_initialize connects again */
    PYM_ERROR_TIMED_OUT = 4,          /* the server took no request within the request time-out */
    PYM_ERROR_EXCHANGE_FAILED = 5,    /* the exchange with the server failed otherwise */
    PYM_ERROR_SLOTS_EXHAUSTED = 6,    /* every request slot is owned by a running client */
    PYM_ERROR_WRONG_WIDTH = 7,        /* the server of this name is of the other width */
    PYM_ERROR_NAME_TOO_LONG = 8,      /* a name or path longer than 259 bytes */
    PYM_ERROR_BAD_ARGUMENT = 9,       /* a NULL name, a size over 32 bits, ... */
    PYM_ERROR_BAD_ADDRESS = 10,       /* an address in no region of this process */
    PYM_ERROR_NO_ROOM = 11,           /* no room for the region */
    PYM_ERROR_MEMORY_CEILING = 12,    /* no room: a new segment would pass the memory ceiling */
    PYM_ERROR_BEING_INITIALIZED = 13, /* the region (or reservation) is another process's still */
    PYM_ERROR_DOES_NOT_EXIST = 14,    /* no region of that name */
    PYM_ERROR_TOO_SMALL = 15,         /* the region holds fewer bytes than were asked for */
    PYM_ERROR_NOT_RESERVED = 16,      /* the name is not reserved by this process */
    PYM_ERROR_FILE_FAILED = 17,       /* the server could not create or write the file */
    PYM_ERROR_MAP_FAILED = 18,        /* the region's segment could not be mapped here */
    PYM_ERROR_SYSTEM_FAILED = 19      /* a system object could not be made or used */
} pym_error;

/* Connects this process to the server, starting it when none runs; 0 or -1. */
PYM_C_API int PYM_C_CALL pym_initialize(void);

/* The region `name` of `size` bytes, created when it does not exist yet (status
 * PYM_DOES_NOT_EXIST: initialise it, then pym_complete). NULL with PYM_BEING_INITIALIZED while
 * another process initialises it. */
PYM_C_API void* PYM_C_CALL pym_allocate(const char* name, size_t size, pym_status* status);
/* An initialised region by name, with its size; NULL when it does not exist or is being
 * initialised. */
PYM_C_API void* PYM_C_CALL pym_attach(const char* name, size_t* size, pym_status* status);
/* Looks a region up without attaching to it: its size and the number of client processes of
 * its segment; the address only when the segment is already mapped in this process. */
PYM_C_API void* PYM_C_CALL pym_query(const char* name, size_t* size, int* client_count, pym_status* status);
/* Attaches this process to every initialised region whose name starts with `prefix`; -1 when
 * the scan stopped at a region being initialised. */
PYM_C_API int PYM_C_CALL pym_access(const char* prefix, pym_status* status);
/* Marks a region this process allocated as initialised. */
PYM_C_API int PYM_C_CALL pym_complete(void* region);

/* Gives a region back: it keeps its name and bytes for the memory time-out. */
PYM_C_API int PYM_C_CALL pym_release(void* region);
PYM_C_API int PYM_C_CALL pym_release_prefix(const char* prefix);
/* Gives a region back for good once no process holds it. */
PYM_C_API int PYM_C_CALL pym_release_now(void* region);
PYM_C_API int PYM_C_CALL pym_release_now_prefix(const char* prefix);

/* Reserves `name` for a set of allocations (status PYM_DOES_NOT_EXIST: reserved for the caller,
 * PYM_BEING_INITIALIZED: reserved by another process); pym_finish_allocations gives it up. */
PYM_C_API int PYM_C_CALL pym_start_allocations(const char* name, pym_status* status);
PYM_C_API int PYM_C_CALL pym_finish_allocations(const char* name);

/* Removes the name at once: the next pym_allocate of it makes a new region, while processes
 * that hold the old one keep it until they release it or end (then its space is freed at once).
 * 0, or -1 when no region had the name. The prefix form removes every name that starts with
 * `prefix` and tells how many in *count (which may be NULL); -1 when none was there. */
PYM_C_API int PYM_C_CALL pym_remove(const char* name);
PYM_C_API int PYM_C_CALL pym_remove_prefix(const char* prefix, int* count);

/* Also wait while no region has the name (pym_wait_for's flags). */
#define PYM_WAIT_WHILE_MISSING 1
/* pym_attach that waits, at most timeout_ms milliseconds (-1: no limit), while the region is
 * being initialised (and, with PYM_WAIT_WHILE_MISSING, while it does not exist), without
 * asking again: the address once it is complete; NULL with PYM_DOES_NOT_EXIST when it was
 * removed or its allocator gave it up, or with the state at the time-out. */
PYM_C_API void* PYM_C_CALL pym_wait_for(const char* name, int timeout_ms, pym_status* status, size_t* size,
                             int flags);

/* Set a time-out and answer the one in force before (-1 on failure). Memory time-out in
 * seconds; server time-out in milliseconds, where 0 changes nothing. */
PYM_C_API int PYM_C_CALL pym_memory_timeout(int seconds);
PYM_C_API int PYM_C_CALL pym_server_timeout(int milliseconds);

/* Asks the server to end; pym_wait_for_termination waits until it has. */
PYM_C_API int PYM_C_CALL pym_shutdown(void);
PYM_C_API int PYM_C_CALL pym_wait_for_termination(void);
/* Has the server append a report of its tables to the file `path`. */
PYM_C_API int PYM_C_CALL pym_dump(const char* path);

/* The base of every kernel object name: "ORUINI", or the environment variable of that name. */
PYM_C_API const char* PYM_C_CALL pym_shared_resource_name(void);
/* Why the calling thread's last call failed, in words; "" when it succeeded. */
PYM_C_API const char* PYM_C_CALL pym_last_error_text(void);
/* The same reason as a code: PYM_ERROR_NONE when that call succeeded. */
PYM_C_API pym_error PYM_C_CALL pym_last_error(void);
/* The code's name as Pym::Error spells it ("noRoom"), or "unknown". */
PYM_C_API const char* PYM_C_CALL pym_error_name(int code);

/* Has the server write a listing of its regions, segments and reservations, one record a line
 * with every name escaped, to `path`, a new file (nothing may stand there yet). */
PYM_C_API int PYM_C_CALL pym_listing(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* NORVANEPYM_PYM_C_H */
