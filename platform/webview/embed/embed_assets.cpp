// qv-embed-assets: turns a front-end build folder into a C++ asset table and the blob it points
// into. Each file becomes one brotli stream (quality 11, 22-bit window); every script file gets its
// "'sha256-…'" hash source and every HTML page the hash sources of its inline scripts and styles.
// Paths are taken in byte order and nothing about the machine or the time enters the output, so
// the same folder always gives the same files.
//
//   qv-embed-assets <dist folder> <out.cpp> <out.bin> <namespace::function>

#include <brotli/encode.h>
#include <fmt/core.h>
#include <fmt/os.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "inline_blocks.hpp"
#include "qv/base/encoding.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string content;
  std::string compressed;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> compress(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view content) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" + qv::base::base64_encode(digest) + "'";
}

bool is_script(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}
bool is_html(std::string_view path) {
  return path.ends_with(".html");
}

// A C++ string literal for a path or a hash source: both are plain printable ASCII here, but
// anything else is escaped so a file name never breaks the generated source.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string list(std::string_view name, const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = fmt::format("constexpr std::string_view {}[] = {{\n", name);
  for (const auto& item : items) out += fmt::format("    {},\n", literal(item));
  return out + "};\n";
}

std::string span_of(std::string_view name, bool empty) {
  return empty ? "{}" : fmt::format("std::span<const std::string_view>{{{}}}", name);
}

int fail(std::string_view message) {
  fmt::print(stderr, "qv-embed-assets: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: qv-embed-assets <dist> <out.cpp> <out.bin> <ns::function>");
  const fs::path dist = argv[1];
  const std::string function = argv[4];
  const auto split = function.rfind("::");
  if (split == std::string::npos) return fail("the function must be qualified by a namespace");

  std::vector<Entry> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dist, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    auto content = read_file(it->path());
    if (!content) return fail(fmt::format("cannot read {}", it->path().string()));
    entries.push_back({.path = "/" + it->path().lexically_relative(dist).generic_string(),
                       .content = std::move(*content),
                       .compressed = {}});
  }
  if (error) return fail(fmt::format("cannot list {}: {}", dist.string(), error.message()));
  std::ranges::sort(entries, {}, &Entry::path);

  std::string blob;
  std::string table;
  std::vector<std::string> script_hashes;
  std::string page_lists;
  std::string pages;
  int page_count = 0;
  for (auto& entry : entries) {
    auto compressed = compress(entry.content);
    if (!compressed) return fail(fmt::format("cannot compress {}", entry.path));
    table += fmt::format("    {{{}, {}, {}, {}}},\n", literal(entry.path), blob.size(),
                         compressed->size(), entry.content.size());
    blob += *compressed;
    if (is_script(entry.path)) script_hashes.push_back(hash_source(entry.content));
    if (!is_html(entry.path)) continue;
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
    for (auto block : qv::webview::inline_blocks(entry.content, "script")) {
      scripts.push_back(hash_source(block));
    }
    for (auto block : qv::webview::inline_blocks(entry.content, "style")) {
      styles.push_back(hash_source(block));
    }
    const auto index = std::to_string(page_count++);
    page_lists += list("kPageScripts" + index, scripts) + list("kPageStyles" + index, styles);
    pages += fmt::format("    {{{}, {}, {}}},\n", literal(entry.path),
                         span_of("kPageScripts" + index, scripts.empty()),
                         span_of("kPageStyles" + index, styles.empty()));
  }
  if (entries.empty()) return fail(fmt::format("{} holds no files", dist.string()));

  const fs::path blob_path = fs::absolute(argv[3]);
  if (blob_path.string().find_first_of("\"\\\n") != std::string::npos) {
    return fail("the blob's path must not hold quotes, backslashes or line breaks");
  }
  std::ofstream(blob_path, std::ios::binary).write(blob.data(), std::ssize(blob));
  std::string symbol = "qv_assets_" + function;
  std::ranges::replace(symbol, ':', '_');

  auto out = fmt::output_file(argv[2]);
  // The blob's hash keeps a compiler cache from reusing an object whose blob has changed.
  out.print("// Generated by qv-embed-assets; do not edit. Blob {}\n", hash_source(blob));
  out.print("#include <cstdint>\n#include <span>\n#include <string_view>\n\n");
  out.print("#include \"qv/webview/assets.hpp\"\n\n");
  const auto incbin = fmt::format(
      ".section .rodata\n.balign 16\n.globl {0}\n.hidden {0}\n{0}:\n.incbin \"{1}\"\n.previous\n",
      symbol, blob_path.string());
  out.print("asm({});\n", literal(incbin));
  out.print("extern \"C\" const std::uint8_t {}[];\n\n", symbol);
  out.print("namespace {{\n\nconstexpr qv::webview::EmbeddedAsset kAssets[] = {{\n{}}};\n", table);
  out.print("{}{}", list("kScriptHashes", script_hashes), page_lists);
  if (!pages.empty()) {
    out.print("constexpr qv::webview::PageHashes kPages[] = {{\n{}}};\n", pages);
  }
  out.print("\n}}  // namespace\n\nnamespace {} {{\n\n", function.substr(0, split));
  out.print("qv::webview::AssetTable {}() {{\n", function.substr(split + 2));
  out.print("  return {{.blob = {{{}, {}}},\n", symbol, blob.size());
  out.print("          .assets = kAssets,\n");
  out.print("          .script_hashes = {},\n", span_of("kScriptHashes", script_hashes.empty()));
  out.print("          .pages = {}}};\n}}\n\n", pages.empty() ? "{}" : "kPages");
  out.print("}}  // namespace {}\n", function.substr(0, split));
  return 0;
}
