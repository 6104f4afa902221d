/*
 * Reads JSON straight from a text, driven by a caller that asks for the values it expects and
 * works through one position, pos_, that moves forward. peek() skips white space, names the kind
 * of the next value by its first byte and leaves that byte unread; the read methods then consume
 * the value and check the rest of it. A container is walked by begin_object() or begin_array(),
 * then next_key() or next_element() until they report the end, then end_object() or end_array(),
 * with frames_ holding one entry per open container. Errors leave through raise(), which throws a
 * Failure with category, line, column and path. Strings are charged against a memory limit before
 * they are built.
 */
#include "json_reader.hpp"

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "numfmt.hpp"
#include "unicode_text.hpp"

namespace zilvane::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4() relies on to tell a bad escape from a
// zero digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// The string in double quotes with quotes, backslashes and control
// characters escaped, as messages show a string value. Only its first
// kQuotedBodyBytes are quoted, cut where a character starts and followed by
// "…": a message about a 60 MiB string of control characters would
// otherwise be six times its size.
std::string quoted(std::string_view s) {
  // When the byte at the limit is a continuation byte (10xxxxxx), the cut moves back to the start
  // of its character, which is then left out whole: with "é" as C3 A9 and A9 at the limit, both
  // bytes go.
  std::size_t shown = std::min(s.size(), bounds::kQuotedBodyBytes);
  while (shown < s.size() && shown > 0 && (static_cast<unsigned char>(s[shown]) & 0xC0) == 0x80) --shown;
  const bool cut = shown < s.size();
  s = s.substr(0, shown);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  if (cut) out += "…";
  return out;
}

}  // namespace

std::string ReadError::located_message() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReadError::display() const {
  if (path.empty()) return located_message();
  return path + ": " + located_message();
}

namespace detail {

std::string expected_struct(std::string_view name) { return "struct " + std::string(name); }

std::string expected_length(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Positions and failures

void Reader::raise(ErrorCategory c, std::string message, std::size_t at) const {
  at = std::min(at, text_.size());
  const std::string_view before = text_.substr(0, at);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  ReadError e;
  e.message = std::move(message);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = at - line_start;
  // The path is copied before the throw, while path_ still holds the keys and indexes that lead to
  // the failing value.
  e.path = path();
  e.category = c;
  throw Failure(std::move(e));
}

// For a byte looked at but not consumed: pos_ + 1 makes the column, counted from 1, that of the
// byte at pos_. fail() passes pos_ itself, since it reports a value already read, and so points at
// its last byte.
void Reader::syntax_peek(std::string message) const {
  raise(ErrorCategory::syntax, std::move(message), pos_ + 1);
}

void Reader::eof_peek(std::string message) const { raise(ErrorCategory::eof, std::move(message), pos_ + 1); }

void Reader::fail(std::string message) const { raise(ErrorCategory::data, std::move(message), pos_); }

// Must be called before the memory is used. built_ sums what the values take and is held to
// kValueTreeBytes with or without a charge; charged_ is what has been granted so far and never
// falls behind built_ once a charge has agreed.
void Reader::charge_built(std::size_t bytes) {
  built_ += bytes;
  if (built_ > bounds::kValueTreeBytes) {
    raise(ErrorCategory::bound, fmt::format("the values read would take more than {} MiB", bounds::kValueTreeBytes >> 20),
          pos_);
  }
  if (built_ <= charged_) return;
  // The scope's charge is looked up until a first request is granted, then kept. Outside any scope
  // charged_ stays 0, so each call looks again and asks for nothing.
  if (charged_ == 0) charge_ = http::charge_in_scope();
  if (!charge_) return;
  // Asking in steps of at least kValueChargeStep keeps many small strings from each going to the
  // shared charge: a first string of 10 bytes takes a whole step, and later ones are covered until
  // built_ passes it. A value larger than a step asks for exactly what is missing.
  const std::size_t step = std::max(bounds::kValueChargeStep, built_ - charged_);
  if (!charge_->take(step)) {
    raise(ErrorCategory::room, http::refusal_text(charge_.get(), "no room for the values read among the replies in flight"),
          pos_);
  }
  charged_ += step;
}

Reader::Segment Reader::enter_key(std::string_view key) {
  // The path is for messages, which quote a bounded part of a key.
  const bool cut = key.size() > bounds::kQuotedBodyBytes;
  // utf8_prefix() may keep less than the limit, so `cut` is decided by the size of the whole key
  // and not by comparing the two lengths.
  std::string kept(text::utf8_prefix(key, bounds::kQuotedBodyBytes));
  if (cut) kept += "…";
  path_.push_back({std::move(kept), 0, false});
  return Segment(*this);
}

Reader::Segment Reader::enter_index(std::size_t index) {
  path_.push_back({{}, index, true});
  return Segment(*this);
}

// Joins the steps from the outermost in: key "a", index 2 and key "b" give "a[2].b". An index
// takes no dot before it, and neither does a key while nothing has been written.
std::string Reader::path() const {
  std::string out;
  for (const auto& p : path_) {
    if (p.is_index) {
      out += '[';
      out += std::to_string(p.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += p.key;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lexing

bool Reader::skip_ws() {
  // Only the four white space characters of JSON count, so a no-break space or a form feed is left
  // for the caller to reject.
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

Reader::Token Reader::peek() {
  // begin_member() stops before the colon, and it is consumed here on the first look at the
  // member's value. Clearing the flag makes repeated peeks harmless. A caller that drops a key
  // must still skip its value: otherwise the next begin_member() meets the ":" and fails.
  if (colon_pending_) {
    if (!skip_ws()) eof_peek("EOF while parsing an object");
    if (text_[pos_] != ':') syntax_peek("expected `:`");
    ++pos_;
    colon_pending_ = false;
  }
  if (!skip_ws()) return Token::end;
  switch (text_[pos_]) {
    case '{': return Token::object;
    case '[': return Token::array;
    case '"': return Token::string;
    // One letter decides the kind; whether the word is really "true" or "false" is found by
    // parse_ident() when it is consumed.
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? Token::number : Token::invalid;
  }
}

// Called with the first letter already consumed. What follows the word is not looked at here:
// "nullx" reads as null, and the x is rejected by the next step, such as finish().
void Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) eof_here("EOF while parsing a value");
    if (text_[pos_++] != want) syntax_here("expected ident");
  }
}

std::uint16_t Reader::hex4() {
  // pos_ never exceeds the size, so the unsigned difference cannot wrap. With fewer than four
  // bytes left, the error is placed at the end of the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    eof_here("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  // All four digits are passed before a bad one is reported, so the error stands after the escape.
  // "00e9" builds 0, 0, 14, then 14 * 16 + 9 = 233.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = v * 16 + std::max(h, 0);
  }
  pos_ += 4;
  if (!ok) syntax_here("invalid escape");
  return static_cast<std::uint16_t>(v);
}

// Called after the opening quote: the bytes of the string's text up to its
// closing quote (or the end of the text). Its value takes no more: each
// escape stands for fewer bytes than it is written with.
std::size_t Reader::string_extent() const {
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  while (i < n) {
    const char c = text_[i];
    if (c == '"') break;
    i += c == '\\' ? 2 : 1;
  }
  // A backslash as the last byte moves i one past the end; the min brings it back.
  return std::min(i, n) - pos_;
}

// Called after the opening quote; leaves the text with escapes resolved in
// *out and the position after the closing quote. The string is given its
// room once, string_extent(), rather than doubling it as it grows. Without
// `out` the string is only checked: a value skipped builds nothing.
void Reader::parse_string(std::string* out) {
  if (out != nullptr) {
    out->clear();
    out->reserve(string_extent());
  }
  // The text between escapes is checked as it goes when nothing is built:
  // an escape always makes whole characters, and a run ends at an ASCII
  // byte, so the string is valid UTF-8 exactly when every run is.
  bool runs_valid = true;
  // With `out`, the finished string is checked as a whole at the end instead, and utf8_known_
  // spares the check of runs that would only be skipped.
  const bool check_runs = out == nullptr && !utf8_known_;
  auto put = [out](char c) {
    if (out != nullptr) *out += c;
  };
  const std::size_t n = text_.size();
  for (;;) {
    // Copy the plain run in one go. Eight bytes at a time while none of
    // them ends it: a call's text holds strings of megabytes.
    std::size_t run = pos_;
    for (; run + 8 <= n; run += 8) {
      // memcpy reads the eight bytes at any alignment, and since the test only asks whether some
      // byte ends the run, byte order does not matter.
      std::uint64_t w;
      std::memcpy(&w, text_.data() + run, sizeof w);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      // Sets the high bit of bytes below 0x20; `~w` keeps bytes from 0x80 up, parts of UTF-8
      // characters, from counting. The XORs turn a quote or backslash into zero for has_zero. A
      // borrow can also mark a byte above a real hit, but never a block without one, and the loop
      // by single bytes below finds the exact end.
      if (((w - kOnes * 0x20) & ~w & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) != 0 ||
          has_zero(w ^ (kOnes * '\\')) != 0) {
        break;
      }
    }
    while (run < n) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (out != nullptr) {
      out->append(text_.data() + pos_, run - pos_);
    } else if (check_runs && runs_valid) {
      runs_valid = text::is_valid_utf8(text_.substr(pos_, run - pos_));
    }
    pos_ = run;
    if (pos_ >= n) eof_here("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    // A run ends only at a quote, a backslash or a byte below 0x20, so what is left here is a
    // control character.
    if (c != '\\') {
      ++pos_;
      syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (pos_ >= n) eof_here("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) eof_here("EOF while parsing a string");
          if (text_[pos_++] != '\\') syntax_here("unexpected end of hex escape");
          if (pos_ >= n) eof_here("EOF while parsing a string");
          if (text_[pos_++] != 'u') syntax_here("unexpected end of hex escape");
          const std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) syntax_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out != nullptr) text::append_utf8(*out, cp);
        break;
      }
      default: syntax_here("invalid escape");
    }
  }
  // Reported only after the closing quote, so a bad escape or a missing quote later in the string
  // is reported before bad UTF-8.
  if (out != nullptr ? !text::is_valid_utf8(*out) : !runs_valid) syntax_here("invalid unicode code point");
}

// Needs peek() to have returned Token::number, because the first byte is read without a bounds
// check. The scan checks the JSON grammar and keeps integers exact; from_chars converts the rest
// from the same bytes, minus sign included.
Reader::Number Reader::parse_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) eof_here("EOF while parsing a value");
  const char first = text_[pos_++];
  std::uint64_t sig = 0;
  bool wide = false;  // the integer part does not fit 64 bits
  // Decimal exponent of the first non-zero digit, to tell overflow from
  // underflow when the value leaves the double range.
  long long lead = std::numeric_limits<long long>::min();
  long long int_digits = 0;
  if (first == '0') {
    // JSON allows no leading zeros: "012" fails here, while "0", "0.5" and "0e1" go on.
    if (pos_ < n && is_digit(text_[pos_])) syntax_peek("invalid number");
    int_digits = 1;
  } else if (is_digit(first)) {
    sig = static_cast<std::uint64_t>(first - '0');
    lead = 0;
    int_digits = 1;
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether sig * 10 + d would overflow before computing it. At 18446744073709551615 the
      // last step compares 1844674407370955161 with the same number and fits; ending in 6, the
      // limit is one lower and the number turns wide.
      if (!wide && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) wide = true;
      if (!wide) sig = sig * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    syntax_here("invalid number");
  }
  // An integer too large for 64 bits is not an error here: it becomes a floating point number,
  // which the integer readers then refuse.
  bool floating = wide;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) eof_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) syntax_peek("invalid number");
    long long k = 0;
    while (pos_ < n && is_digit(text_[pos_])) {
      ++k;
      // For "0.001", int_digits is 1 and the 1 is the third fraction digit, so lead is 1 + 3 - 1 =
      // 3.
      if (lead == std::numeric_limits<long long>::min() && text_[pos_] != '0') lead = int_digits + k - 1;
      ++pos_;
    }
    floating = true;
  }
  long long exp = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= n) eof_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) syntax_here("invalid number");
    exp = text_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      // The exponent stops growing once it has reached 1000000000, so a long row of digits cannot
      // overflow it; the value stays far outside the double range.
      if (exp < 1000000000) exp = exp * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exp = -exp;
    floating = true;
  }
  Number num;
  if (!floating) {
    if (!negative) {
      num.kind = Number::unsigned_int;
      num.u = sig;
      return num;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (sig >= 1 && sig <= kMinMagnitude) {
      num.kind = Number::negative_int;
      // 2^63 has no positive int64_t counterpart to negate, so the smallest value is named
      // directly.
      num.i = sig == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(sig);
      return num;
    }
    // -0 and integers below the signed 64-bit range read as floating point.
  }
  num.kind = Number::floating;
  double v = 0.0;
  const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, v, std::chars_format::general);
  // from_chars reports too large and too small alike. For "1e400" the magnitude is 1 - 0 - 1 + 400
  // = 400, an error; for "1e-400" it is -400, and the value becomes zero with its sign kept.
  if (res.ec == std::errc::result_out_of_range) {
    // `lead` counts fraction digits after the integer digits; the value's
    // magnitude is about 10^(int_digits - lead - 1 + exp).
    const long long magnitude = lead == std::numeric_limits<long long>::min() ? -1 : int_digits - lead - 1 + exp;
    if (magnitude > 0) syntax_here("number out of range");
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text_.data() + pos_ || !std::isfinite(v)) {
    syntax_here("number out of range");
  }
  num.f = v;
  return num;
}

// ---------------------------------------------------------------------------
// Values

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::unsigned_int: return fmt::format("integer `{}`", n.u);
    case Number::negative_int: return fmt::format("integer `{}`", n.i);
    case Number::floating: break;
  }
  return fmt::format("floating point `{}`", numfmt::json(n.f));
}

void Reader::invalid_value(const Number& n, std::string_view expected) const {
  fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
}

// Always throws. A scalar is consumed first, so that the message can show it and a malformed one
// is reported as a syntax error rather than a wrong type. Arrays and objects are named only, with
// the position left at their opening bracket.
void Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    // No break is needed: eof_peek() and syntax_peek() end in raise(), which throws.
    case Token::end: eof_peek("EOF while parsing a value");
    case Token::invalid: syntax_peek("expected value");
    case Token::null:
      ++pos_;
      parse_ident("ull");
      found = "null";
      break;
    case Token::boolean: {
      const bool t = text_[pos_++] == 't';
      parse_ident(t ? "rue" : "alse");
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::number: found = describe(parse_number()); break;
    case Token::string: {
      ++pos_;
      std::string s;
      parse_string(&s);
      found = "string " + quoted(s);
      break;
    }
    case Token::array: found = "sequence"; break;
    case Token::object: found = "map"; break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

Reader::Number Reader::read_number(std::string_view expected) {
  if (peek() != Token::number) fail_invalid_type(expected);
  return parse_number();
}

bool Reader::read_bool() {
  if (peek() != Token::boolean) fail_invalid_type("a boolean");
  const bool t = text_[pos_++] == 't';
  parse_ident(t ? "rue" : "alse");
  return t;
}

std::string Reader::read_string() {
  if (peek() != Token::string) fail_invalid_type("a string");
  ++pos_;
  // Asked for after the opening quote is passed, where string_extent() starts, and before
  // parse_string() reserves the room, so a refusal comes before the allocation.
  charge_built(heap::string_chars(heap::string_room(string_extent())));
  std::string s;
  parse_string(&s);
  return s;
}

// Accepts whole numbers written without fraction or exponent. "1.0", "1e3" and "-0" are floating
// to parse_number() and fail as a wrong type, while 2147483648 fails as a value out of range.
std::int32_t Reader::read_i32() {
  const Number n = read_number("i32");
  if (n.kind == Number::floating) fail("invalid type: " + describe(n) + ", expected i32");
  if (n.kind == Number::unsigned_int && n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    invalid_value(n, "i32");
  if (n.kind == Number::negative_int && n.i < std::numeric_limits<std::int32_t>::min()) invalid_value(n, "i32");
  return n.kind == Number::unsigned_int ? static_cast<std::int32_t>(n.u) : static_cast<std::int32_t>(n.i);
}

std::int64_t Reader::read_i64() {
  const Number n = read_number("i64");
  if (n.kind == Number::floating) fail("invalid type: " + describe(n) + ", expected i64");
  if (n.kind == Number::unsigned_int && n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    invalid_value(n, "i64");
  // A negative_int was built as an int64_t, so only the unsigned side needs a range check.
  return n.kind == Number::unsigned_int ? static_cast<std::int64_t>(n.u) : n.i;
}

// Integers are accepted too, but beyond 2^53 a double can no longer hold each one exactly.
double Reader::read_f64() {
  const Number n = read_number("f64");
  switch (n.kind) {
    case Number::unsigned_int: return static_cast<double>(n.u);
    case Number::negative_int: return static_cast<double>(n.i);
    case Number::floating: break;
  }
  return n.f;
}

float Reader::read_f32() {
  const Number n = read_number("f32");
  switch (n.kind) {
    case Number::unsigned_int: return static_cast<float>(n.u);
    case Number::negative_int: return static_cast<float>(n.i);
    case Number::floating: break;
  }
  // Round to nearest as the hardware would, without a narrowing that the
  // language leaves undefined outside the float range: from halfway past the
  // largest float (2^128 - 2^103) on, the value rounds to infinity.
  constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kOverflow = 3.4028235677973366e38;
  // 3.4028235e38 lies just above the largest float but below the halfway point and gives the
  // largest float; 3.4028236e38 lies past it and gives infinity. No error is raised in either
  // case.
  if (std::fabs(n.f) > kFloatMax) {
    const float big = std::fabs(n.f) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                  : std::numeric_limits<float>::max();
    return n.f < 0 ? -big : big;
  }
  return static_cast<float>(n.f);
}

// On false the value itself is untouched, though white space and a pending colon are passed, so
// the caller can go on to read it as another type.
bool Reader::read_null() {
  if (peek() != Token::null) return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

// ---------------------------------------------------------------------------
// Containers

void Reader::open(bool object) {
  // Checked before the bracket is consumed. At most kMaxDepth - 1 containers can be open at once,
  // which also bounds callers that recurse with the nesting.
  if (frames_.size() + 1 >= kMaxDepth) syntax_peek("recursion limit exceeded");
  ++pos_;
  frames_.push_back({object, true});
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != Token::object) fail_invalid_type(expected);
  open(true);
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Token::array) fail_invalid_type(expected);
  open(false);
}

// Moves to the next member of the innermost object, which must be open. True leaves pos_ just
// after the key's opening quote, and parse_string() must come next; false leaves the "}" for
// end_object().
bool Reader::begin_member() {
  Frame& f = frames_.back();
  bool have = skip_ws();
  if (have && text_[pos_] == '}') return false;
  // A comma is taken only after a member. In `{,` it stays in place and fails as a key that is no
  // string; in `{"a":1,}` it is consumed and the "}" behind it is the trailing comma.
  if (have && text_[pos_] == ',' && !f.first) {
    ++pos_;
    have = skip_ws();
  } else if (!have) {
    eof_peek("EOF while parsing an object");
  } else if (!f.first) {
    syntax_peek("expected `,` or `}`");
  }
  f.first = false;
  if (!have) eof_peek("EOF while parsing a value");
  const char c = text_[pos_];
  if (c == '}') syntax_peek("trailing comma");
  if (c != '"') syntax_peek("key must be a string");
  ++pos_;
  colon_pending_ = true;
  return true;
}

std::optional<std::string> Reader::next_key() {
  if (!begin_member()) return std::nullopt;
  // A key is built like any string: one of megabytes, even if only to be
  // compared and dropped, is paid for first.
  charge_built(heap::string_chars(heap::string_room(string_extent())));
  std::string key;
  parse_string(&key);
  return key;
}

void Reader::end_object() {
  if (!skip_ws()) eof_peek("EOF while parsing an object");
  const char c = text_[pos_];
  if (c == ',') syntax_peek("trailing comma");
  if (c != '}') syntax_peek("trailing characters");
  ++pos_;
  frames_.pop_back();
}

// The counterpart of begin_member() for arrays, but it leaves the element's first byte unread for
// peek(). In `[,` it therefore returns true, and the comma fails when the element is read.
bool Reader::next_element() {
  Frame& f = frames_.back();
  bool have = skip_ws();
  if (have && text_[pos_] == ']') return false;
  if (have && text_[pos_] == ',' && !f.first) {
    ++pos_;
    have = skip_ws();
  } else if (!have) {
    eof_peek("EOF while parsing a list");
  } else if (!f.first) {
    syntax_peek("expected `,` or `]`");
  }
  f.first = false;
  if (!have) eof_peek("EOF while parsing a value");
  if (text_[pos_] == ']') syntax_peek("trailing comma");
  return true;
}

void Reader::end_array() {
  if (!skip_ws()) eof_peek("EOF while parsing a list");
  const char c = text_[pos_];
  // Reached when a caller stops before the array does, as with a fixed number of elements. `[1,]`
  // is told apart from `[1,2]` read for one element: the first is a trailing comma, the second has
  // trailing characters.
  if (c == ',') {
    ++pos_;
    if (skip_ws() && text_[pos_] == ']') syntax_peek("trailing comma");
    syntax_peek("trailing characters");
  }
  if (c != ']') syntax_peek("trailing characters");
  ++pos_;
  frames_.pop_back();
}

void Reader::skip_value() {
  // Walks nested values with frames_ instead of recursion; the value is complete when the depth is
  // back at `base`, at once for a scalar. For `{"a":[1]}` the object opens, its key is checked,
  // the array opens, 1 is read, next_element() returns false and closes the array, then
  // begin_member() returns false and closes the object. Nothing is built, so nothing is charged.
  const std::size_t base = frames_.size();
  for (;;) {
    switch (peek()) {
      case Token::object: open(true); break;
      case Token::array: open(false); break;
      case Token::end: eof_peek("EOF while parsing a value");
      case Token::invalid: syntax_peek("expected value");
      case Token::null: ++pos_; parse_ident("ull"); break;
      case Token::boolean: {
        const bool t = text_[pos_++] == 't';
        parse_ident(t ? "rue" : "alse");
        break;
      }
      case Token::number: parse_number(); break;
      case Token::string: ++pos_; parse_string(nullptr); break;
    }
    // Close every container that has ended, up to where the next value starts.
    for (;;) {
      if (frames_.size() == base) return;
      if (frames_.back().object) {
        if (begin_member()) {
          parse_string(nullptr);
          break;
        }
        end_object();
      } else {
        if (next_element()) break;
        end_array();
      }
    }
  }
}

void Reader::finish() {
  if (skip_ws()) syntax_peek("trailing characters");
}

// ---------------------------------------------------------------------------
// Values of the field tables

void read_value(Reader& r, std::string& v) { v = r.read_string(); }
// The target is assigned only after the read has returned, so it keeps its earlier value when the
// read throws.
void read_value(Reader& r, bool& v) { v = r.read_bool(); }
void read_value(Reader& r, std::uint16_t& v) { v = r.read_u16(); }
void read_value(Reader& r, std::uint32_t& v) { v = r.read_u32(); }
void read_value(Reader& r, std::uint64_t& v) { v = r.read_u64(); }
void read_value(Reader& r, std::int32_t& v) { v = r.read_i32(); }
void read_value(Reader& r, std::int64_t& v) { v = r.read_i64(); }
void read_value(Reader& r, float& v) { v = r.read_f32(); }
void read_value(Reader& r, double& v) { v = r.read_f64(); }

// JSON keys are strings, so a map keyed by number has its keys converted here. An empty key, a
// sign, a space or a number past 4294967295 fails through `r`, which supplies position and path;
// leading zeros pass, so "007" and "7" give the same key.
std::uint32_t parse_u32_key(Reader& r, const std::string& key) {
  std::uint32_t v = 0;
  const auto res = std::from_chars(key.data(), key.data() + key.size(), v, 10);
  const bool digits_only = !key.empty() && std::all_of(key.begin(), key.end(), is_digit);
  if (!digits_only || res.ec != std::errc() || res.ptr != key.data() + key.size())
    r.fail("invalid type: string " + quoted(key) + ", expected u32");
  return v;
}

// The `true` returned by the lambda carries nothing; only the error of parse() is used.
// skip_value() checks syntax, UTF-8 and depth without building the values.
std::optional<ReadError> check_well_formed(std::string_view text) {
  auto res = parse(text, [](Reader& r) {
    r.skip_value();
    return true;
  });
  if (res.ok()) return std::nullopt;
  return res.error();
}

}  // namespace zilvane::json
