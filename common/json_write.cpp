/*
 * Turns strings and nlohmann JSON trees into compact JSON text. append_json_value recurses through
 * a tree, appending to one string, and sends keys and string values through json_string, which
 * replaces invalid UTF-8. append_json_string copies bytes it need not escape unchecked, so its
 * input must already be UTF-8; json_string_size gives its exact output length, so their escape
 * rules must change together.
 */
#include "json_write.hpp"

#include "numfmt.hpp"

namespace zilvane {

std::string json_string(const std::string& text) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t json_string_size(std::string_view utf8) {
  std::size_t size = 2;
  for (char ch : utf8) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and count as
    // six.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else {
      // The text a, newline, byte 0x01 totals 2 + 1 + 2 + 6 = 11.
      size += c < 0x20 ? 6 : 1;
    }
  }
  return size;
}

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  using vt = nlohmann::json::value_t;
  switch (value.type()) {
    case vt::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += json_string(it.key());
        out += ':';
        append_json_value(out, it.value());
      }
      out += '}';
      return;
    }
    case vt::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, v);
      }
      out += ']';
      return;
    }
    case vt::string:
      out += json_string(value.get_ref<const std::string&>());
      return;
    case vt::number_float:
      out += numfmt::json(value.get<double>());
      return;
    case vt::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from signed integers so values above the int64_t maximum don't come out negative.
    case vt::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case vt::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

}  // namespace zilvane
