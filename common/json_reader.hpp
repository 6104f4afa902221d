// Strict streaming (pull) JSON reader for the daemon's records.
//
// The reader walks the text once, keeps no document tree and never recurses
// on the input's nesting: containers are tracked on an explicit stack that is
// capped at kMaxDepth levels, also while an unknown value is skipped. Every
// failure carries the message, the byte line and column where reading
// stopped, the key path that led to the value (`scanning.lte.sweep_bands[0]`)
// and a category: the text is well-formed but breaks the record's rules
// (data), is not JSON (syntax), or ends inside a value (eof).
//
// Records are described by a small field table; everything else follows:
//
//   const json::Record<NtripConfig>& json_record(json::Tag<NtripConfig>) {
//     static const json::Record<NtripConfig> r{"NtripConfig", {
//         json::required<&NtripConfig::caster_url>("caster_url"),
//         json::defaulted<&NtripConfig::port>("port"),  // keeps the initial value
//         ...}};
//     return r;
//   }
//   json::ReadResult<NtripConfig> n = json::read<NtripConfig>(body);
//
// A record is read from an object (keys matched exactly, unknown keys skipped,
// repeated known keys refused, the first missing required key reported after
// the closing brace) or from an array holding the fields in table order
// (trailing fields may be left out when they are not required). Member types
// map to JSON kinds: std::string, bool, u16/u32/u64/i32 (integer literals
// only, range-checked), float/double (any number), std::optional<X> (null or
// missing is absent), std::vector<X> (array), std::map<std::string, X> and
// std::map<std::uint32_t, X> (object; a later repeated key wins) and nested
// records (any type with a json_record(json::Tag<T>) found by lookup).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zilvane::http {
class MemoryCharge;
}

namespace zilvane::json {

// Arrays and objects nested this deep (the outermost counts as one) are refused.
inline constexpr std::size_t kMaxDepth = 128;

// room: the text may be sound, but the call it is read for had no room
// for the values built from it (Reader::charge_built); bound: the values
// built from it would take more than any one text may build
// (bounds::kValueTreeBytes), whatever else is in flight.
enum class ErrorCategory { data, syntax, eof, room, bound };

struct ReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;  // bytes of the line up to and including where reading stopped
  std::string path;        // empty for the document itself
  ErrorCategory category = ErrorCategory::data;

  // "sdr.gain: invalid type: boolean `true`, expected i32 at line 1 column 19"
  std::string display() const;
  // The same without the path prefix.
  std::string located_message() const;
  // Syntax or end of input: the text is not a well-formed JSON value.
  bool malformed() const { return category == ErrorCategory::syntax || category == ErrorCategory::eof; }
  // Room or bound: the text was not read for what it would build here,
  // which says nothing of whether it is the record.
  bool too_large_to_build() const { return category == ErrorCategory::room || category == ErrorCategory::bound; }
};

template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const ReadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadError> v_;
};

// Thrown inside a read and turned into a ReadError by read()/parse().
class Failure : public std::exception {
 public:
  explicit Failure(ReadError e) : error_(std::move(e)) {}
  const ReadError& error() const { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  ReadError error_;
};

class Reader {
 public:
  enum class Token { object, array, string, number, boolean, null, end, invalid };

  explicit Reader(std::string_view text) : text_(text) {}

  // The text is known to be UTF-8 (the caller made it so): the strings a
  // read skips are not checked again. Those it builds still are.
  void utf8_known() { utf8_known_ = true; }

  // Skips whitespace (and the ':' owed after a key) and tells what comes next
  // without consuming it.
  Token peek();

  // Scalars. A value of another kind fails with "invalid type: <found>,
  // expected <expected>"; an integer outside the range with "invalid value".
  // A string's characters are charged (charge_built) before it is built.
  bool read_bool();
  std::string read_string();
  std::uint16_t read_u16() { return read_unsigned<std::uint16_t>("u16"); }
  std::uint32_t read_u32() { return read_unsigned<std::uint32_t>("u32"); }
  std::uint64_t read_u64() { return read_unsigned<std::uint64_t>("u64"); }
  std::int32_t read_i32();
  std::int64_t read_i64();
  double read_f64();
  float read_f32();
  // Consumes a null and returns true, or returns false leaving the value.
  bool read_null();

  // Containers. begin_* fails with "invalid type" naming `expected` when the
  // next value is not of that kind. next_key() returns the next key of the
  // innermost object (escapes resolved) or nothing at its closing brace,
  // which end_object() then consumes; next_element() and end_array() work
  // the same way for arrays (end_array() refuses further elements).
  void begin_object(std::string_view expected);
  std::optional<std::string> next_key();
  void end_object();
  void begin_array(std::string_view expected);
  bool next_element();
  void end_array();

  // Reads and discards one well-formed value of any kind and depth.
  void skip_value();
  // Only whitespace may follow the value.
  void finish();

  // Path bookkeeping for error reports.
  class Segment {
   public:
    explicit Segment(Reader& r) : r_(&r) {}
    Segment(Segment&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    Segment& operator=(Segment&&) = delete;
    ~Segment() {
      if (r_ != nullptr) r_->path_.pop_back();
    }

   private:
    Reader* r_;
  };
  [[nodiscard]] Segment enter_key(std::string_view key);
  [[nodiscard]] Segment enter_index(std::size_t index);
  std::string path() const;

  // `bytes` more of values built from the text, before they are built:
  // values may take a hundred times the text they are read from. Past
  // bounds::kValueTreeBytes the read fails; within a call's charge
  // (http::ChargeScope) the bytes are asked of it too, a step at a time,
  // and a refusal fails the read. What was taken stays taken: the values
  // go on to the reader's caller. The templates below charge whatever they
  // build (see `heap`); a reader of its own kind charges what it builds.
  void charge_built(std::size_t bytes);
  // The bytes charged so far.
  std::size_t built() const { return built_; }
  // What was built since `mark` (a figure of built()) is gone again: as
  // much may be built anew before more is charged to the call.
  void release_built(std::size_t mark) { built_ = std::min(built_, mark); }

  // A data error at the current position (after the last consumed byte).
  [[noreturn]] void fail(std::string message) const;
  // Consumes a scalar (containers are left in place) and fails naming it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Byte offset of the next unread byte, and the whole text being read.
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  struct Number {
    enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };
  struct Frame {
    bool object;
    bool first;
  };
  struct PathPart {
    std::string key;
    std::size_t index;
    bool is_index;
  };

  template <class U>
  U read_unsigned(std::string_view expected);

  [[noreturn]] void raise(ErrorCategory c, std::string message, std::size_t at) const;
  [[noreturn]] void syntax_here(std::string message) const { raise(ErrorCategory::syntax, std::move(message), pos_); }
  [[noreturn]] void syntax_peek(std::string message) const;
  [[noreturn]] void eof_here(std::string message) const { raise(ErrorCategory::eof, std::move(message), pos_); }
  [[noreturn]] void eof_peek(std::string message) const;

  bool skip_ws();  // false at the end of the text
  std::size_t string_extent() const;
  void open(bool object);
  Number parse_number();
  void parse_string(std::string* out);
  // Moves to the next member's key, after its opening quote; false at the
  // object's end.
  bool begin_member();
  std::uint16_t hex4();
  void parse_ident(std::string_view rest);
  Number read_number(std::string_view expected);
  [[noreturn]] void invalid_value(const Number& n, std::string_view expected) const;
  static std::string describe(const Number& n);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool utf8_known_ = false;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
  std::vector<PathPart> path_;
  std::size_t built_ = 0;    // bytes of values built, charge_built()
  std::size_t charged_ = 0;  // of them, taken from the call's charge
  std::shared_ptr<http::MemoryCharge> charge_;
};

template <class U>
U Reader::read_unsigned(std::string_view expected) {
  const Number n = read_number(expected);
  if (n.kind == Number::floating) fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
  if (n.kind == Number::negative_int || n.u > static_cast<std::uint64_t>(static_cast<U>(~U{0})))
    invalid_value(n, expected);
  return static_cast<U>(n.u);
}

// ---------------------------------------------------------------------------
// Field tables

template <class T>
struct Tag {};

// What values take on the heap, as the C library's allocator and the
// standard containers lay them out on a 64-bit system. Charged by this
// measure, values are charged at least what they take: a charge of the
// values' sizes alone once let 16-character keys build 150 MiB for 60
// charged.
namespace heap {
// A block asked for `n` bytes: the bytes and a header of 8, in steps of
// 16, at least 32. From 128 KiB on a block may be mapped on its own, in
// whole pages with a header of 16.
constexpr std::size_t block(std::size_t n) {
  if (n == 0) return 0;
  if (n >= (std::size_t{128} << 10)) return (n + 16 + 4095) & ~std::size_t{4095};
  const std::size_t b = (n + 8 + 15) & ~std::size_t{15};
  return b < 32 ? 32 : b;
}
// A std::string's characters: none up to 15, which it holds itself.
constexpr std::size_t string_chars(std::size_t capacity) { return capacity > 15 ? block(capacity + 1) : 0; }
// The capacity an empty std::string takes when given room for `n`: past
// its own 15, at least twice that.
constexpr std::size_t string_room(std::size_t n) { return n <= 15 ? 15 : (n < 30 ? 30 : n); }
// A node of a std::map: three links and a colour, and the key and value.
template <class K, class V>
constexpr std::size_t map_node() {
  return block(32 + sizeof(std::pair<const K, V>));
}
}  // namespace heap

// Makes room in `v` for one more item, charged before it is taken: the room
// doubles, and the old block is held with the new one while it is copied
// over, so each block is charged whole.
template <class X>
void room_for_one_more(Reader& r, std::vector<X>& v) {
  if (v.size() < v.capacity()) return;
  const std::size_t n = v.capacity() == 0 ? 1 : 2 * v.capacity();
  r.charge_built(heap::block(n * sizeof(X)));
  v.reserve(n);
}

template <class T>
struct Field {
  std::string_view key;
  bool required;
  void (*read)(Reader&, T&);
  // May be missing from an object, but must stand in the array form.
  bool in_array = false;
};

template <class T>
struct Record {
  std::string_view name;  // the type name used in messages ("struct <name>")
  std::vector<Field<T>> fields;
  // The value a read starts from; fields that are not required keep its
  // values when their key is missing. Value-initialised T when null.
  T (*initial)() = nullptr;
};

template <class T>
concept HasRecord = requires { { json_record(Tag<T>{}) }; };

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using owner = C;
  using value = V;
};
std::string expected_struct(std::string_view name);
std::string expected_length(std::string_view name, std::size_t n);
}  // namespace detail

void read_value(Reader& r, std::string& v);
void read_value(Reader& r, bool& v);
void read_value(Reader& r, std::uint16_t& v);
void read_value(Reader& r, std::uint32_t& v);
void read_value(Reader& r, std::uint64_t& v);
void read_value(Reader& r, std::int32_t& v);
void read_value(Reader& r, std::int64_t& v);
void read_value(Reader& r, float& v);
void read_value(Reader& r, double& v);

template <class T>
T read_record(Reader& r, const Record<T>& rec);

template <HasRecord T>
void read_value(Reader& r, T& v) {
  v = read_record(r, json_record(Tag<T>{}));
}

template <class X>
void read_value(Reader& r, std::optional<X>& v) {
  if (r.read_null()) {
    v.reset();
    return;
  }
  X x{};
  read_value(r, x);
  v = std::move(x);
}

template <class X>
void read_value(Reader& r, std::vector<X>& v) {
  r.begin_array("a sequence");
  v.clear();
  for (std::size_t i = 0; r.next_element(); ++i) {
    auto seg = r.enter_index(i);
    X x{};
    read_value(r, x);
    room_for_one_more(r, v);
    v.push_back(std::move(x));
  }
  r.end_array();
}

template <class X>
void read_value(Reader& r, std::map<std::string, X>& m) {
  r.begin_object("a map");
  m.clear();
  while (auto key = r.next_key()) {
    auto seg = r.enter_key(*key);
    X x{};
    read_value(r, x);
    r.charge_built(heap::map_node<std::string, X>());  // the key was charged as it was read
    m.insert_or_assign(std::move(*key), std::move(x));
  }
  r.end_object();
}

// Keys are decimal numbers written as key text ("1", "71").
std::uint32_t parse_u32_key(Reader& r, const std::string& key);

template <class X>
void read_value(Reader& r, std::map<std::uint32_t, X>& m) {
  r.begin_object("a map");
  m.clear();
  while (auto key = r.next_key()) {
    const std::uint32_t k = parse_u32_key(r, *key);
    auto seg = r.enter_key(*key);
    X x{};
    read_value(r, x);
    r.charge_built(heap::map_node<std::uint32_t, X>());
    m.insert_or_assign(k, std::move(x));
  }
  r.end_object();
}

template <class T>
T read_record(Reader& r, const Record<T>& rec) {
  T out = rec.initial != nullptr ? rec.initial() : T{};
  const std::size_t n = rec.fields.size();
  const Reader::Token t = r.peek();
  if (t == Reader::Token::object) {
    r.begin_object(detail::expected_struct(rec.name));
    std::vector<bool> seen(n, false);
    while (auto key = r.next_key()) {
      std::size_t i = 0;
      while (i < n && rec.fields[i].key != *key) ++i;
      if (i < n) {
        if (seen[i]) r.fail("duplicate field `" + *key + "`");
        seen[i] = true;
        auto seg = r.enter_key(*key);
        rec.fields[i].read(r, out);
      } else {
        auto seg = r.enter_key(*key);
        r.skip_value();
      }
    }
    r.end_object();
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && rec.fields[i].required)
        r.fail("missing field `" + std::string(rec.fields[i].key) + "`");
    return out;
  }
  if (t == Reader::Token::array) {
    r.begin_array(detail::expected_struct(rec.name));
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ended && r.next_element()) {
        auto seg = r.enter_index(i);
        rec.fields[i].read(r, out);
        continue;
      }
      ended = true;
      if (rec.fields[i].required || rec.fields[i].in_array) {
        r.end_array();
        r.fail("invalid length " + std::to_string(i) + ", expected " + detail::expected_length(rec.name, n));
      }
    }
    r.end_array();
    return out;
  }
  r.fail_invalid_type(detail::expected_struct(rec.name));
}

// A field whose key must be present.
template <auto Member>
Field<typename detail::MemberOf<decltype(Member)>::owner> required(std::string_view key) {
  using Owner = typename detail::MemberOf<decltype(Member)>::owner;
  return {key, true, [](Reader& r, Owner& o) { read_value(r, o.*Member); }};
}

// A field that keeps the record's initial value (a default, or absent for an
// optional) when its key is missing.
template <auto Member>
Field<typename detail::MemberOf<decltype(Member)>::owner> defaulted(std::string_view key) {
  using Owner = typename detail::MemberOf<decltype(Member)>::owner;
  return {key, false, [](Reader& r, Owner& o) { read_value(r, o.*Member); }};
}

// A field that may be missing (or null) in an object, reading as absent,
// but must have its place in the array form.
template <auto Member>
Field<typename detail::MemberOf<decltype(Member)>::owner> optional_field(std::string_view key) {
  using Owner = typename detail::MemberOf<decltype(Member)>::owner;
  return {key, false, [](Reader& r, Owner& o) { read_value(r, o.*Member); }, true};
}

enum class Trailing {
  reject,  // only whitespace may follow the value ("trailing characters")
  allow,   // reading stops at the end of the value
};

// Runs fn(reader) over the text and turns a failure into a ReadError.
template <class F>
auto parse(std::string_view text, F&& fn, Trailing trailing = Trailing::reject)
    -> ReadResult<std::invoke_result_t<F&, Reader&>> {
  Reader r(text);
  try {
    auto v = fn(r);
    if (trailing == Trailing::reject) r.finish();
    return v;
  } catch (const Failure& f) {
    return f.error();
  }
}

// Reads one value of type T (a record, list, map or scalar).
template <class T>
ReadResult<T> read(std::string_view text, Trailing trailing = Trailing::reject) {
  return parse(text, [](Reader& r) {
    T v{};
    read_value(r, v);
    return v;
  }, trailing);
}

// Succeeds when the text is exactly one well-formed JSON value (surrounded
// by whitespace at most).
std::optional<ReadError> check_well_formed(std::string_view text);

}  // namespace zilvane::json
