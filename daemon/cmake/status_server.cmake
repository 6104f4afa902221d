# The local HTTP interface is served with libmicrohttpd (event-driven, with
# per-connection memory and connection limits).
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(zilvane_daemon_core PUBLIC PkgConfig::MICROHTTPD)
