// Detached minisign signatures (Ed25519), checked with libsodium: the way a
// downloaded file proves it comes from the holder of a key that was set at
// build time.
//
// A public key is the base64 line of a minisign public key file ("RW..."),
// the whole file, or (as a build setting carries it) the base64 text of the
// whole file. A signature is the text of a ".minisig" file: an
// untrusted comment, the signature of the file's BLAKE2b-512 hash, a trusted
// comment and the global signature over the signature and the trusted
// comment; both must verify. Legacy signatures of the whole file are refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::node::signature {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The error says what is wrong with the text.
Result<PublicKey> parse_public_key(std::string_view text);

// Whether `signature_text` is a valid signature of the file at `file` by
// `key`. The file is read piece by piece, never whole. The error says why
// not ("signature does not match the file", "signed with another key", ...).
// `signature_text` may also be the base64 text of the ".minisig" file.
Status verify_file(const std::filesystem::path& file, std::string_view signature_text, const PublicKey& key);
// The same for the file open as `fd`, read from its start whatever its
// offset; the descriptor stays open and its offset is left as it was.
Status verify_open_file(int fd, std::string_view signature_text, const PublicKey& key);

// The digest a signature is made of, taken of content read a piece at a
// time by whoever reads it: what is checked is then exactly what was read.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;
  void add(const void* data, std::size_t size);
  // Whether `signature_text` is a signature by `key` of everything added;
  // the digest is complete after this, and takes nothing more.
  Status verify(std::string_view signature_text, const PublicKey& key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for a file already in memory. `signature_text` may also be the
// base64 text of the ".minisig" file, the form an update manifest carries.
Status verify(std::string_view content, std::string_view signature_text, const PublicKey& key);

// The trusted comment of a signature by `key` (in either form verify()
// takes), once the global signature shows the key's holder wrote it for
// that file signature; the file itself is not needed for this. What the
// comment says can so be checked before the file is fetched.
Result<std::string> trusted_comment(std::string_view signature_text, const PublicKey& key);

}  // namespace zilvane::node::signature
