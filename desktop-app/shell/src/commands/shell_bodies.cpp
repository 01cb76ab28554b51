/*
 * Answers the account and shell commands: each body reads its arguments from the Call, passes the
 * work to the account, menu, language, autostart or updater code, and turns the result into JSON
 * or an error answer. Most are plain functions that answer at once, while those that wait for
 * account work are coroutines. Account functions that act on the app get a ShellHost built around
 * the shell for that one call. A missing menu bar is not an error; its step is skipped.
 */
#include "shell_bodies.hpp"

#include <fstream>
#include <system_error>

#include "messages_bodies.hpp"
#include "qv/account/account_check.hpp"
#include "qv/account/session.hpp"
#include "qv/account/shell_commands.hpp"
#include "qv/account/sign_out.hpp"
#include "qv/base/log.hpp"
#include "qv/brand/brand.hpp"
#include "qv/desktop_menu/autostart.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/desktop_shell/messages_host.hpp"
#include "qv/desktop_shell/shell_host.hpp"
#include "qv/desktop_shell/updater.hpp"

namespace qv::desktop_shell::bodies {
namespace {

using webview::Outcome;
constexpr std::string_view kLog = "qv_desktop";
constexpr std::string_view kWindowThemeFile = "window-theme";

// Success has no value to show, so it becomes null; a failure becomes the error answer.
Outcome done(const Result<void, account::AppError>& result) {
  if (!result) return error_answer(result.error());
  return json::Json();
}

json::Json optional_text(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json();
}

}  // namespace

// The language passed on comes from the messages' stored locale; without a message record
// app_language receives nullopt.
Outcome sign_in(Call& call) {
  ShellHost host(*call.shell);
  return done(account::shell::sign_in(host, *call.account, call.args.get<bool>("createAccount"),
                                      app_language(chosen_language(*call.shell))));
}

Outcome account_profile(Call& call) {
  auto user = account::profile(*call.account);
  if (!user) return json::Json();
  // The profile is dumped to text and parsed again, which yields the json::Json an answer holds.
  return json::Json::parse(user->to_json().dump());
}

Outcome account_sign_out_reason(Call& call) {
  auto reason = call.account->take_sign_out_reason();
  if (!reason) return json::Json();
  return json::Json(std::string(account::sign_out_reason_name(*reason)));
}

// Call is taken by value, here and in the other coroutines, because a reference could dangle once
// the coroutine is suspended. The copy and the host live in the coroutine frame until the work
// ends.
asio::awaitable<Outcome> account_refresh(Call call) {
  ShellHost host(*call.shell);
  // Refers to host and call in this frame, so it must not be kept or called after the coroutine
  // has finished.
  const account::shell::RefusedSignOut sign_out = [&](account::SignOutReason reason) {
    return account::account_sign_out(host, *call.account, reason);
  };
  auto result = co_await account::shell::account_refresh(host, *call.account, sign_out);
  co_return account_answer(result);
}

asio::awaitable<Outcome> sign_out(Call call) {
  ShellHost host(*call.shell);
  auto result = co_await account::in_app::sign_out(host, *call.account);
  co_return account_answer(result);
}

asio::awaitable<Outcome> account_check(Call call) {
  ShellHost host(*call.shell);
  auto result = co_await account::in_app::account_check(host, *call.account);
  co_return account_answer(result);
}

asio::awaitable<Outcome> auth_remove_device(Call call) {
  auto ticket = call.args.get<std::string>("ticket");
  auto device = call.args.get<std::string>("deviceId");
  ShellHost host(*call.shell);
  auto result = co_await account::shell::auth_remove_device(host, *call.account, std::move(ticket),
                                                            std::move(device));
  co_return account_answer(result);
}

Outcome open_website_page(Call& call) {
  ShellHost host(*call.shell);
  return done(account::shell::open_website_page(host, brand::kBrand.website_url,
                                                call.args.get<std::string>("page"),
                                                call.args.get<std::string>("language")));
}

Outcome set_language(Call& call) {
  auto language = call.args.get<std::string>("language");
  if (auto menu_bar = call.shell->menu_bar()) menu_bar->bar->set_language(language);
  set_current_language(language);
  // Stores the locale that chosen_language reads back, so sign_in and initial_language see the new
  // language only after this step. Without a message record nothing is stored.
  pick_message_language(*call.shell, language);
  return json::Json();
}

Outcome initial_language(Call& call) {
  return optional_text(system_language(chosen_language(*call.shell)));
}

Outcome picked_language(Call& call) {
  if (!call.shell->data_folder()) {
    return error_answer(account::AppError::Shell{"the app's data folder is unknown"});
  }
  return json::Json();
}

// Saves the theme as the word "dark" or "light" in the data folder. Without a folder nothing is
// written, and a failed save is only logged; the answer is null in either case.
Outcome set_window_theme(Call& call) {
  const auto& folder = call.shell->data_folder();
  if (!folder) return json::Json();
  std::error_code ignored;
  // The error can be ignored here: if the folder is still missing, opening the file below fails
  // and the stream reports it.
  std::filesystem::create_directories(*folder, ignored);
  const auto file = *folder / kWindowThemeFile;
  // Written next to the real file and then renamed over it, so a failed write leaves the earlier
  // theme in place.
  const auto temporary = *folder / (std::string(kWindowThemeFile) + ".tmp");
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << (call.args.get<bool>("dark") ? "dark" : "light");
  // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
  // state tested below.
  out.close();
  std::error_code error;
  // The stream carries no error code of its own, so a general I/O error stands in, which also
  // skips the rename.
  if (!out) error = std::make_error_code(std::errc::io_error);
  if (!error) std::filesystem::rename(temporary, file, error);
  if (error) {
    base::log::warn(kLog, "saving the window's theme: {}", error.message());
    std::filesystem::remove(temporary, ignored);
  }
  return json::Json();
}

Outcome autostart_enabled(Call&) {
  return json::Json(desktop_menu::autostart_enabled(desktop_menu::system_login_items()));
}

Outcome set_autostart(Call& call) {
  auto on = desktop_menu::set_autostart(desktop_menu::system_login_items(),
                                        call.args.get<bool>("enabled"));
  if (!on) {
    // The text already reads "launch at login: {}".
    auto text = on.error();
    // The prefix is 17 characters with its trailing space: "launch at login: denied" becomes
    // "denied", and text without the prefix stays as it is.
    if (text.starts_with("launch at login: ")) text.erase(0, 17);
    return error_answer(account::AppError::Autostart{std::move(text)});
  }
  // Answers the state that set_autostart returned, not the one requested.
  return json::Json(*on);
}

Outcome menu_locations(Call& call) {
  if (auto menu_bar = call.shell->menu_bar()) {
    menu_bar->bar->set_menu_locations(call.args.get<std::vector<std::string>>("favorites"),
                                      call.args.get<std::vector<std::string>>("recent"));
  }
  return json::Json();
}

Outcome menu_take_page(Call& call) {
  auto menu_bar = call.shell->menu_bar();
  if (!menu_bar) return json::Json();
  return optional_text(menu_bar->bar->take_page());
}

Outcome updater_info(Call& call) {
  return json::Json{{"available", call.shell->updater_started().load()},
                    {"build", desktop_native::bundle_version().value_or("")}};
}

Outcome updater_check(Call& call) {
  // Read once, so the answer matches whether a check was begun even if the flag changes meanwhile.
  const bool started = call.shell->updater_started().load();
  if (started) check_for_updates(*call.shell);
  return json::Json(started);
}

}  // namespace qv::desktop_shell::bodies
