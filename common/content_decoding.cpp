/*
 * Undoes a reply body's compression as it arrives. A header's list of codings, read left to right,
 * becomes a stack of zlib writers; body bytes enter at the last one added, since the coding
 * applied last comes off first, and run down to the chain's output in pieces of at most 16 KiB.
 * Codings must be added before the first write. A false from a write stops the body, and whole()
 * tells at the end whether the streams were complete.
 */
#include "content_decoding.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "bounds.hpp"
#include "http_transfer.hpp"

namespace zilvane::http {

// One layer of the chain: it takes the bytes of its coding, and hands what
// it decodes downstream.
struct DecoderChain::Writer {
  explicit Writer(DecoderChain& c) : chain(c) {}
  virtual ~Writer() = default;
  // zlib's state points back to the z_stream it was made in, and downstream points at another
  // writer, so a layer must stay where it was built.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The layer's next bytes; false stops the body.
  virtual bool write(std::string_view in) = 0;

  bool pass_on(std::string_view out) { return downstream != nullptr ? downstream->write(out) : chain.output_(out); }
  bool fail(std::string why) {
    chain.why_ = std::move(why);
    return false;
  }

  DecoderChain& chain;
  Writer* downstream = nullptr;  // the chain's output when none
  bool fed = false;              // some of its stream came
  bool ended = false;            // its stream came to its end, checked
};

namespace {

// A zlib stream: gzip's wrapper, or deflate's (with zlib's wrapper or raw,
// which some servers send, told apart from its first two bytes).
struct Inflater final : DecoderChain::Writer {
  Inflater(DecoderChain& c, bool gzip_wrapped) : Writer(c), gzip(gzip_wrapped) {}
  ~Inflater() override {
    if (started) inflateEnd(&z);
  }

  bool write(std::string_view in) override {
    if (in.empty()) return true;
    // A second gzip member after the first counts as such data too.
    if (ended) return fail("the compressed reply body has data after its end");
    fed = true;
    if (started) return inflate_on(in);
    int window_bits = 16 + MAX_WBITS;  // gzip's wrapper only, its trailer checked
    std::string first;
    if (!gzip) {
      // The two bytes may come in separate writes: head keeps the first until the second arrives.
      const std::size_t more = std::min(in.size(), 2 - head.size());
      head.append(in.substr(0, more));
      in.remove_prefix(more);
      if (head.size() < 2) return true;
      const auto cmf = static_cast<unsigned char>(head[0]);
      const auto flg = static_cast<unsigned char>(head[1]);
      // A zlib header has method 8 in its low four bits, a window code up to 7 in the next four,
      // and both bytes together divide by 31: 0x78 0x9c gives 120 * 256 + 156 = 30876 = 31 * 996.
      const bool zlib_wrapped = (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
      window_bits = zlib_wrapped ? MAX_WBITS : -MAX_WBITS;
      first.swap(head);
    }
    if (inflateInit2(&z, window_bits) != Z_OK) return fail("no memory for the reply body's decoder");
    started = true;
    // The two bytes looked at belong to the stream, so they are decoded before the rest.
    if (!first.empty() && !inflate_on(first)) return false;
    return write(in);
  }

  bool inflate_on(std::string_view in) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t made = out.size() - z.avail_out;
      if (made > 0 && !pass_on(std::string_view(reinterpret_cast<const char*>(out.data()), made))) return false;
      if (rc == Z_STREAM_END) {
        ended = true;
        return z.avail_in == 0 || fail("the compressed reply body has data after its end");
      }
      // Spare room in out with no input left means zlib has nothing more to give. When out was
      // filled exactly, the loop turns once more, and Z_BUF_ERROR then says nothing was left,
      // which is no failure.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) return true;  // wants more
      if (rc != Z_OK) {
        return fail(fmt::format("the compressed reply body does not decode: {}", z.msg != nullptr ? z.msg : zError(rc)));
      }
    }
  }

  bool gzip;
  z_stream z{};
  bool started = false;  // zlib's state made
  std::string head;      // deflate's first bytes, until they tell its wrapper
  std::array<unsigned char, 16 * 1024> out;
};

// The codings known, each with the writer that undoes it.
struct Coding {
  std::string_view name;
  std::unique_ptr<DecoderChain::Writer> (*make)(DecoderChain&);
};
constexpr Coding kCodings[] = {
    {"gzip", [](DecoderChain& c) -> std::unique_ptr<DecoderChain::Writer> { return std::make_unique<Inflater>(c, true); }},
    {"x-gzip",
     [](DecoderChain& c) -> std::unique_ptr<DecoderChain::Writer> { return std::make_unique<Inflater>(c, true); }},
    {"deflate",
     [](DecoderChain& c) -> std::unique_ptr<DecoderChain::Writer> { return std::make_unique<Inflater>(c, false); }},
};

std::string trimmed_lower(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

DecoderChain::DecoderChain(MemoryCharge* charge, Output output) : charge_(charge), output_(std::move(output)) {}

DecoderChain::~DecoderChain() { drop(); }

DecoderChain::Added DecoderChain::add(std::string_view coding) {
  const std::string name = trimmed_lower(coding);
  if (name.empty() || name == "identity") return Added::yes;
  const auto known = std::find_if(std::begin(kCodings), std::end(kCodings),
                                  [&](const Coding& c) { return c.name == name; });
  if (known == std::end(kCodings)) return Added::unknown;
  // Identity and unknown codings have returned by now, so only real decoders count: a fifth is
  // refused.
  if (writers_.size() == bounds::kCodingLayers) {
    why_ = fmt::format("reply body compressed in more than {} layers", bounds::kCodingLayers);
    return Added::too_many;
  }
  if (charge_ != nullptr && !charge_->take(bounds::kDecoderBytes)) return Added::no_room;
  charged_ += bounds::kDecoderBytes;
  std::unique_ptr<Writer> writer = known->make(*this);
  // For "deflate, gzip" the gzip writer is added second, takes the body first and feeds the
  // deflate one.
  if (!writers_.empty()) writer->downstream = writers_.back().get();
  writers_.push_back(std::move(writer));
  return Added::yes;
}

DecoderChain::Added DecoderChain::add_all(std::string_view header_value) {
  while (!header_value.empty()) {
    const auto comma = header_value.find(',');
    const Added added = add(header_value.substr(0, comma));
    if (added != Added::yes) return added;
    header_value.remove_prefix(comma == std::string_view::npos ? header_value.size() : comma + 1);
  }
  return Added::yes;
}

bool DecoderChain::write(std::string_view in) {
  if (writers_.empty()) return output_(in);
  return writers_.back()->write(in);
}

// Zeroing charged_ lets this run early and again from the destructor without giving the bytes back
// twice.
void DecoderChain::drop() {
  writers_.clear();
  if (charge_ != nullptr && charged_ > 0) charge_->give_back(charged_);
  charged_ = 0;
}

bool DecoderChain::whole() {
  // A body of no bytes at all is whole, even when the header named a coding.
  if (writers_.empty() || !writers_.back()->fed) return true;
  // Each layer is checked, because an outer stream can end properly around an inner one that was
  // cut short.
  for (const auto& writer : writers_) {
    if (!writer->ended) {
      why_ = "the compressed reply body ends before its stream does";
      return false;
    }
  }
  return true;
}

}  // namespace zilvane::http
