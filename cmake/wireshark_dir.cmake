# Where the Wireshark dissector is installed: TAMVEX_WIRESHARK_LUA_DIR,
# relative to the install prefix.  By default, the folder where this
# system's Wireshark loads global Lua plug-ins ("Global Lua Plugins" of
# `tshark -G folders`, else pkg-config's wireshark libdir), taken relative
# to Wireshark's own prefix, so that a package for the prefix /usr puts it
# exactly there (Debian: lib/<triplet>/wireshark/plugins).  Without either,
# the layout Wireshark itself installs: <libdir>/wireshark/plugins.  Under
# another prefix Wireshark does not look there: the guide says how to load
# it from the personal folder (~/.local/lib/wireshark/plugins) instead.
if(NOT DEFINED CACHE{TAMVEX_WIRESHARK_LUA_DIR})
  set(lua_dir "")
  set(wireshark_prefix "")
  find_program(TAMVEX_TSHARK tshark)
  mark_as_advanced(TAMVEX_TSHARK)
  if(TAMVEX_TSHARK)
    execute_process(COMMAND ${TAMVEX_TSHARK} -G folders
      OUTPUT_VARIABLE folders ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 60)
    if(rc EQUAL 0 AND folders MATCHES "(^|\n)Global Lua Plugins:[ \t]*([^\n]+)")
      string(STRIP "${CMAKE_MATCH_2}" lua_dir)
    endif()
    if(rc EQUAL 0 AND folders MATCHES "(^|\n)Program:[ \t]*([^\n]+)")
      string(STRIP "${CMAKE_MATCH_2}" program_dir)
      get_filename_component(wireshark_prefix "${program_dir}" DIRECTORY)
    endif()
  endif()
  if(lua_dir STREQUAL "")
    find_program(TAMVEX_PKG_CONFIG NAMES pkg-config pkgconf)
    mark_as_advanced(TAMVEX_PKG_CONFIG)
    if(TAMVEX_PKG_CONFIG)
      foreach(var libdir prefix)
        execute_process(COMMAND ${TAMVEX_PKG_CONFIG} --variable=${var} wireshark
          OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
        set(pc_${var} "")
        if(rc EQUAL 0)
          set(pc_${var} "${value}")
        endif()
      endforeach()
      if(NOT pc_libdir STREQUAL "" AND NOT pc_prefix STREQUAL "")
        set(lua_dir "${pc_libdir}/wireshark/plugins")
        set(wireshark_prefix "${pc_prefix}")
      endif()
    endif()
  endif()
  set(relative "")
  if(NOT lua_dir STREQUAL "" AND NOT wireshark_prefix STREQUAL "")
    file(TO_CMAKE_PATH "${lua_dir}" lua_dir)
    string(REGEX REPLACE "/+$" "" wireshark_prefix "${wireshark_prefix}")
    string(LENGTH "${wireshark_prefix}/" prefix_length)
    string(SUBSTRING "${lua_dir}/" 0 ${prefix_length} head)
    if(head STREQUAL "${wireshark_prefix}/")
      string(SUBSTRING "${lua_dir}" ${prefix_length} -1 relative)
    endif()
  endif()
  if(relative STREQUAL "")
    set(relative "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins")
    message(STATUS "Wireshark dissector: no Wireshark found here, installed to <prefix>/${relative}")
  else()
    message(STATUS "Wireshark dissector: installed to <prefix>/${relative} (this Wireshark reads ${lua_dir})")
  endif()
  set(TAMVEX_WIRESHARK_LUA_DIR "${relative}" CACHE STRING
    "Where the Wireshark dissector is installed, relative to the prefix")
endif()
