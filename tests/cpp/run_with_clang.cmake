# Builds tamvex.hpp's tests and the C++ examples with clang++ (-Wall -Wextra
# -Werror) against the built libtamvex.so, and runs the tests.  In a
# sanitizer build it only compiles: the library carries GCC's sanitizer
# runtime, which a Clang program cannot load.
foreach(var SOURCE_DIR BUILD_BIN WORK_DIR GTEST_LIB GTEST_MAIN_LIB GTEST_INCLUDE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
find_program(CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(NOT CLANGXX)
  message("SKIP: clang++ is not installed (apt-get install clang); the C++ layer was built with GCC only")
  return()
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
set(flags -std=c++20 -Wall -Wextra -Werror -I${SOURCE_DIR}/api -I${GTEST_INCLUDE})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Every example, pedantic as a user's project may be.
foreach(example server client epoll_host hello)
  run(${CLANGXX} ${flags} -Wpedantic -c ${SOURCE_DIR}/examples/${example}.cpp -o ${WORK_DIR}/${example}.o)
endforeach()

set(tests ${SOURCE_DIR}/tests/cpp/binding_tests.cpp ${SOURCE_DIR}/tests/cpp/give_back_log.cpp
  ${SOURCE_DIR}/tests/cpp/allocation_count.cpp)
if(SANITIZE)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    run(${CLANGXX} ${flags} -c ${src} -o ${WORK_DIR}/${name}.o)
  endforeach()
  message(STATUS "compiled with ${CLANGXX}; not run in a ${SANITIZE} sanitizer build")
  return()
endif()
set(program ${WORK_DIR}/cpp_binding_test_clang)
run(${CLANGXX} ${flags} ${tests} -o ${program} -L${BUILD_BIN} -ltamvex ${GTEST_MAIN_LIB} ${GTEST_LIB}
    -pthread -ldl -Wl,-rpath,${BUILD_BIN})
run(${program})
message(STATUS "${run_output}")
if(run_output MATCHES "SKIPPED")
  message("SKIP: the tests built with clang++ skipped (see above): the driver needs an ICMP socket")
endif()
