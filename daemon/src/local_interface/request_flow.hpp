// The steps of one request once its head has arrived: the head's limits,
// the plan, the body kept within its limit and the server's body budget,
// the handler (at once, or on the worker pool while the connection is
// parked) and the reply. The library is reached through RequestLink alone,
// so the steps can be followed without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "local_interface/body_budget.hpp"
#include "local_interface/deadlines.hpp"
#include "local_interface/http_server.hpp"
#include "local_interface/worker_pool.hpp"

namespace zilvane::http {

// What the steps need of the library, for the connection `con` (the
// library's handle, opaque here).
class RequestLink {
 public:
  virtual ~RequestLink() = default;
  // Parks the connection: no more calls for it until resumed.
  virtual void suspend(void* con) = 0;
  // Calls again for it (from any thread).
  virtual void resume(void* con) = 0;
  // Queues the reply; false when it cannot (the connection is closed).
  virtual bool queue(void* con, HttpResponse res) = 0;
};

// One request on its way.
struct Exchange {
  void* con = nullptr;
  Deadline* deadline = nullptr;  // its connection's
  bool started = false;          // the head has been seen
  bool aborted = false;          // close without a reply
  HttpRequest req;
  Plan plan;
  std::optional<std::uint64_t> announced;  // Content-Length
  std::uint64_t received = 0;              // body bytes, kept or not
  BudgetClaim budget;                      // its share of the body budget
  bool dispatched = false;
  std::optional<HttpResponse> reply;
};

struct FlowLimits {
  std::size_t max_head_bytes = 0;
  std::size_t max_header_lines = 0;
  std::size_t body_budget = 0;
  unsigned workers = 1;
  std::chrono::milliseconds worker_idle{10000};
};

class RequestFlow {
 public:
  RequestFlow(Planner planner, const FlowLimits& limits, RequestLink& link, Deadlines& deadlines);
  RequestFlow(const RequestFlow&) = delete;
  RequestFlow& operator=(const RequestFlow&) = delete;

  // The request line has arrived.
  void begin(Exchange& ex);
  // Each call of the library for the request: first with the head
  // (`ex.req` filled with it, `head_bytes` its size), then with body bytes
  // as they come (`consumed` false leaves them to be offered again), then
  // with none at the end of the body. False closes the connection.
  bool step(Exchange& ex, std::size_t head_bytes, const char* data, std::size_t size, bool& consumed);
  // The request has ended, answered or not.
  void end(Exchange& ex);
  // Ends every parked request and waits for the running handlers.
  void stop();

  std::size_t budget_used() const { return budget_.used(); }

 private:
  bool head_arrived(Exchange& ex, std::size_t head_bytes);
  bool take_body(Exchange& ex, const char* data, std::size_t n);
  bool body_complete(Exchange& ex);
  static bool answered_at_once(Exchange& ex, HttpResponse& res);
  void run_handler(Exchange& ex, HttpResponse& res);
  bool reply_now(Exchange& ex, HttpResponse res, bool body_unread);
  bool send(Exchange& ex, HttpResponse res);
  bool reserve_budget(Exchange& ex);

  Planner planner_;
  const FlowLimits limits_;
  RequestLink& link_;
  Deadlines& deadlines_;
  BodyBudget budget_;
  WorkerPool pool_;
};

}  // namespace zilvane::http
