#include "signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zilvane::node {
namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return std::string(s);
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  const std::string t = trim(text);
  std::vector<std::uint8_t> out(t.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The file's text, also when it arrives as the base64 text of the file.
std::string file_text(std::string_view given) {
  if (given.find("untrusted comment:") != std::string_view::npos) return std::string(given);
  if (auto raw = base64(given); raw && std::string(raw->begin(), raw->end()).find("untrusted comment:") == 0) {
    return std::string(raw->begin(), raw->end());
  }
  return std::string(given);
}

}  // namespace

Result<SignaturePublicKey> parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  std::string key_line;
  for (const auto& l : lines(file)) {
    if (l.rfind("untrusted comment:", 0) == 0) continue;
    key_line = l;
    break;
  }
  const auto raw = base64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Error("the update public key is not a minisign Ed25519 public key");
  }
  SignaturePublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status verify_signature(const SignaturePublicKey& key, std::string_view signature, std::string_view message) {
  if (!sodium_ready()) return Error("the signature library could not be initialised");
  const auto ls = lines(file_text(signature));
  // untrusted comment, signature, trusted comment, global signature
  if (ls.size() < 4 || ls[0].rfind("untrusted comment:", 0) != 0 || ls[2].rfind("trusted comment: ", 0) != 0) {
    return Error("the signature is not in the minisign format");
  }
  const auto sig = base64(ls[1]);
  const auto global = base64(ls[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return Error("the signature is not in the minisign format");
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return Error("the signature uses an unknown algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return Error("the signature was made with a different key");
  }
  const std::uint8_t* sig_bytes = sig->data() + 10;
  bool ok = false;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
  }
  if (!ok) return Error("the signature does not match the file");
  const std::string trusted = ls[2].substr(std::string_view("trusted comment: ").size());
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return Error("the signature's trusted comment does not match");
  }
  return {};
}

}  // namespace zilvane::node
