# The local interface's tests against the daemon binary run it once with the
# simulated dongle preloaded.
if(TARGET daemon_routes_test AND TARGET fake_rtlsdr)
  add_dependencies(daemon_routes_test fake_rtlsdr)
  target_compile_definitions(daemon_routes_test PRIVATE ZILVANE_FAKE_RTLSDR="$<TARGET_FILE:fake_rtlsdr>")
endif()
