/*
 * Routes each command the window invokes to its body and sees that the reply is answered. Two
 * static tables describe the commands: the first pairs each entry with its body, the second takes
 * its bodies from the VPN command table. A handler picks the dispatcher by name, then the
 * arguments are checked, the managed states are looked up, and the body runs. Main bodies answer
 * on the calling thread before the handler returns; task bodies are spawned on the run time and
 * answer when they finish. A dispatcher returns false only when it has no body for the command,
 * and then leaves the reply unanswered.
 */
#include "qv/desktop_shell/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>

#include "browser_protection_bodies.hpp"
#include "command_call.hpp"
#include "messages_bodies.hpp"
#include "qv/account/account.hpp"
#include "qv/account/apple_sign_in.hpp"
#include "qv/account/attempts.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/google_sign_in.hpp"
#include "qv/account/qr_sign_in.hpp"
#include "qv/base/log.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/main_window.hpp"
#include "qv/desktop_shell/shell_host.hpp"
#include "shell_bodies.hpp"
#include "speed_test_bodies.hpp"

namespace qv::desktop_shell {
namespace {

namespace gtk = webview::gtk;
using desktop_vpn::commands::argument;
using desktop_vpn::commands::Arguments;
using desktop_vpn::commands::optional_argument;
using webview::Outcome;

// One row of the first table. The alternative held in body, not entry.runs, decides how
// first_dispatch runs it, so the two must be kept in agreement by hand. A row marked has_body must
// hold a MainBody or a TaskBody, because std::get throws on the empty alternative.
struct FirstCommand {
  CommandEntry entry;
  std::variant<std::monostate, MainBody, TaskBody> body;
};

// ---- bodies of the first dispatcher ----

Outcome window_ready_body(Call& call) {
  // The app is null until the desktop plugin's set-up has set it. The test comes first so that
  // window_ready is never given a null app, and both cases give the same refusal.
  auto* app = call.shell->app();
  if (app == nullptr || !window_ready(*app, call.window)) {
    return unexpected(json::Json(fmt::format("no window labelled `{}`", call.window)));
  }
  return json::Json();
}

// Like the other task bodies, this takes the call by value: the coroutine frame then owns the
// account reference, and *call.account stays valid while the request is suspended.
asio::awaitable<Outcome> auth_email_start(Call call) {
  auto email = call.args.get<std::string>("email");
  auto language = call.args.get<std::string>("language");
  auto result = co_await account::in_app::auth_email_start(*call.account, std::move(email),
                                                           std::move(language));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_email_resend(Call call) {
  auto flow = call.args.get<std::string>("flowId");
  auto language = call.args.get<std::string>("language");
  auto result = co_await account::in_app::auth_email_resend(*call.account, std::move(flow),
                                                            std::move(language));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_email_verify(Call call) {
  // A local host is enough here, since it lives in this coroutine's frame and the awaited call
  // ends before the frame does. The Shell behind it is only referenced and must outlive the task.
  ShellHost host(*call.shell);
  auto flow = call.args.get<std::string>("flowId");
  auto code = call.args.get<std::string>("code");
  auto result = co_await account::in_app::auth_email_verify(host, *call.account, std::move(flow),
                                                            std::move(code));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_password(Call call) {
  ShellHost host(*call.shell);
  auto email = call.args.get<std::string>("email");
  // The password is read straight into a SecureString and moved on, so this body makes no plain
  // std::string of it.
  auto password = call.args.get<base::SecureString>("password");
  auto result = co_await account::in_app::auth_password(host, *call.account, std::move(email),
                                                        std::move(password));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_sign_up(Call call) {
  ShellHost host(*call.shell);
  auto ticket = call.args.get<std::string>("ticket");
  auto full_name = call.args.get<std::string>("fullName");
  std::optional<base::SecureString> password;
  // The password is optional in the table. A null one leaves the optional empty, which keeps "no
  // password" distinct from an empty text; get is called only for a value that is there.
  if (call.args.value("password").kind() != json::Value::Kind::Null) {
    password = call.args.get<base::SecureString>("password");
  }
  const bool terms = call.args.get<bool>("termsAccepted");
  auto result = co_await account::in_app::auth_sign_up(
      host, *call.account, std::move(ticket), std::move(full_name), std::move(password), terms);
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_qr_start(Call call) {
  auto language = call.args.get<std::string>("language");
  auto attempt = call.args.get<std::string>("attemptId");
  // Host and account are passed as shared pointers, together with the executor, so that work using
  // them can hold them beyond this coroutine's frame. A reference to a local host would not allow
  // that.
  auto result = co_await account::in_app::auth_qr_start(
      std::make_shared<ShellHost>(*call.shell), call.account, call.shell->runtime().executor(),
      std::move(language), std::move(attempt));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_apple(Call call) {
  auto language = call.args.get<std::string>("language");
  auto result =
      co_await account::in_app::auth_apple(std::make_shared<ShellHost>(*call.shell), call.account,
                                           call.shell->runtime().executor(), std::move(language));
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_google(Call call) {
  auto result = co_await account::in_app::auth_google(
      std::make_shared<ShellHost>(*call.shell), call.account, call.shell->runtime().executor());
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_google_complete(Call call) {
  ShellHost host(*call.shell);
  auto ticket = call.args.get<std::string>("ticket");
  auto full_name = call.args.get<std::string>("fullName");
  const bool terms = call.args.get<bool>("termsAccepted");
  auto result = co_await account::in_app::auth_google_complete(
      host, *call.account, std::move(ticket), std::move(full_name), terms);
  co_return account_answer(result);
}

Outcome auth_google_cancel(Call& call) {
  // No attempt id is taken here, unlike auth_qr_cancel, and the answer is null whether or not an
  // attempt was under way.
  account::in_app::cancel_attempt(*call.account);
  return json::Json();
}

Outcome auth_qr_cancel(Call& call) {
  auto cancelled =
      account::in_app::cancel_attempt_by_id(*call.account, call.args.get<std::string>("attemptId"));
  // The error is wrapped again as a failed result so that account_answer gives it the same window
  // form as the errors of the other account commands.
  if (!cancelled) return account_answer(unexpected(std::move(cancelled.error())));
  return json::Json();
}

// ---- the tables ----

std::vector<FirstCommand> make_first_table() {
  using enum Runs;
  // Shorthands for the state column. A body may dereference only the states its row lists:
  // look_up_states fills and checks just those, and the others in the Call stay null.
  const std::vector<StateField> account{StateField::Account};
  const std::vector<StateField> messages{StateField::Messages};
  const std::vector<StateField> safari{StateField::Safari};
  const auto text = [](std::string_view key) { return argument<std::string>(key); };
  const auto flag = [](std::string_view key) { return argument<bool>(key); };
  // Each row gives the name, where it runs, its argument readers, its states and has_body,
  // followed by the body. The keys here must match those the body reads: auth_qr_start, for
  // example, declares "language" and "attemptId" and fetches exactly these two. A new argument has
  // to be added in both places, or it reaches the body unchecked.
  return {
      {{"account_profile", Main, {}, account, true}, MainBody(bodies::account_profile)},
      {{"account_check", Task, {}, account, true}, TaskBody(bodies::account_check)},
      {{"account_sign_out_reason", Main, {}, account, true},
       MainBody(bodies::account_sign_out_reason)},
      {{"sign_in", Main, {flag("createAccount")}, account, true}, MainBody(bodies::sign_in)},
      {{"sign_out", Task, {}, account, true}, TaskBody(bodies::sign_out)},
      {{"auth_email_start", Task, {text("email"), text("language")}, account, true},
       TaskBody(auth_email_start)},
      {{"auth_email_resend", Task, {text("flowId"), text("language")}, account, true},
       TaskBody(auth_email_resend)},
      {{"auth_email_verify", Task, {text("flowId"), text("code")}, account, true},
       TaskBody(auth_email_verify)},
      {{"auth_sign_up",
        Task,
        {text("ticket"), text("fullName"), optional_argument<std::string>("password"),
         flag("termsAccepted")},
        account,
        true},
       TaskBody(auth_sign_up)},
      {{"auth_password", Task, {text("email"), text("password")}, account, true},
       TaskBody(auth_password)},
      {{"auth_google", Task, {}, account, true}, TaskBody(auth_google)},
      {{"auth_google_cancel", Main, {}, account, true}, MainBody(auth_google_cancel)},
      {{"auth_google_complete",
        Task,
        {text("ticket"), text("fullName"), flag("termsAccepted")},
        account,
        true},
       TaskBody(auth_google_complete)},
      {{"auth_apple", Task, {text("language")}, account, true}, TaskBody(auth_apple)},
      {{"auth_qr_start", Task, {text("language"), text("attemptId")}, account, true},
       TaskBody(auth_qr_start)},
      {{"auth_qr_cancel", Main, {text("attemptId")}, account, true}, MainBody(auth_qr_cancel)},
      {{"auth_remove_device", Task, {text("ticket"), text("deviceId")}, account, true},
       TaskBody(bodies::auth_remove_device)},
      {{"account_refresh", Task, {}, account, true}, TaskBody(bodies::account_refresh)},
      {{"open_website_page", Main, {text("page"), text("language")}, {}, true},
       MainBody(bodies::open_website_page)},
      {{"speed_test_start", Main, {}, {StateField::SpeedTest}, true},
       MainBody(bodies::speed_test_start)},
      {{"speed_test_stop", Main, {}, {StateField::SpeedTest}, true},
       MainBody(bodies::speed_test_stop)},
      {{"set_language", Main, {text("language")}, {}, true}, MainBody(bodies::set_language)},
      {{"window_ready", Main, {}, {}, true}, MainBody(window_ready_body)},
      {{"set_window_theme", Main, {flag("dark")}, {}, true}, MainBody(bodies::set_window_theme)},
      {{"initial_language", Main, {}, {}, true}, MainBody(bodies::initial_language)},
      {{"picked_language", Main, {}, {}, true}, MainBody(bodies::picked_language)},
      {{"autostart_enabled", Main, {}, {}, true}, MainBody(bodies::autostart_enabled)},
      {{"set_autostart", Main, {flag("enabled")}, {}, true}, MainBody(bodies::set_autostart)},
      {{"messages_state", Main, {}, messages, true}, MainBody(bodies::messages_state)},
      {{"messages_bell", Main, {}, messages, true}, MainBody(bodies::messages_bell)},
      {{"messages_open_bell", Main, {}, messages, true}, MainBody(bodies::messages_open_bell)},
      {{"messages_mark_shown", Main, {text("id")}, messages, true},
       MainBody(bodies::messages_mark_shown)},
      {{"messages_dismiss", Main, {text("id")}, messages, true},
       MainBody(bodies::messages_dismiss)},
      {{"messages_act", Main, {text("id")}, messages, true}, MainBody(bodies::messages_act)},
      {{"menu_locations",
        Main,
        {argument<std::vector<std::string>>("favorites"),
         argument<std::vector<std::string>>("recent")},
        {},
        true},
       MainBody(bodies::menu_locations)},
      {{"menu_take_page", Main, {}, {}, true}, MainBody(bodies::menu_take_page)},
      {{"safari_state", Task, {}, safari, true}, TaskBody(bodies::safari_state)},
      {{"safari_enable", Task, {}, safari, true}, TaskBody(bodies::safari_enable)},
      {{"safari_disable", Task, {}, safari, true}, TaskBody(bodies::safari_disable)},
      {{"safari_open_safari", Main, {}, safari, true}, MainBody(bodies::safari_open_safari)},
      {{"safari_open_approval", Main, {}, safari, true}, MainBody(bodies::safari_open_approval)},
      {{"updater_info", Main, {}, {}, true}, MainBody(bodies::updater_info)},
      {{"updater_check", Main, {}, {}, true}, MainBody(bodies::updater_check)},
  };
}

const std::vector<FirstCommand>& first_commands() {
  // Built on first use and kept until the process ends, so iterators and references into the table
  // stay valid between calls.
  static const std::vector<FirstCommand> table = make_first_table();
  return table;
}

std::vector<CommandEntry> make_second_table() {
  using enum Runs;
  const auto text = [](std::string_view key) { return argument<std::string>(key); };
  // The second dispatcher's commands in their order; the VPN control's table gives the bodies
  // and argument readers of this build. The app pickers of split tunnelling and the
  // extension's retry (also behind "mac_extension_settings") come with the extension's
  // activation.
  std::vector<CommandEntry> table = {
      {"service_status", Main, {}, {}, false},
      {"vpn_state", Task, {}, {}, false},
      {"vpn_connect", Task, {text("location")}, {}, false},
      {"vpn_disconnect", Task, {}, {}, false},
      {"vpn_settings", Task, {}, {}, false},
      {"transport_options", Task, {}, {}, false},
      {"set_transport_mode", Task, {}, {}, false},
      {"set_openvpn_transport", Task, {}, {}, false},
      {"set_kill_switch", Task, {}, {}, false},
      {"set_filters", Task, {}, {}, false},
      {"set_auto_connect", Task, {}, {}, false},
      {"set_auto_connect_target", Task, {}, {}, false},
      {"set_auto_connect_networks", Task, {}, {}, false},
      {"set_split_tunnel", Task, {}, {}, false},
      {"statistics", Task, {}, {}, false},
      {"split_installed_apps", Task, {}, {}, false},
      {"split_pick_app", Task, {text("title")}, {}, false},
      {"split_app_details", Task, {argument<std::vector<std::string>>("paths")}, {}, false},
      {"mac_extension_retry", Main, {}, {}, false},
      {"mac_extension_settings", Main, {}, {}, false},
      {"mac_connect_pressed", Main, {}, {}, false},
      {"open_vpn_settings", Main, {}, {}, false},
      {"form_factor", Main, {}, {}, false},
      {"legacy_preferences", Main, {}, {}, false},
  };
  // Completes the rows from the VPN command table. A row with no command there keeps has_body
  // false, and second_dispatch then declines it. For a row that has one, the argument readers
  // written above are replaced: the "location" reader of vpn_connect, for instance, gives way to
  // whatever the VPN table declares.
  for (auto& entry : table) {
    const auto* command = desktop_vpn::commands::find_command(entry.name);
    if (command == nullptr) continue;
    const auto runs = command->runs == desktop_vpn::commands::Runs::Main ? Main : Task;
    // The thread written in the row must match the VPN table's. A mismatch goes to the failure
    // policy when the table is first built, before any command of this dispatcher is routed.
    if (runs != entry.runs) fail(fmt::format("the VPN command {} runs elsewhere", entry.name));
    entry.arguments = command->arguments;
    // Each command with a body needs the link, so all of them are refused with the "link" message
    // until the VPN set-up has made it.
    entry.states = {StateField::Link};
    entry.has_body = true;
  }
  return table;
}

// ---- routing ----

// Looks the states up; the refusal of the first one not managed.
Result<void, json::Json> look_up_states(Shell& shell, const CommandEntry& entry, Call& call) {
  // States are checked in the order the row lists them, and the first missing one ends the search.
  // Each pointer is copied into the call, so a task keeps its state alive even if the shell is
  // later given another. On a refusal the call may be partly filled, and prepare discards it.
  for (auto field : entry.states) {
    bool managed = false;
    switch (field) {
      case StateField::Account:
        call.account = shell.account();
        managed = call.account != nullptr;
        break;
      case StateField::Link:
        call.link = shell.link();
        managed = call.link != nullptr;
        break;
      case StateField::SpeedTest:
        call.speed_test = shell.speed_test();
        managed = call.speed_test != nullptr;
        break;
      case StateField::Messages:
        call.messages = shell.messages();
        managed = call.messages != nullptr;
        break;
      case StateField::Safari:
        call.safari = shell.safari();
        managed = call.safari != nullptr;
        break;
    }
    if (!managed) {
      return unexpected(json::Json(state_not_managed(state_field_name(field), entry.name)));
    }
  }
  return {};
}

// The checked call of an admitted invocation, or its refusal (already answered).
std::optional<Call> prepare(Shell& shell, const CommandEntry& entry, webview::Invocation& call) {
  // Arguments are checked before states, so a call with a bad argument gets the argument error
  // even when a state is missing too.
  auto checked = desktop_vpn::commands::check_arguments(entry.name, entry.arguments, call.args);
  if (!checked) {
    call.reply.reject(std::move(checked.error()));
    return std::nullopt;
  }
  // Initialised by position: shell, command, window and arguments, then null for account, link,
  // speed_test, messages and safari. A field added to the middle of Call shifts these values and
  // needs a change here.
  Call prepared{&shell,  call.command, call.window, Arguments(call.args), nullptr, nullptr,
                nullptr, nullptr,      nullptr};
  auto states = look_up_states(shell, entry, prepared);
  if (!states) {
    call.reply.reject(std::move(states.error()));
    return std::nullopt;
  }
  return prepared;
}

// Body, call and reply are taken by value because the invocation they came from may be gone when
// the task runs. The body stays in this frame until its own coroutine has finished. An exception
// from it skips the answer and leaves through the spawned task.
asio::awaitable<void> answer_when_done(TaskBody body, Call call, webview::Reply reply) {
  auto outcome = co_await body(std::move(call));
  reply.answer(std::move(outcome));
}

bool first_dispatch(Shell& shell, webview::Invocation& call) {
  const auto& table = first_commands();
  auto found =
      std::ranges::find(table, call.command, [](const FirstCommand& c) { return c.entry.name; });
  // False tells the caller that the command was not handled; nothing has been answered or moved
  // from at this point.
  if (found == table.end() || !found->entry.has_body) return false;
  auto prepared = prepare(shell, found->entry, call);
  // The refusal has already been sent, so the command counts as handled. Returning false here
  // would report an answered call as unhandled.
  if (!prepared) return true;
  if (const auto* main = std::get_if<MainBody>(&found->body)) {
    call.reply.answer((*main)(*prepared));
    return true;
  }
  // The reply moves into the task, so this thread must not answer it any more. The body is copied
  // out of the table, which stays unchanged for the next call.
  spawn_task(shell.runtime().executor(),
             answer_when_done(std::get<TaskBody>(found->body), std::move(*prepared),
                              std::move(call.reply)));
  return true;
}

// The link, arguments and reply belong to this frame, but the command is held by pointer, so its
// row in the VPN table must outlive the task.
asio::awaitable<void> vpn_task(const desktop_vpn::commands::Command* command,
                               std::shared_ptr<desktop_link::Link> link, json::Value args,
                               webview::Reply reply) {
  auto outcome = co_await desktop_vpn::commands::invoke(*command, std::move(link), args);
  reply.answer(std::move(outcome));
}

// A main command's answer, computed here on the calling thread.
Outcome run_here(const desktop_vpn::commands::Command& command,
                 std::shared_ptr<desktop_link::Link> link, const json::Value& args) {
  // The command is a coroutine even when it runs on the main thread, so a private context drives
  // it to its end here. The calling thread is blocked meanwhile; a main command that waits long
  // would hold up the window.
  asio::io_context here;
  // Stands as the answer until the completion handler below replaces it.
  Outcome outcome = unexpected(json::Json(std::string(webview::kNoAnswer)));
  asio::co_spawn(here, desktop_vpn::commands::invoke(command, std::move(link), args),
                 [&outcome](std::exception_ptr error, Outcome result) {
                   // Asio hands an exception from the coroutine to this handler instead of
                   // throwing it, so it has to be passed on to the failure policy explicitly.
                   if (error) fail_with(error, std::source_location::current());
                   outcome = std::move(result);
                 });
  // co_spawn only queues the coroutine; it makes progress inside run(), which returns once no work
  // is left. The references to outcome and args are therefore used only while this function is
  // still active.
  here.run();
  return outcome;
}

bool second_dispatch(Shell& shell, webview::Invocation& call) {
  const auto& table = second_dispatcher_table();
  auto entry = std::ranges::find(table, call.command, &CommandEntry::name);
  if (entry == table.end() || !entry->has_body) return false;
  const auto* command = desktop_vpn::commands::find_command(call.command);
  // A row gets has_body only when the same lookup found its command, so this guards the
  // dereferences below should the two tables ever disagree.
  if (command == nullptr) return false;
  auto prepared = prepare(shell, *entry, call);
  if (!prepared) return true;
  // The row's thread can be relied on, because building the table compared it with the command's
  // own.
  if (entry->runs == Runs::Main) {
    call.reply.answer(run_here(*command, std::move(prepared->link), call.args));
    return true;
  }
  // The arguments are copied, since the invocation is only borrowed for this call, while the reply
  // is moved so that the task alone answers it.
  spawn_task(shell.runtime().executor(),
             vpn_task(command, std::move(prepared->link), call.args, std::move(call.reply)));
  return true;
}

}  // namespace

// These names appear in the refusal text sent to the window. The return after the switch covers a
// value outside the enumeration; a new state needs its own case here and in look_up_states.
std::string_view state_field_name(StateField field) {
  switch (field) {
    case StateField::Account:
      return "account";
    case StateField::Link:
      return "link";
    case StateField::SpeedTest:
      return "speed_test";
    case StateField::Messages:
      return "messages";
    case StateField::Safari:
      return "safari";
  }
  return "state";
}

// Field "safari" with command "safari_state" gives: state not managed for field `safari` on
// command `safari_state`, followed by the fixed sentence about `.manage()`.
std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

// Copies the entries without their bodies, in table order, so callers can inspect the commands but
// cannot run them from here.
const std::vector<CommandEntry>& first_dispatcher_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries;
    for (const auto& command : first_commands()) entries.push_back(command.entry);
    return entries;
  }();
  return table;
}

const std::vector<CommandEntry>& second_dispatcher_table() {
  static const std::vector<CommandEntry> table = make_second_table();
  return table;
}

// The views point at names that the static first table keeps, so they stay valid after this
// returns.
const std::vector<std::string_view>& first_dispatcher_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const auto& command : first_commands()) list.push_back(command.entry.name);
    return list;
  }();
  return names;
}

// An exact, case-sensitive match. Sizes are compared first, so memcmp never reads past the shorter
// text: "sign_in" with 7 characters is ruled out against "sign_out" with 8 before any byte is
// compared.
bool in_first_list(std::string_view name) {
  return std::ranges::any_of(first_dispatcher_names(), [name](std::string_view entry) {
    return entry.size() == name.size() && std::memcmp(entry.data(), name.data(), name.size()) == 0;
  });
}

// The handler keeps a reference to the shell, which must outlive it.
gtk::InvokeHandler make_invoke_handler(Shell& shell) {
  return [&shell](webview::Invocation& call) {
    // Only the command and window names are logged. The arguments are left out on purpose of
    // secrecy: those of auth_password, for example, hold the user's password.
    base::log::debug("qv_desktop::dispatch", "{} from the window {}", call.command, call.window);
    // The name alone picks the dispatcher. A command in the first list is never offered to the
    // second, even when the first declines it; a name in neither list ends in the second, which
    // returns false.
    return in_first_list(call.command) ? first_dispatch(shell, call) : second_dispatch(shell, call);
  };
}

}  // namespace qv::desktop_shell
