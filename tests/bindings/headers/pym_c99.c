/* pym_c.h as a C99 program sees it: the client functions and their error codes. */
#include <norvanepym/pym_c.h>

int main(void) {
    pym_status status = PYM_CALL_FAILED;
    if (pym_initialize() != 0)
        return pym_last_error() == PYM_ERROR_NO_SERVER ? 2 : 1;
    return pym_allocate("x", 8, &status) ? 0 : (int)pym_last_error();
}
