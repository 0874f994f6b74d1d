# The installed tree: installed into a prefix of its own, then used by a host
# program through the CMake package and through pkg-config, and its examples
# built with their installed CMakeLists.txt.
set(TAMVEX_INSTALL_TEST_ARGS
  -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_tree
  -DHOST_DIR=${CMAKE_CURRENT_LIST_DIR}/host
  -DC_COMPILER=${CMAKE_C_COMPILER}
  -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DGENERATOR=${CMAKE_GENERATOR}
  -DSANITIZE=${TAMVEX_SANITIZE})
set(TAMVEX_INSTALL_TEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/run_install_test.cmake)

add_test(NAME install.tree
  COMMAND ${CMAKE_COMMAND} ${TAMVEX_INSTALL_TEST_ARGS} -DSTEP=install -P ${TAMVEX_INSTALL_TEST_SCRIPT})
set_tests_properties(install.tree PROPERTIES FIXTURES_SETUP tamvex_installed TIMEOUT 300)
foreach(step find_package pkg_config examples find_package_cpp)
  string(REPLACE "find_package" "cmake" script_step ${step})
  string(REPLACE "pkg_config" "pkgconfig" script_step ${script_step})
  add_test(NAME install.${step}
    COMMAND ${CMAKE_COMMAND} ${TAMVEX_INSTALL_TEST_ARGS} -DSTEP=${script_step} -P ${TAMVEX_INSTALL_TEST_SCRIPT})
  set_tests_properties(install.${step} PROPERTIES FIXTURES_REQUIRED tamvex_installed TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "SKIP:")
endforeach()
