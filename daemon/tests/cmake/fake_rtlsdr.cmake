# The simulated RTL2832U dongle: a shared library with librtlsdr's interface.
# The daemon runs against it with LD_PRELOAD; the tests below link it ahead
# of librtlsdr so that its symbols win.
add_library(fake_rtlsdr SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fake_rtlsdr/fake_rtlsdr.cpp)
target_include_directories(fake_rtlsdr PRIVATE ${RTLSDR_INCLUDE_DIRS})
target_link_libraries(fake_rtlsdr PRIVATE Threads::Threads)

set(ZILVANE_FAKE_RTLSDR_TESTS fake_rtlsdr_test sdr_device_test)
foreach(t IN LISTS ZILVANE_FAKE_RTLSDR_TESTS)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fake_rtlsdr)
    target_link_options(${t} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${t} PRIVATE fake_rtlsdr)
    target_compile_definitions(${t} PRIVATE ZILVANE_FAKE_RTLSDR="$<TARGET_FILE:fake_rtlsdr>")
  endif()
endforeach()
