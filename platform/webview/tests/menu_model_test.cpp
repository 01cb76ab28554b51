/*
 * Checks that a click reaches the handler only when its id names an enabled item that can act,
 * including one inside a submenu, and that `replace` swaps the whole list and raises the revision
 * by one each time.
 */
#include "qv/webview/menu_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::webview {
namespace {

MenuItem action(std::string id, bool enabled = true) {
  MenuItem item;
  item.id = id;
  item.label = "Item " + id;
  item.enabled = enabled;
  return item;
}

TEST(MenuModel, ClicksReachTheHandlerByIdOnlyForEnabledItems) {
  std::vector<std::string> clicks;
  MenuModel model([&](std::string_view id) { clicks.emplace_back(id); });
  MenuItem sub = action("locations");
  sub.kind = MenuItem::Kind::submenu;
  sub.children = {action("loc:de"), action("loc:fr", false)};
  MenuItem check = action("kill-switch");
  check.kind = MenuItem::Kind::check;
  check.checked = true;
  model.replace({action("connect"), separator(), sub, check});

  // The false rows are a disabled child, the submenu itself, an empty id and an unknown one.
  const std::pair<const char*, bool> cases[] = {
      {"connect", true},    {"loc:de", true}, {"kill-switch", true}, {"loc:fr", false},
      {"locations", false}, {"", false},      {"missing", false},
  };
  for (const auto& [id, handled] : cases) EXPECT_EQ(model.click(id), handled) << id;
  // Compares the full list, so a handler run for a refused id would show as an extra entry.
  EXPECT_THAT(clicks, ::testing::ElementsAre("connect", "loc:de", "kill-switch"));
  // The click left `checked` as it was; the model does not toggle it.
  EXPECT_TRUE(model.find("kill-switch")->checked);
}

TEST(MenuModel, ReplacementIsWholeAndCounted) {
  MenuModel model(nullptr);
  EXPECT_EQ(model.revision(), 0u);
  model.replace({action("a"), action("b")});
  model.replace({action("c")});
  EXPECT_EQ(model.revision(), 2u);
  EXPECT_EQ(model.items(), std::vector<MenuItem>{action("c")});
  EXPECT_FALSE(model.find("a").has_value());
  EXPECT_FALSE(model.click("a"));
}

}  // namespace
}  // namespace qv::webview
