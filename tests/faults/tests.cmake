# The fault suite's helpers: the audit of notifications, the namespace pair
# and its agent processes.  Every test program of this area links them.
add_library(tamvex_fault_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent.cpp)
target_link_libraries(tamvex_fault_support PUBLIC tamvex_test_support)

file(GLOB TAMVEX_FAULT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${TAMVEX_FAULT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(${name} PRIVATE tamvex_fault_support)
endforeach()
