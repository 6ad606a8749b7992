/* pym_error_codes - a C program that tells failures apart by the library's code alone.
 *
 *   pym_error_codes apart      connect; a name of 260 bytes, then a size no segment can hold
 *   pym_error_codes noserver   connect where no server can be started
 *
 * Exit status: 0 when each call failed with its code; otherwise 10 + the step that did not,
 * or 2 for a mode it does not know. */
#include <stdio.h>
#include <string.h>

#include <norvanepym/pym_c.h>

static int expect(int step, int failed, pym_error wanted) {
    pym_error got = pym_last_error();
    if (failed && got == wanted)
        return 0;
    fprintf(stderr, "step %d: %s (%d), wanted %s: %s\n", step, pym_error_name(got), (int)got,
            pym_error_name(wanted), pym_last_error_text());
    return 10 + step;
}

int main(int argc, char** argv) {
    pym_status status = PYM_EXISTS;
    char longName[261];
    int rc;
    if (argc == 2 && strcmp(argv[1], "noserver") == 0)
        return expect(1, pym_initialize() == -1, PYM_ERROR_NO_SERVER);
    if (argc != 2 || strcmp(argv[1], "apart") != 0)
        return 2;
    if ((rc = expect(1, pym_initialize() == 0, PYM_ERROR_NONE)) != 0)
        return rc;
    memset(longName, 'n', 260);
    longName[260] = '\0';
    if ((rc = expect(2, pym_allocate(longName, 8, &status) == NULL, PYM_ERROR_NAME_TOO_LONG)))
        return rc;
    if ((rc = expect(3, pym_allocate("huge", 0xFFFFFFFFu, &status) == NULL && status == PYM_DOES_NOT_EXIST,
                     PYM_ERROR_NO_ROOM)))
        return rc;
    return expect(4, pym_allocate("small", 8, &status) != NULL, PYM_ERROR_NONE);
}
