// Feeds arbitrary bytes to the JSON reader: the well-formedness check, the
// configuration reader and the region database reader. Beyond "no crash, no
// sanitizer report" it checks that the three agree on what is malformed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_json.hpp"
#include "json_reader.hpp"
#include "config/regions.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void check_against(const std::optional<zilvane::json::ReadError>& wf, const zilvane::json::ReadResult<T>& r,
                   std::size_t size) {
  if (r.ok()) {
    check(!wf.has_value());  // a record read from a text proves it well-formed
    return;
  }
  const auto& e = r.error();
  check(e.line >= 1 && e.column <= size && !e.message.empty());
  // On well-formed text a record reader fails for the record's rules only,
  // or for an array form longer than the record.
  if (!wf.has_value()) check(!e.malformed() || e.message == "trailing characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto wf = zilvane::json::check_well_formed(text);
  if (wf) check(wf->line >= 1 && wf->column <= size && wf->malformed());
  check_against(wf, zilvane::config_json_reader(text, zilvane::json::Trailing::reject), size);
  check_against(wf, zilvane::parse_region_database(text), size);
  return 0;
}
