/*
 * Checks inline_blocks against small pages, comparing the texts it returns and their order for
 * script and style elements.
 */
#include "inline_blocks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::webview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(InlineBlocks, FindsInlineScriptsAndSkipsFiles) {
  const struct {
    const char* html;
    std::vector<std::string_view> scripts;
  } cases[] = {
      {"<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>", {}},
      {"<script>one()</script><SCRIPT type=module>two()</Script>", {"one()", "two()"}},
      {"<script data-x='a>b'>three()</script>", {"three()"}},
      {"<script\nsrc=/a.js></script><script></script>", {""}},
      {"<scripts>no</scripts><script>open", {}},
      {"<noscript>x</noscript>", {}},
  };
  for (const auto& c : cases) {
    // The page is printed on failure, because the rows have no names to tell them apart.
    EXPECT_EQ(inline_blocks(c.html, "script"), c.scripts) << c.html;
  }
}

TEST(InlineBlocks, FindsStyles) {
  EXPECT_THAT(inline_blocks("<style>a{}</style><link rel=stylesheet href=/x.css>", "style"),
              ElementsAre("a{}"));
  // Only elements count: a style attribute on another element gives nothing.
  EXPECT_THAT(inline_blocks("<p style=\"color:red\">x</p>", "style"), IsEmpty());
}

}  // namespace
}  // namespace qv::webview
