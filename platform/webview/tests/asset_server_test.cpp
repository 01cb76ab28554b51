/*
 * Checks AssetServer against a table built in memory. add compresses each file with Brotli and
 * appends it to one blob, recording where it starts and both its sizes; server wraps the fixture's
 * lists in a table with a two-directive policy. The main test then runs a list of paths through
 * serve and compares status, type, body and policy header.
 */
#include "qv/webview/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace qv::webview {
namespace {

// A small table made in memory the way qv-embed-assets makes it.
class AssetServerTest : public ::testing::Test {
 protected:
  void add(std::string path, const std::string& content) {
    // Room for the largest output the encoder may need; the call then sets size to the bytes
    // written, and only those are kept.
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    paths_.push_back(std::move(path));
    // blob_.size() is the offset, so this must come before the insert: the first file starts at 0
    // and the second where the first one's compressed bytes end.
    assets_.push_back({paths_.back(), blob_.size(), size, content.size()});
    blob_.insert(blob_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
  }

  AssetServer server() {
    AssetTable table{.blob = blob_, .assets = assets_, .script_hashes = scripts_, .pages = pages_};
    return AssetServer(table, {{"default-src", "'self'"}, {"script-src", "'self'"}});
  }

  void SetUp() override {
    // Added in path order because find does a binary search.
    add("/assets/a.js", "console.log(1)");
    add("/assets/video.mp4", std::string(70000, '\x01'));
    add("/index.html", "<html><script>x()</script></html>");
    add("/splash.html", "<html></html>");
  }

  // A deque keeps its strings in place as it grows at the end, so views of earlier paths stay
  // valid.
  std::deque<std::string> paths_;
  std::vector<std::uint8_t> blob_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> scripts_ = {"'sha256-A='"};
  // Must stand before pages_, whose initializer uses it.
  std::vector<std::string_view> index_inline_ = {"'sha256-I='"};
  std::vector<PageHashes> pages_ = {{"/index.html", index_inline_, {}}};
};

TEST_F(AssetServerTest, ServesDecompressedBytesWithTypeAndPolicy) {
  const auto s = server();
  // Only /index.html has an entry in pages_, so /splash.html gets the shared hash alone.
  const std::string csp_index = "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-I='";
  const struct {
    const char* path;
    int status;
    const char* type;
    std::string body;
    // Empty means that the header must be absent.
    std::optional<std::string> csp;
  } cases[] = {
      {"/", 200, "text/html", "<html><script>x()</script></html>", csp_index},
      {"/index.html?splash=1&lang=fr", 200, "text/html", "<html><script>x()</script></html>",
       csp_index},
      {"/splash.html#top", 200, "text/html", "<html></html>",
       "default-src 'self'; script-src 'self' 'sha256-A='"},
      {"/assets/a.js", 200, "text/javascript", "console.log(1)", std::nullopt},
      {"/assets%2Fa.js", 200, "text/javascript", "console.log(1)", std::nullopt},
      {"/assets/video.mp4", 200, "video/mp4", std::string(70000, '\x01'), std::nullopt},
      {"/missing.js", 404, "text/plain", "not found", std::nullopt},
      {"/assets/", 404, "text/plain", "not found", std::nullopt},
      {"/assets/a.js%", 404, "text/plain", "not found", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = s.serve(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    std::optional<std::string> csp;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Security-Policy") csp = value;
    }
    EXPECT_EQ(csp, c.csp) << c.path;
  }
}

TEST(MimeType, ByExtension) {
  EXPECT_EQ(mime_type_for("/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace qv::webview
