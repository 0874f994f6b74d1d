# The tool's tests run the built tvcat beside the test program.
if(TARGET tvcat_test AND TARGET tvcat)
  add_dependencies(tvcat_test tvcat)
endif()
