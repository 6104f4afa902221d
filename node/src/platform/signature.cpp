/*
 * Checks Ed25519 signatures over BLAKE2b-512 digests. The verifying entry points turn the
 * signature text into its plain form with file_text and pass it to verify_digest, which parses it
 * and compares the key id before asking a callback for the digest, so a malformed signature or
 * another key costs no reading of content. The callers differ in that callback: it reads a
 * descriptor, hashes a buffer or finishes a running hash. trusted_comment follows the same path
 * but leaves out the digest.
 */
#include "signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zilvane::node::signature {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The prefix ends in a space, so a line without that space is refused and the space is not part of
// the signed comment bytes.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

// Exactly `size` bytes of base64, or nothing.
std::optional<std::vector<std::uint8_t>> decode(std::string_view b64, std::size_t size) {
  b64 = trim(b64);
  std::vector<std::uint8_t> out(size + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given a non-null `end`, the decoder reports success even when it stops at a foreign character,
  // so `end` must be compared with the end of the text. The spare byte lets a text of 75 bytes
  // decode in full against a `size` of 74 and then fail on `len`.
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already set up, which counts as ready. The static
  // keeps the first outcome, so a failure is not retried.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The text of a minisign file, also when it arrives as the base64 text of
// the file.
std::string file_text(std::string_view given) {
  // The marker holds a space and a colon, which base64 has no characters for, so finding it rules
  // out the encoded form.
  if (given.find(kUntrusted) != std::string_view::npos) return std::string(given);
  given = trim(given);
  std::string raw(given.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), given.data(), given.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::string(given);
  }
  raw.resize(len);
  // A bare key line is valid base64 too, but decodes to bytes without the marker; it is handed
  // back undecoded, as parse_public_key needs it.
  return raw.starts_with(kUntrusted) ? raw : std::string(given);
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// A signature file's parts, once it is known to be well formed and made
// with the key.
struct Parts {
  std::vector<std::uint8_t> sig;  // algorithm, key id, the file's signature
  std::vector<std::uint8_t> global;
  // A view into the text given to parts_of, which must therefore live as long as the Parts.
  std::string_view trusted;
  const unsigned char* file_signature() const { return sig.data() + 10; }
};

// Checks the form and the key id only. The two signatures are still unverified when this succeeds;
// verify_digest and verify_global do that.
Result<Parts> parts_of(std::string_view signature_text, const PublicKey& key) {
  if (!sodium_ready()) return Error("the signature library could not be initialised");
  const auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Error("the signature is not a minisign signature");
  }
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  auto sig = decode(lines[1], 74);
  auto global = decode(lines[3], crypto_sign_BYTES);
  if (!sig || !global) return Error("the signature is not a minisign signature");
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return Error("legacy signatures of the whole file are not accepted");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return Error("the signature uses an unknown algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return Error("the file was signed with another key");
  }
  return Parts{std::move(*sig), std::move(*global), lines[2].substr(kTrusted.size())};
}

// The trusted comment is signed together with the file's signature.
Status verify_global(const Parts& parts, const PublicKey& key) {
  // The signed message is the 64 raw signature bytes followed directly by the comment: a comment
  // of 20 bytes gives a message of 84.
  std::vector<unsigned char> signed_part(parts.file_signature(), parts.file_signature() + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), parts.trusted.begin(), parts.trusted.end());
  if (crypto_sign_verify_detached(parts.global.data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
    return Error("the signature's trusted comment has been altered");
  }
  return {};
}

// Checks a signature file's text against the BLAKE2b-512 digest of the
// signed content, which `digest_of` computes once the signature is known to
// be well formed and made with `key`.
template <class DigestOf>
Status verify_digest(std::string_view signature_text, const PublicKey& key, DigestOf&& digest_of) {
  auto parts = parts_of(signature_text, key);
  if (!parts) return parts.error();
  Result<Digest> hash = digest_of();
  if (!hash) return hash.error();
  if (crypto_sign_verify_detached(parts->file_signature(), hash->data(), hash->size(), key.key.data()) != 0) {
    return Error("the signature does not match the file");
  }
  // Success needs both signatures; a matching file with a changed trusted comment still fails
  // here.
  return verify_global(*parts, key);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view given) {
  const std::string text = file_text(given);
  std::string_view line;
  for (std::string_view l : lines_of(text)) {
    l = trim(l);
    if (l.empty() || l.starts_with(kUntrusted)) continue;
    // The first line that is neither blank nor the untrusted comment is taken as the key. Without
    // one, `line` stays empty and decode refuses it, since 0 bytes are not 42 (2 of algorithm, 8
    // of key id, 32 of key).
    line = l;
    break;
  }
  auto raw = decode(line, 42);
  if (!raw) return Error("the public key is not a minisign public key");
  // Keys carry "Ed", while the signatures accepted by parts_of carry "ED"; in a signature "Ed"
  // marks the legacy kind.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status verify_file(const std::filesystem::path& file, std::string_view signature_text, const PublicKey& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Passing -1 on keeps the order of errors: a malformed signature or another key is reported
  // before the unreadable file.
  if (fd < 0) return verify_open_file(-1, signature_text, key);
  Status verified = verify_open_file(fd, signature_text, key);
  ::close(fd);
  return verified;
}

struct ContentDigest::State {
  crypto_generichash_state hash;
};

ContentDigest::ContentDigest() : state_(std::make_unique<State>()) {
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
ContentDigest::~ContentDigest() = default;

void ContentDigest::add(const void* data, std::size_t size) {
  crypto_generichash_update(&state_->hash, static_cast<const unsigned char*>(data), static_cast<unsigned long long>(size));
}

Status ContentDigest::verify(std::string_view signature_text, const PublicKey& key) {
  return verify_digest(file_text(signature_text), key, [&]() -> Result<Digest> {
    Digest hash{};
    // Finishing ends the running hash. This is reached only once parts_of has accepted the
    // signature text.
    crypto_generichash_final(&state_->hash, hash.data(), hash.size());
    return hash;
  });
}

Status verify_open_file(int fd, std::string_view signature_text, const PublicKey& key) {
  return verify_digest(file_text(signature_text), key, [&]() -> Result<Digest> {
    if (fd < 0) return Error("the signed file cannot be read");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(std::size_t{1} << 16);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      // `at` moves only after a successful read, so an interrupted one is repeated at the same
      // offset. Short reads are fine: a file of 100,000 bytes may come as 65,536, then 34,464,
      // then 0 to end the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error("the signed file cannot be read");
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
      at += n;
    }
    Digest hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
  });
}

Status verify(std::string_view content, std::string_view signature_text, const PublicKey& key) {
  return verify_digest(file_text(signature_text), key, [&]() -> Result<Digest> {
    Digest hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(content.data()),
                       content.size(), nullptr, 0);
    return hash;
  });
}

Result<std::string> trusted_comment(std::string_view signature_text, const PublicKey& key) {
  // Kept in a local because parts->trusted points into it; the caller gets a copy.
  const std::string text = file_text(signature_text);
  auto parts = parts_of(text, key);
  if (!parts) return parts.error();
  if (auto ok = verify_global(*parts, key); !ok) return ok.error();
  return std::string(parts->trusted);
}

}  // namespace zilvane::node::signature
