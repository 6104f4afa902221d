#include "support/test_signer.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zilvane::node::test {
namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

TestSigner::TestSigner() {
  run("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
}

std::string TestSigner::public_key() const { return zilvane::test::read_file(dir_ / "key.pub"); }

std::string TestSigner::sign(const std::string& content, bool legacy) const {
  zilvane::test::write_file(dir_ / "file", content);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "key.sec").string() + " -m " +
      (dir_ / "file").string() + " -x " + (dir_ / "file.minisig").string() + " -t 'test installer'");
  return zilvane::test::read_file(dir_ / "file.minisig");
}

const TestSigner& test_signer() {
  static const TestSigner s;
  return s;
}

}  // namespace zilvane::node::test
