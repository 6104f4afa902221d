// The event-driven HTTP/1.1 server under the local interface.
//
// A few event threads read and answer the connections; handlers that may
// wait (device, file and network work) run on a small pool of worker threads
// while their connection is parked, so quick replies never queue behind
// them. Requests on one connection, pipelined or not, are answered in order.
//
// Everything a client can make the server hold is bounded:
//   - a request head (request line and header lines) of at most
//     `max_head_bytes` and `max_header_lines` lines, 431 beyond (the library
//     enforces the size as a per-connection memory limit, so an oversized
//     head is never buffered whole);
//   - the rest of the head within `head_timeout` of its request line, the
//     body within `body_timeout` of the head, and a connection without a
//     request in progress (new or kept alive) closes after `idle_timeout`:
//     a client that trickles bytes cannot keep a connection for long;
//   - at most `max_connections` connections (later ones are closed as
//     they are accepted until one closes). With a ShareOf, connections are
//     shared by user: a connection whose caller has a share (see ShareOf)
//     is closed at once, not queued, when its share already holds a
//     quarter of `max_connections`, or all shares together hold half; the
//     other half stays for callers who always find room. On a socket bound
//     to one address this is judged as the connection is accepted, before
//     the library sets anything up for it;
//   - a connection's memory: a pool of `max_head_bytes` and 8 KiB more,
//     small enough that the library takes it from the allocator rather
//     than mapping it afresh (bounds.hpp);
//   - request bodies kept in memory at once at most `body_budget` bytes; a
//     request that would pass it waits until others are done;
//   - at most `workers` handlers running at once on the pool;
//   - the threads: `event_threads` for the server's life, and while the
//     listen queue is crowded `helper_threads` more that take connections
//     off it, refuse those the shares have no room for and hand the rest
//     to the event threads; an idle server holds no helper and no worker
//     (but the one acceptor when it accepts in batches);
//   - the local ports of callers that never close: a connection the server
//     closes first (refused, late, or ended after its reply) is reset once
//     the caller has acknowledged the server's FIN, so the caller's end
//     does not sit in CLOSE-WAIT holding its port; one whose caller keeps
//     its receive window shut is dropped after `unread_reply_grace`, so
//     the kernel does not keep the unread reply for minutes.
//   - its log: the lines written while a request is read, planned and
//     answered (the planner's and handlers' too) are caller-caused
//     (log::CallerCaused), a few of each kind per interval and then a count,
//     unless the planner's handler says otherwise.
// Two Content-Length headers, or Content-Length with Transfer-Encoding,
// make the body's length ambiguous: 400.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "local_interface/http_message.hpp"
#include "result.hpp"

namespace zilvane::http {

struct ServerLimits {
  std::size_t max_head_bytes = bounds::kDaemonRequestHeadBytes;
  std::size_t max_header_lines = bounds::kDaemonRequestHeaderLines;
  std::chrono::milliseconds head_timeout{bounds::kDaemonHeadMs};
  std::chrono::milliseconds body_timeout{bounds::kDaemonBodyMs};
  std::chrono::milliseconds idle_timeout{bounds::kDaemonIdleMs};
  // A reply the client does not read (or any other stall the deadlines
  // above do not cover) ends the connection after this long without
  // progress.
  std::chrono::seconds stall_timeout{bounds::kDaemonStallSeconds};
  // A reply whose caller keeps its receive window shut this long is
  // dropped with its connection, whether the server has closed it or not
  // (bounds.hpp).
  std::chrono::milliseconds unread_reply_grace{std::chrono::seconds(bounds::kDaemonUnreadReplySeconds)};
  unsigned max_connections = bounds::kDaemonConnections;
  std::size_t body_budget = bounds::kDaemonBodyBytesInFlight;
  unsigned workers = bounds::kDaemonHandlerThreads;
  // Threads that read and answer connections (each with its own share of
  // the connections).
  unsigned event_threads = bounds::kDaemonEventThreads;
  // Threads that take connections off the listen queue beside the event
  // threads while it is crowded (more than `crowded_queue` connections
  // waiting at a sweep); they end once no sweep has found it crowded for
  // `helpers_calm`.
  unsigned helper_threads = bounds::kDaemonAcceptHelpers;
  unsigned crowded_queue = bounds::kDaemonCrowdedQueue;
  std::chrono::milliseconds helpers_calm{bounds::kDaemonAcceptHelpersCalmMs};
  // Connections a helper accepts before it looks their callers up, all in
  // one call of the ShareOf: more than one only where each lookup costs a
  // read of the kernel's whole table (the text tables), since every
  // connection of a batch waits for the last of its lookups.
  unsigned helper_batch = 1;
  // Where each lookup costs a read of the kernel's whole table: with a
  // ShareOf, the event threads take no connections themselves and only
  // serve those handed to them. One helper (the acceptor) takes every
  // connection for the server's life, the others join it while the queue
  // is crowded, and what a helper holds for a lookup, up to
  // `helper_batch`, is held beside `max_connections`.
  bool accept_in_batches = false;
  // Pool threads without work end after this long.
  std::chrono::milliseconds worker_idle{10000};
  // How often late connections are looked for.
  std::chrono::milliseconds sweep_interval{250};
};

// The most accepted connections that may wait for their lookup or be
// looked up at once, held beside `max_connections`: none unless the
// server accepts in batches.
inline std::size_t held_for_lookups(const ServerLimits& limits) {
  if (!limits.accept_in_batches) return 0;
  return std::size_t{std::max(limits.helper_threads, 1u)} * std::max(limits.helper_batch, 1u);
}

// What each of `sockets` listening sockets is given of `limits`.
ServerLimits socket_share(const ServerLimits& limits, std::size_t sockets);

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// How a request goes on once its head has arrived.
struct Plan {
  // Sent at once instead of running a handler. A body the request carries
  // is not read; the connection closes after the reply.
  std::optional<HttpResponse> reply;
  // Body bytes kept for the handler; later bytes are read and dropped.
  std::size_t body_limit = 0;
  // When set, a body longer than `body_limit` is answered with this reply
  // (once the body has ended) instead of running the handler.
  std::optional<HttpResponse> too_large;
  // The handler may wait: run it on the worker pool.
  bool blocking = false;
  Handler handler;
  // For a handler that may wait: answers on the event thread when it can
  // without waiting, asked when the handler is due (once the body has
  // ended); false sends the request to the worker pool after all.
  std::function<bool(const HttpRequest&, HttpResponse&)> at_once;
};

// Called on the event thread with the head of each request (no body yet).
using Planner = std::function<Plan(const HttpRequest&)>;

// The two ends of a connection: numeric addresses and ports.
struct ConnectionEnds {
  std::string remote_addr;
  int remote_port = 0;
  std::string local_addr;
  int local_port = 0;
};

// Called for connections as they are accepted (one at a time on an event
// thread, several at once on a helper), giving for each in turn:
// nothing when its caller always finds room, else the share (a user's) its
// connection counts against, or kCallerGone for a connection whose caller
// can no longer read a reply (it has closed or reset it): closed at once,
// on a socket bound to one address before the library sets anything up
// for it, so a storm of connections dropped as soon as they are made costs
// little more than their accept.
inline constexpr std::uint64_t kCallerGone = ~std::uint64_t{0} - 1;
using ShareOf = std::function<std::vector<std::optional<std::uint64_t>>(const std::vector<ConnectionEnds>&)>;

// Serves on the listening sockets `listen_fds` (taken over and closed at
// the end) until `stop` is requested; `on_serving` is called once requests
// are being answered on all of them. The limits hold for all of them
// together: each socket has its share of the connections, the body budget,
// the workers and the event threads. Handlers still running when stop is
// requested are waited for. Fails only when the server cannot start.
Status serve(std::vector<int> listen_fds, Planner planner, const ServerLimits& limits, std::stop_token stop,
             const std::function<void()>& on_serving = {}, ShareOf share_of = {});

}  // namespace zilvane::http
