# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS).  cpack
# gives every package with a shared library in /usr/lib a postinst and a
# postrm that only call ldconfig, which Debian replaced with the ldconfig
# trigger (cmake/debian/triggers, lintian: maintscript-calls-ldconfig).  Each
# package that holds such scripts is built again without them; a script
# that does anything else is left alone.
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message(FATAL_ERROR "dpkg-deb is needed to rebuild the packages without their ldconfig scripts")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed: ${err}")
  endif()
  set(dropped "")
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" body)
      # Only the shell preamble, one condition on the action and ldconfig.
      string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|[ \t]*ldconfig\n|fi\n|[ \t\n]" "" rest "${body}")
      if(rest STREQUAL "" AND body MATCHES "ldconfig")
        file(REMOVE "${path}")
        list(APPEND dropped ${script})
      endif()
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${deb}"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed: ${err}")
    endif()
    message(STATUS "${deb}: without cpack's ldconfig ${dropped} (the ldconfig trigger does it)")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
