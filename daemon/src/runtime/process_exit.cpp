#include "runtime/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "logging.hpp"

namespace zilvane {

void exit_process(int code) {
  try {
    log::flush_all();
  } catch (...) {
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

void exit_process(int code, const std::function<void()>& say_why) {
  try {
    log::seal();
    // The counts of lines left out so far come before the reason.
    log::flush_all();
    // Written whole, even by a thread that serves a caller.
    log::CallerCaused own(false);
    say_why();
    log::flush_written();
  } catch (...) {
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zilvane
