// The node's backend identity, kept in node-identity.json so that a
// reinstalled daemon keeps its node id, and the machine fingerprint that
// identifies this computer to the backend.
//
// On Linux the machine's id is the content of /etc/machine-id (falling back
// to /var/lib/dbus/machine-id) and the computer name is $COMPUTERNAME when
// set, else the host name. The machine-wide folder is $ProgramData/Zilvane
// when ProgramData is set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace zilvane {

struct NodeIdentity {
  std::uint32_t version = 1;
  std::string node_id;
  std::string machine_fingerprint;
  std::string created_at;
  bool operator==(const NodeIdentity&) const = default;
};

// Nothing when `id` may stand as this node's id; else why not. An id is
// at most bounds::kNodeIdBytes of ASCII letters, digits and '-', '_', '.'
// and ':' (what the service's ids and the daemon's placeholders are made
// of), and not "." or "..": it goes into both files, every /status reply,
// log lines and the service's URLs. The reason never holds the id itself.
Status check_node_id(std::string_view id);

// Candidate files, machine-wide first: $ProgramData/Zilvane/node-identity.json
// (only when ProgramData is set, even to an empty value), then
// node-identity.json beside the configuration file (none when the
// configuration path is a root).
std::vector<std::filesystem::path> identity_paths(const std::filesystem::path& config_path);

// 64 lowercase hex digits of SHA-256("<machine id>|<computer name>").
// Never fails: a missing part hashes as the empty text.
std::string machine_fingerprint();

// The first acceptable identity among identity_paths(), with its fingerprint
// replaced by the current one when the machine changed. Problems are logged.
std::optional<NodeIdentity> load_identity(const std::filesystem::path& config_path);

// Writes a fresh identity (version 1, current fingerprint, now) to the first
// candidate that can be written. Problems are logged, never returned.
void save_identity(const std::filesystem::path& config_path, const std::string& node_id);

// ---- pieces, exposed for tests --------------------------------------------

// SHA-256 of "<guid>|<computer_name>" as lowercase hex.
std::string fingerprint_of(std::string_view guid, std::string_view computer_name);

// The machine id on this system: /etc/machine-id, else
// /var/lib/dbus/machine-id, trimmed; empty when neither can be read.
std::string machine_guid();

// $COMPUTERNAME when set and valid UTF-8, else the host name, else empty.
std::string computer_name();

// The GUID in the output of `reg query HKLM\SOFTWARE\Microsoft\Cryptography
// /v MachineGuid` (the Windows source of the machine id): the last
// white-space separated piece of the first line that contains "MachineGuid".
std::string guid_from_reg_output(std::string_view output);

// Strict reading of the file's text: one object with the four members (any
// other members ignored, none twice) or an array of the four values, then
// nothing but white space.
Result<NodeIdentity> parse_identity(std::string_view text);

// The file's pretty JSON text (two-space indent, no final line feed).
std::string identity_file_text(const NodeIdentity& identity);


}  // namespace zilvane
