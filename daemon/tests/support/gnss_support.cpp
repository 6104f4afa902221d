/*
 * Supplies the pieces a receiver or corrections test is wired from: captured log lines, locked
 * status callbacks, a socat pty pair, framed RTCM3 bytes and child programs. The objects own what
 * they set up, so their destructors detach the log sink, close the descriptor, or end and reap the
 * child. Programs are started through posix_spawnp, which searches PATH, and they inherit this
 * process's environment. Timed waits poll against steady_clock deadlines, so a change of the wall
 * clock does not stretch or cut them.
 */
#include "support/gnss_support.hpp"
#include "support/local_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "logging.hpp"

extern char** environ;

namespace zilvane::test {

using namespace std::chrono;

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // This is the base_sink mutex that is also held around sink_it_, so the copy never sees a line
    // half added by a logging thread.
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  std::vector<std::string> lines;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The formatter's line ending has been stripped by now, so searches and dump() see one bare
    // line per event.
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> debug_targets) : sink_(std::make_shared<Sink>()) {
  for (const auto& t : debug_targets) log::get(t).set_level(spdlog::level::debug);
  log::add_sink(sink_);
}

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

int LogCapture::count(std::string_view needle) const {
  int n = 0;
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

gps::GpsWriter LockedRecord::gps_writer() {
  // The returned function captures this, so the record must outlive whoever holds the writer. The
  // same goes for the two functions made in access().
  return [this](const std::function<void(gps::GpsStatus&)>& f) {
    std::unique_lock lock(m);
    f(gps);
  };
}

ntrip::StatusAccess LockedRecord::access() {
  ntrip::StatusAccess a;
  // f runs with the lock held and must not call back into the record's locking functions, since
  // shared_mutex cannot be locked again by the thread that owns it.
  a.read = [this](const std::function<void(const ntrip::RtkStatus&, const gps::GpsStatus&)>& f) {
    std::shared_lock lock(m);
    f(rtk, gps);
  };
  a.write = [this](const std::function<void(ntrip::RtkStatus&)>& f) {
    std::unique_lock lock(m);
    f(rtk);
  };
  return a;
}

// dir_ is built from tmp_, which works because tmp_ is declared before it; a() and b() then depend
// on dir_.
PtyPair::PtyPair() : dir_(tmp_.path()) {
  const std::string left = "pty,raw,echo=0,link=" + a();
  const std::string right = "pty,raw,echo=0,link=" + b();
  const char* argv[] = {"socat", "-b", "65536", left.c_str(), right.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start socat");
  }
  posix_spawn_file_actions_destroy(&fa);
  // The spawn returns before socat has made its links, so opening an end straight away could fail.
  if (!wait_until([&] { return std::filesystem::exists(a()) && std::filesystem::exists(b()); })) {
    throw std::runtime_error("socat did not create the pty pair");
  }
}

PtyPair::~PtyPair() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

PtyEnd::PtyEnd(const std::string& path) {
  // O_NONBLOCK makes reads and writes return at once, which the poll loops below rely on; O_NOCTTY
  // keeps the pty from becoming this process's controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
}

PtyEnd::~PtyEnd() { ::close(fd_); }

void PtyEnd::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so done marks where the next try resumes. When the
    // pty buffer is full, poll waits up to 50 ms for room.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
}

std::string PtyEnd::read_for(milliseconds wait) {
  std::string out;
  const auto deadline = steady_clock::now() + wait;
  char buf[4096];
  // Keeps reading until the deadline even after data has arrived, so a call costs the full wait.
  // The 20 ms poll slices bound how far it overruns.
  while (steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::uint8_t> rtcm3_frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f;
  f.push_back(0xD3);
  // The length is a 10-bit number with its top two bits here: a payload of 300 bytes, 0x12C, gives
  // 0x01 and then 0x2C.
  f.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0x03));
  f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  f.insert(f.end(), payload.begin(), payload.end());
  // The checksum covers the three header bytes and the payload, so it is computed before its own
  // bytes are appended, high byte first.
  const auto crc = ntrip::crc24q(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

std::vector<std::uint8_t> rtcm3_message(std::uint16_t type, std::size_t payload_len) {
  // The message number needs two bytes, so a shorter payload_len is raised to 2.
  std::vector<std::uint8_t> payload(std::max<std::size_t>(payload_len, 2));
  // The 12 bits fill the first byte and the upper half of the second: type 1005, 0x3ED, becomes
  // 0x3E 0xD0.
  payload[0] = static_cast<std::uint8_t>(type >> 4);
  payload[1] = static_cast<std::uint8_t>((type & 0x0F) << 4);
  for (std::size_t i = 2; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  return rtcm3_frame(payload);
}

namespace {
// The result points into the caller's strings, so argv must stay alive and unchanged until the
// spawn returns.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // str2str's orderly shutdown can hang with clients still connected.
  int st = 0;
  const auto deadline = steady_clock::now() + seconds(2);
  // waitpid gives 0 while the child still runs. A child that outlasts the two seconds is killed
  // and then reaped without a time limit.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string run_filter(const std::vector<std::string>& argv, const std::string& input) {
  TempDir dir;
  // Input and output go through files rather than pipes, so a program that writes before it has
  // read everything cannot block against this function.
  write_file(dir / "in", input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_argv(argv);
  int pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return read_file(dir / "out");
}

std::uint16_t free_port() { return free_loopback_port(); }

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With /usr/bin:/bin the first round takes the text before index 8 and moves start to 9; the
  // second finds no colon, takes the rest and stops. Empty entries are skipped.
  while (start <= p.size()) {
    const auto colon = p.find(':', start);
    const auto dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

bool wait_until(const std::function<bool()>& cond, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The last check covers a condition that became true during the final sleep, and a limit of
  // zero.
  return cond();
}

}  // namespace zilvane::test
