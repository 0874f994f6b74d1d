# Debian packages: `cpack -G DEB` in the build directory makes one package per
# install component (cmake/install.cmake):
#   libtamvex0     runtime      libtamvex.so.0 and its companion libtamvexd.so
#   libtamvex-dev  development  tamvex.h and tamvex.hpp, the libtamvex.so link, the CMake
#                               package, tamvex.pc, the examples
#   tamvex-tools   tools        tvcat, tvcat(1) and tamvex(3), the Wireshark
#                               dissector
# Run-time dependencies come from dpkg-shlibdeps; the packages of one build
# depend on each other at exactly their version.

set(TAMVEX_PACKAGE_MAINTAINER "tamvex maintainers <maintainers@users.noreply.c-seed-b2c8b025.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(TAMVEX_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(CPACK_PACKAGE_NAME tamvex)
set(CPACK_PACKAGE_VENDOR "tamvex")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAMVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAMVEX_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAMVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of their own build, which no installed package
# describes yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(TAMVEX_DEB_VERSION "${PROJECT_VERSION}-${TAMVEX_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtamvex0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file and the ldconfig trigger: packages built against
# libtamvex.so.0 depend on libtamvex0 of at least this version.  (The
# companion, libtamvexd.so.0, is listed too; the driver loads it by the
# name libtamvexd.so, so that link is in this package, not in -dev.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
# cpack's own ldconfig maintainer scripts are taken out again: the trigger
# does their work.
list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/drop_ldconfig_scripts.cmake)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "message-oriented TCP channels for a host application
tamvex gives a host program message-oriented TCP channels on Linux:
outgoing channels by name or address, synchronous or asynchronous,
listening channels, packets queued with back-pressure, and every event
posted as a notification to a host window whose descriptor fits into
poll or epoll.  Channels are framed (packets keep their boundaries, the
ends exchange names and keep idle links alive) or raw.
.
This package holds the shared library libtamvex.so.0 and its companion
libtamvexd.so.0, which the library loads from its own directory.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtamvex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtamvex0 (= ${TAMVEX_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "message-oriented TCP channels for a host application (development files)
tamvex gives a host program message-oriented TCP channels on Linux, with
every event posted as a notification to a host window.
.
This package holds the headers tamvex.h and tamvex.hpp (C++20), the
libtamvex.so link, the CMake
package (find_package(tamvex), target tamvex::tamvex), the pkg-config
file tamvex.pc and example hosts in C and C++.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tamvex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtamvex0 (= ${TAMVEX_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "message-oriented TCP channels for a host application (tools)
tamvex gives a host program message-oriented TCP channels on Linux.
.
This package holds tvcat, the netcat of tamvex channels (listen,
connect, and a demo of the library over loopback), the manual pages
tvcat(1) and tamvex(3), and a Wireshark dissector for framed tamvex
traffic (a Lua plugin).")

# Every package carries its copyright file and changelog in
# share/doc/<package>; a plain `cmake --install` leaves them out.
set(TAMVEX_DEB_SOURCE tamvex)
string(TIMESTAMP TAMVEX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${debian_dir}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${debian_dir}/changelog.Debian @ONLY)
find_program(TAMVEX_GZIP gzip)
if(TAMVEX_GZIP)
  execute_process(COMMAND ${TAMVEX_GZIP} -9nc ${debian_dir}/changelog.Debian
    OUTPUT_FILE ${debian_dir}/changelog.Debian.gz RESULT_VARIABLE gzip_rc)
endif()
# lintian overrides, each with its reason (cmake/debian/lintian-overrides).
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides override_lines)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(body "")
  set(reason "")
  foreach(line IN LISTS override_lines)
    if(line MATCHES "^##")
      continue()
    elseif(line MATCHES "^#")
      string(APPEND reason "${line}\n")
    elseif(line MATCHES "^(\\*|${package}): (.*)$")
      string(APPEND body "${reason}${package}: ${CMAKE_MATCH_2}\n")
      set(reason "")
    else()
      set(reason "")
    endif()
  endforeach()
  if(NOT body STREQUAL "")
    file(WRITE ${debian_dir}/overrides/${package} "${body}")
    install(FILES ${debian_dir}/overrides/${package} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${debian_dir}/copyright DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(TAMVEX_GZIP AND gzip_rc EQUAL 0)
    install(FILES ${debian_dir}/changelog.Debian.gz DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

include(CPack)
