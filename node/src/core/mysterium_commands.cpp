// The VPN node: its supervisor installed once with administrator rights,
// the node started detached and stopped, its local health endpoint read.
// Whether the supervisor is installed is read from the file system, whether
// the node runs from its health endpoint; nothing is kept in between.
#include <cstdlib>
#include <filesystem>

#include "local_service_commands.hpp"
#include "process.hpp"
#include "stop_scope.hpp"
#include "unicode_text.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Result<fs::path> find_partner_program(const PartnerSettings& s, std::string_view name) {
  auto folder = program_folder(s);
  if (!folder) return folder.error();
  auto found = process::find_program_file(*folder, name);
  if (!found) return Error(std::string(name) + " binary not found next to app");
  return std::move(*found);
}

Result<std::string> user_name() {
  const char* user = std::getenv("USER");
  if (user == nullptr) return Error("environment variable not found");
  if (!text::is_valid_utf8(user)) return Error("environment variable was not valid unicode");
  return std::string(user);
}

CommandResult install_supervisor(const PartnerSettings& s) {
  if (path_exists(s.supervisor_conf)) return reply_text("already installed");
  auto program = find_partner_program(s, "myst_supervisor");
  if (!program) return program.error();
  auto user = user_name();
  if (!user) return user.error();

  // Whoever could replace the program file would get their own code run as
  // root through the prompt the owner answers.
  if (auto safe = process::check_elevatable(*program); !safe) {
    return Error("Supervisor install failed: refusing to run " + program->string() +
                 " with administrator rights: " + safe.error().message() +
                 ", so anyone able to replace it would gain root");
  }
  auto done = process::run_elevated(*program, {"-install", "-uid", *user}, s.elevator, current_stop_token());
  if (!done) return done.error();
  if (done->termination.code != 0) return Error("Supervisor install failed: " + text::utf8_lossy(done->err));

  // The supervisor writes its configuration as the last step of its
  // installation; it may still be at it when the prompt's program returns.
  for (int i = 0; i < s.supervisor_checks; ++i) {
    if (path_exists(s.supervisor_conf)) return reply_text("installed");
    if (!pause_unless_stopped(s.supervisor_check_pause)) return Error("Supervisor install cancelled");
  }
  return Error("Supervisor install failed: configuration was not created (UAC declined?)");
}

CommandResult start_node(const PartnerSettings& s) {
  if (!path_exists(s.supervisor_conf)) return Error("supervisor not installed");
  auto program = find_partner_program(s, "myst");
  if (!program) return program.error();
  auto started = process::spawn_detached(*program, {"service", "--agreed-terms-and-conditions"});
  if (!started) return Error("Node start failed: " + started.error().message());
  return reply_text("starting");
}

CommandResult stop_node(const PartnerSettings& s) {
  // Whichever of the node's program files beside the application it was
  // started from (another program that happens to be called myst is not
  // ours); the supervisor is left running.
  auto folder = program_folder(s);
  if (!folder) return folder.error();
  process::Executables node;
  node.paths = process::program_file_candidates(*folder, {"myst"});
  // "stopped" only once none runs any more; a node that still runs (one
  // that outlived its SIGKILL, or was started again meanwhile) is the error.
  if (auto ended = process::end_processes(node, s.end_grace, current_stop_token()); !ended) {
    return Error("Node stop failed: " + ended.error().message());
  }
  return reply_text("stopped");
}

}  // namespace

void install_mysterium_commands(Dispatcher& d, const PartnerSettings& settings) {
  const PartnerSettings s = settings;
  d.set_body("install_mysterium_supervisor", [s](const Args&, const AppHandle&) { return install_supervisor(s); });
  d.set_body("start_mysterium_node", [s](const Args&, const AppHandle&) { return start_node(s); });
  d.set_body("stop_mysterium_node", [s](const Args&, const AppHandle&) { return stop_node(s); });
  d.set_body("get_mysterium_status", [s](const Args&, const AppHandle&) -> CommandResult {
    return read_json(s.myst_healthcheck_url, 5s);
  });
}

}  // namespace zilvane::node
