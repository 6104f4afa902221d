#include "gnss/serial_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zilvane::serial {
namespace {

// Speeds of UARTs on either end may differ by a few per cent before bytes
// are damaged.
constexpr double kTolerance = 0.03;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

Status set_line_speed(int fd, std::uint32_t baud) {
  if (baud == 0) return Error("Unsupported baud rate 0");
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return Error(os_error(errno));
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    return Error(fmt::format("Unsupported baud rate {}: {}", baud, os_error(errno)));
  }
  // Drivers round a rate they cannot make to one they can, and say so in
  // what they report back.
  termios2 now{};
  if (::ioctl(fd, TCGETS2, &now) != 0) return Error(os_error(errno));
  const double got = static_cast<double>(now.c_ospeed);
  const double want = static_cast<double>(baud);
  if (got < want * (1.0 - kTolerance) || got > want * (1.0 + kTolerance)) {
    return Error(fmt::format("Unsupported baud rate {}: the port runs at {}", baud, now.c_ospeed));
  }
  return {};
}

}  // namespace zilvane::serial
