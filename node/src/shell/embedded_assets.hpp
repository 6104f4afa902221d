// The files packed into the executable when it is built (see
// node/tools/embed_assets.cpp): the built front end, served to the page,
// and the application's own resources (configuration, grants, icons),
// read by name.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::node::shell {

struct EmbeddedFile {
  const char* name;  // "/index.html" for a page asset, "app.json" for a resource
  const char* mime;
  bool page_asset;
  const unsigned char* data;  // brotli-compressed
  std::size_t stored;
  std::size_t size;
  const char* const* inline_hashes;  // of an HTML page's inline scripts, nullptr-terminated
};

// Defined by the generated source linked into each program.
std::span<const EmbeddedFile> embedded_files();
const char* const* embedded_script_hashes();

// The file's bytes.
Result<std::string> unpack(const EmbeddedFile& file);

// A resource by name, unpacked.
Result<std::string> embedded_resource(std::string_view name);

}  // namespace zilvane::node::shell
