// Application updates over HTTPS from a stand-in feed, signed with a key
// pair made for the test by minisign itself.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"
#include "support/test_signer.hpp"
#include "updater.hpp"

namespace zilvane::node::shell {
namespace {

namespace fs = std::filesystem;

struct TarEntry {
  TarEntry(std::string n, std::string c = "", unsigned t = AE_IFREG, std::string l = "", int m = 0644)
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)), mode(m) {}
  std::string name;
  std::string content;
  unsigned type;
  std::string link;
  int mode;
  // A file of this many zero bytes instead of `content`, written a piece at
  // a time: a large file without its size in memory.
  std::size_t zeros = 0;
};

// The same entries always give the same bytes: the gzip header carries no
// time and every entry's time is 0, so a package signed in one call and
// served from another is the signed one.
std::string make_package(const std::vector<TarEntry>& entries) {
  std::vector<char> buf(std::size_t{16} << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    const std::size_t size = e.zeros != 0 ? e.zeros : e.content.size();
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(size) : 0);
    archive_entry_set_mtime(entry, 0, 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.zeros == 0) archive_write_data(a, e.content.data(), e.content.size());
    const std::string piece(std::size_t{1} << 20, '\0');
    for (std::size_t left = e.zeros; left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      archive_write_data(a, piece.data(), n);
      left -= n;
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string base64(const std::string& raw) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8 |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < raw.size()) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A key pair, with the key and signatures in the base64 form the build
// setting and the update feed carry.
class Signer {
 public:
  std::string public_key_setting() const { return base64(signer_.public_key()); }
  // Signed as a release of `comment`'s version for `comment`'s platform.
  std::string sign(const std::string& bytes, const std::string& comment = kRelease) const {
    return base64(signature_file(bytes, comment));
  }
  // The ".minisig" file's text itself.
  std::string signature_file(const std::string& bytes, const std::string& comment) const {
    return signer_.sign_with_comment(bytes, comment);
  }
  static constexpr const char* kRelease = "version:0.4.0 platform:linux-x86_64";

 private:
  zilvane::node::test::TestSigner signer_;
};

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zilvane::test::StandInBackend::trust_test_ca(); }

  void SetUp() override {
    release_ = std::make_unique<Signer>();
    app_ = install_.path() / "zilvane-node";
    fs::create_directories(app_ / "binaries");
    zilvane::test::write_file(app_ / "zilvane-node", "old program");
    zilvane::test::write_file(app_ / "binaries/zilvane-daemon", "old daemon");
    zilvane::test::write_file(app_ / "only-in-old", "x");
    settings_.endpoint = feed_.url() + "/downloads/latest.json";
    settings_.pubkey = release_->public_key_setting();
    settings_.current_version = "0.3.3";
    settings_.app_dir = app_;
    settings_.program_name = "zilvane-node";
  }

  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    feed_.reply("/downloads/zilvane-node.tar.gz", {200, package, "application/gzip"});
    feed_.reply("/downloads/latest.json",
                {200, R"({"version":")" + version + R"(","notes":"Faster scans","pub_date":"2026-12-01T10:00:00Z",)"
                          R"("platforms":{"linux-x86_64":{"url":")" + feed_.url() +
                          R"(/downloads/zilvane-node.tar.gz","signature":")" + signature + R"("}}})"});
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  zilvane::test::TempDir install_;
  zilvane::test::StandInBackend feed_;
  std::unique_ptr<Signer> release_;
  fs::path app_;
  UpdaterSettings settings_;
};

const std::vector<TarEntry> kNewVersion = {
    {"zilvane-node", "new program", AE_IFREG, "", 0755},
    {"binaries", "", AE_IFDIR},
    {"binaries/zilvane-daemon", "new daemon", AE_IFREG, "", 0755},
    {"README", "notes"},
};

TEST_F(Updates, CheckReadsTheFeed) {
  feed_.reply("/downloads/latest.json", {204, ""});
  auto none = check_for_update(settings_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  publish("0.3.3", "", "");
  EXPECT_FALSE(check_for_update(settings_)->has_value()) << "the same version is no update";
  publish("0.3.2", "", "");
  EXPECT_FALSE(check_for_update(settings_)->has_value()) << "nor an older one";

  publish("v0.4.0", "", "SIG");
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(update_info_json(**found),
            R"({"version":"0.4.0","currentVersion":"0.3.3","date":"2026-12-01T10:00:00Z","body":"Faster scans"})");
  EXPECT_EQ((*found)->signature, "SIG");

  struct Bad {
    const char* name;
    zilvane::test::StandInBackend::Reply reply;
    const char* error;
  };
  const Bad bad[] = {
      {"server error", {500, "oops"}, "the update feed answered 500"},
      {"not JSON", {200, "<html>"}, "the update feed is malformed"},
      {"no version", {200, R"({"platforms":{}})"}, "the update feed is malformed"},
      {"bad version", {200, R"({"version":"soon","platforms":{}})"}, "the update feed names an invalid version"},
      {"no package for us", {200, R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
       "the update feed offers no package for linux-x86_64"},
  };
  for (const auto& b : bad) {
    feed_.reply("/downloads/latest.json", b.reply);
    auto r = check_for_update(settings_);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_TRUE(r.error().message().starts_with(b.error)) << b.name << ": " << r.error().message();
  }

  UpdaterSettings plain = settings_;
  plain.endpoint = "http://127.0.0.1:1/downloads/latest.json";
  EXPECT_FALSE(check_for_update(plain).ok());
}

TEST_F(Updates, ASignedPackageReplacesTheApplicationFolder) {
  const std::string package = make_package(kNewVersion);
  publish("0.4.0", package, release_->sign(package));
  // Labelled gzip-encoded, as some servers label a .tar.gz: the package is
  // still taken as the bytes that were signed, not unpacked on the way.
  feed_.reply("/downloads/zilvane-node.tar.gz", {200, package, "application/gzip", {{"Content-Encoding", "gzip"}}});
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());

  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  int finished = 0;
  InstallProgress progress;
  progress.started = [&](std::optional<std::uint64_t> n) { announced = n; };
  progress.chunk = [&](std::uint64_t n) { received += n; };
  progress.finished = [&] { ++finished; };
  const Status done = download_and_install(settings_, **found, progress);
  ASSERT_TRUE(done.ok()) << done.error().message();

  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "new program");
  EXPECT_EQ(zilvane::test::read_file(app_ / "binaries/zilvane-daemon"), "new daemon");
  EXPECT_FALSE(fs::exists(app_ / "only-in-old"));
  EXPECT_TRUE((fs::status(app_ / "zilvane-node").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
}

TEST_F(Updates, ARefusedPackageLeavesTheInstalledVersion) {
  const std::string package = make_package(kNewVersion);
  Signer stranger;
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string good_sig = release_->sign(package);
  const std::string flat_sig = release_->sign(make_package({{"README", "no program"}}));
  // A signature of 0.3.0 whose trusted comment is rewritten to 0.4.0 after signing.
  std::string rewritten = release_->signature_file(package, "version:0.3.0 platform:linux-x86_64");
  rewritten.replace(rewritten.find("version:0.3.0"), 13, "version:0.4.0");
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* error;
    bool fetched;  // whether the package was downloaded before the refusal
  };
  const Case cases[] = {
      {"tampered", tampered, good_sig, "the update was refused: the signature does not match the file", true},
      {"signed by another key", package, stranger.sign(package),
       "the update was refused: the file was signed with another key", false},
      {"no signature", package, "", "the update was refused: the signature is not a minisign signature", false},
      {"signed but without the program", make_package({{"README", "no program"}}), flat_sig,
       "the update package holds no zilvane-node", true},
      // An older release's genuine package served under the feed's newer version.
      {"signed as an older version", package, release_->sign(package, "version:0.3.0 platform:linux-x86_64"),
       "the update was refused: the package is signed as version 0.3.0, but the update feed names 0.4.0", false},
      {"signed as the running version", package, release_->sign(package, "version:0.3.3 platform:linux-x86_64"),
       "the update was refused: the package is signed as version 0.3.3, but the update feed names 0.4.0", false},
      {"signed for another platform", package, release_->sign(package, "version:0.4.0 platform:windows-x86_64"),
       "the update was refused: the package is signed for windows-x86_64, not for linux-x86_64", false},
      {"signed without a version", package, release_->sign(package, "timestamp:1764583200 file:zilvane-node.tar.gz"),
       "the update was refused: its signature names no version", false},
      {"signed without a platform", package, release_->sign(package, "version:0.4.0"),
       "the update was refused: its signature names no platform", false},
      {"signed with two versions", package,
       release_->sign(package, "version:0.3.0\tversion:0.4.0 platform:linux-x86_64"),
       "the update was refused: its signature names more than one version", false},
      // The comment is covered by the global signature: rewriting it after
      // signing is seen before anything is fetched.
      {"trusted comment rewritten", package, base64(rewritten),
       "the update was refused: the signature's trusted comment has been altered", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t fetched_before = feed_.requests_to("/downloads/zilvane-node.tar.gz").size();
    publish("0.4.0", c.package, c.signature);
    auto found = check_for_update(settings_);
    ASSERT_TRUE(found.ok() && found->has_value());
    const Status done = download_and_install(settings_, **found, {});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
    EXPECT_TRUE(fs::exists(app_ / "only-in-old"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
    EXPECT_EQ(feed_.requests_to("/downloads/zilvane-node.tar.gz").size() > fetched_before, c.fetched);
  }

  // Signed as the feed's version, but the running version is as new.
  publish("0.4.0", package, good_sig);
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  UpdaterSettings running_it = settings_;
  running_it.current_version = "0.4.0";
  const Status same = download_and_install(running_it, **found, {});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(), "the update was refused: the signed version 0.4.0 is not newer than the running 0.4.0");
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
}

TEST_F(Updates, ThePackageGoesToAFileBesideTheFolderAsItArrivesAndTheFileIsGoneAfterARefusal) {
  // Megabytes that do not compress, sent a piece at a time.
  std::mt19937 random(54);
  std::string noise(std::size_t{6} << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::vector<TarEntry> entries = kNewVersion;
  entries.push_back({"data", noise});
  const std::string package = make_package(entries);
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  for (const bool genuine : {false, true}) {
    SCOPED_TRACE(genuine ? "genuine" : "tampered");
    publish("0.4.0", package, release_->sign(package));
    zilvane::test::StandInBackend::Reply reply(200, "", "application/gzip");
    const std::string& sent = genuine ? package : tampered;
    for (std::size_t at = 0; at < sent.size(); at += std::size_t{1} << 20) {
      reply.pieces.emplace_back(std::chrono::milliseconds(5), sent.substr(at, std::size_t{1} << 20));
    }
    feed_.reply("/downloads/zilvane-node.tar.gz", reply);
    auto found = check_for_update(settings_);
    ASSERT_TRUE(found.ok() && found->has_value());

    // At each piece, the file beside the folder holds all that came so far.
    std::uint64_t received = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> on_disk;  // (received, the file's size)
    InstallProgress progress;
    progress.chunk = [&](std::uint64_t n) {
      received += n;
      for (const auto& e : fs::directory_iterator(install_.path())) {
        if (e.path().filename().string().starts_with(".zilvane-node.package-")) {
          on_disk.emplace_back(received, fs::file_size(e.path()));
        }
      }
    };
    const Status done = download_and_install(settings_, **found, progress);
    EXPECT_EQ(done.ok(), genuine) << (done.ok() ? "" : done.error().message());
    if (!genuine) {
      EXPECT_EQ(done.error().message(), "the update was refused: the signature does not match the file");
    }
    EXPECT_EQ(received, sent.size());
    ASSERT_FALSE(on_disk.empty());
    for (const auto& [got, size] : on_disk) EXPECT_EQ(size, got);
    EXPECT_EQ(on_disk.back().second, sent.size());
    EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
    EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), genuine ? "new program" : "old program");
  }
}

TEST_F(Updates, AFeedThatTricklesPastItsTimeLimitSaysItTimedOut) {
  zilvane::test::StandInBackend::Reply trickle;
  for (int i = 0; i < 20; ++i) trickle.pieces.emplace_back(std::chrono::milliseconds(200), " ");
  feed_.reply("/downloads/latest.json", trickle);
  settings_.feed_time_limit = std::chrono::seconds(1);
  auto r = check_for_update(settings_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("the update feed could not be read: Operation timed out after "))
      << r.error().message();
}

// A server that sends the start of a reply and then holds the connection,
// sending nothing more (until the test ends).
zilvane::test::StandInBackend::Reply holds_after(std::string start, const char* content_type) {
  zilvane::test::StandInBackend::Reply reply(200, "", content_type);
  reply.pieces = {{std::chrono::milliseconds(0), std::move(start)}, {std::chrono::minutes(10), "rest"}};
  return reply;
}

// Asks `stop` to stop once `limit` has passed, unless it is gone first: a
// test of something that should end by itself then fails rather than hangs.
class Watchdog {
 public:
  Watchdog(std::stop_source stop, std::chrono::seconds limit)
      : thread_([this, stop, limit]() mutable {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) stop.request_stop();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(Updates, AFeedOrPackageThatStallsEndsAtTheStallLimit) {
  const std::string package = make_package(kNewVersion);
  const std::string two_mib(std::size_t{2} << 20, 'p');
  const std::string feed_start = R"({"version":"0.4.0","notes":")";
  struct Case {
    const char* name;
    bool feed_stalls;  // else the package does
    const char* error;
  };
  const Case cases[] = {
      {"the feed", true, "the update feed could not be read: Operation too slow."},
      {"the package after 2 MiB", false, "the update download failed (200): Operation too slow."},
  };
  // Far below the feed's and the package's own time limits; the stall is
  // seen within the rate's window of five seconds after the limit, and
  // more on a busy machine under the sanitizer.
  settings_.stall_limit = std::chrono::seconds(1);
  constexpr auto kEndsWithin = std::chrono::seconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.4.0", package, release_->sign(package));
    std::optional<UpdateInfo> update;
    if (!c.feed_stalls) {
      auto found = check_for_update(settings_);
      ASSERT_TRUE(found.ok() && found->has_value());
      update = **found;
      feed_.reply("/downloads/zilvane-node.tar.gz", holds_after(two_mib, "application/gzip"));
    } else {
      feed_.reply("/downloads/latest.json", holds_after(feed_start, "application/json"));
    }
    std::stop_source stop;
    std::uint64_t received = 0;
    InstallProgress progress;
    progress.chunk = [&](std::uint64_t n) { received += n; };
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    {
      const Watchdog watchdog(stop, std::chrono::seconds(60));
      if (c.feed_stalls) {
        auto r = check_for_update(settings_, stop.get_token());
        if (!r.ok()) error = r.error().message();
      } else {
        const Status done = download_and_install(settings_, *update, progress, stop.get_token());
        if (!done.ok()) error = done.error().message();
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_LT(took, kEndsWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(stop.stop_requested()) << "it ended only when the test gave up on it";
    if (!c.feed_stalls) {
      EXPECT_EQ(received, two_mib.size());
    }
    // Its file goes with it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
    EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
  }
}

TEST_F(Updates, AnInstallThatIsStoppedInstallsNothingAndLeavesNoFile) {
  const std::string package = make_package(kNewVersion);
  const std::string two_mib(std::size_t{2} << 20, 'p');
  struct Case {
    const char* name;
    bool held;  // the package stops coming after 2 MiB; else it comes whole
    const char* error;
  };
  const Case cases[] = {
      // The page that started it went while it downloaded: it ends at once,
      // whatever the stall limit.
      {"while downloading", true, "request cancelled"},
      // ... or once it had come, before it was put in place.
      {"once downloaded", false, "the update was given up before it was installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.4.0", package, release_->sign(package));
    auto found = check_for_update(settings_);
    ASSERT_TRUE(found.ok() && found->has_value());
    if (c.held) feed_.reply("/downloads/zilvane-node.tar.gz", holds_after(two_mib, "application/gzip"));
    std::stop_source stop;
    std::uint64_t received = 0;
    InstallProgress progress;
    progress.chunk = [&](std::uint64_t n) {
      received += n;
      if (received == two_mib.size()) stop.request_stop();
    };
    progress.finished = [&] { stop.request_stop(); };
    const auto start = std::chrono::steady_clock::now();
    const Status done = download_and_install(settings_, **found, progress, stop.get_token());
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().message().find(c.error), std::string::npos) << done.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
  }
}

TEST_F(Updates, PackagesAndTheirFoldersThatNoDownloadHoldsAreRemovedAtStart) {
  // A download under way, held after 2 MiB: its file is locked.
  const std::string package = make_package(kNewVersion);
  publish("0.4.0", package, release_->sign(package));
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  feed_.reply("/downloads/zilvane-node.tar.gz", holds_after(std::string(std::size_t{2} << 20, 'p'), "application/gzip"));
  settings_.stall_limit = std::chrono::seconds(600);
  std::stop_source stop;
  std::promise<void> first_piece;
  bool told = false;
  InstallProgress progress;
  progress.chunk = [&](std::uint64_t) {
    if (!std::exchange(told, true)) first_piece.set_value();
  };
  auto download = std::async(std::launch::async, [&] {
    return download_and_install(settings_, **found, progress, stop.get_token());
  });
  // Stopped whenever the test ends, before the download is waited for.
  const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> stop_at_end(
      &stop, [](std::stop_source* s) { s->request_stop(); });
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::vector<std::string> live = leftovers();
  std::erase(live, "zilvane-node");
  ASSERT_EQ(live.size(), 1u);
  ASSERT_TRUE(live[0].starts_with(".zilvane-node.package-"));

  // What a killed window left, and what is not a package of its own.
  const fs::path outside = install_.path() / "outside";
  fs::create_directories(outside);
  zilvane::test::write_file(outside / "target", "not ours to remove");
  enum class Kind { file, folder, link };
  struct Entry {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Entry entries[] = {
      {".zilvane-node.package-a1B2c3", Kind::file, true},
      {".zilvane-node.update-a1B2c3", Kind::folder, true},  // being unpacked from it
      {".zilvane-node.package-x", Kind::file, true},
      {".zilvane-node.update-orphan", Kind::folder, true},  // its package already gone
      {".zilvane-node.package-link", Kind::link, false},    // a link: neither it nor its target
      {".zilvane-node.update-link", Kind::link, false},
      {".zilvane-node.package-dir", Kind::folder, false},
      {".zilvane-node.update-file", Kind::file, false},
      {".zilvane-node.update-held", Kind::folder, false},  // its package held below
      {".other.package-a1B2c3", Kind::file, false},
      {".other.update-a1B2c3", Kind::folder, false},
      {"zilvane-node.package-a1B2c3", Kind::file, false},
  };
  for (const auto& e : entries) {
    const fs::path path = install_.path() / e.name;
    switch (e.kind) {
      case Kind::link: fs::create_symlink(outside, path); break;
      case Kind::folder:
        fs::create_directories(path / "lib");
        zilvane::test::write_file(path / "lib" / "half-unpacked", std::string(1000, 'x'));
        break;
      case Kind::file: zilvane::test::write_file(path, std::string(1000, 'x')); break;
    }
  }
  // A file that another window holds locked is left, whatever its name,
  // and so is the folder it is being unpacked into.
  const fs::path held = install_.path() / ".zilvane-node.package-held";
  zilvane::test::write_file(held, "held");
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  EXPECT_EQ(remove_abandoned_packages(app_), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(install_.path() / e.name)), e.removed) << e.name;
  }
  // The name claimed while the orphan folder went is given back.
  EXPECT_FALSE(fs::exists(install_.path() / ".zilvane-node.package-orphan"));
  EXPECT_TRUE(fs::exists(install_.path() / live[0])) << "the file of the download under way";
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(zilvane::test::read_file(outside / "target"), "not ours to remove");
  ::close(held_fd);
  EXPECT_EQ(remove_abandoned_packages(app_), 2u) << "once no window holds it";
  EXPECT_FALSE(fs::exists(held));
  EXPECT_FALSE(fs::exists(install_.path() / ".zilvane-node.update-held"));

  // The download goes on undisturbed until it is stopped; then its file goes.
  EXPECT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  stop.request_stop();
  const Status stopped = download.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().message().find("request cancelled"), std::string::npos) << stopped.error().message();
  EXPECT_FALSE(fs::exists(install_.path() / live[0]));
}

TEST_F(Updates, AFolderOfAnotherOwnerIsLeftToThePackageManager) {
  ASSERT_EQ(::chown(app_.c_str(), 12345, 12345) == 0 || ::geteuid() != 0, true);
  if (::geteuid() != 0) {
    // Without root, a folder below one we cannot write stands in.
    ::chmod(install_.path().c_str(), 0555);
  }
  const std::string package = make_package(kNewVersion);
  publish("0.4.0", package, release_->sign(package));
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  // The page learns it from the check, and offers no install.
  EXPECT_EQ(update_info_json(**found),
            R"({"version":"0.4.0","currentVersion":"0.3.3","date":"2026-12-01T10:00:00Z","body":"Faster scans",)"
            R"("packageManaged":true})");
  const Status done = download_and_install(settings_, **found, {});
  ::chmod(install_.path().c_str(), 0755);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(),
            "This installation belongs to the system; update it with the system's package manager");
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
  EXPECT_TRUE(feed_.requests_to("/downloads/zilvane-node.tar.gz").empty()) << "nothing is downloaded";
}

// The package is verified and unpacked through the file the download
// wrote: a file put under its name meanwhile is neither.
TEST_F(Updates, WhatIsUnpackedIsTheFileThatWasVerified) {
  const std::string package = make_package(kNewVersion);
  const std::string other = make_package({{"zilvane-node", "another program", AE_IFREG, "", 0755}});
  publish("0.4.0", package, release_->sign(package));
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  InstallProgress progress;
  int replaced = 0;
  progress.finished = [&] {
    for (const auto& e : fs::directory_iterator(install_.path())) {
      if (!e.path().filename().string().starts_with(".zilvane-node.package-")) continue;
      const auto next = install_.path() / "next";
      zilvane::test::write_file(next, other);
      fs::rename(next, e.path());
      ++replaced;
    }
  };
  const Status done = download_and_install(settings_, **found, progress);
  ASSERT_EQ(replaced, 1);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "new program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
}

// The names made in a folder, or gone from it, as inotify tells them, read
// on a thread of its own; `on_name` runs there for each.
class FolderWatch {
 public:
  FolderWatch(const fs::path& folder, uint32_t events, std::function<void(const std::string&)> on_name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), on_name_(std::move(on_name)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), events), 0) << folder;
    thread_ = std::thread([this] {
      alignas(inotify_event) char buf[64 << 10];
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const bool ending = done_.load();
        if (::poll(&p, 1, ending ? 0 : 20) <= 0) {
          if (ending) return;
          continue;
        }
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->len > 0) on_name_(e->name);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
  }
  // Once every event so far has been read.
  ~FolderWatch() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::function<void(const std::string&)> on_name_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A process of the same user rewrites the package file by name once its
// check is done and before it is unpacked (while a large leftover of a
// killed window goes): what was checked is not what would be unpacked, and
// the update is refused rather than installing what nobody signed.
TEST_F(Updates, APackageRewrittenByNameAfterItsCheckIsRefused) {
  const std::string package = make_package(kNewVersion);
  const std::string unsigned_program = "#!/bin/sh\necho unsigned\n";
  const std::string other = make_package({{"zilvane-node", unsigned_program, AE_IFREG, "", 0755}});
  publish("0.4.0", package, release_->sign(package));
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  std::unique_ptr<FolderWatch> watch;
  std::atomic<int> rewritten{0};
  InstallProgress progress;
  progress.finished = [&] {
    fs::path named;
    for (const auto& e : fs::directory_iterator(install_.path())) {
      if (e.path().filename().string().starts_with(".zilvane-node.package-")) named = e.path();
    }
    ASSERT_FALSE(named.empty());
    // The leftover under the name the package's folder will take: its
    // removal comes after the check and before the unpack.
    const std::string suffix = named.filename().string().substr(std::strlen(".zilvane-node.package-"));
    const fs::path leftover = install_.path() / (".zilvane-node.update-" + suffix);
    fs::create_directories(leftover);
    for (int i = 0; i < 20000; ++i) zilvane::test::write_file(leftover / std::to_string(i), "");
    watch = std::make_unique<FolderWatch>(leftover, IN_DELETE, [&, named](const std::string&) {
      if (rewritten.fetch_add(1) != 0) return;
      const int fd = ::open(named.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(other.size())), 0);
      ::close(fd);
    });
  };
  const Status done = download_and_install(settings_, **found, progress);
  watch.reset();
  ASSERT_GT(rewritten.load(), 0);
  EXPECT_NE(zilvane::test::read_file(app_ / "zilvane-node"), unsigned_program);
  ASSERT_FALSE(done.ok()) << "installed what was not checked";
  EXPECT_EQ(done.error().message(), "the update was refused: the package changed after its signature was checked");
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
}

// A reload gives the install up; one that comes while the package is
// unpacked ends the unpack there, within the file it is writing, not once
// the whole package is out.
TEST_F(Updates, AStopDuringTheUnpackEndsItThere) {
  constexpr std::size_t kBig = std::size_t{256} << 20;
  std::vector<TarEntry> entries = kNewVersion;
  entries.push_back({"big"});
  entries.back().zeros = kBig;
  for (int i = 0; i < 500; ++i) entries.push_back({"later-" + std::to_string(i), "x"});
  const std::string package = make_package(entries);
  publish("0.4.0", package, release_->sign(package));
  auto found = check_for_update(settings_);
  ASSERT_TRUE(found.ok() && found->has_value());
  std::stop_source stop;
  std::unique_ptr<FolderWatch> watch;
  std::unique_ptr<FolderWatch> inner;
  int big = -1;
  off_t at_stop = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> made_after{0};
  // Once "big" is there: its size when the stop is asked for.
  auto stop_at_big = [&](const fs::path& folder) {
    if (stopping.exchange(true)) return;
    big = ::open((folder / "big").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (big >= 0 && ::fstat(big, &st) == 0) at_stop = st.st_size;
    stop.request_stop();
  };
  InstallProgress progress;
  // The folder the package goes to is made once the package is checked.
  progress.finished = [&] {
    watch = std::make_unique<FolderWatch>(install_.path(), IN_CREATE, [&](const std::string& name) {
      if (!name.starts_with(".zilvane-node.update-") || inner) return;
      const fs::path folder = install_.path() / name;
      inner = std::make_unique<FolderWatch>(folder, IN_CREATE, [&, folder](const std::string& made) {
        if (stopping.load()) {
          if (made.starts_with("later-")) ++made_after;
        } else if (made == "big") {
          stop_at_big(folder);
        }
      });
      if (fs::exists(folder / "big")) stop_at_big(folder);
    });
  };
  const Status done = download_and_install(settings_, **found, progress, stop.get_token());
  watch.reset();
  inner.reset();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "the update was given up before it was installed");
  ASSERT_GE(big, 0) << "the stop came before the unpack";
  struct stat st {};
  ASSERT_EQ(::fstat(big, &st), 0);
  ::close(big);
  EXPECT_LT(st.st_size - at_stop, off_t{32} << 20) << "written after the stop, of " << kBig;
  if (at_stop < static_cast<off_t>(kBig)) {
    EXPECT_EQ(made_after.load(), 0) << "files made after the stop";
  }
  EXPECT_EQ(zilvane::test::read_file(app_ / "zilvane-node"), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"zilvane-node"});
}

TEST(UpdatePackage, TheTestPackagesDoNotDependOnTheClock) {
  const std::string package = make_package(kNewVersion);
  ASSERT_GT(package.size(), 10u);
  EXPECT_EQ(package.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(package.substr(4, 4), std::string(4, '\0')) << "the gzip header's time";
  EXPECT_EQ(make_package(kNewVersion), package);
}

TEST(UpdatePackage, EntriesThatWouldLandOutsideAreRefused) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"parent path", {{"../escape", "x"}}},
      {"nested parent path", {{"binaries/../../escape", "x"}}},
      {"absolute path", {{"/tmp/escape", "x"}}},
      {"link out", {{"out", "", AE_IFLNK, "../../etc"}}},
      {"absolute link", {{"out", "", AE_IFLNK, "/etc/passwd"}}},
      {"device", {{"dev", "", AE_IFCHR}}},
  };
  for (const auto& c : cases) {
    zilvane::test::TempDir dir;
    const auto into = dir / "new";
    fs::create_directories(into);
    const Status s = unpack_package(make_package(c.entries), into);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escape")) << c.name;
  }
  zilvane::test::TempDir dir;
  EXPECT_FALSE(unpack_package("not a package", dir.path()).ok());
  EXPECT_TRUE(unpack_package(make_package({{"./a", "1"}, {"sub/b", "2"}, {"l", "", AE_IFLNK, "sub/b"}}), dir.path()).ok());
  EXPECT_EQ(zilvane::test::read_file(dir / "l"), "2");
}

// Unpacking onto a disk that fills says that the disk is full. The disk is
// a small tmpfs, mounted by a thread in a mount namespace of its own.
TEST(UpdatePackage, ADiskThatFillsWhileUnpackingSaysSo) {
  zilvane::test::TempDir dir;
  const auto into = dir / "small";
  fs::create_directories(into);
  const std::string package = make_package({{"zilvane-node", std::string(std::size_t{1} << 20, 'x'), AE_IFREG}});
  std::optional<std::string> unusable;
  std::string said;
  std::thread([&] {
    unusable = zilvane::test::mount_namespace_of_this_thread();
    if (!unusable && ::mount("tmpfs", into.c_str(), "tmpfs", 0, "size=64k") != 0) unusable = std::strerror(errno);
    if (unusable) return;
    const Status s = unpack_package(package, into);
    said = s.ok() ? "unpacked" : s.error().message();
  }).join();
  if (unusable) ZILVANE_SKIP_UNLESS_CI("no small disk of its own to fill: " + *unusable);
  EXPECT_EQ(said, "the update package cannot be unpacked: zilvane-node: the disk is full (No space left on device)");
}

}  // namespace
}  // namespace zilvane::node::shell
