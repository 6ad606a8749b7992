# What both MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# PYM_MINGW_TRIPLE first, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PYM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PYM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PYM_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW tree only, never from the build machine's.
# Packages of an outside project cross-built with this file come from the prefixes it names
# (CMAKE_PREFIX_PATH: an installed Windows tree of norvanepym), which hold Windows files as the
# MinGW tree does.
set(CMAKE_FIND_ROOT_PATH /usr/${PYM_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on this machine (test discovery, ctest).
find_program(PYM_WINE_PROGRAM wine)
if(PYM_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PYM_WINE_PROGRAM})
endif()
