# The signal-analysis kernels have wide (AVX2) and baseline forms chosen at
# run time that must give the same bits: no multiply may be fused into an
# add behind their back, whatever the compiler or flags default to.
file(GLOB ZILVANE_SIGNAL_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/sdr/*.cpp)
set_source_files_properties(${ZILVANE_SIGNAL_KERNEL_SOURCES} TARGET_DIRECTORY zilvane_daemon_core
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
