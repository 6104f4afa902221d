// Sixteen readings of config.toml at once, each within its call's share of
// the calls in flight, as the window's read_config calls are: what the
// application holds at its peak (MiB over before) and how many readings
// were refused. The files are under the size limit; what makes them costly
// is the tree toml++ would build of them.
//
//   build/default/node/bench/node_config_read_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bounds.hpp"
#include "call_router.hpp"
#include "config_mirror.hpp"
#include "http_transfer.hpp"

namespace {

using namespace zilvane;

const std::string kHead =
    "[api]\nurl = \"https://api.example\"\nkey = \"k\"\n\n"
    "[node]\nid = \"n\"\nhardware_type = \"tier1_rtlsdr\"\nlabel = \"Roof\"\n\n"
    "[node.location]\nlatitude = 1.5\nlongitude = 2.5\naltitude_m = 3.0\n\n"
    "[daemon]\nheartbeat_interval_secs = 15\nsubmit_interval_secs = 30\nstatus_bind = \"127.0.0.1:8420\"\n\n"
    "[sdr]\ndevice_index = 0\nsample_rate = 2048000\ncenter_frequency = 100000000\ngain = 0\n\n[extra]\n";

// A file of the largest size with `piece` repeated in one array.
std::string file_of(const std::string& piece, std::size_t bytes) {
  std::string text = kHead + "x = [";
  while (text.size() + piece.size() + 2 <= bytes) text += piece;
  return text + "]\n";
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void SixteenReadsAtOnce(benchmark::State& st, std::string text) {
  node::shell::CallBudget budget(node::shell::CallLimits{});
  double peak = 0;
  std::atomic<int> refused{0};
  for (auto _ : st) {
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    {
      std::vector<std::jthread> reads;
      for (int i = 0; i < 16; ++i) {
        reads.emplace_back([&] {
          auto share = budget.admit();
          http::ChargeScope charged(share->charge());
          if (!node::config_from_toml(text)) ++refused;
        });
      }
    }
    peak = std::max(peak, (status_kib("VmHWM:") - before) / 1024.0);
  }
  st.counters["peak_MiB"] = peak;
  st.counters["refused"] = refused.load();
}
BENCHMARK_CAPTURE(SixteenReadsAtOnce, empty_arrays, file_of("[],", bounds::kConfigFileBytes))
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SixteenReadsAtOnce, arrays_60_deep,
                  file_of(std::string(60, '[') + std::string(60, ']') + ",", bounds::kConfigFileBytes))
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// A sound file, then blank lines to the size limit, then a table given
// again: the fault is shown at its line a million lines down (every reading
// is refused, by the file's fault).
BENCHMARK_CAPTURE(SixteenReadsAtOnce, blank_lines_then_table_again,
                  kHead + std::string(bounds::kConfigFileBytes - kHead.size() - 16, '\n') + "[api]\n")
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// A file the owner might keep: some kilobytes of settings of their own.
BENCHMARK_CAPTURE(SixteenReadsAtOnce, kept_settings, file_of("1,", 16 * 1024))
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
