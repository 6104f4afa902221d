// How long giving memory back to the system takes after a burst of long
// replies, each built on a command thread of its own the way a reply of the
// service is (read in pieces, made into the page's text, its records read),
// and let go. The shell used to run this trim on the window's thread after
// every reply of a megabyte or more, unchanged ones included; the figures
// say how long it held the window's loop: after a burst, and once nothing
// is left to give back (a poll every 30 s of a long-lived account).
//
//   build/default/node/bench/node_give_back_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "give_back.hpp"

namespace {

// One command thread's reply: `reply_mib` read in 16-KiB pieces, copied
// once more, and a record of about 100 bytes for each of its 300 bytes or
// so, all let go before the thread ends.
void one_reply(std::size_t reply_mib) {
  std::string read;
  const std::string piece(16 * 1024, 'r');
  while (read.size() < (reply_mib << 20)) read += piece;
  std::string page_text = read;
  std::vector<std::unique_ptr<std::string>> records;
  for (std::size_t i = 0; i < page_text.size() / 300; ++i) {
    records.push_back(std::make_unique<std::string>(80 + i % 64, 'x'));
  }
  benchmark::DoNotOptimize(records.data());
}

// A burst of `calls` replies, at most 16 at a time, as the calls in flight
// allow.
void burst(int calls, std::size_t reply_mib) {
  for (int done = 0; done < calls;) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16 && done < calls; ++i, ++done) threads.emplace_back(one_reply, reply_mib);
    for (auto& t : threads) t.join();
  }
}

double trim_ms() {
  const auto start = std::chrono::steady_clock::now();
  zilvane::node::shell::trim_free_memory();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_TrimAfterBurst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    burst(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    state.ResumeTiming();
    state.SetIterationTime(trim_ms() / 1000);
  }
}
// Calls in the burst, MiB a reply.
BENCHMARK(BM_TrimAfterBurst)
    ->Args({16, 4})
    ->Args({64, 4})
    ->Args({64, 16})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_TrimWithNothingToGiveBack(benchmark::State& state) {
  burst(16, 4);
  zilvane::node::shell::trim_free_memory();
  for (auto _ : state) state.SetIterationTime(trim_ms() / 1000);
}
BENCHMARK(BM_TrimWithNothingToGiveBack)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
