/*
 * Finds a packed resource by name, passing over page assets, and decompresses it in one call into
 * a string of its recorded size.
 */
#include "embedded_assets.hpp"

#include <brotli/decode.h>

namespace zilvane::node::shell {

Result<std::string> unpack(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = file.size;
  const auto rc = BrotliDecoderDecompress(file.stored, file.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream may decode well yet come out shorter than recorded, so success alone is not enough.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return Error(std::string("embedded file ") + file.name + " is damaged");
  }
  return out;
}

Result<std::string> embedded_resource(std::string_view name) {
  for (const auto& f : embedded_files()) {
    if (!f.page_asset && name == f.name) return unpack(f);
  }
  return Error("embedded resource " + std::string(name) + " is missing");
}

}  // namespace zilvane::node::shell
