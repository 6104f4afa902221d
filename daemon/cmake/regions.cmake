# The region database lives in one JSON file (daemon/data/regions.json) that
# the desktop front end imports too; the daemon carries it compiled in, as
# REGION_DATABASE_TEXT from the generated header region_database_json.hpp
# (published as REGION_DATABASE_JSON by regions.hpp).
set(ZILVANE_REGIONS_JSON ${CMAKE_CURRENT_SOURCE_DIR}/data/regions.json)
set(ZILVANE_REGIONS_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/region_database_json.hpp)
add_custom_command(
  OUTPUT ${ZILVANE_REGIONS_HEADER}
  COMMAND ${CMAKE_COMMAND}
    -DINPUT=${ZILVANE_REGIONS_JSON}
    -DOUTPUT=${ZILVANE_REGIONS_HEADER}
    -DSYMBOL=REGION_DATABASE_TEXT
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/embed_text.cmake
  DEPENDS ${ZILVANE_REGIONS_JSON} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/embed_text.cmake
  COMMENT "Embedding the region database"
  VERBATIM)
target_sources(zilvane_daemon_core PRIVATE ${ZILVANE_REGIONS_HEADER})
