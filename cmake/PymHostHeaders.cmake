# A cross build (Windows, from Linux) takes the build machine's header-only packages, CLI11 and
# nlohmann_json, by their headers alone: a directory of links to just those headers, since the
# machine's whole include directory would put its C library in front of MinGW's. Their package
# files then find the targets defined and add nothing.
set(PYM_HOST_HEADERS_DIR ${CMAKE_BINARY_DIR}/host-headers)
foreach(entry "CLI11;CLI;CLI11::CLI11" "nlohmann_json;nlohmann;nlohmann_json::nlohmann_json")
  list(GET entry 0 package)
  list(GET entry 1 directory)
  list(GET entry 2 target)
  find_path(PYM_${package}_HEADERS ${directory} PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(PYM_${package}_CONFIG_DIR ${package}Config.cmake
            PATHS /usr/share/cmake/${package} /usr/lib/cmake/${package}
                  /usr/local/share/cmake/${package} /usr/local/lib/cmake/${package}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(PYM_${package}_HEADERS AND PYM_${package}_CONFIG_DIR AND NOT TARGET ${target})
    file(MAKE_DIRECTORY ${PYM_HOST_HEADERS_DIR})
    file(CREATE_LINK ${PYM_${package}_HEADERS}/${directory} ${PYM_HOST_HEADERS_DIR}/${directory}
         SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PYM_HOST_HEADERS_DIR})
    set(${package}_DIR ${PYM_${package}_CONFIG_DIR} CACHE PATH "" FORCE)
  endif()
endforeach()
