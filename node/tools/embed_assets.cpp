// Build tool: packs the built front end and the application's own files
// (configuration, grants, icons) into the executable.
//
//   zilvane-embed-assets OUT.cpp OUT.blob DIST_DIR [name=FILE ...]
//
// Every file below DIST_DIR becomes a page asset named by its path from
// DIST_DIR ("/index.html", "/assets/index-abc.js"); every name=FILE pair
// becomes a resource the shell reads by name. All bytes are stored
// brotli-compressed in OUT.blob, which OUT.cpp includes with .incbin, so a
// large front end costs the compiler nothing. OUT.cpp also carries the
// SHA-256 of each script file and of each inline script of each HTML page,
// which the shell adds to the page's script policy.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string mime;
  bool page_asset;
  std::size_t offset;
  std::size_t stored;
  std::size_t size;
  std::vector<std::string> inline_hashes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& raw) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

// "'sha256-<base64>'", the form a script-src source takes.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The bodies of the <script> elements that carry no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
        tag.find("\nsrc=") == std::string::npos) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close;
  }
  return out;
}

std::string mime_of(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".webp", "image/webp"}, {".jpg", "image/jpeg"},
      {".wasm", "application/wasm"}, {".pub", "text/plain; charset=utf-8"}};
  const std::string ext = lower(p.extension().string());
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: zilvane-embed-assets OUT.cpp OUT.blob DIST_DIR [name=FILE ...]\n";
    return 2;
  }
  const fs::path out_cpp = argv[1];
  const fs::path out_blob = fs::absolute(argv[2]);
  const fs::path dist = argv[3];
  if (!fs::is_regular_file(dist / "index.html")) {
    std::cerr << "zilvane-embed-assets: " << dist.string() << " holds no index.html (build the front end)\n";
    return 1;
  }

  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::string blob;
  auto add = [&](std::string name, const fs::path& file, bool page_asset) {
    const std::string raw = read_file(file);
    const std::string packed = compress(raw);
    Entry e{std::move(name), mime_of(file), page_asset, blob.size(), packed.size(), raw.size(), {}};
    if (page_asset && e.mime.starts_with("text/html")) {
      for (const auto& s : inline_scripts(raw)) e.inline_hashes.push_back(hash_source(s));
    }
    if (page_asset && e.mime.starts_with("text/javascript")) script_hashes.push_back(hash_source(raw));
    blob += packed;
    entries.push_back(std::move(e));
  };

  std::vector<fs::path> files;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    if (f.is_regular_file()) files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) add("/" + fs::relative(f, dist).generic_string(), f, true);
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad resource argument: " + arg);
    add(arg.substr(0, eq), arg.substr(eq + 1), false);
  }

  {
    std::ofstream b(out_blob, std::ios::binary | std::ios::trunc);
    b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!b) throw std::runtime_error("cannot write " + out_blob.string());
  }

  std::ostringstream cpp;
  cpp << "// Generated by zilvane-embed-assets. Do not edit.\n"
      << "#include \"embedded_assets.hpp\"\n\n"
      << "asm(\".section .rodata\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \"zilvane_embedded_blob:\\n\"\n"
      << "    \".incbin \\\"" << out_blob.string() << "\\\"\\n\"\n"
      << "    \".byte 0\\n\"\n"
      << "    \".previous\\n\");\n"
      << "extern \"C\" const unsigned char zilvane_embedded_blob[];\n\n"
      << "namespace zilvane::node::shell {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    cpp << "static const char* const kInline" << i << "[] = {";
    for (const auto& h : entries[i].inline_hashes) cpp << c_string(h) << ", ";
    cpp << "nullptr};\n";
  }
  cpp << "\nstatic const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    cpp << "    {" << c_string(e.name) << ", " << c_string(e.mime) << ", " << (e.page_asset ? "true" : "false")
        << ", zilvane_embedded_blob + " << e.offset << ", " << e.stored << ", " << e.size << ", kInline" << i
        << "},\n";
  }
  cpp << "};\n\nstatic const char* const kScriptHashes[] = {";
  for (const auto& h : script_hashes) cpp << c_string(h) << ", ";
  cpp << "nullptr};\n\n"
      << "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n"
      << "const char* const* embedded_script_hashes() { return kScriptHashes; }\n\n"
      << "}  // namespace zilvane::node::shell\n";
  std::ofstream c(out_cpp, std::ios::trunc);
  c << cpp.str();
  if (!c) throw std::runtime_error("cannot write " + out_cpp.string());
  return 0;
} catch (const std::exception& e) {
  std::cerr << "zilvane-embed-assets: " << e.what() << '\n';
  return 1;
}
