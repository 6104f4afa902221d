// The chain of decoders of a compressed reply body, without a server: what
// it decodes, what it refuses, and that its charge is given back once.
#include <gtest/gtest.h>

#include <string>

#include "bounds.hpp"
#include "content_decoding.hpp"
#include "http_transfer.hpp"
#include "support/stand_in_backend.hpp"

namespace zilvane::http {
namespace {

struct CountedCharge final : MemoryCharge {
  bool take(std::size_t bytes) override {
    if (taken + bytes > room) return false;
    taken += bytes;
    ++takes;
    return true;
  }
  void give_back(std::size_t bytes) override {
    given_back += bytes;
    taken -= bytes;
  }
  std::size_t room = std::size_t{1} << 30;
  std::size_t taken = 0, given_back = 0;
  int takes = 0;
};

// The body fed in pieces of `piece` bytes; the decoded text, or "ERR <why>".
std::string run(DecoderChain& chain, std::string& body, std::string_view in, std::size_t piece = 7) {
  for (std::size_t at = 0; at < in.size(); at += piece) {
    if (!chain.write(in.substr(at, piece))) return "ERR " + chain.why();
  }
  if (!chain.whole()) return "ERR " + chain.why();
  return body;
}

TEST(DecoderChain, UndoesEachCodingInTurnAndTakesAStreamOnlyWhole) {
  const std::string text = R"([{"a":1},{"b":"two"},{"c":[3,3,3]}])";
  const std::string gz = test::gzipped(text);
  const struct {
    const char* what;
    std::string header;
    std::string body;
    std::string out;
  } cases[] = {
      {"none", "", text, text},
      {"identity", "identity", text, text},
      {"gzip", "gzip", gz, text},
      {"x-gzip, in capitals", " X-Gzip ", gz, text},
      {"deflate with zlib's wrapper", "deflate", test::deflated(text, 15), text},
      {"raw deflate", "deflate", test::deflated(text, -15), text},
      {"two layers, in the order applied", "deflate, gzip", test::gzipped(test::deflated(text, 15)), text},
      {"cut short", "gzip", gz.substr(0, gz.size() - 4), "ERR the compressed reply body ends before its stream does"},
      {"data after its end", "gzip", gz + "x", "ERR the compressed reply body has data after its end"},
      {"not what it names", "gzip", text, "ERR the compressed reply body does not decode: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    DecoderChain chain(nullptr, [&body](std::string_view out) {
      body.append(out);
      return true;
    });
    ASSERT_EQ(chain.add_all(c.header), DecoderChain::Added::yes);
    EXPECT_EQ(run(chain, body, c.body), c.out);
  }
}

TEST(DecoderChain, RefusesUnknownCodingsAndTooManyLayers) {
  auto out = [](std::string_view) { return true; };
  for (const char* coding : {"br", "zstd", "compress", "gzip;q=1"}) {
    DecoderChain chain(nullptr, out);
    EXPECT_EQ(chain.add(coding), DecoderChain::Added::unknown) << coding;
  }
  DecoderChain chain(nullptr, out);
  EXPECT_EQ(chain.add_all("gzip, gzip, gzip, gzip"), DecoderChain::Added::yes);
  EXPECT_EQ(chain.add("gzip"), DecoderChain::Added::too_many);
  EXPECT_EQ(chain.why(), "reply body compressed in more than 4 layers");
  EXPECT_EQ(chain.layers(), bounds::kCodingLayers);
}

// Each decoder is asked of the charge as it is made and given back exactly
// once, whether the chain is dropped for another reply, stopped by its
// output, or simply goes.
TEST(DecoderChain, GivesItsChargeBackOnceHoweverItEnds) {
  const std::string gz = test::gzipped(std::string(100'000, 'z'));
  CountedCharge charge;
  {
    DecoderChain chain(&charge, [](std::string_view) { return true; });
    ASSERT_EQ(chain.add_all("gzip, gzip"), DecoderChain::Added::yes);
    EXPECT_EQ(charge.taken, 2 * bounds::kDecoderBytes);
    chain.drop();  // a redirect's reply
    EXPECT_EQ(charge.taken, 0U);
    ASSERT_EQ(chain.add("gzip"), DecoderChain::Added::yes);
    EXPECT_EQ(charge.taken, bounds::kDecoderBytes);
  }
  EXPECT_EQ(charge.taken, 0U);
  EXPECT_EQ(charge.given_back, 3 * bounds::kDecoderBytes);

  // An output that stops the body; then the chain goes.
  {
    DecoderChain chain(&charge, [](std::string_view) { return false; });
    ASSERT_EQ(chain.add("gzip"), DecoderChain::Added::yes);
    EXPECT_FALSE(chain.write(gz));
    chain.drop();
  }
  EXPECT_EQ(charge.taken, 0U);
  EXPECT_EQ(charge.given_back, 4 * bounds::kDecoderBytes);

  // A charge with no room: no decoder, nothing to give back.
  charge.room = bounds::kDecoderBytes;
  {
    DecoderChain chain(&charge, [](std::string_view) { return true; });
    EXPECT_EQ(chain.add_all("gzip, deflate"), DecoderChain::Added::no_room);
    EXPECT_EQ(chain.layers(), 1U);
  }
  EXPECT_EQ(charge.taken, 0U);
  EXPECT_EQ(charge.given_back, 5 * bounds::kDecoderBytes);
}

}  // namespace
}  // namespace zilvane::http
