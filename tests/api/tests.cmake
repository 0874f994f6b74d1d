# The export check reads the shared libraries beside the test program.
if(TARGET exports_test)
  add_dependencies(exports_test tamvex tamvexd)
endif()
