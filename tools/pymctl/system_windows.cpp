// system_windows.cpp - the system seam of the subcommands on Windows.
#include <fcntl.h>
#include <io.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "system_seam.h"

namespace pymctl {

bool makePrivateDirectory(std::string* path) {
    // No mkdtemp: a name from the pattern, used only when the directory is new. The user's
    // temporary directory is private to the account already.
    std::vector<char> buffer(path->begin(), path->end());
    buffer.push_back('\0');
    std::error_code error;
    if (!_mktemp(buffer.data()) || !std::filesystem::create_directory(buffer.data(), error)) {
        if (error)
            errno = error.value();
        return false;
    }
    *path = buffer.data();
    return true;
}

void useBinaryMode(int fd) {
    ::_setmode(fd, _O_BINARY);
}

bool isClosedOutputError(int error) {
    // The runtime reports a pipe whose reader has gone ("the pipe is being closed") as EINVAL;
    // with a valid descriptor and buffer nothing else makes a write say so.
    return error == EPIPE || error == EINVAL;
}

void holdUntilInputEndsOrSignal() {
    // Until standard input ends; Ctrl+C ends the tool, and the server then drops the
    // reservation of the ended process.
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace pymctl
