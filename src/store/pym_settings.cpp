// pym_settings.cpp - the server's two time-outs. They live in the server process only.
#include "norvanepym/pym.h"

std::int32_t Pym::s_memoryTimeout = 0;
std::int32_t Pym::s_serverTimeout = -1;

int Pym::getMemoryTimeout() {
    return s_memoryTimeout;
}
