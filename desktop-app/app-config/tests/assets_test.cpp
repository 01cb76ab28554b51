/*
 * Checks the embedded assets against the front-end's build folder, which is read from disk at test
 * time. Each test takes the table from build_context(); the first compares it file by file, the
 * others look at the page's inline code and at reads with wrong sizes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "qv/app_config/context.hpp"
#include "qv/base/encoding.hpp"

namespace qv::app_config {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the quoted form a policy's script-src takes: the SHA-256 of the exact bytes, in base64.
std::string hash_source(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return "'sha256-" + base::base64_encode(digest) + "'";
}

TEST(EmbeddedAssets, EveryFileRoundTripsByteIdentical) {
  const auto table = build_context().assets;
  const fs::path dist = QV_UI_DIST;
  std::set<std::string> expected_hashes;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto path = "/" + entry.path().lexically_relative(dist).generic_string();
    const auto* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    const auto bytes = contents(entry.path());
    EXPECT_EQ(table.read(*asset), bytes) << path;
    if (path.ends_with(".js")) expected_hashes.insert(hash_source(bytes));
  }
  // The loop shows that each file on disk is embedded; equal counts show that nothing else is.
  EXPECT_EQ(table.assets.size(), files);
  EXPECT_TRUE(std::ranges::is_sorted(table.assets, {}, &webview::EmbeddedAsset::path));
  EXPECT_EQ(std::set<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
            expected_hashes);
  EXPECT_EQ(table.find("/missing.html"), nullptr);
  // Paths are looked up with their leading slash, so the bare name finds nothing.
  EXPECT_EQ(table.find("index.html"), nullptr);
}

TEST(EmbeddedAssets, ThePageHasNoInlineCode) {
  const auto table = build_context().assets;
  const auto page = table.page("/index.html");
  EXPECT_TRUE(page.scripts.empty());
  EXPECT_TRUE(page.styles.empty());
}

TEST(EmbeddedAssets, ABrokenStreamReadsAsNothing) {
  auto table = build_context().assets;
  auto asset = *table.find("/index.html");
  // One fault at a time: the stated size one too large, then one too small, then right again with
  // the compressed data one byte short. Each must give nullopt and not partial bytes.
  asset.size += 1;
  EXPECT_EQ(table.read(asset), std::nullopt);
  asset.size -= 2;
  EXPECT_EQ(table.read(asset), std::nullopt);
  asset.size += 1;
  asset.compressed_size -= 1;
  EXPECT_EQ(table.read(asset), std::nullopt);
}

}  // namespace
}  // namespace qv::app_config
