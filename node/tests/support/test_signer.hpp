// A minisign key pair made for a test (with the minisign tool), and
// signatures made with it.
#pragma once

#include <string>

#include "support/test_env.hpp"

namespace zilvane::node::test {

class TestSigner {
 public:
  TestSigner();
  // The public key file's text.
  std::string public_key() const;
  // The ".minisig" text for `content`; `legacy` signs the file itself
  // instead of its hash.
  std::string sign(const std::string& content, bool legacy = false) const;
  // The same with `comment` as its trusted comment (no single quotes).
  std::string sign_with_comment(const std::string& content, const std::string& comment) const;

 private:
  zilvane::test::TempDir dir_;
};

// One key pair for the whole test process.
const TestSigner& test_signer();

}  // namespace zilvane::node::test
