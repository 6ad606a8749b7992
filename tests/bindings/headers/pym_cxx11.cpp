// pym.h as a C++11 program sees it: the client API and its error codes.
#include <norvanepym/pym.h>

int main() {
    if (Pym::initialize() != 0)
        return Pym::lastError() == Pym::Error::noServer ? 2 : 1;
    return Pym::errorName(Pym::lastError())[0] == 'n' ? 0 : 1;
}
