# The examples' tests run the built examples beside the test program, and
# compare the guide's C++ example with examples/hello.cpp.
if(TARGET examples_test)
  foreach(example server client epoll_host server_cpp client_cpp epoll_host_cpp hello_cpp asio_cpp)
    if(TARGET tamvex_example_${example})
      add_dependencies(examples_test tamvex_example_${example})
    endif()
  endforeach()
  target_compile_definitions(examples_test PRIVATE TAMVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
