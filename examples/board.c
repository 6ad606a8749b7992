/* board.c - the shared board in C99: the first process writes it, every other reads it. */
#include <norvanepym/pym_c.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

struct board { uint32_t magic; int32_t creator_pid; char message[120]; }; /* 128 bytes */

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "examples.board";
    pym_status status = PYM_CALL_FAILED;
    struct board* b = NULL;
    int attempt;
    if (pym_initialize() != 0) {
        fprintf(stderr, "c: %s\n", pym_last_error_text());
        return 1;
    }
    for (attempt = 0; attempt < 10 && !b; ++attempt) {
        b = (struct board*)pym_allocate(name, sizeof *b, &status);
        if (!b && status == PYM_BEING_INITIALIZED) /* another process is writing it: wait */
            b = (struct board*)pym_wait_for(name, 10000, &status, NULL, 0);
        if (!b && status != PYM_DOES_NOT_EXIST) { /* DOES_NOT_EXIST: given up, ask again */
            fprintf(stderr, "c: %s\n", pym_last_error_text()); /* no server, still writing, ... */
            return 1;
        }
    }
    if (!b) {
        fprintf(stderr, "c: %s\n", pym_last_error_text()); /* no room */
        return 1;
    }
    if (status == PYM_DOES_NOT_EXIST) { /* the first: write it, then publish it */
        b->creator_pid = (int32_t)getpid();
        snprintf(b->message, sizeof b->message, "written by c, pid %d", (int)b->creator_pid);
        b->magic = 0x44524f42u;
        pym_complete(b);
    }
    printf("c: %s %s: %s\n", status == PYM_DOES_NOT_EXIST ? "initialised" : "found", name,
           b->message);
    pym_release(b); /* the board stays for the next process */
    return 0;
}
