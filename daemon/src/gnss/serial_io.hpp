// Serial ports as byte streams: opening by name at a baud rate (8 data bits,
// no parity, 1 stop bit, no flow control), reads with a time limit that a
// stop request cuts short, and whole writes. A port is held exclusively
// while it is open, the way the operating system's COM ports behave
// elsewhere, so the receiver reader and the corrections forwarder never
// share one by accident.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "result.hpp"

namespace zilvane::serial {

enum class ReadStatus { Data, Timeout, Eof, Error, Stopped };

struct ReadResult {
  ReadStatus status = ReadStatus::Timeout;
  std::size_t n = 0;      // bytes read (Data only)
  std::string error;      // the system's text (Error only)
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits up to `timeout` for bytes and returns what has arrived (at least
  // one byte), or why nothing did.
  virtual ReadResult read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout,
                          std::stop_token st) = 0;
  // Writes every byte or fails.
  virtual Status write_all(std::span<const std::uint8_t> data) = 0;
};

enum class OpenErrorKind { PermissionDenied, Other };

struct OpenError {
  OpenErrorKind kind = OpenErrorKind::Other;
  std::string message;
};

struct Opened {
  std::unique_ptr<Stream> stream;    // set on success
  std::optional<OpenError> error;    // set on failure
};

using Opener = std::function<Opened(const std::string& port, std::uint32_t baud)>;

// Opens a serial device (a tty) by path.
Opened open_port(const std::string& port, std::uint32_t baud);

}  // namespace zilvane::serial
