#include "local_interface/request_flow.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <utility>

#include "logging.hpp"

namespace zilvane::http {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

std::optional<std::uint64_t> parse_length(const std::string& text) {
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

HttpResponse bare(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace

RequestFlow::RequestFlow(Planner planner, const FlowLimits& limits, RequestLink& link, Deadlines& deadlines)
    : planner_(std::move(planner)),
      limits_(limits),
      link_(link),
      deadlines_(deadlines),
      budget_(limits.body_budget),
      pool_(limits.workers, limits.worker_idle) {}

void RequestFlow::begin(Exchange& ex) { deadlines_.enter(ex.deadline, Phase::Head); }

bool RequestFlow::step(Exchange& ex, std::size_t head_bytes, const char* data, std::size_t size, bool& consumed) {
  consumed = false;
  if (ex.aborted) return false;
  if (!ex.started) return head_arrived(ex, head_bytes);
  if (size != 0) {
    // Bytes left unconsumed while parked are offered again on resume.
    consumed = take_body(ex, data, size);
    return true;
  }
  return body_complete(ex);
}

void RequestFlow::end(Exchange& ex) {
  for (BudgetClaim* claim : budget_.give_back(ex.budget)) {
    auto* next = static_cast<Exchange*>(claim->owner);
    deadlines_.enter(next->deadline, Phase::Body);
    link_.resume(next->con);
  }
  deadlines_.enter(ex.deadline, Phase::Idle);
}

// Requests still arriving while this runs are ended rather than parked.
void RequestFlow::stop() {
  const std::vector<BudgetClaim*> waiting = budget_.stop();
  pool_.shutdown();  // cancelled jobs resume their connection, aborted
  for (auto* claim : waiting) {
    auto* ex = static_cast<Exchange*>(claim->owner);
    ex->aborted = true;
    link_.resume(ex->con);
  }
}

bool RequestFlow::head_arrived(Exchange& ex, std::size_t head_bytes) {
  ex.started = true;
  const HttpRequest& req = ex.req;
  const bool has_length = req.has_header("Content-Length");
  const bool has_coding = req.has_header("Transfer-Encoding");
  const bool body_follows = has_coding || (has_length && req.get_header_value("Content-Length") != "0");
  if (head_bytes > limits_.max_head_bytes || req.headers.size() > limits_.max_header_lines) {
    return reply_now(ex, bare(431), body_follows);
  }
  // Which of two lengths frames the body is for the peer to guess and for
  // us to refuse.
  if (req.header_count("Content-Length") > 1 || (has_length && has_coding)) {
    return reply_now(ex, bare(400), body_follows);
  }

  ex.plan = planner_(req);
  if (ex.plan.reply) return reply_now(ex, std::move(*ex.plan.reply), body_follows);
  if (!body_follows) return true;  // the library calls again at once: body_complete

  if (has_length) ex.announced = parse_length(req.get_header_value("Content-Length"));
  if (ex.plan.too_large && ex.announced && *ex.announced > ex.plan.body_limit) {
    return reply_now(ex, std::move(*ex.plan.too_large), true);
  }
  // The budget is taken with the first body bytes: a request parked before
  // them would be called again as if its body had ended.
  ex.budget.owner = &ex;
  ex.budget.need = static_cast<std::size_t>(
      std::min<std::uint64_t>(ex.announced.value_or(ex.plan.body_limit), ex.plan.body_limit));
  deadlines_.enter(ex.deadline, Phase::Body);
  return true;
}

// False when the request has to wait for room in the budget (parked, the
// bytes not taken).
bool RequestFlow::take_body(Exchange& ex, const char* data, std::size_t n) {
  if (!ex.budget.held && !reserve_budget(ex)) return false;
  ex.received += n;
  std::string& body = ex.req.body;
  // The reservation covers the announced length (the library delivers no
  // more) or the whole limit.
  if (body.size() < ex.plan.body_limit) body.append(data, std::min(n, ex.plan.body_limit - body.size()));
  if (ex.received > ex.plan.body_limit && ex.plan.too_large && !body.empty()) {
    body.clear();
    body.shrink_to_fit();
  }
  return true;
}

bool RequestFlow::body_complete(Exchange& ex) {
  if (ex.reply) return send(ex, std::move(*ex.reply));
  if (ex.dispatched) return false;  // resumed without a reply: abandoned
  if (ex.announced && ex.received < *ex.announced) return true;  // not the end yet
  ex.dispatched = true;
  if (ex.received > ex.plan.body_limit && ex.plan.too_large) {
    return send(ex, std::move(*ex.plan.too_large));
  }
  if (!ex.plan.blocking) {
    HttpResponse res;
    run_handler(ex, res);
    return send(ex, std::move(res));
  }
  if (HttpResponse res; answered_at_once(ex, res)) return send(ex, std::move(res));
  deadlines_.enter(ex.deadline, Phase::Busy);
  link_.suspend(ex.con);
  Exchange* parked = &ex;
  const bool queued = pool_.submit({[this, parked] {
                                      HttpResponse res;
                                      run_handler(*parked, res);
                                      parked->reply = std::move(res);
                                      link_.resume(parked->con);
                                    },
                                    [this, parked] {
                                      parked->aborted = true;
                                      link_.resume(parked->con);
                                    }});
  if (!queued) {
    ex.aborted = true;
    link_.resume(ex.con);
  }
  return true;
}

// Whether a handler that may wait answered at once (Plan::at_once), judged
// now that it is due rather than when the head arrived.
bool RequestFlow::answered_at_once(Exchange& ex, HttpResponse& res) {
  if (!ex.plan.at_once) return false;
  log::CallerCaused caused;
  try {
    return ex.plan.at_once(ex.req, res);
  } catch (...) {
    return false;  // the handler has its turn on the pool
  }
}

void RequestFlow::run_handler(Exchange& ex, HttpResponse& res) {
  log::CallerCaused caused;
  try {
    if (ex.plan.handler) ex.plan.handler(ex.req, res);
  } catch (const std::exception& e) {
    log::error(lg(), "Request handler failed", {{"path", ex.req.path}, {"error", e.what()}});
    res = bare(500);
  } catch (...) {
    log::error(lg(), "Request handler failed", {{"path", ex.req.path}, {"error", "unknown error"}});
    res = bare(500);
  }
}

bool RequestFlow::reply_now(Exchange& ex, HttpResponse res, bool body_unread) {
  ex.dispatched = true;
  if (!body_unread) {
    // Sent from the next call, once the library has the request whole: a
    // reply queued earlier ends the connection.
    ex.reply = std::move(res);
    return true;
  }
  // Unread body bytes must not be taken for the next request.
  res.set_header("Connection", "close");
  return send(ex, std::move(res));
}

bool RequestFlow::send(Exchange& ex, HttpResponse res) {
  deadlines_.enter(ex.deadline, Phase::Busy);
  return link_.queue(ex.con, std::move(res));
}

// False when the request is parked until its share is free.
bool RequestFlow::reserve_budget(Exchange& ex) {
  const auto taken = budget_.take(ex.budget, [&] {
    deadlines_.enter(ex.deadline, Phase::Busy);
    link_.suspend(ex.con);
  });
  if (taken == BodyBudget::Taken::Stopped) ex.aborted = true;
  return taken == BodyBudget::Taken::Held;
}

}  // namespace zilvane::http
