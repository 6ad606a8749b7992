/* board.c - a C99 producer or consumer of the shared board.
 *
 * Every process that runs this (or board.py, or board_region) asks for the region
 * "examples.board" (or the name given as the first argument). The one told that it did not
 * exist writes the board and completes it; every other waits while it is being initialised,
 * then reads what the first one wrote. Build: cc -std=c99 board.c $(pkg-config --cflags --libs
 * norvanepym)
 */
#define _POSIX_C_SOURCE 199309L
#include <norvanepym/pym_c.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <time.h>
#include <unistd.h>
#endif

/* The layout every program of the example shares: 128 bytes. */
struct board {
    uint32_t magic;    /* 0x44524f42, "BORD", once written */
    int32_t creator_pid;
    char message[120]; /* NUL-terminated */
};

static void pause_briefly(void) {
#ifdef _WIN32
    Sleep(10);
#else
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, NULL);
#endif
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "examples.board";
    struct board* board = NULL;
    pym_status status = PYM_CALL_FAILED;
    int attempt;
    if (pym_initialize() != 0) {
        fprintf(stderr, "c: cannot reach the server: %s\n", pym_last_error_text());
        return 1;
    }
    for (attempt = 0; attempt < 1000; ++attempt) {
        board = (struct board*)pym_allocate(name, sizeof *board, &status);
        if (status != PYM_BEING_INITIALIZED)
            break;
        pause_briefly(); /* another process is writing it: ask again */
    }
    if (!board) {
        fprintf(stderr, "c: no board '%s': %s\n", name, pym_last_error_text());
        return 1;
    }
    if (status == PYM_DOES_NOT_EXIST) { /* the first: write it, then publish it */
        board->creator_pid = (int32_t)getpid();
        snprintf(board->message, sizeof board->message, "written by c, pid %d",
                 (int)board->creator_pid);
        board->magic = 0x44524f42u;
        pym_complete(board);
        printf("c: initialised %s: %s\n", name, board->message);
    } else {
        printf("c: found %s: %s\n", name, board->message);
    }
    pym_release(board);
    return 0;
}
