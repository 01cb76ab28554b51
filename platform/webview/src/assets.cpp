/*
 * Finds embedded assets and page script hashes by path and unpacks Brotli data. The assets must be
 * sorted by path, since find does a binary search; pages may be in any order.
 */
#include "qv/webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qv::webview {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::ranges::lower_bound(assets, path, {}, &EmbeddedAsset::path);
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

PageHashes AssetTable::page(std::string_view path) const {
  auto it = std::ranges::find(pages, path, &PageHashes::path);
  return it != pages.end() ? *it : PageHashes{.path = path, .scripts = {}, .styles = {}};
}

std::optional<std::string> AssetTable::read(const EmbeddedAsset& asset) const {
  const auto stream = compressed(asset);
  // One byte of room beyond the expected size shows a stream that is too long.
  std::string bytes(asset.size + 1, '\0');
  std::size_t size = bytes.size();
  auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(bytes.data()));
  // For a size of 14 the buffer holds 15: a 15-byte result decodes but fails the size test, a
  // longer one fails in the decoder.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace qv::webview
