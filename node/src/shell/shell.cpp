#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "allocator.hpp"
#include "app_paths.hpp"
#include "bounds.hpp"
#include "call_gate.hpp"
#include "call_message.hpp"
#include "call_router.hpp"
#include "command_bodies.hpp"
#include "dispatcher.hpp"
#include "event_hub.hpp"
#include "fsutil.hpp"
#include "give_back.hpp"
#include "json_write.hpp"
#include "local_service_commands.hpp"
#include "operations.hpp"
#include "parked_replies.hpp"
#include "partner_settings.hpp"
#include "process.hpp"
#include "update_checks.hpp"
#include "updater.hpp"
#include "workers.hpp"

namespace zilvane::node::shell {
namespace {

using nlohmann::json;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Set in the environment for the one restart that switches WebKit's
// allocator (see run), so that the restarted process never restarts again.
constexpr const char* kAllocatorRestartMarker = "ZILVANE_ALLOCATOR_RESTARTED";

// How long the exit waits for the commands still running once they have
// been asked to stop. With the side programs' own waits (process.hpp) the
// application is gone within a second of a quit, whatever was in flight.
constexpr std::chrono::milliseconds kCommandsAtExit{250};

// Runs `fn` on the main loop's thread, at its next turn. Never in the
// calling thread: once the loop has ended, reports of side programs and
// commands that still arrive are dropped, not run against a shell that is
// going away.
void on_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The "length" of a string value (its UTF-16 units), read without copying it.
std::size_t length_of(JSCValue* v) {
  JSCValue* length = jsc_value_object_get_property(v, "length");
  const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A call's text is read out of the engine a slice of this many UTF-16
// units at a time, when it is longer. Read whole, the engine copied a text
// of a million characters twice, each time into memory of its own (mapped
// afresh, then unmapped): with texts of a megabyte coming one after
// another, the window's thread spent more than half its time copying and
// faulting pages in. A slice's copies stay small, where the allocators
// reuse their memory: with slices of 64 Ki units, the engine's copies of a
// slice of U+1E01 take 128 KiB of UTF-16 and 192 KiB of UTF-8, and a call
// of a million such units took 55-66 ms of the window's thread (at a load
// of 30 on 8 cores); with 16 Ki units, 28-54 ms, and ASCII texts 8 ms as
// before.
constexpr std::size_t kTextSliceUnits = 16 * 1024;

// Whether the UTF-16 unit at `i` of a string value is the first of a pair.
bool high_surrogate_at(JSCValue* v, std::size_t i) {
  JSCValue* code =
      jsc_value_object_invoke_method(v, "charCodeAt", G_TYPE_INT, static_cast<gint>(i), G_TYPE_NONE);
  if (code == nullptr) return false;
  const double c = jsc_value_is_number(code) ? jsc_value_to_double(code) : 0;
  g_object_unref(code);
  return c >= 0xD800 && c <= 0xDBFF;
}

// The UTF-16 units a UTF-8 text stands for: a unit for each byte that does
// not continue a character, and one more for each that starts one of four
// bytes. Eight bytes at a time: a call's text runs to megabytes.
std::size_t utf16_units_of(std::string_view utf8) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto count = [](std::uint64_t w) {
    const std::uint64_t continues = w & ~(w << 1) & kHigh;          // 10xxxxxx
    const std::uint64_t fours = w & (w << 1) & (w << 2) & (w << 3) & kHigh;  // 1111xxxx
    // Each mask holds one bit a byte at most: their sum is the count.
    const auto ones = [](std::uint64_t m) { return static_cast<std::size_t>(((m >> 7) * 0x0101010101010101ULL) >> 56); };
    return 8 - ones(continues) + ones(fours);
  };
  std::size_t n = 0, i = 0;
  for (; i + 8 <= utf8.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, utf8.data() + i, sizeof w);
    n += count(w);
  }
  for (; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    n += static_cast<std::size_t>((b & 0xC0U) != 0x80U) + static_cast<std::size_t>(b >= 0xF0U);
  }
  return n;
}

// The UTF-8 text of a string value of `units` UTF-16 units, read a slice at
// a time into one string; a pair is never cut between two slices. A slice
// that does not come out whole (a NUL, or a lone surrogate, which the
// engine does not write as UTF-8) ends the reading: the caller then reads
// the text as it always did, whole, so it gets the same text.
class TextInSlices {
 public:
  enum class Step { more, done, not_whole };

  TextInSlices(JSCValue* v, std::size_t units) : value_(v), units_(units), out_(units) {}

  // Reads the next slice.
  Step next() {
    if (at_ >= units_) return Step::done;
    std::size_t end = std::min(units_, at_ + kTextSliceUnits);
    if (end < units_ && high_surrogate_at(value_, end - 1)) --end;
    JSCValue* slice = jsc_value_object_invoke_method(value_, "slice", G_TYPE_INT, static_cast<gint>(at_), G_TYPE_INT,
                                                     static_cast<gint>(end), G_TYPE_NONE);
    gchar* piece = slice != nullptr && jsc_value_is_string(slice) ? jsc_value_to_string(slice) : nullptr;
    if (slice != nullptr) g_object_unref(slice);
    if (piece == nullptr) return Step::not_whole;
    const std::string_view text(piece);
    const bool whole = utf16_units_of(text) == end - at_;
    if (whole) out_.append(text, end - at_);
    g_free(piece);
    if (!whole) return Step::not_whole;
    at_ = end;
    return at_ >= units_ ? Step::done : Step::more;
  }
  std::string take() { return out_.take(); }

 private:
  JSCValue* value_;
  std::size_t units_;
  std::size_t at_ = 0;
  SlicedText out_;
};

// A string value's text, read whole by the engine.
std::string whole_text(JSCValue* v) {
  const std::unique_ptr<gchar, decltype(&g_free)> raw(jsc_value_to_string(v), g_free);
  return raw != nullptr ? std::string(raw.get()) : std::string();
}

// How long one turn of the window's loop reads the texts of the calls
// waiting. Calls of a megabyte each, each read whole as it came, held the
// loop for 120-140 ms at a time on a busy machine (the engine hands over
// more than one call in a turn, and each took 30-40 ms), and the window
// stopped drawing and answering for as long.
constexpr std::chrono::microseconds kReadingTurn{2000};

// The context is built on a thread with a large stack, as the embedded
// configuration's parse may recurse deeply; start-up waits for it.
ApplicationContext build_context_on_own_thread(const ContextSettings& settings) {
  struct Job {
    const ContextSettings* settings;
    std::optional<Result<ApplicationContext>> out;
  } job{&settings, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread{};
  const bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* p) -> void* {
                             auto* j = static_cast<Job*>(p);
                             j->out.emplace(build_context(*j->settings));
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  if (!job.out || !job.out->ok()) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.out ? job.out->error().message().c_str() : "no result");
    std::exit(101);
  }
  return std::move(job.out->value());
}

// A reply the page awaits, answered at most once. Made, answered and
// released on the main thread only (see CallRouter).
//
// The page gets the reply's JSON text as one string and parses it itself
// (BRIDGE.md). Built into values here, a reward list of a few megabytes
// held the main loop for more than a second while the engine made and then
// copied out tens of thousands of objects, and took ninety megabytes to do
// it; a string is copied once.
//
// Its value is made in the JavaScript context the message came in, the
// one WebKit reads the reply in. A value made in a context of the shell's
// own (a second JavaScript virtual machine in this process) corrupted the
// engine's heap: the window crashed after a few minutes of polling, and at
// once on a large reply.
// Replies from this size on are not copied into the engine at all: the
// reply is an address on the page's own origin, from which the page reads
// the text (ShellImpl::serve). On machines where fresh memory is slow to
// come by, each copy the engine makes of a long text held the main loop
// for several milliseconds a megabyte; read from there, the text reaches
// the page in small pieces, and the main loop is never held for long.
constexpr std::size_t kReplyReadFromOrigin = bounds::kLongReply;

// Keeps a long reply's text for the page to read, once, with the share of
// the call it answers; returns its address.
using ParkText = std::function<std::string(std::string, CallShare)>;

class PendingReply final : public Answer {
 public:
  PendingReply(WebKitScriptMessageReply* r, JSCContext* context, ParkText park)
      : reply_(webkit_script_message_reply_ref(r)), context_(JSC_CONTEXT(g_object_ref(context))), park_(std::move(park)) {}
  ~PendingReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void ok(std::string json_text) override { ok_tagged(std::move(json_text), {}, {}); }
  void ok_tagged(std::string json_text, std::string tag, CallShare share) override {
    if (json_text.size() >= kReplyReadFromOrigin && park_) {
      std::string where = "{\"textAt\":" + json_string(park_(std::move(json_text), std::move(share)));
      if (!tag.empty()) where += ",\"tag\":" + json_string(tag);
      return return_json(where + "}");
    }
    GBytes* bytes = g_bytes_new_static(json_text.data(), json_text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    // The engine holds its own copy now.
    std::string().swap(json_text);
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }
  void unchanged() override { return_json("{\"unchanged\":true}"); }
  void fail(const std::string& text) override { webkit_script_message_reply_return_error_message(reply_, text.c_str()); }

 private:
  void return_json(const std::string& text) {
    JSCValue* v = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  ParkText park_;
};
using ReplyPtr = std::unique_ptr<PendingReply>;

std::string not_allowed(const std::string& cmd) { return "Operation " + cmd + " not allowed"; }

class ShellImpl final : public Shell {
 public:
  ShellImpl(ApplicationContext ctx, ShellOptions options, std::vector<std::string> args)
      : ctx_(std::move(ctx)),
        options_(std::move(options)),
        args_(std::move(args)),
        hub_([this](const std::string& name, const std::string& payload, EventHub::Done done) {
          deliver(name, payload, std::move(done));
        }),
        program_(executable_path()) {}
  ~ShellImpl() override { drop_waiting(); }
  ShellImpl(const ShellImpl&) = delete;
  ShellImpl& operator=(const ShellImpl&) = delete;

  int run();

  const ApplicationContext& context() const override { return ctx_; }
  GtkWindow* window() const override { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const override { return view_; }
  void emit(const std::string& name, std::string payload_json) override { hub_.emit(name, std::move(payload_json)); }
  void tray_menu_event(const std::string& id) override;
  void set_event_tap(EventTap tap) override { tap_ = std::move(tap); }
  std::size_t worker_threads() const override { return workers_.threads(); }
  std::size_t messages_received() const override { return messages_.load(std::memory_order_relaxed); }

 private:
  void first_start();
  void create_window();
  void setup_app();
  void on_second_instance(const std::vector<std::string>& args);
  void exit_clean_up();

  bool own_page() const;
  void deliver(const std::string& name, const std::string& payload, EventHub::Done done);
  struct Incoming;
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  bool read_waiting();
  void drop_waiting();
  void take_call(Incoming& in);
  bool admit(Incoming& in, const std::string& cmd, std::size_t bytes);
  void plugin(const std::string& cmd, const json& args, ReplyPtr& reply, CallRouter::PageCall page_call);
  void spawn(const std::string& cmd, const json& args, ReplyPtr& reply);
  void updater(const std::string& op, const json& args, ReplyPtr& reply, CallRouter::PageCall page_call);
  void open_external(const std::string& uri);
  void serve(WebKitURISchemeRequest* request);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  std::string park_reply_text(std::string text, CallShare share);
  bool serve_reply_text(WebKitURISchemeRequest* request, const std::string& path);
  UpdaterSettings updater_settings() const;

  static gboolean on_message_cb(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
    static_cast<ShellImpl*>(self)->on_message(v, r);
    return TRUE;
  }

  ApplicationContext ctx_;
  ShellOptions options_;
  std::vector<std::string> args_;
  EventHub hub_;
  std::filesystem::path program_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // The give-back holds nothing of the shell: a share let go after the
  // shell is gone still finds it.
  CallRouter router_{on_main, CallLimits{}, give_back_later()};

  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  bool primary_ = false;
  bool restart_ = false;
  bool commands_left_behind_ = false;

  std::map<pid_t, std::uint64_t> children_;  // spawned and not yet ended, with the page that spawned each
  std::optional<UpdateInfo> update_;
  bool updating_ = false;
  Workers workers_{on_main};
  UpdateChecks update_checks_{router_, workers_, on_main};
  EventTap tap_;
  std::atomic<std::size_t> messages_{0};
  // Long replies waiting for the page to read them; the page reads each as
  // soon as it gets its address. A new page drops them all.
  ParkedReplies parked_;
  // The calls whose texts are still to be read, in the order they came, and
  // the loop's source that reads them a turn at a time. A new page drops
  // them. Last: they hold shares of the router's.
  std::deque<std::unique_ptr<Incoming>> waiting_;
  guint reader_ = 0;
};

// A call taken from the page whose text is still to be read: admitted and
// charged, where its command was named first, before any of it is copied.
struct ShellImpl::Incoming {
  Incoming(JSCValue* v, ReplyPtr r, std::size_t n)
      : message(JSC_VALUE(g_object_ref(v))), reply(std::move(r)), units(n) {}
  ~Incoming() { g_object_unref(message); }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  JSCValue* message;
  ReplyPtr reply;
  std::size_t units;
  std::string named_first;
  std::optional<CallShare> share;
  std::size_t charged = 0;
  std::optional<TextInSlices> slices;  // once its reading has begun
  std::optional<std::string> text;     // once read; taken with the call
  bool utf8_known = false;             // the text was made UTF-8 by the engine
};

// ---- page and bridge ------------------------------------------------------------------

bool ShellImpl::own_page() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && ctx_.is_page_uri(uri);
}

void ShellImpl::deliver(const std::string& name, const std::string& payload, EventHub::Done done) {
  if (view_ == nullptr) return done();
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // The hub learns when the page has run the call, so that it hands over no
  // more than the page keeps up with.
  struct Delivery {
    EventHub::Done done;
    EventTap tap;
    std::string name, payload;  // for the tap only
  };
  auto* data = new Delivery{std::move(done), tap_, {}, {}};
  if (tap_) {
    data->name = name;
    data->payload = payload;
  }
  // The text is fixed and the values travel as arguments, so nothing the
  // shell sends is ever read as script. The engine only borrows the
  // arguments and never sinks a floating value: handed one, it would stay,
  // with its copy of the payload, for the life of the window.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&b));
  webkit_web_view_call_async_javascript_function(
      view_, "window.__zilvane__.emit(name, payload);", -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(p));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (v != nullptr) g_object_unref(v);
        if (error != nullptr) g_error_free(error);
        if (d->tap) d->tap(d->name, d->payload, v != nullptr);
        d->done();
      },
      data);
  g_variant_unref(arguments);
}

std::string ShellImpl::park_reply_text(std::string text, CallShare share) {
  return ctx_.page_origin() + parked_.park(std::move(text), std::move(share));
}

bool ShellImpl::serve_reply_text(WebKitURISchemeRequest* request, const std::string& path) {
  std::unique_ptr<ParkedReplies::Text> parked = parked_.take(path);
  if (!parked) return false;
  // The stream reads the kept text itself, in pieces, and lets it go at its
  // end, and with it the call's share.
  const std::size_t size = parked->text.size();
  const char* text = parked->text.data();
  GBytes* data = g_bytes_new_with_free_func(
      text, size, [](gpointer p) { delete static_cast<ParkedReplies::Text*>(p); }, parked.release());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  return true;
}

void ShellImpl::on_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  messages_.fetch_add(1, std::memory_order_relaxed);
  auto reply = std::make_unique<PendingReply>(
      raw_reply, jsc_value_get_context(message),
      [this](std::string text, CallShare share) { return park_reply_text(std::move(text), std::move(share)); });
  if (!own_page()) {
    reply->fail("calls are answered only for the application's own page");
    return;
  }
  // A call comes as one JSON text. Any other value was turned into the
  // engine's values, item by item, before this handler ran: out of the
  // shell's reach, so it is refused at once, and read no further.
  if (!jsc_value_is_string(message)) return reply->fail(std::string(kCallNotText));
  // Its length first, in UTF-16 units: the bound counts the page's
  // characters, known without a copy. Its UTF-8 copy takes up to three
  // bytes a unit, and is charged for what it takes.
  const std::size_t units = length_of(message);
  if (units > bounds::kArgsBytes) return reply->fail(args_too_large());
  auto in = std::make_unique<Incoming>(message, std::move(reply), units);
  // A command's call is admitted, and its text charged to it, before the
  // text is copied: a burst of a thousand calls with arguments of a
  // megabyte each, copied before the calls were refused, once took 815 MiB.
  // The bridge names the command first, so its first characters tell.
  {
    JSCValue* head = jsc_value_object_invoke_method(message, "slice", G_TYPE_INT, 0, G_TYPE_INT, 256, G_TYPE_NONE);
    if (head != nullptr && jsc_value_is_string(head)) {
      const std::unique_ptr<gchar, decltype(&g_free)> start(jsc_value_to_string(head), g_free);
      if (start != nullptr) in->named_first = command_named_first(start.get());
    }
    if (head != nullptr) g_object_unref(head);
  }
  const bool routed_first = !in->named_first.empty() && !in->named_first.starts_with("plugin:");
  if (routed_first && !admit(*in, in->named_first, units)) return in->reply->fail(std::string(kTooManyCalls));
  // A short text is read at once, unless calls are waiting: calls are
  // taken in the order they came, so that a call's cancel, or a listen's
  // unlisten, never overtakes it. A long one is read over the loop's next
  // turns, a little in each, so that the window goes on drawing and
  // answering meanwhile.
  if (waiting_.empty() && units <= kTextSliceUnits) {
    in->text = whole_text(message);
    return take_call(*in);
  }
  waiting_.push_back(std::move(in));
  // At the loop's default priority: at idle priority, below the engine's
  // own deliveries, a burst of such calls on a busy machine held the loop
  // for up to 244 ms at a time (the engine's own work, in one turn), against
  // 109 ms at most here.
  if (reader_ == 0) {
    reader_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          return static_cast<ShellImpl*>(self)->read_waiting() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

bool ShellImpl::read_waiting() {
  const auto until = std::chrono::steady_clock::now() + kReadingTurn;
  const auto time_is_up = [&] { return std::chrono::steady_clock::now() >= until; };
  while (!waiting_.empty()) {
    Incoming& in = *waiting_.front();
    if (!in.text && in.units > kTextSliceUnits) {
      if (!in.slices) in.slices.emplace(in.message, in.units);
      for (;;) {
        const TextInSlices::Step step = in.slices->next();
        if (step == TextInSlices::Step::done) {
          // Made whole by the engine's own conversion, the text is UTF-8.
          in.text = in.slices->take();
          in.utf8_known = true;
          break;
        }
        if (step == TextInSlices::Step::not_whole) {
          in.text = whole_text(in.message);
          break;
        }
        if (time_is_up()) return true;
      }
      in.slices.reset();
      // Read, it is taken in a turn of its own: reading its arguments takes
      // a few milliseconds more.
      if (time_is_up()) return true;
    }
    if (!in.text) in.text = whole_text(in.message);
    const std::unique_ptr<Incoming> taken = std::move(waiting_.front());
    waiting_.pop_front();
    take_call(*taken);
    if (time_is_up()) break;
  }
  if (!waiting_.empty()) return true;
  reader_ = 0;
  return false;
}

void ShellImpl::drop_waiting() {
  if (reader_ != 0) g_source_remove(reader_);
  reader_ = 0;
  // Taken out first: a reply's release runs the engine's clean-up.
  std::deque<std::unique_ptr<Incoming>> dropped = std::move(waiting_);
  waiting_.clear();
}

bool ShellImpl::admit(Incoming& in, const std::string& cmd, std::size_t bytes) {
  if (!in.share) in.share = router_.admit(call_kind(cmd));
  if (!in.share) return false;
  if (in.share->charge() && bytes > in.charged && !in.share->charge()->take(bytes - in.charged)) return false;
  in.charged = std::max(in.charged, bytes);
  return true;
}

void ShellImpl::take_call(Incoming& in) {
  ReplyPtr& reply = in.reply;
  std::string text = std::move(*in.text);
  CallMessage call;
  if (auto refused = read_call_message(text, call, in.utf8_known)) return reply->fail(*refused);
  if (call.cancel != 0) {
    router_.cancel(call.cancel);
    update_checks_.given_up();
    return reply->ok("null");
  }
  const std::string& cmd = call.cmd;
  if (!in.named_first.empty() && cmd != in.named_first) return reply->fail("a call must name its command once");
  if (cmd.starts_with("plugin:")) {
    json args = json::parse(call.args, nullptr, false);
    if (!args.is_object()) args = json::object();
    plugin(cmd, args, reply, call.call_id);
    return;
  }
  if (!admit(in, cmd, held_bytes(text))) return reply->fail(std::string(kTooManyCalls));
  std::string args = arguments_of_call(std::move(text), call.args);
  // What the text held beyond its arguments went with it.
  if (in.share->charge() && held_bytes(args) < in.charged) {
    in.share->charge()->give_back(in.charged - held_bytes(args));
  }
  router_.call(*dispatcher_, cmd, std::move(args), std::move(reply), std::move(call.unless_tag), call.call_id,
               std::move(*in.share));
}

void ShellImpl::plugin(const std::string& cmd, const json& args, ReplyPtr& reply, CallRouter::PageCall page_call) {
  const std::string op = cmd.substr(std::strlen("plugin:"));
  if (!ctx_.grants.window_allowed(ctx_.window.label) || !ctx_.grants.operation_granted(op)) {
    reply->fail(not_allowed(cmd));
    return;
  }
  auto text = [&args](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad_args = [&](const char* key) { reply->fail("invalid args `" + std::string(key) + "` for " + cmd); };

  if (op == "app|version") return reply->ok(json_string(ctx_.version));
  if (op == "app|service_origin") return reply->ok(json_string(ctx_.service_origin));
  if (op == "path|resolve_directory") {
    const auto dir = text("directory");
    if (!dir) return bad_args("directory");
    auto path = resolve_directory(*dir);
    return path ? reply->ok(json_string(*path)) : reply->fail(path.error().message());
  }
  if (op == "path|join") {
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return bad_args("paths");
    std::vector<std::string> pieces;
    for (const auto& p : *it) {
      if (!p.is_string()) return bad_args("paths");
      pieces.push_back(p.get<std::string>());
    }
    return reply->ok(json_string(join_paths(pieces)));
  }
  if (op == "event|listen") {
    const auto event = text("event");
    if (!event) return bad_args("event");
    // The page registers its handler before it calls, so what was held for
    // the event may reach it ahead of this answer.
    const std::uint32_t id = hub_.listen(*event);
    return reply->ok(std::to_string(id));
  }
  if (op == "event|unlisten") {
    const auto event = text("event");
    auto id = args.find("eventId");
    if (!event) return bad_args("event");
    if (id == args.end() || !id->is_number_unsigned()) return bad_args("eventId");
    hub_.unlisten(*event, id->get<std::uint32_t>());
    return reply->ok("null");
  }
  if (op == "opener|open_url") {
    const auto url = text("url");
    if (!url) return bad_args("url");
    if (!ctx_.grants.url_allowed(*url)) return reply->fail(not_allowed(cmd) + ": " + *url + " is not in scope");
    open_external(*url);
    return reply->ok("null");
  }
  if (op == "shell|spawn") return spawn(cmd, args, reply);
  if (op == "shell|kill") {
    auto it = args.find("pid");
    if (it == args.end() || !it->is_number_integer()) return bad_args("pid");
    const auto pid = it->get<std::int64_t>();
    const auto child = children_.find(static_cast<pid_t>(pid));
    if (child == children_.end() || child->second != hub_.page()) {
      return reply->fail(not_allowed(cmd) + ": process " + std::to_string(pid) + " was not started by this page");
    }
    auto killed = process::kill_child(static_cast<pid_t>(pid));
    children_.erase(static_cast<pid_t>(pid));
    return killed ? reply->ok("null") : reply->fail(killed.error().message());
  }
  if (op.starts_with("autostart|")) {
    const Autostart autostart = Autostart::for_this_program(ctx_.product_name);
    if (op == "autostart|is_enabled") return reply->ok(autostart.is_enabled() ? "true" : "false");
    const Status done = op == "autostart|enable" ? autostart.enable() : autostart.disable();
    return done ? reply->ok("null") : reply->fail(done.error().message());
  }
  if (op == "updater|check" || op == "updater|download_and_install") return updater(op, args, reply, page_call);
  if (op == "process|restart") {
    restart_ = true;
    g_application_quit(G_APPLICATION(app_));
    return;  // the page goes away with the application; no answer
  }
  reply->fail("Operation " + cmd + " not supported");
}

void ShellImpl::spawn(const std::string& cmd, const json& args, ReplyPtr& reply) {
  auto program = args.find("program");
  auto list = args.find("args");
  auto channel = args.find("channel");
  if (program == args.end() || !program->is_string()) return reply->fail("invalid args `program` for " + cmd);
  if (channel == args.end() || !channel->is_string()) return reply->fail("invalid args `channel` for " + cmd);
  std::vector<std::string> argv;
  if (list != args.end() && !list->is_null()) {
    if (!list->is_array()) return reply->fail("invalid args `args` for " + cmd);
    for (const auto& a : *list) {
      if (!a.is_string()) return reply->fail("invalid args `args` for " + cmd);
      argv.push_back(a.get<std::string>());
    }
  }
  const std::string name = program->get<std::string>();
  if (!ctx_.grants.program_allowed(name)) {
    return reply->fail(not_allowed(cmd) + ": " + name + " is not a side program this page may start");
  }
  // The arguments are held to the grant too: the daemon writes the file it
  // is given, so another path would let the page write any file of the
  // owner.
  if (!ctx_.grants.arguments_allowed(name, argv, app_config_dir())) {
    return reply->fail(not_allowed(cmd) + ": " + name + " may not be started with these arguments");
  }
  const auto folder = program_.parent_path();
  const std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
  const auto file = process::find_program_file(folder, base);
  if (!file) return reply->fail("program not found: " + name);
  // A second daemon beside one that holds the port (stopped, or too busy
  // to answer) would register, open the dongle and scan before it gave up
  // on the port.
  if (base == "zilvane-daemon") {
    if (const auto runs = daemon_running_sign(partner_settings())) {
      return reply->fail("The daemon already runs (" + *runs + "); no second one was started");
    }
  }

  // The reader thread reports; the page hears it on the main thread, tagged
  // with the child's id (known once spawn returns, which is before any
  // report reaches the main loop). Only the page that started it hears of
  // it: a later one may have a channel of the same name.
  auto pid_cell = std::make_shared<pid_t>(0);
  const std::string chan = channel->get<std::string>();
  const std::uint64_t page = hub_.page();
  auto send = [this, pid_cell, chan, page](std::string kind, std::string data_json) {
    on_main([this, pid_cell, chan, page, kind = std::move(kind), data = std::move(data_json)] {
      if (kind == "terminated") children_.erase(*pid_cell);
      const std::string head = "{\"channel\":" + json_string(chan) + ",\"pid\":" + std::to_string(*pid_cell);
      hub_.emit_from(page, "plugin:shell|child", std::to_string(*pid_cell),
                     head + ",\"kind\":" + json_string(kind) + ",\"data\":" + data + "}",
                     [head](std::size_t n) { return head + ",\"kind\":\"left-out\",\"data\":" + std::to_string(n) + "}"; });
    });
  };
  process::LineCallbacks callbacks;
  callbacks.line = [send](process::Stream stream, std::string line) {
    send(stream == process::Stream::out ? "stdout" : "stderr", json_string(line));
  };
  callbacks.error = [send](std::string text) { send("error", json_string(text)); };
  callbacks.terminated = [send](process::Termination t) {
    auto num = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("null"); };
    send("terminated", "{\"code\":" + num(t.code) + ",\"signal\":" + num(t.signal) + "}");
  };
  auto pid = process::spawn_with_lines(*file, argv, std::move(callbacks));
  if (!pid) return reply->fail(pid.error().message());
  *pid_cell = *pid;
  children_.emplace(*pid, page);
  reply->ok("{\"pid\":" + std::to_string(*pid) + "}");
}

UpdaterSettings ShellImpl::updater_settings() const {
  UpdaterSettings s;
  s.endpoint = ctx_.updater_endpoint;
  s.pubkey = ctx_.updater_pubkey;
  s.current_version = ctx_.version;
  s.app_dir = program_.parent_path();
  s.program_name = program_.filename().string();
  return s;
}

void ShellImpl::updater(const std::string& op, const json& args, ReplyPtr& reply, CallRouter::PageCall page_call) {
  const UpdaterSettings settings = updater_settings();
  if (op == "updater|check") {
    return update_checks_.call(
        std::move(reply), page_call, [settings](std::stop_token stop) { return check_for_update(settings, stop); },
        [this](const Result<std::optional<UpdateInfo>>& found) {
          if (found) update_ = *found;
        });
  }
  // Calls that run beyond their turn of the main loop count among the
  // calls in flight, as the commands do.
  std::optional<CallShare> share = router_.admit();
  if (!share) return reply->fail(std::string(kTooManyCalls));
  auto channel = args.find("channel");
  if (channel == args.end() || !channel->is_string()) return reply->fail("invalid args `channel` for plugin:" + op);
  if (!update_) return reply->fail("there is no update to install; check for updates first");
  // A download of a page that is gone stops at once, so this holds only
  // while another page of this window downloads, or while a stopped
  // download ends.
  if (updating_) return reply->fail("an update is already being installed");
  updating_ = true;
  const UpdateInfo update = *update_;
  const std::string chan = channel->get<std::string>();
  // The call's number among the replies kept, known before any job the
  // worker posts runs on the window's thread.
  auto id = std::make_shared<CallRouter::Id>(0);
  auto progress_event = [this, chan, id](std::string event, std::string data) {
    on_main([this, chan, id, event = std::move(event), data = std::move(data)] {
      // Not for a page that has gone: a new one may listen on the same channel.
      if (!router_.kept(*id)) return;
      hub_.emit("plugin:updater|progress",
                "{\"channel\":" + json_string(chan) + ",\"event\":" + json_string(event) + ",\"data\":" + data + "}");
    });
  };
  // The install is the page's, as its other calls are: a new page (a
  // reload) or the page giving the call up stops it, and its file and
  // place among the service calls go with it.
  std::stop_source stop = workers_.start(
      "update-install", [this, settings, update, id, progress_event, share = std::move(*share)](std::stop_token stop) mutable {
        InstallProgress progress;
        progress.started = [&](std::optional<std::uint64_t> length) {
          progress_event("Started", "{\"contentLength\":" + (length ? std::to_string(*length) : "null") + "}");
        };
        progress.chunk = [&](std::uint64_t n) { progress_event("Progress", "{\"chunkLength\":" + std::to_string(n) + "}"); };
        progress.finished = [&] { progress_event("Finished", "{}"); };
        const Status done = download_and_install(settings, update, progress, stop);
        on_main([this, id, done, share = std::move(share)] {
          updating_ = false;
          router_.answer(*id, done ? Outcome{true, "null"} : Outcome{false, done.error().message()});
        });
      });
  *id = router_.keep(std::move(reply), page_call, std::move(stop));
}

void ShellImpl::open_external(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

// ---- the page's origin ----------------------------------------------------------------

void ShellImpl::serve(WebKitURISchemeRequest* request) {
  auto refuse = [request](const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (uri == nullptr) return refuse("malformed address");
  const char* host = g_uri_get_host(uri);
  const bool own_host = host != nullptr && ctx_.page_host == host;
  gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  g_uri_unref(uri);
  if (!own_host || path == nullptr) {
    g_free(path);
    return refuse("no such page");
  }
  if (std::string_view(path).starts_with(kReplyPath)) {
    const bool served = serve_reply_text(request, path);
    g_free(path);
    if (!served) refuse("no such reply");
    return;
  }
  const EmbeddedFile* file = ctx_.find_page_file(path);
  g_free(path);
  if (file == nullptr) return refuse("no such page");
  auto bytes = unpack(*file);
  if (!bytes) return refuse("damaged page file");

  const std::size_t size = bytes->size();
  GBytes* data = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->mime);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (mime.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", ctx_.policy_for(*file).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean ShellImpl::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ctx_.is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the owner followed (a click, or one that opens a new window) to
  // a web page, a mail address or a phone number goes to the system's
  // handler; the view itself never leaves the application's own page.
  const bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && webkit_navigation_action_is_user_gesture(action) && ctx_.grants.url_allowed(uri)) {
    open_external(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- window, tray, second start -------------------------------------------------------

// What the page may cost a node left running for months (bounds.hpp).

void ShellImpl::create_window() {
  WebKitMemoryPressureSettings* network_memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(network_memory, bounds::kNetworkProcessMemoryLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  WebKitMemoryPressureSettings* web_memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(web_memory, bounds::kWebProcessMemoryLimitMiB);
  WebKitWebContext* web =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  // One page, loaded once from the program itself: nothing is worth
  // keeping for going back or loading again.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web, ctx_.page_scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<ShellImpl*>(self)->serve(r); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, ctx_.page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx_.page_scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* s = static_cast<ShellImpl*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, s->ctx_.package_name.c_str());
                       webkit_application_info_set_version(info, 0, 3, 3);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          return static_cast<ShellImpl*>(self)->view_;
                                        }),
                                        s);
                     }),
                     this);
  }

  // The handler exists only in the gate's world, and the gate (a script of
  // the shell's own, run there as each page starts) posts the page's calls
  // to it: the page's scripts cannot post around the gate's bounds.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::zilvane", G_CALLBACK(on_message_cb), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zilvane", kGateWorld);
  WebKitUserScript* gate =
      webkit_user_script_new_for_world(call_gate_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGateWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, gate);
  webkit_user_script_unref(gate);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.automation ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Drawn without compositing: a change repaints its own rectangle only.
  // Composited, every change re-composites the whole window, in software
  // GL on the many nodes without a GPU WebKit uses, and the layers' buffers
  // double the web process's memory. A WebDriver session (test build) keeps
  // compositing: its screenshots wait for a composited frame, which a view
  // drawn without compositing never presents.
  if (!options_.automation) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<ShellImpl*>(self)->decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     auto* s = static_cast<ShellImpl*>(self);
                     s->hub_.page_loaded();
                     // The page that made the calls in flight is gone: they
                     // are stopped, and their replies dropped as they come.
                     s->router_.clear();
                     s->update_checks_.clear();
                     s->parked_.clear();
                     s->drop_waiting();
                   }),
                   this);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer self) -> gboolean {
                     // The setup wizard offers the machine's position; nothing else is granted.
                     if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(r) && static_cast<ShellImpl*>(self)->own_page()) {
                       webkit_permission_request_allow(r);
                     } else {
                       webkit_permission_request_deny(r);
                     }
                     return TRUE;
                   }),
                   this);

  window_ = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, ctx_.window.title.c_str());
  gtk_window_set_default_size(w, ctx_.window.width, ctx_.window.height);
  GdkGeometry hints{};
  hints.min_width = ctx_.window.min_width;
  hints.min_height = ctx_.window.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader != nullptr) {
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ctx_.icon_png.data()), ctx_.icon_png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(w, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (options_.automation) {
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* s = static_cast<ShellImpl*>(self);
                     s->window_ = nullptr;
                     s->view_ = nullptr;
                   }),
                   this);
  webkit_web_view_load_uri(view_, (ctx_.page_origin() + ctx_.window.url).c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(w);
}

void ShellImpl::setup_app() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [id, label] : {std::pair{"show", "Show Window"}, std::pair{"quit", "Quit"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data_full(G_OBJECT(item), "zilvane-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer self) {
                       static_cast<ShellImpl*>(self)->tray_menu_event(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(i), "zilvane-id")));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  // The tray host loads the image from a file of ours, named by its full
  // path: with an icon folder instead, the indicator library's fallback
  // icon (no tray host running) reads past the end of the theme's search
  // path list.
  const std::filesystem::path icons = std::filesystem::path(g_get_user_runtime_dir()) / ctx_.identifier / "icons";
  std::error_code ec;
  std::filesystem::create_directories(icons, ec);
  ::chmod(icons.parent_path().c_str(), 0700);
  const std::filesystem::path icon = icons / (ctx_.package_name + ".png");
  (void)fsutil::replace_file(icon, ctx_.icon_png);
  tray_ = app_indicator_new(ctx_.identifier.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(tray_, ctx_.product_name.c_str());
  app_indicator_set_menu(tray_, GTK_MENU(menu));
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
}

void ShellImpl::tray_menu_event(const std::string& id) {
  if (id == "show") {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  } else if (id == "quit") {
    g_application_quit(G_APPLICATION(app_));
  }
}

void ShellImpl::on_second_instance(const std::vector<std::string>& args) {
  const auto links = collect_deep_link_urls(args);
  if (!links.empty()) {
    std::string payload = "[";
    for (const auto& l : links) payload += (payload.size() > 1 ? "," : "") + json_string(l);
    hub_.emit("single-instance-url", payload + "]");
  }
  if (window_ == nullptr) return;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_deiconify(w);
  gtk_widget_show(window_);
  gtk_window_present(w);
}

void ShellImpl::first_start() {
  if (window_ != nullptr || view_ != nullptr) return;
  AppHandle handle;
  handle.emit = [this](std::string_view event, std::string payload) {
    on_main([this, event = std::string(event), payload = std::move(payload)]() mutable {
      hub_.emit(event, std::move(payload));
    });
  };
  dispatcher_ = std::make_unique<Dispatcher>(handle);
  // The page reaches configuration files only in the application's own
  // configuration folder, where config_file_path puts config.toml.
  install_command_bodies(*dispatcher_, ConfigScope{app_config_dir()});
  // Packages that a window killed while it downloaded left beside the
  // application's folder (up to bounds::kUpdatePackageBytes each); those of
  // a window still downloading are locked, and stay.
  remove_abandoned_packages(program_.parent_path());
  create_window();
  setup_app();
  // A link on the first start's own command line is not handed to the page:
  // the page accepts a sign-in link only for a sign-in it started.
  if (options_.on_window) options_.on_window(*this);
}

void ShellImpl::exit_clean_up() {
  // An instance that ends before its first start (a command line that
  // GApplication refuses, a service that was never activated) started
  // nothing and leaves the owner's programs alone.
  if (!dispatcher_) return;
  // Everything in flight is asked to stop first (transfers, pauses and
  // process waits end at once), so it winds down while the side programs
  // end.
  dispatcher_->stop_all();
  workers_.request_stop();
  // The daemon and the partner's VPN node end with the application (asked
  // to end first, forced only after a short grace period), also when they
  // were started some other way; whatever else the page started is then
  // killed. They are looked for beside the application and where the
  // partner commands find them, should their settings name another folder.
  std::vector<std::filesystem::path> folders;
  if (auto beside = process::application_folder()) folders.push_back(*beside);
  if (auto partners = program_folder(partner_settings()); partners && (folders.empty() || *partners != folders[0])) {
    folders.push_back(*partners);
  }
  process::end_side_programs(folders);
  for (const auto& [pid, page] : children_) (void)process::kill_child(pid);
  children_.clear();
  workers_.join();
  // A command that does not end in time is left behind; its reply is
  // dropped.
  commands_left_behind_ = dispatcher_->wait_for_all(kCommandsAtExit) > 0;
  drop_waiting();
  dispatcher_.reset();
  router_.clear();
}

int ShellImpl::run() {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (options_.automation) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(ctx_.identifier.c_str(), flags);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<ShellImpl*>(self)->primary_ = true;
                   }),
                   this);
  g_signal_connect(app_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                     auto* s = static_cast<ShellImpl*>(self);
                     if (!g_application_command_line_get_is_remote(line)) {
                       s->first_start();
                       return 0;
                     }
                     int argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(line, &argc);
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     s->on_second_instance(args);
                     return 0;
                   }),
                   this);
  // A session's logout arrives as SIGTERM: end like "Quit", so the side
  // programs do not outlive the application.
  auto quit = +[](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, app_);
  g_unix_signal_add(SIGINT, quit, app_);

  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(args_.size()), argv.data());
  // An instance that left before its first start ends with GApplication's
  // status (1 for a command line it refused).
  const bool started = dispatcher_ != nullptr;
  if (primary_) exit_clean_up();
  g_object_unref(app_);
  if (primary_ && restart_) {
    const Status again = process::replace_this_process(program_, args_);
    std::fprintf(stderr, "the application could not start again: %s\n", again.error().message().c_str());
    return 1;
  }
  if (commands_left_behind_) {
    // The libraries' exit handlers would tear down what a command left
    // behind is still using: the process ends without them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return primary_ && started ? 0 : status;
}

}  // namespace

int run(ShellOptions options, std::vector<std::string> args) {
  allocator::map_large_blocks_alone();
  // WebKit's own allocator runs a scavenger thread in every process that
  // wakes several times a second while the page does anything at all and
  // walks each thread's caches to hand memory back: with the status dots
  // stepping, a sixth of the application's idle CPU went to it. WebKit's
  // switch to the C library's allocator has it do the same work with no
  // such thread. WebKit reads the switch as its libraries load, before
  // main, so the application starts itself once more with it set; the web
  // and network processes take it from the environment.
  // The installed launcher (and the desktop's entries) set it already, so
  // this restart, which loads WebKit a second time, is only the fallback
  // for a start of the program file itself. It happens at most once: the
  // restarted process finds the marker and goes on as it is, whatever its
  // environment holds; and when the switch cannot be set the process goes
  // on without it rather than start itself again.
  const bool restarted = std::getenv(kAllocatorRestartMarker) != nullptr;
  if (restarted) ::unsetenv(kAllocatorRestartMarker);
  if (std::getenv("Malloc") == nullptr && !restarted) {
    if (::setenv("Malloc", "1", 1) != 0 || ::setenv(kAllocatorRestartMarker, "1", 1) != 0) {
      std::fprintf(stderr, "WebKit keeps its own allocator: the environment could not be set (%s)\n",
                   std::strerror(errno));
    } else {
      const Status again = process::replace_this_process(executable_path(), args);
      std::fprintf(stderr, "WebKit keeps its own allocator: the application could not start again (%s)\n",
                   again.error().message().c_str());
      ::unsetenv(kAllocatorRestartMarker);
    }
  }
  // The page is a handful of small screens that mostly wait. JavaScriptCore's
  // optimising tiers would keep compiling its timers and renders over and
  // over, each round leaving more machine code and profiling data resident
  // in the web process; the interpreter and baseline compiler run it at a
  // fraction of a per cent of a core. A long reward history gains nothing
  // measurable from them either: the page builds only the rows in view,
  // and reading and comparing a long reply is native work, so screen
  // changes and the dashboard's idle cost came out the same with the tiers
  // on (node/bench/long_history.sh and idle_cost.sh --jit). Its heap of a
  // few megabytes is also given a smaller floor before a collection than
  // one sized for large pages: bridge replies and redraws leave native memory that a collection
  // frees, and with the default floor the web process grew about twice as
  // fast between collections. Set before any thread starts and
  // before WebKit starts the web process, which takes the environment; an
  // owner's own setting stays.
  ::setenv("JSC_useDFGJIT", "false", 0);
  ::setenv("JSC_useFTLJIT", "false", 0);
  ::setenv("JSC_largeHeapSize", "8388608", 0);
  // Drawn without compositing (see create_window), the view has no use for
  // the renderer that shares GPU buffers with the web process; left on, it
  // still starts a software GL context with a thread per core here.
  if (!options.automation) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ApplicationContext ctx = build_context_on_own_thread(options.settings);
  ShellImpl shell(std::move(ctx), std::move(options), std::move(args));
  return shell.run();
}

}  // namespace zilvane::node::shell
