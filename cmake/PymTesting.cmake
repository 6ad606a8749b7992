# PYM_TEST_OPTIMIZATION (say -O1): the optimisation of the tests' own code (the test
# executables, their support and GoogleTest) where it is to differ from the build type's. The
# library, the server host, the tools and the programs the tests run keep the build's own; so
# an optimised build tests the code it ships as it ships it, and compiles its tests (most of
# its compile time, spent on GoogleTest's expansions) in about two thirds of the time.
set(PYM_TEST_OPTIMIZATION "" CACHE STRING "Optimisation flag of the tests' own code (empty: the build type's)")
function(pym_test_optimization target)
  if(PYM_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${PYM_TEST_OPTIMIZATION})
  endif()
endfunction()

# GoogleTest is built from its sources so that it gets the same flags as the code under test
# (-m32, sanitizers).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -Wno-error)
endforeach()
foreach(t gtest gtest_main)
  pym_test_optimization(${t})
endforeach()
include(GoogleTest)

# Test executables lie together; on Windows beside the DLL and the server (Windows finds a DLL
# beside the program, and the library starts norvanepym.exe from its own directory, which for a
# test linking the library's archive is the test's).
if(WIN32)
  set(PYM_TEST_OUTPUT_DIR ${PYM_RUNTIME_DIR})
else()
  set(PYM_TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tests)
endif()

# pym_discover_tests(<target> [CHANGES_MACHINE_SETTINGS] [SETTINGS_TESTS <pattern>...]): every
# test of the executable becomes a CTest test, bounded in time. A cross-built executable is asked
# for its tests when ctest runs (under the emulator, in the prefix the test run prepared), not
# while building. On Windows the settings key is the machine's one registry key that every
# process loading the library reads (a server started by a parallel test included), so a test
# that writes it runs alone: all tests of the executable (CHANGES_MACHINE_SETTINGS) or those
# matching a GoogleTest pattern of SETTINGS_TESTS. The others are marked PYM_TEST_IN_PARALLEL,
# and a settings location made in one of them fails its test.
function(pym_discover_tests target)
  cmake_parse_arguments(arg "CHANGES_MACHINE_SETTINGS" "" "SETTINGS_TESTS" ${ARGN})
  target_precompile_headers(${target} REUSE_FROM pym_test_headers)
  pym_test_optimization(${target})
  if(PYM_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC 12 sees std::string's operator+ read and write out of bounds where a large unit
    # inlines it (a fault of the compiler's, which the units of tests meet and the library does
    # not; the sanitizer build checks the tests' bounds as they run).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
    endif()
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Passed only on the test's own summary: an emulator that cannot run the program may end
    # it with status 0 and no output at all.
    set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
    set(passed PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\.|\\[  SKIPPED \\] 1 test")
    if(WIN32 AND arg_CHANGES_MACHINE_SETTINGS)
      gtest_discover_tests(${target} ${common} PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE ${passed})
    elseif(WIN32 AND arg_SETTINGS_TESTS)
      list(JOIN arg_SETTINGS_TESTS ":" alone)
      gtest_discover_tests(${target} ${common} TEST_FILTER "${alone}"
                           PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE ${passed})
      gtest_discover_tests(${target} ${common} TEST_FILTER "-${alone}"
                           PROPERTIES TIMEOUT 120 ENVIRONMENT PYM_TEST_IN_PARALLEL=1 ${passed})
    elseif(WIN32)
      gtest_discover_tests(${target} ${common}
                           PROPERTIES TIMEOUT 120 ENVIRONMENT PYM_TEST_IN_PARALLEL=1 ${passed})
    else()
      gtest_discover_tests(${target} ${common} PROPERTIES TIMEOUT 120 ${passed})
    endif()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# A test executable's sources are compiled eight to a unit (which, with the precompiled headers
# below, takes the suite's compile time to under half): so the names a test source keeps to
# itself (an unnamed namespace, static) must differ from those of the other sources of its
# folder. PYM_UNITY_TESTS=OFF compiles each source alone.
option(PYM_UNITY_TESTS "Compile each test executable's sources eight to a unit" ON)

# GoogleTest's header and the standard headers most tests include, precompiled once per
# configuration: parsing them was most of a test source's compile time. Every test executable
# takes this one (pym_discover_tests), so it is compiled with the tests' flags.
file(WRITE ${CMAKE_BINARY_DIR}/pym_test_headers.cpp "// Only gives the precompiled headers a target.\n")
add_library(pym_test_headers OBJECT ${CMAKE_BINARY_DIR}/pym_test_headers.cpp)
target_link_libraries(pym_test_headers PRIVATE GTest::gtest)
# Compiled as the test programs are: position-independent for an executable, not a library.
set_target_properties(pym_test_headers PROPERTIES POSITION_INDEPENDENT_CODE OFF)
pym_test_optimization(pym_test_headers)
if(NOT WIN32)
  target_compile_options(pym_test_headers PRIVATE -fPIE)
endif()
target_precompile_headers(pym_test_headers PRIVATE
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <sstream> <string> <thread> <vector>)

file(GLOB PYM_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(REMOVE_ITEM PYM_TEST_SUPPORT_SOURCES ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
add_library(pym_test_support STATIC ${PYM_TEST_SUPPORT_SOURCES})
target_include_directories(pym_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
# GoogleMock is built only for a test executable that links GTest::gmock itself.
target_link_libraries(pym_test_support PUBLIC pym_core GTest::gtest)
pym_test_optimization(pym_test_support)

# main() of every test executable that starts children: a child role when the command line asks
# for one (the executable runs itself again, see support/child_process.h), else the tests.
add_library(pym_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(pym_test_main PUBLIC pym_test_support)
pym_test_optimization(pym_test_main)

# A program that links the shared library: tests run it to see what a process that loads the
# library does. Every test executable gets its path and the library's as PYM_LOAD_PROBE and
# PYM_LIBRARY_FILE.
add_executable(pym_load_probe ${CMAKE_SOURCE_DIR}/tests/support/programs/pym_load_probe.cpp)
target_link_libraries(pym_load_probe PRIVATE norvanepym)
set_target_properties(pym_load_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PYM_TEST_OUTPUT_DIR})

# pym_add_live_tests(<target> <source>... [SETTINGS_TESTS <pattern>...]): a test executable whose
# tests run real processes against the real server host, which they start from the library's
# output directory; so the host is built before it. The client tests' fixture
# (tests/client/server_fixture.h) is in reach. SETTINGS_TESTS as for pym_discover_tests.
function(pym_add_live_tests target)
  cmake_parse_arguments(arg "" "" "SETTINGS_TESTS" ${ARGN})
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE pym_test_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/client)
  target_compile_definitions(${target} PRIVATE PYM_LIBRARY_DIR="${PYM_RUNTIME_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PYM_TEST_OUTPUT_DIR})
  if(TARGET norvanepym_server)
    add_dependencies(${target} norvanepym_server norvanepym)
  endif()
  if(arg_SETTINGS_TESTS)
    pym_discover_tests(${target} SETTINGS_TESTS ${arg_SETTINGS_TESTS})
  else()
    pym_discover_tests(${target})
  endif()
endfunction()

# pym_add_test_folder(<folder>): every *_test.cpp of tests/<folder> becomes one executable
# <folder>_tests. A folder with its own CMakeLists.txt builds itself instead.
function(pym_add_test_folder folder)
  set(dir ${CMAKE_SOURCE_DIR}/tests/${folder})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/tests/${folder})
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${folder}_tests ${srcs})
  target_link_libraries(${folder}_tests PRIVATE pym_test_main)
  target_compile_definitions(${folder}_tests PRIVATE
    PYM_LOAD_PROBE="$<TARGET_FILE:pym_load_probe>" PYM_LIBRARY_FILE="$<TARGET_FILE:norvanepym>")
  add_dependencies(${folder}_tests pym_load_probe)
  set_target_properties(${folder}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PYM_TEST_OUTPUT_DIR})
  if(folder STREQUAL "diag" OR folder STREQUAL "registry")
    pym_discover_tests(${folder}_tests CHANGES_MACHINE_SETTINGS)
  elseif(folder STREQUAL "requests")
    pym_discover_tests(${folder}_tests SETTINGS_TESTS MemoryTest.CeilingComesFromTheSettings*)
  else()
    pym_discover_tests(${folder}_tests)
  endif()
endfunction()

foreach(folder platform primitives diag registry store requests channel client server bindings tools)
  pym_add_test_folder(${folder})
endforeach()
