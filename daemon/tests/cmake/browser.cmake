# The dashboard page in headless Chromium (Debian's chromium, driven by
# playwright-core from daemon/tests/browser, installed by scripts/install-deps).
# The screenshot is kept in the build folder: tests/artifacts/dashboard.png.
find_program(ZILVANE_NODE node)
if(ZILVANE_NODE)
  add_test(NAME dashboard_browser
    COMMAND ${ZILVANE_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/dashboard.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(dashboard_browser PROPERTIES
    ENVIRONMENT "ZILVANE_DAEMON_BIN=$<TARGET_FILE:zilvane-daemon>;ZILVANE_ARTIFACT_DIR=${CMAKE_CURRENT_BINARY_DIR}/artifacts"
    TIMEOUT 180
    LABELS browser)
else()
  message(WARNING "node not found: the dashboard browser test is not registered")
endif()
