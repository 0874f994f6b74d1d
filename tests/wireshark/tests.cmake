# The dissector test reads the plugin from the source tree, as a user would
# load it with -X lua_script:.
if(TARGET dissector_test)
  target_compile_definitions(dissector_test PRIVATE
    TAMVEX_LUA_DISSECTOR="${CMAKE_SOURCE_DIR}/tools/wireshark/tamvex.lua")
endif()
# It runs the built tvcat's demo in its capture.
if(TARGET dissector_test AND TARGET tvcat)
  add_dependencies(dissector_test tvcat)
  target_compile_definitions(dissector_test PRIVATE TAMVEX_TVCAT="$<TARGET_FILE:tvcat>")
endif()
