# The dissector test reads the plugin from the source tree, as a user would
# load it with -X lua_script:.
if(TARGET dissector_test)
  target_compile_definitions(dissector_test PRIVATE
    TAMVEX_LUA_DISSECTOR="${CMAKE_SOURCE_DIR}/tools/wireshark/tamvex.lua")
endif()
