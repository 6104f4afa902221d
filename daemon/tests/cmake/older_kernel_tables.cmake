# The socket tables as older kernels give them: a shared library the daemon
# runs with under LD_PRELOAD (a sanitizer build needs its runtime first).
add_library(older_kernel_tables SHARED ${CMAKE_CURRENT_SOURCE_DIR}/older_kernel_tables/older_kernel_tables.cpp)
target_link_libraries(older_kernel_tables PRIVATE ${CMAKE_DL_LIBS})
set(ZILVANE_OLDER_TABLES_PRELOAD "$<TARGET_FILE:older_kernel_tables>")
if(ZILVANE_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE ZILVANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZILVANE_OLDER_TABLES_PRELOAD "${ZILVANE_ASAN_RUNTIME}:$<TARGET_FILE:older_kernel_tables>")
endif()
target_compile_definitions(zilvane_test_support PUBLIC
  ZILVANE_OLDER_TABLES_PRELOAD="${ZILVANE_OLDER_TABLES_PRELOAD}")
add_dependencies(zilvane_test_support older_kernel_tables)
