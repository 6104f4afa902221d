// Detached minisign signatures, made by the minisign tool, checked by ours.
#include <gtest/gtest.h>
#include <sodium.h>

#include "signature.hpp"
#include "support/test_env.hpp"
#include "support/test_signer.hpp"

namespace zilvane::node::signature {
namespace {

using test::test_signer;
using zilvane::test::TempDir;
using zilvane::test::write_file;

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; start <= text.size(); ++i) {
    const auto nl = text.find('\n', start);
    const std::string current = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += i == index ? line : current;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Counts lines as replace_line does. The line must exist: a failed find gives npos, and npos + 1
// is 0, which would start again at the first line.
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Checks one good signature first, then spoils one input at a time and compares the exact message,
// so a refusal for the wrong reason fails too.
TEST(Signature, VerifiesOnlyTheSignedFileByTheKey) {
  auto key = parse_public_key(test_signer().public_key());
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The base64 line alone is a key too.
  const std::string pub = test_signer().public_key();
  // Takes the second line, without its line feed: with line feeds at 10 and 15 it is the 15 - 10 -
  // 1 = 4 characters from 11 on.
  const std::string b64 = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  ASSERT_TRUE(parse_public_key(b64).ok());

  TempDir dir;
  const std::string content(300'000, 'z');
  write_file(dir / "installer", content);
  const std::string sig = test_signer().sign(content);
  ASSERT_TRUE(verify_file(dir / "installer", sig, *key).ok());

  const std::string trusted = sig.substr(0, sig.find("trusted comment: ", 20));
  struct Case {
    const char* name;
    std::string file;
    std::string signature;
    std::string error;
  };
  test::TestSigner stranger;
  const std::vector<Case> cases = {
      {"one byte changed", content.substr(0, 1000) + 'y' + content.substr(1001), sig,
       "the signature does not match the file"},
      {"cut short", content.substr(0, 299'999), sig, "the signature does not match the file"},
      {"trusted comment altered", content, replace_line(sig, 2, "trusted comment: another installer"),
       "the signature's trusted comment has been altered"},
      {"another key", content, stranger.sign(content), "the file was signed with another key"},
      {"legacy signature", content, test_signer().sign(content, true),
       "legacy signatures of the whole file are not accepted"},
      {"not a signature", content, "hello\n", "the signature is not a minisign signature"},
      {"bad base64", content, replace_line(sig, 1, "!!!!"), "the signature is not a minisign signature"},
      {"empty", content, "", "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "installer", c.file);
    auto r = verify_file(dir / "installer", c.signature, *key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Signature and key are good here, so only the missing file can be the cause.
  EXPECT_EQ(verify_file(dir / "absent", sig, *key).error().message(), "the signed file cannot be read");
}

TEST(Signature, TrustedCommentIsReadOnlyWhenTheKeySignedIt) {
  auto key = parse_public_key(test_signer().public_key());
  ASSERT_TRUE(key.ok());
  // No file is needed: the global signature covers the file's signature
  // and the comment.
  const std::string sig = test_signer().sign_with_comment("package", "version:0.4.0 platform:linux-x86_64");
  auto comment = trusted_comment(sig, *key);
  ASSERT_TRUE(comment.ok()) << comment.error().message();
  EXPECT_EQ(*comment, "version:0.4.0 platform:linux-x86_64");

  const std::string base64_form = [&] {
    // The macro counts the closing NUL: 3 bytes need 4 characters and the NUL, so 5. The resize
    // below cuts that NUL off, or it would be part of the string.
    std::string out(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
  }();
  EXPECT_EQ(*trusted_comment(base64_form, *key), "version:0.4.0 platform:linux-x86_64");

  // Another signature's comment moved onto this one is refused too.
  const std::string other = test_signer().sign_with_comment("package", "version:0.3.0 platform:linux-x86_64");
  test::TestSigner stranger;
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"comment rewritten", replace_line(sig, 2, "trusted comment: version:0.5.0 platform:linux-x86_64"),
       "the signature's trusted comment has been altered"},
      {"comment of another signature", replace_line(sig, 2, line_of(other, 2)),
       "the signature's trusted comment has been altered"},
      {"another key", stranger.sign_with_comment("package", "version:0.4.0"), "the file was signed with another key"},
      {"not a signature", "hello\n", "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = trusted_comment(c.signature, *key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Signature, PublicKeyForms) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The short key's 48 base64 characters hold 36 bytes, where a minisign public key takes 42. In
  // the last case only the comment line ends in a carriage return and line feed; the key line is
  // the signer's own.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"comment only", "untrusted comment: minisign public key\n", false},
      {"not base64", "RW not a key", false},
      {"too short", "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn", false},
      {"with windows line ends", "untrusted comment: x\r\n" + test_signer().public_key().substr(
                                                                   test_signer().public_key().find('\n') + 1),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_public_key(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace zilvane::node::signature
