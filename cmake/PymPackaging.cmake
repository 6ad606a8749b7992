# What `cmake --install` lays out beyond the targets themselves: a CMake package, so that
# find_package(norvanepym) gives norvanepym::norvanepym, a pkg-config file, and the man pages.
include(CMakePackageConfigHelpers)

set(PYM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norvanepym)
install(EXPORT norvanepymTargets NAMESPACE norvanepym:: DESTINATION ${PYM_CMAKE_DIR}
        FILE norvanepymTargets.cmake)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/norvanepymConfig.cmake.in
  ${CMAKE_BINARY_DIR}/norvanepymConfig.cmake INSTALL_DESTINATION ${PYM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/norvanepymConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/norvanepymConfig.cmake
              ${CMAKE_BINARY_DIR}/norvanepymConfigVersion.cmake
        DESTINATION ${PYM_CMAKE_DIR})

# Relative to the file's own place, so the installed tree may be moved.
file(RELATIVE_PATH PYM_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PYM_PC_PREFIX_FROM_PCDIR "${PYM_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/norvanepym.pc.in ${CMAKE_BINARY_DIR}/norvanepym.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/norvanepym.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB PYM_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.1)
install(FILES ${PYM_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Bash completion and the systemd unit belong to Linux systems; a Windows tree has neither.
if(NOT WIN32)
# Bash completion for pymctl, where bash-completion looks (its pkg-config file names the
# directory below its own prefix; without it, the usual share/bash-completion/completions).
set(PYM_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(PYM_BASH_COMPLETION_DIR bash-completion completionsdir)
  pkg_get_variable(PYM_BASH_COMPLETION_PREFIX bash-completion prefix)
  if(PYM_BASH_COMPLETION_DIR AND PYM_BASH_COMPLETION_PREFIX AND
     PYM_BASH_COMPLETION_DIR MATCHES "^${PYM_BASH_COMPLETION_PREFIX}/")
    file(RELATIVE_PATH PYM_COMPLETIONS_DIR ${PYM_BASH_COMPLETION_PREFIX} ${PYM_BASH_COMPLETION_DIR})
  endif()
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/pymctl
        DESTINATION ${PYM_COMPLETIONS_DIR})

# A systemd --user unit for those who want the server supervised. Its paths are those of the
# installed tree, so it is written when the tree is installed (cmake --install --prefix, or the
# staging of a package), not when the build is configured.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/systemd/norvanepym@.service.in\" unit)
  string(REPLACE \"@PYM_SERVER@\" \"\${prefix}/${CMAKE_INSTALL_LIBDIR}/norvanepym.exe\" unit \"\${unit}\")
  string(REPLACE \"@PYMCTL@\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}/pymctl\" unit \"\${unit}\")
  set(unit_file \"\$ENV{DESTDIR}\${prefix}/lib/systemd/user/norvanepym@.service\")
  message(STATUS \"Installing: \${unit_file}\")
  file(WRITE \"\${unit_file}\" \"\${unit}\")
")
endif()

# cpack -G DEB from a release build: one package with the library and its soname link, the
# server beside it, pymctl, its man page and completion, the unit, the headers, the CMake
# package and the pkg-config file.
set(CPACK_PACKAGE_NAME norvanepym)
set(CPACK_PACKAGE_VENDOR norvanepym)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "norvanepym maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Named shared-memory manager: a library, its server and the tool pymctl.\n Processes ask for regions of shared memory by name; one server keeps the books.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # the soname, and ldconfig on install
find_program(PYM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PYM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
