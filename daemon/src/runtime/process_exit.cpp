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
    say_why();
  } catch (...) {
  }
  exit_process(code);
}

}  // namespace zilvane
