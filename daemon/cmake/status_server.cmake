# The local HTTP interface is served with cpp-httplib (Debian ships it as a
# shared library with a pkg-config file).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(zilvane_daemon_core PUBLIC PkgConfig::CPP_HTTPLIB)
