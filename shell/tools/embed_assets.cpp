// Build step: compresses the web build's files with brotli and writes the
// main and isolation tables as C++ source, with a perfect-hash slot map and
// the policy hashes computed from the files themselves.
//
//   corvane_embed_assets OUT.cpp DIST_DIR
//
// The main table holds DIST/index.html and DIST/assets/*; the isolation
// table holds DIST/isolation/*.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/assets.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;
  std::string mime;
  std::string plain;
  std::string stored;
  std::vector<std::string> page_scripts;
  std::vector<std::string> page_styles;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << p << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mime_of(const fs::path& p) {
  auto e = p.extension().string();
  if (e == ".html") return "text/html";
  if (e == ".js" || e == ".mjs") return "text/javascript";
  if (e == ".css") return "text/css";
  if (e == ".wasm") return "application/wasm";
  if (e == ".json") return "application/json";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".png") return "image/png";
  if (e == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size == 0 ? 64 : size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// The policy's source form of a text's SHA-256: 'sha256-<base64>'.
std::string csp_hash(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The bodies of the page's inline elements <tag>...</tag> (no attributes).
std::vector<std::string> inline_bodies(const std::string& html, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (std::size_t pos = 0; (pos = html.find(open, pos)) != std::string::npos;) {
    std::size_t start = pos + open.size();
    std::size_t end = html.find(close, start);
    if (end == std::string::npos) break;
    out.push_back(html.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

std::string literal(const std::string& s) {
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

struct Table {
  std::string name;
  std::vector<File> files;
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

void emit_strings(std::ostream& o, const std::string& name, const std::vector<std::string>& v) {
  if (v.empty()) return;
  o << "constexpr std::string_view " << name << "[] = {";
  for (auto& s : v) o << literal(s) << ", ";
  o << "};\n";
}

std::string span_of(const std::string& name, const std::vector<std::string>& v) {
  return v.empty() ? "{}" : "std::span<const std::string_view>(" + name + ")";
}

void emit_table(std::ostream& o, const Table& t) {
  // Slots: as many as files, more only if no seed separates the paths.
  std::size_t n = std::max<std::size_t>(t.files.size(), 1);
  std::uint64_t seed = 0;
  std::vector<std::int16_t> slots;
  for (std::size_t size = n;; size *= 2) {
    bool found = false;
    for (seed = 0; seed < 1000000 && !found; ++seed) {
      slots.assign(size, -1);
      found = true;
      for (std::size_t i = 0; i < t.files.size(); ++i) {
        auto s = corvane::platform::asset_slot_hash(t.files[i].path, seed) % size;
        if (slots[s] != -1) {
          found = false;
          break;
        }
        slots[s] = static_cast<std::int16_t>(i);
      }
    }
    if (found) {
      --seed;
      break;
    }
  }
  const std::string p = t.name;
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    const File& f = t.files[i];
    o << "const std::uint8_t " << p << "_data" << i << "[] = {";
    for (std::size_t k = 0; k < f.stored.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(f.stored[k])) << ",";
    }
    o << "};\n";
    emit_strings(o, p + "_ps" + std::to_string(i), f.page_scripts);
    emit_strings(o, p + "_pst" + std::to_string(i), f.page_styles);
  }
  if (!t.files.empty()) {
    o << "const platform::EmbeddedFile " << p << "_files[] = {\n";
    for (std::size_t i = 0; i < t.files.size(); ++i) {
      const File& f = t.files[i];
      o << "  {" << literal(f.path) << ", " << literal(f.mime) << ", std::span<const std::uint8_t>(" << p << "_data"
        << i << "), " << f.plain.size() << "u, " << span_of(p + "_ps" + std::to_string(i), f.page_scripts) << ", "
        << span_of(p + "_pst" + std::to_string(i), f.page_styles) << "},\n";
    }
    o << "};\n";
  }
  o << "const std::int16_t " << p << "_slots[] = {";
  for (auto s : slots) o << s << ", ";
  o << "};\n";
  emit_strings(o, p + "_scripts", t.scripts);
  emit_strings(o, p + "_styles", t.styles);
  o << "const platform::AssetTable " << p << "_table{"
    << (t.files.empty() ? std::string("{}") : "std::span<const platform::EmbeddedFile>(" + p + "_files)")
    << ", std::span<const std::int16_t>(" << p << "_slots), " << seed << "ULL, " << span_of(p + "_scripts", t.scripts)
    << ", " << span_of(p + "_styles", t.styles) << "};\n\n";
}

File load(const fs::path& disk, std::string path) {
  File f;
  f.path = std::move(path);
  f.mime = mime_of(disk);
  f.plain = read(disk);
  f.stored = compress(f.plain);
  return f;
}

std::vector<fs::path> sorted_files(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_embed_assets OUT.cpp DIST_DIR\n";
    return 2;
  }
  fs::path out_path = argv[1], dist = argv[2];
  if (!fs::exists(dist / "index.html") || !fs::exists(dist / "isolation" / "index.html")) {
    std::cerr << "the web build is missing in " << dist << ": run scripts/build-web\n";
    return 1;
  }

  Table main_table{"main", {}, {}, {}};
  main_table.files.push_back(load(dist / "index.html", "/index.html"));
  for (auto& p : sorted_files(dist / "assets")) {
    main_table.files.push_back(load(p, "/assets/" + p.filename().string()));
    if (mime_of(p) == "text/javascript") main_table.scripts.push_back(csp_hash(main_table.files.back().plain));
  }

  Table iso{"isolation", {}, {}, {}};
  for (auto& p : sorted_files(dist / "isolation")) {
    File f = load(p, "/" + p.filename().string());
    if (f.path == "/index.html") {
      for (auto& s : inline_bodies(f.plain, "script")) f.page_scripts.push_back(csp_hash(s));
      for (auto& s : inline_bodies(f.plain, "style")) iso.styles.push_back(csp_hash(s));
    }
    if (f.path == "/index.js") iso.scripts.push_back(csp_hash(f.plain));
    iso.files.push_back(std::move(f));
  }

  std::ostringstream o;
  o << "// Generated by corvane_embed_assets from the web build. Do not edit.\n"
    << "#include \"shell/embedded.hpp\"\n\nnamespace corvane::shell {\nnamespace {\n\n";
  emit_table(o, main_table);
  emit_table(o, iso);
  o << "}  // namespace\n\n"
    << "const platform::AssetTable& main_asset_table() { return main_table; }\n"
    << "const platform::AssetTable& isolation_asset_table() { return isolation_table; }\n\n"
    << "}  // namespace corvane::shell\n";
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << o.str();
    if (!f) return 1;
  }
  fs::rename(tmp, out_path);
  return 0;
}
