// error_codes.h - the error codes tests expect from lastError(), for each system in one table.
//
// Linux reports errno values, Windows GetLastError() values; a test names the condition and
// this table gives the code the running system uses for it.
#pragma once

#include <cerrno>

namespace pymtest::errors {

#if defined(_WIN32)
inline constexpr bool onWindows = true;
#else
inline constexpr bool onWindows = false;
#endif

constexpr int pick(int linuxCode, int windowsCode) { return onWindows ? windowsCode : linuxCode; }

//                                      Linux   Windows
/// A creation found the object of that name.
inline constexpr int alreadyExists = pick(EEXIST, 183);     // ERROR_ALREADY_EXISTS
/// No object or file of that name.
inline constexpr int noSuchObject = pick(ENOENT, 2);        // ERROR_FILE_NOT_FOUND
/// A handle this process does not hold, or holds for something else.
inline constexpr int badHandle = pick(EBADF, 6);            // ERROR_INVALID_HANDLE
/// No process with that pid.
inline constexpr int noSuchProcess = pick(ESRCH, 87);       // ERROR_INVALID_PARAMETER
/// The object or file is another account's, or not of a kind we hand out.
inline constexpr int accessDenied = pick(EACCES, 5);        // ERROR_ACCESS_DENIED
/// An argument no call accepts (a size of 0, a missing name).
inline constexpr int invalidArgument = pick(EINVAL, 87);    // ERROR_INVALID_PARAMETER
/// A file that is there but holds no program the system can start.
inline constexpr int notAProgram = pick(ENOEXEC, 193);      // ERROR_BAD_EXE_FORMAT

}  // namespace pymtest::errors
