/*
 * Opens a tty by path, locks it, puts it in raw mode at the asked rate and wraps the descriptor in
 * a byte stream. The descriptor is non-blocking, so reads and writes try the system call first and
 * poll only when it cannot proceed. Until the stream exists, open_port closes the descriptor on
 * each failure; from then on the stream owns it and closes it when destroyed.
 */
#include "gnss/serial_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gnss/serial_speed.hpp"

namespace zilvane::serial {
namespace {

using namespace std::chrono;

// Wake-up period of a waiting read, so that a stop request ends it promptly.
constexpr milliseconds kPollSlice{100};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The classic rates, set the portable way.
std::optional<speed_t> classic_speed(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return std::nullopt;
  }
}

class TtyStream final : public Stream {
 public:
  explicit TtyStream(int fd) : fd_(fd) {}
  ~TtyStream() override { ::close(fd_); }

  // The read comes before the deadline check, so a timeout of 0 still collects bytes that have
  // already arrived. `buf` must have room: a read of zero bytes can return 0, which is reported as
  // Eof.
  ReadResult read(std::span<std::uint8_t> buf, milliseconds timeout, std::stop_token st) override {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      if (st.stop_requested()) return {ReadStatus::Stopped, 0, {}};
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
      if (n == 0) return {ReadStatus::Eof, 0, {}};
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return {ReadStatus::Error, 0, os_error(errno)};
      }
      const auto now = steady_clock::now();
      if (now >= deadline) return {ReadStatus::Timeout, 0, {}};
      // The cast cuts off fractions, so 1 ms is added: 0.4 ms left would become 0, and the loop
      // would spin until the deadline. A 250 ms timeout without data waits about 100, 100 and 50
      // ms, looking at the stop token between the waits.
      const auto wait = std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), kPollSlice);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
        return {ReadStatus::Error, 0, os_error(errno)};
      }
    }
  }

  // The 5 seconds cover the whole call and do not start again after a partial write. On an error,
  // part of the data may already have gone out.
  Status write_all(std::span<const std::uint8_t> data) override {
    const auto deadline = steady_clock::now() + seconds(5);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error(os_error(errno));
      if (steady_clock::now() >= deadline) return Error("Serial write timed out");
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    }
    return {};
  }

 private:
  int fd_;
};

Opened fail(OpenErrorKind kind, std::string message) {
  return Opened{nullptr, OpenError{kind, std::move(message)}};
}

}  // namespace

Opened open_port(const std::string& port, std::uint32_t baud) {
  if (baud == 0) return fail(OpenErrorKind::Other, "Unsupported baud rate 0");
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(err == EACCES || err == EPERM ? OpenErrorKind::PermissionDenied : OpenErrorKind::Other,
                os_error(err));
  }
  // Locked before any setting is touched, so a port refused as in use keeps the speed and mode its
  // holder gave it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may set errno itself.
    const int err = errno;
    ::close(fd);
    return fail(OpenErrorKind::Other,
                err == EWOULDBLOCK ? std::string("Port is in use by another program") : os_error(err));
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(OpenErrorKind::Other, os_error(err));
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With MIN 0 a tty read reports "no data" as 0 bytes, which would look
  // like the end of the stream; with MIN 1 it is EAGAIN on this
  // non-blocking descriptor and 0 really means hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  const auto classic = classic_speed(baud);
  if (classic) {
    ::cfsetispeed(&tio, *classic);
    ::cfsetospeed(&tio, *classic);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(OpenErrorKind::Other, os_error(err));
  }
  // Any other rate (250000, 500000, 1000000 baud are common for receivers)
  // as the driver supports it.
  if (!classic) {
    // Must follow tcsetattr: set_line_speed reads the settings back and changes only the speed, so
    // raw mode stays. Applying `tio` after it would bring the old speed back.
    if (auto speed = set_line_speed(fd, baud); !speed) {
      ::close(fd);
      return fail(OpenErrorKind::Other, speed.error().message());
    }
  }
  return Opened{std::make_unique<TtyStream>(fd), std::nullopt};
}

}  // namespace zilvane::serial
