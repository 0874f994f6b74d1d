# The examples' tests run the built examples beside the test program.
if(TARGET examples_test)
  foreach(example server client epoll_host)
    if(TARGET tamvex_example_${example})
      add_dependencies(examples_test tamvex_example_${example})
    endif()
  endforeach()
endif()
