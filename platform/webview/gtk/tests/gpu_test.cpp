/*
 * Checks has_render_node against a scratch folder that is rebuilt for each case, so no entry of
 * one case is still there in the next.
 */
#include "qv/webview/gtk/gpu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace qv::webview::gtk {
namespace {

namespace fs = std::filesystem;

TEST(RenderNodeTest, OnlyARenderNodeCountsAsAGpu) {
  const fs::path folder = fs::temp_directory_path() / ("qv-dri-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"no folder", {}, false},
      {"a display card only", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // With no entries the folder stays absent rather than empty, as the first case needs. The
    // entries are plain files, so only their names can tell.
    if (!c.entries.empty()) fs::create_directories(folder);
    for (const char* entry : c.entries) std::ofstream(folder / entry).put('\n');
    EXPECT_EQ(has_render_node(folder), c.gpu);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::webview::gtk
