/*
 * Builds tray menus from hand-made states and compares the rows, labels, ids and flags with fixed
 * expectations, then checks the texts behind them and the stored favorite and recent lists. The
 * menu tests share one path: tray_in and facts make the input, build_menu turns it into items, and
 * render or find reads them back. The list tests cover decoding, encoding, saving to a real
 * temporary folder and the merging of lists. No state passes between tests, so they can run in any
 * order.
 */
#include "qv/desktop_menu/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/desktop_menu/tray_texts.hpp"

namespace qv::desktop_menu {
namespace {

using webview::MenuItem;
namespace ts = ipc::tunnel_state;

// One line per item: label, then flags: "-" disabled, "x" checked, "[id]" when it has one.
std::string render(const std::vector<MenuItem>& items, int depth = 0) {
  std::string out;
  // Walks depth first, so a submenu's rows follow their parent, two spaces deeper per level. The
  // flags are appended in a fixed order, and the expected texts depend on it: a disabled, checked
  // row with an id ends in " - x [id]".
  for (const auto& item : items) {
    out += std::string(depth * 2, ' ');
    if (item.kind == MenuItem::Kind::separator) {
      out += "---\n";
      continue;
    }
    out += item.label;
    if (!item.enabled) out += " -";
    if (item.checked) out += " x";
    if (!item.id.empty()) out += " [" + item.id + "]";
    out += "\n";
    out += render(item.children, depth + 1);
  }
  return out;
}

// Searches the given items and their direct children, no deeper. "all:osaka" lies three levels
// down, so it is looked up by passing a submenu's children instead of the whole menu. The result
// refers into `items`, which must outlive it.
const MenuItem& find(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return item;
    for (const auto& child : item.children) {
      if (child.id == id) return child;
    }
  }
  // ADD_FAILURE does not end the test and callers go on to read the result, so a miss needs an
  // item that outlives the call.
  static const MenuItem none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

TrayState tray_in(std::string language, std::optional<ipc::TunnelState> state = std::nullopt) {
  TrayState tray;
  tray.language = std::move(language);
  tray.state = std::move(state);
  return tray;
}

MenuFacts facts(bool signed_in, bool updater_started = false) {
  return {signed_in, updater_started};
}

ipc::TunnelState connected(std::string location) {
  ts::Connected state;
  state.info.location = std::move(location);
  return state;
}

TEST(MenuLayout, TopLevelFollowsTheStateAndTheLanguage) {
  struct Case {
    std::string language;
    std::optional<ipc::TunnelState> state;
    std::optional<bool> kill_switch;
    bool signed_in;
    std::string expected;
  };
  // The rows vary independent inputs. With no tunnel state, the status is "…" and the toggle is
  // disabled; with no kill switch value, that row is disabled, not unchecked. In the pt-BR row the
  // toggle is disabled by Disconnecting, not by being signed out: SignedOutDisablesEveryLocation
  // finds it enabled when signed out and Disconnected.
  const Case cases[] = {
      {"en", std::nullopt, std::nullopt, true,
       "… - [status]\nConnect - [toggle]\n---\nLocation [location]\nKill Switch - [kill-switch]\n"
       "---\nOpen Quorvel VPN [open]\nSettings… [settings]\n---\nQuit Quorvel VPN [quit]\n"},
      {"fr-CA", ts::Disconnected{}, true, true,
       "Déconnecté - [status]\nSe connecter [toggle]\n---\nEmplacement [location]\n"
       "Interrupteur d'urgence x [kill-switch]\n---\nOuvrir Quorvel VPN [open]\n"
       "Réglages… [settings]\n---\nQuitter Quorvel VPN [quit]\n"},
      {"pt-BR", ts::Disconnecting{}, false, false,
       "Disconnecting… - [status]\nConnect - [toggle]\n---\nLocation - [location]\n"
       "Kill Switch [kill-switch]\n---\nOpen Quorvel VPN [open]\nSettings… [settings]\n---\n"
       "Quit Quorvel VPN [quit]\n"},
      {"de", connected("osaka"), std::nullopt, true,
       "Verbunden: Osaka - [status]\nTrennen [toggle]\n---\nStandort [location]\n"
       "Not-Aus - [kill-switch]\n---\nÖffnen Quorvel VPN [open]\nEinstellungen… [settings]\n"
       "---\nBeenden Quorvel VPN [quit]\n"},
      {"fr", connected("paris"), std::nullopt, true, ""},
      {"ja", ts::Blocked{"x"}, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    auto tray = tray_in(c.language, c.state);
    tray.kill_switch = c.kill_switch;
    auto menu = build_menu(tray, facts(c.signed_in));
    // Only the top level is compared here; the location submenu would otherwise add its rows to
    // every expected text.
    for (auto& item : menu) item.children.clear();
    // A row with an empty expected text only has its menu built; the labels for those states are
    // checked after the loop.
    if (!c.expected.empty()) {
      EXPECT_EQ(render(menu), c.expected) << c.language;
    }
  }
  auto french = build_menu(tray_in("fr", connected("paris")), facts(true));
  EXPECT_EQ(find(french, "status").label, "Connecté : Paris");
  auto blocked = build_menu(tray_in("ja", ts::Blocked{"x"}), facts(true));
  EXPECT_EQ(find(blocked, "status").label, "キルスイッチがインターネットをブロック中");
  EXPECT_EQ(find(blocked, "toggle").label, "切断");
}

TEST(MenuLayout, ShortcutsAndTheUpdateItem) {
  // The second true, updater_started, brings in the "check-updates" row; the texts expected above,
  // built with false, have none.
  auto menu = build_menu(tray_in("en"), facts(true, true));
  EXPECT_EQ(find(menu, "settings").accelerator, "Ctrl+,");
  EXPECT_EQ(find(menu, "quit").accelerator, "Ctrl+Q");
  EXPECT_EQ(find(menu, "check-updates").label, "Check for Updates…");
  EXPECT_TRUE(find(menu, "check-updates").enabled);
}

TEST(MenuLayout, LocationSubmenuSections) {
  auto tray = tray_in("en");
  tray.favorites = {"paris", "london"};
  tray.recent = {"london", "amsterdam"};
  tray.last_location = "paris";
  auto menu = build_menu(tray, facts(true));
  auto location = find(menu, "location").children;
  // Each place is listed once, in its first section: paris is the last location, so it leaves the
  // favorites, and london, a favorite, leaves the recent ones. That gives three places, two
  // headers, three separators and the "all-locations" row: nine.
  ASSERT_EQ(location.size(), 9u);
  location.back().children.clear();
  EXPECT_EQ(render(location),
            "Paris [location:paris]\n---\nFavorites -\nLondon [location:london]\n---\nRecent -\n"
            "Amsterdam [location:amsterdam]\n---\nAll locations [all-locations]\n");

  // An unknown last location adds no current item and no separator before All locations.
  tray.last_location = "atlantis";
  tray.favorites.clear();
  tray.recent.clear();
  // The menu is a temporary here, so the children are copied out before it is destroyed at the end
  // of the statement.
  location = find(build_menu(tray, facts(true)), "location").children;
  ASSERT_EQ(location.size(), 1u);
  EXPECT_EQ(location[0].id, "all-locations");
}

TEST(MenuLayout, AllLocationsByContinentWithTheConnectedOneChecked) {
  auto tray = tray_in("de", connected("osaka"));
  auto menu = build_menu(tray, facts(true));
  const auto& all = find(find(menu, "location").children, "all-locations");
  // 20 locations, 4 headers, 3 separators.
  ASSERT_EQ(all.children.size(), 27u);
  EXPECT_EQ(all.children[0].label, "Europa");
  EXPECT_FALSE(all.children[0].enabled);
  EXPECT_EQ(all.children[1].label, "Paris, Frankreich");
  EXPECT_EQ(all.children[1].id, "all:paris");
  EXPECT_EQ(all.children.back().id, "all:dubai");
  int checked = 0;
  for (const auto& item : all.children) checked += item.checked ? 1 : 0;
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(find(all.children, "all:osaka").checked);
  // No last location is set, so this row comes from the connected state alone.
  EXPECT_TRUE(find(find(menu, "location").children, "location:osaka").checked);
  EXPECT_EQ(find(menu, "status").label, "Verbunden: Osaka");
}

TEST(MenuLayout, SignedOutDisablesEveryLocation) {
  auto tray = tray_in("en", ts::Disconnected{});
  tray.favorites = {"london"};
  auto menu = build_menu(tray, facts(false));
  const auto& location = find(menu, "location");
  EXPECT_FALSE(location.enabled);
  for (const auto& item : location.children) {
    // Headers and separators carry no id and are skipped; the favorite gives the loop a location
    // row to check.
    if (!item.id.empty()) {
      EXPECT_FALSE(item.enabled) << item.id;
    }
  }
  EXPECT_FALSE(find(location.children, "all-locations").enabled);
  EXPECT_TRUE(find(menu, "toggle").enabled);
}

TEST(MenuTexts, FallBackToEnglishThenTheDefault) {
  EXPECT_EQ(full_label("ja", "osaka"), "大阪, 日本");
  EXPECT_EQ(full_label("fr", "switzerland"), "Genève, Suisse");
  EXPECT_EQ(full_label("es", "london"), "London, United Kingdom");
  EXPECT_EQ(city_label("en", "atlantis"), "atlantis");
  EXPECT_EQ(menu_text("fr", MenuDocument::Connection, {"no", "such"}, "fallback"), "fallback");
  EXPECT_EQ(menu_text("xx", MenuDocument::Connection, {"favorites"}, ""), "Favorites");
  EXPECT_EQ(status_separator("fr-CA"), " : ");
  EXPECT_EQ(status_separator("de"), ": ");
  // Compares addresses: a language without its own labels gets the English object itself, not an
  // equal copy.
  EXPECT_EQ(&menu_labels("pt-BR"), &menu_labels("en"));
  EXPECT_TRUE(known_location("gravelinnes"));
  EXPECT_FALSE(known_location("Paris"));
}

TEST(MenuLocationsFile, DecodesStrictlyAndDropsUnknownIds) {
  struct Case {
    std::string text;
    MenuLocations expected;
  };
  // An unknown id is dropped alone, but a wrong shape empties both lists: a repeated key, a
  // missing key or one number among the strings leaves nothing of the valid part. The same id may
  // stand in both lists, as paris does.
  const Case cases[] = {
      {R"({"favorites":["paris","atlantis"],"recent":["london","paris"]})",
       {{"paris"}, {"london", "paris"}}},
      {R"({"favorites":["paris"],"favorites":["london"],"recent":[]})", {}},
      {R"({"favorites":"paris","recent":[]})", {}},
      {R"({"favorites":["paris",1],"recent":[]})", {}},
      {R"({"favorites":["paris"]})", {}},
      {R"(["paris"])", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_menu_locations(c.text), c.expected) << c.text;
  EXPECT_EQ(encode_menu_locations({{"paris"}, {"london", "dubai"}}),
            R"({"favorites":["paris"],"recent":["london","dubai"]})");
}

TEST(MenuLocationsFile, SavesByRenameAndReadsBack) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "menu-file" / "data";
  // Removing the parent too means the save has to create both folder levels, and the first read
  // meets a missing file, which counts as empty lists.
  std::filesystem::remove_all(folder.parent_path());
  const auto file = folder / kMenuLocationsFile;
  EXPECT_EQ(read_menu_locations(file), MenuLocations{});

  // The mask is fixed so the permission check does not depend on the caller's: under 077, a file
  // created with 0666 would end up 0600, not 0644. It applies to the whole process, so the old
  // value is kept for putting back.
  const auto old_mask = ::umask(022);
  ASSERT_TRUE(save_menu_locations(file, {{"paris"}, {"london"}}));
  ::umask(old_mask);
  EXPECT_EQ(read_menu_locations(file), (MenuLocations{{"paris"}, {"london"}}));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(save_menu_locations(file, {{}, {"dubai"}}));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, never rewritten in place";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"favorites":[],"recent":["dubai"]})");
  // One entry means that no temporary file stays behind after the two saves.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(MenuLocationsLists, RecentAndTheWindowsLists) {
  // A known entry moves to the front and the length stays five; a new one pushes out the oldest,
  // here "e".
  EXPECT_EQ(push_recent({"a", "b", "c", "d", "e"}, "c"),
            (std::vector<std::string>{"c", "a", "b", "d", "e"}));
  EXPECT_EQ(push_recent({"a", "b", "c", "d", "e"}, "f"),
            (std::vector<std::string>{"f", "a", "b", "c", "d"}));

  // The first list becomes the favorites, losing unknown ids but keeping repeats. The recent list
  // starts with dubai and london, then takes stored entries not yet in it: paris, dublin, milan.
  // That makes five, so spain and osaka are cut.
  const std::vector<std::string> stored = {"paris", "london", "dublin", "milan", "spain", "osaka"};
  auto merged =
      merge_menu_locations({"osaka", "atlantis", "osaka"}, {"dubai", "atlantis", "london"}, stored);
  EXPECT_EQ(merged.favorites, (std::vector<std::string>{"osaka", "osaka"}));
  EXPECT_EQ(merged.recent,
            (std::vector<std::string>{"dubai", "london", "paris", "dublin", "milan"}));
}

}  // namespace
}  // namespace qv::desktop_menu
