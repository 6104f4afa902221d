// Seam: reading the identity file is not part of this build yet, so no stored
// identity is found (nothing is offered for reclaim or adopted). Replaced by
// load_identity once it exists.
#pragma once

#include <filesystem>
#include <optional>

#include "identity.hpp"

namespace zilvane {

inline std::optional<NodeIdentity> find_stored_identity(const std::filesystem::path&) { return std::nullopt; }

}  // namespace zilvane
