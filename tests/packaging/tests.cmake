# The Debian packages: built with cpack, checked with lintian, installed on
# this machine with dpkg, used (an example built through pkg-config and
# through find_package, tvcat demo), then purged; and the same artefacts
# with a plain cmake --install.  Needs root; a cleanup test
# purges what the run installed even when it failed midway.  Sanitizer
# builds leave it out: their libraries are not what a package ships.
# tvcat_demo.pcapng is a run of `tvcat demo` captured on the loopback of a
# network namespace (dumpcap -i lo -f tcp), for the installed dissector.
if(TAMVEX_SANITIZE STREQUAL "" AND TARGET tvcat)
  set(TAMVEX_PACKAGING_ARGS
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging-deb
    -DHOST_DIR=${CMAKE_CURRENT_LIST_DIR}/host
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCPACK=${CMAKE_CPACK_COMMAND}
    -DCAPTURE=${CMAKE_CURRENT_LIST_DIR}/tvcat_demo.pcapng)
  set(TAMVEX_PACKAGING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/run_packaging_test.cmake)
  add_test(NAME packaging.deb
    COMMAND ${CMAKE_COMMAND} ${TAMVEX_PACKAGING_ARGS} -DSTEP=run -P ${TAMVEX_PACKAGING_SCRIPT})
  add_test(NAME packaging.deb_cleanup
    COMMAND ${CMAKE_COMMAND} ${TAMVEX_PACKAGING_ARGS} -DSTEP=cleanup -P ${TAMVEX_PACKAGING_SCRIPT})
  # Installing into /usr is one at a time on a machine, whatever else runs.
  set_tests_properties(packaging.deb PROPERTIES FIXTURES_REQUIRED tamvex_deb LABELS packaging
    TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIP:" RESOURCE_LOCK tamvex_system_packages)
  set_tests_properties(packaging.deb_cleanup PROPERTIES FIXTURES_CLEANUP tamvex_deb LABELS packaging
    TIMEOUT 300 RESOURCE_LOCK tamvex_system_packages)
endif()
add_test(NAME packaging.cmake_install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging-install
    -DHOST_DIR=${CMAKE_CURRENT_LIST_DIR}/host -DC_COMPILER=${CMAKE_C_COMPILER} -DGENERATOR=${CMAKE_GENERATOR}
    -DCPACK=${CMAKE_CPACK_COMMAND} -DCAPTURE=${CMAKE_CURRENT_LIST_DIR}/tvcat_demo.pcapng -DSTEP=cmake_install -P ${CMAKE_CURRENT_LIST_DIR}/run_packaging_test.cmake)
set_tests_properties(packaging.cmake_install PROPERTIES LABELS packaging TIMEOUT 300)
