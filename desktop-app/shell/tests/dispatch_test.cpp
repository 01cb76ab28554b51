// The combined invoke handler and its two dispatchers, driven as the shell drives them: an
// admitted invocation in, a handled flag and one answer out.

#include "qv/desktop_shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_native.hpp"
#include "link_test_support.hpp"
#include "qv/account/account.hpp"
#include "qv/account/attempts.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/shell.hpp"
#include "qv/ipc/messages.hpp"
#include "qv/messages/messages.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "qv/speed_test/state.hpp"

namespace qv::desktop_shell {
namespace {

using desktop_link::testing::TempFolder;
using webview::Outcome;

// A native layer that keeps the first provider message unanswered until the test releases it
// and answers every later one at once with a disconnected state. Thread-safe.
class HoldingNative final : public native_vpn::NativeVpn {
 public:
  // The callback is dropped, so no status ever comes from here; manage_link reports the running
  // tunnel to the link itself.
  void init(native_vpn::StatusCallback) override {}
  void apply_profile(std::optional<std::string>, bool, native_vpn::Completion done) override {
    done.complete(0, "described");
  }
  void start(std::string, std::optional<std::string>, native_vpn::Completion done) override {
    done.complete(0);
  }
  void stop(native_vpn::Completion done) override { done.complete(0); }
  void send(std::string message, native_vpn::Completion done) override {
    auto parsed = json::from_text<ipc::ClientMessage>(message);
    // ASSERT_TRUE returns from this void function, so a message that does not parse fails the test
    // and leaves its completion unanswered.
    ASSERT_TRUE(parsed.has_value());
    std::lock_guard lock(mutex_);
    // held_ is filled once and never emptied, so even after release() no second message is held.
    // The mutex is still locked while a completion runs, and since std::mutex is not recursive, a
    // completion must not call back into this object on the same thread.
    if (!held_) {
      // The id is kept next to the completion because the later answer has to carry the id of the
      // request it belongs to.
      held_.emplace(parsed->id, std::move(done));
      return;
    }
    done.complete(0, answer(parsed->id, ipc::tunnel_state::Disconnected{}));
  }
  void last_error(native_vpn::Completion done) override { done.complete(0); }
  void forget_token(native_vpn::Completion done) override { done.complete(0); }
  std::optional<std::string> token() override { return "token"; }

  bool holding() {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }
  // Answers the held message with a connecting state.
  void release() {
    // There is no check that a message is held, so a test must first see holding() return true.
    std::lock_guard lock(mutex_);
    held_->second.complete(0, answer(held_->first, ipc::tunnel_state::Connecting{"held"}));
  }

 private:
  // Builds the reply as a line of response text under the request's id, the form in which send()
  // hands its result to the completion.
  static std::string answer(std::uint64_t id, ipc::TunnelState state) {
    return desktop_link::testing::response_line(id, ipc::response::State{std::move(state)});
  }

  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, native_vpn::Completion>> held_;
};

// Member order matters in this fixture. The folder comes first because the shell and the keychain
// take paths from it, the shell precedes the keychain that uses its clock, and the handler comes
// last because it is made from the shell. Destruction runs the other way round.
class DispatchTest : public ::testing::Test {
 protected:
  // A shared_future lets text() be const and be called several times on one answer, which a plain
  // future's get() would not allow.
  struct Called {
    bool handled = false;
    std::shared_future<Outcome> answer;

    // Waits without a time limit, so tests of slower commands call wait_for first. The JSON is
    // dumped as it is, so strings keep their quotes: an error string reads error "not signed in",
    // and a null result reads ok null.
    std::string text() const {
      const auto& outcome = answer.get();
      return outcome ? "ok " + outcome->dump() : "error " + outcome.error().dump();
    }
  };

  Called call(std::string_view name, std::string_view args = "{}") {
    // The reply callback shares ownership of the promise, because a task can answer long after
    // this function has returned. A second answer would make set_value throw, so each call must be
    // answered at most once.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto parsed = json::parse(args);
    // ASSERT_TRUE cannot be used in a function that returns a value. The arguments must be valid
    // JSON, as the parsed value is dereferenced right below.
    EXPECT_TRUE(parsed.has_value()) << args;
    webview::Invocation invocation{
        std::string(name), *parsed, "main",
        webview::Reply([promise](Outcome outcome) { promise->set_value(std::move(outcome)); })};
    // Braces evaluate left to right, so the handler has run before the future is taken. That loses
    // nothing: a command that answered inside the handler has left its value in the shared state,
    // and the future is ready at once.
    Called called{handler(invocation), promise->get_future().share()};
    return called;
  }

  // Manages a link over `native` with the tunnel running.
  void manage_link(std::shared_ptr<native_vpn::NativeVpn> native) {
    auto link = std::make_shared<desktop_link::Link>(
        std::make_shared<native_vpn::NativeBridge>(std::move(native)), std::nullopt,
        std::make_shared<desktop_link::RecordingSink>(), shell.clock());
    // The status is fed in by hand because HoldingNative never calls back. Without it the link
    // would not have been told that a tunnel is up.
    link->on_native_status(native_vpn::native_status::Tunnel{desktop_link::VpnStatus::Connected});
    shell.vpn_app().link = std::move(link);
  }

  // The keychain is declared after the shell and so is destroyed before it. Letting go of the
  // account here keeps the shell from holding it past that point, also when a failed ASSERT made a
  // test return before its own cleanup.
  ~DispatchTest() override { shell.manage_account(nullptr); }

  // Manages an account whose website no one answers (nothing listens on port 1).
  void manage_account() {
    auto website = api::WebsiteClient::build("https://127.0.0.1:1", "QuorvelVPN/test");
    ASSERT_TRUE(website.has_value());
    // The account is built on the shell's own clocks and blocking pool but on the fixture's
    // keychain, whose files lie in the temporary folder, so the tests leave the user's real items
    // alone.
    shell.manage_account(std::make_shared<account::Account>(account::AccountServices{
        .website = std::move(*website),
        .blocking = shell.runtime().blocking(),
        .keychain = keychain,
        .wall_clock = shell.wall_clock(),
        .clock = shell.clock(),
        .device = shell.device_facts(),
    }));
  }

  TempFolder folder;
  // The addresses handed to the browser.
  std::vector<std::string> opened;
  // Nothing creates the socket file named here. The safari functions are left out, so the
  // constructor makes no browser protection and the safari commands find their state missing.
  Shell shell{{.vpn_socket = folder.path() / "absent.sock",
               .data_folder = folder.path() / "data",
               .open_url = [this](std::string_view url) -> Result<void, std::string> {
                 // Records the address and reports success, so no test starts a real browser.
                 opened.emplace_back(url);
                 return {};
               },
               .launched_at_login = [] { return false; }}};
  keychain::UserKeychain keychain{
      shell.clock(), {.files = {folder.path() / "items", folder.path() / "key" / "keychain.key"}}};
  // Built before any link, account or messages state is managed. Tests add those later and the
  // same handler finds them, since it looks states up at each call.
  webview::gtk::InvokeHandler handler = make_invoke_handler(shell);
};

// The command names of one group of the front-end's command list.
std::set<std::string> listed_commands(std::string_view group) {
  // The path is a macro that the build has to define. If the file cannot be opened the set stays
  // empty, and the comparison with the served names fails.
  std::ifstream file(QV_COMMANDS_TXT);
  std::set<std::string> names;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with('[')) {
      // Each header line decides anew whether the following names count. With the group "desktop",
      // the line [desktop] turns collecting on and the next header of another group turns it off.
      inside = line == "[" + std::string(group) + "]";
    } else if (inside && !line.empty() && !line.starts_with('#')) {
      names.insert(line);
    }
  }
  return names;
}

TEST(DispatchTables, FirstListIsItsTableAndBothServeExactlyThePagesDesktopCommands) {
  // Compared element by element, so the order counts as well as the names.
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
    // A name in both places would be ambiguous, because the first list decides which dispatcher
    // gets a call.
    EXPECT_FALSE(in_first_list(entry.name)) << entry.name;
    // insert() reports false in .second when the name is already there, which catches a name
    // served by both tables or twice by the second.
    EXPECT_TRUE(served.insert(std::string(entry.name)).second) << entry.name << " twice";
  }
  // Set equality works both ways: a listed command nobody serves fails, and so does a served
  // command missing from the list.
  EXPECT_EQ(served, listed_commands("desktop"));
  // A command added to or removed from the second dispatcher has to change this number too.
  EXPECT_EQ(second_dispatcher_table().size(), 24u);
  // Every VPN command of the VPN control's table is served.
  for (const auto& command : desktop_vpn::commands::vpn_commands()) {
    // Searches by the name field through a projection. The ASSERT_NE below stops the test on a
    // miss, before the end iterator could be dereferenced.
    auto entry = std::ranges::find(second_dispatcher_table(), command.name, &CommandEntry::name);
    ASSERT_NE(entry, second_dispatcher_table().end()) << command.name;
    EXPECT_TRUE(entry->has_body) << command.name;
  }
}

TEST(DispatchTables, WhereEachCommandRuns) {
  // Main marks commands that answer before the handler returns, Task those that run on their own
  // and answer later. The samples come from both tables.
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
    // Picks the table by the same first-list question that routes a real call, so a name looked up
    // in the wrong dispatcher's table fails as not found.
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
  // Puts the command name in place of the two characters {} in a copy of the text. For vpn_state
  // the message then reads: on command `vpn_state`. The template must contain {}, because
  // replace() throws when find() comes back empty-handed.
  const auto fill = [](const std::string& text, std::string_view name) {
    auto out = text;
    out.replace(out.find("{}"), 2, name);
    return out;
  };
  // The cases pin the order of checks: arguments first, managed state second. set_kill_switch with
  // {} complains about `enabled`, and only with a valid boolean does it get as far as the missing
  // link. Keys a command does not know, such as "extra", are ignored, and a null password in
  // auth_sign_up counts the same as none, while the number 5 is refused.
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
      {"split_installed_apps", R"({"icons":true})", true,
       fill(link_missing, "split_installed_apps")},
      {"set_kill_switch", "{}", true,
       R"(error "invalid args `enabled` for command `set_kill_switch`: command set_kill_switch missing required key enabled")"},
      {"set_kill_switch", R"({"enabled":"yes"})", true,
       R"(error "invalid args `enabled` for command `set_kill_switch`: invalid type: string \"yes\", expected a boolean")"},
      // Listed names stay with the first dispatcher, which leaves bodies of later builds unserved.
      {"account_check", "{}", true, fill(account_missing, "account_check")},
      {"safari_state", "{}", true,
       "error \"state not managed for field `safari` on command `safari_state`. You must call "
       "`.manage()` before using this command\""},
      {"auth_google", "{}", true, fill(account_missing, "auth_google")},
      {"auth_apple", "{}", true,
       R"(error "invalid args `language` for command `auth_apple`: command auth_apple missing required key language")"},
      // The message commands read the messages state, after their "id".
      {"messages_state", "{}", true,
       "error \"state not managed for field `messages` on command `messages_state`. You must "
       "call `.manage()` before using this command\""},
      {"messages_act", "{}", true,
       R"(error "invalid args `id` for command `messages_act`: command messages_act missing required key id")"},
      {"account_profile", "{}", true, fill(account_missing, "account_profile")},
      {"sign_in", R"({"createAccount":true})", true, fill(account_missing, "sign_in")},
      {"speed_test_stop", "{}", true,
       "error \"state not managed for field `speed_test` on command `speed_test_stop`. You must "
       "call `.manage()` before using this command\""},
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
    // The answer is read for handled calls alone, because text() would otherwise wait on a reply
    // that this dispatcher never promised.
    if (c.handled) {
      EXPECT_EQ(called.text(), c.answer) << c.name << " " << c.args;
    }
  }
}

TEST_F(DispatchTest, SpeedTestStopWithNoRunAnswersNullEveryTime) {
  shell.manage_speed_test(std::make_shared<speed_test::SpeedTestState>());
  // The second round shows that stopping while idle leaves nothing behind that would change the
  // next answer.
  for (int i = 0; i < 2; ++i) {
    auto called = call("speed_test_stop");
    ASSERT_TRUE(called.handled);
    EXPECT_EQ(called.text(), "ok null");
  }
  shell.manage_speed_test(nullptr);
}

TEST_F(DispatchTest, SignInCommandsRunTheAccountsBodiesAndAnswerItsErrorForm) {
  manage_account();
  auto called = call("auth_email_start", R"({"email":"a@b.c","language":"en"})");
  ASSERT_TRUE(called.handled);
  // The request runs as a task and has to fail at the connection first, so the minute is an upper
  // limit and not an expected duration.
  ASSERT_EQ(called.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Only the prefix is compared, since the rest of the text comes from the failed connection and
  // can differ between systems.
  EXPECT_TRUE(called.text().starts_with("error \"request failed: ")) << called.text();
  shell.manage_account(nullptr);
}

TEST_F(DispatchTest, CancelCommandsReachTheAttemptRegistry) {
  manage_account();
  auto account = shell.account();
  EXPECT_EQ(call("auth_google_cancel").text(), "ok null") << "nothing pending";
  // An unusable attempt id is turned down with an error, whereas a well-formed id that nobody has
  // begun is accepted just below.
  EXPECT_EQ(call("auth_qr_cancel", R"({"attemptId":"short"})").text(),
            R"(error "the sign-in is unusable: the attempt id is not valid")");
  // Cancelling ahead of the start is remembered under the id. When attempt-1 begins afterwards,
  // its reader is already set, so a cancel that overtakes its own sign-in is not lost.
  EXPECT_EQ(call("auth_qr_cancel", R"({"attemptId":"attempt-1"})").text(), "ok null");
  EXPECT_TRUE(account::in_app::begin_attempt(*account, "attempt-1").reader.is_set())
      << "cancelled before it began";
  // An attempt without an id is what auth_google_cancel reaches. It is kept in a variable so that
  // its reader can be checked once the cancel has been answered.
  auto pending = account::in_app::begin_attempt(*account, std::nullopt);
  EXPECT_EQ(call("auth_google_cancel").text(), "ok null");
  EXPECT_TRUE(pending.reader.is_set());
  shell.manage_account(nullptr);
}

TEST_F(DispatchTest, MainCommandsAnswerBeforeTheHandlerReturns) {
  manage_link(std::make_shared<HoldingNative>());
  auto called = call("mac_connect_pressed");
  ASSERT_TRUE(called.handled);
  // A wait of zero seconds only looks at the future. It is ready only if the answer was given
  // inside the handler, which is the promise of a Main command.
  ASSERT_EQ(called.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(called.text(), "ok null");
  // The press is read from the link's own state, which shows that the command acted on the managed
  // link and did not merely answer null. The lock taken here lasts until the end of the statement.
  EXPECT_TRUE(shell.link()->lock_state()->connect_pressed);
}

TEST_F(DispatchTest, TasksAnswerInTheOrderTheyEnd) {
  // The test keeps its own pointer to the native layer, because it has to release the held message
  // after the link has taken its share.
  auto native = std::make_shared<HoldingNative>();
  manage_link(native);
  auto first = call("vpn_state");
  ASSERT_TRUE(first.handled);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first task sends its message at some later moment on the runtime. Calling again before
  // that message is held could let the second call be the held one and swap the two expected
  // answers.
  while (!native->holding() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(native->holding());
  auto second = call("vpn_state");
  ASSERT_EQ(second.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(second.text(), R"(ok {"type":"disconnected"})");
  // The second answer is in while the first is still pending, so one waiting task does not block
  // another.
  EXPECT_EQ(first.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The reply goes out under the first message's id, so it reaches the first call although the
  // second has long been answered.
  native->release();
  ASSERT_EQ(first.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.text(), R"(ok {"type":"connecting","location":"held"})");
}

TEST_F(DispatchTest, ShellCommandsAnswerAndActOnTheShell) {
  const auto website = std::string(brand::kBrand.website_url);
  const auto theme = folder.path() / "data" / "window-theme";
  // Each case lists the answer together with the addresses that this one call may open. An unknown
  // page such as faq must give an error and open nothing, while terms with pt-BR opens the terms
  // page with lang=pt-BR.
  const struct {
    std::string_view name;
    std::string_view args;
    std::string answer;
    std::vector<std::string> opened;  // browser openings of this call
  } cases[] = {
      {"open_website_page",
       R"({"page":"terms","language":"pt-BR"})",
       "ok null",
       {website + "/terms?lang=pt-BR"}},
      {"open_website_page",
       R"({"page":"dashboard","language":"de"})",
       "ok null",
       {website + "/dashboard?lang=de"}},
      {"open_website_page",
       R"({"page":"faq","language":"en"})",
       R"(error "unknown faq:// link")",
       {}},
      // No menu bar yet: nothing stored, nothing to take.
      {"menu_locations", R"({"favorites":["paris"],"recent":[]})", "ok null", {}},
      {"menu_take_page", "{}", "ok null", {}},
      {"set_window_theme", R"({"dark":false})", "ok null", {}},
      {"picked_language", "{}", "ok null", {}},
      {"updater_info", "{}", R"(ok {"available":false,"build":""})", {}},
      {"updater_check", "{}", "ok false", {}},
  };
  for (const auto& c : cases) {
    // Openings pile up in the fixture, so without this a case would also see those of the cases
    // before it.
    opened.clear();
    auto called = call(c.name, c.args);
    ASSERT_TRUE(called.handled) << c.name;
    // All commands in this table answer before the handler returns, so no waiting time is granted.
    ASSERT_EQ(called.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(called.text(), c.answer) << c.name << " " << c.args;
    EXPECT_EQ(opened, c.opened) << c.name << " " << c.args;
  }
  std::ifstream in(theme, std::ios::binary);
  // Compares the whole file, so the word must stand there without a line end. The set_window_theme
  // case with dark false wrote it during the loop above.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "light");
}

// A shell whose browser protection runs on a scripted native control.
class SafariDispatchTest : public DispatchTest {
 protected:
  // The base class has already made a handler for its own shell. This body runs once fake and
  // safari_shell exist, and replacing the handler here makes the inherited call() reach the shell
  // with browser protection.
  SafariDispatchTest() { handler = make_invoke_handler(safari_shell); }

  // Must stay above safari_shell, whose initializer already asks it for the native functions.
  browser_protection::testing::FakeNative fake;
  Shell safari_shell{{.vpn_socket = folder.path() / "absent.sock",
                      .data_folder = folder.path() / "data",
                      .open_url = {},
                      .launched_at_login = [] { return false; },
                      .safari = fake.native()}};
};

TEST_F(SafariDispatchTest, CommandsReachTheProtectionAndAnswerItsRecord) {
  // The script holds two statuses. The expected record says "running" after exactly one
  // start_if_ready call, so reading the state also tries to start a proxy that is ready for it.
  fake.set({.statuses = {1, 3}, .extension = 2, .seen = true});
  auto state = call("safari_state");
  ASSERT_TRUE(state.handled);
  ASSERT_EQ(state.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(state.text(),
            R"(ok {"supported":true,"proxy":"running","awaitingApproval":false,)"
            R"("lastAttemptFailed":false,"systemExtension":"allowed","configured":true,)"
            R"("safariExtension":true,"missingFromApp":false,"problem":null})");
  EXPECT_EQ(fake.calls("start_if_ready"), 1);

  for (std::string_view opener : {"safari_open_safari", "safari_open_approval"}) {
    auto opened = call(opener);
    // The openers answer at once with null and not with a record, unlike the other safari
    // commands, which run as tasks.
    ASSERT_EQ(opened.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(opened.text(), "ok null") << opener;
  }
  EXPECT_EQ(fake.calls("open_safari"), 1);
  EXPECT_EQ(fake.calls("open_approval"), 1);

  fake.set({.statuses = {0}});
  // A refused enable is still an ok answer. The failure travels inside the record:
  // lastAttemptFailed becomes true and problem carries the text "refused".
  fake.set_enable({-1, "refused"});
  auto enabled = call("safari_enable");
  ASSERT_EQ(enabled.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(enabled.text(),
            R"(ok {"supported":true,"proxy":"off","awaitingApproval":false,)"
            R"("lastAttemptFailed":true,"systemExtension":"none","configured":false,)"
            R"("safariExtension":false,"missingFromApp":false,"problem":"refused"})");

  auto disabled = call("safari_disable");
  ASSERT_EQ(disabled.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Counted only after the answer has arrived, because the task calls the fake from the runtime.
  EXPECT_EQ(fake.calls("disable"), 1);
  EXPECT_TRUE(disabled.text().starts_with(R"(ok {"supported":true,"proxy":"off")"))
      << disabled.text();
}

TEST_F(DispatchTest, AccountCommandsOfTheShell) {
  manage_account();
  auto account = shell.account();

  // Signed out: no profile; the refresh says so and signs nobody out.
  EXPECT_EQ(call("account_profile").text(), "ok null");
  auto refreshed = call("account_refresh");
  // Waits first, since the refresh runs as a task; text() alone would hang the test if no answer
  // ever came.
  ASSERT_EQ(refreshed.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(refreshed.text(), R"(error "not signed in")");

  // The reason of the last sign-out is handed over once.
  account->set_sign_out_reason(account::SignOutReason::DeviceRemoved);
  EXPECT_EQ(call("account_sign_out_reason").text(), R"(ok "device_removed")");
  // The first read takes the reason out, so a second one gets null and the page cannot show the
  // same notice twice.
  EXPECT_EQ(call("account_sign_out_reason").text(), "ok null");

  // The sign-up page describes this computer and notes when it was opened.
  EXPECT_EQ(call("sign_in", R"({"createAccount":true})").text(), "ok null");
  // Must be an ASSERT, because the lines below index the first element.
  ASSERT_EQ(opened.size(), 1u);
  // The page is opened at the address of the account's own website client. Device name, language
  // and state vary by machine and run, so only their keys are checked.
  EXPECT_TRUE(opened[0].starts_with("https://127.0.0.1:1/signup?source=desktop&deviceName="))
      << opened[0];
  EXPECT_NE(opened[0].find("&lang="), std::string::npos) << opened[0];
  EXPECT_NE(opened[0].find("&state="), std::string::npos) << opened[0];
  // Opening the page leaves a pending browser sign-in in the account, and this takes it out.
  EXPECT_TRUE(account->take_browser_sign_in().has_value());

  // A device removal that cannot reach the service answers the failure.
  auto removed = call("auth_remove_device", R"({"ticket":"t","deviceId":"d"})");
  ASSERT_EQ(removed.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(removed.text().starts_with("error \"request failed: ")) << removed.text();
  shell.manage_account(nullptr);
}

TEST_F(DispatchTest, MessageCommandsAndTheLanguageReachTheMessages) {
  auto website = api::WebsiteClient::build("https://127.0.0.1:1", "QuorvelVPN/test");
  ASSERT_TRUE(website.has_value());
  messages::State state;
  // The message is put straight into the cached state, so the test has one to show without
  // fetching from the website, which cannot be reached.
  state.cached.push_back(*json::parse(
      R"({"id":"b","kind":"news","title":"Hello","ctaAction":"url","ctaUrl":"https://example.com/b"})"));
  auto executor = shell.runtime().executor();
  // The record is also kept in a variable so the test can look into its state at the end. Its
  // tasks are spawned on a copy of the shell's executor, captured by value.
  auto record = std::make_shared<messages::Messages>(
      messages::Services{
          shell.messages_host(), executor, shell.runtime().blocking(),
          [executor](asio::awaitable<void> task) { spawn_task(executor, std::move(task)); },
          shell.clock(), shell.wall_clock()},
      folder.path() / "data" / "messages.json", std::move(*website), messages::Installation{},
      std::move(state));
  shell.manage_messages(record);

  // Fields the cached message lacks are filled in: body becomes empty text, ctaLabel null,
  // dismissible true and download false. The ctaUrl is left out of what the page receives; it is
  // used when the message is acted on.
  EXPECT_EQ(call("messages_state").text(),
            R"(ok {"banner":{"id":"b","kind":"news","title":"Hello","body":"","ctaLabel":null,)"
            R"("ctaAction":"url","dismissible":true,"download":false},"modal":null})");
  // No window: nothing is marked shown.
  EXPECT_EQ(call("messages_mark_shown", R"({"id":"b"})").text(), "ok false");
  // Acting on the message opens its ctaUrl through the shell and takes the banner away, as the
  // next two checks show.
  EXPECT_EQ(call("messages_act", R"({"id":"b"})").text(), "ok null");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/b"});
  EXPECT_EQ(call("messages_state").text(), R"(ok {"banner":null,"modal":null})");

  // One call has to reach two places: the language the shell hands to a starting page and the
  // locale in the messages state.
  EXPECT_EQ(call("set_language", R"({"language":"de"})").text(), "ok null");
  EXPECT_EQ(call("initial_language").text(), R"(ok "de")");
  EXPECT_EQ(record->with_state([](const messages::State& s) { return s.locale; }), "de");
  shell.manage_messages(nullptr);
}

TEST_F(DispatchTest, MenuBarCommandsReachTheMenuBar) {
  shell.manage_menu_bar(make_menu_bar(shell));
  // A copy of the pointer, so the test can go on using the bar directly next to the commands.
  auto bar = shell.menu_bar()->bar;
  // "Settings…" asks the window for its page once.
  bar->handle_menu_click("settings");
  EXPECT_EQ(call("menu_take_page").text(), R"(ok "settings")");
  // Taking the page clears it; otherwise the window would jump to the settings again the next time
  // it asks.
  EXPECT_EQ(call("menu_take_page").text(), "ok null");

  // Unknown places are dropped while order and repeats stay: paris, nowhere, paris becomes paris,
  // paris, and london, nowhere becomes london.
  EXPECT_EQ(call("menu_locations",
                 R"({"favorites":["paris","nowhere","paris"],"recent":["london","nowhere"]})")
                .text(),
            "ok null");
  const auto file = folder.path() / "data" / "menu-locations.json";
  EXPECT_EQ(desktop_menu::read_menu_locations(file),
            (desktop_menu::MenuLocations{{"paris", "paris"}, {"london"}}));
  // A new start reads them back.
  EXPECT_EQ(make_menu_bar(shell)->tray->snapshot().favorites,
            (std::vector<std::string>{"paris", "paris"}));

  EXPECT_EQ(call("set_language", R"({"language":"fr"})").text(), "ok null");
  // The menu is built again after the language change, and its last item, the quit entry, has to
  // be in French. This shows that set_language reaches the menu bar too.
  EXPECT_EQ(bar->build_menu()->back().label, "Quitter Quorvel VPN");
  shell.manage_menu_bar(nullptr);
}

}  // namespace
}  // namespace qv::desktop_shell
