#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The embedded front-end: every file of its build output, brotli-compressed, in one read-only blob
// that the program carries. qv-embed-assets writes the table at build time; nothing here changes
// at run time.

namespace qv::webview {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::size_t offset;     // of the compressed stream in the blob
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// The content-security-policy hash sources of one HTML page's inline scripts and styles.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

struct AssetTable {
  std::span<const std::uint8_t> blob;
  std::span<const EmbeddedAsset> assets;            // ordered by path, byte order
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of each script file
  std::span<const PageHashes> pages;

  // The asset at `path`, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;
  // The page's inline hash lists; empty lists for a page that has none.
  PageHashes page(std::string_view path) const;
  std::span<const std::uint8_t> compressed(const EmbeddedAsset& asset) const {
    return blob.subspan(asset.offset, asset.compressed_size);
  }
  // The asset's bytes, decompressed now; nothing when the stream does not give exactly `size`
  // bytes (a broken build).
  std::optional<std::string> read(const EmbeddedAsset& asset) const;
};

}  // namespace qv::webview
