#include "call_router.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <utility>

namespace zilvane::node::shell {
namespace {

// The position of the first byte from `from` on that is not ASCII, or the
// text's size. Eight bytes at a time: replies run to tens of megabytes.
std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The code point of the UTF-8 sequence at text[i] (which is not ASCII) and
// the sequence's length; a length of 0 when the bytes are not UTF-8
// (a stray or missing continuation, an overlong form, a surrogate, or past
// U+10FFFF).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1FU, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0FU, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07U, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0U) != 0x80U) return {0, 0};
    cp = (cp << 6) | (c & 0x3FU);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

void append_escape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

Result<std::string> page_reply_text(std::string json_text, http::MemoryCharge* charge) {
  const std::string_view in(json_text);
  std::size_t i = next_non_ascii(in, 0);
  if (i == in.size()) return json_text;
  // Its length first: each character outside ASCII takes six bytes, or
  // twelve as a surrogate pair.
  std::size_t size = i;
  for (std::size_t k = i; k < in.size();) {
    const auto [cp, len] = decode_at(in, k);
    if (len == 0) return Error("the reply is not valid UTF-8 text");
    size += cp > 0xFFFF ? 12 : 6;
    k += len;
    const std::size_t next = next_non_ascii(in, k);
    size += next - k;
    k = next;
  }
  if (charge != nullptr && !charge->take(size)) return Error(http::refusal_text(charge, kNoRoomForReply));
  std::string out;
  out.reserve(size);
  out.append(in.substr(0, i));
  while (i < in.size()) {
    const auto [cp, len] = decode_at(in, i);
    if (len == 0) return Error("the reply is not valid UTF-8 text");
    if (cp > 0xFFFF) {
      append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_escape(out, cp);
    }
    i += len;
    const std::size_t next = next_non_ascii(in, i);
    out.append(in.substr(i, next - i));
    i = next;
  }
  return out;
}

std::string reply_tag(std::string_view page_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(page_text.data(), page_text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  tag.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0xF]);
  }
  return tag;
}

// ---- the calls in flight ------------------------------------------------------------

struct CallBudget::State {
  State(CallLimits l, std::function<void()> g) : limits(l), give_back(std::move(g)) {}
  const CallLimits limits;
  const std::function<void()> give_back;
  mutable std::mutex mutex;
  std::size_t calls = 0;
  std::size_t long_reply_bytes = 0;
};

// A call's place among the calls in flight, from admit() until it goes.
struct CallShare::Slot {
  explicit Slot(std::shared_ptr<CallBudget::State> s) : state(std::move(s)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    std::lock_guard lock(state->mutex);
    --state->calls;
  }
  std::shared_ptr<CallBudget::State> state;
};

// The bytes charged to a call: what its transfers and the values built from
// their replies hold while its command runs, its arguments, and then its
// long reply while the page has not read it. Given back when it goes.
struct CallShare::Charge final : http::MemoryCharge {
  explicit Charge(std::shared_ptr<CallBudget::State> s) : slot(s), state(std::move(s)) {}
  ~Charge() override {
    {
      std::lock_guard lock(state->mutex);
      state->long_reply_bytes -= long_reply_bytes;
    }
    if (reply_bytes >= bounds::kGiveBackAfter && state->give_back) state->give_back();
  }
  // Under the state's lock: whether `bytes` more fit, within the call's own
  // ceiling, and with nothing held by other calls or within the limit. The
  // ceiling holds for a call alone too: what it makes from one reply (a
  // text three times the body, its escapes six times that) has no other
  // bound.
  // Notes which of the two refused.
  bool fits(std::size_t bytes) {
    past_ceiling = bytes > state->limits.call_bytes - long_reply_bytes;
    if (past_ceiling) return false;
    return state->long_reply_bytes == long_reply_bytes ||
           state->long_reply_bytes + bytes <= state->limits.long_reply_bytes;
  }
  bool refused_past_ceiling() const override { return past_ceiling; }
  bool take(std::size_t bytes) override {
    std::lock_guard lock(state->mutex);
    if (!fits(bytes)) return false;
    state->long_reply_bytes += bytes;
    long_reply_bytes += bytes;
    // Memory a command's transfers held is worth giving back too, whatever
    // its reply.
    reply_bytes = std::max(reply_bytes, long_reply_bytes);
    return true;
  }
  void give_back(std::size_t bytes) override {
    std::lock_guard lock(state->mutex);
    bytes = std::min(bytes, long_reply_bytes);
    state->long_reply_bytes -= bytes;
    long_reply_bytes -= bytes;
  }
  Slot slot;  // freed after the bytes are given back
  std::shared_ptr<CallBudget::State> state;
  std::size_t reply_bytes = 0;       // the most the call held, for give_back
  std::size_t long_reply_bytes = 0;  // under the state's lock
  // The last refusal was the call's own ceiling. Set and read on the thread
  // that asks, under the state's lock when set.
  std::atomic<bool> past_ceiling{false};
};

bool CallShare::hold(std::size_t reply_bytes, bool kept) {
  if (!charge_) return true;
  charge_->reply_bytes = std::max(charge_->reply_bytes, reply_bytes);
  CallBudget::State& state = *charge_->state;
  std::lock_guard lock(state.mutex);
  // The command's bodies went with it; its reply is what stays.
  state.long_reply_bytes -= charge_->long_reply_bytes;
  charge_->long_reply_bytes = 0;
  if (!kept || reply_bytes < bounds::kLongReply) return true;
  if (!charge_->fits(reply_bytes)) return false;
  state.long_reply_bytes += reply_bytes;
  charge_->long_reply_bytes += reply_bytes;
  return true;
}

std::shared_ptr<http::MemoryCharge> CallShare::charge() const { return charge_; }

CallBudget::CallBudget(CallLimits limits, std::function<void()> give_back)
    : state_(std::make_shared<State>(limits, std::move(give_back))) {}

std::optional<CallShare> CallBudget::admit() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->calls >= state_->limits.calls) return std::nullopt;
    ++state_->calls;
  }
  return CallShare(std::make_shared<CallShare::Charge>(state_));
}

std::size_t CallBudget::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t CallBudget::long_reply_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->long_reply_bytes;
}

// ---- the router ------------------------------------------------------------------------

CallKind call_kind(std::string_view command) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) return CallKind::local;
  const bool service =
      std::any_of(spec->args.begin(), spec->args.end(), [](const ArgSpec& a) { return a.key == "apiUrl"; });
  return service ? CallKind::service : CallKind::local;
}

void CallRouter::settle(Book& book, Id id, Settled settled) {
  auto it = book.open.find(id);
  if (it == book.open.end()) return;
  std::unique_ptr<Answer> reply = std::move(it->second.reply);
  book.open.erase(it);
  Outcome& outcome = settled.outcome;
  if (!outcome.ok) {
    reply->fail(outcome.value);
  } else if (settled.unchanged) {
    reply->unchanged();
  } else if (!settled.tag.empty()) {
    reply->ok_tagged(std::move(outcome.value), std::move(settled.tag), std::move(settled.share));
  } else {
    reply->ok(std::move(outcome.value));
  }
}

void CallRouter::post_settle(const Post& post, std::weak_ptr<Book> book, Id id, Settled settled) {
  // Only the number, the outcome and a weak hold on the book travel; the
  // hold is locked on the window's thread alone, so the book and its
  // replies are always released there. The job runs once: it hands the
  // outcome on rather than copying it.
  post([book = std::move(book), id, settled = std::move(settled)]() mutable {
    if (std::shared_ptr<Book> open = book.lock()) settle(*open, id, std::move(settled));
  });
}

CallRouter::CallRouter(Post post, CallLimits limits, std::function<void()> give_back)
    : post_(std::move(post)), local_(limits, give_back), service_(limits, give_back), book_(std::make_shared<Book>()) {}

CallRouter::~CallRouter() = default;

CallRouter::Id CallRouter::keep(std::unique_ptr<Answer> reply, PageCall page_call) {
  return keep(std::move(reply), page_call, std::stop_source(std::nostopstate));
}

CallRouter::Id CallRouter::keep(std::unique_ptr<Answer> reply, PageCall page_call, std::stop_source stop) {
  const Id id = book_->next++;
  book_->open.emplace(id, Open{std::move(reply), page_call, std::move(stop)});
  return id;
}

void CallRouter::answer(Id id, Outcome outcome) { settle(*book_, id, Settled{std::move(outcome), {}, false, {}}); }

void CallRouter::answer_later(Id id, Outcome outcome) const {
  post_settle(post_, book_, id, Settled{std::move(outcome), {}, false, {}});
}

void CallRouter::call(Dispatcher& dispatcher, std::string_view name, std::string args_json,
                      std::unique_ptr<Answer> reply, std::string unless_tag, PageCall page_call) {
  std::optional<CallShare> share = admit(call_kind(name));
  if (!share) return reply->fail(std::string(kTooManyCalls));
  call(dispatcher, name, std::move(args_json), std::move(reply), std::move(unless_tag), page_call, std::move(*share));
}

void CallRouter::call(Dispatcher& dispatcher, std::string_view name, std::string args_json,
                      std::unique_ptr<Answer> reply, std::string unless_tag, PageCall page_call, CallShare share) {
  std::stop_source stop;
  const std::stop_token token = stop.get_token();
  const Id id = keep(std::move(reply), page_call, std::move(stop));
  std::shared_ptr<http::MemoryCharge> charge = share.charge();
  dispatcher.invoke(name, std::move(args_json),
                    [post = post_, book = std::weak_ptr<Book>(book_), id, unless = std::move(unless_tag),
                     share = std::move(share)](Outcome out) mutable {
                      Settled settled;
                      // A transfer refused room fails as its command reads it:
                      // the request went out, and the service may have acted.
                      if (out.ok) {
                        Result<std::string> text = page_reply_text(std::move(out.value), share.charge().get());
                        out = text ? Outcome{true, std::move(*text)} : Outcome{false, text.error().message()};
                        // Tagged here, on the command's thread: hashing megabytes
                        // takes milliseconds the window's thread should not spend.
                        if (out.ok && out.value.size() >= bounds::kLongReply) settled.tag = reply_tag(out.value);
                        settled.unchanged = !settled.tag.empty() && settled.tag == unless;
                        if (!share.hold(out.value.size(), out.ok && !settled.unchanged)) {
                          out = Outcome{false, http::refusal_text(share.charge().get(), kNoRoomForReply)};
                          settled.tag.clear();
                        }
                        if (settled.unchanged) std::string().swap(out.value);
                      }
                      settled.outcome = std::move(out);
                      settled.share = std::move(share);
                      post_settle(post, book, id, std::move(settled));
                    },
                    token, std::move(charge));
}

void CallRouter::cancel(PageCall page_call) {
  if (page_call == 0) return;
  auto it = std::find_if(book_->open.begin(), book_->open.end(),
                         [page_call](const auto& entry) { return entry.second.page_call == page_call; });
  if (it == book_->open.end()) return;
  Open open = std::move(it->second);
  book_->open.erase(it);
  open.stop.request_stop();
  open.reply->fail(std::string(kCallCancelled));
}

void CallRouter::clear() {
  // Taken out first: a reply's release runs the engine's clean-up, which
  // must not find the book half walked.
  std::map<Id, Open> open = std::move(book_->open);
  book_->open.clear();
  for (auto& [id, call] : open) call.stop.request_stop();
}

std::size_t CallRouter::waiting() const { return book_->open.size(); }

}  // namespace zilvane::node::shell
