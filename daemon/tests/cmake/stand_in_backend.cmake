# The stand-in backend (support/stand_in_backend.cpp) serves HTTPS with
# cpp-httplib, whose Debian build is a shared library with TLS enabled; its
# compile flags (CPPHTTPLIB_OPENSSL_SUPPORT, ...) must match that build.
pkg_check_modules(ZILVANE_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# It compresses a reply itself with zlib when a test asks for gzip.
find_package(ZLIB REQUIRED)
target_link_libraries(zilvane_test_support PUBLIC PkgConfig::ZILVANE_TEST_HTTPLIB OpenSSL::SSL ZLIB::ZLIB)
