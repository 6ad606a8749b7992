// system_seam.h - what the subcommands need of the operating system beyond the library and
// the standard library: a private directory, raw standard streams, and holding on until input
// ends. One file per system implements it (system_posix.cpp, system_windows.cpp).
#pragma once

#include <string>

namespace pymctl {

/// Makes a new directory from `*path`, a pattern ending in XXXXXX, that only this account may
/// enter, and writes its name into `*path`. false, with errno set, when none could be made.
bool makePrivateDirectory(std::string* path);
/// Makes descriptor `fd` pass bytes as they are (Windows would otherwise add or take CRs).
void useBinaryMode(int fd);
/// Whether `error`, the errno of a failed write to standard output, means that its reader has
/// gone.
bool isClosedOutputError(int error);
/// Blocks until standard input ends or a terminating signal (or Ctrl+C) arrives.
void holdUntilInputEndsOrSignal();

}  // namespace pymctl
