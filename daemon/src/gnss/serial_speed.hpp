// Line speed of a serial device at any rate the driver supports, not only
// the classic table (250000, 500000 and 1000000 baud are common for GNSS
// receivers). Kept apart from serial_io because the kernel's termios2
// header clashes with the C library's termios.
#pragma once

#include <cstdint>
#include <string>

#include "result.hpp"

namespace zilvane::serial {

// Sets input and output speed of the tty `fd` to `baud`. Fails with the
// system's text when the driver refuses the rate, or when it runs the line
// at a rate more than 3 % away (a receiver cannot follow that).
Status set_line_speed(int fd, std::uint32_t baud);

}  // namespace zilvane::serial
