# The second host of the two-process tests: a program that serves or
# connects through the library, started by the test with fork and exec.
add_executable(tamvex_peer_host ${CMAKE_CURRENT_LIST_DIR}/peer_host.cpp)
target_link_libraries(tamvex_peer_host PRIVATE tamvex_static)
if(TARGET two_process_test)
  add_dependencies(two_process_test tamvex_peer_host)
  target_compile_definitions(two_process_test PRIVATE TAMVEX_PEER_HOST="$<TARGET_FILE:tamvex_peer_host>")
endif()
