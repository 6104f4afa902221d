// The page's calls that await an answer, between the window's thread and
// the command threads.
//
// A reply handle of the web engine belongs to the window's thread: it must
// be answered there, and its last release (which runs the engine's own
// clean-up of the call, not safe on any other thread) must happen there
// too. So a call's reply never leaves the window's thread: the router keeps
// it under a number, a command's thread carries only that number and its
// outcome, and the outcome is posted back to the window's thread, where the
// reply is answered and released. An outcome that arrives after its reply
// was dropped (the window went away) is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "bounds.hpp"
#include "dispatcher.hpp"
#include "http_transfer.hpp"
#include "result.hpp"

namespace zilvane::node::shell {

// What the page's calls to commands may hold at once, counted from the call
// until its reply has been let go: answered, or for a long reply, read by
// the page from where the shell keeps it (or dropped with the page). The
// bytes count from the first one of a reply that arrives.
//
// The calls to the service and the local ones (configuration, keyring, the
// daemon's status, sign-out) are bounded apart, each kind by these limits:
// calls hanging on a service that does not answer never keep the owner
// from the local ones.
//
// Calls: bounds::kCallsInFlight.
// Bytes of replies: as they arrive, what the command's transfers hold
// (each body and the decoders of compressed ones, http_transfer.hpp); once
// the command has answered, its reply if long (bounds::kLongReply and
// more; a short one is handed to the engine at once). A single call may
// pass that bound, but no call holds more than its own ceiling
// (bounds::kCallBytes), alone or not.
// The error text of a call refused as it comes, over either bound: nothing
// was run or sent, and the same call may be made again.
constexpr std::string_view kTooManyCalls = "too many calls in flight";
// The error text of a call whose command has run (its request may have gone
// out, and the service acted on it) but whose reply, once made, finds no
// room among the others' long replies. Never to be made again unasked: a key
// rotation or a registration made twice does not do what the first did.
constexpr std::string_view kNoRoomForReply = "no room for the reply among the replies in flight";
// The error text of a call the page gave up (see CallRouter::cancel).
constexpr std::string_view kCallCancelled = "the call was cancelled";

enum class CallKind {
  local,    // answered on this machine
  service,  // sent to the service, whose answers may be long, slow or never come
};
// A command that takes the service's address (`apiUrl`) calls the service.
CallKind call_kind(std::string_view command);

struct CallLimits {
  std::size_t calls = bounds::kCallsInFlight;
  std::size_t long_reply_bytes = bounds::kCallBytesInFlight;
  // What one call may hold, alone too.
  std::size_t call_bytes = bounds::kCallBytes;
};

// A reply from this size on leaves memory behind worth giving back once it
// has been let go (see CallBudget).

// A call's place within the limits, from its start until the last copy of
// its handle goes (on any thread).
class CallShare {
 public:
  CallShare() = default;  // holds nothing
  // The call's reply is `reply_bytes` long. When `kept` (it goes on to the
  // page), a long reply's bytes are held too: false, and nothing held, when
  // they would pass the limit while other long replies hold bytes, or the
  // call's own ceiling.
  // What its command's transfers took while it ran is given back then.
  bool hold(std::size_t reply_bytes, bool kept);
  // What the call's command asks before its transfers' replies take memory
  // (Dispatcher::dispatch); nothing for a share that holds nothing.
  std::shared_ptr<http::MemoryCharge> charge() const;

 private:
  friend class CallBudget;
  // The two things a share holds: its call's slot among the calls in
  // flight, and the bytes charged to the call; the charge holds the slot,
  // and both go with the last copy of the share.
  struct Slot;
  struct Charge;
  explicit CallShare(std::shared_ptr<Charge> charge) : charge_(std::move(charge)) {}
  std::shared_ptr<Charge> charge_;
};

// The calls in flight and the bytes of their long replies. Thread-safe; a
// share may outlive the budget. `give_back` runs (on the thread that lets
// it go) when the share of a call whose reply was bounds::kGiveBackAfter or longer
// goes.
class CallBudget {
 public:
  explicit CallBudget(CallLimits limits, std::function<void()> give_back = {});
  // A share for one more call; nothing when the calls are at their limit.
  std::optional<CallShare> admit();
  std::size_t calls() const;
  std::size_t long_reply_bytes() const;

 private:
  friend class CallShare;
  struct State;
  std::shared_ptr<State> state_;
};

// A reply the page awaits. Used and destroyed on the window's thread only.
class Answer {
 public:
  virtual ~Answer() = default;
  // `json_text` is handed over, so the answer can let it go as soon as it
  // has passed it on.
  virtual void ok(std::string json_text) = 0;
  // A long reply (bounds::kLongReply bytes or more) with its reply_tag(), which the
  // page may send back with its next call of the same command, and the
  // call's share: an answer that keeps the text for the page to read keeps
  // the share with it, until the text is let go.
  virtual void ok_tagged(std::string json_text, std::string tag, CallShare share) {
    (void)tag;
    (void)share;
    ok(std::move(json_text));
  }
  // The reply's text is the one whose tag the page sent: it keeps that text.
  virtual void unchanged() = 0;
  virtual void fail(const std::string& text) = 0;
};

// Replies from this size on are tagged (and read by the page from its own
// origin rather than copied into the engine: see the shell).

// The tag of a reply's page text: its SHA-256, 64 lower-case hex digits.
// A poller that already holds a long text sends its tag with the call, and
// an equal reply is answered "unchanged" instead of being handed over again:
// handing a reply of megabytes to the page cost the window more than two
// seconds of processor time each poll, for a text the page already had.
std::string reply_tag(std::string_view page_text);

// A reply's JSON text as the page is handed it: one JavaScript string,
// which the page's bridge parses. Every character outside ASCII is written
// as a \u escape, which a JSON reader reads as the same character, so the
// engine keeps the string at one byte a character and takes it over with a
// plain copy, with no conversion. A text that is not UTF-8 fails with the
// error text for the page. The router makes it on the command's thread, so
// the window's thread does no work on a reply beyond that copy. The
// escaped text may be six times the reply (U+FFFD, three bytes, is written
// in six): its length is found first and asked of `charge` before it is
// made, and a refusal fails with kNoRoomForReply.
Result<std::string> page_reply_text(std::string json_text, http::MemoryCharge* charge = nullptr);

class CallRouter {
 public:
  using Id = std::uint64_t;
  // The page's own number for a call, by which it may give the call up
  // (0: none).
  using PageCall = std::uint64_t;
  // Runs a job on the window's thread at its next turn; callable from any
  // thread, also after the router is gone (the job then does nothing).
  using Post = std::function<void(std::function<void()>)>;

  // `limits` bound each kind of call; `give_back`: see CallBudget.
  explicit CallRouter(Post post, CallLimits limits = {}, std::function<void()> give_back = {});
  ~CallRouter();
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // Window's thread. Keeps `reply` until answer() or clear(), and with a
  // `page_call`, until cancel() of that number.
  Id keep(std::unique_ptr<Answer> reply, PageCall page_call = 0);
  // keep(), for a call that runs on a thread of the shell's own: `stop` is
  // requested when the reply is dropped by clear() or cancel().
  Id keep(std::unique_ptr<Answer> reply, PageCall page_call, std::stop_source stop);
  // Window's thread. Whether the reply kept as `id` still waits.
  bool kept(Id id) const { return book_->open.contains(id); }
  // Window's thread. Answers and releases the reply kept as `id`; nothing
  // for a number that is no longer kept.
  void answer(Id id, Outcome outcome);
  // Any thread: answer() on the window's thread.
  void answer_later(Id id, Outcome outcome) const;
  // Window's thread: dispatches a page's call, answered through this
  // router with its reply made into page_reply_text() on the command's
  // thread. A long reply is tagged there too, and answered unchanged() when
  // its tag equals `unless_tag` (the tag of the text the page holds). A call
  // over the limits of its kind as it comes fails at once with
  // kTooManyCalls, before anything runs. Once its command has run, it fails
  // with its command's own text (a transfer refused room for its reply
  // reads as the command reads a body it could not read), or with
  // kNoRoomForReply when its long reply comes while the others hold too
  // many bytes: never kTooManyCalls, which the page makes again.
  void call(Dispatcher& dispatcher, std::string_view name, std::string args_json, std::unique_ptr<Answer> reply,
            std::string unless_tag = {}, PageCall page_call = 0);
  // call(), for a call already admitted with admit(call_kind(name)): the
  // shell admits a call, and charges its arguments to the share, before it
  // copies them out of the engine.
  void call(Dispatcher& dispatcher, std::string_view name, std::string args_json, std::unique_ptr<Answer> reply,
            std::string unless_tag, PageCall page_call, CallShare share);
  // Window's thread: the page no longer waits for its call `page_call`. The
  // call is stopped (its transfer ends at once) and its reply fails with
  // kCallCancelled; the call stays in flight until its command has ended.
  // Nothing for a call that has been answered.
  void cancel(PageCall page_call);
  // Window's thread: the page is gone (a new one loaded, or the window is
  // going). Every reply still waiting is dropped unanswered and its call
  // stopped; an outcome that comes later is dropped with its share.
  void clear();

  std::size_t waiting() const;
  const CallBudget& budget(CallKind kind) const { return kind == CallKind::service ? service_ : local_; }
  // A share for a call the shell answers itself (the updater's, which go
  // to the service), under the service calls' limits.
  std::optional<CallShare> admit() { return service_.admit(); }
  // A share for one more call of `kind`; nothing when its calls are at
  // their limit.
  std::optional<CallShare> admit(CallKind kind) { return (kind == CallKind::service ? service_ : local_).admit(); }

 private:
  struct Open {
    std::unique_ptr<Answer> reply;
    PageCall page_call = 0;
    std::stop_source stop;
  };
  struct Book {
    Id next = 1;
    std::map<Id, Open> open;
  };
  // An outcome on its way to the window's thread.
  struct Settled {
    Outcome outcome;
    std::string tag;  // of a long reply
    bool unchanged = false;
    CallShare share;
  };
  static void settle(Book& book, Id id, Settled settled);
  static void post_settle(const Post& post, std::weak_ptr<Book> book, Id id, Settled settled);

  Post post_;
  CallBudget local_;
  CallBudget service_;
  // Jobs posted by command threads hold it weakly: one that runs after the
  // router is gone finds nothing. Only the window's thread locks it.
  std::shared_ptr<Book> book_;
};

}  // namespace zilvane::node::shell
