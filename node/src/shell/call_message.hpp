// A call as the page posts it: one JSON text,
//   {"cmd": name, "args": value, "unlessTag": tag, "callId": n} or {"cancel": n}
// (BRIDGE.md). The shell takes nothing else: a value the engine had to turn
// into values of its own is refused at once, and the text is read here,
// within the bounds of a call's arguments, before anything of it is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zilvane::node::shell {

struct CallMessage {
  std::string cmd;
  // The JSON text of the arguments, as the page wrote it: `{}` when missing or null.
  std::string_view args = "{}";
  // The tag of the long reply the page holds for this command (64 hex digits), or empty.
  std::string unless_tag;
  // The page's number for a call it may give up, and its word that it gives
  // one up: a whole number from 1 on, anything else reads as none (0).
  std::uint64_t call_id = 0;
  std::uint64_t cancel = 0;
};

// The error text of a call whose text is longer than bounds::kArgsBytes
// UTF-16 units (the page's characters; the shell checks their count, and
// reads the UTF-8 text of at most three times as many bytes), or
// whose arguments hold more items or nest deeper than their bounds.
const std::string& args_too_large();
// The error text of a message that is not a string.
inline constexpr std::string_view kCallNotText = "a call must be posted as one JSON text (a string)";

// The command a call's text names as its first member, read from the
// text's start alone (its first characters are enough): empty when the text
// starts otherwise. Lets a call be admitted before the rest is copied.
std::string command_named_first(std::string_view start);

// Reads a call's text; `args` points into `text`. The error text when the
// text is over its bounds (args_too_large()), is not a JSON object, or
// names no command (a cancel needs none). `utf8_known`: the text was made
// UTF-8 by the caller, and the strings within the arguments are not checked
// again here (the command checks those it reads).
std::optional<std::string> read_call_message(std::string_view text, CallMessage& out, bool utf8_known = false);

// A call's UTF-8 text, gathered from the slices the engine makes of the
// page's string, `units` UTF-16 units in all. A unit takes one to three
// bytes: room for three bytes a unit would hold three times what an ASCII
// text takes. The room is reserved from what the slices so far took a
// unit, with a little to spare: a text of megabytes is mapped afresh
// whenever it grows, its pages faulted in anew, so it is grown only when a
// slice is wider than those before it.
class SlicedText {
 public:
  explicit SlicedText(std::size_t units) : units_(units) {}
  // The UTF-8 text of the next `piece_units` units.
  void append(std::string_view piece, std::size_t piece_units);
  std::string take() { return std::move(text_); }

 private:
  std::size_t units_;
  std::size_t units_in_ = 0;
  std::string text_;
};

// What a call is charged for a text it holds: the bytes it holds, not only
// those it uses.
std::size_t held_bytes(const std::string& text);

// The arguments a command is handed, out of the call's text (`args` lies
// within it): cut out in place when they are most of the text, else copied
// out and the text let go, so that a large member beside small arguments
// is not kept for the call's life.
std::string arguments_of_call(std::string text, std::string_view args);

}  // namespace zilvane::node::shell
