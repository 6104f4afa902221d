# The simulated RTL2832U dongle: a shared library with librtlsdr's interface.
# The daemon runs against it with LD_PRELOAD; the tests listed below link it
# ahead of librtlsdr so that its symbols win.
add_library(fake_rtlsdr SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fake_rtlsdr/fake_rtlsdr.cpp)
target_include_directories(fake_rtlsdr PRIVATE ${RTLSDR_INCLUDE_DIRS})
target_link_libraries(fake_rtlsdr PRIVATE Threads::Threads)

# The LD_PRELOAD value that puts the stand-in into a daemon process. A
# sanitizer build needs its runtime loaded first.
set(ZILVANE_FAKE_RTLSDR_PRELOAD "$<TARGET_FILE:fake_rtlsdr>")
if(ZILVANE_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE ZILVANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZILVANE_FAKE_RTLSDR_PRELOAD "${ZILVANE_ASAN_RUNTIME}:$<TARGET_FILE:fake_rtlsdr>")
endif()
target_compile_definitions(zilvane_test_support PUBLIC
  ZILVANE_FAKE_RTLSDR="$<TARGET_FILE:fake_rtlsdr>"
  ZILVANE_FAKE_RTLSDR_PRELOAD="${ZILVANE_FAKE_RTLSDR_PRELOAD}")
add_dependencies(zilvane_test_support fake_rtlsdr)

set(ZILVANE_FAKE_RTLSDR_TESTS fake_rtlsdr_test sdr_device_test)
foreach(t IN LISTS ZILVANE_FAKE_RTLSDR_TESTS)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fake_rtlsdr)
    target_link_options(${t} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${t} PRIVATE fake_rtlsdr)
  endif()
endforeach()
