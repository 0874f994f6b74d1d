# Installation: the libraries, the header, tvcat, a CMake package giving the
# imported target tamvex::tamvex, and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAMVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tamvex)

# The driver loads its companion from its own directory first, so both
# libraries go to the same place.  The install step can only rewrite an
# RPATH entry the linker left room for: the build gets the same one.
get_target_property(TAMVEX_LIB_RPATH tamvex INSTALL_RPATH)
if(TAMVEX_LIB_RPATH)
  set_target_properties(tamvex PROPERTIES BUILD_RPATH "${TAMVEX_LIB_RPATH}")
endif()
# Components, one per Debian package (cmake/packaging.cmake): runtime (the
# libraries), development (headers, link, CMake and pkg-config files,
# examples) and tools (tvcat, the manual pages, the Wireshark dissector).
install(TARGETS tamvex EXPORT tamvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tamvexd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
# tamvex.hpp is the header-only C++20 layer over tamvex.h.
install(FILES ${CMAKE_SOURCE_DIR}/api/tamvex.h ${CMAKE_SOURCE_DIR}/api/tamvex.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET tvcat)
  # Found relative to the program, so an installed tree may be moved.
  file(RELATIVE_PATH TAMVEX_BIN_TO_LIB
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(tvcat PROPERTIES INSTALL_RPATH "$ORIGIN/${TAMVEX_BIN_TO_LIB}")
  install(TARGETS tvcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

install(EXPORT tamvexTargets NAMESPACE tamvex:: DESTINATION ${TAMVEX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tamvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/tamvexConfig.cmake
  INSTALL_DESTINATION ${TAMVEX_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tamvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tamvexConfig.cmake ${CMAKE_BINARY_DIR}/cmake/tamvexConfigVersion.cmake
  DESTINATION ${TAMVEX_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds the tree from its own place (pcfiledir), so it
# stays right whatever prefix the tree is installed or moved to.
file(RELATIVE_PATH TAMVEX_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAMVEX_PC_TO_PREFIX "${TAMVEX_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TAMVEX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TAMVEX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/tamvex.pc.in ${CMAKE_BINARY_DIR}/cmake/tamvex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tamvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/examples/server.c ${CMAKE_SOURCE_DIR}/examples/client.c
  ${CMAKE_SOURCE_DIR}/examples/epoll_host.c ${CMAKE_SOURCE_DIR}/examples/server.cpp
  ${CMAKE_SOURCE_DIR}/examples/client.cpp ${CMAKE_SOURCE_DIR}/examples/epoll_host.cpp
  ${CMAKE_SOURCE_DIR}/examples/hello.cpp ${CMAKE_SOURCE_DIR}/examples/asio_window.hpp
  ${CMAKE_SOURCE_DIR}/examples/asio_host.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# The manual pages, and the Wireshark dissector where Lua plugins are looked
# for under a prefix (the guide says how to load it from elsewhere).
# Installed compressed, as man(1) reads them and Debian's policy asks.
find_program(TAMVEX_GZIP gzip)
set(TAMVEX_MAN_FILES "")
foreach(page tvcat.1 tamvex.3)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page})
  if(TAMVEX_GZIP)
    set(built ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${built}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${built}
      COMMAND ${TAMVEX_GZIP} -9nf ${built}
      DEPENDS ${source} VERBATIM)
    list(APPEND TAMVEX_MAN_FILES ${built}.gz)
  else()
    list(APPEND TAMVEX_MAN_FILES ${source})
  endif()
endforeach()
add_custom_target(tamvex_man_pages ALL DEPENDS ${TAMVEX_MAN_FILES})
foreach(file ${TAMVEX_MAN_FILES})
  string(REGEX MATCH "\\.([0-9])(\\.gz)?$" unused "${file}")
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1} COMPONENT tools)
endforeach()
set(TAMVEX_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_DATADIR}/wireshark/plugins"
  CACHE STRING "Where the Wireshark dissector is installed, relative to the prefix")
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/tamvex.lua DESTINATION ${TAMVEX_WIRESHARK_PLUGIN_DIR} COMPONENT tools)
