# The manual pages: rendering without warnings, and tvcat(1) against what
# `tvcat help` prints.
set(TAMVEX_MAN_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_pages.cmake)
foreach(page tvcat.1 tamvex.3)
  add_test(NAME man.render.${page}
    COMMAND ${CMAKE_COMMAND} -DSTEP=render -DPAGE=${CMAKE_SOURCE_DIR}/docs/man/${page} -P ${TAMVEX_MAN_CHECK})
  set_tests_properties(man.render.${page} PROPERTIES LABELS man SKIP_REGULAR_EXPRESSION "SKIP:")
endforeach()
if(TARGET tvcat)
  add_test(NAME man.tvcat_options
    COMMAND ${CMAKE_COMMAND} -DSTEP=options -DPAGE=${CMAKE_SOURCE_DIR}/docs/man/tvcat.1
      -DTVCAT=$<TARGET_FILE:tvcat> -P ${TAMVEX_MAN_CHECK})
  set_tests_properties(man.tvcat_options PROPERTIES LABELS man)
endif()

# The examples of the pages and the guide, run from the documents' own text.
if(TARGET doc_examples_test)
  target_compile_definitions(doc_examples_test PRIVATE TAMVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAMVEX_C_COMPILER="${CMAKE_C_COMPILER}" TAMVEX_SANITIZE="${TAMVEX_SANITIZE}"
    TAMVEX_BINARY_DIR="${CMAKE_BINARY_DIR}" TAMVEX_CMAKE_COMMAND="${CMAKE_COMMAND}")
  if(TARGET tvcat)
    add_dependencies(doc_examples_test tvcat)
  endif()
endif()
