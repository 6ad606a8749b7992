// main.cpp - pymctl: the command-line tool of the named shared-memory manager.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "invocation.h"
#include "norvanepym/pym.h"

int main(int argc, char** argv) {
    // A reader that goes away (pymctl cat NAME | head) must not end the tool before it has
    // given back what it attached; the write then fails with EPIPE instead.
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> arguments(argv + 1, argv + argc);
    pymctl::ParseResult parsed = pymctl::parseCommandLine(arguments, Pym::version());
    std::cout << parsed.out;
    std::cerr << parsed.err;
    if (!parsed.invocation)
        return parsed.exitCode;
    try {
        int code = pymctl::run(*parsed.invocation);
        std::cout.flush();
        return code;
    } catch (const pymctl::Failure& failure) {
        std::cout.flush();
        std::cerr << "pymctl: " << failure.what() << "\n";
        return failure.exitCode();
    } catch (const std::exception& e) {
        std::cerr << "pymctl: " << e.what() << "\n";
        return pymctl::exitFailed;
    }
}
