/*
 * Runs the daemon; an exception that escapes it becomes an error message on stderr and exit code
 * 1.
 */
#include <cstdio>
#include <exception>

#include "runtime/daemon.hpp"

int main(int argc, char** argv) {
  try {
    return zilvane::run_daemon(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fputs("Error: unknown error\n", stderr);
    return 1;
  }
}
