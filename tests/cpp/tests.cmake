# tamvex.hpp, tested as a host uses it: on the shared library (not the
# static objects the other tests link, hence the sources are not named
# *_test.cpp), with a VekFree of the program's own in front of the
# library's to count every give-back.
# An operator new of its own counts allocations per thread.
add_executable(cpp_binding_test ${CMAKE_CURRENT_LIST_DIR}/binding_tests.cpp ${CMAKE_CURRENT_LIST_DIR}/give_back_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allocation_count.cpp)
# Each test with a home of its own, as every test program has.
target_link_libraries(cpp_binding_test PRIVATE tamvex tamvex_test_home GTest::gtest GTest::gtest_main Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_options(cpp_binding_test PRIVATE -Wall -Wextra -Werror)
gtest_discover_tests(cpp_binding_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED tamvex_home)

# The same tests and the C++ examples built with clang++ as well, when it
# is installed (.ci/run installs it).
add_test(NAME cpp_binding.clang
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBUILD_BIN=$<TARGET_FILE_DIR:tamvex>
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/clang -DSANITIZE=${TAMVEX_SANITIZE}
    -DGTEST_LIB=$<TARGET_FILE:GTest::gtest> -DGTEST_MAIN_LIB=$<TARGET_FILE:GTest::gtest_main>
    "-DGTEST_INCLUDE=$<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>"
    -P ${CMAKE_CURRENT_LIST_DIR}/run_with_clang.cmake)
set_tests_properties(cpp_binding.clang PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "SKIP:")
