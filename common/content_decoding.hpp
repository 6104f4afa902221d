// The content codings of a reply body, undone as the body arrives.
//
// A chain of writers, one for each coding the reply names, in the order
// they were applied: the body comes in through the last applied, and each
// writer hands what it decodes to the one it was applied after (its
// downstream), down to the chain's output. Only codings whose decoders keep
// a window of 32 KiB are known (a table: gzip, x-gzip, deflate); a reply may
// stack at most bounds::kCodingLayers of them.
//
// The chain owns its charge: each decoder is asked of the charge when it is
// made (bounds::kDecoderBytes) and given back exactly once, when the chain
// drops it (a new reply after a redirect, or the chain's end), however the
// transfer ends.
//
// Each stream is taken only when it comes whole, to its end and checksum,
// with nothing after it: libcurl's own decoding takes a stream that stops
// short of its trailer as a whole one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zilvane::http {

class MemoryCharge;

class DecoderChain {
 public:
  // Where the decoded body goes; false stops the body (write() is then false).
  using Output = std::function<bool(std::string_view)>;

  // `charge` may be null (nothing is asked); it must outlive the chain.
  DecoderChain(MemoryCharge* charge, Output output);
  ~DecoderChain();
  DecoderChain(const DecoderChain&) = delete;
  DecoderChain& operator=(const DecoderChain&) = delete;

  enum class Added {
    yes,        // a decoder for it is in the chain (or it needs none: identity)
    unknown,    // a coding that was not offered
    too_many,   // past bounds::kCodingLayers
    no_room,    // the charge refused its decoder
  };
  // One coding named by the reply (a Content-Encoding item), applied after
  // those added before it; case and white space around it do not matter.
  Added add(std::string_view coding);
  // Each item of a Content-Encoding header value, in order; stops at the
  // first that is not added.
  Added add_all(std::string_view header_value);

  // The body's next bytes; false when the body is to stop: a stream that
  // does not decode or has data after its end (why() says), or an output
  // that refused.
  bool write(std::string_view in);
  // Drops every decoder and gives its charge back: the reply they were
  // for was replaced by another (after a redirect).
  void drop();

  // True when a body that came ran to the end of every stream; a chain
  // with no decoder, or into which nothing came, has no stream to end.
  // False with why() set otherwise.
  bool whole();
  // Why the body was not taken; empty while it is.
  const std::string& why() const { return why_; }
  std::size_t layers() const { return writers_.size(); }

  struct Writer;

 private:
  MemoryCharge* charge_;
  Output output_;
  // In the order applied: the body comes in through the last one, and each
  // hands on to the one before it (the first to the output).
  std::vector<std::unique_ptr<Writer>> writers_;
  std::size_t charged_ = 0;
  std::string why_;
};

}  // namespace zilvane::http
