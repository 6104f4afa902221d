// The partner browser: its installer downloaded, checked and run, its
// updater waited for, the browser started, stopped and watched. Installed
// means the updater program exists; running means a process of this user
// runs the browser's executable. Nothing is kept between calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "credential_entry.hpp"
#include "http_transfer.hpp"
#include "local_service_commands.hpp"
#include "process.hpp"
#include "signature.hpp"
#include "stop_scope.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProgressEvent = "olostep-install-progress";
constexpr std::string_view kFirstRunEntry = "olostep-first-run";

// A progress event after more than this many bytes since the last one...
constexpr std::uint64_t kProgressBytes = 524'287;
// ...or after this long, whichever comes first (tested as pieces arrive).
constexpr auto kProgressInterval = 250ms;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The partner browser's processes: its executable, in the folder its
// updater was installed to (a program elsewhere that shares the name is not
// ours to see or end). Without that folder (no data folder can be named),
// none: a name alone would match any program of that name.
process::Executables olostep_processes(const PartnerSettings& s) {
  auto updater = olostep_updater_path(s);
  if (!updater) return {};
  return process::Executables::named({s.olostep_process}, updater->parent_path());
}

bool olostep_running(const PartnerSettings& s) {
  auto found = process::find_processes(olostep_processes(s));
  return found && !found->empty();
}

// The folder the installer is saved to: the user's own, 0700, so no one
// else can place or swap a file there before it runs.
Result<fs::path> private_install_folder(const PartnerSettings& s) {
  fs::path folder;
  if (s.olostep_install_folder) {
    folder = *s.olostep_install_folder;
  } else {
    auto data = user_data_folder();
    if (!data) return data.error();
    folder = *data / "zilvane-olostep-install";
  }
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return Error(os_error_message(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Error(os_error_message(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Error(os_error_message(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(folder.string() + " is not a folder of this user");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return Error(os_error_message(errno));
  return folder;
}

class InstallerFile {
 public:
  explicit InstallerFile(fs::path path) : path_(std::move(path)) {}
  ~InstallerFile() { (void)close(); }
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  const fs::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Replaces any earlier file; never follows a link placed there.
  Status create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return Error(os_error_message(errno));
    return {};
  }
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(os_error_message(errno));
      if (n == 0) return Error("failed to write whole buffer");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error(os_error_message(errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// One installation at a time: the install folder and the file in it are
// shared by all.
std::atomic<bool> installing{false};

class InstallRun {
 public:
  InstallRun(const PartnerSettings& s, const AppHandle& app) : s_(s), app_(app) {}

  CommandResult run() {
    // Without a key to check it against, no downloaded installer may run:
    // refuse before fetching anything.
    if (s_.olostep_signing_key.empty()) {
      return Error("Olostep installer refused: this build has no key to verify the installer's signature with, "
                   "so it never runs a downloaded installer");
    }
    auto key = signature::parse_public_key(s_.olostep_signing_key);
    if (!key) return Error("Olostep installer refused: the build's signing key is unusable: " + key.error().message());

    auto folder = private_install_folder(s_);
    if (!folder) return folder.error();
    InstallerFile file(*folder / "setup");
    if (auto got = download(file); !got) return got.error();
    emit("installing");

    if (auto verified = verify(file.path(), *key); !verified) {
      return Error("Olostep installer not run: its signature does not verify (" + verified.error().message() + ")");
    }
    ::chmod(file.path().c_str(), 0700);
    if (auto launched = process::spawn_detached(file.path(), {}); !launched) {
      return Error("Failed to launch installer: " + launched.error().message());
    }

    auto updater = olostep_updater_path(s_);
    if (!updater) return updater.error();
    const auto deadline = std::chrono::steady_clock::now() + s_.olostep_install_timeout;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string text =
            fmt::format("Install timed out — Update.exe not found after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(s_.olostep_install_timeout).count());
        emit("error", text);
        return Error(text);
      }
      if (path_exists(*updater)) {
        emit("complete");
        std::error_code ec;
        fs::remove_all(*folder, ec);  // the installer may still hold it; it is reused next time
        return reply_null();
      }
      if (!pause_unless_stopped(s_.olostep_install_poll)) return Error("Olostep install cancelled");
    }
  }

 private:
  Status download(InstallerFile& file) {
    std::optional<Error> create_failed, write_failed;
    std::chrono::steady_clock::time_point last_time;
    std::uint64_t last_bytes = 0;

    http::Request req;
    req.url = s_.olostep_installer_url;
    req.timeout = 0ms;  // an installer may take long; a stalled transfer is cut instead
    req.stall_limit = s_.download_stall_limit;
    req.follow_redirects = true;
    req.https_only = true;
    req.stop = current_stop_token();
    req.on_piece = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
      total_ = announced;
      if (piece.empty()) return true;
      if (!file.is_open()) {
        if (auto made = file.create(); !made) {
          create_failed = made.error();
          return false;
        }
        last_time = std::chrono::steady_clock::now();
      }
      if (auto wrote = file.write_all(piece); !wrote) {
        write_failed = wrote.error();
        return false;
      }
      bytes_ += piece.size();
      const auto now = std::chrono::steady_clock::now();
      if (bytes_ - last_bytes > kProgressBytes || now - last_time >= kProgressInterval) {
        emit("downloading");
        last_bytes = bytes_;
        last_time = now;
      }
      return true;
    };
    auto reply = http::perform(req);
    if (!reply) return Error("Download failed: " + reply.error().message());
    if (create_failed) return Error("Failed to create temp file: " + create_failed->message());
    if (write_failed) return Error("Write failed: " + write_failed->message());
    if (reply->body_unreadable) return Error("Download chunk failed: " + reply->body_error);
    total_ = reply->content_length;
    if (!file.is_open()) {
      if (auto made = file.create(); !made) return Error("Failed to create temp file: " + made.error().message());
    }
    if (auto closed = file.close(); !closed) return Error("Write failed: " + closed.error().message());
    return {};
  }

  // The signature beside the installer ("<url>.minisig") against the
  // build's key.
  Status verify(const fs::path& installer, const signature::PublicKey& key) {
    http::Request req;
    req.url = s_.olostep_installer_url + ".minisig";
    req.timeout = 30s;
    req.max_body = 4096;
    req.follow_redirects = true;
    req.https_only = true;
    req.stop = current_stop_token();
    auto reply = http::perform(req);
    if (!reply) return Error("its signature could not be downloaded: " + reply.error().message());
    if (reply->status < 200 || reply->status > 299 || reply->body_unreadable) {
      return Error("its signature could not be downloaded: HTTP " + std::to_string(reply->status));
    }
    return signature::verify_file(installer, reply->body, key);
  }

  void emit(std::string_view status, std::optional<std::string> error = std::nullopt) {
    if (!app_.emit) return;
    app_.emit(kProgressEvent, install_progress_to_json({std::string(status), bytes_, total_, std::move(error)}));
  }

  const PartnerSettings& s_;
  const AppHandle& app_;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> total_;
};

CommandResult install_olostep(const PartnerSettings& s, const AppHandle& app) {
  bool expected = false;
  if (!installing.compare_exchange_strong(expected, true)) return Error("Olostep is already installing");
  struct Release {
    ~Release() { installing.store(false); }
  } release;
  return InstallRun(s, app).run();
}

CommandResult start_olostep(const PartnerSettings& s, bool hidden) {
  if (olostep_running(s)) return reply_null();
  auto updater = olostep_updater_path(s);
  if (!updater) return updater.error();
  if (!path_exists(*updater)) return Error("Olostep not installed");
  std::vector<std::string> args{"--processStart", s.olostep_process};
  if (hidden) {
    args.emplace_back("--");
    args.emplace_back("--hidden");
  }
  if (auto started = process::spawn_detached(*updater, args); !started) {
    return Error("Failed to start Olostep: " + started.error().message());
  }
  return reply_null();
}

}  // namespace

void install_olostep_commands(Dispatcher& d, const PartnerSettings& settings) {
  const PartnerSettings s = settings;
  d.set_body("install_olostep", [s](const Args&, const AppHandle& app) { return install_olostep(s, app); });
  d.set_body("is_olostep_installed", [s](const Args&, const AppHandle&) -> CommandResult {
    auto updater = olostep_updater_path(s);
    if (!updater) return updater.error();
    return reply_bool(path_exists(*updater));
  });
  d.set_body("get_olostep_status", [s](const Args&, const AppHandle&) -> CommandResult {
    auto updater = olostep_updater_path(s);
    if (!updater) return updater.error();
    const bool installed = path_exists(*updater);
    const bool running = olostep_running(s);
    return std::string(R"({"installed":)") + (installed ? "true" : "false") + R"(,"running":)" +
           (running ? "true" : "false") + "}";
  });
  d.set_body("start_olostep", [s](const Args& a, const AppHandle&) { return start_olostep(s, a.boolean("hidden")); });
  d.set_body("stop_olostep", [s](const Args&, const AppHandle&) {
    (void)process::end_processes(olostep_processes(s), s.end_grace, current_stop_token());
    return reply_null();
  });
  d.set_body("get_olostep_first_run", [](const Args&, const AppHandle&) -> CommandResult {
    auto entry = credential_entry(kFirstRunEntry);
    if (!entry) return entry.error();
    auto value = entry->get();
    if (!value) return value.error();
    return reply_bool(value->has_value() && **value == "true");
  });
  d.set_body("set_olostep_first_run", [](const Args& a, const AppHandle&) -> CommandResult {
    auto entry = credential_entry(kFirstRunEntry);
    if (!entry) return entry.error();
    if (auto stored = entry->set(a.boolean("done") ? "true" : "false"); !stored) return stored.error();
    return reply_null();
  });
}

}  // namespace zilvane::node
