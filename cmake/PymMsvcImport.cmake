# For programs built with MSVC (or any compiler that links MSVC's way): the C interface's
# exports as a module-definition file, norvanepym.def, written from pym_c.h, and an import
# library in MSVC's format, norvanepym.lib, made from it by the toolchain's dlltool. Both are
# installed beside libnorvanepym.dll.a. The C++ interface has MinGW's ABI and is not in them.
find_program(PYM_DLLTOOL NAMES ${PYM_MINGW_TRIPLE}-dlltool llvm-dlltool dlltool)
if(NOT PYM_DLLTOOL)
  message(STATUS "norvanepym: no dlltool; norvanepym.lib for MSVC is left out")
  return()
endif()

file(STRINGS ${CMAKE_SOURCE_DIR}/include/norvanepym/pym_c.h PYM_C_DECLARATIONS
     REGEX "PYM_C_CALL pym_[a-z_]+\\(")
set(PYM_DEF_TEXT "; The C interface of norvanepym.dll (norvanepym/pym_c.h), every function __cdecl.\nLIBRARY norvanepym.dll\nEXPORTS\n")
foreach(declaration ${PYM_C_DECLARATIONS})
  string(REGEX MATCH "pym_[a-z_]+\\(" function "${declaration}")
  string(REPLACE "(" "" function "${function}")
  string(APPEND PYM_DEF_TEXT "    ${function}\n")
endforeach()
set(PYM_DEF_FILE ${CMAKE_BINARY_DIR}/norvanepym.def)
file(WRITE ${PYM_DEF_FILE}.new "${PYM_DEF_TEXT}")
file(COPY_FILE ${PYM_DEF_FILE}.new ${PYM_DEF_FILE} ONLY_IF_DIFFERENT)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PYM_DLLTOOL_MACHINE i386:x86-64)
else()
  set(PYM_DLLTOOL_MACHINE i386)
endif()
set(PYM_MSVC_IMPORT_LIB ${PYM_OUTPUT_DIR}/norvanepym.lib)
add_custom_command(
  OUTPUT ${PYM_MSVC_IMPORT_LIB}
  COMMAND ${PYM_DLLTOOL} --machine ${PYM_DLLTOOL_MACHINE} --input-def ${PYM_DEF_FILE}
          --dllname norvanepym.dll --output-lib ${PYM_MSVC_IMPORT_LIB}
  DEPENDS ${PYM_DEF_FILE}
  COMMENT "Making norvanepym.lib, the C interface's import library for MSVC")
add_custom_target(norvanepym_msvc_import ALL DEPENDS ${PYM_MSVC_IMPORT_LIB})
install(FILES ${PYM_DEF_FILE} ${PYM_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The import library names every C function that the DLL exports: checked with the toolchain's
# own tools (objdump reads the DLL's export table, nm the library's symbols).
find_program(PYM_OBJDUMP NAMES ${PYM_MINGW_TRIPLE}-objdump objdump)
find_program(PYM_NM NAMES ${PYM_MINGW_TRIPLE}-nm nm)
if(PYM_BUILD_TESTS AND PYM_OBJDUMP AND PYM_NM)
  add_test(NAME packaging.msvc_import_library
           COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-import-library ${PYM_OBJDUMP} ${PYM_NM}
                   $<TARGET_FILE:norvanepym> ${PYM_MSVC_IMPORT_LIB} ${PYM_DEF_FILE})
  set_tests_properties(packaging.msvc_import_library PROPERTIES TIMEOUT 60)
endif()
