// The combined invoke handler and its two dispatchers, driven as the shell drives them: an
// admitted invocation in, a handled flag and one answer out.

#include "qv/desktop/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link_test_support.hpp"
#include "qv/account/account.hpp"
#include "qv/apple_vpn/native_bridge.hpp"
#include "qv/desktop/shell.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop {
namespace {

using desktop_link::testing::TempFolder;
using webview::Outcome;

// A native layer that keeps the first provider message unanswered until the test releases it
// and answers every later one at once with a disconnected state. Thread-safe.
class HoldingNative final : public apple_vpn::NativeVpn {
 public:
  void init(apple_vpn::StatusCallback) override {}
  void apply_profile(std::optional<std::string>, bool, apple_vpn::Completion done) override {
    done.complete(0, "described");
  }
  void start(std::string, std::optional<std::string>, apple_vpn::Completion done) override {
    done.complete(0);
  }
  void stop(apple_vpn::Completion done) override { done.complete(0); }
  void send(std::string message, apple_vpn::Completion done) override {
    auto parsed = json::from_text<ipc::ClientMessage>(message);
    ASSERT_TRUE(parsed.has_value());
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_.emplace(parsed->id, std::move(done));
      return;
    }
    done.complete(0, answer(parsed->id, ipc::tunnel_state::Disconnected{}));
  }
  void last_error(apple_vpn::Completion done) override { done.complete(0); }
  void forget_token(apple_vpn::Completion done) override { done.complete(0); }
  std::optional<std::string> token() override { return "token"; }

  bool holding() {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }
  // Answers the held message with a connecting state.
  void release() {
    std::lock_guard lock(mutex_);
    held_->second.complete(0, answer(held_->first, ipc::tunnel_state::Connecting{"held"}));
  }

 private:
  static std::string answer(std::uint64_t id, ipc::TunnelState state) {
    return desktop_link::testing::response_line(id, ipc::response::State{std::move(state)});
  }

  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, apple_vpn::Completion>> held_;
};

class DispatchTest : public ::testing::Test {
 protected:
  struct Called {
    bool handled = false;
    std::shared_future<Outcome> answer;

    std::string text() const {
      const auto& outcome = answer.get();
      return outcome ? "ok " + outcome->dump() : "error " + outcome.error().dump();
    }
  };

  Called call(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    webview::Invocation invocation{
        std::string(name), *parsed, "main",
        webview::Reply([promise](Outcome outcome) { promise->set_value(std::move(outcome)); })};
    Called called{handler(invocation), promise->get_future().share()};
    return called;
  }

  // Manages a link over `native` with the tunnel running.
  void manage_link(std::shared_ptr<apple_vpn::NativeVpn> native) {
    auto link = std::make_shared<desktop_link::Link>(
        std::make_shared<apple_vpn::NativeBridge>(std::move(native)), std::nullopt,
        std::make_shared<desktop_link::RecordingSink>(), shell.clock());
    link->on_native_status(apple_vpn::native_status::Tunnel{desktop_link::VpnStatus::Connected});
    shell.vpn_app().link = std::move(link);
  }

  TempFolder folder;
  Shell shell{{.vpn_socket = folder.path() / "absent.sock",
               .data_folder = std::nullopt,
               .open_url = {},
               .launched_at_login = [] { return false; }}};
  webview::gtk::InvokeHandler handler = make_invoke_handler(shell);
};

// The command names of one group of the front-end's command list.
std::set<std::string> listed_commands(std::string_view group) {
  std::ifstream file(QV_COMMANDS_TXT);
  std::set<std::string> names;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with('[')) {
      inside = line == "[" + std::string(group) + "]";
    } else if (inside && !line.empty() && !line.starts_with('#')) {
      names.insert(line);
    }
  }
  return names;
}

TEST(DispatchTables, FirstListIsItsTableAndBothServeExactlyThePagesDesktopCommands) {
  const std::vector<std::string_view> first = {"account_profile",
                                               "account_check",
                                               "account_sign_out_reason",
                                               "sign_in",
                                               "sign_out",
                                               "auth_email_start",
                                               "auth_email_resend",
                                               "auth_email_verify",
                                               "auth_sign_up",
                                               "auth_password",
                                               "auth_google",
                                               "auth_google_cancel",
                                               "auth_google_complete",
                                               "auth_apple",
                                               "auth_qr_start",
                                               "auth_qr_cancel",
                                               "auth_remove_device",
                                               "account_refresh",
                                               "open_website_page",
                                               "speed_test_start",
                                               "speed_test_stop",
                                               "set_language",
                                               "window_ready",
                                               "set_window_theme",
                                               "initial_language",
                                               "picked_language",
                                               "autostart_enabled",
                                               "set_autostart",
                                               "messages_state",
                                               "messages_bell",
                                               "messages_open_bell",
                                               "messages_mark_shown",
                                               "messages_dismiss",
                                               "messages_act",
                                               "menu_locations",
                                               "menu_take_page",
                                               "safari_state",
                                               "safari_enable",
                                               "safari_disable",
                                               "safari_open_safari",
                                               "safari_open_approval",
                                               "updater_info",
                                               "updater_check"};
  EXPECT_EQ(first_dispatcher_names(), first);

  std::set<std::string> served;
  for (const auto& entry : first_dispatcher_table()) served.insert(std::string(entry.name));
  for (const auto& entry : second_dispatcher_table()) {
    EXPECT_FALSE(in_first_list(entry.name)) << entry.name;
    EXPECT_TRUE(served.insert(std::string(entry.name)).second) << entry.name << " twice";
  }
  EXPECT_EQ(served, listed_commands("desktop"));
  EXPECT_EQ(second_dispatcher_table().size(), 24u);
  // Every VPN command of the VPN control's table is served.
  for (const auto& command : apple::commands::vpn_commands()) {
    auto entry = std::ranges::find(second_dispatcher_table(), command.name, &CommandEntry::name);
    ASSERT_NE(entry, second_dispatcher_table().end()) << command.name;
    EXPECT_TRUE(entry->has_body) << command.name;
  }
}

TEST(DispatchTables, WhereEachCommandRuns) {
  const struct {
    std::string_view name;
    Runs runs;
  } cases[] = {
      {"account_profile", Runs::Main},  {"account_check", Runs::Task},
      {"speed_test_start", Runs::Main}, {"safari_state", Runs::Task},
      {"auth_qr_cancel", Runs::Main},   {"service_status", Runs::Main},
      {"vpn_state", Runs::Task},        {"mac_extension_retry", Runs::Main},
      {"split_pick_app", Runs::Task},   {"legacy_preferences", Runs::Main},
  };
  for (const auto& c : cases) {
    const auto& table =
        in_first_list(c.name) ? first_dispatcher_table() : second_dispatcher_table();
    auto entry = std::ranges::find(table, c.name, &CommandEntry::name);
    ASSERT_NE(entry, table.end()) << c.name;
    EXPECT_EQ(entry->runs, c.runs) << c.name;
  }
}

TEST_F(DispatchTest, RoutesAndRefusalsBeforeAnyStateIsManaged) {
  const std::string link_missing =
      "error \"state not managed for field `link` on command `{}`. "
      "You must call `.manage()` before using this command\"";
  const std::string account_missing =
      "error \"state not managed for field `account` on command `{}`. You must call "
      "`.manage()` before using this command\"";
  const auto fill = [](const std::string& text, std::string_view name) {
    auto out = text;
    out.replace(out.find("{}"), 2, name);
    return out;
  };
  const struct {
    std::string_view name;
    std::string_view args;
    bool handled;
    std::string answer;  // for unhandled calls the shell answers; the reply is dropped
  } cases[] = {
      // The second dispatcher serves the VPN commands; its states are looked up at the call.
      {"vpn_state", "{}", true, fill(link_missing, "vpn_state")},
      {"set_kill_switch", R"({"enabled":true,"icons":true})", true,
       fill(link_missing, "set_kill_switch")},
      {"split_installed_apps", R"({"icons":true})", false, ""},
      {"set_kill_switch", "{}", true,
       R"(error "invalid args `enabled` for command `set_kill_switch`: command set_kill_switch missing required key enabled")"},
      {"set_kill_switch", R"({"enabled":"yes"})", true,
       R"(error "invalid args `enabled` for command `set_kill_switch`: invalid type: string \"yes\", expected a boolean")"},
      // Listed names stay with the first dispatcher, which leaves bodies of later builds unserved.
      {"account_profile", "{}", false, ""},
      {"sign_in", R"({"createAccount":true})", false, ""},
      // Near-misses of listed names and names of other platforms: nobody's.
      {"Vpn_state", "{}", false, ""},
      {"vpn_state ", "{}", false, ""},
      {"analyzer_status", "{}", false, ""},
      // The extension's retry and its settings button reach the link too.
      {"mac_extension_retry", "{}", true, fill(link_missing, "mac_extension_retry")},
      {"mac_extension_settings", "{}", true, fill(link_missing, "mac_extension_settings")},
      // The account's sign-in bodies: arguments first, then the account state.
      {"auth_email_start", R"({"language":"en"})", true,
       R"(error "invalid args `email` for command `auth_email_start`: command auth_email_start missing required key email")"},
      {"auth_email_start", R"({"email":7,"language":"en"})", true,
       R"(error "invalid args `email` for command `auth_email_start`: invalid type: integer `7`, expected a string")"},
      {"auth_email_start", R"({"email":"a@b.c","language":"en","extra":1})", true,
       fill(account_missing, "auth_email_start")},
      {"auth_sign_up", R"({"ticket":"t","fullName":"A","termsAccepted":true})", true,
       fill(account_missing, "auth_sign_up")},
      {"auth_sign_up", R"({"ticket":"t","fullName":"A","password":null,"termsAccepted":true})",
       true, fill(account_missing, "auth_sign_up")},
      {"auth_sign_up", R"({"ticket":"t","fullName":"A","password":5,"termsAccepted":true})", true,
       R"(error "invalid args `password` for command `auth_sign_up`: invalid type: integer `5`, expected a string")"},
      {"auth_password", R"({"email":"a@b.c"})", true,
       R"(error "invalid args `password` for command `auth_password`: command auth_password missing required key password")"},
  };
  for (const auto& c : cases) {
    auto called = call(c.name, c.args);
    EXPECT_EQ(called.handled, c.handled) << c.name << " " << c.args;
    if (c.handled) {
      EXPECT_EQ(called.text(), c.answer) << c.name << " " << c.args;
    }
  }
}

TEST_F(DispatchTest, SignInCommandsRunTheAccountsBodiesAndAnswerItsErrorForm) {
  keychain::UserKeychain keychain(
      shell.clock(), {.files = {folder.path() / "items", folder.path() / "key" / "keychain.key"}});
  // Nothing listens on port 1: every request fails at once.
  auto website = api::WebsiteClient::build("https://127.0.0.1:1", "QuorvelVPN/test");
  ASSERT_TRUE(website.has_value());
  shell.manage_account(std::make_shared<account::Account>(account::AccountServices{
      .website = std::move(*website),
      .blocking = shell.runtime().blocking(),
      .keychain = keychain,
      .wall_clock = shell.wall_clock(),
      .clock = shell.clock(),
      .device = shell.device_facts(),
  }));
  auto called = call("auth_email_start", R"({"email":"a@b.c","language":"en"})");
  ASSERT_TRUE(called.handled);
  ASSERT_EQ(called.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(called.text().starts_with("error \"request failed: ")) << called.text();
  shell.manage_account(nullptr);
}

TEST_F(DispatchTest, MainCommandsAnswerBeforeTheHandlerReturns) {
  manage_link(std::make_shared<HoldingNative>());
  auto called = call("mac_connect_pressed");
  ASSERT_TRUE(called.handled);
  ASSERT_EQ(called.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(called.text(), "ok null");
  EXPECT_TRUE(shell.link()->lock_state()->connect_pressed);
}

TEST_F(DispatchTest, TasksAnswerInTheOrderTheyEnd) {
  auto native = std::make_shared<HoldingNative>();
  manage_link(native);
  auto first = call("vpn_state");
  ASSERT_TRUE(first.handled);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!native->holding() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(native->holding());
  auto second = call("vpn_state");
  ASSERT_EQ(second.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.text(), R"(ok {"type":"disconnected"})");
  EXPECT_EQ(first.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  native->release();
  ASSERT_EQ(first.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.text(), R"(ok {"type":"connecting","location":"held"})");
}

}  // namespace
}  // namespace qv::desktop
