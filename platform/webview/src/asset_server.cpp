/*
 * Answers web view requests from a table of embedded assets. serve cuts the query and fragment off
 * the path, decodes percent escapes, looks the name up and decompresses the bytes; an unknown name
 * gives 404 and an asset that cannot be unpacked gives 500. HTML pages also get a
 * Content-Security-Policy header built from the policy and the script hashes.
 */
#include "qv/webview/asset_server.hpp"

#include <array>

namespace qv::webview {
namespace {

// "%2F" and the like back to bytes; a malformed escape stays as it is and finds nothing.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must be present, so "%2" at the end or "%zz" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Passes the two digits, so output is not decoded a second time: "%252F" gives "%2F", not
      // "/".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

HttpAnswer not_found() {
  return {.status = 404, .content_type = "text/plain", .body = "not found", .headers = {}};
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(AssetTable table, ContentSecurityPolicy policy)
    : table_(table), policy_(std::move(policy)) {}

HttpAnswer AssetServer::serve(std::string_view path) const {
  // Cut before decoding, so an escaped "%3F" stays part of the name instead of starting a query.
  path = path.substr(0, path.find_first_of("?#"));
  const std::string decoded = path == "/" || path.empty() ? "/index.html" : percent_decode(path);
  const auto* asset = table_.find(decoded);
  if (asset == nullptr) return not_found();
  auto bytes = table_.read(*asset);
  if (!bytes) {
    return {.status = 500, .content_type = "text/plain", .body = "broken asset", .headers = {}};
  }
  HttpAnswer response{.status = 200,
                      .content_type = std::string(mime_type_for(decoded)),
                      .body = std::move(*bytes),
                      .headers = {}};
  // Tests the decoded name, so a request for "/" gets the header and hashes of /index.html.
  if (decoded.ends_with(".html")) {
    response.headers.emplace_back(
        "Content-Security-Policy",
        csp_header(policy_, table_.script_hashes, table_.page(decoded).scripts));
  }
  return response;
}

}  // namespace qv::webview
