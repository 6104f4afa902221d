// The configuration write under what a caller may post: sixteen bodies of
// the largest size at once (what the daemon holds at its peak and keeps
// afterwards, MiB over before), and one body of 80,000 keys the record
// does not hold (time). Each request runs as the server runs a handler:
// within its charge of the handlers' budget.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "allocator.hpp"
#include "bounds.hpp"
#include "local_interface/request_bodies.hpp"
#include "runtime/status.hpp"
#include "local_interface/status_routes.hpp"

namespace zilvane {
namespace {

const std::string kConfig =
    R"({"api":{"url":"https://api.example","key":"k"},)"
    R"("node":{"id":"node-1","hardware_type":"tier1_rtlsdr","label":"Roof",)"
    R"("location":{"latitude":52.5,"longitude":13.4,"altitude_m":34.0}},)"
    R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
    R"("sdr":{"sample_rate":2048000,"gain":-1})";

// The largest body the interface reads, of `piece` repeated inside `open`.
std::string full_body(const std::string& open, const std::string& piece, const std::string& close) {
  std::string body = kConfig + "," + open;
  while (body.size() + piece.size() + close.size() + 1 <= bounds::kDaemonRequestBodyBytes) body += piece;
  if (body.back() == ',') body.pop_back();
  return body + close + "}";
}

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Writer {
  explicit Writer(const std::filesystem::path& dir) {
    // As the daemon sets its allocator up at start.
    allocator::map_large_blocks_alone();
    std::filesystem::create_directories(dir);
    state = make_app_state(dir / "config.toml", "n", "tier1_rtlsdr", "k");
    for (auto& r : route_table(state)) {
      if (r.path == "/config/write") handler = r.handler;
    }
  }
  int post(const std::string& body) const {
    HttpRequest req;
    req.method = "POST";
    req.path = "/config/write";
    req.body = body;
    HttpResponse res;
    HandlerBudget::Scope charged(handler_budget());
    handler(req, res);
    return charged.refused() ? 503 : res.status;
  }
  std::shared_ptr<AppState> state;
  RouteHandler handler;
};

std::filesystem::path bench_dir(const char* name) {
  return std::filesystem::temp_directory_path() / ("zilvane-bench-" + std::to_string(::getpid())) / name;
}

void SixteenLargestBodiesAtOnce(benchmark::State& st, std::string body) {
  const Writer writer(bench_dir("sixteen"));
  std::map<int, int> statuses;
  double peak = 0, kept = 0;
  for (auto _ : st) {
    const long before = status_kib("VmRSS:");
    reset_peak();
    std::vector<int> got(16);
    {
      std::vector<std::jthread> posts;
      for (int i = 0; i < 16; ++i) posts.emplace_back([&, i] { got[i] = writer.post(body); });
    }
    peak = std::max(peak, (status_kib("VmHWM:") - before) / 1024.0);
    kept = std::max(kept, (status_kib("VmRSS:") - before) / 1024.0);
    for (int s : got) ++statuses[s];
  }
  st.counters["peak_MiB"] = peak;
  st.counters["kept_MiB"] = kept;
  for (const auto& [status, n] : statuses) st.counters["status_" + std::to_string(status)] = n;
}
BENCHMARK_CAPTURE(SixteenLargestBodiesAtOnce, frequencies,
                  full_body(R"("scanning":{"fm":{"frequencies":[)", "0,", "]}}"))
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SixteenLargestBodiesAtOnce, unknown_arrays_100_deep,
                  full_body(R"("other":[)", std::string(100, '[') + std::string(100, ']') + ",", "]"))
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void UnknownKeys(benchmark::State& st) {
  const Writer writer(bench_dir("keys"));
  std::string body = kConfig;
  for (long i = 0; i < st.range(0); ++i) body += ",\"k" + std::to_string(i) + "\":1";
  body += "}";
  int status = 0;
  for (auto _ : st) status = writer.post(body);
  st.counters["status"] = status;
}
BENCHMARK(UnknownKeys)->Arg(10'000)->Arg(80'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zilvane
