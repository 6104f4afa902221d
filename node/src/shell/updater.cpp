#include "updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "json_write.hpp"
#include "operations.hpp"
#include "signature.hpp"

namespace zilvane::node::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kPackageInfix = ".package-";
constexpr std::string_view kUnpackInfix = ".update-";

std::string package_prefix(const std::filesystem::path& app_dir) {
  return "." + app_dir.filename().string() + std::string(kPackageInfix);
}

std::string unpack_prefix(const std::filesystem::path& app_dir) {
  return "." + app_dir.filename().string() + std::string(kUnpackInfix);
}

// The folder a download unpacks its package into bears the package file's
// name, so that it exists only while that file is there and locked: a folder
// whose package is gone or unlocked was left by a window that was killed.
std::filesystem::path unpack_folder_for(const std::filesystem::path& package, const std::filesystem::path& app_dir) {
  return package.parent_path() /
         (unpack_prefix(app_dir) + package.filename().string().substr(package_prefix(app_dir).size()));
}

// Removes a folder left under `path` if it is one: a link or a file there is
// not ours to remove. Returns whether anything was removed.
bool remove_unpack_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  return std::filesystem::remove_all(path, ec) > 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open_st {}, named {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open_st, named);
}

// The package as it arrives, in a private file beside the application's
// folder (on its filesystem, where the new version is unpacked too), removed
// whatever becomes of the update. The file is locked (flock) from the moment
// it is named until it is removed: a window that starts meanwhile takes a
// file without a lock for one left by a window that was killed, and removes
// it (remove_abandoned_packages).
class PackageFile {
 public:
  explicit PackageFile(const std::filesystem::path& app_dir) {
    const std::string name = (app_dir.parent_path() / (package_prefix(app_dir) + "XXXXXX")).string();
    // A window starting at this moment may remove the file between its
    // making and its lock: then another is made.
    for (int attempt = 0; attempt < 3 && path_.empty(); ++attempt) {
      std::string tmpl = name;
      const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return;
      }
      // Where files cannot be locked, none is removed at start either
      // (remove_abandoned_packages removes only files it could lock).
      (void)::flock(fd, LOCK_EX);
      if (!still_named(fd, tmpl)) {
        error_ = ENOENT;
        ::close(fd);
        continue;
      }
      // The lock belongs to the open file, which this second descriptor
      // keeps open once the written one is closed.
      lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock_fd_ < 0) {
        error_ = errno;
        ::unlink(tmpl.c_str());
        ::close(fd);
        return;
      }
      fd_ = fd;
      error_ = 0;
      path_ = tmpl;
    }
  }
  ~PackageFile() {
    // Removed while it is still locked: no other window removes it first.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  int error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  // The file as it was written, open for reading for as long as this lives,
  // whatever its name comes to name. Its bytes are not pinned: a process of
  // this user may open it by name and write to it.
  int held() const { return lock_fd_; }
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool close() {
    const bool ok = ::close(std::exchange(fd_, -1)) == 0;
    if (!ok) error_ = errno;
    return ok;
  }

 private:
  int fd_ = -1;
  int lock_fd_ = -1;
  int error_ = 0;
  std::filesystem::path path_;
};

// The system's words for an error; a disk that is full (or a quota that is
// used up) is said to be full, which the owner can act on.
std::string os_error(int err) {
  const std::string words = std::error_code(err, std::generic_category()).message();
  if (err == ENOSPC || err == EDQUOT) return "the disk is full (" + words + ")";
  return words;
}

bool safe_relative(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string opt_json(const std::optional<std::string>& v) { return v ? json_string(*v) : "null"; }

std::string without_v(std::string version) {
  if (version.starts_with('v')) version.erase(0, 1);
  return version;
}

// The version and platform the signature's trusted comment names (fields
// "name:value" apart by blanks), checked against the feed's version, the
// running version and this platform.
Status check_signed_release(std::string_view comment, const UpdaterSettings& settings, const UpdateInfo& update) {
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::size_t start = 0;
  while (start < comment.size()) {
    const std::size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    const std::string_view field = comment.substr(start, end - start);
    start = end + 1;
    for (auto [name, slot] : {std::pair{std::string_view("version:"), &version},
                              std::pair{std::string_view("platform:"), &platform}}) {
      if (!field.starts_with(name)) continue;
      if (*slot) return Error("its signature names more than one " + std::string(name.substr(0, name.size() - 1)));
      *slot = std::string(field.substr(name.size()));
    }
  }
  if (!version || version->empty()) return Error("its signature names no version");
  if (!platform || platform->empty()) return Error("its signature names no platform");
  if (*platform != settings.target) {
    return Error("the package is signed for " + *platform + ", not for " + settings.target);
  }
  const std::string signed_version = without_v(*version);
  if (signed_version != without_v(update.version)) {
    return Error("the package is signed as version " + signed_version + ", but the update feed names " +
                 without_v(update.version));
  }
  const auto order = compare_versions(signed_version, settings.current_version);
  if (!order) return Error("the signed version is invalid: " + signed_version);
  if (*order <= 0) {
    return Error("the signed version " + signed_version + " is not newer than the running " +
                 settings.current_version);
  }
  return {};
}

}  // namespace

std::string update_info_json(const UpdateInfo& info) {
  return "{\"version\":" + json_string(info.version) + ",\"currentVersion\":" + json_string(info.current_version) +
         ",\"date\":" + opt_json(info.date) + ",\"body\":" + opt_json(info.body) +
         (info.package_managed ? ",\"packageManaged\":true}" : "}");
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings, std::stop_token stop) {
  if (!settings.endpoint.starts_with("https://")) {
    return Error("the update feed must be fetched over https: " + settings.endpoint);
  }
  http::Request req;
  req.url = settings.endpoint;
  req.headers = {"Accept: application/json"};
  req.timeout = settings.feed_time_limit;
  req.stall_limit = settings.stall_limit;
  req.max_body = bounds::kUpdateFeedBytes;
  req.follow_redirects = true;
  req.https_only = true;
  req.stop = stop;
  auto reply = http::perform(req);
  if (!reply) return reply.error();
  if (reply->status == 204) return std::optional<UpdateInfo>();
  if (reply->status < 200 || reply->status > 299) {
    return Error("the update feed answered " + std::to_string(reply->status));
  }
  // Its status came, but not the whole of its reply: cut off, too long, or
  // too slow to come within the time limit.
  if (reply->body_unreadable) return Error("the update feed could not be read: " + reply->body_error);
  try {
    const json feed = json::parse(reply->body);
    UpdateInfo info;
    info.version = without_v(feed.at("version").get<std::string>());
    info.current_version = settings.current_version;
    if (feed.contains("pub_date") && feed["pub_date"].is_string()) info.date = feed["pub_date"].get<std::string>();
    if (feed.contains("notes") && feed["notes"].is_string()) info.body = feed["notes"].get<std::string>();
    const auto order = compare_versions(info.version, settings.current_version);
    if (!order) return Error("the update feed names an invalid version: " + info.version);
    if (*order <= 0) return std::optional<UpdateInfo>();
    const auto& platforms = feed.at("platforms");
    if (!platforms.contains(settings.target)) {
      return Error("the update feed offers no package for " + settings.target);
    }
    const auto& p = platforms.at(settings.target);
    info.url = p.at("url").get<std::string>();
    info.signature = p.at("signature").get<std::string>();
    info.package_managed = !check_user_owned(settings.app_dir).ok();
    return std::optional<UpdateInfo>(std::move(info));
  } catch (const json::exception& e) {
    return Error(std::string("the update feed is malformed: ") + e.what());
  }
}

Status check_user_owned(const std::filesystem::path& app_dir) {
  struct stat st {};
  const auto parent = app_dir.parent_path();
  if (::stat(app_dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(app_dir.c_str(), W_OK) != 0 ||
      ::access(parent.c_str(), W_OK) != 0) {
    return Error("This installation belongs to the system; update it with the system's package manager");
  }
  return {};
}

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveDeleter>;

Archive package_reader() {
  Archive a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

Status unpack_opened(archive* a, const std::filesystem::path& into, std::stop_token stop);

// The package file, read from its start through the descriptor the
// download wrote, for the unpack: every byte the unpack reads goes into a
// digest, so that what is checked against the signature once the unpack
// is done is exactly what was unpacked. A process of this user can write
// to the file by its name at any time; what it writes after the first
// check is then either never read or refused. The read ends (as an error
// of the unpack) once a stop is asked.
class PackageReader {
 public:
  PackageReader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)), buf_(std::size_t{64} << 10) {}

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* r = static_cast<PackageReader*>(self);
    if (r->stop_.stop_requested()) {
      archive_set_error(a, ECANCELED, "the update was given up");
      return -1;
    }
    const ssize_t n = r->next();
    if (n < 0) {
      archive_set_error(a, r->error_, "%s", os_error(r->error_).c_str());
      return -1;
    }
    *out = r->buf_.data();
    return n;
  }
  // What the unpack left unread (a package's end is padding) to the file's
  // end, into the digest too.
  Status read_rest() {
    for (ssize_t n; (n = next()) != 0;) {
      if (n < 0) return Error("the update package cannot be read: " + os_error(error_));
    }
    return {};
  }
  signature::ContentDigest& digest() { return digest_; }

 private:
  ssize_t next() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), at_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return n;
      }
      digest_.add(buf_.data(), static_cast<std::size_t>(n));
      at_ += n;
      return n;
    }
  }

  int fd_;
  std::stop_token stop_;
  std::vector<char> buf_;
  off_t at_ = 0;
  int error_ = 0;
  signature::ContentDigest digest_;
};

Status unpack_read(PackageReader& reader, const std::filesystem::path& into, std::stop_token stop) {
  Archive a = package_reader();
  if (archive_read_open(a.get(), &reader, nullptr, &PackageReader::read, nullptr) != ARCHIVE_OK) {
    return Error(std::string("the update package cannot be read: ") + archive_error_string(a.get()));
  }
  return unpack_opened(a.get(), into, std::move(stop));
}

// Writes what an entry holds, a block at a time as the package gives it,
// until a stop is asked.
Status write_entry(archive* a, archive_entry* entry, int fd, const std::string& name, const std::stop_token& stop) {
  const auto failed = [&name](const std::string& why) {
    return Error("the update package cannot be unpacked: " + name + (why.empty() ? "" : ": " + why));
  };
  la_int64_t end = 0;
  for (;;) {
    if (stop.stop_requested()) return Error("the update was given up");
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* words = archive_error_string(a);
      return failed(words != nullptr ? words : "");
    }
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd, static_cast<const char*>(block) + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(os_error(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    end = std::max(end, offset + static_cast<la_int64_t>(size));
  }
  // A file that ends in a hole is as long as the package says.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
      ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
    return failed(os_error(errno));
  }
  return {};
}

}  // namespace

Status unpack_package(std::string_view package, const std::filesystem::path& into) {
  Archive a = package_reader();
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Error(std::string("the update package cannot be read: ") + archive_error_string(a.get()));
  }
  return unpack_opened(a.get(), into, {});
}

namespace {

Status unpack_opened(archive* a, const std::filesystem::path& into, std::stop_token stop) {
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while (!stop.stop_requested() && (rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;
    if (!safe_relative(name)) return Error("the update package holds an unsafe path: " + name);
    const auto dest = into / name;
    const auto type = archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      std::filesystem::create_directories(dest, ec);
      if (ec) return Error(name + ": " + os_error(ec.value()));
      continue;
    }
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec) return Error(name + ": " + os_error(ec.value()));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !safe_relative(target)) return Error("the update package holds an unsafe link: " + name);
      std::filesystem::create_symlink(target, dest, ec);
      if (ec) return Error(name + ": " + os_error(ec.value()));
      continue;
    }
    if (type != AE_IFREG) return Error("the update package holds an entry of an unsupported kind: " + name);
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error(name + ": " + os_error(errno));
    Status wrote = write_entry(a, entry, fd, name, stop);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (!wrote) return wrote;
    if (close_error != 0) return Error("the update package cannot be unpacked: " + name + ": " + os_error(close_error));
  }
  if (stop.stop_requested()) return Error("the update was given up");
  if (rc != ARCHIVE_EOF) {
    return Error(std::string("the update package is damaged: ") + archive_error_string(a));
  }
  return {};
}

}  // namespace

Status exchange_folders(const std::filesystem::path& fresh, const std::filesystem::path& target) {
  // One atomic step: the folder is either the old or the new version,
  // whenever anything looks.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return Error("the new version cannot be put in place: " + os_error(errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(fresh, ec);  // now the old version; a leftover does no harm
  return {};
}

std::size_t remove_abandoned_packages(const std::filesystem::path& app_dir) {
  // Only where this user may install updates: nowhere else did a download
  // make a file, and a system folder is not worth reading at each start.
  if (!check_user_owned(app_dir)) return 0;
  const std::string packages = package_prefix(app_dir);
  const std::string folders = unpack_prefix(app_dir);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(app_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(folders)) {
      // A folder without its package: the name is claimed first, so that
      // no download starts under it while the folder goes. One whose
      // package is there goes with the package, if no download holds it.
      const std::filesystem::path package = path.parent_path() / (packages + name.substr(folders.size()));
      const int claim = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (claim < 0) continue;
      if (remove_unpack_folder(path)) ++removed;
      ::unlink(package.c_str());
      ::close(claim);
      continue;
    }
    if (!name.starts_with(packages)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A file of this user's that no download holds locked, still under
    // the name it was found by; its unpack folder goes first, while the
    // lock keeps the name from a new download.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path)) {
      if (remove_unpack_folder(unpack_folder_for(path, app_dir))) ++removed;
      if (::unlink(path.c_str()) == 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

Status download_and_install(const UpdaterSettings& settings, const UpdateInfo& update,
                            const InstallProgress& progress, std::stop_token stop) {
  if (auto owned = check_user_owned(settings.app_dir); !owned) return owned;
  if (!update.url.starts_with("https://")) return Error("the update package must be fetched over https");
  auto key = signature::parse_public_key(settings.pubkey);
  if (!key) return key.error();
  // The feed is not signed: the version to install is the one the signature
  // vouches for, before any byte of the package is fetched.
  auto comment = signature::trusted_comment(update.signature, *key);
  if (!comment) return Error("the update was refused: " + comment.error().message());
  if (auto release = check_signed_release(*comment, settings, update); !release) {
    return Error("the update was refused: " + release.error().message());
  }

  // The package goes to a file as it arrives: the transfer's buffer is all
  // of it that is held in memory, whatever size the feed's address serves.
  PackageFile package(settings.app_dir);
  if (package.path().empty()) return Error("the update cannot be downloaded: " + os_error(package.error()));
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  http::Request req;
  req.url = update.url;
  req.timeout = std::chrono::seconds(bounds::kUpdatePackageSeconds);
  req.stall_limit = settings.stall_limit;
  req.follow_redirects = true;
  req.https_only = true;
  req.stop = stop;
  req.on_piece = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
    // Streamed bodies are not capped by the transfer itself.
    if (received + piece.size() > bounds::kUpdatePackageBytes) {
      too_large = true;
      return false;
    }
    if (!started) {
      started = true;
      if (progress.started) progress.started(announced);
    }
    if (!package.write(piece)) return false;
    received += piece.size();
    if (progress.chunk) progress.chunk(piece.size());
    return true;
  };
  auto reply = http::perform(req);
  if (!reply) return reply.error();
  if (package.error() != 0) return Error("the update cannot be downloaded: " + os_error(package.error()));
  if (too_large) {
    return Error("the update package is larger than " + std::to_string(bounds::kUpdatePackageBytes >> 20) + " MiB");
  }
  if (reply->status < 200 || reply->status > 299 || reply->body_unreadable) {
    return Error("the update download failed (" + std::to_string(reply->status) + ")" +
                 (reply->body_error.empty() ? "" : ": " + reply->body_error));
  }
  if (!package.close()) return Error("the update cannot be downloaded: " + os_error(package.error()));
  if (!started && progress.started) progress.started(std::uint64_t{0});
  if (progress.finished) progress.finished();

  // Given up (its page is gone, or the application quits) once the bytes
  // were in: nothing is installed.
  const auto given_up = [&stop] { return Error("the update was given up before it was installed"); };
  if (stop.stop_requested()) return given_up();
  // Checked first as it was written, so that a package that is not the
  // signed one is never unpacked; then checked again as it is unpacked.
  if (auto ok = signature::verify_open_file(package.held(), update.signature, *key); !ok) {
    return Error("the update was refused: " + ok.error().message());
  }

  // A folder under this name was left by a killed window whose package
  // file bore the name this one has now: it is nobody's.
  const std::filesystem::path fresh = unpack_folder_for(package.path(), settings.app_dir);
  remove_unpack_folder(fresh);
  if (::mkdir(fresh.c_str(), 0700) != 0) return Error("the update cannot be unpacked: " + os_error(errno));
  ::chmod(fresh.c_str(), 0755);
  auto fail = [&fresh](Error e) -> Status {
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    return e;
  };
  // A stop (the page reloads, the application quits) ends the unpack
  // where it is.
  PackageReader reader(package.held(), stop);
  if (auto ok = unpack_read(reader, fresh, stop); !ok) return fail(stop.stop_requested() ? given_up() : ok.error());
  if (auto ok = reader.read_rest(); !ok) return fail(ok.error());
  // What was unpacked is what the signature covers, or nothing of it is
  // put in place: the file can be written by name while it is unpacked.
  if (auto same = reader.digest().verify(update.signature, *key); !same) {
    return fail(Error("the update was refused: the package changed after its signature was checked"));
  }
  if (!std::filesystem::is_regular_file(fresh / settings.program_name)) {
    return fail(Error("the update package holds no " + settings.program_name));
  }
  if (stop.stop_requested()) return fail(given_up());
  return exchange_folders(fresh, settings.app_dir);
}

}  // namespace zilvane::node::shell
