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
install(TARGETS tamvex EXPORT tamvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tamvexd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/api/tamvex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET tvcat)
  # Found relative to the program, so an installed tree may be moved.
  file(RELATIVE_PATH TAMVEX_BIN_TO_LIB
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(tvcat PROPERTIES INSTALL_RPATH "$ORIGIN/${TAMVEX_BIN_TO_LIB}")
  install(TARGETS tvcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT tamvexTargets NAMESPACE tamvex:: DESTINATION ${TAMVEX_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tamvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/tamvexConfig.cmake
  INSTALL_DESTINATION ${TAMVEX_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tamvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tamvexConfig.cmake ${CMAKE_BINARY_DIR}/cmake/tamvexConfigVersion.cmake
  DESTINATION ${TAMVEX_CMAKE_DIR})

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
install(FILES ${CMAKE_BINARY_DIR}/cmake/tamvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/examples/server.c ${CMAKE_SOURCE_DIR}/examples/client.c
  ${CMAKE_SOURCE_DIR}/examples/epoll_host.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
