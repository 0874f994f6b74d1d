# The Python package's tests (python/tests, pytest) with the distribution's
# interpreter, against the library of this build, the package taken from
# the source tree; and the package built as a wheel and installed.
# Sanitizer builds leave them out: a sanitized library does not load into
# an interpreter that was not built with the sanitizer.
if(NOT TAMVEX_SANITIZE STREQUAL "")
  return()
endif()
# Debian's own python3, whose pytest and setuptools come from apt, before
# whatever python3 comes first on the PATH (a pyenv one, say).
find_program(TAMVEX_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TAMVEX_PYTHON NAMES python3)
if(NOT TAMVEX_PYTHON)
  message(STATUS "python3 not found: the Python package is not tested")
  return()
endif()

add_executable(tamvex_py_c_peer ${CMAKE_CURRENT_LIST_DIR}/c_peer.c)
target_link_libraries(tamvex_py_c_peer PRIVATE tamvex)

set(python_dir ${CMAKE_SOURCE_DIR}/python)
set(python_env
  TAMVEX_LIBRARY=$<TARGET_FILE:tamvex>
  TAMVEX_C_PEER=$<TARGET_FILE:tamvex_py_c_peer>
  TAMVEX_PROFILE_DIR=${CMAKE_CURRENT_BINARY_DIR}/python-profile
  PYTHONPATH=${python_dir}/src
  PYTHONDONTWRITEBYTECODE=1)
if(TARGET tvcat)
  list(APPEND python_env TAMVEX_TVCAT=$<TARGET_FILE:tvcat>)
endif()
# Every run is under -X dev with warnings as errors.
foreach(area library notifications backpressure interop asyncio examples)
  set(needs_driver --driver)
  if(area STREQUAL "library")
    set(needs_driver "")
  endif()
  add_test(NAME python.${area}
    COMMAND ${TAMVEX_PYTHON} -X dev -W error ${CMAKE_CURRENT_LIST_DIR}/run_pytest.py ${needs_driver}
      ${python_dir}/tests/test_${area}.py
    WORKING_DIRECTORY ${python_dir}/tests)
  set_tests_properties(python.${area} PROPERTIES ENVIRONMENT "${python_env}"
    LABELS python TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# Whether some libtamvex.so.0 is installed changes while the packages are.
set_tests_properties(python.library PROPERTIES RESOURCE_LOCK tamvex_system_packages)

# The package built as a wheel and installed (and installed with pip from
# the source directory), each into a fresh virtual environment, then used.
add_test(NAME python.wheel
  COMMAND ${TAMVEX_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/install_wheel.py ${python_dir}
    ${CMAKE_CURRENT_BINARY_DIR}/python-wheel $<TARGET_FILE_DIR:tamvex>)
set_tests_properties(python.wheel PROPERTIES ENVIRONMENT "TAMVEX_PROFILE_DIR=${CMAKE_CURRENT_BINARY_DIR}/python-profile"
  LABELS python TIMEOUT 600 SKIP_RETURN_CODE 77)

# The throughput script of the guide, in its short form: it fails only when
# a side moved nothing, never on speed.
add_test(NAME python.bench_smoke
  COMMAND ${TAMVEX_PYTHON} ${python_dir}/bench/throughput.py --quick)
set_tests_properties(python.bench_smoke PROPERTIES ENVIRONMENT "${python_env}"
  LABELS "python;bench" TIMEOUT 300 SKIP_RETURN_CODE 77)
