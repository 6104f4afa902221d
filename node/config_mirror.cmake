# zilvane_node_config: the desktop application's mirror of config.toml (its
# records, their JSON and TOML readers and writers, and the change of a few
# keys in the file's own text). It needs nothing but
# zilvane_common, so builds without the desktop application (the fuzz
# preset) have it too.
set(ZILVANE_NODE_CONFIG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/core/config_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/config_toml_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/config_toml_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/config_toml_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/json_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/toml_value.cpp)
add_library(zilvane_node_config STATIC ${ZILVANE_NODE_CONFIG_SOURCES})
target_include_directories(zilvane_node_config PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src/core)
target_link_libraries(zilvane_node_config PUBLIC zilvane_common)
