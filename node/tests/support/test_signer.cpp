/*
 * Drives the minisign command line tool inside a temporary directory: the constructor makes the
 * key pair there, and each signing writes the content to a file, runs the tool and reads the
 * signature back.
 */
#include "support/test_signer.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zilvane::node::test {
namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string sign_file(const zilvane::test::TempDir& dir, const std::string& content, bool legacy,
                      const std::string& comment) {
  // Every call reuses the names "file" and "file.minisig", so calls on one signer must not
  // overlap.
  zilvane::test::write_file(dir / "file", content);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / "key.sec").string() + " -m " +
      (dir / "file").string() + " -x " + (dir / "file.minisig").string() + " -t '" + comment + "'");
  return zilvane::test::read_file(dir / "file.minisig");
}

}  // namespace

TestSigner::TestSigner() {
  // -W makes a key without a password, so no run stops at a prompt.
  run("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
}

std::string TestSigner::public_key() const { return zilvane::test::read_file(dir_ / "key.pub"); }

std::string TestSigner::sign(const std::string& content, bool legacy) const {
  return sign_file(dir_, content, legacy, "test installer");
}

std::string TestSigner::sign_with_comment(const std::string& content, const std::string& comment) const {
  return sign_file(dir_, content, false, comment);
}

const TestSigner& test_signer() {
  // Made on the first call, then shared.
  static const TestSigner s;
  return s;
}

}  // namespace zilvane::node::test
