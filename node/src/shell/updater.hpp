// The application's own updates. The feed (JSON, over HTTPS with the
// certificate checked) names the newest version and, for this platform, a
// package (a gzip-compressed tar of the application folder) and its
// minisign signature. A package is installed only after its signature
// verifies with the public key fixed at build time, and only when the
// signature's trusted comment names the version the feed names (newer than
// the running one) and this platform:
//   trusted comment: version:0.4.0 platform:linux-x86_64
// (fields "name:value" apart by spaces or tabs, others ignored), so an
// older signed package served under a newer version is refused. It
// replaces the application folder in one atomic exchange, and only when
// the user owns that folder (an installation of the system's package
// manager is updated by the package manager).
//
// Feed: {"version": "0.3.4", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//        "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature file, base64>"}}}
// A reply 204 (no content) means no update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "bounds.hpp"
#include "result.hpp"

namespace zilvane::node::shell {

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // as the build setting carries it
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path app_dir;  // the folder an update replaces
  std::string program_name;       // the executable the package must hold
  // The feed's reply, the whole of it, comes within this time.
  std::chrono::milliseconds feed_time_limit{std::chrono::seconds(bounds::kUpdateFeedSeconds)};
  // The feed and the package fail when nothing of them comes for this long.
  std::chrono::seconds stall_limit{bounds::kUpdateStallSeconds};
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  // The installation is not the user's to replace: the system's package
  // manager updates it, and download_and_install() refuses.
  bool package_managed = false;
};

// {"version","currentVersion","date","body"}: what the page learns, with
// "packageManaged":true added for an installation the package manager
// updates, so the page offers no install there.
std::string update_info_json(const UpdateInfo& info);

// Nothing when the feed offers no newer version.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings, std::stop_token stop = {});

struct InstallProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// Downloads, verifies and installs. The package is written to a private
// file beside the application's folder as it arrives (at most
// bounds::kUpdatePackageBytes), and the file is removed whatever the
// outcome. What is unpacked is what the signature covers: the bytes the
// unpack reads are checked against it before anything is put in place. On
// any failure the installed version is left as it was. A stop request ends
// the download or the unpack at once, and installs nothing once it is made.
Status download_and_install(const UpdaterSettings& settings, const UpdateInfo& update,
                            const InstallProgress& progress, std::stop_token stop = {});

// Removes the package files beside `app_dir` that no download holds, and
// the folders they were being unpacked into: those of a window that was
// killed or crashed while it updated. A download holds a lock on its file
// for as long as the file or its folder exists, so what another running
// window is writing or unpacking is left alone. Returns how many files and
// folders were removed.
std::size_t remove_abandoned_packages(const std::filesystem::path& app_dir);

// The parts, for tests: unpacks a package into an empty folder, refusing
// entries that would land outside it.
Status unpack_package(std::string_view package, const std::filesystem::path& into);
// Swaps `fresh` into `target`'s place and removes what was there.
Status exchange_folders(const std::filesystem::path& fresh, const std::filesystem::path& target);
// Whether this user may replace `app_dir`; the error is the text the page shows.
Status check_user_owned(const std::filesystem::path& app_dir);

}  // namespace zilvane::node::shell
