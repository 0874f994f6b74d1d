# The tool's tests run the built tvcat beside the test program; those that
# need network namespaces use the fault suite's namespace pair.
if(TARGET tvcat_test AND TARGET tvcat)
  add_dependencies(tvcat_test tvcat)
endif()
if(TARGET tvcat_test AND TARGET tamvex_fault_support)
  target_link_libraries(tvcat_test PRIVATE tamvex_fault_support)
endif()
