# Installation: the libraries, the header, tvcat, a CMake package giving the
# imported target tamvex::tamvex, and a pkg-config file.

# On Debian and its derivatives the libraries go to the multiarch directory
# (lib/<triplet>) whatever the prefix: ld.so and pkg-config search it under
# /usr/local too, and the packages (prefix /usr) need it.  GNUInstallDirs
# picks it for the prefix /usr alone.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib)")
endif()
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

# The pkg-config file names the prefix the tree is installed to, written when
# it is installed (cmake --install --prefix, or /usr in the packages), so
# that its paths are plain ones: -I/usr/include, not a path through
# pkgconfig/../../.. as a file relative to its own place would give.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TAMVEX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TAMVEX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(TAMVEX_PC_PREFIX "@TAMVEX_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/tamvex.pc.in ${CMAKE_BINARY_DIR}/cmake/tamvex.pc.in @ONLY)
install(CODE "
  string(REGEX REPLACE \"/+$\" \"\" TAMVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(TAMVEX_PC_PREFIX STREQUAL \"\")
    set(TAMVEX_PC_PREFIX /)
  endif()
  # One file per prefix: installs into several prefixes may run at once.
  string(MD5 TAMVEX_PC_KEY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(TAMVEX_PC_FILE \"${CMAKE_BINARY_DIR}/cmake/pc/\${TAMVEX_PC_KEY}/tamvex.pc\")
  configure_file(\"${CMAKE_BINARY_DIR}/cmake/tamvex.pc.in\" \"\${TAMVEX_PC_FILE}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
    FILES \"\${TAMVEX_PC_FILE}\")
" COMPONENT development)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime OPTIONAL)
# The examples with the CMakeLists.txt that builds them against the installed
# package (find_package(tamvex)).
install(FILES ${CMAKE_SOURCE_DIR}/examples/server.c ${CMAKE_SOURCE_DIR}/examples/client.c
  ${CMAKE_SOURCE_DIR}/examples/epoll_host.c ${CMAKE_SOURCE_DIR}/examples/server.cpp
  ${CMAKE_SOURCE_DIR}/examples/client.cpp ${CMAKE_SOURCE_DIR}/examples/epoll_host.cpp
  ${CMAKE_SOURCE_DIR}/examples/hello.cpp ${CMAKE_SOURCE_DIR}/examples/asio_window.hpp
  ${CMAKE_SOURCE_DIR}/examples/asio_host.cpp ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# The manual pages, and the Wireshark dissector where the system's Wireshark
# looks for global Lua plug-ins (cmake/wireshark_dir.cmake).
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
include(${CMAKE_SOURCE_DIR}/cmake/wireshark_dir.cmake)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/tamvex.lua DESTINATION ${TAMVEX_WIRESHARK_LUA_DIR} COMPONENT tools)
