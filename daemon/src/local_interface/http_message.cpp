/*
 * Looks up, counts and replaces message headers by name without regard to ASCII case. The headers
 * stay a plain sequence searched from the front, so order and duplicates are kept until set_header
 * replaces them.
 */
#include "local_interface/http_message.hpp"

#include <algorithm>

namespace zilvane {
namespace {

// Leaves bytes outside A to Z alone and, unlike std::tolower, does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Headers>
auto find_header(Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool HttpRequest::has_header(std::string_view name) const { return find_header(headers, name) != headers.end(); }

std::string HttpRequest::get_header_value(std::string_view name) const {
  const auto it = find_header(headers, name);
  // An absent header and an empty one look alike here; has_header tells them apart.
  return it == headers.end() ? std::string() : it->second;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return ascii_iequals(h.first, name);
  }));
}

bool HttpResponse::has_header(std::string_view name) const { return find_header(headers, name) != headers.end(); }

std::string HttpResponse::get_header_value(std::string_view name) const {
  const auto it = find_header(headers, name);
  return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // Drops every duplicate, so one entry remains, now last.
  std::erase_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

}  // namespace zilvane
