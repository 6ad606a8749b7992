// terminal.h - what pymctl asks of the terminal: whether standard output is one, how wide it
// is, and a way to stop a redrawing loop on an interrupt. The only OS-specific code of the
// tool's output.
#pragma once

#include <cstddef>

namespace pymctl {

/// Whether standard output is a terminal.
bool isTerminal();
/// Columns of the terminal on standard output: $COLUMNS when set, else the terminal's own;
/// 0 when standard output is no terminal.
std::size_t terminalWidth();
/// Clears the screen and puts the cursor home (a terminal only).
void clearScreen();

/// From the call on, an interrupt or termination request sets a flag instead of ending the
/// process; interrupted() reads it.
void catchInterrupts();
bool interrupted();
/// Sleeps about `seconds`, in short steps, returning early once interrupted.
void sleepUnlessInterrupted(double seconds);

}  // namespace pymctl
