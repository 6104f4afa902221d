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
#include <string>
#include <string_view>
#include <utility>

#include "dispatcher.hpp"
#include "result.hpp"

namespace zilvane::node::shell {

// A reply the page awaits. Used and destroyed on the window's thread only.
class Answer {
 public:
  virtual ~Answer() = default;
  // `json_text` is handed over, so the answer can let it go as soon as it
  // has passed it on.
  virtual void ok(std::string json_text) = 0;
  // A long reply (kLongReply bytes or more) with its reply_tag(), which the
  // page may send back with its next call of the same command.
  virtual void ok_tagged(std::string json_text, std::string tag) {
    (void)tag;
    ok(std::move(json_text));
  }
  // The reply's text is the one whose tag the page sent: it keeps that text.
  virtual void unchanged() = 0;
  virtual void fail(const std::string& text) = 0;
};

// Replies from this size on are tagged (and read by the page from its own
// origin rather than copied into the engine: see the shell).
constexpr std::size_t kLongReply = 64 * 1024;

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
// the window's thread does no work on a reply beyond that copy.
Result<std::string> page_reply_text(std::string json_text);

class CallRouter {
 public:
  using Id = std::uint64_t;
  // Runs a job on the window's thread at its next turn; callable from any
  // thread, also after the router is gone (the job then does nothing).
  using Post = std::function<void(std::function<void()>)>;

  explicit CallRouter(Post post);
  ~CallRouter();
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // Window's thread. Keeps `reply` until answer() or clear().
  Id keep(std::unique_ptr<Answer> reply);
  // Window's thread. Answers and releases the reply kept as `id`; nothing
  // for a number that is no longer kept.
  void answer(Id id, Outcome outcome);
  // Any thread: answer() on the window's thread.
  void answer_later(Id id, Outcome outcome) const;
  // Window's thread: dispatches a page's call, answered through this
  // router with its reply made into page_reply_text() on the command's
  // thread. A long reply is tagged there too, and answered unchanged() when
  // its tag equals `unless_tag` (the tag of the text the page holds).
  void call(Dispatcher& dispatcher, std::string_view name, std::string args_json, std::unique_ptr<Answer> reply,
            std::string unless_tag = {});
  // Window's thread: drops every reply still waiting (the window is going).
  void clear();

  std::size_t waiting() const;

 private:
  struct Book {
    Id next = 1;
    std::map<Id, std::unique_ptr<Answer>> open;
  };
  // An outcome on its way to the window's thread.
  struct Settled {
    Outcome outcome;
    std::string tag;  // of a long reply
    bool unchanged = false;
  };
  static void settle(Book& book, Id id, Settled settled);
  static void post_settle(const Post& post, std::weak_ptr<Book> book, Id id, Settled settled);

  Post post_;
  // Jobs posted by command threads hold it weakly: one that runs after the
  // router is gone finds nothing. Only the window's thread locks it.
  std::shared_ptr<Book> book_;
};

}  // namespace zilvane::node::shell
