# tamvex_own_home(<test>...): each script test named runs with a home
# directory of its own under test-home/ in the build tree (HOME and the XDG
# directories set, TAMVEX_PROFILE_DIR unset), so that the library's state
# and whatever else the programs it starts keep under HOME stays out of the
# user's home; the test programs do the same for each of their tests
# (support/test_home.cpp).  Each takes part in the check that the user's
# home is left as it was (home.snapshot, home.untouched).
set(TAMVEX_TEST_HOME_ROOT ${CMAKE_BINARY_DIR}/test-home)

function(tamvex_own_home)
  foreach(test ${ARGN})
    set(home ${TAMVEX_TEST_HOME_ROOT}/ctest/${test})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      HOME=${home} XDG_STATE_HOME=${home}/.local/state XDG_CONFIG_HOME=${home}/.config
      XDG_CACHE_HOME=${home}/.cache XDG_DATA_HOME=${home}/.local/share)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION TAMVEX_PROFILE_DIR=unset:)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED tamvex_home)
  endforeach()
endfunction()
