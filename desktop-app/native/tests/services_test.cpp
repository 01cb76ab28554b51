// The keychain over a real Secret Service, notifications at a real notification server and
// the autostart entry, through the flat functions the app calls.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/desktop_native/bundle.hpp"
#include "../src/login_item.hpp"
#include "../src/notifications.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/notification_server/notification_server.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;
using keychain::testing::PrivateSession;
using keychain::testing::TestFolder;

constexpr const char* kService = "com.quorvel.session";
constexpr const char* kAccount = "token";
constexpr const char* kGroup = "Q4K2P8ZT3N.com.quorvel.direct.vpn";

struct Read {
  int status;
  // None when the call left the pointer null, which stays distinct from a pointer to an empty
  // string.
  std::optional<std::string> value;
};

// Starts from a null pointer, so a read that sets nothing shows up as no value. The text is copied
// into the result before the library's buffer is given back through qv_desk_free.
Read read_item(const char* group) {
  char* value = nullptr;
  const int status = qv_desk_keychain_read(kService, kAccount, group, &value);
  std::optional<std::string> text;
  if (value != nullptr) text = value;
  qv_desk_free(value);
  return {status, text};
}

// The wrapper's read: its text, or "failed" with the status.
std::optional<std::string> wrapped_read(std::string_view group) {
  auto read = keychain_read(kService, kAccount, group);
  // Turned into text so that a failure can't be taken for nullopt, which the tests expect for an
  // absent item.
  if (!read) return "failed " + std::to_string(read.error().status);
  return *read;
}

class DeskKeychainTest : public ::testing::Test {
 protected:
  // A machine without a working dbus-daemon skips these tests, but a keyring that doesn't start on
  // a running bus fails them.
  void SetUp() override {
    session_.emplace(folder_.path());
    if (!session_->running()) GTEST_SKIP() << "dbus-daemon could not start";
    ASSERT_TRUE(session_->start_keyring()) << "gnome-keyring-daemon did not own the name";
  }

  TestFolder folder_;
  // Optional because it is built in SetUp from the folder's path. It is declared after folder_, so
  // it is destroyed first, while the folder still exists.
  std::optional<PrivateSession> session_;
};

TEST_F(DeskKeychainTest, StatusesFollowTheItemsLifeInTheSecretService) {
  // Absent: read gives 1 and no text, delete gives 0.
  EXPECT_EQ(read_item(kGroup).status, QV_DESK_KEYCHAIN_ABSENT);
  EXPECT_EQ(read_item(kGroup).value, std::nullopt);
  EXPECT_EQ(wrapped_read(kGroup), std::nullopt);
  // Deleting what isn't there counts as success, so callers need no read beforehand.
  EXPECT_EQ(qv_desk_keychain_delete(kService, kAccount, kGroup), QV_DESK_KEYCHAIN_OK);

  // Written, then replaced: one item with the last value.
  ASSERT_EQ(qv_desk_keychain_write(kService, kAccount, kGroup, "first"), QV_DESK_KEYCHAIN_OK);
  ASSERT_EQ(qv_desk_keychain_write(kService, kAccount, kGroup, "second"), QV_DESK_KEYCHAIN_OK);
  // The count tells replacing from adding: a second item under the same key would give 2 even if
  // the read returned "second".
  EXPECT_EQ(keychain::testing::secret_service_item_count(), 1);
  EXPECT_EQ(read_item(kGroup).status, QV_DESK_KEYCHAIN_OK);
  EXPECT_EQ(read_item(kGroup).value, "second");

  // Another group (none) is another item.
  EXPECT_EQ(read_item(nullptr).status, QV_DESK_KEYCHAIN_ABSENT);
  // Same service and account as the grouped item, so only the group keeps the two apart; the reads
  // below check that neither overwrote the other.
  ASSERT_EQ(keychain_write(kService, kAccount, "", "ungrouped"), QV_DESK_KEYCHAIN_OK);
  EXPECT_EQ(wrapped_read(""), "ungrouped");
  EXPECT_EQ(read_item(kGroup).value, "second");

  // Deleted: absent again, and deleting once more still succeeds.
  EXPECT_EQ(keychain_delete(kService, kAccount, kGroup), QV_DESK_KEYCHAIN_OK);
  EXPECT_EQ(read_item(kGroup).status, QV_DESK_KEYCHAIN_ABSENT);
  EXPECT_EQ(keychain_delete(kService, kAccount, kGroup), QV_DESK_KEYCHAIN_OK);
  // Both deletes named the group, so the item without one has to survive them.
  EXPECT_EQ(wrapped_read(""), "ungrouped");
}

TEST_F(DeskKeychainTest, AnEmptyOrNonUtf8ValueReadsAsAnEmptyText) {
  // The byte 0xff never occurs in UTF-8, so the second value can't be returned as text. For both
  // values the flat read reports OK with a null pointer, which leaves the status as the only
  // difference from an absent item, while the wrapper gives an empty string.
  for (const char* value : {"", "\xff\xfe token"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(value)));
    ASSERT_EQ(qv_desk_keychain_write(kService, kAccount, kGroup, value), QV_DESK_KEYCHAIN_OK);
    const auto read = read_item(kGroup);
    EXPECT_EQ(read.status, QV_DESK_KEYCHAIN_OK);
    EXPECT_EQ(read.value, std::nullopt);
    EXPECT_EQ(wrapped_read(kGroup), "");
  }
}

// Notifications: a server of the test's own on a private session bus; the test binary runs
// from a bundle (see CMakeLists.txt).
std::vector<std::pair<std::string, std::string>> clicks;

// The callback is a plain function pointer with no context argument, so the clicks go to a
// variable at namespace scope. Both strings are copied here, so nothing depends on how long the
// caller's pointers last.
void record_click(const char* identifier, const char* action) {
  clicks.emplace_back(identifier, action);
}

class DeskNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.emplace(folder_.path());
    if (!session_->running()) GTEST_SKIP() << "dbus-daemon could not start";
    // Has to come after the private session is up, because the bus address is read from the
    // environment at this point.
    auto server =
        notification_server::NotificationServer::start(::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The list outlives each test, so clicks left from an earlier one would otherwise count
    // towards wait_for_clicks.
    clicks.clear();
    qv_desk_notify_init(&record_click);
  }

  // Runs the default main context, where clicks arrive, until `count` clicks came.
  static bool wait_for_clicks(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clicks.size() < count && std::chrono::steady_clock::now() < give_up) {
      // FALSE keeps the iteration from blocking when nothing is pending, so the 20 second limit is
      // still checked; the 1 ms sleep below keeps the loop from spinning.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return clicks.size() >= count;
  }

  // The index counts from 0, so shown(1) waits for two notifications. After a time-out it records
  // a failure and returns an empty record instead of reading past the end, and the caller's own
  // checks then fail too.
  notification_server::RecordedNotification shown(std::size_t index) {
    EXPECT_TRUE(server_->wait_for_notifications(index + 1, std::chrono::seconds(20)));
    auto all = server_->notifications();
    return index < all.size() ? all[index] : notification_server::RecordedNotification{};
  }

  TestFolder folder_;
  std::optional<PrivateSession> session_;
  std::unique_ptr<notification_server::NotificationServer> server_;
};

TEST_F(DeskNotificationTest, ASilentNotificationSuppressesTheSoundAndAClickCallsBackOnce) {
  ASSERT_TRUE(main_bundle()) << "the test binary runs outside its bundle";
  notify("update-ready", "Update ready", "Restart to install", /*silent=*/true);
  const auto silent = shown(0);
  EXPECT_EQ(silent.app_name, "Quorvel VPN");
  EXPECT_EQ(silent.summary, "Update ready");
  EXPECT_EQ(silent.body, "Restart to install");
  EXPECT_EQ(silent.hints.count("suppress-sound"), 1u);
  // Hint values are compared in printed form: the boolean reads as true, and the string in the
  // next check carries single quotes.
  EXPECT_EQ(silent.hints.at("suppress-sound"), "true");
  EXPECT_EQ(silent.hints.at("desktop-entry"), "'" + main_bundle()->identifier + "'");
  // Actions are a flat list of alternating keys and labels, so one action takes two entries. The
  // assertion also guards the index below.
  ASSERT_GE(silent.actions.size(), 2u);
  EXPECT_EQ(silent.actions[0], "default");

  notify("connected", "Connected", "Your traffic is protected", /*silent=*/false);
  const auto loud = shown(1);
  EXPECT_EQ(loud.hints.count("suppress-sound"), 0u);

  // Clicked twice, another action, then the second one clicked: the signals come in order,
  // so once the last click arrived every earlier one was handled.
  server_->invoke_action(silent.id, "default");
  server_->invoke_action(silent.id, "default");
  server_->invoke_action(silent.id, "other");
  server_->invoke_action(loud.id, "default");
  ASSERT_TRUE(wait_for_clicks(2));
  // Four signals leave two entries: the first "default" on the silent notification counts, its
  // repeat and the "other" action are dropped, and the click on the loud one counts. The action's
  // name arrives as "click", not as the server's "default".
  const decltype(clicks) expected = {{"update-ready", "click"}, {"connected", "click"}};
  EXPECT_EQ(clicks, expected);
}

TEST_F(DeskNotificationTest, TheSameIdentifierReplacesAndOutsideABundleNothingIsShown) {
  // Without a bundle nothing may reach the server. Had this one been sent, it would be
  // notification 0, and the check for "Connecting" below would see "Not shown".
  notify_from(std::nullopt, "elsewhere", "Not shown", "", true);
  notify("state", "Connecting", "", false);
  const auto first = shown(0);
  EXPECT_EQ(first.summary, "Connecting");

  notify("state", "Connected", "", false);
  const auto second = shown(1);
  EXPECT_EQ(second.summary, "Connected");
  // The server still records both calls, so the replacement shows only in the second one naming
  // the first one's id.
  EXPECT_EQ(second.replaces_id, first.id);

  // A click on the replaced notification reports it, once.
  server_->invoke_action(second.id, "default");
  ASSERT_TRUE(wait_for_clicks(1));
  const decltype(clicks) expected = {{"state", "click"}};
  EXPECT_EQ(clicks, expected);
}

// Login item: the autostart entry in a configuration folder of the test's own.
class DeskLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two levels are not created here, so enabling the login item has to make the whole path
    // itself.
    config_ = folder_.path() / "config" / "nested";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Carries the same identifier as the bundle that the quoting test builds by hand, whose entry is
  // read back from this path.
  fs::path entry() const { return config_ / "autostart" / "com.bransk.quorvel.direct.desktop"; }

  void write_entry(const std::string& text) {
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }

  TestFolder folder_;
  fs::path config_;
};

// The Exec line as a session would run it: the key file's string, split as a shell would.
std::vector<std::string> exec_arguments(const fs::path& entry) {
  // Undoes two layers of quoting in the order a session would: g_key_file_get_string resolves the
  // key file's escapes, then g_shell_parse_argv splits the result and removes the shell quotes.
  // Neither expands variables or "%" codes, so those stay visible to the tests. A file that can't
  // be loaded, a missing Exec or bad quoting gives an empty list.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> arguments;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** each = argv; *each != nullptr; ++each) arguments.emplace_back(*each);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return arguments;
}

TEST_F(DeskLoginItemTest, EnablingWritesTheEntryThatStartsTheBundleAtLogin) {
  ASSERT_TRUE(main_bundle());
  EXPECT_EQ(login_item_status(), LoginItemStatus::NotRegistered);

  ASSERT_EQ(set_login_item(true), (Result<void, std::string>()));
  EXPECT_EQ(login_item_status(), LoginItemStatus::Enabled);
  const std::vector<std::string> expected = {main_bundle()->executable.string(),
                                             "--launched-at-login"};
  EXPECT_EQ(exec_arguments(entry()), expected);
  struct stat folder {};
  ASSERT_EQ(::stat(entry().parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and keeps the permissions; 0700 lets only the owner in.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 1);

  ASSERT_EQ(set_login_item(false), (Result<void, std::string>()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(login_item_status(), LoginItemStatus::NotRegistered);
  // Turning it off with no entry present succeeds as well, so the call can be repeated.
  EXPECT_EQ(set_login_item(false), (Result<void, std::string>()));
  open_login_items();  // nothing to open here
}

TEST_F(DeskLoginItemTest, AnEntryTurnedOffInItsMainGroupIsNotEnabled) {
  // Either key can turn an entry off, with or without spaces around the equals sign. In the last
  // case Hidden=true stands under a "Desktop Action" group, so it must not affect the entry
  // itself.
  const struct {
    std::string text;
    LoginItemStatus status;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", LoginItemStatus::Enabled},
      {"[Desktop Entry]\nHidden=true\n", LoginItemStatus::NotRegistered},
      {"[Desktop Entry]\nHidden = true\n", LoginItemStatus::NotRegistered},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::NotRegistered},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", LoginItemStatus::Enabled},
      {"[Desktop Entry]\nExec=x\n[Desktop Action y]\nHidden=true\n", LoginItemStatus::Enabled},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.text);
    write_entry(each.text);
    EXPECT_EQ(login_item_status(), each.status);
  }
  // Enabling rewrites a turned-off entry whole.
  ASSERT_TRUE(set_login_item(true));
  EXPECT_EQ(login_item_status(), LoginItemStatus::Enabled);
}

TEST_F(DeskLoginItemTest, PathsAreQuotedForTheSessionAndOddOnesRefused) {
  // Puts the characters that are special to the shell or the key file into one path: spaces,
  // double quotes, a dollar sign, backticks, a percent sign and a backslash.
  const fs::path odd = R"(/opt/My "VPN" $HOME `x` 100% \dir/Q.app/Contents/MacOS/desktop-app)";
  ASSERT_TRUE(set_login_item_for(Bundle{odd, "com.bransk.quorvel.direct", {}}, true));
  const auto arguments = exec_arguments(entry());
  // Exactly two, the path and one argument: a space left unquoted in the path would give more.
  ASSERT_EQ(arguments.size(), 2u);
  // The session expands "%%" to "%" when it starts the entry.
  std::string expected = odd.string();
  // The path has a single percent sign, so replacing the first one is enough: "100%" becomes
  // "100%%".
  expected.replace(expected.find('%'), 1, "%%");
  EXPECT_EQ(arguments[0], expected);

  // A line break would end the Exec line early, and 0xff can't be part of the UTF-8 text that a
  // desktop entry holds, so both paths are refused rather than written.
  for (const char* refused :
       {"/opt/a\nb/Q.app/Contents/MacOS/x", "/opt/\xff/Q.app/Contents/MacOS/x"}) {
    EXPECT_FALSE(set_login_item_for(Bundle{refused, "id", {}}, true));
  }
  // No bundle has a status of its own, apart from "not registered", and enabling then fails.
  EXPECT_EQ(login_item_status_for(std::nullopt), QV_DESK_LOGIN_ITEM_NOT_FOUND);
  EXPECT_FALSE(set_login_item_for(std::nullopt, true));
}

}  // namespace
}  // namespace qv::desktop_native
