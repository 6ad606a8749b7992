// commands.h - the subcommands of pymctl, run against the server through the Pym API.
#pragma once

#include <stdexcept>
#include <string>

#include "invocation.h"

namespace pymctl {

/// A failure with its exit code; main prints "pymctl: <what>" and exits with the code.
class Failure : public std::runtime_error {
  public:
    Failure(int exitCode, const std::string& what) : std::runtime_error(what), d_code(exitCode) {}
    int exitCode() const { return d_code; }

  private:
    int d_code;
};

/// Runs the invocation; the exit code, or throws Failure.
int run(const Invocation& invocation);

}  // namespace pymctl
