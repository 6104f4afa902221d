#include "call_message.hpp"

#include <cmath>

#include "bounds.hpp"
#include "json_reader.hpp"

namespace zilvane::node::shell {
namespace {

static_assert(bounds::kArgsBytes % (std::size_t{1} << 20) == 0, "the error text names whole MiB");

struct TooLarge {};

// Walks one value, counting its items (array items and object members, at
// any depth) and its nesting: past either bound the walk stops there, and
// nothing of the value is kept. A value at `depth` is nested that deep
// within the arguments, which are at 0.
void walk(json::Reader& r, std::size_t& items, std::size_t depth) {
  if (depth > static_cast<std::size_t>(bounds::kArgsDepth)) throw TooLarge{};
  switch (r.peek()) {
    case json::Reader::Token::object:
      r.begin_object("an object");
      while (r.next_key()) {
        if (++items > bounds::kArgsItems) throw TooLarge{};
        walk(r, items, depth + 1);
      }
      r.end_object();
      return;
    case json::Reader::Token::array:
      r.begin_array("an array");
      while (r.next_element()) {
        if (++items > bounds::kArgsItems) throw TooLarge{};
        walk(r, items, depth + 1);
      }
      r.end_array();
      return;
    default:
      r.skip_value();
  }
}

std::uint64_t page_number(json::Reader& r, std::size_t& items) {
  if (r.peek() != json::Reader::Token::number) {
    walk(r, items, 0);
    return 0;
  }
  const double n = r.read_f64();
  return n >= 1 && n <= 9007199254740991.0 && n == std::floor(n) ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

const std::string& args_too_large() {
  static const std::string text = "the call's arguments are too large: at most " +
                                  std::to_string(bounds::kArgsBytes >> 20) + " MiB of JSON, " +
                                  std::to_string(bounds::kArgsItems) + " items, " +
                                  std::to_string(bounds::kArgsDepth) + " levels deep";
  return text;
}

std::string command_named_first(std::string_view start) {
  std::string cmd;
  // The start is cut anywhere: what ends early reads as no command.
  auto read = json::parse(start, [&](json::Reader& r) {
    r.begin_object("a call");
    if (r.next_key() == "cmd" && r.peek() == json::Reader::Token::string) cmd = r.read_string();
    return true;
  }, json::Trailing::allow);
  return read ? cmd : std::string();
}

std::optional<std::string> read_call_message(std::string_view text, CallMessage& out, bool utf8_known) {
  // The text of at most kArgsBytes UTF-16 units: up to three bytes each.
  if (text.size() > 3 * bounds::kArgsBytes) return args_too_large();
  out = CallMessage{};
  std::size_t items = 0;
  try {
    auto read = json::parse(text, [&](json::Reader& r) {
      if (utf8_known) r.utf8_known();
      r.begin_object("a call");
      while (auto key = r.next_key()) {
        if (*key == "cmd" && r.peek() == json::Reader::Token::string) {
          out.cmd = r.read_string();
        } else if (*key == "args") {
          if (r.read_null()) {
            out.args = "{}";
            continue;
          }
          r.peek();
          const std::size_t start = r.offset();
          walk(r, items, 0);
          out.args = text.substr(start, r.offset() - start);
        } else if (*key == "unlessTag" && r.peek() == json::Reader::Token::string) {
          std::string tag = r.read_string();
          out.unless_tag = tag.size() == 64 ? std::move(tag) : std::string();
        } else if (*key == "callId") {
          out.call_id = page_number(r, items);
        } else if (*key == "cancel") {
          out.cancel = page_number(r, items);
        } else {
          walk(r, items, 0);
        }
      }
      r.end_object();
      return true;
    });
    if (!read) return "a call is not JSON text: " + read.error().display();
  } catch (const TooLarge&) {
    return args_too_large();
  }
  if (out.cancel == 0 && out.cmd.empty()) return std::string("a call must name its command in `cmd`");
  return std::nullopt;
}

void SlicedText::append(std::string_view piece, std::size_t piece_units) {
  units_in_ += piece_units;
  if (text_.size() + piece.size() > text_.capacity() && piece_units > 0) {
    // Room for the rest as this piece takes it, and a little more; made
    // afresh, as reserve() on a string would double its room.
    const std::size_t rest = units_ > units_in_ ? units_ - units_in_ : 0;
    const std::size_t need = text_.size() + piece.size() + (rest * piece.size() + piece_units - 1) / piece_units;
    std::string grown;
    grown.reserve(need + need / 64);
    grown.append(text_);
    text_.swap(grown);
  }
  text_.append(piece);
}

std::size_t held_bytes(const std::string& text) { return text.capacity(); }

std::string arguments_of_call(std::string text, std::string_view args) {
  const auto at = reinterpret_cast<std::uintptr_t>(args.data());
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  if (at >= base && at + args.size() <= base + text.size() && args.size() >= text.size() / 2) {
    const std::size_t from = at - base;
    text.resize(from + args.size());
    text.erase(0, from);
    return text;
  }
  return std::string(args);
}

}  // namespace zilvane::node::shell
