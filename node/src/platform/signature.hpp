// Detached signatures in the minisign format (Ed25519), checked against a
// public key fixed when the application is built. Used for the
// application's own update packages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace zilvane::node {

struct SignaturePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign public key: the whole key file ("untrusted comment: ..." and
// the key line), the key line alone, or (as the build setting carries it)
// the base64 text of the whole key file.
Result<SignaturePublicKey> parse_public_key(std::string_view text);

// Checks `message` against a minisign signature file (its text, or the
// base64 text of it): the key id must match, the signature over the
// message (or over its BLAKE2b-512 digest, the prehashed form) must verify,
// and so must the signature over the trusted comment.
Status verify_signature(const SignaturePublicKey& key, std::string_view signature, std::string_view message);

}  // namespace zilvane::node
