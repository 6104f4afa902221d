// TOML text pieces shared by both programs' config.toml readers and writers:
// how a string, a key and a float are written, how a value is named in a
// message, and how toml++'s syntax faults are told to the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace zilvane::http {
class MemoryCharge;
}

namespace zilvane::toml_text {

// ---- writing ----------------------------------------------------------------

// A string value: a basic string when nothing needs escaping, a literal
// string when only quotes or backslashes would, else a one-line basic
// string with every special character escaped.
std::string string_value(std::string_view s);

// A key: bare when it is made only of A-Z a-z 0-9 _ -, else quoted.
std::string key(std::string_view k);

// A float in positional notation (whole values keep ".0"; nan, -nan, inf,
// -inf), or the shortest exponent form when the positional one would be
// longer than a TOML reader takes in one float.
std::string float_value(double v);

// ---- messages ---------------------------------------------------------------

// A text in double quotes with quotes, backslashes and control characters
// escaped, as messages show a string value.
std::string debug_quoted(std::string_view s);

// What a value is, as the reading messages name it: integer `5`,
// floating point `1.5`, boolean `true`, string "x", sequence, map.
std::string found(const toml::node& n);

// "TOML parse error at line {line}, column {column}"
std::string place_line(std::uint32_t line, std::uint32_t column);

// toml++ reports a key or table given twice as a redefinition; this names
// the key and the table it was given twice in instead ("duplicate key `a`
// in table `daemon`"), moving `column` to the key. Other descriptions come
// back unchanged.
std::string syntax_problem(std::string_view text, std::uint32_t line, std::uint32_t& column,
                           std::string_view description);

// ---- nesting ----------------------------------------------------------------

// How deep a configuration file may nest: each part of a table header or
// dotted key, each array and each inline table is one level. Real files
// nest four deep; toml++ and the readers recurse once per level, so a file
// nested thousands deep would overflow the stack.
inline constexpr std::size_t kMaxNesting = 128;

struct NestingFault {
  std::size_t offset = 0;  // byte offset of the level that goes too deep
  std::uint32_t line = 0;  // 1-based
  std::uint32_t column = 0;  // 1-based, in code points
  std::string problem;
};

// Where `text` first nests deeper than `limit`, found without parsing it
// (and without recursion), so that it can be refused before toml++ sees
// it. Text that is no valid TOML is scanned as well as it goes; the parser
// reports its faults.
std::optional<NestingFault> nesting_fault(std::string_view text, std::size_t limit = kMaxNesting);

// ---- what reading costs -----------------------------------------------------

// What toml++'s tree of `text` takes on the heap, counted from the text
// without parsing it; a text that nests too deep (nesting_fault) is counted
// up to there.
std::size_t tree_bytes(std::string_view text);

// Asks, before toml++ parses `text`, for its tree `copies` times over (a
// reader that builds values of its own from the tree asks for those too):
// past bounds::kValueTreeBytes the read is refused whatever else is in
// flight, and within a charge (http::ChargeScope) the bytes are asked of
// it. `kept` of the copies stay taken (what the reader gives its caller);
// the rest (the tree, what is made of it only on the way) go back when the
// TreeCharge goes, so a caller holds it as long as those.
class TreeCharge {
 public:
  TreeCharge() = default;
  ~TreeCharge();
  TreeCharge(const TreeCharge&) = delete;
  TreeCharge& operator=(const TreeCharge&) = delete;

  // The refusal's text, or nothing when the read may go on.
  std::optional<std::string> take(std::string_view text, std::size_t copies, std::size_t kept);
  // Asks for `bytes` more that a reader builds from the tree, counted with
  // it against the same ceiling and kept; for a reader whose values are not
  // a few copies of the tree. Asked of the charge a step at a time.
  std::optional<std::string> add(std::size_t bytes);

 private:
  std::shared_ptr<http::MemoryCharge> charge_;
  std::size_t transient_ = 0;
  std::size_t taken_ = 0;    // all asked for: the copies and what was added
  std::size_t added_ = 0;    // what was added
  std::size_t stepped_ = 0;  // what was asked of the charge for it
};
// The refusal's text when the charge had no room: the same file may read
// once other requests are done.
inline constexpr std::string_view kNoRoomToRead = "no room to read the file among the requests in flight";

// ---- document helpers -------------------------------------------------------

// A dotted key (bare, "basic" or 'literal' parts) read from `s` at `i`;
// `i` is left after it.
std::optional<std::vector<std::string>> parse_key_path(std::string_view s, std::size_t& i);

// Line `line` (1-based) of the document without its line end, found by
// counting line ends from the start, or nothing past the last line. No table
// of lines is made: a file of a million blank lines would make one of many
// megabytes to show one fault.
std::optional<std::string_view> nth_line(std::string_view text, std::size_t line);

// Byte offset of a 1-based column counted in code points, and back.
std::size_t byte_of_column(std::string_view line, std::uint32_t column);
std::uint32_t column_of_byte(std::string_view line, std::size_t byte);

// The key path of the last table header before line `upto` (1-based).
std::vector<std::string> header_before(std::string_view text, std::uint32_t upto);

// "a.b.c"
std::string join_keys(const std::vector<std::string>& keys);

// A table's entries in document order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& t);

// ---- changing a file in its own text -------------------------------------

// A change of a file's text: bytes [begin, end) become `with`. Built from
// the positions toml++ gives the parts of a document parsed from that text,
// so that a few values change while comments, layout and every other key
// stay byte for byte.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string with;
};

// Byte offset of a parser position (1-based line and column in code points).
std::size_t offset_of(std::string_view text, const toml::source_position& p);

// The value at `path` of `doc` (parsed from `text`) replaced by `with`, or
// nothing when the file does not hold that key.
std::optional<Splice> value_splice(std::string_view text, const toml::table& doc, const std::vector<std::string>& path,
                                   std::string with);

// Key `name` of `table` (of a document parsed from `text`) and its value
// removed; a comment after them on the line stays where the key began, a
// line left empty goes too. Nothing when the table does not hold the key.
std::optional<Splice> removal_splice(std::string_view text, const toml::table& table, std::string_view name);

// A new top-level line (`key = value`) placed before the first line that is
// neither blank nor a comment: that line starts the first statement, so the
// key stays outside every table. A table header after it keeps a blank line
// above it.
Splice top_level_insertion(std::string_view text, const std::string& line);

// The line end the text uses ("\r\n" when it has any, else "\n").
std::string_view line_end_of(std::string_view text);

// Whether the text has a comment: a `#` outside every string. Text that is
// no valid TOML is scanned as well as it goes.
bool has_comment(std::string_view text);

// `text` with the splices made, or nothing when one of them falls outside
// the text or two overlap.
std::optional<std::string> apply_splices(std::string_view text, std::vector<Splice> splices);

}  // namespace zilvane::toml_text
