/*
 * Checks that a tray menu built by the app arrives unchanged at a panel, and that clicks travel
 * back. The fixture starts a panel session, and show() fills the model, builds the real tray from
 * it and attaches a TrayHost over the session's bus. From there a test changes the model, calls
 * refresh() on the tray and waits until the host sees the new layout. Clicks go the other way,
 * from the host to the model's callback, which records the ids in clicks_. Tray and host share one
 * thread, so the main loop must be turned while waiting.
 */
#include "qv/desktop_session/tray_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "qv/desktop_session/panel_session.hpp"
#include "qv/webview/gtk/tray.hpp"

namespace qv::desktop_session {
namespace {

using namespace std::chrono_literals;
using webview::MenuItem;
using webview::separator;

MenuItem entry(MenuItem::Kind kind, std::string id, std::string label, bool enabled = true,
               bool checked = false, std::string accelerator = {}) {
  MenuItem item;
  item.kind = kind;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  item.checked = checked;
  item.accelerator = std::move(accelerator);
  return item;
}

// Builds on entry() and then adds the children, so nested calls describe a whole tree in one
// expression.
MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children,
                 bool enabled = true) {
  auto item = entry(MenuItem::Kind::submenu, std::move(id), std::move(label), enabled);
  item.children = std::move(children);
  return item;
}

// The app's real tray on this process's main loop and the host reading it over the bus of a
// panel session.
class TrayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PanelSession::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    panel_ = std::move(*started);
    // Unlike gtk_init, this call reports a failure instead of ending the process, so a missing
    // display shows up as a failed assertion.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    // Released from the reader back to the source: first the host, then the tray it reads, and
    // last the session whose bus connects them.
    host_.reset();
    tray_.reset();
    panel_.reset();
  }

  // Shows `items` in a new tray and attaches the host to it.
  void show(std::vector<MenuItem> items) {
    model_.replace(std::move(items));
    tray_ = std::make_unique<webview::gtk::Tray>("qv-tray-host-test", ICON, "Quorvel VPN", model_);
    // The tray answers from the default main context of this very thread. The host therefore gets
    // a callback that runs one iteration without blocking; if nothing turned the loop, the host
    // would wait for replies that the tray has no chance to send.
    auto attached =
        TrayHost::attach({.bus_address = panel_->session().bus_address(),
                          .while_waiting = [] { g_main_context_iteration(nullptr, FALSE); }});
    ASSERT_TRUE(attached.has_value()) << attached.error();
    host_ = std::move(*attached);
  }

  std::unique_ptr<PanelSession> panel_;
  std::vector<std::string> clicks_;
  // Declared after clicks_, so the vector outlives the callback that appends to it.
  webview::MenuModel model_{[this](std::string_view id) { clicks_.emplace_back(id); }};
  std::unique_ptr<webview::gtk::Tray> tray_;
  std::unique_ptr<TrayHost> host_;
};

// Each layout as the panel reads it after a rebuild: labels, enabled, check state, shortcuts,
// submenus at any depth, underscores kept as text.
TEST_F(TrayHostTest, ReadsEachRebuiltLayoutAsATree) {
  struct Case {
    const char* name;
    std::vector<MenuItem> items;
    std::string shown;  // TrayEntry::describe() without the identifiers
  };
  // In the expected text each level is indented by two spaces. A check item shows its state even
  // when it is 0, while an action shows none, and shortcuts appear under key names, so "Ctrl+,"
  // reads [Control+comma].
  const std::vector<Case> cases = {
      {"flat, with shortcuts and a disabled item",
       {entry(MenuItem::Kind::action, "status", "…", false), separator(),
        entry(MenuItem::Kind::check, "kill-switch", "Kill Switch", false),
        entry(MenuItem::Kind::action, "settings", "Settings…", true, false, "Ctrl+,"),
        entry(MenuItem::Kind::action, "quit", "Quit Quorvel VPN", true, false, "Ctrl+Q")},
       "… disabled\n"
       "---\n"
       "Kill Switch disabled checkmark=0\n"
       "Settings… [Control+comma]\n"
       "Quit Quorvel VPN [Control+q]\n"},
      {"nested submenus with checked items",
       {entry(MenuItem::Kind::action, "status", "Connected: Paris", false),
        submenu("location", "Location",
                {entry(MenuItem::Kind::check, "location:paris", "Paris", true, true), separator(),
                 submenu("all-locations", "All locations",
                         {entry(MenuItem::Kind::action, "h", "Europe", false),
                          entry(MenuItem::Kind::check, "all:paris", "Paris, France", true, true),
                          entry(MenuItem::Kind::check, "all:london", "London, United Kingdom")})})},
       "Connected: Paris disabled\n"
       "Location\n"
       "  Paris checkmark=1\n"
       "  ---\n"
       "  All locations\n"
       "    Europe disabled\n"
       "    Paris, France checkmark=1\n"
       "    London, United Kingdom checkmark=0\n"},
      {"a disabled submenu and underscores in labels",
       {submenu("location", "Location", {entry(MenuItem::Kind::check, "x", "los_angeles")}, false),
        entry(MenuItem::Kind::action, "under", "a__b_c")},
       "Location disabled\n"
       "  los_angeles checkmark=0\n"
       "a__b_c\n"},
  };
  // Identifiers vary with each build; the comparison leaves them out.
  auto shown = [](const TrayEntry& menu) {
    std::string text = menu.describe();
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      // Cuts from the " #" up to the next space, or to the end of the line if none follows. "Paris
      // #12 checkmark=1" has the mark at 5 and the next space at 9, so four characters go and
      // "Paris checkmark=1" remains.
      const auto mark = line.find(" #");
      const auto after = line.find_first_of(" \n", mark + 2);
      line.erase(mark, after == std::string::npos ? std::string::npos : after - mark);
      out += line + "\n";
      start = end + 1;
    }
    return out;
  };

  show(cases.front().items);
  for (const auto& c : cases) {
    model_.replace(c.items);
    tray_->refresh();
    // The host may still hold the previous layout right after refresh(), so the comparison is
    // repeated until it matches or 20 seconds have passed.
    auto seen = host_->wait_for([&](const TrayEntry& menu) { return shown(menu) == c.shown; }, 20s);
    EXPECT_TRUE(seen.has_value()) << c.name << ": the panel shows\n" << shown(host_->menu());
  }
  // Three cases ask for at least two updates, because show() had already put up the first layout
  // before the host attached.
  EXPECT_GE(host_->updates(), cases.size() - 1) << "each rebuild signals the panel";
}

// A click on a nested entry reaches the model with the app's own id; the item's title and icon
// are what the app gave; a rebuild after the click is seen.
TEST_F(TrayHostTest, ClicksByLabelPathOrIdAndReadsTheItemsTitleAndIcon) {
  show({entry(MenuItem::Kind::action, "toggle", "Connect"),
        submenu("location", "Location",
                {submenu("all-locations", "All locations",
                         {entry(MenuItem::Kind::check, "all:paris", "Paris, France")})})});
  EXPECT_EQ(host_->info().title, "Quorvel VPN");
  EXPECT_EQ(host_->info().icon_name, ICON);
  EXPECT_EQ(host_->info().status, "Active");

  // The path names the labels from the top level down; the model is expected to receive the id
  // "all:paris" instead.
  const auto nested = host_->click({"Location", "All locations", "Paris, France"});
  ASSERT_TRUE(nested.has_value()) << nested.error();
  // Kept in a variable because find() returns a pointer that is used further down; the menu it was
  // found in has to live that long.
  const auto menu = host_->menu();
  const auto* toggle = menu.find("Connect");
  ASSERT_NE(toggle, nullptr);
  // This is the identifier from the menu the host read, not the app's own "toggle", which is what
  // must come out in clicks_.
  const auto clicked = host_->click(toggle->id);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  // The predicate ignores the menu and watches clicks_. Waiting through the host keeps the main
  // loop turning until both clicks have been delivered.
  ASSERT_TRUE(host_->wait_for([&](const TrayEntry&) { return clicks_.size() == 2; }, 20s));
  EXPECT_THAT(clicks_, ::testing::ElementsAre("all:paris", "toggle"));

  // The first label exists and the second does not; the error has to name the whole path, joined
  // with " > ".
  auto missing = host_->click({"Location", "Nowhere"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("no entry \"Location > Nowhere\""));

  // The id stays the same and only the label changes, so the new label is what proves that the
  // rebuild was seen.
  model_.replace({entry(MenuItem::Kind::action, "toggle", "Disconnect")});
  tray_->refresh();
  EXPECT_TRUE(host_->wait_for_label("Disconnect", 20s).has_value()) << host_->menu().describe();
}

}  // namespace
}  // namespace qv::desktop_session
