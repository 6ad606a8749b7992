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
