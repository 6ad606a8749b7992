// terminal.cpp - terminal width and interrupts, for POSIX systems and for Windows.
#include "terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace pymctl {
namespace {

// Set by the handler and never cleared here, so once interrupted() is true it stays true. A
// handler may portably store to this type.
volatile std::sig_atomic_t s_interrupted = 0;

extern "C" void noteInterrupt(int) {
    s_interrupted = 1;
}

}  // namespace

bool isTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

std::size_t terminalWidth() {
    if (!isTerminal())
        return 0;
    if (const char* columns = std::getenv("COLUMNS")) {
        // Text without a leading number parses as 0 and, like values of 10000 and up, falls
        // through to the system's own width.
        long value = std::strtol(columns, nullptr, 10);
        if (value > 0 && value < 10000)
            return static_cast<std::size_t>(value);
    }
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Both window edges are inclusive, hence the + 1: Left 0 and Right 119 give 120.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    // A terminal that reports 0 columns gets the default of 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

void clearScreen() {
    std::fputs("\033[H\033[2J", stdout);
}

void catchInterrupts() {
    std::signal(SIGINT, noteInterrupt);
    std::signal(SIGTERM, noteInterrupt);
}

bool interrupted() {
    return s_interrupted != 0;
}

void sleepUnlessInterrupted(double seconds) {
    // The steady clock keeps changes of the system time from stretching the wait. The 20 ms steps
    // bound how late an interrupt is noticed.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace pymctl
