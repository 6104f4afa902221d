#include "json_value.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "bounds.hpp"
#include "json_write.hpp"
#include "numfmt.hpp"
#include "toml_text.hpp"

namespace zilvane::json {
namespace {

// A number keeps the kind its text has: an integer that fits 64 bits stays
// an integer, anything else (fraction, exponent, larger) is a float.
nlohmann::json number_from(std::string_view t) {
  const bool floating = t.find_first_of(".eE") != std::string_view::npos;
  if (!floating) {
    if (t.front() == '-') {
      std::int64_t i = 0;
      const auto res = std::from_chars(t.data(), t.data() + t.size(), i);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return i;
    } else {
      std::uint64_t u = 0;
      const auto res = std::from_chars(t.data(), t.data() + t.size(), u);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return u;
    }
  }
  double d = 0.0;
  std::from_chars(t.data(), t.data() + t.size(), d);  // the reader has checked the text
  return d;
}

}  // namespace

// Each value is charged to the reader before it is built, for what it
// takes on the heap (json::heap): a string, an array or an object is held
// in a block of its own, an array's items in a block that doubles as it
// grows, an object's members each in a node with its key. A null, a boolean
// or a number takes only its place in its container.
void read_value(Reader& r, nlohmann::json& v) {
  switch (r.peek()) {
    case Reader::Token::null:
      r.read_null();
      v = nullptr;
      return;
    case Reader::Token::boolean:
      v = r.read_bool();
      return;
    case Reader::Token::string: {
      r.charge_built(heap::block(sizeof(nlohmann::json::string_t)));
      v = r.read_string();
      return;
    }
    case Reader::Token::number: {
      const std::size_t start = r.offset();
      r.skip_value();
      return void(v = number_from(r.text().substr(start, r.offset() - start)));
    }
    case Reader::Token::array: {
      r.charge_built(heap::block(sizeof(nlohmann::json::array_t)));
      r.begin_array("any valid JSON value");
      v = nlohmann::json::array();
      auto& items = v.get_ref<nlohmann::json::array_t&>();
      for (std::size_t i = 0; r.next_element(); ++i) {
        auto seg = r.enter_index(i);
        nlohmann::json item;
        read_value(r, item);
        room_for_one_more(r, items);
        items.push_back(std::move(item));
      }
      r.end_array();
      return;
    }
    case Reader::Token::object: {
      r.charge_built(heap::block(sizeof(nlohmann::json::object_t)));
      r.begin_object("any valid JSON value");
      v = nlohmann::json::object();
      auto& members = v.get_ref<nlohmann::json::object_t&>();
      while (auto key = r.next_key()) {
        auto seg = r.enter_key(*key);
        nlohmann::json item;
        read_value(r, item);
        r.charge_built(heap::map_node<std::string, nlohmann::json>());  // the key was charged as it was read
        members.insert_or_assign(std::move(*key), std::move(item));
      }
      r.end_object();
      return;
    }
    case Reader::Token::end:
    case Reader::Token::invalid: break;
  }
  r.skip_value();  // reports the syntax fault
}

}  // namespace zilvane::json

namespace zilvane::node {

json::ReadResult<JsonValue> parse_json(std::string_view text) { return json::read<JsonValue>(text); }

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

std::string describe(const JsonValue& v) {
  using vt = JsonValue::value_t;
  switch (v.type()) {
    case vt::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case vt::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case vt::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case vt::number_float: return fmt::format("floating point `{}`", numfmt::json(v.get<double>()));
    case vt::string: return "string " + toml_text::debug_quoted(v.get_ref<const std::string&>());
    case vt::array: return "sequence";
    case vt::object: return "map";
    default: return "null";
  }
}

}  // namespace zilvane::node
