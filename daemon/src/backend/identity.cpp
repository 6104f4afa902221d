/*
 * Keeps the node's backend id in a small JSON file, together with a hash of this machine's id and
 * name. Saving and loading walk the same candidate list from identity_paths: save_identity stops
 * at the first place that takes the file, load_identity at the first file that passes the reading,
 * UTF-8, parsing and id checks. A rejected candidate is logged and the next one tried, so a broken
 * file does not block a good one behind it. What identity_file_text writes must stay readable by
 * parse_identity, whose record requires the same four members.
 */
#include "backend/identity.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bounds.hpp"
#include "fsutil.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "timefmt.hpp"
#include "unicode_text.hpp"

namespace zilvane {
namespace fs = std::filesystem;
namespace {

spdlog::logger& logger() { return log::get("zilvane_daemon::identity"); }

constexpr const char* kFileName = "node-identity.json";

// Quotes and escapes through the JSON library. Invalid UTF-8 becomes the replacement character,
// where the library's default handling would throw.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A file that cannot be read gives the same empty text as a blank one, so a caller needs only one
// test before trying its next source.
std::string read_trimmed(const fs::path& p) {
  auto content = fsutil::read_file(p);
  if (!content) return {};
  return std::string(text::trim(text::utf8_lossy(*content)));
}

}  // namespace

// The file's record: all four members required, in this order (also the
// positions of the array form).
const json::Record<NodeIdentity>& json_record(json::Tag<NodeIdentity>) {
  // Static because the function returns a reference to it.
  static const json::Record<NodeIdentity> r{"NodeIdentity",
                                            {json::required<&NodeIdentity::version>("version"),
                                             json::required<&NodeIdentity::node_id>("node_id"),
                                             json::required<&NodeIdentity::machine_fingerprint>("machine_fingerprint"),
                                             json::required<&NodeIdentity::created_at>("created_at")}};
  return r;
}

Result<NodeIdentity> parse_identity(std::string_view text) {
  auto read = json::read<NodeIdentity>(text);
  if (!read) return Error(read.error().display());
  return std::move(read).value();
}

Status check_node_id(std::string_view id) {
  if (id.empty()) return Error("the node id is empty");
  // In a URL path "." and ".." name the folder itself or the one above: the
  // heartbeat of such a node would go to another of the service's routes.
  if (id == "." || id == "..") return Error("the node id is a dot segment (\".\" or \"..\")");
  if (id.size() > bounds::kNodeIdBytes) {
    return Error(fmt::format("the node id is {} bytes long; at most {} are taken", id.size(), bounds::kNodeIdBytes));
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Unsigned, because plain char may be signed: byte 0xC3 would then be negative and pass for a
    // control character below 0x20.
    const auto c = static_cast<unsigned char>(id[i]);
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == ':';
    if (fits) continue;
    // Control characters are named by number, since printing them could break up a log line. The
    // id "ab" followed by a line feed is reported as byte 0x0a at offset 2.
    if (c < 0x20 || c == 0x7f) {
      return Error(fmt::format("the node id holds a control character (byte 0x{:02x} at offset {})", c, i));
    }
    // Printable ASCII is shown as it is; anything else by its byte.
    const std::string shown = c < 0x80 ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
    return Error(fmt::format("the node id holds {} at offset {}, which does not belong in an id (letters, "
                             "digits, '-', '_', '.' and ':' do)",
                             shown, i));
  }
  return {};
}

std::vector<fs::path> identity_paths(const fs::path& config_path) {
  std::vector<fs::path> out;
  if (const char* pd = std::getenv("ProgramData"); pd != nullptr) {
    // An empty ProgramData still counts as set and gives a path relative to the working directory,
    // starting at "Zilvane".
    out.push_back(fs::path(pd) / "Zilvane" / kFileName);
  }
  // A root ("/") has no parent folder to hold a fallback file.
  if (!(config_path.has_root_path() && config_path.relative_path().empty())) {
    // For a bare file name the parent path is empty, so this candidate lies in the working
    // directory.
    out.push_back(config_path.parent_path() / kFileName);
  }
  return out;
}

std::string fingerprint_of(std::string_view guid, std::string_view computer_name) {
  std::string input;
  input.reserve(guid.size() + 1 + computer_name.size());
  input.append(guid);
  // The separator keeps the two parts distinct: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  input += '|';
  input.append(computer_name);
  // Sized for the library's longest digest. SHA-256 fills 32 bytes and sets len to 32, which gives
  // the 64 hex digits below.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  // Padded to two digits, so that byte 0x0a becomes "0a" and the text keeps its fixed length.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string machine_guid() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = read_trimmed(p);
    // A file that is present but blank counts as missing, and the next one is tried.
    if (!id.empty()) return id;
  }
  return {};
}

std::string computer_name() {
  if (const char* v = std::getenv("COMPUTERNAME"); v != nullptr) {
    return text::is_valid_utf8(v) ? std::string(v) : std::string();
  }
  std::array<char, 256> buf{};
  // The call is offered one byte less than the buffer holds, so the zero in the last byte ends the
  // string even when the name is cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  std::string name(buf.data());
  return text::is_valid_utf8(name) ? name : std::string();
}

// Goes through the output line by line. For the line "MachineGuid REG_SZ 1234-abcd" the result is
// "1234-abcd"; when no line holds the name, it is empty.
std::string guid_from_reg_output(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed leaves nothing behind it, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("MachineGuid") == std::string_view::npos) continue;
    auto pieces = text::split_whitespace(line);
    return pieces.empty() ? std::string() : std::string(pieces.back());
  }
  return {};
}

std::string machine_fingerprint() { return fingerprint_of(machine_guid(), computer_name()); }

std::string identity_file_text(const NodeIdentity& identity) {
  // Doubled braces are fmt's escape for single ones. The strings go through json_string, so a
  // quote inside a value cannot break the text; the version is a bare number.
  return fmt::format("{{\n  \"version\": {},\n  \"node_id\": {},\n  \"machine_fingerprint\": {},\n  \"created_at\": {}\n}}",
                     identity.version, json_string(identity.node_id), json_string(identity.machine_fingerprint),
                     json_string(identity.created_at));
}

std::optional<NodeIdentity> load_identity(const fs::path& config_path) {
  const std::string current = machine_fingerprint();
  for (const fs::path& path : identity_paths(config_path)) {
    // A file that is not there is the usual case of a new node. Anything
    // else that cannot be read is the owner's to know about: without the
    // identity the node registers as new.
    struct stat st {};
    // lstat looks at a link itself, so a dangling symbolic link is not passed over as absent but
    // goes on to the read below.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto content = fsutil::read_config_file(path);
    if (!content) {
      log::warn(logger(), "Ignoring identity file",
                {{"path", path.string()}, {"reason", "cannot read identity file: " + content.error().full()}});
      continue;
    }
    if (!text::is_valid_utf8(*content)) {
      log::warn(logger(), "Ignoring identity file",
                {{"path", path.string()}, {"reason", "identity file is not valid UTF-8"}});
      continue;
    }
    auto parsed = parse_identity(*content);
    if (!parsed) {
      log::warn(logger(), "Ignoring identity file",
                {{"path", path.string()}, {"reason", "unparseable identity file: " + parsed.error().message()}});
      continue;
    }
    NodeIdentity identity = std::move(*parsed);
    if (identity.node_id.empty()) {
      log::warn(logger(), "Ignoring identity file",
                {{"path", path.string()}, {"reason", "identity file has no node_id"}});
      continue;
    }
    // The id from disk will go into URLs and log lines, so it has to meet the same rules as an id
    // from elsewhere.
    if (auto usable = check_node_id(identity.node_id); !usable) {
      log::warn(logger(), "Ignoring identity file",
                {{"path", path.string()}, {"reason", "identity file's node_id is refused: " + usable.error().message()}});
      continue;
    }
    if (identity.machine_fingerprint != current) {
      log::warn(logger(),
                "Machine fingerprint changed (container recreated or host re-imaged) \xE2\x80\x94 keeping the saved "
                "node identity",
                {{"node_id", identity.node_id}});
      // Only the returned copy is corrected. The file keeps the old fingerprint until
      // save_identity writes it again, so the warning returns on each load until then.
      identity.machine_fingerprint = current;
    }
    log::debug(logger(), "Loaded node identity", {{"path", path.string()}, {"node_id", identity.node_id}});
    return identity;
  }
  return std::nullopt;
}

void save_identity(const fs::path& config_path, const std::string& node_id) {
  NodeIdentity identity;
  identity.version = 1;
  identity.node_id = node_id;
  identity.machine_fingerprint = machine_fingerprint();
  // This is the time of the present save, even if an earlier file held the same id.
  identity.created_at = timefmt::rfc3339_auto(std::chrono::system_clock::now(), timefmt::Offset::PlusZero);
  const std::string content = identity_file_text(identity);

  const auto paths = identity_paths(config_path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows up as a failed write
    // just below.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // Written through a temporary sibling and a rename, so a crash never
    // leaves a torn file that would cost the node its id.
    Status written = fsutil::replace_file(path, content);
    if (written) {
      // Index 0 is the preferred place, whichever that is. Without ProgramData it is the file
      // beside the configuration, and saving there gives no fallback warning.
      if (i == 0) {
        log::debug(logger(), "Node identity saved", {{"path", path.string()}});
      } else {
        log::warn(logger(),
                  "Node identity saved to FALLBACK location \xE2\x80\x94 machine-scoped dir was not writable; "
                  "identity may diverge between install variants on this machine",
                  {{"path", path.string()}});
      }
      return;
    }
    log::warn(logger(), "Could not write identity file, trying fallback",
              {{"path", path.string()}, {"error", written.error().full()}});
  }
  // Reached when each write failed, or when the list was empty because ProgramData is unset and
  // the configuration path is a root.
  log::warn(logger(),
            "Node identity could NOT be persisted anywhere \xE2\x80\x94 duplicate registration possible after reinstall");
}

}  // namespace zilvane
