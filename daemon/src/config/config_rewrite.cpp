#include "config/config_rewrite.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounds.hpp"
#include "config/config_json.hpp"
#include "toml_text.hpp"

namespace zilvane {
namespace {

std::string band_table(std::size_t i) { return "scanning.lte.sweep_bands." + std::to_string(i); }

// The regional plan may have replaced the sweep bands read from the file.
// The keys kept for a band go with the band of the same range, wherever it
// now stands; those of a band the plan dropped go with it.
OtherKeys follow_bands(OtherKeys other, const std::vector<BandRange>& read, const std::vector<BandRange>& written) {
  if (read == written) return other;
  OtherKeys moved;
  std::vector<bool> taken(written.size(), false);
  for (std::size_t i = 0; i < read.size(); ++i) {
    auto keys = other.extract(band_table(i));
    std::optional<std::size_t> to;
    for (std::size_t j = 0; j < written.size() && !to; ++j) {
      if (!taken[j] && written[j] == read[i]) to = j;
    }
    if (!to) continue;
    taken[*to] = true;
    if (!keys.empty()) moved.emplace(band_table(*to), std::move(keys.mapped()));
  }
  other.merge(moved);
  return other;
}

std::vector<BandRange> bands_of(const Config& c) {
  return c.scanning ? c.scanning->lte.sweep_bands : std::vector<BandRange>{};
}

// ---- a write made in the file's own text ----------------------------------

using Path = std::vector<std::string>;
using toml_text::Splice;

std::string_view slice(std::string_view text, const toml::node& n) {
  const std::size_t b = toml_text::offset_of(text, n.source().begin);
  const std::size_t e = toml_text::offset_of(text, n.source().end);
  return b <= e && e <= text.size() ? text.substr(b, e - b) : std::string_view{};
}

const toml::table* table_at(const toml::table& doc, const Path& path) {
  const toml::table* t = &doc;
  for (const std::string& k : path) {
    const toml::node* n = t->get(k);
    t = n ? n->as_table() : nullptr;
    if (!t) return nullptr;
  }
  return t;
}

std::string header_of(const Path& path) {
  std::string h;
  for (const std::string& k : path) h += (h.empty() ? "" : ".") + toml_text::key(k);
  return h;
}

bool is_section(const toml::node& n) { return n.is_table() && !n.as_table()->is_inline(); }

// Walks the daemon's form of the record the file holds (`before`) beside
// that of the record to write (`after`); each value whose text differs is
// changed in the file: replaced where the file has it, else added to its
// table, or removed.
class InPlace {
 public:
  InPlace(std::string_view file_text, const toml::table& file, std::string_view before_text,
          std::string_view after_text)
      : text_(file_text), file_(file), before_text_(before_text), after_text_(after_text) {}

  void walk(const toml::table& before, const toml::table& after, const Path& path) {
    // Values of this table the file leaves to the reader's defaults; they
    // are written out when the table is written to at all, so that a table
    // the daemon writes holds all it reads (the window's reader wants them).
    std::vector<std::pair<Path, std::string>> unstated;
    bool written = false;
    const toml::table* in_file = table_at(file_, path);
    for (auto [key, a] : toml_text::entries_in_document_order(after)) {
      if (fault_) return;
      Path p = path;
      p.push_back(std::string(key->str()));
      const toml::node* b = before.get(key->str());
      if (is_section(*a)) {
        if (b && is_section(*b)) walk(*b->as_table(), *a->as_table(), p);
        else if (b) fault("`" + toml_text::join_keys(p) + "` would change from a value to a table");
        else walk(toml::table{}, *a->as_table(), p);
        continue;
      }
      if (b && slice(before_text_, *b) == slice(after_text_, *a)) {
        if (!in_file || !in_file->get(key->str())) unstated.emplace_back(p, std::string(slice(after_text_, *a)));
        continue;
      }
      if (a->is_array_of_tables() || (b && (b->is_array_of_tables() || is_section(*b)))) {
        fault("`" + toml_text::join_keys(p) + "` is a list of tables, which is not changed in place");
        continue;
      }
      change(p, std::string(slice(after_text_, *a)));
      written = true;
    }
    if (written) {
      for (auto& [p, value] : unstated) change(p, std::move(value));
    }
    for (auto&& [key, b] : before) {
      if (fault_ || after.get(key.str())) continue;
      Path p = path;
      p.push_back(std::string(key.str()));
      if (is_section(b) || b.is_array_of_tables()) {
        fault("`" + toml_text::join_keys(p) + "` would go as a whole, which is not done in place");
        continue;
      }
      if (!in_file) continue;
      if (auto s = toml_text::removal_splice(text_, *in_file, key.str())) splices_.push_back(std::move(*s));
    }
  }

  // The file's text with the changes made, or why they could not be.
  Result<std::string> result() {
    if (fault_) return Error(*fault_);
    const std::string eol(toml_text::line_end_of(text_));
    std::string sections;
    for (const Path& path : order_) {
      const std::vector<std::string>& lines = added_[path];
      std::string block;
      for (const std::string& l : lines) block += (block.empty() ? "" : eol) + l;
      if (path.empty()) {
        splices_.push_back(toml_text::top_level_insertion(text_, block));
        continue;
      }
      const toml::table* t = table_at(file_, path);
      if (!t) {
        sections += eol + "[" + header_of(path) + "]" + eol + block + eol;
        continue;
      }
      if (t->is_inline()) return Error("`" + toml_text::join_keys(path) + "` is an inline table; keys are not added to it");
      // After the last value of the table's own (its sub-tables stand
      // elsewhere), or else after its header.
      std::optional<std::size_t> after_at;
      for (auto&& [key, v] : *t) {
        if (is_section(v) || v.is_array_of_tables()) continue;
        const std::size_t end = toml_text::offset_of(text_, v.source().end);
        if (!after_at || end > *after_at) after_at = end;
      }
      if (!after_at) {
        if (t->source().begin.line == 0) return Error("`" + toml_text::join_keys(path) + "` has no header to add keys under");
        after_at = toml_text::offset_of(text_, t->source().begin);
      }
      std::size_t nl = text_.find('\n', *after_at);
      if (nl == std::string_view::npos) nl = text_.size();
      else if (nl > 0 && text_[nl - 1] == '\r') --nl;
      splices_.push_back(Splice{nl, nl, eol + block});
    }
    auto out = toml_text::apply_splices(text_, std::move(splices_));
    if (!out) return Error("the values could not be placed in the file");
    if (!sections.empty()) {
      if (!out->empty() && !out->ends_with('\n')) *out += eol;
      *out += sections;
    }
    return std::move(*out);
  }

 private:
  void fault(std::string why) {
    if (!fault_) fault_ = std::move(why);
  }

  void change(const Path& p, std::string value) {
    if (auto s = toml_text::value_splice(text_, file_, p, value)) {
      splices_.push_back(std::move(*s));
      return;
    }
    // The file does not give the key (the record read a default for it).
    const Path table(p.begin(), p.end() - 1);
    auto [at, fresh] = added_.try_emplace(table);
    if (fresh) order_.push_back(table);
    at->second.push_back(toml_text::key(p.back()) + " = " + value);
  }

  std::string_view text_;
  const toml::table& file_;
  std::string_view before_text_;
  std::string_view after_text_;
  std::vector<Splice> splices_;
  std::map<Path, std::vector<std::string>> added_;
  std::vector<Path> order_;
  std::optional<std::string> fault_;
};

Result<toml::table> parse_paid(std::string_view text, toml_text::TreeCharge& paid) {
  if (auto refused = paid.take(text, 1, 0)) return Error(*refused);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(std::string(e.description()));
  }
}

// `file_text` changed to hold `config` and `other`: `before_text` is the
// daemon's form of what the file holds now, `after_text` that of `config`
// and `other`. The result reads back as exactly those, or is refused.
Result<std::string> changed_in_place(std::string_view file_text, const std::string& before_text,
                                     const std::string& after_text, const Config& config, const OtherKeys& other) {
  toml_text::TreeCharge paid;
  auto file = parse_paid(file_text, paid);
  if (!file) return file.error();
  auto before = parse_paid(before_text, paid);
  if (!before) return before.error();
  auto after = parse_paid(after_text, paid);
  if (!after) return after.error();
  InPlace edit(file_text, *file, before_text, after_text);
  edit.walk(*before, *after, {});
  auto out = edit.result();
  if (!out) return out.error();
  if (out->size() > bounds::kConfigFileBytes) {
    return Error(fmt::format("the file would be {} bytes, larger than the limit of {} bytes", out->size(),
                             bounds::kConfigFileBytes));
  }
  // What the daemon reads back is what was asked for, to the last kept key.
  Result<Config> back = config_from_toml(*out);
  if (!back) return Error("the changed file would not read back: " + back.error().message());
  Result<OtherKeys> back_other = other_config_keys_of_toml(*out);
  if (!back_other) return Error("the changed file would not read back: " + back_other.error().message());
  if (*back != config || *back_other != other) return Error("the changed file would not read back the same");
  return std::move(*out);
}

bool only_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

namespace {

// config_text_for_write, with the kept keys placed for the new record by
// `place` (given the record the file holds and those keys).
template <class Place>
Result<std::string> text_for_write(const std::optional<std::string>& file_text, const Config& config,
                                   const OtherKeys& posted, Place place) {
  if (!file_text || only_blank(*file_text)) return config_file_text(config, posted);
  const auto left = [](const std::string& why) {
    return Error("config.toml was left as it is: " + why + "; writing it whole would lose what was written in it");
  };
  Result<Config> current = config_from_toml(*file_text);
  if (!current) return left("it does not read: " + current.error().message());
  Result<OtherKeys> current_other = other_config_keys_of_toml(*file_text);
  if (!current_other) return left("it does not read: " + current_other.error().message());
  // The file's own keys stay as they stand; a posted one joins them only
  // where the file has no key of that name.
  OtherKeys other = *current_other;
  for (const auto& [table, keys] : posted) {
    auto& kept = other[table];
    for (const auto& kv : keys) {
      bool held = false;
      for (const auto& k : kept) held = held || k.first == kv.first;
      if (!held) kept.push_back(kv);
    }
  }
  std::erase_if(other, [](const auto& t) { return t.second.empty(); });
  other = place(*current, std::move(other));
  Result<std::string> before = config_file_text(*current, *current_other);
  if (!before) return left(before.error().message());
  Result<std::string> after = config_file_text(config, other);
  if (!after) return after.error();
  Result<std::string> edited = changed_in_place(*file_text, *before, *after, config, other);
  if (edited) return edited;
  // Written whole, the file keeps every key and value (those the record
  // does not hold among them) but not its comments: a file with none loses
  // nothing the owner wrote but its layout.
  if (*before == *file_text || !toml_text::has_comment(*file_text)) return after;
  return left(edited.error().message());
}

}  // namespace

Result<std::string> config_text_for_write(const std::optional<std::string>& file_text, const Config& config,
                                          const OtherKeys& posted) {
  return text_for_write(file_text, config, posted, [](const Config&, OtherKeys other) { return other; });
}

Status save_config_keeping(const Config& config, const std::filesystem::path& path, std::string_view file_text) {
  Result<std::string> text = config_text_for_write(std::string(file_text), config, {});
  if (!text) return text.error();
  return write_config_file(path, *text);
}

Status save_config_at_start(const Config& config, const std::filesystem::path& path, std::string_view loaded_text) {
  Result<std::string> now = read_config_text(path);
  if (!now) return now.error();
  if (*now != loaded_text) {
    Result<Config> current = config_from_toml(*now);
    if (!current) return current.error();
    current->node.id = config.node.id;
    return save_config_keeping(*current, path, *now);
  }
  // The keys of a sweep band the regional plan moved go with the band.
  Result<std::string> text = text_for_write(*now, config, {}, [&](const Config& read, OtherKeys other) {
    return follow_bands(std::move(other), bands_of(read), bands_of(config));
  });
  if (!text) return text.error();
  return write_config_file(path, *text);
}

}  // namespace zilvane
