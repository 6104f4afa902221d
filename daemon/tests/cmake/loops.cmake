# The daemon run end to end against the simulated dongle: the test starts
# the binary with the library preloaded.
if(TARGET scanning_daemon_test AND TARGET fake_rtlsdr)
  target_compile_definitions(scanning_daemon_test PRIVATE ZILVANE_FAKE_RTLSDR="$<TARGET_FILE:fake_rtlsdr>")
  add_dependencies(scanning_daemon_test fake_rtlsdr)
endif()
