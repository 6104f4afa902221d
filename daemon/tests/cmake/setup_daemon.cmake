# A build of the daemon whose built-in service origin is taken from the
# environment (ZILVANE_TEST_SERVICE_ORIGIN), so the first-run setup can be
# run end to end against the stand-in backend on a port chosen at test time.
# Its own service_origin() definition keeps the library's one out of the link.
add_executable(zilvane-daemon-test-origin
  ${PROJECT_SOURCE_DIR}/daemon/src/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/origin/service_origin_from_env.cpp)
target_link_libraries(zilvane-daemon-test-origin PRIVATE zilvane_daemon_core)

if(TARGET setup_daemon_test)
  add_dependencies(setup_daemon_test zilvane-daemon-test-origin)
  target_compile_definitions(setup_daemon_test PRIVATE
    ZILVANE_DAEMON_TEST_ORIGIN_BIN="$<TARGET_FILE:zilvane-daemon-test-origin>")
endif()
